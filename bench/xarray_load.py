"""Loading a Level-2 granule into xarray: engine="kelmora" against engine="netcdf4" on the same
netCDF-4 file, and engine="kelmora" on the same granule in HDF4 (which the netcdf4 engine
cannot open).

The granule is bench_granule's: 2030 lines of 1354 pixels, 12 products of packed shorts with
scale_factor, add_offset and _FillValue (missing values in cloud-like patches), written
through the library at deflate level 5 (whole-line chunks, shuffled) into the product
container, with float latitude and longitude in the navigation group.  Each row is the best of
REPEATS runs of open_dataset + load() (mask and scale applied by xarray) + close, in one
process; "ratio" is the row's time over the netcdf4 engine's on the same variables (below 1:
faster).  "codes" rows keep the stored codes (mask_and_scale=False): the reads alone.  Dask
rows compute chunks of 256 lines on the threaded scheduler.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/xarray_load.py [REPEATS]

(bench/run_xarray_load.sh builds the module optimised and runs this.)
"""
import os
import sys
import tempfile
import time

import dask
import numpy as np
import xarray as xr

import kelmora

LINES, PIXELS, PRODUCTS = 2030, 1354, 12
SCALE, OFFSET, FILL = 0.0001, 1.5, -32767
DIMS = ("number_of_lines", "pixels_per_line")


def codes(p, rng):
    """Product p's stored codes: a smooth field with a few bits of noise, missing in patches."""
    l = np.arange(LINES, dtype=np.float64)[:, None]
    x = np.arange(PIXELS, dtype=np.float64)[None, :]
    field = np.sin(0.004 * l + p) * np.cos(0.003 * x - p) + 0.3 * np.sin(0.05 * (l + x))
    cloud = np.sin(0.011 * l + 0.7 * p) + np.sin(0.013 * x + 0.3 * p)
    c = (np.trunc(field * 12000) + rng.integers(-32, 32, size=(LINES, PIXELS))).astype(np.int16)
    c[cloud > 1.6] = FILL
    return c


def write(path, fmt):
    rng = np.random.default_rng(1)
    with kelmora.create(path, fmt, deflate=5) as f:
        for dim, n in zip(DIMS, (LINES, PIXELS)):
            f.define_dim(dim, n)
        f.attrs["title"] = "benchmark granule"
        products = f.products_group
        for p in range(PRODUCTS):
            ds = products.define(f"product_{p}", np.int16, DIMS, fill_value=FILL,
                                 attrs={"scale_factor": np.float32(SCALE),
                                        "add_offset": np.float32(OFFSET),
                                        "long_name": f"product {p}"})
            ds[...] = codes(p, rng)
        nav = f.group("navigation_data")
        lat = np.linspace(-60, 60, LINES, dtype=np.float32)[:, None] + np.zeros(PIXELS, np.float32)
        lon = np.linspace(-20, 20, PIXELS, dtype=np.float32)[None, :] + np.zeros((LINES, 1),
                                                                                  np.float32)
        nav.define("latitude", np.float32, DIMS)[...] = lat
        nav.define("longitude", np.float32, DIMS)[...] = lon


def best(repeats, load):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        load()
        times.append(time.perf_counter() - start)
    return min(times) * 1000


def loader(path, engine, chunks=None, **kwargs):
    def load():
        with xr.open_dataset(path, engine=engine, chunks=chunks, **kwargs) as ds:
            if chunks is None:
                ds.load()
            else:
                with dask.config.set(scheduler="threads"):
                    ds.compute()
    return load


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    group = "geophysical_data"
    threads = kelmora.set_threads(0)
    kelmora.set_threads(threads)
    with tempfile.TemporaryDirectory() as tmp:
        nc, hdf = os.path.join(tmp, "granule.nc"), os.path.join(tmp, "granule.hdf")
        write(nc, "netcdf4")
        write(hdf, "hdf4")
        # The two engines give the same dataset.
        with xr.open_dataset(nc, engine="netcdf4", group=group) as a, \
                xr.open_dataset(nc, engine="kelmora", group=group) as b:
            xr.testing.assert_identical(a.load(), b.load())
        chunks = {"number_of_lines": 256}
        rows = [
            ("netcdf4 engine, netCDF-4", loader(nc, "netcdf4", group=group), "plain"),
            ("kelmora engine, netCDF-4", loader(nc, "kelmora", group=group), "plain"),
            ("kelmora engine, netCDF-4, threads 0", None, "plain"),
            ("netcdf4 engine, netCDF-4, codes", loader(nc, "netcdf4", group=group,
                                                      mask_and_scale=False), "codes"),
            ("kelmora engine, netCDF-4, codes", loader(nc, "kelmora", group=group,
                                                      mask_and_scale=False), "codes"),
            ("kelmora engine, netCDF-4, default dataset", loader(nc, "kelmora"), None),
            ("kelmora engine, HDF4", loader(hdf, "kelmora", group="Geophysical Data"), None),
            ("netcdf4 engine, netCDF-4, dask 256 lines",
             loader(nc, "netcdf4", chunks, group=group), "dask"),
            ("kelmora engine, netCDF-4, dask 256 lines",
             loader(nc, "kelmora", chunks, group=group), "dask"),
        ]
        print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f}; "
              f"{PRODUCTS} products of {LINES} x {PIXELS}, best of {repeats}; "
              f"library threads {threads}")
        print("%-46s %10s %8s" % ("row", "ms", "ratio"))
        reference = {}
        for name, load, kind in rows:
            if load is None:  # the chunk engine off: every read goes to netCDF
                kelmora.set_threads(0)
                ms = best(repeats, loader(nc, "kelmora", group=group))
                kelmora.set_threads(threads)
            else:
                ms = best(repeats, load)
            if name.startswith("netcdf4"):
                reference[kind] = ms
            ref = reference.get(kind)
            print("%-46s %10.1f %8s" % (name, ms, "%.3f" % (ms / ref) if ref else "-"))


main()
