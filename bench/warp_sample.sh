#!/usr/bin/env bash
# The image warp end to end, against an earlier commit of its own, in one run: the command line
# warps a label map of the shipped sample's three vertebrae (160 voxels along its longest side)
# onto the sample with L1 turned 45 degrees about x and shifted, registering the collections
# first, and writes the warped labels to NIfTI (resampled through the field). Both builds run the
# same inputs alternately, each repetition in the other order, on the same threads, with the field
# evaluated on the CPU (as where no GL context is current) unless --gpu is given. Both the wall
# clock and the processor time (user and system, over all threads) are reported; on a loaded
# machine the processor time is the steadier.
# Goal: this checkout within 1.2x the wall time of the reference (by the medians).
#
# Usage: bench/warp_sample.sh [--reps N] [--threads N] [--reference COMMIT] [--gpu]
#   --reps       repetitions of each (default 5)
#   --threads    OMP_NUM_THREADS and LP_NUM_THREADS of both (default 4)
#   --reference  the commit to measure against (default ff6099f); built in a worktree beside this
#                checkout, <checkout>-old (TALVENOR_REFERENCE_TREE to put it elsewhere)
#   --gpu        evaluate the field with the warping shader in both (llvmpipe where there is no GPU)
# The outputs of the last repetition stay in <build>/warp-sample/.
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)

reps=5
threads=4
reference=ff6099f
gpu=(--no-gpu)
path=CPU
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --reference) reference=$2; shift 2 ;;
    --gpu) gpu=(); path=GPU; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "warp_sample.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

build=${TALVENOR_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
old=${TALVENOR_REFERENCE_TREE:-$root-old}
jobs=${TALVENOR_BENCH_JOBS:-2}

if [ ! -d "$old" ]; then
  git -C "$root" worktree add --detach "$old" "$reference" >&2
elif [ "$(git -C "$old" rev-parse HEAD)" != "$(git -C "$root" rev-parse "$reference^{commit}")" ]; then
  git -C "$old" checkout --detach "$reference" >&2
fi

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DTALVENOR_BUILD_BENCH=ON >&2
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_BUILD_BENCH=ON >&2
fi
cmake --build "$build" --parallel "$jobs" --target talvenor AnatomyPlugin bench_warp_sample_inputs >&2
if [ ! -f "$old/build/CMakeCache.txt" ]; then
  cmake -S "$old" -B "$old/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_SANITIZE=OFF -DTALVENOR_BUILD_BENCH=OFF >&2
fi
cmake --build "$old/build" --parallel "$jobs" --target talvenor AnatomyPlugin >&2

work=$build/warp-sample
mkdir -p "$work"
read -r resolution size < <("$build/bin/bench_warp_sample_inputs" "$root" "$work")

export OMP_NUM_THREADS=$threads LP_NUM_THREADS=$threads QT_QPA_PLATFORM=offscreen
# Wall and processor seconds of one warp by the build in $1, its output to $2.
run() {
  if ! /usr/bin/time -f '%e %U %S' -o "$2.time" "$1/bin/talvenor" run "Anatomy;Apply Anatomies Deformation" --input "$work/fixed.tvf" \
    --input "$work/moving.tvf" --input "$work/labels.tvf" --param "resolution=$resolution" --output "$2" "${gpu[@]}" >"$2.log" 2>&1; then
    echo "warp_sample.sh: the run of $1 failed: see $2.log" >&2
    exit 1
  fi
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$2.time"
}

echo "warp of the sample, L1 turned 45 degrees, labels of $size voxels, resolution $resolution; $threads threads; field on the $path"
echo "reference $(git -C "$old" log -1 --format='%h %s' | cut -c1-70)"
echo "this      $(git -C "$root" log -1 --format='%h %s' | cut -c1-70)$(git -C "$root" diff --quiet HEAD -- src host || echo ' (changed)')"
oldWall=() oldCpu=() newWall=() newCpu=()
for ((r = 0; r < reps; r++)); do
  if [ $((r % 2)) -eq 0 ]; then
    read -r ow oc < <(run "$old/build" "$work/reference.nii")
    read -r nw nc < <(run "$build" "$work/this.nii")
  else
    read -r nw nc < <(run "$build" "$work/this.nii")
    read -r ow oc < <(run "$old/build" "$work/reference.nii")
  fi
  [ -n "$ow" ] && [ -n "$nw" ] || exit 1
  oldWall+=("$ow") oldCpu+=("$oc") newWall+=("$nw") newCpu+=("$nc")
  printf 'repetition %d: reference %.2f s (processor %.2f s), this %.2f s (processor %.2f s)\n' $((r + 1)) "$ow" "$oc" "$nw" "$nc"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mow=$(median "${oldWall[@]}") mnw=$(median "${newWall[@]}") moc=$(median "${oldCpu[@]}") mnc=$(median "${newCpu[@]}")
wall=$(echo "scale=3; $mnw / $mow" | bc) cpu=$(echo "scale=3; $mnc / $moc" | bc)
met=$(echo "$wall <= 1.2" | bc)
printf 'median of %d: wall reference %.2f s, this %.2f s, ratio %.2f; processor reference %.2f s, this %.2f s, ratio %.2f\n' "$reps" "$mow" "$mnw" "$wall" "$moc" "$mnc" "$cpu"
printf 'goal: wall ratio <= 1.2: %s; load at the end %s\n' "$([ "$met" = 1 ] && echo met || echo not met)" "$(cut -d' ' -f1-3 /proc/loadavg)"
