#!/usr/bin/env bash
# Runs scripts/check-layers.sh against a small tree of two floors (core under
# engine): the tree as made passes, and each upward include planted into it
# alone, whatever its form or the kind of file, fails it and is named.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/check-layers.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

make_tree() {
  rm -rf "$tree/stitch"
  mkdir -p "$tree/stitch/core/sub" "$tree/stitch/engine"
  printf 'set(STITCH_FLOORS core engine)\n' >"$tree/stitch/CMakeLists.txt"
  printf '#pragma once\n' >"$tree/stitch/core/A.h"
  printf '#pragma once\n#include <vector>\n#include "A.h"\n' >"$tree/stitch/core/B.h"
  printf '#pragma once\n#include "../A.h"\n#include "stitch/core/B.h"\n' >"$tree/stitch/core/sub/C.h"
  # Includes that point down, in every form.
  printf '#include "stitch/core/A.h"\n#include <stitch/core/B.h>\n#include "../core/sub/C.h"\n' \
    >"$tree/stitch/engine/D.cpp"
  printf '#include <stitch/engine/../core/A.h>\n' >"$tree/stitch/engine/E.inc"
}

failed=0
make_tree
if ! out=$("$script" "$tree" 2>&1); then
  echo "FAIL: the clean tree fails: $out"
  failed=1
fi

# file (under stitch/core) | the planted line
cases=(
  'X.cpp|#include "stitch/engine/D.h"'
  'X.cpp|#include <stitch/engine/D.h>'
  'X.cpp|  #  include <stitch/engine/D.h>'
  'X.cpp|#include "../engine/D.h"'
  'sub/X.h|#include "../../engine/D.h"'
  'X.h|#include <stitch/core/../engine/D.h>'
  'X.inc|#include "stitch/engine/D.h"'
  'X.hpp|#include "stitch/engine/D.h"'
  'X.hpp|#include "../engine/E.inc"'
)
for c in "${cases[@]}"; do
  file="${c%%|*}" line="${c#*|}"
  make_tree
  printf '#pragma once\n%s\n' "$line" >"$tree/stitch/core/$file"
  if out=$("$script" "$tree" 2>&1); then
    echo "FAIL: passes with stitch/core/$file: $line"
    failed=1
  elif [[ $out != *"stitch/core/$file:2: stitch/core includes stitch/engine, a floor above it"* ]]; then
    echo "FAIL: stitch/core/$file: $line: not named: $out"
    failed=1
  fi
done

[ "$failed" -eq 0 ] && echo "check-layers: ${#cases[@]} planted upward includes fail, the clean tree passes"
exit "$failed"
