#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  qtbase5-dev libeigen3-dev libboost-regex-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzip-dev zipcmp zipmerge ziptool libnifti2-dev zlib1g-dev libdeflate-dev python3-nibabel python3-meshio python3-numpy
  libegl-dev libopengl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libpng-dev libsodium-dev
  libinsighttoolkit5-dev libfftw3-dev libvtk9-dev libnanoflann-dev libnlopt-cxx-dev
  # ITK's configuration loads GDCM's, whose imported targets name these programs: without them
  # every configure prints a wall of messages about missing files.
  libgdcm-tools
  liblapack-dev libopenblas0
)

source "$(dirname "${BASH_SOURCE[0]}")/apt-install-missing.sh"
apt_install_missing install-deps "${packages[@]}"
