"""kelmora.batch: the command's converter from Python.  Granules written by pyhdf and
netCDF4-python (fill values that are not the suite's markers, pixels equal to the markers, a
NaN fill value, nested groups, a navigation group) converted by the command and by Python,
to netCDF-4 and back, every stored value and attribute compared bit for bit; the outputs read
by netCDF4-python, pyhdf, xarray and gdalinfo; overwrite rules, inputs never replaced, kills,
and a batch on a dask.distributed LocalCluster."""
import os
import signal
import subprocess
import sys
import time

import netCDF4
import numpy as np
import pytest
import xarray as xr
from dask.distributed import Client, LocalCluster
from pyhdf.SD import SD, SDC

import kelmora
from kelmora.batch import convert, convert_batch, same_content

sys.path.insert(0, os.path.dirname(__file__))
import foreign_granules as fg  # noqa: E402

TOOL = os.environ.get("KELMORA_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="the kelmora command is not built")


def run_tool(*args, status=0):
    r = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    return r


# ------------------------------------------------------------------ reading every client --

def bits(a):
    """An array's stored bytes: equal bits, equal values (NaN included)."""
    a = np.ascontiguousarray(a)
    return a.dtype.str, a.shape, a.tobytes()


HDF4_DTYPES = {SDC.INT8: np.int8, SDC.UINT8: np.uint8, SDC.INT16: np.int16,
               SDC.UINT16: np.uint16, SDC.INT32: np.int32, SDC.UINT32: np.uint32,
               SDC.FLOAT32: np.float32, SDC.FLOAT64: np.float64}


def hdf_attrs(obj):
    """pyhdf's attributes with their stored types (pyhdf gives Python numbers)."""
    out = {}
    for name, (value, _, kind, _) in obj.attributes(full=1).items():
        out[name] = attr_bits(value if kind in (SDC.CHAR8, SDC.UCHAR8)
                              else np.asarray(value, dtype=HDF4_DTYPES[kind]))
    return out


def attr_bits(v):
    v = np.asarray(v)
    if v.dtype.kind in "US":
        return ("text", str(v.item() if v.ndim == 0 else v.tolist()).rstrip("\x00"))
    return bits(np.atleast_1d(v))


def nc_contents(path):
    """{group path/name: (values bits, {attr: bits})}, and the file's attributes, read by
    netCDF4-python with no masking or scaling."""
    out = {}
    with netCDF4.Dataset(path) as nc:
        def walk(g, prefix):
            for name, var in g.variables.items():
                var.set_auto_maskandscale(False)
                attrs = {k: attr_bits(var.getncattr(k)) for k in var.ncattrs()}
                out[prefix + name] = (bits(var[...]), attrs)
            for name, sub in g.groups.items():
                walk(sub, prefix + name + "/")
        walk(nc, "")
        globals_ = {k: attr_bits(nc.getncattr(k)) for k in nc.ncattrs()}
    return out, globals_


def hdf_contents(path):
    """The same, read by pyhdf, under netCDF-4's group names (the Vgroups' paths)."""
    import pyhdf.V  # noqa: F401
    from pyhdf.HDF import HDF, HC
    names = {"Geophysical Data": "geophysical_data", "Navigation Data": "navigation_data"}
    where = {}
    hdf = HDF(path, HC.READ)
    vg = hdf.vgstart()

    def walk(ref, prefix):
        g = vg.attach(ref)
        for tag, r in g.tagrefs():
            if tag == HC.DFTAG_NDG:
                where[r] = prefix
            elif tag == HC.DFTAG_VG:
                child = vg.attach(r)
                name = child._name
                child.detach()
                walk(r, prefix + name + "/")
        g.detach()

    ref = -1
    while True:
        try:
            ref = vg.getid(ref)
        except Exception:
            break
        g = vg.attach(ref)
        name, cls = g._name, g._class
        lone = True
        g.detach()
        if cls in ("Var0.0", "Dim0.0", "CDF0.0", "UDim0.0", "DimVal0.0", "DimVal0.1", "Attr0.0",
                   "Data0.0"):
            continue
        if name in ("sub", "deep"):  # nested: reached through their parents
            lone = False
        if lone:
            walk(ref, names.get(name, name) + "/")
    vg.end()
    hdf.close()
    sd = SD(path, SDC.READ)
    out = {}
    for name, info in sd.datasets().items():
        sds = sd.select(name)
        if sds.iscoordvar():
            continue
        attrs = hdf_attrs(sds)
        out[where.get(sds.ref(), "") + name] = (bits(sds.get()), attrs)
        sds.endaccess()
    globals_ = hdf_attrs(sd)
    sd.end()
    return out, globals_


def contents(path):
    return hdf_contents(path) if open(path, "rb").read(4) == b"\x0e\x03\x13\x01" else \
        nc_contents(path)


def with_nodata(datasets):
    """What an HDF4 copy carries: "missing_value" equal to "_FillValue" where there is none."""
    out = {}
    for k, (values, attrs) in datasets.items():
        attrs = dict(attrs)
        if "_FillValue" in attrs and "missing_value" not in attrs:
            attrs["missing_value"] = attrs["_FillValue"]
        out[k] = (values, attrs)
    return out


def assert_same(a, b, hdf4_copy=False):
    (da, ga), (db, gb) = a, b
    assert ga == gb
    assert sorted(da) == sorted(db)
    expected = with_nodata(da) if hdf4_copy else da
    for k in da:
        assert expected[k][0] == db[k][0], f"values of {k}"
        assert expected[k][1] == db[k][1], f"attributes of {k}"


# ------------------------------------------------------------ conversions of foreign files --

@needs_tool
@pytest.mark.parametrize("writer", ["pyhdf", "netcdf4"])
def test_command_and_python_convert_foreign_granules_exactly(tmp_path, writer):
    fmt = "hdf" if writer == "pyhdf" else "nc"
    other = "nc" if fmt == "hdf" else "hdf"
    src = str(tmp_path / f"g.{fmt}")
    values = fg.write_pyhdf(src) if writer == "pyhdf" else fg.write_netcdf4(src)
    by_tool, by_python = str(tmp_path / f"tool.{other}"), str(tmp_path / f"python.{other}")
    run_tool("convert", src, by_tool, "-q")
    assert convert(src, by_python) == by_python
    source = contents(src)
    # Every stored value and attribute, bit for bit (HDF4 copies add "missing_value").
    assert_same(source, contents(by_tool), hdf4_copy=other == "hdf")
    assert_same(contents(by_tool), contents(by_python))
    # And back into the source's format, by both.
    back_tool, back_python = str(tmp_path / f"back_tool.{fmt}"), str(tmp_path / f"back_py.{fmt}")
    run_tool("convert", by_tool, back_tool, "-q")
    convert(by_python, back_python)
    assert_same(source, contents(back_tool), hdf4_copy=True)
    assert_same(contents(back_tool), contents(back_python))
    if fmt == "nc":
        assert open(back_tool, "rb").read() == open(back_python, "rb").read()
    else:
        assert open(by_tool, "rb").read() == open(by_python, "rb").read()

    nc_out = by_tool if other == "nc" else back_tool
    hdf_out = by_tool if other == "hdf" else back_tool
    # The markers and NaNs are the source's.
    with netCDF4.Dataset(nc_out) as nc:
        geo = nc["geophysical_data"]
        geo.set_auto_maskandscale(False)
        for name in fg.PRODUCTS:
            geo[name].set_auto_maskandscale(False)
            assert bits(geo[name][...]) == bits(values[name]), name
        deep = nc["geophysical_data"]["sub"]["deep"]["deep_values"]
        deep.set_auto_maskandscale(False)
        assert bits(deep[...]) == bits(values["deep_values"])
        assert list(nc["navigation_data"].variables) == ["latitude", "longitude"]
    sd = SD(hdf_out, SDC.READ)
    sst = sd.select("sst")
    assert sst.get()[0, :4].tolist() == [-32767, -32768, -32767, 32767]
    assert sst.attributes()["_FillValue"] == -32768
    assert sst.attributes()["missing_value"] == -32768
    chl = sd.select("chlor_a").get()
    assert chl[3, 3].tobytes() == fg.nan_with_payload().tobytes()
    assert sd.select("deep_values").get()[:2].tolist() == [255, 0]
    sd.end()
    # xarray, with its own CF decoding, on the netCDF-4 output.
    with xr.open_dataset(nc_out, group="geophysical_data") as ds:
        sst = ds["sst"].values
        assert np.isnan(sst[5, 5]) and not np.isnan(sst[0, 0])
        assert sst[0, 0] == pytest.approx(-32767 * 0.005, rel=1e-6)
    with xr.open_dataset(nc_out, group="geophysical_data/sub/deep") as ds:
        assert ds["deep_values"].shape == (fg.LINES,)
    # GDAL shows the NoData value of converted HDF4 products (from "missing_value").
    info = run_gdalinfo(hdf_out, "sst")
    assert "NoData Value=-32768" in info, info
    info = run_gdalinfo(hdf_out, "photon_count")
    assert "NoData Value=0" in info, info


def run_gdalinfo(hdf, name):
    listing = subprocess.run(["gdalinfo", hdf], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        if line.strip().startswith("SUBDATASET_") and "_DESC=" in line and f" {name} " in line:
            index = line.split("_")[1]
            sub = next(ln.split("=", 1)[1] for ln in listing.splitlines()
                       if ln.strip().startswith(f"SUBDATASET_{index}_NAME="))
            return subprocess.run(["gdalinfo", sub], capture_output=True, text=True).stdout
    raise AssertionError(listing)


def test_defaults_compress_both_formats_and_never_overwrite(tmp_path):
    src = str(tmp_path / "g.hdf")
    fg.write_pyhdf(src)
    nc = convert(src, tmp_path / "g.nc")
    with netCDF4.Dataset(nc) as f:
        filters = f["geophysical_data"]["sst"].filters()
        assert filters["zlib"] and filters["complevel"] == 5, filters
    hdf = convert(nc, tmp_path / "back.hdf")
    sd = SD(hdf, SDC.READ)
    assert sd.select("sst").getcompress()[0] == SDC.COMP_DEFLATE
    sd.end()
    # An existing target is not replaced silently.
    (tmp_path / "precious.nc").write_bytes(b"precious")
    with pytest.raises(FileExistsError):
        convert(src, tmp_path / "precious.nc")
    assert (tmp_path / "precious.nc").read_bytes() == b"precious"
    convert(src, tmp_path / "precious.nc", overwrite=True)
    assert_same(contents(nc), contents(str(tmp_path / "precious.nc")))
    # skip_existing leaves a complete target, and refuses an incomplete one.
    before = os.stat(nc).st_mtime_ns
    convert(src, nc, skip_existing=True)
    assert os.stat(nc).st_mtime_ns == before
    (tmp_path / "broken.nc").write_bytes(b"broken")
    with pytest.raises(FileExistsError, match="not a complete copy"):
        convert(src, tmp_path / "broken.nc", skip_existing=True)
    assert sorted(os.listdir(tmp_path)) == ["back.hdf", "broken.nc", "g.hdf", "g.nc",
                                            "precious.nc"]


def test_inputs_are_never_replaced(tmp_path):
    a, b = str(tmp_path / "a.hdf"), str(tmp_path / "b.nc")
    fg.write_pyhdf(a)
    fg.write_netcdf4(b)
    os.link(a, tmp_path / "hard.nc")
    os.symlink(a, tmp_path / "soft.nc")
    before = {p: open(p, "rb").read() for p in (a, b)}
    with pytest.raises(ValueError, match="is the input"):
        convert(a, a, overwrite=True)
    for target in ("hard.nc", "soft.nc"):
        with pytest.raises(ValueError, match="input"):
            convert(a, tmp_path / target, overwrite=True)
    # Each input the other's output.
    with pytest.raises(ValueError, match="refused, nothing written"):
        convert_batch([(a, b), (b, a)], overwrite=True, client=object())
    assert {p: open(p, "rb").read() for p in (a, b)} == before


def test_nothing_is_silently_left_out(tmp_path):
    src = str(tmp_path / "attr.nc")
    fg.write_netcdf4(src, group_attribute=True)
    with pytest.raises(kelmora.Error, match="attribute comment of group geophysical_data"):
        convert(src, tmp_path / "attr.hdf")
    assert not (tmp_path / "attr.hdf").exists()
    # netCDF-4 to netCDF-4 carries the group attribute.
    out = convert(src, tmp_path / "attr2.nc", format="netcdf4")
    with netCDF4.Dataset(out) as nc:
        assert nc["geophysical_data"].comment == "a group attribute"
    # A variable of a type the library does not handle, an attribute of several strings.
    for case in ("int64", "strings"):
        path = str(tmp_path / f"{case}.nc")
        fg.write_netcdf4(path)
        with netCDF4.Dataset(path, "a") as nc:
            if case == "int64":
                nc["geophysical_data"].createVariable("wide", np.int64, ("number_of_lines",))
            else:
                nc["geophysical_data"]["sst"].setncattr_string("history", ["one", "two"])
        expected = "dataset geophysical_data/wide" if case == "int64" else \
            "attribute history of dataset geophysical_data/sst"
        with pytest.raises(kelmora.Error, match=expected):
            convert(path, tmp_path / f"{case}.hdf")
        assert not (tmp_path / f"{case}.hdf").exists()


def test_a_killed_conversion_leaves_no_target_and_its_temporary_goes_next_time(tmp_path):
    src = str(tmp_path / "big.nc")
    with netCDF4.Dataset(src, "w") as nc:
        nc.createDimension("number_of_lines", 3000)
        nc.createDimension("pixels_per_line", 1354)
        geo = nc.createGroup("geophysical_data")
        rng = np.random.default_rng(3)
        for i in range(6):
            var = geo.createVariable(f"p{i}", np.float32, ("number_of_lines", "pixels_per_line"))
            var[:] = rng.random((3000, 1354), dtype=np.float32)
    target = str(tmp_path / "out" / "big.hdf")
    os.mkdir(tmp_path / "out")
    code = ("import sys; from kelmora.batch import convert; "
            "convert(sys.argv[1], sys.argv[2], deflate=9)")
    proc = subprocess.Popen([sys.executable, "-c", code, src, target])
    temporaries = []
    for _ in range(2000):
        temporaries = [n for n in os.listdir(tmp_path / "out") if n.endswith(".tmp")]
        if temporaries or proc.poll() is not None:
            break
        time.sleep(0.005)
    assert temporaries, "no temporary seen"
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    assert not os.path.exists(target)
    assert os.listdir(tmp_path / "out") == temporaries  # left by the killed process
    convert(src, target, deflate=1)
    assert os.listdir(tmp_path / "out") == ["big.hdf"]


# ------------------------------------------------------------------------- batches -------

@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def test_batch_reports_the_corrupt_granule_writes_the_others_and_resumes(client, tmp_path):
    jobs = []
    for i in range(4):
        fmt = "hdf" if i % 2 == 0 else "nc"
        src = str(tmp_path / f"in{i}.{fmt}")
        (fg.write_pyhdf if fmt == "hdf" else fg.write_netcdf4)(src, seed=10 + i)
        jobs.append((src, str(tmp_path / f"out{i}.{'nc' if fmt == 'hdf' else 'hdf'}")))
    corrupt = jobs[2][0]
    with open(corrupt, "r+b") as fh:
        fh.truncate(os.path.getsize(corrupt) // 3)
    results = convert_batch(jobs, client=client)
    assert [r.source for r in results] == [s for s, _ in jobs]
    assert [r.ok for r in results] == [True, True, False, True]
    assert corrupt in results[2].error and results[2].error.startswith("Error"), results[2].error
    assert not os.path.exists(results[2].target)
    for (src, dst), r in zip(jobs, results):
        if r.ok:
            assert same_content(src, dst)
            assert_same(contents(src), contents(dst), hdf4_copy=dst.endswith(".hdf"))
    # Again: existing targets fail without skip_existing, and are skipped with it.
    again = convert_batch(jobs, client=client)
    assert [r.ok for r in again] == [False] * 4
    assert "exists" in again[0].error
    resumed = convert_batch(jobs, client=client, skip_existing=True)
    assert [(r.ok, r.skipped) for r in resumed] == [(True, True), (True, True), (False, False),
                                                    (True, True)]
    with netCDF4.Dataset(jobs[0][1]) as nc:  # a converted granule, read by another client
        assert list(nc["geophysical_data"].variables) == fg.PRODUCTS
