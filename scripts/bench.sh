#!/usr/bin/env bash
# Builds the benchmarks without sanitizers (release) and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_SANITIZE=OFF -DLUMISK_BUILD_TESTS=OFF -DLUMISK_BUILD_BENCH=ON
cmake --build build-bench -j "$(nproc)"
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done
