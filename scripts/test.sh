#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the tests.
# Usage: scripts/test.sh [--sanitize] [--loaders] [extra ctest arguments]
#   --sanitize  builds with the address and undefined-behaviour sanitizers into its own folder
#               (build-sanitize, or TALVENOR_SANITIZE_BUILD_DIR) and runs the tests there.
#   --loaders   builds and runs only the tests of the file readers: host io, persistence and the
#               fuzz corpus replays; with --sanitize, in a folder of its own (build-sanitize-loaders)
#               compiled at -O0, since those tests read small files.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TALVENOR_BUILD_DIR:-build}
sanitize=0
# The benchmarks are built and run by scripts/bench.sh.
options=(-DTALVENOR_SANITIZE=OFF -DTALVENOR_BUILD_BENCH=OFF)
targets=()
selection=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize)
      sanitize=1
      ;;
    --loaders)
      targets=(--target test_host_io test_persistence test_fuzz)
      selection=(--label-regex '^(host_io|persistence|fuzz)$')
      ;;
    *) break ;;
  esac
  shift
done
if [ "$sanitize" -eq 1 ]; then
  if [ ${#targets[@]} -gt 0 ]; then
    build=${TALVENOR_SANITIZE_BUILD_DIR:-build-sanitize-loaders}
    options=(-DTALVENOR_SANITIZE=ON -DTALVENOR_SANITIZE_OPTIMIZATION=-O0 -DTALVENOR_BUILD_BENCH=OFF)
  else
    build=${TALVENOR_SANITIZE_BUILD_DIR:-build-sanitize}
    options=(-DTALVENOR_SANITIZE=ON -DTALVENOR_SANITIZE_OPTIMIZATION=-O1 -DTALVENOR_BUILD_BENCH=OFF)
  fi
fi

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build "$build" --parallel "$jobs" "${targets[@]}"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "${selection[@]}" "$@"
