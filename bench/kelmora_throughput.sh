#!/usr/bin/env bash
# Throughput of `kelmora convert`: a batch of Level-2 granules (default 32 of 2030 x 1354
# pixels with 10 packed products, l2_flags, latitude and longitude; HDF4) converted to
# netCDF-4 (deflate 5) and verified, with --jobs 1, with a few widths between and with every
# core; against a Python peer (pyhdf reading, netCDF4-python writing, deflate 5, one core) on
# a part of the batch. Prints granules per minute for each.
#
# usage: bench/kelmora_throughput.sh [GRANULES [PEER_GRANULES]]   (scratch: _build/bench_run)
set -euo pipefail
cd "$(dirname "$0")/.."
granules=${1:-32}
peer_granules=${2:-8}
lines=2030 pixels=1354 products=10
build=_build/bench
work=_build/bench_run

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j 6 --target kelmora_tool kelmora_make_granule >/dev/null
kelmora=$build/tools/kelmora/kelmora
make_granule=$build/tests/tool/kelmora_make_granule

rm -rf "$work"
mkdir -p "$work/in"
# Four distinct granules, copied to make up the batch.
for seed in 0 1 2 3; do
    "$make_granule" "$work/in/seed$seed.hdf" "$lines" "$pixels" "$products" "$seed"
done
for ((i = 0; i < granules; i++)); do
    cp "$work/in/seed$((i % 4)).hdf" "$work/in/granule_$(printf %03d "$i").hdf"
done
rm -f "$work/in"/seed*.hdf "$work/in"/*.xml
size=$(du -sh "$work/in" | cut -f1)
echo "batch: $granules HDF4 granules of $lines x $pixels, $products products ($size)"

rate() {  # granules seconds
    awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s * 60 }'
}

declare -A rates
cores=$(nproc)
widths=(1 2 4 8 "$cores")
for jobs in $(printf '%s\n' "${widths[@]}" | sort -n -u); do
    rm -rf "$work/out"
    start=$(date +%s.%N)
    "$kelmora" convert -q --jobs "$jobs" --deflate 5 -d "$work/out" "$work/in"/*.hdf
    end=$(date +%s.%N)
    seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
    rates[$jobs]=$(rate "$granules" "$seconds")
    printf 'kelmora --jobs %-3s %7.1f s  %8s granules/min\n' "$jobs" "$seconds" "${rates[$jobs]}"
done

rm -rf "$work/peer"
mkdir -p "$work/peer"
peer_inputs=$(ls "$work/in"/*.hdf | head -n "$peer_granules")
start=$(date +%s.%N)
/usr/bin/python3 bench/python_peer_convert.py "$work/peer" $peer_inputs
end=$(date +%s.%N)
seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
peer=$(rate "$peer_granules" "$seconds")
printf 'python peer (1 core) %6.1f s  %8s granules/min (%s granules)\n' "$seconds" "$peer" \
    "$peer_granules"
awk -v k="${rates[1]}" -v a="${rates[$cores]}" -v p="$peer" -v c="$cores" 'BEGIN {
    printf "kelmora --jobs 1 / python peer: %.2f; kelmora --jobs %d / python peer: %.2f; speed-up with %d cores: %.2f\n",
           k / p, c, a / p, c, a / k }'
du -sh "$work/out" "$work/peer" | sed 's/^/output size: /'
