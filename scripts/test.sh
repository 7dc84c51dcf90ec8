#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the tests.
# Usage: scripts/test.sh [--sanitize] [--loaders] [extra ctest arguments]
#   --sanitize  builds with the address and undefined-behaviour sanitizers into its own folder
#               (build-sanitize, or TALVENOR_SANITIZE_BUILD_DIR) and runs the tests there.
#   --loaders   builds and runs only the tests of the file readers: host io, persistence and the
#               fuzz corpus replays.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TALVENOR_BUILD_DIR:-build}
# The benchmarks are built and run by scripts/bench.sh.
options=(-DTALVENOR_SANITIZE=OFF -DTALVENOR_BUILD_BENCH=OFF)
targets=()
selection=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize)
      build=${TALVENOR_SANITIZE_BUILD_DIR:-build-sanitize}
      options=(-DTALVENOR_SANITIZE=ON -DTALVENOR_BUILD_BENCH=OFF)
      ;;
    --loaders)
      targets=(--target test_host_io test_persistence test_fuzz)
      selection=(--label-regex '^(host_io|persistence|fuzz)$')
      ;;
    *) break ;;
  esac
  shift
done

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
cmake --build "$build" --parallel "$jobs" "${targets[@]}"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" "${selection[@]}" "$@"
