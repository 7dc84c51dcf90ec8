#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.
# Quick when everything is present: apt is touched only for missing packages.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  qtbase5-dev libeigen3-dev libboost-regex-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzip-dev zipcmp zipmerge ziptool libnifti2-dev zlib1g-dev libdeflate-dev python3-nibabel python3-meshio python3-numpy
  libegl-dev libopengl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  libinsighttoolkit5-dev libfftw3-dev libvtk9-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
