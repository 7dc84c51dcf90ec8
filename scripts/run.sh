#!/usr/bin/env bash
# Builds when needed and runs the host application on the plug-in.
# Usage: scripts/run.sh [talvenor arguments]   (default: list)
# Runs from any folder: file arguments are taken relative to the folder it is called from, while
# the build lands in build/ of this checkout (or in TALVENOR_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)

build=${TALVENOR_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac

# The build's output is kept aside and shown only when it fails. A note says that a build runs,
# once, as soon as it does real work, followed by ninja's steps done of all: rewritten in place on
# a terminal, else a line at each quarter of the build.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
note="run.sh: building talvenor in $build…"
terminal=""
if [ -t 2 ]; then terminal=1; fi
noted=""
showNote() {
  if [ -n "$terminal" ]; then printf '%s' "$note" >&2; else echo "$note" >&2; fi
}
keepSteps() {
  local noted=$1 quarter=0 step total
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
    [[ $line == *"Re-checking globbed directories"* ]] && continue
    if [ -z "$noted" ]; then
      showNote
      noted=1
    fi
    step=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    if [ -n "$terminal" ]; then
      printf '\r%s [%d/%d]' "$note" "$step" "$total" >&2
    elif [ "$total" -gt 0 ] && [ $((step * 4 / total)) -gt "$quarter" ]; then
      quarter=$((step * 4 / total))
      echo "run.sh: [$step/$total]" >&2
    fi
  done
  if [ -n "$noted" ] && [ -n "$terminal" ]; then echo >&2; fi
}
failed() {
  cat "$log" >&2
  echo "run.sh: the build failed (its output is above)" >&2
  exit 1
}

# The packages are checked only when the program is to be built: before the first configure, and
# when a build fails, which a package removed since may cause (the build is then tried once more
# if one was installed). Package installation talks on standard output; the program's own output
# stays clean there. installDeps is true when it installed a package.
installDeps() {
  local before
  before=$(wc -c <"$log")
  bash "$root/scripts/install-deps.sh" | tee -a "$log" >&2
  [ "$(wc -c <"$log")" -gt "$before" ]
}
buildProgram() {
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" --parallel "$(nproc)" --target talvenor AnatomyPlugin 2>&1 | keepSteps "$noted"
}

if [ ! -f "$build/build.ninja" ]; then
  installDeps || true
  showNote
  noted=1
  if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$log" 2>&1; then
    if [ -n "$terminal" ]; then echo >&2; fi
    failed
  fi
fi
if ! buildProgram; then
  if ! installDeps || ! buildProgram; then failed; fi
fi
rm -f "$log"
trap - EXIT

if [ $# -eq 0 ]; then set -- list; fi
# The program's messages that point to another command line (its help, list, describe) name this
# script, as it was called, in place of the program.
TALVENOR_COMMAND=$0 exec "$build/bin/talvenor" "$@"
