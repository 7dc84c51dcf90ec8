#!/usr/bin/env bash
# Installs the peer libraries that only the benchmarks compare against (never needed by the build
# or the tests). Quick when everything is present: apt is touched only for missing packages.
set -euo pipefail

packages=(
  python3-sklearn python3-threadpoolctl libopenblas0 libopen3d-dev
)

source "$(dirname "${BASH_SOURCE[0]}")/apt-install-missing.sh"
apt_install_missing install-bench-deps "${packages[@]}"
