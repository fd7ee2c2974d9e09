#!/usr/bin/env bash
# The two conversion goals, each against its peer measured in the same run, in interleaved
# rounds (ratios: library time / peer time, min and median over the rounds):
#   repack: netCDF-4 granules (2030 x 1354, 12 packed products, l2_flags, latitude,
#           longitude) repacked by `kelmora convert --to netcdf --jobs CORES` against
#           `ncks -L 5` run CORES at once;                                    goal <= 0.7
#   HDF4 -> netCDF-4: the same granules in HDF4 converted by `kelmora convert --jobs CORES`
#           against `gdalmdimtranslate -co FORMAT=NC4` run CORES at once;      goal <= 0.5
# Both kelmora runs verify their outputs (as by default); `--no-verify` ones are shown beside.
# gdalmdimtranslate of this GDAL writes its netCDF-4 variables uncompressed (it takes no
# array creation options), kelmora deflates at level 5: `kelmora --deflate 0`, which writes
# what it writes, is shown beside.
#
# usage: bench/run_conversion_goals.sh [GRANULES [ROUNDS]]   (default: one per core, 3 rounds;
#        scratch: _build/bench_goals)
set -euo pipefail
cd "$(dirname "$0")/.."
cores=$(nproc)
granules=${1:-$cores}
rounds=${2:-3}
lines=2030 pixels=1354 products=12
build=_build/bench
work=_build/bench_goals

for tool in ncks gdalmdimtranslate; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps.sh" >&2; exit 1; }
done
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j 6 --target kelmora_tool kelmora_make_granule >/dev/null
kelmora=$build/tools/kelmora/kelmora
make_granule=$build/tests/tool/kelmora_make_granule

rm -rf "$work"
mkdir -p "$work/nc" "$work/hdf"
# Four distinct granules in each format, copied to make up the batches.
for seed in 0 1 2 3; do
    "$make_granule" "$work/seed$seed.nc" "$lines" "$pixels" "$products" "$seed"
    "$make_granule" "$work/seed$seed.hdf" "$lines" "$pixels" "$products" "$seed"
done
for ((i = 0; i < granules; i++)); do
    name=granule_$(printf %03d "$i")
    cp "$work/seed$((i % 4)).nc" "$work/nc/$name.nc"
    cp "$work/seed$((i % 4)).hdf" "$work/hdf/$name.hdf"
done
rm -f "$work"/seed*
echo "batches: $granules granules of $lines x $pixels, $products packed products, in each format" \
     "($(du -sh "$work/nc" | cut -f1) netCDF-4, $(du -sh "$work/hdf" | cut -f1) HDF4); $cores cores"

now() { date +%s.%N; }
# seconds COMMAND...: the wall time of the command, its output dropped.
seconds() {
    local start end
    start=$(now)
    "$@" >/dev/null 2>"$work/stderr" || { echo "failed: $* ($(tail -1 "$work/stderr"))" >&2; exit 1; }
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
fresh() { rm -rf "$work/out" && mkdir -p "$work/out"; }

repack_kelmora() { kelmora_batch "$work/nc"/*.nc -- --to netcdf "$@"; }
hdf4_kelmora() { kelmora_batch "$work/hdf"/*.hdf -- --to netcdf "$@"; }
kelmora_batch() {
    local inputs=()
    while [ "$1" != -- ]; do inputs+=("$1"); shift; done
    shift
    "$kelmora" convert -q --jobs "$cores" --deflate "${deflate:-5}" -d "$work/out" "$@" "${inputs[@]}"
}
hdf4_kelmora_deflate0() { deflate=0 kelmora_batch "$work/hdf"/*.hdf -- --to netcdf; }
repack_ncks() {
    printf '%s\n' "$work/nc"/*.nc |
        xargs -P "$cores" -I{} sh -c 'ncks -O -4 -L 5 "$1" "$2/$(basename "$1")"' _ {} "$work/out"
}
hdf4_gdal() {
    printf '%s\n' "$work/hdf"/*.hdf |
        xargs -P "$cores" -I{} sh -c \
            'gdalmdimtranslate -q -co FORMAT=NC4 "$1" "$2/$(basename "$1" .hdf).nc"' _ {} "$work/out"
}

declare -A times
runs=(repack_kelmora repack_kelmora_noverify repack_ncks hdf4_kelmora hdf4_kelmora_noverify hdf4_kelmora_deflate0
      hdf4_gdal)
for ((r = 1; r <= rounds; r++)); do
    for run in "${runs[@]}"; do
        fresh
        case $run in
            *_noverify) t=$(seconds "${run%_noverify}" --no-verify) ;;
            *) t=$(seconds "$run") ;;
        esac
        times[$run]+="$t "
    done
    echo "round $r: $(for run in "${runs[@]}"; do printf '%s %ss  ' "$run" "$(echo ${times[$run]} | awk '{print $NF}')"; done)"
done
# Check that every peer run wrote its outputs, and show their sizes.
fresh; repack_ncks; [ "$(ls "$work/out" | wc -l)" -eq "$granules" ] || echo "ncks wrote too few outputs" >&2
echo "ncks outputs: $(du -sh "$work/out" | cut -f1)"
fresh; hdf4_gdal 2>/dev/null; [ "$(ls "$work/out" | wc -l)" -eq "$granules" ] || echo "gdalmdimtranslate wrote too few outputs" >&2
echo "gdalmdimtranslate outputs: $(du -sh "$work/out" | cut -f1)"
fresh; hdf4_kelmora; echo "kelmora HDF4 -> netCDF-4 outputs: $(du -sh "$work/out" | cut -f1)"

# ratio LIB PEER: min and median over the rounds of lib_round / peer_round.
ratio() {
    paste <(tr ' ' '\n' <<<"${times[$1]}" | sed '/^$/d') <(tr ' ' '\n' <<<"${times[$2]}" | sed '/^$/d') |
        awk '{ print $1 / $2 }' | sort -g |
        awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                  printf "%.2f/%.2f", v[1], m }'
}
median() { tr ' ' '\n' <<<"${times[$1]}" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }
echo
printf 'repack, --jobs %d:          kelmora %s s (no verify %s s), ncks -L 5 x%d %s s\n' "$cores" \
    "$(median repack_kelmora)" "$(median repack_kelmora_noverify)" "$cores" "$(median repack_ncks)"
printf '  ratio kelmora / ncks (min/median): %s (no verify %s); goal <= 0.7\n' \
    "$(ratio repack_kelmora repack_ncks)" "$(ratio repack_kelmora_noverify repack_ncks)"
printf 'HDF4 -> netCDF-4, --jobs %d: kelmora %s s (no verify %s s), gdalmdimtranslate x%d %s s\n' \
    "$cores" "$(median hdf4_kelmora)" "$(median hdf4_kelmora_noverify)" "$cores" "$(median hdf4_gdal)"
printf '  ratio kelmora / gdalmdimtranslate (min/median): %s (no verify %s); goal <= 0.5\n' \
    "$(ratio hdf4_kelmora hdf4_gdal)" "$(ratio hdf4_kelmora_noverify hdf4_gdal)"
printf '  uncompressed like the peer (kelmora --deflate 0, %s s): %s\n' \
    "$(median hdf4_kelmora_deflate0)" "$(ratio hdf4_kelmora_deflate0 hdf4_gdal)"
