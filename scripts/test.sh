#!/usr/bin/env bash
# Installs what is needed, builds the tests and runs them in parallel, then
# each fuzz target over its seed corpus and for FUZZ_SECONDS (default 20) of
# fuzzing.
#
#   scripts/test.sh          what CI runs
#   scripts/test.sh --all    also the tests labelled "full" (the full-size
#                            panorama; see docs/testing.md)
#
# The tests build in build/ (gcc, AddressSanitizer and UBSan), the fuzz
# targets in build-fuzz/ (clang, libFuzzer). LUMISK_ONE_TREE=1 builds both
# in one tree instead, build/, compiled once by clang with AddressSanitizer,
# UBSan and the fuzzer's coverage hooks on every object: the test programs
# link as usual, the fuzz targets with libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL=0
case "${1:-}" in
  --all) ALL=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac

# The stitching library's includes point down its floors (seconds, before
# any build).
scripts/check-layers.sh

scripts/install-deps.sh

# ccache keys on paths relative to this clone's root, and the objects carry
# those relative paths too, so a clone in another folder (CI's, right after
# a session's own run) reuses the objects built here.
ROOT="$(pwd -P)"
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
PREFIX_MAP="-ffile-prefix-map=$ROOT/="

# Parallelism from the cores and the memory both (docs/testing.md, "What a
# run needs"). Megabytes of memory free now (MemAvailable: what can be had
# without swapping), less a margin for the system, the X server and ctest.
MARGIN_MB=1024
free_mb() { echo $(( $(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) / 1024 - MARGIN_MB )); }
CORES="$(nproc)"
# A compile job of the test tree holds up to about 0.5 GB; 1 GB each.
FREE_MB="$(free_mb)"
JOBS=$(( FREE_MB / 1024 < CORES ? FREE_MB / 1024 : CORES ))
if [ "$JOBS" -lt 1 ]; then JOBS=1; fi
# lld links the large test programs in half the time of the default linker.
LINK=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
if [ "${LUMISK_ONE_TREE:-0}" = 1 ]; then
  # One clang tree for the tests and the fuzz targets (see docs/testing.md).
  FLAGS="-O2 -gline-tables-only $PREFIX_MAP"
  CC=clang CXX=clang++ cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$FLAGS" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" \
    -DLUMISK_SANITIZE=ON -DLUMISK_FUZZ=ON -DLUMISK_BUILD_TESTS=ON "${LINK[@]}"
  FUZZ_TREE=build
else
  # Line tables (-g1) give the sanitizers' reports the file and line of every
  # frame; full debug information would only make the build slower.
  FLAGS="-O2 -g1 -DNDEBUG $PREFIX_MAP"
  CC=gcc CXX=g++ cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$FLAGS" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$FLAGS" \
    -DLUMISK_SANITIZE=ON -DLUMISK_FUZZ=OFF -DLUMISK_BUILD_TESTS=ON "${LINK[@]}"
  FUZZ_TREE=build-fuzz
fi
cmake --build build -j "$JOBS"

# The tests: a test without a memory figure holds at most LIGHT_MB; the
# heavy ones carry theirs (cmake/TestCosts.cmake, RESOURCE_GROUPS
# "memory:MB") and take it from the pool "memory" of the resources file
# written here: what is free once LIGHT_MB is set aside for every job. The
# jobs are as many as the cores, and no more than leave the heaviest test
# its megabytes beside the other jobs' light tests; the pool never holds
# less than the heaviest test, which then runs beside light tests only.
LIGHT_MB=500
HEAVIEST_MB="$(sed -n '/^set(project_test_memory/,/)/p' cmake/TestCosts.cmake |
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\)?$/) { v = $i + 0; if (v > m) m = v } } END { print m + 0 }')"
FREE_MB="$(free_mb)"
TEST_JOBS=$(( (FREE_MB - HEAVIEST_MB) / LIGHT_MB + 1 ))
if [ "$TEST_JOBS" -gt "$CORES" ]; then TEST_JOBS="$CORES"; fi
if [ "$TEST_JOBS" -lt 1 ]; then TEST_JOBS=1; fi
POOL_MB=$(( FREE_MB - TEST_JOBS * LIGHT_MB ))
if [ "$POOL_MB" -lt "$HEAVIEST_MB" ]; then POOL_MB="$HEAVIEST_MB"; fi
RESOURCES="$ROOT/build/test-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"memory": [{"id": "0", "slots": %d}]}]}\n' "$POOL_MB" > "$RESOURCES"
echo "tests: $TEST_JOBS at a time on $CORES cores, the heavy ones within $POOL_MB MB of $(( FREE_MB + MARGIN_MB )) MB free"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
labels=(-LE full)
if [ "$ALL" -eq 1 ]; then labels=(); fi
# The desktop programs' tests open real windows: one X server for the whole
# run (an X server per test would race for display numbers), software
# OpenGL and the web views' renderer without its sandbox (CI runs as root).
# The server is never reset: by default it resets each time its last client
# leaves, and a test that connects during the reset finds no display.
# Their sanitizer options are their tests' own (project_add_gui_tests).
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox" LIBGL_ALWAYS_SOFTWARE=1
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
  ctest --test-dir build --output-on-failure -j "$TEST_JOBS" --resource-spec-file "$RESOURCES" --timeout 1500 \
  "${labels[@]}"

# A regression on a known input fails here; a few seconds of fuzzing each.
FUZZ_BUILD_DIR="$FUZZ_TREE" FUZZ_BUILD_JOBS="$JOBS" FUZZ_PARALLEL="$((TEST_JOBS < 4 ? TEST_JOBS : 4))" scripts/fuzz.sh --all "${FUZZ_SECONDS:-20}"
