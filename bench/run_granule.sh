#!/usr/bin/env bash
# Builds the benchmarks optimised, runs bench_granule, then its Python peer (xarray's
# to_netcdf with the same CF encoding), and prints one table: time per granule and the ratio
# to netCDF-C's time at the same deflate level (below 1: faster).  Extra arguments go to
# bench_granule (for example --benchmark_filter=BM_Write).
set -euo pipefail
cd "$(dirname "$0")/.."
build=_build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELMORA_BUILD_BENCH=ON -DBUILD_TESTING=OFF \
      -DKELMORA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${KELMORA_JOBS:-6}" --target bench_granule >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "$(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bench_granule" --benchmark_counters_tabular=true --benchmark_out="$out" \
    --benchmark_out_format=json "$@"
echo
/usr/bin/python3 bench/granule_peer.py "$out"
