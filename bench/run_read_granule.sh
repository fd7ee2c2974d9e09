#!/usr/bin/env bash
# Builds the benchmarks optimised and times reading a Level-2 granule two ways in one run:
# readDS + unscale_sds (bench_read_granule, the default threads) and h5py + numpy
# (bench/read_granule_peer.py), in alternating rounds over the same files; prints the times
# and the ratio library/peer (below 1: the library is faster).  The first argument, if any,
# is the number of rounds (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=_build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELMORA_BUILD_BENCH=ON -DBUILD_TESTING=OFF \
      -DKELMORA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "${KELMORA_JOBS:-6}" --target bench_read_granule >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "$(nproc) cores, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 bench/read_granule_peer.py "$build/bench/bench_read_granule" "$dir" "${1:-5}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
