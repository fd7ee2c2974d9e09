#!/usr/bin/env bash
# Installs the build tree BUILD into a scratch prefix and imports the installed package with
# Debian's Python and nothing but PYTHONPATH set: the extension finds the library, the library
# its product table, xarray the engine "kelmora" (through the installed entry point), which
# opens granules of both formats.  usage: installed.sh BUILD PYTHON SITEDIR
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
import importlib.metadata, xarray as xr
assert importlib.metadata.version("kelmora") == kelmora.__version__
assert "kelmora" in xr.backends.list_engines()
for fmt in ("netcdf4", "hdf4"):
    path = "g." + fmt
    with kelmora.create(path, fmt) as f:
        f.define_dim("number_of_lines", 2)
        f.define_dim("pixels_per_line", 3)
        f.create_product("surface_temperature", ("number_of_lines", "pixels_per_line"))[...] = \
            kelmora.pack(np.float32([[1, 2, 3], [4, 5, -32767]]), p)
    with xr.open_dataset(path, engine="kelmora") as ds:
        v = ds.surface_temperature.values
        assert v[0].tolist() == [1, 2, 3] and np.isnan(v[1, 2]), v
import kelmora.batch  # the command'"'"'s converter, kelmora._convert, installed beside it
assert kelmora.batch._convert.__file__.startswith("'"$scratch"'"), kelmora.batch._convert.__file__
assert kelmora.batch._convert.cores() >= 1
print("installed kelmora:", kelmora.__file__)
'
