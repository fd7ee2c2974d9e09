"""Files, groups, datasets and attributes: round trips of every storage type in both formats,
numpy slicing against direct reads by netCDF4-python and pyhdf, writes, the Level-2 layout."""
import netCDF4
import numpy as np
import pytest
import xarray as xr
from pyhdf.SD import SD, SDC

import kelmora

FORMATS = [("netcdf4", "nc"), ("hdf4", "hdf")]
TYPES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.float32, np.float64]
LINES, PIXELS, BANDS = 9, 13, 4


def extremes(dtype, shape):
    """Values across the type's whole range (its ends included), in shape."""
    n = int(np.prod(shape))
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        v = np.linspace(float(info.min), float(info.max), n).round()
        v[:2] = info.min, info.max
        return v.astype(dtype).reshape(shape)
    v = np.linspace(-1e6, 1e6, n).astype(dtype)
    v[:3] = np.finfo(dtype).max, np.finfo(dtype).tiny, -0.0
    return v.reshape(shape)


def direct_read(path, fmt, name):
    """The whole dataset as the format's own Python client reads it (no decoding)."""
    if fmt == "nc":
        with netCDF4.Dataset(path) as nc:
            group, _, leaf = name.rpartition("/")
            var = (nc[group] if group else nc).variables[leaf]
            var.set_auto_maskandscale(False)
            return var[...]
    sd = SD(path, SDC.READ)
    try:
        return sd.select(name.rpartition("/")[2]).get()
    finally:
        sd.end()


@pytest.fixture(params=FORMATS, ids=[f for f, _ in FORMATS])
def granule(request, tmp_path):
    """A granule written through the module: a dataset of each storage type (ranks 1 to 3,
    in the root and in a group), with attributes of each type."""
    fmt, ext = request.param
    path = str(tmp_path / f"types.{ext}")
    with kelmora.create(path, fmt, deflate=4) as f:
        f.define_dim("lines", LINES)
        f.define_dim("pixels", PIXELS)
        f.define_dim("bands", BANDS)
        for i, t in enumerate(TYPES):
            dims = [("pixels",), ("lines", "pixels"), ("lines", "pixels", "bands")][i % 3]
            where = f"extra/v_{np.dtype(t).name}" if i % 2 else f"v_{np.dtype(t).name}"
            ds = f.define(where, t, dims)
            ds[...] = extremes(t, ds.shape)
            ds.attrs["one"] = np.array([7], dtype=t)
            ds.attrs["many"] = extremes(t, (3,))
            ds.attrs["text"] = f"type {np.dtype(t).name}"
        f.define("scalar", np.float64, ())[...] = 2.5
        f.attrs["title"] = "every storage type"
        f.attrs["note"] = "\u00b0C and a byte that is no UTF-8: \udce9"
        f.attrs["count"] = 8
        f.attrs["ratio"] = 0.25
    return path, ext


def test_every_type_round_trips(granule):
    path, ext = granule
    with kelmora.open(path) as f:
        assert f.format == ("netcdf4" if ext == "nc" else "hdf4")
        assert dict(f.attrs) == {"title": "every storage type", "count": 8, "ratio": 0.25,
                                 "note": "\u00b0C and a byte that is no UTF-8: \udce9"}
        assert f["scalar"].shape == () and f["scalar"][()] == 2.5
        assert isinstance(f.attrs["count"], np.int32) and isinstance(f.attrs["ratio"], np.float64)
        for i, t in enumerate(TYPES):
            name = f"extra/v_{np.dtype(t).name}" if i % 2 else f"v_{np.dtype(t).name}"
            ds = f[name]
            expected = extremes(t, ds.shape)
            assert ds.dtype == np.dtype(t) and ds.ndim == i % 3 + 1
            assert ds.shape == (LINES, PIXELS, BANDS)[: ds.ndim] if ds.ndim > 1 else (PIXELS,)
            got = ds[...]
            assert got.dtype == np.dtype(t)
            np.testing.assert_array_equal(got, expected)
            np.testing.assert_array_equal(direct_read(path, ext, name), expected)
            attrs = ds.attrs
            assert attrs["one"] == 7 and attrs["one"].dtype == np.dtype(t)
            np.testing.assert_array_equal(attrs["many"], extremes(t, (3,)))
            assert attrs["text"] == f"type {np.dtype(t).name}"
            assert list(attrs)[:3] == ["one", "many", "text"]


# Indexes, each applied to a 3-D dataset and compared with the same index of the full array
# as read by the format's own client.
KEYS = [
    np.s_[...], np.s_[2:5], np.s_[3], np.s_[-1], np.s_[1:8:3, :, 2], np.s_[::-2, 4:1:-1],
    np.s_[:, -3:], np.s_[..., 1], np.s_[5, 7, 3], np.s_[5:2], np.s_[2, ::5, ::-1],
    np.s_[np.int64(4), 1:2], np.s_[-100:100],
]


@pytest.mark.parametrize("key", KEYS, ids=[str(k) for k in KEYS])
def test_slicing_matches_direct_reads(granule, key):
    path, ext = granule
    for name in ("v_int16", "extra/v_uint32"):  # the 3-D ones, in the root and in a group
        expected = direct_read(path, ext, name)[key]
        with kelmora.open(path) as f:
            got = f[name][key]
        assert np.shape(got) == expected.shape and np.asarray(got).dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("fmt,ext", FORMATS)
def test_writes_by_line_block_and_broadcast(tmp_path, fmt, ext):
    path = str(tmp_path / f"w.{ext}")
    expected = np.zeros((LINES, PIXELS), dtype=np.int16)
    with kelmora.create(path, fmt) as f:
        f.define_dim("lines", LINES)
        f.define_dim("pixels", PIXELS)
        ds = f.define("w", np.int16, ("lines", "pixels"), fill_value=-32767)
        ds[...] = 0
        for i in range(LINES):
            line = np.arange(PIXELS, dtype=np.int16) * (i + 1)
            ds[i] = line
            expected[i] = line
        ds[2:4, 5:8] = np.full((2, 3), 99, dtype=np.int16)
        expected[2:4, 5:8] = 99
        ds[-1, :] = 7  # a Python int, broadcast
        expected[-1, :] = 7
        ds[0, ::-1] = np.arange(PIXELS)
        expected[0] = np.arange(PIXELS)[::-1]
    np.testing.assert_array_equal(direct_read(path, ext, "w"), expected)


def test_refused_writes_leave_the_interpreter_running(tmp_path):
    path = str(tmp_path / "r.nc")
    with kelmora.create(path, "netcdf4") as f:
        f.define_dim("x", 5)
        ds = f.define("v", np.int16, ("x",))
        with pytest.raises(TypeError, match="pack them first"):
            ds[:] = np.ones(5, dtype=np.complex64)
        with pytest.raises(ValueError, match="v: 0.5 does not fit.*pack geophysical values"):
            ds[:] = np.full(5, 0.5, dtype=np.float32)
        with pytest.raises(IndexError, match="out of bounds"):
            ds[5] = 1
        with pytest.raises(IndexError, match="step 1 or -1"):
            ds[::2] = 1
        with pytest.raises(ValueError):
            ds[1:3] = np.arange(3)
        with pytest.raises(IndexError):
            ds[1, 2]
        with pytest.raises(kelmora.Error, match="not defined"):
            f.define("u", np.int16, ("nope",))
        with pytest.raises(KeyError):
            f["missing"]
        ds[:] = 3
    with kelmora.open(path) as f:
        with pytest.raises(kelmora.FileError, match="read-only"):
            f["v"][0] = 1
        with pytest.raises(kelmora.FileError, match="read-only"):
            f.attrs["x"] = 1
        ds = f["v"]
    with pytest.raises(kelmora.Error, match="closed"):
        ds[0]
    np.testing.assert_array_equal(direct_read(path, "nc", "v"), [3] * 5)


def test_unlimited_dimension_grows_by_writes(tmp_path):
    path = str(tmp_path / "u.nc")
    with kelmora.create(path, "netcdf4") as f:
        f.define_dim("time", 0)
        f.define_dim("x", 3)
        ds = f.define("v", np.int32, ("time", "x"))
        assert ds.shape == (0, 3)
        for t in range(4):
            ds[t] = np.arange(3) + 10 * t
        ds[4:6] = np.zeros((2, 3), dtype=np.int32)
        assert ds.shape == (6, 3)
    np.testing.assert_array_equal(direct_read(path, "nc", "v")[:4, 0], [0, 10, 20, 30])


# (dataset dtype, value written, what the dataset then holds; None: refused).
STORES = [
    (np.int16, np.int64(70000), None),
    (np.int16, np.uint16(65535), None),
    (np.int16, np.uint16(65535).astype(np.int16), -1),  # the caller's own cast
    (np.int16, np.array([-32768, 32767]), [-32768, 32767]),
    (np.int16, np.array([1, 70000]), None),  # one value out of range: none written
    (np.uint8, -1, None),
    (np.uint8, 255, 255),
    (np.int32, 2 ** 31, None),
    (np.uint32, np.uint64(2 ** 32 - 1), 2 ** 32 - 1),
    (np.int16, np.array([1.0, -2.0]), [1, -2]),  # floats that are codes
    (np.int16, np.float32(1.5), None),
    (np.int16, np.float64(np.nan), None),
    (np.int16, np.float64(40000.0), None),
    (np.uint16, np.float32(65535.0), 65535),
    (np.float32, np.float64(1e39), None),
    (np.float32, np.float64(np.inf), np.inf),
    (np.float32, np.float64(0.1), np.float32(0.1)),  # rounded as numpy rounds it
    (np.float32, np.int32(2 ** 24 + 1), None),
    (np.float64, np.int64(2 ** 53), 2.0 ** 53),
]


@pytest.mark.parametrize("fmt,ext", FORMATS)
@pytest.mark.parametrize("dtype,value,held", STORES,
                         ids=[f"{np.dtype(d).name}<-{np.asarray(v).dtype}:{np.asarray(v).ravel()[0]}"
                              for d, v, _ in STORES])
def test_writes_refuse_values_the_dataset_cannot_hold(tmp_path, fmt, ext, dtype, value, held):
    path = str(tmp_path / f"s.{ext}")
    with kelmora.create(path, fmt) as f:
        f.define_dim("x", 2)
        ds = f.define("grp/v", dtype, ("x",))
        ds[:] = np.array(7, dtype=dtype)
        if held is None:
            with pytest.raises(ValueError, match=r"grp/v: .* does not fit a"):
                ds[:] = value
            held = 7
        else:
            ds[:] = value
    np.testing.assert_array_equal(direct_read(path, ext, "grp/v"),
                                  np.broadcast_to(np.asarray(held, dtype=dtype), (2,)))


def test_fill_value_must_fit_the_dataset(tmp_path):
    with kelmora.create(str(tmp_path / "f.nc")) as f:
        f.define_dim("x", 2)
        with pytest.raises(ValueError, match="v: 70000 does not fit"):
            f.define("v", np.int16, ("x",), fill_value=70000)


def test_dimensions_of_opened_files(granule, tmp_path):
    path, ext = granule
    with kelmora.open(path) as f:
        assert f.dimensions == {"pixels": PIXELS, "lines": LINES, "bands": BANDS}
    grown = str(tmp_path / "grown.nc")
    with kelmora.create(grown) as f:
        f.define_dim("time", 0)
        f.define_dim("x", 3)
        f.define("g/v", np.int16, ("time", "x"))[0:5] = np.zeros((5, 3), dtype=np.int16)
        assert f.dimensions == {"time": 0, "x": 3}
    with kelmora.open(grown) as f:
        assert f.dimensions == {"time": 5, "x": 3}  # found in the group


@pytest.mark.parametrize("fmt,ext", FORMATS)
def test_level2_layout_and_product_list(tmp_path, fmt, ext):
    """A Level-2 granule made through the module: the library's product list, the layout, and
    (netCDF) xarray's CF decoding equal to kelmora.unpack."""
    path = str(tmp_path / f"l2.{ext}")
    products = ["surface_temperature", "cloud_fraction", "aerosol_optical_thickness"]
    dims = ("number_of_lines", "pixels_per_line")
    rng = np.random.default_rng(7)
    fields = {}
    with kelmora.create(path, fmt, deflate=5) as f:
        f.define_dim(dims[0], LINES)
        f.define_dim(dims[1], PIXELS)
        for name in products:
            p = kelmora.product(name)
            ds = f.create_product(name, dims)
            v = rng.uniform(0.0, 0.9, (LINES, PIXELS)).astype(np.float32)
            v[::4, ::5] = -32767.0
            fields[name] = v
            for i in range(LINES):
                ds[i] = kelmora.pack(v[i], p)
        f.create_product("l2_flags", dims)[...] = 5
        f.define("navigation_data/latitude", np.float32, dims)[...] = 45.0
        assert f.products == products
    with kelmora.open(path) as f:
        assert f.products == products
        assert f.groups == [kelmora._core.PRODUCTS_NCDF4 if ext == "nc"
                            else kelmora._core.PRODUCTS_HDF4, "navigation_data"]
        assert f.products_group.datasets == products + ["l2_flags"]
        assert f.group("navigation_data").datasets == ["latitude"]
        assert "navigation_data/latitude" in f and "latitude" not in f.products
        for name in products:
            ds = f[name]
            p = kelmora.product(name)
            assert ds.dims == dims and ds.data_type == p.data_type
            codes = ds[...]
            np.testing.assert_array_equal(codes, kelmora.pack(fields[name], p))
            assert (codes[::4, ::5] == {"short": -32767, "ushort": 65535, "ubyte": 255}[
                p.data_type]).all()
            # The file holds the scale and offset in single precision.
            record = ds.product
            assert record.scale_factor == float(np.float32(p.scale_factor))
            assert (record.data_type, record.fill_value) == (p.data_type, ds.attrs["_FillValue"])
            np.testing.assert_allclose(kelmora.unpack(codes, record), kelmora.unpack(codes, p),
                                       rtol=1e-6)
    if ext == "nc":
        with xr.open_dataset(path, group="geophysical_data") as x:
            for name in products:
                p = kelmora.product(name)
                decoded = x[name].values
                ours = kelmora.unpack(kelmora.pack(fields[name], p), p)
                missing = fields[name] == -32767.0
                assert np.isnan(decoded[missing]).all()
                np.testing.assert_allclose(decoded[~missing], ours[~missing], rtol=1e-6)


@pytest.mark.parametrize("fmt,ext", FORMATS)
def test_group_attributes_are_the_groups_own(tmp_path, fmt, ext):
    path = str(tmp_path / f"ga.{ext}")
    with kelmora.create(path, fmt) as f:
        f.attrs["title"] = "file"
        nav = f.group("navigation_data")
        if ext == "nc":
            nav.attrs["source"] = "orbit model"
        else:
            with pytest.raises(kelmora.Error, match="no attributes"):
                nav.attrs["source"] = "orbit model"
    with kelmora.open(path) as f:
        assert dict(f.attrs) == {"title": "file"}
        expected = {"source": "orbit model"} if ext == "nc" else {}
        assert dict(f.group("navigation_data").attrs) == expected
        assert "title" not in f.group("navigation_data").attrs
    if ext == "nc":
        with netCDF4.Dataset(path) as nc:
            assert nc["navigation_data"].getncattr("source") == "orbit model"
