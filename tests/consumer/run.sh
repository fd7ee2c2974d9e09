#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix, then builds and runs the consumer
# program twice against it: once with nothing but pkg-config, once through find_package.
set -euo pipefail
build=$1
here=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libkelmora.so' | head -n 1)")
export KELMORA_PRODUCT_TABLE=$prefix/share/kelmora/product_table.xml

# pkg-config alone
export PKG_CONFIG_PATH=$libdir/pkgconfig
# The pkg-config version is the header's.
header_version=$(sed -nE 's/^#define KELMORA_VERSION_STRING "(.*)"$/\1/p' "$prefix/include/kelmora.h")
pc_version=$(pkg-config --modversion kelmora)
if [ "$pc_version" != "$header_version" ]; then
    echo "pkg-config version $pc_version, header version $header_version"; exit 1
fi
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror -o "$scratch/consumer_pc" "$here/consumer.c" \
    $(pkg-config --cflags --libs kelmora)
mkdir "$scratch/run_pc"
"$scratch/consumer_pc" "$scratch/run_pc"

# find_package(kelmora)
cmake -S "$here/cmake_project" -B "$scratch/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$scratch/cmake_build" >/dev/null
mkdir "$scratch/run_cmake"
LD_LIBRARY_PATH=$libdir "$scratch/cmake_build/consumer" "$scratch/run_cmake"

# The installed table is found without the setting too.
unset KELMORA_PRODUCT_TABLE
"$scratch/consumer_pc" "$scratch/run_pc"
