#!/usr/bin/env bash
# Remakes the sample collection examples/spine.zip with the library itself: builds the small
# program examples/MakeSample.cpp and runs it. Needed only when the zip exchange format or the
# sample changes; the sample is shipped.
# Usage: scripts/make-sample.sh [OUTPUT.zip]   (default: examples/spine.zip of this checkout)
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
output=$(realpath -m "${1:-$root/examples/spine.zip}")

bash "$root/scripts/install-deps.sh"

build=${TALVENOR_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$(nproc)" --target talvenor-make-sample

"$build/bin/talvenor-make-sample" "$output"
echo "make-sample: wrote $output"
