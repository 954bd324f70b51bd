#!/usr/bin/env bash
# The tile rate of PanoServe against nginx serving the same tile as a file,
# both on 127.0.0.1: ab (apache2-utils) asks for one tile, with keep-alive
# (-k -c 50) and without (-c 50), ROUNDS rounds (3) alternating between the
# servers; prints each round and the medians of the rate and of the 99th
# percentile, and PanoServe's against nginx's. nginx (nginx-light, 4 workers)
# is left out when it is not installed.
#
#   bench/tile_rate.sh            builds build-bench (release) first
#   NO_BUILD=1 bench/tile_rate.sh uses build-bench as it is
# Environment: ROUNDS, KEEPALIVE_REQUESTS (200000), CLOSE_REQUESTS (50000).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
KEEPALIVE_REQUESTS=${KEEPALIVE_REQUESTS:-200000}
CLOSE_REQUESTS=${CLOSE_REQUESTS:-50000}
BUILD=build-bench

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMISK_SANITIZE=OFF -DLUMISK_BUILD_TESTS=OFF \
    -DLUMISK_BUILD_BENCH=ON > /dev/null
  cmake --build "$BUILD" -j 6 --target PanoServe make_pno > /dev/null
fi
command -v ab > /dev/null || { echo "tile_rate: needs ab (Debian apache2-utils)" >&2; exit 1; }
NGINX=$(command -v nginx || true)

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
"$APP/PanoServe" > "$WORK/panoserve.log" 2>&1 &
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
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" > "$WORK/nginx.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT$TILE" && break
    sleep 0.1
  done
  SERVERS+=("nginx http://127.0.0.1:$NGINX_PORT$TILE")
else
  echo "nginx not installed (Debian nginx-light): PanoServe alone"
fi

# One ab run: "rate p99" (requests a second, ms).
measure() {
  local out
  out=$(ab -q -r "$@" 2>&1)
  if echo "$out" | grep -Eq '^(Failed requests|Non-2xx responses): *[1-9]'; then
    echo "tile_rate: $(echo "$out" | grep -E '^(Failed requests|Non-2xx responses|   \()' | tr -s ' ' | tr '\n' ' '): $*" >&2
  fi
  echo "$(echo "$out" | awk '/^Requests per second/ {print $4}') $(echo "$out" | awk '$1 == "99%" {print $2}')"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A RATES P99S
for round in $(seq "$ROUNDS"); do
  for mode in keepalive close; do
    for entry in "${SERVERS[@]}"; do
      name=${entry%% *}
      url=${entry#* }
      if [ "$mode" = keepalive ]; then
        read -r rate p99 < <(measure -k -c 50 -n "$KEEPALIVE_REQUESTS" "$url")
      else
        read -r rate p99 < <(measure -c 50 -n "$CLOSE_REQUESTS" "$url")
      fi
      echo "round $round $mode $name: $rate requests/s, p99 $p99 ms"
      RATES[$mode.$name]="${RATES[$mode.$name]:-} $rate"
      P99S[$mode.$name]="${P99S[$mode.$name]:-} $p99"
    done
  done
done

echo "medians of $ROUNDS rounds:"
for mode in keepalive close; do
  for entry in "${SERVERS[@]}"; do
    name=${entry%% *}
    # shellcheck disable=SC2086
    echo "  $mode $name: $(median ${RATES[$mode.$name]}) requests/s, p99 $(median ${P99S[$mode.$name]}) ms"
  done
  if [ -n "$NGINX" ]; then
    # shellcheck disable=SC2086
    awk -v mode="$mode" -v a="$(median ${RATES[$mode.PanoServe]})" -v b="$(median ${RATES[$mode.nginx]})" \
      -v pa="$(median ${P99S[$mode.PanoServe]})" -v pb="$(median ${P99S[$mode.nginx]})" \
      'BEGIN {printf "  %s: PanoServe at %.2f x nginx'"'"'s rate (at least 0.9), p99 %.2f x nginx'"'"'s (at most 2)\n",
              mode, a / b, pa / (pb > 0 ? pb : 1)}'
  fi
done
