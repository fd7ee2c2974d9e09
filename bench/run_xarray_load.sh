#!/usr/bin/env bash
# Builds the Python module optimised and runs bench/xarray_load.py: engine="kelmora" against
# engine="netcdf4" loading the same granule.  An argument sets the repeats per row (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=_build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELMORA_BUILD_BENCH=ON -DBUILD_TESTING=OFF \
      -DKELMORA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${KELMORA_JOBS:-6}" --target kelmora_python >/dev/null
KELMORA_PRODUCT_TABLE="$PWD/share/product_table.xml" PYTHONPATH="$PWD/$build/python" \
    /usr/bin/python3 bench/xarray_load.py "$@"
