#!/usr/bin/env bash
# Remakes the sample files, examples/spine.zip and examples/xray-views.tvf, with the library
# itself: builds the small program examples/MakeSample.cpp and runs it. Needed only when a file
# format or the sample changes; the samples are shipped.
# Usage: scripts/make-sample.sh [FOLDER]   (default: examples/ of this checkout)
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
folder=$(realpath -m "${1:-$root/examples}")

bash "$root/scripts/install-deps.sh"

build=${TALVENOR_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel "$(nproc)" --target talvenor-make-sample

mkdir -p "$folder"
"$build/bin/talvenor-make-sample" "$folder/spine.zip" "$folder/xray-views.tvf"
echo "make-sample: wrote $folder/spine.zip and $folder/xray-views.tvf"
