"""Batches on a dask.distributed LocalCluster of worker processes: granules made by the module
in both formats, converted to the other format, one of them corrupt (reported; the others
written and verified)."""
import os

import netCDF4
import numpy as np
import pytest
from dask.distributed import Client, LocalCluster

import kelmora
from kelmora.batch import convert, convert_batch, same_content

LINES, PIXELS = 12, 30
PRODUCTS = ["surface_temperature", "cloud_fraction", "angstrom_exponent"]


def make_granule(path, fmt, seed):
    rng = np.random.default_rng(seed)
    dims = ("number_of_lines", "pixels_per_line")
    with kelmora.create(path, fmt, deflate=2) as f:
        f.define_dim(dims[0], LINES)
        f.define_dim(dims[1], PIXELS)
        f.attrs["title"] = f"granule {seed}"
        for name in PRODUCTS:
            p = kelmora.product(name)
            v = rng.uniform(0.0, 0.9, (LINES, PIXELS)).astype(np.float32)
            v[rng.random((LINES, PIXELS)) < 0.05] = -32767.0
            f.create_product(name, dims)[...] = kelmora.pack(v, p)
        f.create_product("l2_flags", dims)[...] = rng.integers(0, 2**20, (LINES, PIXELS))
        nav = f.define("navigation_data/latitude", np.float32, dims, fill_value=-999.0,
                       attrs={"units": "degrees_north"})
        nav[...] = np.linspace(-60, 60, LINES * PIXELS, dtype=np.float32).reshape(LINES, PIXELS)


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def test_convert_keeps_everything_across_formats(tmp_path):
    src = str(tmp_path / "g.hdf")
    make_granule(src, "hdf4", seed=1)
    out = convert(src, tmp_path / "g.nc", format="netcdf4", deflate=4)
    assert same_content(src, out)
    with kelmora.open(out) as f:
        assert f.format == "netcdf4" and f.products == PRODUCTS
        assert f.attrs["title"] == "granule 1"
        sst = f["surface_temperature"]
        assert sst.attrs["scale_factor"] == np.float32(0.005)
        assert f["navigation_data/latitude"].attrs["units"] == "degrees_north"
    back = convert(out, tmp_path / "back.hdf", format="hdf4")
    assert same_content(src, back)
    with kelmora.open(back) as f:
        assert f.products == PRODUCTS


def test_batch_reports_the_corrupt_granule_and_writes_the_others(client, tmp_path):
    jobs = []
    for i, (fmt, ext, other) in enumerate([("hdf4", "hdf", "netcdf4"), ("netcdf4", "nc", "hdf4"),
                                           ("hdf4", "hdf", "netcdf4"), ("netcdf4", "nc", "hdf4")]):
        src = str(tmp_path / f"in{i}.{ext}")
        make_granule(src, fmt, seed=10 + i)
        jobs.append((src, str(tmp_path / f"out{i}.{'nc' if other == 'netcdf4' else 'hdf'}")))
    # Granule 2 is cut short, as an interrupted transfer leaves it.
    corrupt = jobs[2][0]
    with open(corrupt, "r+b") as fh:
        fh.truncate(os.path.getsize(corrupt) // 3)
    # The batch converts each granule to the other format.
    results = [r for pair in zip(
        convert_batch(jobs[0::2], format="netcdf4", deflate=5, client=client),
        convert_batch(jobs[1::2], format="hdf4", client=client)) for r in pair]

    assert [r.source for r in results] == [s for s, _ in jobs]
    assert [r.ok for r in results] == [True, True, False, True]
    failed = results[2]
    assert failed.error.startswith(("FileError", "DatasetError", "Error")), failed.error
    assert corrupt in failed.error
    assert not os.path.exists(failed.target)
    for (src, dst), r in zip(jobs, results):
        if r.ok:
            assert same_content(src, dst)
    with netCDF4.Dataset(jobs[0][1]) as nc:  # a converted granule, read by another client
        assert list(nc["geophysical_data"].variables) == PRODUCTS + ["l2_flags"]
