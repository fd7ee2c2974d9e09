#!/usr/bin/env bash
# The main job on the bundled defaults: build and install the library into ./_install, then
# build the end-to-end example against the installed package with pkg-config (kelmora.h
# alone) and run it on the installed product table. It writes a small Level-2 granule in each
# format into ./_run (dimensions, the product container with the products packed as the
# catalogue prescribes and l2_flags, latitude and longitude in a navigation group), lists its
# products, reads everything back and checks every value.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B _build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DCMAKE_INSTALL_PREFIX="$PWD/_install" >/dev/null
cmake --build _build/release -j "$(nproc)"
cmake --install _build/release >/dev/null
libdir=$(dirname "$(find _install -name libkelmora.so | head -n 1)")
export PKG_CONFIG_PATH="$PWD/$libdir/pkgconfig"
mkdir -p _run
cc -std=c99 -Wall -Wextra -o _run/level2 examples/level2.c $(pkg-config --cflags --libs kelmora) -lm
unset KELMORA_PRODUCT_TABLE
_run/level2 _run
