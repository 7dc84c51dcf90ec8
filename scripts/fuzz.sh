#!/usr/bin/env bash
# Builds the libFuzzer programs of the loaders with clang 14 in a build folder of their own
# (build-fuzz, or TALVENOR_FUZZ_BUILD_DIR) and runs each of the six for SECONDS (default 60) from a
# copy of its seed corpus (tests/fixtures/fuzz-corpus*): the tree is never written. Prints per
# program the runs, the coverage reached (edges and features at the start and at the end), the
# inputs it added and its findings; ends with status 1 when a program found something, whose
# crash-, leak-, timeout- or oom- file then stays in the work folder it names.
# Usage: scripts/fuzz.sh [--build-only | --check-build] [--parallel N] [SECONDS]
#   --build-only   builds the programs and stops.
#   --check-build  builds them unoptimised and without debugging information in build-fuzz-check
#                  (or TALVENOR_FUZZ_BUILD_DIR) and stops: only to show that they build, as CI
#                  does, in a third of the time.
#   --parallel N  runs up to N programs at a time (default 1, one after another).
#   TALVENOR_FUZZ_JOBS  parallel build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: scripts/fuzz.sh [--build-only | --check-build] [--parallel N] [SECONDS]   (SECONDS: a whole number of seconds per program, at least 1)" >&2
  exit 2
}
buildOnly=""
check=""
parallel=1
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --build-only) buildOnly=1 ;;
    --check-build)
      buildOnly=1
      check=1
      ;;
    --parallel)
      [ $# -ge 2 ] && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage
      parallel=$2
      shift
      ;;
    *)
      [[ $1 =~ ^[1-9][0-9]*$ ]] && [ $# -eq 1 ] || usage
      seconds=$1
      ;;
  esac
  shift
done

bash scripts/install-deps.sh
# clang 14 brings libFuzzer; its sanitizer runtimes come in their own package.
source scripts/apt-install-missing.sh
apt_install_missing fuzz clang-14 libclang-rt-14-dev

build=${TALVENOR_FUZZ_BUILD_DIR:-build-fuzz}
type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -n "$check" ]; then
  build=${TALVENOR_FUZZ_BUILD_DIR:-build-fuzz-check}
  type=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0)
fi
jobs=${TALVENOR_FUZZ_JOBS:-$(nproc)}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja "${type[@]}" -DTALVENOR_FUZZ=ON -DTALVENOR_BUILD_BENCH=OFF >/dev/null
# name and seed folder of each program, as tests/fuzz/FuzzTargets.h lists them
targets=(
  "collection_file fuzz-corpus"
  "zip_import fuzz-corpus-zip-import"
  "json_block fuzz-corpus-json-block"
  "selector_text fuzz-corpus-selector-text"
  "nifti_image fuzz-corpus-nifti-image"
  "stl_mesh fuzz-corpus-stl-mesh"
)
programs=()
for target in "${targets[@]}"; do
  programs+=("fuzz_${target%% *}")
done
cmake --build "$build" --parallel "$jobs" --target "${programs[@]}"
if [ -n "$buildOnly" ]; then exit 0; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvenor-fuzz.XXXXXX")
# Runs one program from a copy of its seeds; its exit status lands in its work folder.
fuzz() {
  local name=$1 seeds=$2
  local corpus=$work/$name/corpus status=0
  mkdir -p "$corpus"
  cp -r "$seeds"/. "$corpus"/
  "$root/$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$name/" "$corpus" >"$work/$name/fuzz.log" 2>&1 || status=$?
  echo "$status" >"$work/$name/status"
}
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "${target%% *}" "$root/tests/fixtures/${target#* }" &
  running=$((running + 1))
done
wait

findings=0
printf '%-20s %12s %22s %22s %10s %s\n' program runs "edges start -> end" "features start -> end" "new inputs" findings
for target in "${targets[@]}"; do
  name=${target%% *}
  log=$work/$name/fuzz.log
  status=$(cat "$work/$name/status" 2>/dev/null) || status=1

  # libFuzzer's own lines: "#N INITED cov: E ft: F ...", "#N DONE cov: E ft: F ..." and the final stats.
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
  field() { sed -n "/^#[0-9]*[[:space:]]*$1[[:space:]]/s/.* $2: \([0-9]*\).*/\1/p" "$log" | tail -n 1; }
  runs=$(stat number_of_executed_units)
  added=$(stat new_units_added)
  artifacts=$(find "$work/$name" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | wc -l)
  found=$artifacts
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1
  fi
  findings=$((findings + found))
  printf '%-20s %12s %22s %22s %10s %s\n' "fuzz_$name" "${runs:-?}" "$(field INITED cov) -> $(field DONE cov)" \
    "$(field INITED ft) -> $(field DONE ft)" "${added:-?}" "$([ "$found" -eq 0 ] && echo none || echo "$found (exit status $status; see $log)")"
done

if [ "$findings" -ne 0 ]; then
  echo "fuzz.sh: findings above; the programs' logs, corpora and findings are in $work" >&2
  exit 1
fi
rm -rf "$work"
