#!/usr/bin/env bash
# The main job on the bundled defaults: build and install the library into ./_install, then
# build the example against the installed package with pkg-config and run it.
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
cc -std=c99 -Wall -Wextra -o _run/example examples/files.c $(pkg-config --cflags --libs kelmora)
_run/example _run
