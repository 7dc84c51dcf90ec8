#!/usr/bin/env bash
# Explores the registration space: N cases drawn from SEED (shapes, sizes, motions, registration
# paths and the image warp), run in process over the machine's cores, one row per case, then the
# slowest case and the counts: "N cases: A came back, B named, R refused, C wrong in silence" (a
# needless warning counts among the wrong). Exit 0 only when C is 0 and no refusal is of a case
# whose inputs determine the answer.
# Usage: scripts/explore.sh N SEED
#   A row's first field (SEED:INDEX) reruns that case alone: build/bin/talvenor-explore SEED:INDEX
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/explore.sh N SEED  (N cases drawn from the number SEED)" >&2
  exit 2
fi
count=$1
seed=$2
build=${TALVENOR_BUILD_DIR:-build}

bash scripts/install-deps.sh >/dev/null
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVENOR_SANITIZE=OFF -DTALVENOR_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target talvenor-explore >/dev/null

jobs=${TALVENOR_EXPLORE_JOBS:-$(nproc)}
if [ "$jobs" -gt "$count" ]; then jobs=$count; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Cases are dealt out in contiguous chunks, one process each; a process that dies leaves its
# remaining cases without a row, which is counted as wrong below.
pids=()
for ((j = 0; j < jobs; j++)); do
  from=$((count * j / jobs))
  to=$((count * (j + 1) / jobs))
  TALVENOR_LOG_LEVEL=5 QT_QPA_PLATFORM=offscreen OMP_NUM_THREADS=1 \
    "$build/bin/talvenor-explore" "$seed" "$from" "$to" >"$out/$j.rows" 2>"$out/$j.err" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

rows=$(cat "$out"/*.rows | sort -t: -k2,2n)
if [ -n "$rows" ]; then printf '%s\n' "$rows"; fi
# What a process that ended before its last case said (the libraries' own chatter on standard
# error is not shown otherwise).
for ((j = 0; j < jobs; j++)); do
  expected=$((count * (j + 1) / jobs - count * j / jobs))
  if [ "$(grep -c ' | ' "$out/$j.rows" || true)" -lt "$expected" ]; then
    echo "talvenor-explore (cases $((count * j / jobs)) to $((count * (j + 1) / jobs - 1))) ended early; it said:" >&2
    tail -n 5 "$out/$j.err" >&2
  fi
done
came=$(printf '%s\n' "$rows" | grep -c ' | came back | ' || true)
named=$(printf '%s\n' "$rows" | grep -c ' | named | ' || true)
refused=$(printf '%s\n' "$rows" | grep -c ' | refused\( wrongly\)\? | ' || true)
wrongly=$(printf '%s\n' "$rows" | grep -c ' | refused wrongly | ' || true)
ran=$(printf '%s\n' "$rows" | grep -c ' | ' || true)
wrong=$((count - came - named - refused))
# The last field: "12.3s cpu 4.5s", wall clock then processor time; the slowest by processor time
# (a loaded machine stretches the wall clock).
slowest=$(printf '%s\n' "$rows" | awk -F' [|] ' 'NF > 2 { split($NF, t, " "); if (t[3] + 0 > best) { best = t[3] + 0; id = $1; wall = t[1] } } END { if (id != "") printf "%s (processor %.1f s, %s wall clock)", id, best, wall }')
if [ "$ran" -lt "$count" ]; then
  echo "$((count - ran)) cases gave no row (the process running them ended early); counted as wrong" >&2
fi
if [ -n "$slowest" ]; then echo "slowest case: $slowest"; fi
if [ "$wrongly" -gt 0 ]; then echo "$wrongly of the refusals are of cases whose inputs determine the answer, or do not say why" >&2; fi
echo "$count cases: $came came back, $named named, $refused refused, $wrong wrong in silence"
[ "$wrong" -eq 0 ] && [ "$wrongly" -eq 0 ]
