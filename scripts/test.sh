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

JOBS="$(nproc)"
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
  ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 1500 "${labels[@]}"

# A regression on a known input fails here; a few seconds of fuzzing each.
FUZZ_BUILD_DIR="$FUZZ_TREE" FUZZ_BUILD_JOBS="$JOBS" FUZZ_PARALLEL="$((JOBS < 4 ? JOBS : 4))" scripts/fuzz.sh --all "${FUZZ_SECONDS:-20}"
