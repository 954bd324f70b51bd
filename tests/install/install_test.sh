#!/usr/bin/env bash
# install_test.sh BUILD MAKE_PNO: installs PanoServe, Peravel and KestrioCore
# with the stitching libraries from the build tree BUILD into a temporary
# prefix (cmake --install, one component each) and runs them from there, on
# 127.0.0.1 only: the layout beside each program, the library path relative
# to the program, PanoServe serving a panorama put into its "panofiles" and
# printing where, Peravel listening on the port of its settings file.
set -euo pipefail
build=$1 make_pno=$2
prefix="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_PREFIX:-}" ] || rm -rf "$prefix"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for component in PanoServe Peravel KestrioCore Lumisk LumiskPro; do
  cmake --install "$build" --prefix "$prefix" --component "$component" >/dev/null
done
bin="$prefix/bin"
for file in PanoServe severconfig.ini webroot/index.html webroot/bundle.js Peravel Peravel.ini Web/template.html \
  Web/bundle.js KestrioCore ../lib/libLumisk.so ../lib/libLumiskPro.so; do
  [ -e "$bin/$file" ] || fail "bin/$file is not installed"
done
[ -d "$bin/panofiles" ] || fail "bin/panofiles is not installed"
# The shipped settings name a fixed port.
for ini in severconfig.ini Peravel.ini; do
  grep -qE '^port=[1-9][0-9]*$' "$bin/$ini" || fail "$ini names no fixed port: $(cat "$bin/$ini")"
done

# The installed KestrioCore finds the libraries beside the prefix, not in the build tree.
for program in PanoServe Peravel KestrioCore; do
  path=$(readelf -d "$bin/$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$path" = '$ORIGIN/../lib' ] || fail "$program's library path is '$path'"
done
help=$(env -u LD_LIBRARY_PATH "$bin/KestrioCore" -help 2>&1 || true)
[[ $help == *-pano_file_dir* ]] || fail "the installed KestrioCore does not start: $help"

wait_for() {  # FILE TEXT PID: until FILE holds TEXT, at most 60 s
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# PanoServe on a free loopback port, serving a panorama put into panofiles.
"$make_pno" "$bin/panofiles/shown.pno" --id abcdefghijklmn >/dev/null
printf '[listener]\nhost=127.0.0.1\nport=0\n' >"$bin/severconfig.ini"
(cd / && exec "$bin/PanoServe" >"$prefix/panoserve.out" 2>"$prefix/panoserve.err") &
pids+=($!)
wait_for "$prefix/panoserve.err" "Application has started" "${pids[-1]}" ||
  fail "PanoServe did not start: $(cat "$prefix/panoserve.err")"
served=$(grep -o "PanoServe: serving $bin/panofiles on 127.0.0.1, port [0-9]*: http://127.0.0.1:[0-9]*/" \
  "$prefix/panoserve.err") || fail "PanoServe does not say where it serves: $(cat "$prefix/panoserve.err")"
url=${served##* }
[ "$(curl -s --max-time 20 "$url")" = "$(cat "$bin/webroot/index.html")" ] || fail "$url is not the installed page"
curl -s --max-time 20 "${url}torvan_data/root.xml" | grep -q 'pano_id="abcdefghijklmn"' ||
  fail "root.xml does not list the panorama of panofiles"

# Peravel on the panorama, from a port its settings file names; it moves on
# past a port that is listened on and writes the one it takes back.
port=$((20000 + RANDOM % 40000))
printf '[listener]\nport=%d\n' "$port" >"$bin/Peravel.ini"
# The window's web view draws without a GPU process (and, as root, without
# the renderer's sandbox); with no display, off screen.
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
(cd / && exec "$bin/Peravel" "$bin/panofiles/shown.pno" >"$prefix/peravel.out" 2>"$prefix/peravel.err") &
pids+=($!)
wait_for "$prefix/peravel.err" "Application has started" "${pids[-1]}" ||
  fail "Peravel did not start: $(cat "$prefix/peravel.err")"
wait_for "$bin/Peravel.ini" "host=127.0.0.1" "${pids[-1]}" || fail "Peravel did not keep its settings"
port=$(sed -n 's/^port=//p' "$bin/Peravel.ini")
reply=$(curl -s --max-time 20 "http://127.0.0.1:$port/abc")
[ "$reply" = "ERROR request SubDir" ] || fail "Peravel on port $port answers '$reply'"
echo "installed: PanoServe serves $url, Peravel listens on 127.0.0.1:$port"
