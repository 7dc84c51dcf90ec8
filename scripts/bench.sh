#!/usr/bin/env bash
# Installs the peers, configures and builds the benchmarks, runs each and prints one table of the
# goals they state beside their benchmarks: benchmark, peer, value, goal, met, and the machine's
# load when the program finished.
# Usage: scripts/bench.sh [--quick] [program...]   (programs by name, e.g. pca icp; default: all
# that state goals). --quick runs the programs that offer it on smaller inputs.
# Runs on the CPUs it is given: pin it (taskset -c 2-5 scripts/bench.sh) and keep the machine quiet.
# The programs' full output lands in bench-results/ of the build folder.
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)

quick=""
programs=()
for argument in "$@"; do
  case $argument in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) programs+=("$argument") ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=(pca icp distance image_math toolbox_formulas refinement_formulas refine deform labelmap registration
                                       restyle warp xray_fitting editor panel)

# Package installation talks on standard output; the table stays clean there.
bash "$root/scripts/install-deps.sh" >&2
bash "$root/scripts/install-bench-deps.sh" >&2

build=${TALVENOR_BUILD_DIR:-build}
case $build in
  /*) ;;
  *) build=$root/$build ;;
esac
# Configured every time, so that a peer installed since the last configure is found.
# The test command leaves the benchmarks out of the build folder; they are switched on here.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DTALVENOR_BUILD_BENCH=ON >&2
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_BUILD_BENCH=ON >&2
fi
targets=()
for p in "${programs[@]}"; do targets+=("bench_$p"); done
cmake --build "$build" --parallel "${TALVENOR_BENCH_JOBS:-2}" --target "${targets[@]}" >&2

results=$build/bench-results
mkdir -p "$results"
cpus=$(taskset -cp $$ | sed 's/.*: //')
echo "CPUs $cpus; load at start $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
table=$(mktemp)
trap 'rm -f "$table"' EXIT
failed=0
for p in "${programs[@]}"; do
  arguments=()
  if [ -n "$quick" ]; then
    case $p in
      image_math|refinement_formulas|icp|registration) arguments=(--quick) ;;
    esac
  fi
  echo "running bench_$p${arguments[*]:+ ${arguments[*]}}…" >&2
  if ! QT_QPA_PLATFORM=offscreen "$build/bin/bench_$p" "${arguments[@]}" >"$results/$p.log" 2>&1; then
    echo "bench_$p failed: see $results/$p.log" >&2
    printf 'GOAL | bench_%s | - | failed | - | NOT met\n' "$p" >>"$results/$p.log"
    failed=1
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  grep '^GOAL | ' "$results/$p.log" | sed "s/\$/ | $load/" >>"$table" || true
done

# One table, columns padded to their widest entry.
{
  echo "benchmark | peer | value | goal | met | load"
  sed 's/^GOAL | //' "$table"
} | awk -F' [|] ' '
  { for (i = 1; i <= NF; ++i) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } rows = NR; if (NF > columns) columns = NF }
  END {
    for (r = 1; r <= rows; ++r) {
      line = ""
      for (i = 1; i <= columns; ++i) line = line sprintf("%-*s", width[i], cell[r, i]) (i < columns ? " | " : "")
      print line
      if (r == 1) { rule = ""; for (i = 1; i <= columns; ++i) { s = sprintf("%*s", width[i], ""); gsub(/ /, "-", s); rule = rule s (i < columns ? "-|-" : "") } print rule }
    }
  }'
met=$(grep -c '| met |' "$table" || true)
total=$(wc -l <"$table")
echo "$met of $total goals met; load at end $(cut -d' ' -f1-3 /proc/loadavg)"
exit $failed
