#!/usr/bin/env bash
# scripts/check-layers.sh on the repository and on throwaway trees: the repository passes, a tree
# that keeps the stack passes, and a tree with one planted include against the stack fails naming
# exactly that include.
# Usage: tests/scripts/check-layers-test.sh <repository>
set -uo pipefail

repository=$1
check="$repository/scripts/check-layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# A small tree that keeps the stack: a structure header, a collection using it, the host core
# under both, and a plug-in file that includes its own folder's header without a path.
plant_clean_tree() {
  local tree=$1
  mkdir -p "$tree/host/core" "$tree/host/geometry" "$tree/src/model" "$tree/src/collections" "$tree/src/plugin" "$tree/apps/talvenor"
  printf '#pragma once\n' >"$tree/host/core/Data.h"
  printf '#include "host/core/Data.h"\n' >"$tree/host/geometry/Mesh.h"
  printf '#pragma once\n#include "host/core/Data.h"\n#include <vector>\n' >"$tree/src/model/Structure.h"
  printf '#include "model/Structure.h"\n#include "host/geometry/Mesh.h"\n#include "Generated.h"\n' >"$tree/src/collections/Collection.cpp"
  printf '#pragma once\n' >"$tree/src/plugin/Plugin.h"
  printf '#include "Plugin.h"\n#include "collections/Collection.cpp"\n' >"$tree/src/plugin/Plugin.cpp"
  printf '#include "host/core/Data.h"\n' >"$tree/apps/talvenor/main.cpp"
}

output=$(bash "$check" "$repository" 2>&1) || fail "the repository breaks the stack:"$'\n'"$output"

tree="$scratch/clean"
plant_clean_tree "$tree"
output=$(bash "$check" "$tree" 2>&1) || fail "a tree that keeps the stack fails:"$'\n'"$output"

# One planted include per case: file | include line | the report that must name it.
cases=(
  'src/model/Structure.h|#include "collections/Collection.cpp"|src/model/Structure.h:4: src/model -> src/collections (runs up the stack'
  'host/core/Data.h|#  include "host/geometry/Mesh.h"|host/core/Data.h:2: host/core -> host/geometry (runs up the stack'
  'src/collections/Collection.cpp|#include "plugin/Plugin.h"|src/collections/Collection.cpp:4: src/collections -> src/plugin (runs up the stack'
  'src/model/Structure.h|#include "image_math/Expr.h"|src/model/Structure.h:4: src/model -> src/image_math (runs between two folders of one level'
  'src/collections/Collection.cpp|#include "tools/Thing.h"|src/collections/Collection.cpp:4: src/collections -> src/tools (src/tools is not in the stack'
  'host/core/Data.h|#include "apps/talvenor/main.cpp"|host/core/Data.h:2: host/core -> apps/talvenor (runs up the stack'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$entry"
  tree="$scratch/planted"
  rm -rf "$tree"
  plant_clean_tree "$tree"
  mkdir -p "$tree/src/image_math" "$tree/src/tools"
  printf '#pragma once\n' >"$tree/src/image_math/Expr.h"
  printf '#pragma once\n' >"$tree/src/tools/Thing.h"
  printf '%s\n' "$include" >>"$tree/$file"
  if output=$(bash "$check" "$tree" 2>&1); then
    fail "$include in $file passes"
  elif [ "$(grep -c ' -> ' <<<"$output")" -ne 1 ] || ! grep -qF "$expected" <<<"$output"; then
    fail "$include in $file: expected one report \"$expected\", got:"$'\n'"$output"
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "check-layers: every case as expected"
