"""The xarray engine "kelmora": Level-2 granules of both formats (made here, and the C
example's) against the netcdf4 engine on the same netCDF-4 file and against a pyhdf decode
of the HDF4 file; laziness, Dask chunks, open_mfdataset and threads."""
import os
import pickle
import subprocess
from concurrent.futures import ThreadPoolExecutor

import dask
import dask.array
import numpy as np
import pytest
import xarray as xr
from pyhdf.SD import SD, SDC
from xarray.backends.file_manager import FILE_CACHE

import kelmora
from kelmora.xarray_backend import KelmoraBackendEntrypoint

LINES, PIXELS = 600, 40
DIMS = ("number_of_lines", "pixels_per_line")
PRODUCTS = ["surface_temperature", "cloud_fraction", "aerosol_optical_thickness",
            "angstrom_exponent"]
NAVIGATION = {"nc": "navigation_data", "hdf": "Navigation Data"}  # as the example names it
EXTS = ["nc", "hdf"]


def make_granule(path, seed):
    """A Level-2 granule: packed products with missing pixels (about 7 %), l2_flags, latitude
    and longitude (a few pixels at their fill value) in the navigation group, attributes."""
    ext = path.rsplit(".", 1)[1]
    rng = np.random.default_rng(seed)
    with kelmora.create(path, "netcdf4" if ext == "nc" else "hdf4", deflate=4) as f:
        for dim, n in zip(DIMS, (LINES, PIXELS)):
            f.define_dim(dim, n)
        f.attrs["title"] = f"granule {seed}"
        f.attrs["orbit"] = np.int32(1000 + seed)
        for name in PRODUCTS:
            v = rng.uniform(0.05, 0.9, (LINES, PIXELS)).astype(np.float32)
            v[rng.random(v.shape) < 0.07] = -32767.0
            f.create_product(name, DIMS)[...] = kelmora.pack(v, kelmora.product(name))
        f.create_product("l2_flags", DIMS)[...] = rng.integers(0, 256, (LINES, PIXELS),
                                                               dtype=np.int32)
        nav = f.group(NAVIGATION[ext])
        if ext == "nc":
            nav.attrs["source"] = "orbit model"
        for name, base, units in (("latitude", 30.0, "degrees_north"),
                                  ("longitude", -120.0, "degrees_east")):
            ds = nav.define(name, np.float32, DIMS, fill_value=-999.0,
                            attrs={"units": units, "valid_min": np.float32(-180.0),
                                   "valid_max": np.float32(180.0)})
            values = (base + rng.uniform(0, 1, (LINES, PIXELS))).astype(np.float32)
            values[0, :3] = -999.0
            ds[...] = values
    return path


@pytest.fixture(scope="module", params=["made", "example"])
def granules(request, tmp_path_factory):
    """{"nc": path, "hdf": path} of one granule in each format."""
    d = tmp_path_factory.mktemp(request.param)
    if request.param == "made":
        return {ext: make_granule(str(d / f"granule.{ext}"), seed=1) for ext in EXTS}
    example = os.environ.get("KELMORA_EXAMPLE")
    if not example:
        pytest.skip("the C example is not built (KELMORA_BUILD_EXAMPLES=OFF)")
    subprocess.run([example, str(d)], check=True, capture_output=True)
    return {ext: str(d / f"level2.{ext}") for ext in EXTS}


def assert_same_attrs(ours, theirs):
    assert list(ours) == list(theirs)
    for key in theirs:
        a, b = np.asarray(ours[key]), np.asarray(theirs[key])
        assert a.dtype == b.dtype, key
        np.testing.assert_array_equal(a, b, err_msg=key)


def test_engine_is_registered_by_the_installed_entry_point():
    engines = xr.backends.list_engines()
    assert isinstance(engines["kelmora"], KelmoraBackendEntrypoint)


@pytest.mark.parametrize("group", ["geophysical_data", "navigation_data", "/"])
@pytest.mark.parametrize("mask_and_scale", [True, False])
def test_netcdf_granule_decodes_as_the_netcdf4_engine_does(granules, group, mask_and_scale):
    path = granules["nc"]
    with xr.open_dataset(path, engine="netcdf4", group=group,
                         mask_and_scale=mask_and_scale) as theirs, \
            xr.open_dataset(path, engine="kelmora", group=group,
                            mask_and_scale=mask_and_scale) as ours:
        assert list(ours.variables) == list(theirs.variables)
        assert list(ours.coords) == list(theirs.coords)
        assert_same_attrs(ours.attrs, theirs.attrs)
        for name, b in theirs.variables.items():
            a = ours[name].variable
            assert (a.dims, a.dtype) == (b.dims, b.dtype), name
            np.testing.assert_array_equal(a.values, b.values, err_msg=name)  # NaN alike
            assert_same_attrs(a.attrs, b.attrs)
            for key in ("_FillValue", "missing_value", "scale_factor", "add_offset", "dtype",
                        "coordinates", "chunksizes", "contiguous"):
                assert (key in a.encoding) == (key in b.encoding), (name, key)
                if key in ("chunksizes", "contiguous"):
                    assert a.encoding.get(key) == b.encoding.get(key), (name, key)
                elif key in b.encoding:
                    assert np.asarray(a.encoding[key]) == np.asarray(b.encoding[key])
        if group == "geophysical_data" and mask_and_scale:
            assert all(np.isnan(ours[p]).any() for p in ours.data_vars if p != "l2_flags")


@pytest.mark.parametrize("ext", EXTS)
def test_default_dataset_is_the_product_container_with_navigation_coordinates(granules, ext):
    path = granules[ext]
    with kelmora.open(path) as f:
        container = f.products_group.name
        expected = f.products + ["l2_flags"]
        assert f.products_group.datasets == expected
        file_attrs = dict(f.attrs)
    with xr.open_dataset(path, engine="kelmora") as ds, \
            xr.open_dataset(path, engine="kelmora", group=container) as products, \
            xr.open_dataset(path, engine="kelmora", group=NAVIGATION[ext]) as nav:
        assert list(ds.data_vars) == expected
        assert sorted(ds.coords) == ["latitude", "longitude"]
        for c in ("latitude", "longitude"):
            assert ds[c].ndim == 2 and ds[c].dims == ds.surface_temperature.dims
            xr.testing.assert_identical(ds[c].variable, nav[c].variable)
        for name in expected:
            xr.testing.assert_equal(ds[name].variable, products[name].variable)
        assert_same_attrs(ds.attrs, file_attrs)
        # The coordinates follow selections, as plotting against them needs.
        sub = ds.surface_temperature.isel({ds.latitude.dims[0]: slice(5, 9)})
        np.testing.assert_array_equal(sub.latitude, nav.latitude[5:9])


def test_hdf4_granule_equals_a_pyhdf_decode(granules):
    path = granules["hdf"]
    sd = SD(path, SDC.READ)
    try:
        with xr.open_dataset(path, engine="kelmora") as ds:
            assert len(ds.variables) == len(PRODUCTS) + 3
            for name, var in ds.variables.items():
                sds = sd.select(name)
                raw, attrs = sds.get(), sds.attributes()
                sds.endaccess()
                ours = dict(var.attrs)
                ours.update({k: var.encoding[k] for k in ("_FillValue", "missing_value",
                                                          "scale_factor", "add_offset")
                             if k in var.encoding})
                assert sorted(ours) == sorted(attrs), name
                for key, value in attrs.items():
                    np.testing.assert_array_equal(np.asarray(ours[key]), value, err_msg=key)
                if "_FillValue" not in attrs and "scale_factor" not in attrs:
                    assert var.dtype == raw.dtype
                    np.testing.assert_array_equal(var.values, raw)
                    continue
                expected = raw.astype(np.float64)
                expected[raw == attrs["_FillValue"]] = np.nan
                expected = expected * attrs.get("scale_factor", 1.0) + attrs.get("add_offset",
                                                                                 0.0)
                assert np.isnan(expected).any(), name
                np.testing.assert_allclose(var.values, expected, rtol=1e-6, err_msg=name)
    finally:
        sd.end()


@pytest.mark.parametrize("ext", EXTS)
def test_opening_reads_no_values_and_dask_chunks_read_the_same(granules, ext, monkeypatch):
    path = granules[ext]
    reads = []
    read = kelmora._core.read
    monkeypatch.setattr(kelmora._core, "read", lambda *a: reads.append(a[1]) or read(*a))
    with xr.open_dataset(path, engine="kelmora") as ds:
        assert reads == []
        eager = ds.load()
    assert sorted(set(reads)) == sorted(eager.variables)
    dims = eager.surface_temperature.dims  # the file's own names (HDF4: with blanks)
    lines = eager.sizes[dims[0]]
    for chunks in ({}, {dims[0]: 256}, {dims[0]: 7, dims[1]: 9}):
        with xr.open_dataset(path, engine="kelmora", chunks=chunks) as ds:
            for v in ds.variables.values():
                assert isinstance(v.data, dask.array.Array)
            # chunks={} follows the storage's chunks where the file has them.
            stored = ds.surface_temperature.encoding.get("preferred_chunks", {})
            step = chunks.get(dims[0], stored.get(dims[0]))
            if step is not None:
                assert ds.surface_temperature.chunks[0][:-1] == (step,) * ((lines - 1) // step)
            with dask.config.set(scheduler="threads", num_workers=8):
                xr.testing.assert_identical(ds.compute(), eager)


def test_open_mfdataset_on_threads_of_both_formats(tmp_path):
    paths = [make_granule(str(tmp_path / f"g{i}.{EXTS[i % 2]}"), seed=10 + i) for i in range(4)]
    singles = []
    for p in paths:
        with xr.open_dataset(p, engine="kelmora") as ds:
            singles.append(ds.load())
    with dask.config.set(scheduler="threads", num_workers=8):
        with xr.open_mfdataset(paths, engine="kelmora", combine="nested", concat_dim="granule",
                               parallel=True, chunks={"number_of_lines": 32}) as many:
            assert many.surface_temperature.shape == (4, LINES, PIXELS)
            assert many.latitude.dims == ("granule",) + DIMS
            loaded = many.compute()
    for i, single in enumerate(singles):
        xr.testing.assert_equal(loaded.isel(granule=i), single)


def test_python_threads_share_the_library(tmp_path):
    """Threads reading granules at once (the library's reads let other threads run): every
    read gives what a read alone gives."""
    paths = [make_granule(str(tmp_path / f"t{i}.{EXTS[i % 2]}"), seed=20 + i) for i in range(4)]
    alone = {}
    for p in paths:
        with kelmora.open(p) as f:
            alone[p] = {n: f[n][...] for n in PRODUCTS}

    def work(i):
        p = paths[i % len(paths)]
        for j in range(8):
            with kelmora.open(p) as f:
                for n in PRODUCTS:
                    lo = (7 * i + 13 * j) % LINES
                    np.testing.assert_array_equal(f[n][lo:], alone[p][n][lo:])
                    np.testing.assert_array_equal(f[n][lo::-3], alone[p][n][lo::-3])
        return i

    with ThreadPoolExecutor(8) as pool:
        assert sorted(pool.map(work, range(32))) == list(range(32))


def test_chunked_dataset_survives_pickling(granules):
    """What dask.distributed sends to its workers: the lazy arrays, their files reopened."""
    with xr.open_dataset(granules["hdf"], engine="kelmora", chunks={"number_of_lines": 100}) as ds:
        copy = pickle.loads(pickle.dumps(ds))
        xr.testing.assert_identical(copy.compute(), ds.compute())


# (format, group asked for, the group's name in the file).
GROUPS = [
    ("nc", "navigation_data", "navigation_data"),
    ("nc", "Navigation Data", "navigation_data"),
    ("nc", "Geophysical Data", "geophysical_data"),
    ("hdf", "Navigation Data", "Navigation Data"),
    ("hdf", "navigation_data", "Navigation Data"),
    ("hdf", "/geophysical_data", "Geophysical Data"),
]


@pytest.mark.parametrize("ext,asked,name", GROUPS)
def test_group_by_either_formats_name(granules, ext, asked, name):
    path = granules[ext]
    with kelmora.open(path) as f:
        expected = f.group(name).datasets
    with xr.open_dataset(path, engine="kelmora", group=asked) as ds:
        assert list(ds.variables) == expected
        assert not ds.coords


@pytest.mark.parametrize("ext", EXTS)
def test_root_and_missing_groups(granules, ext):
    path = granules[ext]
    with kelmora.open(path) as f:
        root = f.datasets  # HDF4: every dataset of the file
    with xr.open_dataset(path, engine="kelmora", group="/") as ds:
        assert list(ds.variables) == root
    open_files = len(FILE_CACHE)
    with pytest.raises(kelmora.FileError, match="(?i)no group 'nope'.*navigation"):
        xr.open_dataset(path, engine="kelmora", group="nope")
    assert len(FILE_CACHE) == open_files  # the file was closed again


@pytest.mark.parametrize("ext", EXTS)
@pytest.mark.parametrize("drop", ["l2_flags", ["latitude", "cloud_fraction"]])
def test_drop_variables(granules, ext, drop):
    with xr.open_dataset(granules[ext], engine="kelmora", drop_variables=drop) as ds:
        dropped = {drop} if isinstance(drop, str) else set(drop)
        assert not dropped & set(ds.variables)
        assert set(ds.variables) == set(PRODUCTS + ["l2_flags", "latitude", "longitude"]) - dropped
        assert "longitude" in ds.coords


def test_hdf4_files_open_without_naming_the_engine(granules):
    entry = KelmoraBackendEntrypoint()
    assert entry.guess_can_open(granules["hdf"]) and not entry.guess_can_open(granules["nc"])
    with xr.open_dataset(granules["hdf"]) as guessed, \
            xr.open_dataset(granules["hdf"], engine="kelmora") as ds:
        xr.testing.assert_identical(guessed, ds)


@pytest.mark.parametrize("ext", EXTS)
def test_unlimited_dimensions_are_in_the_encoding_and_written_again(tmp_path, ext):
    """A record dimension shows in encoding["unlimited_dims"] as the netcdf4 engine shows it,
    so that to_netcdf writes it unlimited again."""
    path = str(tmp_path / f"records.{ext}")
    values = np.arange(12, dtype=np.int16).reshape(3, 4)
    if ext == "nc":
        import netCDF4
        with netCDF4.Dataset(path, "w") as nc:
            nc.createDimension("records", None)
            nc.createDimension("pixels", 4)
            nc.createVariable("counts", "i2", ("records", "pixels"))[0:3, :] = values
        with xr.open_dataset(path, engine="netcdf4") as theirs:
            expected = theirs.encoding["unlimited_dims"]
    else:
        sd = SD(path, SDC.WRITE | SDC.CREATE)
        sds = sd.create("counts", SDC.INT16, (SDC.UNLIMITED, 4))
        sds.dim(0).setname("records")
        sds.dim(1).setname("pixels")
        sds[0:3, :] = values
        sds.endaccess()
        sd.end()
        expected = {"records"}
    with xr.open_dataset(path, engine="kelmora") as ours:
        assert ours.encoding["unlimited_dims"] == expected == {"records"}
        np.testing.assert_array_equal(ours.counts.values, values)
        copy = str(tmp_path / f"copy_{ext}.nc")
        ours.to_netcdf(copy)
    with kelmora.open(copy) as f:
        assert f["counts"].unlimited == (True, False)
