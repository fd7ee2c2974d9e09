#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix and imports the installed package with
# Debian's Python and nothing but PYTHONPATH set: the extension finds the library, the library
# its product table.  usage: installed.sh BUILD PYTHON SITEDIR
set -euo pipefail
build=$1
python=$2
site=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cd "$scratch"
env -i PATH=/usr/bin:/bin PYTHONPATH="$scratch/prefix/$site" "$python" -c '
import kelmora, numpy as np
assert kelmora.__file__.startswith("'"$scratch"'"), kelmora.__file__
p = kelmora.product("surface_temperature")
assert kelmora.pack(np.float32([1.0, -32767.0]), p).tolist() == [200, -32767]
import kelmora.batch  # the command'"'"'s converter, kelmora._convert, installed beside it
assert kelmora.batch._convert.__file__.startswith("'"$scratch"'"), kelmora.batch._convert.__file__
assert kelmora.batch._convert.cores() >= 1
print("installed kelmora:", kelmora.__file__)
'
