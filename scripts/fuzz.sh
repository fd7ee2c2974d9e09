#!/usr/bin/env bash
# Builds the fuzz targets (Debian's clang, libFuzzer, ASan+UBSan) and runs each for a fixed
# time, from the seed corpora that the tests' fixtures make plus the corpus kept from earlier
# runs under _build/fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 600); TARGETs default to the ones the test command runs.  A
# fault leaves its input in _build/fuzz/findings/ and the script fails.  The mutated-file
# reader (fuzz_mutated_files) is for long runs only: name it to run it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_product_table fuzz_pack_kernels fuzz_structures)
jobs=${KELMORA_JOBS:-6}

CC=clang CXX=clang++ cmake -S . -B _build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELMORA_BUILD_FUZZ=ON -DBUILD_TESTING=OFF -DKELMORA_BUILD_EXAMPLES=OFF -DKELMORA_BUILD_DOCS=OFF \
    -DKELMORA_WERROR=ON >/dev/null
cmake --build _build/fuzz -j "$jobs" --target kelmora_fuzz_seeds "${targets[@]}" >/dev/null

seeds=_build/fuzz/seeds
rm -rf "$seeds"
_build/fuzz/fuzz/kelmora_fuzz_seeds "$seeds"
mkdir -p _build/fuzz/findings
export KELMORA_PRODUCT_TABLE="$PWD/share/product_table.xml"
status=0
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    corpus=_build/fuzz/corpus/$name
    mkdir -p "$corpus"
    log=_build/fuzz/$name.log
    if _build/fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
           -artifact_prefix=_build/fuzz/findings/"$name"- -close_fd_mask=1 \
           "$corpus" "$seeds/$name" >"$log" 2>&1; then
        runs=$(sed -n "s/^stat::number_of_executed_units: *//p" "$log" | tail -n 1)
        echo "$target: ${runs:-?} runs in ${seconds} s, no fault"
    else
        echo "$target: FAULT (see $log and _build/fuzz/findings/)"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
