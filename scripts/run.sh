#!/usr/bin/env bash
# Builds when needed and runs the host application on the plug-in.
# Usage: scripts/run.sh [talvenor arguments]   (default: list)
# Runs from any folder: file arguments are taken relative to the folder it is called from, while
# the build lands in build/ of this checkout (or in TALVENOR_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)

# Package installation talks on standard output; the program's own output stays clean there.
bash "$root/scripts/install-deps.sh" >&2

build=${TALVENOR_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac

# The build's output is kept aside and shown only when it fails; a one-line note says that a
# build runs, as soon as it does real work.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
note="run.sh: building talvenor in $build…"
keepSteps() {
  local noted=""
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [ -z "$noted" ] && [[ $line =~ ^\[[0-9]+/[0-9]+\]\  ]] && [[ $line != *"Re-checking globbed directories"* ]]; then
      echo "$note" >&2
      noted=1
    fi
  done
}
failed() {
  cat "$log" >&2
  echo "run.sh: the build failed (its output is above)" >&2
  exit 1
}

if [ ! -f "$build/build.ninja" ]; then
  echo "$note" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$log" 2>&1 || failed
fi
cmake --build "$build" --parallel "$(nproc)" --target talvenor AnatomyPlugin 2>&1 | keepSteps || failed
rm -f "$log"
trap - EXIT

if [ $# -eq 0 ]; then set -- list; fi
exec "$build/bin/talvenor" "$@"
