#!/usr/bin/env bash
# Checks that every include between the stitching library's folders points
# down: a file under stitch/FLOOR may include a file of stitch/OTHER only
# when OTHER is FLOOR itself or a floor below it (tests included). The floors
# and their order come from STITCH_FLOORS in stitch/CMakeLists.txt, the one
# place that names them; a folder of stitch/ that is on no floor fails too.
# It reads the sources and headers (.cpp .cc .c .h .hpp .inc) and every
# include form: "stitch/OTHER/..." and <stitch/OTHER/...> from the source
# tree's root, and a name relative to the including file ("../OTHER/...").
#
#   scripts/check-layers.sh [ROOT]    ROOT: the source tree (default: this one)
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cmake_list="$ROOT/stitch/CMakeLists.txt"

floors=($(sed -nE 's/^set\(STITCH_FLOORS ([a-z ]+)\)$/\1/p' "$cmake_list"))
if [ "${#floors[@]}" -eq 0 ]; then
  echo "check-layers: no set(STITCH_FLOORS ...) line in $cmake_list" >&2
  exit 2
fi
declare -A rank
for i in "${!floors[@]}"; do rank[${floors[$i]}]=$i; done

# NORMALISED: the path $1 with "." and "x/.." taken out (a leading ".."
# stays: the path leaves the tree).
normalise() {
  local part
  local -a parts out=()
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case "$part" in
      "" | .) ;;
      ..) if [ "${#out[@]}" -gt 0 ] && [ "${out[-1]}" != .. ]; then unset 'out[-1]'; else out+=(..); fi ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  NORMALISED="${out[*]}"
}

include='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"]'
bad=0
for dir in "$ROOT"/stitch/*/; do
  name="$(basename "$dir")"
  if [ -z "${rank[$name]+set}" ]; then
    echo "stitch/$name: on no floor (add it to STITCH_FLOORS)"
    bad=1
  fi
done

for floor in "${floors[@]}"; do
  [ -d "$ROOT/stitch/$floor" ] || continue
  while IFS=: read -r file line text; do
    [[ $text =~ $include ]] || continue
    named="${BASH_REMATCH[1]}"
    relative="${file#"$ROOT"/}"
    # From the root when it names stitch/, else from the including file's folder.
    if [[ $named == stitch/* ]]; then
      normalise "$named"
    else
      normalise "${relative%/*}/$named"
    fi
    [[ $NORMALISED == stitch/*/* ]] || continue
    other="${NORMALISED#stitch/}"
    other="${other%%/*}"
    if [ -z "${rank[$other]+set}" ]; then
      echo "$relative:$line: includes stitch/$other, which is on no floor"
      bad=1
    elif [ "${rank[$other]}" -gt "${rank[$floor]}" ]; then
      echo "$relative:$line: stitch/$floor includes stitch/$other, a floor above it"
      bad=1
    fi
  done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.inc' --include='*.cpp' --include='*.cc' \
             --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$ROOT/stitch/$floor" || true)
done

if [ "$bad" -ne 0 ]; then
  echo "check-layers: includes must point down the floors: ${floors[*]}" >&2
  exit 1
fi
echo "check-layers: every include points down (${floors[*]})"
