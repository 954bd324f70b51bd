#!/usr/bin/env bash
# Installs what is needed, builds the test tree (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs every test in parallel; then builds
# the fuzz targets (clang, libFuzzer) and runs each over its seed corpus and
# for FUZZ_SECONDS (default 20) of fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

JOBS="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMISK_SANITIZE=ON -DLUMISK_BUILD_TESTS=ON
cmake --build build -j "$JOBS"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build --output-on-failure -j "$JOBS" --timeout 1500

# A regression on a known input fails here; a few seconds of fuzzing each.
FUZZ_BUILD_JOBS="$JOBS" scripts/fuzz.sh --all "${FUZZ_SECONDS:-20}"
