#!/usr/bin/env bash
# Runs one fuzz target of tests/fuzz, or all of them, on its seed corpus and
# then for SECONDS more of coverage-guided fuzzing (0: the corpus only).
#
#   scripts/fuzz.sh TARGET [SECONDS]   e.g. scripts/fuzz.sh capture_reader 600
#   scripts/fuzz.sh --all [SECONDS]    every target in turn (CI: 20 s each)
#   scripts/fuzz.sh --list
#
# The targets are built by clang in build-fuzz (LUMISK_FUZZ=ON), or in the
# tree FUZZ_BUILD_DIR names (LUMISK_ONE_TREE=1 scripts/test.sh: build). Inputs
# that find new coverage go to BUILD/fuzz-corpus/TARGET, crashes to
# BUILD/fuzz-artifacts/TARGET; a finding that is fixed joins the seed corpus
# tests/fuzz/corpus/TARGET as a regression case.
# FUZZ_JOBS=N runs N fuzzing processes (default 1); FUZZ_PARALLEL=N runs N
# targets at a time (default 1); FUZZ_BUILD_JOBS the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

# One target a line, so that a new target is one added line.
TARGETS=(
  capture_reader
  capture_stitch
  capture_stream
  stitch_template
  pano_container
  jpeg_decode
  camera_reply
  camera_http
  serial_frames
  pano_file_reader
  http_request_head
  api_request
  camera_list
  tour_file
  pano_node
  packer_inputs
  drevolt_list
  roa_tour
  viewer_request
  point_cloud_files
  cloud_view
  calibration_reply
  lidar_stream
  camera_settings
  upload_reply
  tour_open
  spot_list
  camera_files
)

dict_of() {
  case "$1" in
    capture_reader|capture_stitch|capture_stream) echo capture ;;
    stitch_template) echo template ;;
    pano_container|pano_file_reader|pano_node|packer_inputs) echo pano ;;
    jpeg_decode) echo jpeg ;;
    camera_reply) echo http_reply ;;
    camera_http) echo http_request ;;
    serial_frames) echo serial ;;
    http_request_head) echo http_head ;;
    api_request) echo api ;;
    camera_list) echo camera_list ;;
    drevolt_list) echo drevolt ;;
    calibration_reply) echo calibration ;;
    upload_reply) echo upload ;;
    tour_file|roa_tour) echo tour ;;
    tour_open) echo tour ;;
    viewer_request) echo viewer ;;
    point_cloud_files|cloud_view) echo cloud ;;
    lidar_stream) echo lidar ;;
    camera_settings) echo camera_settings ;;
    spot_list) echo spot_list ;;
    camera_files) echo camera_files ;;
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
    packer_inputs) echo "-timeout=60 -max_len=200000" ;;
    drevolt_list) echo "-timeout=25 -max_len=100000" ;;
    serial_frames) echo "-timeout=25 -max_len=4096" ;;
    http_request_head) echo "-timeout=25 -max_len=20000" ;;
    api_request) echo "-timeout=25 -max_len=512" ;;
    camera_list) echo "-timeout=25 -max_len=300000" ;;
    # A tour text nesting 100,000 levels (300 KB) fits.
    tour_file) echo "-timeout=25 -max_len=400000" ;;
    tour_open) echo "-timeout=25 -max_len=400000" ;;
    lidar_stream) echo "-timeout=25 -max_len=20000" ;;
    camera_settings) echo "-timeout=25 -max_len=2048" ;;
    spot_list) echo "-timeout=25 -max_len=4096" ;;
    camera_files) echo "-timeout=25 -max_len=8192" ;;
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
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
BUILD_JOBS="${FUZZ_BUILD_JOBS:-$(nproc)}"

if [ "$1" = "--all" ]; then
  selected=("${TARGETS[@]}")
  # Every seed corpus belongs to a target that runs.
  for corpus in tests/fuzz/corpus/*/; do
    name="$(basename "$corpus")"
    found=0
    for t in "${TARGETS[@]}"; do [ "$t" = "$name" ] && found=1; done
    if [ $found -eq 0 ]; then
      echo "fuzz: tests/fuzz/corpus/$name has no target in scripts/fuzz.sh" >&2
      exit 1
    fi
  done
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

# One target: its corpus, then its seconds of fuzzing; the lines to show go
# to standard output, the libFuzzer log to BUILD/fuzz-artifacts/TARGET.log.
fuzz_one() {
  local t="$1"
  local work="$BUILD/fuzz-corpus/$t"
  local artifacts="$BUILD/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  local log="$BUILD/fuzz-artifacts/$t.log"
  echo "== fuzz $t: corpus, then ${SECONDS_EACH} s"
  local jobs=()
  if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then jobs=(-fork="${FUZZ_JOBS}" -ignore_crashes=0); fi
  # libFuzzer takes a total time of 0 as no limit: 0 s runs the corpus only.
  local limit=(-max_total_time="$SECONDS_EACH")
  if [ "$SECONDS_EACH" -eq 0 ]; then limit=(-runs=0); fi
  # shellcheck disable=SC2046
  if "$BUILD/fuzz/fuzz_$t" $(options_of "$t") -dict="tests/fuzz/dict/$(dict_of "$t").dict" \
      -rss_limit_mb=4096 "${limit[@]}" -print_final_stats=1 \
      -artifact_prefix="$artifacts" "${jobs[@]}" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    # One process ends with DONE and its stats, several (fork mode) with
    # their last progress line.
    { grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" ||
      grep -E '^#[0-9]+: cov' "$log" | tail -1; } | tr '\n' ' ' || true
    echo
  else
    echo "fuzz $t FAILED (log $log):"
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 || true
    return 1
  fi
}

# FUZZ_PARALLEL=N runs N targets at a time (default 1); each still gets its
# full seconds. Their reports come out in the targets' order.
parallel="${FUZZ_PARALLEL:-1}"
mkdir -p "$BUILD/fuzz-artifacts"
for t in "${selected[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  rm -f "$BUILD/fuzz-artifacts/$t.status"
  (
    status=0
    fuzz_one "$t" || status=1
    echo "$status" >"$BUILD/fuzz-artifacts/$t.status"
  ) >"$BUILD/fuzz-artifacts/$t.report" &
done
wait
passed=0
failed=0
for t in "${selected[@]}"; do
  cat "$BUILD/fuzz-artifacts/$t.report"
  if [ "$(cat "$BUILD/fuzz-artifacts/$t.status" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
