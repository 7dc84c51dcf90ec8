#!/usr/bin/env bash
# Installs the peer libraries that only the benchmarks compare against (never needed by the build
# or the tests). Quick when everything is present: apt is touched only for missing packages.
set -euo pipefail

packages=(
  python3-sklearn
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-bench-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
