#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need (as root, or
# through sudo).  Does nothing when they are all there already.
set -euo pipefail
packages=(cmake make g++ gcc pkg-config ca-certificates git
          libnetcdf-dev libhdf4-alt-dev libpugixml-dev libgtest-dev libgmock-dev
          libbenchmark-dev libhdf5-dev libdeflate-dev zlib1g-dev netcdf-bin hdf4-tools python3
          python3-netcdf4 python3-xarray python3-h5py python3-hdf4 python3-dev python3-numpy
          python3-pytest python3-distributed
          pybind11-dev gdal-bin nco binutils clang-format doxygen libcli11-dev nlohmann-json3-dev
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
