#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the embedded default
# end to end.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_BUILD_TESTS=OFF
cmake --build build-run -j "$(nproc)"
echo "Built. The stitch of the embedded default capture is not available yet."
