"""The Python peer of bench_granule: the same granule (2030 lines of 1354 pixels, 12 products
packed as shorts with scale_factor, add_offset and _FillValue, chunks of 256 whole lines,
shuffle and deflate) written by xarray's to_netcdf from geophysical values with the same CF
encoding.  Given the benchmark's JSON output, prints one table of every row's time per
granule and its ratio to netCDF-C's at the same level.

    granule_peer.py BENCH_JSON
"""
import json
import os
import sys
import tempfile
import time

import numpy
import xarray

LINES, PIXELS, PRODUCTS, CHUNK = 2030, 1354, 12, 256
SCALE, OFFSET, FILL = 0.0001, 1.5, -32767


def granule():
    l = numpy.arange(LINES, dtype=numpy.float64)[:, None]
    x = numpy.arange(PIXELS, dtype=numpy.float64)[None, :]
    rng = numpy.random.default_rng(1)
    data = {}
    for p in range(PRODUCTS):
        field = numpy.sin(0.004 * l + p) * numpy.cos(0.003 * x - p) + 0.3 * numpy.sin(0.05 * (l + x))
        cloud = numpy.sin(0.011 * l + 0.7 * p) + numpy.sin(0.013 * x + 0.3 * p)
        codes = numpy.trunc(field * 12000) + rng.integers(-32, 32, size=(LINES, PIXELS))
        values = (codes * SCALE + OFFSET).astype(numpy.float32)
        values[cloud > 1.6] = numpy.nan
        data["product_%d" % p] = (("number_of_lines", "pixels_per_line"), values)
    return xarray.Dataset(data)


def write(ds, path, level):
    encoding = {}
    for name in ds.data_vars:
        e = {"dtype": "int16", "scale_factor": SCALE, "add_offset": OFFSET, "_FillValue": FILL,
             "chunksizes": (CHUNK, PIXELS)}
        if level > 0:
            e.update(zlib=True, complevel=level, shuffle=True)
        encoding[name] = e
    start = time.perf_counter()
    ds.to_netcdf(path, engine="netcdf4", encoding=encoding)
    return time.perf_counter() - start


def main():
    rows = []
    netcdf = {}
    netcdf_bytes = {}
    if len(sys.argv) > 1:
        with open(sys.argv[1]) as f:
            for b in json.load(f)["benchmarks"]:
                name = b["name"].split("/iterations")[0]
                ms = b["real_time"]
                level = int(name.split("deflate:")[1].split("/")[0])
                if name.startswith("BM_Write/netcdf_c") or name.startswith("BM_Read/netcdf_c"):
                    netcdf[(name.split("/")[0], level)] = ms
                    netcdf_bytes[(name.split("/")[0], level)] = b.get("bytes")
                rows.append((name, level, ms, b.get("size"), b.get("peak_MiB")))
    ds = granule()
    with tempfile.TemporaryDirectory() as tmp:
        for level in (0, 1, 5):
            path = os.path.join(tmp, "xarray%d.nc" % level)
            best = min(write(ds, path, level) for _ in range(3)) * 1000
            reference = netcdf_bytes.get(("BM_Write", level))
            size = os.path.getsize(path) / reference if reference else None
            rows.append(("BM_Write/xarray_to_netcdf/deflate:%d" % level, level, best, size,
                         None))
    print("%-48s %10s %8s %8s %9s" % ("row", "ms", "ratio", "size", "peak_MiB"))
    for name, level, ms, size, peak in rows:
        ref = netcdf.get((name.split("/")[0], level))
        ratio = "%8.3f" % (ms / ref) if ref else "%8s" % "-"
        print("%-48s %10.1f %s %8s %9s" % (name, ms, ratio, "%.3f" % size if size else "-",
                                           "%.1f" % peak if peak is not None else "-"))


main()
