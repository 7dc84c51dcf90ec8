#!/usr/bin/env bash
# Checks that every folder of src/, host/ and apps/ includes only from the folders below it in
# the stack written here, and fails naming each include that runs up the stack, sideways between
# two folders of one level that the stack does not allow, or from or to a folder it does not know.
# Usage: scripts/check-layers.sh [tree]   (the repository by default)
set -euo pipefail

# The stack, bottom first: one level a line. A folder uses the folders of the levels below its
# own; "a -> b" allows a to use b on the same level. A new folder goes on the lowest level above
# everything it uses.
read -r -d '' STACK <<'EOF' || true
host/core
host/geometry
host/image host/ml
host/gl host/io host/processing
host/registration
host/gui host/tools
src/model src/image_math
src/collections
src/style
src/toolbox src/visualisation
src/deformation src/collection_editor
src/registration_interfaces
src/registration src/persistence
src/icp_refinement src/shape_model
src/plugin
apps/talvenor
EOF

tree=${1:-"$(dirname "$0")/.."}
cd "$tree"

sources=()
for top in src host apps; do
  [ -d "$top" ] && sources+=("$top")
done
[ ${#sources[@]} -gt 0 ] || { echo "check-layers: no src/, host/ or apps/ under $tree" >&2; exit 2; }

files=$(find "${sources[@]}" -type f | sort)
includes=$(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.tpp' --include='*.inl' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "${sources[@]}" | sort -t: -k1,1 -k2,2n || true)

# Includes name files from the tree's root, from src/, or from the including file's own folder;
# one that names no file of the tree (a system or generated header) is not checked.
awk -v stack="$STACK" -v files="$files" '
function folder(path,    parts) {
  split(path, parts, "/")
  return (parts[2] == "" || index(path, "/") == 0) ? parts[1] : parts[1] "/" parts[2]
}
function directory(path) {
  sub(/\/[^\/]*$/, "", path)
  return path
}
BEGIN {
  levels = split(stack, lines, "\n")
  for (i = 1; i <= levels; ++i) {
    n = split(lines[i], words, " ")
    if (n == 3 && words[2] == "->") {
      allowed[words[1] " " words[3]] = 1
      continue
    }
    for (k = 1; k <= n; ++k)
      level[words[k]] = i
  }
  count = split(files, list, "\n")
  for (i = 1; i <= count; ++i)
    known[list[i]] = 1
  failures = 0
}
{
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  line = rest; sub(/:.*/, "", line)
  name = rest; sub(/^[^"]*"/, "", name); sub(/".*/, "", name)
  target = ""
  if ((directory(file) "/" name) in known)
    target = directory(file) "/" name
  else if (name in known)
    target = name
  else if (("src/" name) in known)
    target = "src/" name
  if (target == "")
    next
  from = folder(file)
  to = folder(target)
  if (from == to)
    next
  if (!(from in level))
    why = from " is not in the stack"
  else if (!(to in level))
    why = to " is not in the stack"
  else if (level[to] > level[from])
    why = "runs up the stack"
  else if (level[to] == level[from] && !((from " " to) in allowed))
    why = "runs between two folders of one level"
  else
    next
  printf "%s:%s: %s -> %s (%s: #include \"%s\")\n", file, line, from, to, why, name
  ++failures
}
END {
  if (failures > 0) {
    printf "check-layers: %d include(s) against the stack in scripts/check-layers.sh\n", failures
    exit 1
  }
}' <<<"$includes"
