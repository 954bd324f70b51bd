#!/usr/bin/env bash
# The main job: installs what is needed, builds (release, no tests), makes a
# simulated camera board with a known scene before its lenses, starts the
# camera program torvan on it (HTTP on 127.0.0.1 only), asks it for a
# capture as Miravo does (get_session, set_time, do_capture, then get_list
# until the capture is saved) and runs the console stitcher KestrioCore on
# the new capture. KestrioCore downloads it from the camera's file port and
# stitches it while it streams in; its progress lines end with 100. Then the
# camera is shut down. Everything KestrioCore writes lands in
# out/run/panoramas/: the tiled panorama (.pno), its full-size JPEG (.jpg)
# and the downloaded capture. Last, PanoServe serves that folder on
# 127.0.0.1 and one listing and one tile are fetched from it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_BUILD_TESTS=OFF
cmake --build build-run -j "$(nproc)"

work=out/run
board=$work/board
mkdir -p "$work/panoramas"

# One GET on 127.0.0.1:PORT; prints the reply body.
http_get() {
  local port=$1 target=$2 reply
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\n\r\n' "$target" >&3
  reply=$(cat <&3)
  exec 3<&-
  printf '%s' "${reply#*$'\r\n\r\n'}"
}

echo "== Making a simulated camera board in $board"
rm -rf "$board"
# The board's clock runs at the host's pace; the HTTP ports are free ones.
build-run/bin/make_board "$board" --lens-pictures --set http_command_port=0 --set http_file_port=0

echo "== Starting the camera program torvan"
build-run/bin/torvan --board "$board" >"$work/torvan.out" 2>"$work/torvan.err" &
camera_pid=$!
trap 'kill "$camera_pid" 2>/dev/null || true' EXIT
# The board names each port once it is bound; torvan listens on it, then
# says so.
listening() { grep -qx "httpd running on port $1" "$work/torvan.out"; }
cmd_port= file_port=
for _ in $(seq 400); do
  if [ -s "$board/httpd0.port" ] && [ -s "$board/httpd1.port" ]; then
    cmd_port=$(cat "$board/httpd0.port")
    file_port=$(cat "$board/httpd1.port")
    listening "$cmd_port" && listening "$file_port" && break
  fi
  kill -0 "$camera_pid" 2>/dev/null || { echo "torvan ended at start:" >&2; cat "$work/torvan.err" >&2; exit 1; }
  sleep 0.05
done
{ [ -n "$cmd_port" ] && listening "$cmd_port" && listening "$file_port"; } ||
  { echo "torvan did not open its ports" >&2; exit 1; }

session=$(http_get "$cmd_port" /get_session)
echo "== Session $session; setting the camera's clock and asking for a capture"
http_get "$cmd_port" "/set_time?session=$session&time=$(date +%Y-%m-%d_%H.%M.%S)" >/dev/null
http_get "$cmd_port" "/do_capture?session=$session&capmode=0&evmode=128&delay=0" >/dev/null

# get_list: a status line (capture flags, battery) and the capture names. The
# new capture is listed once it is saved, with both flags back at 0.
capture=
for _ in $(seq 1200); do
  list=$(http_get "$cmd_port" "/get_list?session=$session")
  status=${list%%$'\r\n'*}
  case "$status" in 0,0|0,0,*) capture=$(printf '%s' "$list" | tr -d '\r' | sed -n '2,$p' | tail -n 1) ;; 17,*|16,*)
    echo "the capture failed (status $status)" >&2; exit 1 ;; esac
  [ -n "$capture" ] && break
  sleep 0.1
done
[ -n "$capture" ] || { echo "no capture was listed" >&2; exit 1; }
ls -l "$board/mnt/udisk/DCIM/$capture.ori"

echo "== KestrioCore: downloading $capture from 127.0.0.1:$file_port and stitching it"
# -jpg_quality:90 converts the .pno into one JPEG, as Miravo asks for it;
# -save_ori_mode:1 keeps the downloaded capture beside the panorama.
status=0
KESTRIO_CAMERA_ADDRESS="127.0.0.1:$file_port" build-run/bin/KestrioCore \
  -stitch_thread_num:4 -stitch_mem_mode:6 "-pano_file_dir:$work/panoramas/" "-jpg_file_dir:$work/panoramas/" \
  "-ori_file_dir:" -session:$session -save_ori_mode:1 -ori_id:$capture -postfix: -pno_quality:90 \
  -jpg_quality:90 -mode_pro:0 -hdr_sel:10 -output_type:0 -output_jpg_type:0 -stitch_mode:0 -gyro_mode:0 \
  -template_mode:0 -template_file_name: -color_mode:1 -extend_mode:0 -logo_angle:-1.000000 -wb_mode:1 \
  -wb_conf_b:1.000000 -wb_conf_g:1.000000 -wb_conf_r:1.000000 -gamma_mode:1 -luminance:1.200000 \
  -contrast:1.300000 -only_preview:0 | sed -u 's/^/KestrioCore progress: /' || status=$?

echo "== Shutting the camera down"
http_get "$cmd_port" "/shutdown?session=$session" >/dev/null || true
for _ in $(seq 400); do kill -0 "$camera_pid" 2>/dev/null || break; sleep 0.05; done
kill "$camera_pid" 2>/dev/null || true
wait "$camera_pid" 2>/dev/null || true
trap - EXIT

echo "== Output folder $work/panoramas/"
ls -l "$work/panoramas/"

scripts/serve-check.sh build-run/bin/PanoServe "$work/panoramas" "$work/panoserve"
exit "$status"
