#!/usr/bin/env bash
# Builds when needed and runs the host application on the plug-in.
# Usage: scripts/run.sh [talvenor arguments]   (default: list)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${TALVENOR_BUILD_DIR:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target talvenor AnatomyPlugin >/dev/null
if [ $# -eq 0 ]; then set -- list; fi
exec "$build/bin/talvenor" "$@"
