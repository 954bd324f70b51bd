#!/usr/bin/env bash
# The tile rate of PanoServe against nginx serving the same tile's bytes as a
# file, both on 127.0.0.1, on a tile of a real stitched panorama (PANO: by
# default the newest .pno in out/run/panoramas/, which scripts/run.sh leaves
# there). With keep-alive and with "Connection: close", ROUNDS rounds (3)
# alternating between the servers; prints the machine's load before each
# round, every figure, the medians and PanoServe's against nginx's.
#  - wrk (4 threads, 50 connections, WRK_SECONDS each): every reply's status,
#    length and bytes are checked against the tile by a Lua script.
#  - ab (apache2-utils), -k -c 50 and -c 50: its "Failed requests" (which
#    counts replies of another length than the first) and "Non-2xx
#    responses" must be 0, its "Document Length" the tile's and every
#    request complete. ab is one thread, so its figures are partly its own.
#  - CPU per tile: the servers' user+sys CPU (/proc/PID/stat, every nginx
#    process) over each run, divided by the tiles served in it.
#  - System calls per tile: `strace -c -f` on the servers' processes over a
#    wrk run of STRACE_SECONDS, divided by the tiles served in it.
# PanoServe runs 4 connection loops and nginx 4 workers, both on the same 4
# cores (SERVER_CPUS) and wrk and ab on 4 others (LOAD_CPUS). By default the
# last 8 cores this script may run on (Cpus_allowed_list): the first 4 of
# them for the servers, the last 4 for the load; with fewer than 8 and no
# SERVER_CPUS and LOAD_CPUS given, nothing is pinned.
# The run fails (exit 1, with a line naming each) on any wrong reply.
#
#   bench/tile_rate.sh            builds build-bench (release) first
#   NO_BUILD=1 bench/tile_rate.sh uses build-bench as it is
# Environment: PANO, PANOSERVE (build-bench/bin/PanoServe), ROUNDS (3),
# KEEPALIVE_REQUESTS (200000), CLOSE_REQUESTS (50000), WRK_SECONDS (10),
# STRACE_SECONDS (5), SERVER_CPUS, LOAD_CPUS.
set -euo pipefail
cd "$(dirname "$0")/.."
PATH=$PATH:/usr/sbin  # nginx

ROUNDS=${ROUNDS:-3}
KEEPALIVE_REQUESTS=${KEEPALIVE_REQUESTS:-200000}
CLOSE_REQUESTS=${CLOSE_REQUESTS:-50000}
WRK_SECONDS=${WRK_SECONDS:-10}
STRACE_SECONDS=${STRACE_SECONDS:-5}
BUILD=build-bench
PANOSERVE=${PANOSERVE:-$BUILD/bin/PanoServe}

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_SANITIZE=OFF -DLUMISK_BUILD_TESTS=OFF \
    -DLUMISK_BUILD_BENCH=ON > /dev/null
  cmake --build "$BUILD" -j 4 --target PanoServe > /dev/null
fi
for tool in ab:apache2-utils wrk:wrk nginx:nginx-light strace:strace curl:curl; do
  command -v "${tool%%:*}" > /dev/null || { echo "tile_rate: needs ${tool%%:*} (Debian ${tool#*:})" >&2; exit 1; }
done
[ -x "$PANOSERVE" ] || { echo "tile_rate: no PanoServe at $PANOSERVE" >&2; exit 1; }
if [ -z "${PANO:-}" ]; then
  PANO=$(ls -t out/run/panoramas/*.pno 2> /dev/null | head -n 1 || true)
fi
[ -n "$PANO" ] && [ -s "$PANO" ] ||
  { echo "tile_rate: no panorama: run scripts/run.sh (it leaves one in out/run/panoramas/), or give PANO=FILE.pno" >&2; exit 1; }

# The cores: a load generator that shares the servers' cores measures them both.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t ALLOWED < <(expand_cpus "$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)")
if [ "${#ALLOWED[@]}" -ge 8 ]; then
  last8=("${ALLOWED[@]: -8}")
  SERVER_CPUS=${SERVER_CPUS:-$(IFS=,; echo "${last8[*]:0:4}")}
  LOAD_CPUS=${LOAD_CPUS:-$(IFS=,; echo "${last8[*]:4:4}")}
fi
SERVER_PIN=()
LOAD_PIN=()
[ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
[ -n "${LOAD_CPUS:-}" ] && LOAD_PIN=(taskset -c "$LOAD_CPUS")
echo "servers on cores ${SERVER_CPUS:-(not pinned)}, wrk and ab on cores ${LOAD_CPUS:-(not pinned)}" \
  "(${#ALLOWED[@]} cores usable)"
load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"; }
load

WORK=$(mktemp -d /tmp/tile_rate.XXXXXX)
chmod 755 "$WORK"  # nginx's workers may run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port nothing uses now, below the kernel's range for outgoing connections
# (32768 on): one that a server may still lose to another, which is tried again.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    ss -Hatn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# PanoServe from an application folder of its own, over a folder holding the
# panorama; its request lines (one a request) go to /dev/null.
APP=$WORK/panoserve
mkdir -p "$APP/webroot" "$APP/panofiles"
cp "$PANOSERVE" "$APP/PanoServe"
ln -s "$(cd "$(dirname "$PANO")" && pwd -P)/$(basename "$PANO")" "$APP/panofiles/bench.pno"
for _ in $(seq 10); do
  PANO_PORT=$(free_port)
  printf '[listener]\nhost=127.0.0.1\nport=%s\nconnectionLoops=4\n' "$PANO_PORT" > "$APP/severconfig.ini"
  "${SERVER_PIN[@]}" "$APP/PanoServe" > /dev/null 2> "$WORK/panoserve.log" &
  PANO_PID=$!
  for _ in $(seq 100); do
    grep -q "cannot listen" "$WORK/panoserve.log" && break
    grep -q "Application has started" "$WORK/panoserve.log" && break
    sleep 0.05
  done
  grep -q "Application has started" "$WORK/panoserve.log" && break
  kill "$PANO_PID" 2> /dev/null || true
  wait "$PANO_PID" 2> /dev/null || true
done
PIDS+=("$PANO_PID")
for _ in $(seq 50); do
  curl -sf -o "$WORK/root.xml" "http://127.0.0.1:$PANO_PORT/torvan_data/root.xml" &&
    grep -q 'pano_id=' "$WORK/root.xml" && break
  sleep 0.1
done
ID=$(grep -o 'pano_id="[a-z]\{14\}"' "$WORK/root.xml" 2> /dev/null | head -n 1 | cut -d'"' -f2 || true)
TOP=$(grep -o 'max_zoom_level="[0-9]*"' "$WORK/root.xml" 2> /dev/null | head -n 1 | cut -d'"' -f2 || true)
[ -n "$ID" ] && [ -n "$TOP" ] ||
  { echo "tile_rate: PanoServe listed no panorama for $PANO" >&2; cat "$WORK/panoserve.log" >&2; exit 1; }
# The tile in the middle of the top level: its two indices counted first.
tile_status() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PANO_PORT/torvan_data/${ID}_${TOP}_$1_$2.jpg"; }
first=0
while [ "$first" -lt 512 ] && [ "$(tile_status "$first" 0)" = 200 ]; do first=$((first + 1)); done
second=0
while [ "$second" -lt 512 ] && [ "$(tile_status 0 "$second")" = 200 ]; do second=$((second + 1)); done
[ "$first" -gt 0 ] && [ "$second" -gt 0 ] || { echo "tile_rate: no tile at the top level $TOP of $ID" >&2; exit 1; }
TILE=/torvan_data/${ID}_${TOP}_$((first / 2))_$((second / 2)).jpg
curl -sf -o "$WORK/tile.jpg" "http://127.0.0.1:$PANO_PORT$TILE"
TILE_BYTES=$(stat -c %s "$WORK/tile.jpg")
# A whole JPEG, and bytes of the panorama file.
[ "$(head -c 2 "$WORK/tile.jpg" | od -An -tx1 | tr -d ' \n')" = ffd8 ] &&
  [ "$(tail -c 2 "$WORK/tile.jpg" | od -An -tx1 | tr -d ' \n')" = ffd9 ] &&
  python3 -c 'import sys; sys.exit(open(sys.argv[1], "rb").read().find(open(sys.argv[2], "rb").read()) < 0)' \
    "$PANO" "$WORK/tile.jpg" ||
  { echo "tile_rate: $TILE is not a JPEG of $PANO" >&2; exit 1; }
echo "panorama $PANO ($ID, top level $TOP, $first x $second tiles there); tile $TILE: $TILE_BYTES bytes"
SERVERS=("PanoServe http://127.0.0.1:$PANO_PORT$TILE")

mkdir -p "$WORK/nginx/root/torvan_data" "$WORK/nginx/logs"
cp "$WORK/tile.jpg" "$WORK/nginx/root$TILE"
# Readable by the workers, which run as another user when started as root.
chmod -R a+rX "$WORK/nginx/root"
for _ in $(seq 10); do
  NGINX_PORT=$(free_port)
  cat > "$WORK/nginx/nginx.conf" << EOF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/root;
  }
}
EOF
  "${SERVER_PIN[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" > "$WORK/nginx.log" 2>&1 &
  NGINX_PID=$!
  for _ in $(seq 50); do
    curl -sf -o "$WORK/nginx-tile.jpg" "http://127.0.0.1:$NGINX_PORT$TILE" && break
    kill -0 "$NGINX_PID" 2> /dev/null || break
    sleep 0.1
  done
  kill -0 "$NGINX_PID" 2> /dev/null && break
  wait "$NGINX_PID" 2> /dev/null || true
done
PIDS+=("$NGINX_PID")
cmp -s "$WORK/tile.jpg" "$WORK/nginx-tile.jpg" ||
  { echo "tile_rate: nginx did not serve the tile" >&2; cat "$WORK/nginx.log" "$WORK/nginx/logs/error.log" >&2; exit 1; }
SERVERS+=("nginx http://127.0.0.1:$NGINX_PORT$TILE")

# The processes of a server: PanoServe's one, nginx's master and workers.
server_pids() {
  case $1 in
    PanoServe) echo "$PANO_PID" ;;
    nginx) echo "$NGINX_PID" "$(ps --ppid "$NGINX_PID" -o pid= | tr -s '\n ' '  ')" ;;
  esac
}
# Their user+sys CPU so far, in clock ticks.
cpu_ticks() {
  local stats=() pid
  for pid in $(server_pids "$1"); do stats+=("/proc/$pid/stat"); done
  awk '{sub(/^.*\) /, ""); t += $12 + $13} END {print t + 0}' "${stats[@]}"
}
TICK=$(getconf CLK_TCK)
echo 0 > "$WORK/bad"
wrong() {
  echo "tile_rate: $*" >&2
  echo $(($(cat "$WORK/bad") + 1)) > "$WORK/bad"
}

# One ab run into $WORK/result: "rate p99 tiles" (requests a second, ms,
# replies). Any reply failed, not 2xx or of another length is shown.
measure_ab() {
  local out complete
  out=$("${LOAD_PIN[@]}" ab -q -r "$@" 2>&1) || true
  complete=$(echo "$out" | awk '/^Complete requests:/ {print $3}')
  local requests=${*: -2:1}
  if [ "$(echo "$out" | awk '/^Failed requests:/ {print $3}')" != 0 ] ||
    echo "$out" | grep -Eq '^Non-2xx responses: *[1-9]' ||
    [ "$(echo "$out" | awk '/^Document Length:/ {print $3}')" != "$TILE_BYTES" ] ||
    [ "$complete" != "$requests" ]; then
    wrong "ab $*: $(echo "$out" | grep -E '^(Complete requests|Failed requests|Non-2xx responses|Document Length|   \(|apr_)' |
      tr -s ' ' | tr '\n' ' ') (the tile has $TILE_BYTES bytes)"
  fi
  echo "$(echo "$out" | awk '/^Requests per second/ {print $4}') $(echo "$out" | awk '$1 == "99%" {print $2}')" \
    "${complete:-0} $(echo "$out" | awk '/^Keep-Alive requests:/ {print "keep-alive " $3}')" > "$WORK/result"
}

# Each wrk thread counts the replies whose status is not 200 or whose body is
# not the tile (its length, then its bytes), and the first such one; done()
# writes the one line the run reads.
cat > "$WORK/check.lua" << 'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  local file = assert(io.open(args[1], "rb"))
  tile = file:read("*a")
  file:close()
  wrong = 0
  first_wrong = "none"
end
function response(status, headers, body)
  if status ~= 200 or #body ~= #tile or body ~= tile then
    wrong = wrong + 1
    if wrong == 1 then
      first_wrong = string.format("status %d, %d bytes%s", status, #body,
                                  (status == 200 and #body == #tile) and " that are not the tile's" or "")
    end
  end
end
function done(summary, latency, requests)
  local bad, first = 0, "none"
  for _, t in ipairs(threads) do
    local n = t:get("wrong")
    if n > 0 and bad == 0 then first = t:get("first_wrong") end
    bad = bad + n
  end
  local e = summary.errors
  io.write(string.format("replies %d wrong %d errors %d first-wrong %s\n", summary.requests, bad,
                         e.connect + e.read + e.write + e.timeout, first))
end
LUA
# One wrk run into $WORK/result: "rate p99 tiles" (requests a second, ms,
# replies). Wrong replies and socket errors are shown.
measure_wrk() {
  local seconds=$1 out bad
  shift
  out=$("${LOAD_PIN[@]}" wrk -t 4 -c 50 -d "${seconds}s" --latency -s "$WORK/check.lua" "$@" -- "$WORK/tile.jpg" 2>&1) || true
  bad=$(echo "$out" | awk '$1 == "replies" {print $4 + $6}')
  if [ -z "$bad" ] || [ "$bad" -gt 0 ]; then
    wrong "wrk $*: $(echo "$out" | grep -E '^(replies|  Socket errors|  Non-2xx|PANIC|unable)' | tr '\n' ' ')"
  fi
  # "99%  1.23ms": in milliseconds whatever the unit wrk chose.
  echo "$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')" \
    "$(echo "$out" | awk '$1 == "99%" {v = $2; u = v; sub(/^[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                                        print v * (u == "us" ? 0.001 : u == "s" ? 1000 : u == "m" ? 60000 : 1)}')" \
    "$(echo "$out" | awk '$1 == "replies" {print $2}')" > "$WORK/result"
}

# One run of TOOL MODE against a server: its figures, and its CPU per tile.
measure() {
  local tool=$1 mode=$2 name=$3 url=$4 before after
  before=$(cpu_ticks "$name")
  case $tool.$mode in
    ab.keepalive) measure_ab -k -c 50 -n "$KEEPALIVE_REQUESTS" "$url" ;;
    ab.close) measure_ab -c 50 -n "$CLOSE_REQUESTS" "$url" ;;
    wrk.keepalive) measure_wrk "$WRK_SECONDS" "$url" ;;
    wrk.close) measure_wrk "$WRK_SECONDS" -H "Connection: close" "$url" ;;
  esac
  after=$(cpu_ticks "$name")
  read -r rate p99 tiles rest < "$WORK/result"
  cpu=$(awk -v t="$((after - before))" -v hz="$TICK" -v n="${tiles:-0}" 'BEGIN {printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0)}')
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A RATES P99S CPUS CALLS
for round in $(seq "$ROUNDS"); do
  load
  for tool in ab wrk; do
    for mode in keepalive close; do
      for entry in "${SERVERS[@]}"; do
        name=${entry%% *}
        measure "$tool" "$mode" "$name" "${entry#* }"
        echo "round $round $tool $mode $name: $rate requests/s, p99 $p99 ms, $tiles tiles, CPU $cpu us a tile" \
          "${rest:+($rest)}"
        RATES[$tool.$mode.$name]="${RATES[$tool.$mode.$name]:-} ${rate:-0}"
        P99S[$tool.$mode.$name]="${P99S[$tool.$mode.$name]:-} ${p99:-0}"
        CPUS[$tool.$mode.$name]="${CPUS[$tool.$mode.$name]:-} $cpu"
      done
    done
  done
done
load

# System calls per tile: strace counts them on every thread of the servers'
# processes while wrk runs (and slows them: its rates are not figures).
for mode in keepalive close; do
  for entry in "${SERVERS[@]}"; do
    name=${entry%% *}
    trace=()
    for pid in $(server_pids "$name"); do trace+=(-p "$pid"); done
    strace -c -f -o "$WORK/strace.$mode.$name" "${trace[@]}" 2> "$WORK/strace.log" &
    strace_pid=$!
    PIDS+=("$strace_pid")
    sleep 1  # attached
    if [ "$mode" = keepalive ]; then measure_wrk "$STRACE_SECONDS" "${entry#* }"; else
      measure_wrk "$STRACE_SECONDS" -H "Connection: close" "${entry#* }"; fi
    kill -INT "$strace_pid" 2> /dev/null || true
    wait "$strace_pid" 2> /dev/null || true
    read -r _ _ tiles < "$WORK/result"
    calls=$(awk '$NF == "total" {print $4}' "$WORK/strace.$mode.$name")
    CALLS[$mode.$name]=$(awk -v c="${calls:-0}" -v n="${tiles:-0}" 'BEGIN {printf "%.2f", (n > 0 ? c / n : 0)}')
    echo "strace wrk $mode $name: ${calls:-no} system calls for ${tiles:-no} tiles: ${CALLS[$mode.$name]} a tile;" \
      "the most: $(sort -k4 -n -r "$WORK/strace.$mode.$name" | awk '$NF != "total" && $4 ~ /^[0-9]+$/ {printf "%s %s, ", $NF, $4}' |
        cut -d, -f1-6)"
  done
done

echo "medians of $ROUNDS rounds (tile of $TILE_BYTES bytes):"
for tool in ab wrk; do
  for mode in keepalive close; do
    for entry in "${SERVERS[@]}"; do
      name=${entry%% *}
      # shellcheck disable=SC2086
      echo "  $tool $mode $name: $(median ${RATES[$tool.$mode.$name]}) requests/s," \
        "p99 $(median ${P99S[$tool.$mode.$name]}) ms, CPU $(median ${CPUS[$tool.$mode.$name]}) us a tile"
    done
    least=0.9
    [ "$tool" = wrk ] && least=1.0
    # shellcheck disable=SC2086
    awk -v what="$tool $mode" -v least="$least" -v a="$(median ${RATES[$tool.$mode.PanoServe]})" \
      -v b="$(median ${RATES[$tool.$mode.nginx]})" -v pa="$(median ${P99S[$tool.$mode.PanoServe]})" \
      -v pb="$(median ${P99S[$tool.$mode.nginx]})" -v ca="$(median ${CPUS[$tool.$mode.PanoServe]})" \
      -v cb="$(median ${CPUS[$tool.$mode.nginx]})" \
      'BEGIN {printf "  %s: PanoServe at %.2f x nginx'"'"'s rate (target at least %s), p99 %.2f x, CPU a tile %.2f x (target at most 1.05)\n",
              what, (b > 0 ? a / b : 0), least, (pb > 0 ? pa / pb : 0), (cb > 0 ? ca / cb : 0)}'
  done
done
for mode in keepalive close; do
  awk -v what="$mode" -v a="${CALLS[$mode.PanoServe]}" -v b="${CALLS[$mode.nginx]}" \
    'BEGIN {printf "  system calls a tile, wrk %s: PanoServe %s (target at most 7), nginx %s: %.2f x\n",
            what, a, b, (b > 0 ? a / b : 0)}'
done
if [ "$(cat "$WORK/bad")" -gt 0 ]; then
  echo "tile_rate: FAILED: $(cat "$WORK/bad") runs had wrong replies or failed requests (shown above)" >&2
  exit 1
fi
echo "tile_rate: every reply checked was the tile"
