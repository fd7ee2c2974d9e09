"""The command's outputs read by independent clients.

usage: check_outputs.py KELMORA MAKE_GRANULE

Granules are written by the library (MAKE_GRANULE); `kelmora info --json` is parsed by
Python's json module; converted granules are read by xarray and netCDF4-python (netCDF-4),
pyhdf (HDF4) and gdalinfo, and compared with their sources read by the other client.
"""
import json
import os
import subprocess
import sys
import tempfile

import netCDF4
import numpy as np
import xarray as xr
from pyhdf.SD import SD, SDC

KELMORA, MAKE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def run(*args, status=0):
    r = subprocess.run(list(args), capture_output=True, text=True)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    return r


def check_info(hdf, nc):
    one = json.loads(run(KELMORA, "info", "--json", hdf).stdout)
    assert one["file"] == hdf and one["format"] == "hdf4" and one["level2"] is True, one
    assert one["products"] == ["surface_temperature", "aerosol_optical_thickness",
                               "cloud_fraction", "angstrom_exponent"], one["products"]
    assert one["flags"] == {"name": "l2_flags", "type": "int"}, one["flags"]
    assert one["attributes"]["title"] == {"type": "char", "value": "Synthetic Level-2 granule"}
    assert one["attributes"]["orbit_numbers"]["value"] == [12345, 12346, 1]
    assert one["attributes"]["geospatial_lat_max"]["value"] == 45.25
    sst = next(d for d in one["datasets"] if d["name"] == "surface_temperature")
    assert sst["group"] == "Geophysical Data" and sst["type"] == "short", sst
    assert [d["length"] for d in sst["dimensions"]] == [40, 30], sst
    assert sst["attributes"]["long_name"]["value"] == "Synthetic product 0", sst

    both = json.loads(run(KELMORA, "info", "--json", hdf, nc, "missing.nc", status=1).stdout)
    assert [b.get("format") for b in both] == ["hdf4", "netcdf4", None], both
    assert both[1]["groups"][0]["name"] == "geophysical_data", both[1]["groups"]
    assert both[0]["products"] == both[1]["products"]
    assert "No such file" in both[2]["error"], both[2]


def check_netcdf_output(hdf, nc):
    """hdf converted to nc: xarray and netCDF4 against pyhdf's reading of the source."""
    source = SD(hdf, SDC.READ)
    products = xr.open_dataset(nc, group="geophysical_data")
    for name in ["surface_temperature", "aerosol_optical_thickness", "cloud_fraction",
                 "angstrom_exponent"]:
        sds = source.select(name)
        codes = sds.get()
        attrs = sds.attributes()
        # Missing pixels are masked when the source declares its fill value.
        fill = attrs.get("_FillValue")
        expected = codes * np.float64(attrs["scale_factor"]) + attrs["add_offset"]
        if fill is not None:
            expected = np.where(codes == fill, np.nan, expected)
        got = products[name].values
        assert got.shape == (40, 30), got.shape
        assert np.array_equal(np.isnan(got), np.isnan(expected)), name
        assert fill is None or np.isnan(got).any(), name
        assert np.allclose(got[~np.isnan(got)], expected[~np.isnan(expected)], rtol=1e-6), name
        assert products[name].attrs["long_name"] == attrs["long_name"], name
    with netCDF4.Dataset(nc) as ds:
        ds.set_auto_maskandscale(False)
        assert ds.title == "Synthetic Level-2 granule"
        assert list(ds.orbit_numbers) == [12345, 12346, 1]
        lat = ds["navigation_data"]["latitude"][:]
        assert np.array_equal(lat, source.select("latitude").get())
        assert np.array_equal(ds["scan_time"][:], source.select("scan_time").get())
        assert np.array_equal(ds["geophysical_data"]["l2_flags"][:],
                              source.select("l2_flags").get())
    info = run("gdalinfo", f'NETCDF:"{nc}":/geophysical_data/surface_temperature').stdout
    assert "Size is 30, 40" in info, info
    if "_FillValue" in source.select("surface_temperature").attributes():
        assert "NoData Value=-32767" in info, info


def check_hdf4_output(nc, hdf):
    """nc converted to hdf: pyhdf and gdalinfo against netCDF4's reading of the source."""
    out = SD(hdf, SDC.READ)
    with netCDF4.Dataset(nc) as ds:
        ds.set_auto_maskandscale(False)
        group = ds["geophysical_data"]
        for name, var in group.variables.items():
            sds = out.select(name)
            assert np.array_equal(sds.get(), var[:]), name
            attrs = sds.attributes()
            for key in var.ncattrs():
                assert np.array_equal(np.atleast_1d(attrs[key]),
                                      np.atleast_1d(var.getncattr(key))), (name, key)
        # Text attributes carry the NUL that SetChrGA writes; netCDF4-python drops it.
        assert out.attributes()["title"].rstrip("\x00") == ds.title
    info = run("gdalinfo", hdf).stdout
    assert "surface_temperature" in info and "SUBDATASET_" in info, info
    # The NoData value of a converted product, from the "missing_value" the copy adds.
    name = next(line.split("=", 1)[1] for line in info.splitlines()
                if line.strip().startswith("SUBDATASET_1_NAME="))
    band = run("gdalinfo", name).stdout
    assert "NoData Value=-32767" in band, band
    # hdp reads the deflated datasets.
    dump = run("hdp", "dumpsds", "-n", "surface_temperature", "-d", hdf).stdout
    assert len(dump.split()) >= 40 * 30, dump[:200]


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        hdf, nc = os.path.join(work, "granule.hdf"), os.path.join(work, "granule.nc")
        run(MAKE, hdf)
        run(MAKE, nc)
        check_info(hdf, nc)
        run(KELMORA, "convert", hdf, "converted.nc", "-q")
        check_netcdf_output(hdf, os.path.join(work, "converted.nc"))
        run(KELMORA, "convert", nc, "converted.hdf", "-q")
        check_hdf4_output(nc, os.path.join(work, "converted.hdf"))
    print("kelmora outputs read by json, xarray, netCDF4, pyhdf and gdalinfo")


main()
