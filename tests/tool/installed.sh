#!/usr/bin/env bash
# The installed command: BUILD installed into a scratch prefix, bin/kelmora run from there
# with no library path set, on a granule written by MAKE_GRANULE.
set -euo pipefail
build=$1
make_granule=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
unset LD_LIBRARY_PATH KELMORA_PRODUCT_TABLE
kelmora=$scratch/prefix/bin/kelmora
"$kelmora" --version | grep -q '^kelmora '
"$make_granule" "$scratch/g.hdf"
"$kelmora" convert -q "$scratch/g.hdf" "$scratch/g.nc"
"$kelmora" info "$scratch/g.nc" | grep -q 'netCDF-4 Level-2 granule, 4 products'
echo "installed kelmora runs"
