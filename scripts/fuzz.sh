#!/usr/bin/env bash
# Runs one fuzz target of tests/fuzz, or all of them, on its seed corpus and
# then for SECONDS more of coverage-guided fuzzing (0: the corpus only).
#
#   scripts/fuzz.sh TARGET [SECONDS]   e.g. scripts/fuzz.sh capture_reader 600
#   scripts/fuzz.sh --all [SECONDS]    every target in turn (CI: 20 s each)
#   scripts/fuzz.sh --list
#
# The targets are built by clang in build-fuzz (LUMISK_FUZZ=ON). Inputs that
# find new coverage go to build-fuzz/fuzz-corpus/TARGET, crashes to
# build-fuzz/fuzz-artifacts/TARGET; a finding that is fixed joins the seed
# corpus tests/fuzz/corpus/TARGET as a regression case.
# FUZZ_JOBS=N runs N fuzzing processes (default 1); FUZZ_BUILD_JOBS the
# build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(capture_reader capture_stitch capture_stream stitch_template pano_container jpeg_decode camera_reply camera_http serial_frames pano_file_reader http_request_head api_request tour_file pano_node)

dict_of() {
  case "$1" in
    capture_reader|capture_stitch|capture_stream) echo capture ;;
    stitch_template) echo template ;;
    pano_container|pano_file_reader|pano_node) echo pano ;;
    jpeg_decode) echo jpeg ;;
    camera_reply) echo http_reply ;;
    camera_http) echo http_request ;;
    serial_frames) echo serial ;;
    http_request_head) echo http_head ;;
    api_request) echo api ;;
    tour_file) echo tour ;;
  esac
}

# Options per target: how long one input may take (seconds) and how large
# an input may grow.
options_of() {
  case "$1" in
    capture_stitch|capture_stream) echo "-timeout=300 -max_len=1000000" ;;
    stitch_template) echo "-timeout=60 -max_len=1700000" ;;
    capture_reader) echo "-timeout=25 -max_len=300000" ;;
    pano_container) echo "-timeout=120 -max_len=1000000" ;;
    pano_file_reader) echo "-timeout=60 -max_len=200000" ;;
    pano_node) echo "-timeout=60 -max_len=200000" ;;
    serial_frames) echo "-timeout=25 -max_len=4096" ;;
    http_request_head) echo "-timeout=25 -max_len=20000" ;;
    api_request) echo "-timeout=25 -max_len=512" ;;
    tour_file) echo "-timeout=25 -max_len=65536" ;;
    *) echo "-timeout=25 -max_len=65536" ;;
  esac
}

usage() {
  echo "usage: scripts/fuzz.sh TARGET|--all|--list [SECONDS]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
if [ "$1" = "--list" ]; then
  printf '%s\n' "${TARGETS[@]}"
  exit 0
fi
SECONDS_EACH="${2:-60}"
BUILD=build-fuzz
BUILD_JOBS="${FUZZ_BUILD_JOBS:-$(nproc)}"

if [ "$1" = "--all" ]; then
  selected=("${TARGETS[@]}")
else
  selected=("$1")
  found=0
  for t in "${TARGETS[@]}"; do [ "$t" = "$1" ] && found=1; done
  [ $found -eq 1 ] || usage
fi

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DLUMISK_FUZZ=ON -DLUMISK_BUILD_TESTS=ON >/dev/null
fi
build_targets=()
for t in "${selected[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$BUILD" -j "$BUILD_JOBS" --target "${build_targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

passed=0
failed=0
for t in "${selected[@]}"; do
  work="$BUILD/fuzz-corpus/$t"
  artifacts="$BUILD/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  log="$BUILD/fuzz-artifacts/$t.log"
  echo "== fuzz $t: corpus, then ${SECONDS_EACH} s"
  jobs=()
  if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then jobs=(-fork="${FUZZ_JOBS}" -ignore_crashes=0); fi
  # shellcheck disable=SC2046
  if "$BUILD/fuzz/fuzz_$t" $(options_of "$t") -dict="tests/fuzz/dict/$(dict_of "$t").dict" \
      -rss_limit_mb=4096 -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
      -artifact_prefix="$artifacts" "${jobs[@]}" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    passed=$((passed + 1))
    # One process ends with DONE and its stats, several (fork mode) with
    # their last progress line.
    { grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" ||
      grep -E '^#[0-9]+: cov' "$log" | tail -1; } | tr '\n' ' ' || true
    echo
  else
    failed=$((failed + 1))
    echo "fuzz $t FAILED (log $log):"
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
