#!/usr/bin/env bash
# The main job: installs what is needed, builds (release, no tests), makes a
# synthetic capture, serves it from the fake camera on 127.0.0.1 and runs the
# console stitcher KestrioCore against it, as Miravo would. KestrioCore
# downloads the capture and stitches it while it streams in; its progress
# lines end with 100. Everything it writes lands in out/run/panoramas/: the
# tiled panorama (.pno), its full-size JPEG (.jpg) and the kept capture.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_BUILD_TESTS=OFF
cmake --build build-run -j "$(nproc)"

work=out/run
# The name of a capture is its header date: the synthetic capture's is this one.
capture=2025-06-21_12.00.00
session=4242
mkdir -p "$work/camera" "$work/panoramas"

# The camera's capture: rendered once, then kept.
if [ ! -s "$work/camera/$capture.ori" ]; then
  echo "== Rendering a synthetic 25-lens capture (once)"
  build-run/tests/make_synthetic_ori "$work/camera/$capture.ori.part"
  mv "$work/camera/$capture.ori.part" "$work/camera/$capture.ori"
fi
ls -l "$work/camera/$capture.ori"

# The fake camera: one download, at most ten minutes, loopback only. The
# capture goes out in pieces of 256 KiB every 10 ms so that the download
# takes a few seconds while the stitch runs beside it.
rm -f "$work/port"
build-run/bin/fake_camera --folder "$work/camera" --session "$session" --port-file "$work/port" \
  --connections 1 --lifetime 600 --drip 262144:10 &
camera_pid=$!
trap 'kill "$camera_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the fake camera did not start" >&2; exit 1; }
port=$(cat "$work/port")

echo "== KestrioCore: downloading $capture from 127.0.0.1:$port and stitching it"
# -jpg_quality:90 converts the .pno into one JPEG, as Miravo asks for it;
# -save_ori_mode:1 keeps the downloaded capture beside the panorama.
status=0
KESTRIO_CAMERA_ADDRESS="127.0.0.1:$port" build-run/bin/KestrioCore \
  -stitch_thread_num:4 -stitch_mem_mode:6 "-pano_file_dir:$work/panoramas/" "-jpg_file_dir:$work/panoramas/" \
  "-ori_file_dir:" -session:$session -save_ori_mode:1 -ori_id:$capture -postfix: -pno_quality:90 \
  -jpg_quality:90 -mode_pro:0 -hdr_sel:10 -output_type:0 -output_jpg_type:0 -stitch_mode:0 -gyro_mode:0 \
  -template_mode:0 -template_file_name: -color_mode:1 -extend_mode:0 -logo_angle:-1.000000 -wb_mode:1 \
  -wb_conf_b:1.000000 -wb_conf_g:1.000000 -wb_conf_r:1.000000 -gamma_mode:1 -luminance:1.200000 \
  -contrast:1.300000 -only_preview:0 | sed -u 's/^/KestrioCore progress: /' || status=$?
# The camera has nothing more to serve once KestrioCore has ended (it may
# never have connected): stop it rather than wait out its lifetime.
kill "$camera_pid" 2>/dev/null || true
wait "$camera_pid" 2>/dev/null || true
trap - EXIT

echo "== Output folder $work/panoramas/"
ls -l "$work/panoramas/"
exit "$status"
