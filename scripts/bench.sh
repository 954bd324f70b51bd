#!/usr/bin/env bash
# Builds the benchmarks without sanitizers (release) and runs them all, then
# the tile rate of PanoServe against nginx (bench/tile_rate.sh) on a tile of
# the main job's panorama (scripts/run.sh is run first when out/run/panoramas/
# holds none). Arguments go to the benchmark programs.
set -euo pipefail
cd "$(dirname "$0")/.."
PATH=$PATH:/usr/sbin  # nginx

scripts/install-deps.sh
# The tile rate's load (ab, wrk), the server it is compared with (nginx) and
# the system call count (strace).
LOAD_PACKAGES=()
command -v ab > /dev/null || LOAD_PACKAGES+=(apache2-utils)
command -v wrk > /dev/null || LOAD_PACKAGES+=(wrk)
command -v nginx > /dev/null || LOAD_PACKAGES+=(nginx-light)
command -v strace > /dev/null || LOAD_PACKAGES+=(strace)
if [ "${#LOAD_PACKAGES[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${LOAD_PACKAGES[@]}"
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_SANITIZE=OFF -DLUMISK_BUILD_TESTS=OFF -DLUMISK_BUILD_BENCH=ON
cmake --build build-bench -j "$(nproc)"
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" "$@"
done
ls out/run/panoramas/*.pno > /dev/null 2>&1 || scripts/run.sh
echo "== bench/tile_rate.sh"
NO_BUILD=1 bench/tile_rate.sh
