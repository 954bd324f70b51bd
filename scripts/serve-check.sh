#!/usr/bin/env bash
# serve-check.sh PANOSERVE PANORAMA_FOLDER WORK_FOLDER: runs the panorama
# service PanoServe over PANORAMA_FOLDER on 127.0.0.1 (from an application
# folder made in WORK_FOLDER: a copy of the program, its settings file and
# "panofiles" pointing at the folder), fetches the panorama set "root.xml"
# and one tile of the first panorama listed with curl, and stops it.
set -euo pipefail
program=$1 panoramas=$2 app=$3

rm -rf "$app"
mkdir -p "$app/webroot"
cp "$program" "$app/PanoServe"
ln -s "$(cd "$panoramas" && pwd -P)" "$app/panofiles"

pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 10); do
  try=$((20000 + RANDOM % 40000))
  printf '[listener]\nhost=127.0.0.1\nport=%d\n' "$try" >"$app/severconfig.ini"
  "$app/PanoServe" >"$app/stdout" 2>"$app/stderr" &
  pid=$!
  for _ in $(seq 200); do
    grep -q "cannot listen" "$app/stderr" && break
    grep -q "Application has started" "$app/stderr" && { port=$try; break; }
    sleep 0.05
  done
  [ -n "$port" ] && break
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
done
[ -n "$port" ] || { echo "PanoServe did not listen:" >&2; cat "$app/stderr" >&2; exit 1; }
echo "== PanoServe serves $panoramas on 127.0.0.1:$port"

curl -s --max-time 30 -o "$app/root.xml" "http://127.0.0.1:$port/torvan_data/root.xml"
[ "$(head -c 3 "$app/root.xml" | od -An -tx1 | tr -d ' \n')" = efbbbf ] ||
  { echo "root.xml does not begin with the byte order mark" >&2; exit 1; }
id=$(grep -o 'pano_id="[a-z]\{14\}"' "$app/root.xml" | head -n 1 | cut -d'"' -f2 || true)
top=$(grep -o 'max_zoom_level="[0-9]*"' "$app/root.xml" | head -n 1 | cut -d'"' -f2 || true)
[ -n "$id" ] && [ -n "$top" ] || { echo "root.xml lists no panorama:" >&2; cat "$app/root.xml" >&2; exit 1; }
echo "root.xml: $(grep -c '<pano_group' "$app/root.xml") panorama group(s), the first $id (top level $top)"

# The levels an even distance below the top carry tiles: the smallest of them.
tile="${id}_$((top % 2))_0_0.jpg"
code=$(curl -s --max-time 30 -o "$app/tile.jpg" -w '%{http_code} %{content_type}' "http://127.0.0.1:$port/torvan_data/$tile")
[ "$code" = "200 image/jpeg" ] && [ "$(head -c 2 "$app/tile.jpg" | od -An -tx1 | tr -d ' \n')" = ffd8 ] ||
  { echo "tile $tile: $code" >&2; exit 1; }
echo "tile $tile: $(stat -c %s "$app/tile.jpg") bytes of JPEG"

kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "== PanoServe stopped"
