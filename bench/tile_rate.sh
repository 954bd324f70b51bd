#!/usr/bin/env bash
# The tile rate of PanoServe against nginx serving the same tile as a file,
# both on 127.0.0.1, with keep-alive and with "Connection: close", ROUNDS
# rounds (3) alternating between the servers; prints the machine's load,
# each round, and the medians of the rate and of the 99th percentile, and
# PanoServe's against nginx's. nginx (nginx-light, 4 workers) is left out
# when it is not installed.
#  - ab (apache2-utils) asks for one tile, -k -c 50 and -c 50. ab is one
#    thread, so its figures are also those of ab itself.
#  - wrk (4 threads, 50 connections, WRK_SECONDS each), with PanoServe and
#    nginx on the same 4 cores (SERVER_CPUS) and wrk on 4 others
#    (LOAD_CPUS) when the machine has 8 cores or more; every reply is
#    checked for status 200, and the run fails when one is not.
#
#   bench/tile_rate.sh            builds build-bench (release) first
#   NO_BUILD=1 bench/tile_rate.sh uses build-bench as it is
# Environment: ROUNDS, KEEPALIVE_REQUESTS (200000), CLOSE_REQUESTS (50000),
# WRK_SECONDS (10), SERVER_CPUS (0-3), LOAD_CPUS (4-7).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
KEEPALIVE_REQUESTS=${KEEPALIVE_REQUESTS:-200000}
CLOSE_REQUESTS=${CLOSE_REQUESTS:-50000}
WRK_SECONDS=${WRK_SECONDS:-10}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
BUILD=build-bench

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_SANITIZE=OFF -DLUMISK_BUILD_TESTS=OFF \
    -DLUMISK_BUILD_BENCH=ON > /dev/null
  cmake --build "$BUILD" -j 6 --target PanoServe make_pno > /dev/null
fi
command -v ab > /dev/null || { echo "tile_rate: needs ab (Debian apache2-utils)" >&2; exit 1; }
command -v wrk > /dev/null || { echo "tile_rate: needs wrk (Debian wrk)" >&2; exit 1; }
NGINX=$(command -v nginx || true)

# The servers on SERVER_CPUS, wrk on LOAD_CPUS: a load generator that
# shares the servers' cores measures them both.
SERVER_PIN=()
LOAD_PIN=()
if [ "$(nproc)" -ge 8 ]; then
  SERVER_PIN=(taskset -c "$SERVER_CPUS")
  LOAD_PIN=(taskset -c "$LOAD_CPUS")
  echo "servers on cores $SERVER_CPUS, wrk on cores $LOAD_CPUS"
else
  echo "$(nproc) cores: servers and wrk not pinned"
fi
load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"; }
load

WORK=$(mktemp -d /tmp/tile_rate.XXXXXX)
chmod 755 "$WORK"  # nginx's workers may run as another user
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port nothing listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# PanoServe from an application folder of its own, with one panorama.
APP=$WORK/panoserve
mkdir -p "$APP/webroot" "$APP/panofiles"
cp "$BUILD/bin/PanoServe" "$APP/"
"$BUILD/bin/make_pno" "$APP/panofiles/bench.pno" --textured --id bcdefghijklmno > /dev/null
PANO_PORT=$(free_port)
printf '[listener]\nhost=127.0.0.1\nport=%s\n' "$PANO_PORT" > "$APP/severconfig.ini"
"${SERVER_PIN[@]}" "$APP/PanoServe" > "$WORK/panoserve.log" 2>&1 &
PIDS+=($!)
TILE=/torvan_data/bcdefghijklmno_10_3_5.jpg
for _ in $(seq 50); do
  # The listing reads the folder; then the tile is served.
  curl -sf -o /dev/null "http://127.0.0.1:$PANO_PORT/torvan_cmd/get_panoid_list" &&
    curl -sf -o "$WORK/tile.jpg" "http://127.0.0.1:$PANO_PORT$TILE" && break
  sleep 0.1
done
[ -s "$WORK/tile.jpg" ] || { echo "tile_rate: PanoServe did not serve the tile" >&2; cat "$WORK/panoserve.log" >&2; exit 1; }
echo "tile: $(stat -c %s "$WORK/tile.jpg") bytes"
SERVERS=("PanoServe http://127.0.0.1:$PANO_PORT$TILE")

if [ -n "$NGINX" ]; then
  NGINX_PORT=$(free_port)
  mkdir -p "$WORK/nginx/root/torvan_data" "$WORK/nginx/logs"
  cp "$WORK/tile.jpg" "$WORK/nginx/root$TILE"
  # Readable by the workers, which run as another user when started as root.
  chmod -R a+rX "$WORK/nginx/root"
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
  "${SERVER_PIN[@]}" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" > "$WORK/nginx.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT$TILE" && break
    sleep 0.1
  done
  curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT$TILE" ||
    { echo "tile_rate: nginx did not serve the tile" >&2; cat "$WORK/nginx.log" "$WORK/nginx/logs/error.log" >&2; exit 1; }
  SERVERS+=("nginx http://127.0.0.1:$NGINX_PORT$TILE")
else
  echo "nginx not installed (Debian nginx-light): PanoServe alone"
fi

# One ab run: "rate p99" (requests a second, ms).
measure_ab() {
  local out
  out=$(ab -q -r "$@" 2>&1)
  if echo "$out" | grep -Eq '^(Failed requests|Non-2xx responses): *[1-9]'; then
    echo "tile_rate: $(echo "$out" | grep -E '^(Failed requests|Non-2xx responses|   \()' | tr -s ' ' | tr '\n' ' '): $*" >&2
  fi
  echo "$(echo "$out" | awk '/^Requests per second/ {print $4}') $(echo "$out" | awk '$1 == "99%" {print $2}')"
}

# Counts the replies of every wrk thread whose status is not 200, and the
# socket errors, into the one line the run reads.
cat > "$WORK/check200.lua" << 'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) not200 = 0 end
function response(status, headers, body)
  if status ~= 200 then not200 = not200 + 1 end
end
function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + t:get("not200") end
  local e = summary.errors
  io.write(string.format("replies %d not200 %d errors %d\n", summary.requests, bad,
                         e.connect + e.read + e.write + e.timeout))
end
LUA
# One wrk run into $WORK/wrk.result: "rate p99" (requests a second, ms).
# Replies other than 200 and socket errors are shown and counted in
# $WORK/bad.
echo 0 > "$WORK/bad"
measure_wrk() {
  local out bad
  out=$("${LOAD_PIN[@]}" wrk -t 4 -c 50 -d "${WRK_SECONDS}s" --latency -s "$WORK/check200.lua" "$@" 2>&1)
  bad=$(echo "$out" | awk '$1 == "replies" {print $4 + $6}')
  if [ -z "$bad" ] || [ "$bad" -gt 0 ]; then
    echo "tile_rate: wrk $*: $(echo "$out" | grep -E '^(replies|  Socket errors|  Non-2xx)' | tr '\n' ' ')" >&2
    echo $(($(cat "$WORK/bad") + ${bad:-1})) > "$WORK/bad"
  fi
  # "99%  1.23ms": in milliseconds whatever the unit wrk chose.
  echo "$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')" \
    "$(echo "$out" | awk '$1 == "99%" {v = $2; u = v; sub(/^[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
                                        print v * (u == "us" ? 0.001 : u == "s" ? 1000 : u == "m" ? 60000 : 1)}')" \
    > "$WORK/wrk.result"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A RATES P99S
for round in $(seq "$ROUNDS"); do
  load
  for tool in ab wrk; do
    for mode in keepalive close; do
      for entry in "${SERVERS[@]}"; do
        name=${entry%% *}
        url=${entry#* }
        case $tool.$mode in
          ab.keepalive) read -r rate p99 < <(measure_ab -k -c 50 -n "$KEEPALIVE_REQUESTS" "$url") ;;
          ab.close) read -r rate p99 < <(measure_ab -c 50 -n "$CLOSE_REQUESTS" "$url") ;;
          wrk.keepalive) measure_wrk "$url" && read -r rate p99 < "$WORK/wrk.result" ;;
          wrk.close) measure_wrk -H "Connection: close" "$url" && read -r rate p99 < "$WORK/wrk.result" ;;
        esac
        echo "round $round $tool $mode $name: $rate requests/s, p99 $p99 ms"
        RATES[$tool.$mode.$name]="${RATES[$tool.$mode.$name]:-} $rate"
        P99S[$tool.$mode.$name]="${P99S[$tool.$mode.$name]:-} $p99"
      done
    done
  done
done
load

echo "medians of $ROUNDS rounds:"
for tool in ab wrk; do
  for mode in keepalive close; do
    for entry in "${SERVERS[@]}"; do
      name=${entry%% *}
      # shellcheck disable=SC2086
      echo "  $tool $mode $name: $(median ${RATES[$tool.$mode.$name]}) requests/s, p99 $(median ${P99S[$tool.$mode.$name]}) ms"
    done
    if [ -n "$NGINX" ]; then
      least=0.9
      [ "$tool.$mode" = wrk.keepalive ] && least=0.6
      # shellcheck disable=SC2086
      awk -v what="$tool $mode" -v least="$least" -v a="$(median ${RATES[$tool.$mode.PanoServe]})" \
        -v b="$(median ${RATES[$tool.$mode.nginx]})" -v pa="$(median ${P99S[$tool.$mode.PanoServe]})" \
        -v pb="$(median ${P99S[$tool.$mode.nginx]})" \
        'BEGIN {printf "  %s: PanoServe at %.2f x nginx'"'"'s rate (at least %s), p99 %.2f x nginx'"'"'s (at most 2)\n",
                what, a / b, least, pa / (pb > 0 ? pb : 1)}'
    fi
  done
done
if [ "$(cat "$WORK/bad")" -gt 0 ]; then
  echo "tile_rate: $(cat "$WORK/bad") replies under wrk were not 200, or failed" >&2
  exit 1
fi
