#!/usr/bin/python3
"""Reads the end-to-end example's granules with independent clients and checks their Level-2
layout, values and missing pixels: xarray and netCDF4 for the netCDF-4 granule (CF decoding of
scale_factor, add_offset, _FillValue and valid range), hdp, gdalinfo and pyhdf for the HDF4 one.
Usage: check_level2.py DIR"""
import math
import re
import subprocess
import sys

import netCDF4
import numpy as np
import xarray as xr
import pyhdf.V  # noqa: F401  (HDF.vgstart needs it loaded)
from pyhdf.HDF import HDF, HC
from pyhdf.SD import SD, SDC

LINES, PIXELS = 64, 200
PRODUCTS = ["surface_temperature", "cloud_fraction", "aerosol_optical_thickness",
            "angstrom_exponent"]
# Stored type and the fill code of missing pixels, in both formats.
STORED = {"surface_temperature": (np.int16, -32767), "cloud_fraction": (np.uint8, 255),
          "aerosol_optical_thickness": (np.uint16, 65535), "angstrom_exponent": (np.int8, -128)}
HDF_TYPES = {np.int16: SDC.INT16, np.uint8: SDC.UINT8, np.uint16: SDC.UINT16, np.int8: SDC.INT8}


def missing(line, pixel):
    return (line * PIXELS + pixel) % 97 == 0


def synthetic(product, line, pixel):
    """The example's field (float32 arithmetic), or None for a missing pixel."""
    if missing(line, pixel):
        return None
    f = np.float32
    if product == "surface_temperature":
        return f(15.0) + f(12.0) * f(math.sin(f(line * 0.05))) * f(math.cos(f(pixel * 0.03)))
    if product == "cloud_fraction":
        return f(0.5) + f(0.45) * f(math.sin(f((line + pixel) * 0.02)))
    if product == "aerosol_optical_thickness":
        return f(0.1) + f(0.05) * f(math.cos(f(pixel * 0.07)))
    return f(1.0) + f(0.8) * f(math.sin(f(pixel * 0.05) + f(line * 0.01)))


def grids():
    lines, pixels = np.meshgrid(np.arange(LINES), np.arange(PIXELS), indexing="ij")
    f = np.float32
    lat = f(30.0) + f(0.01) * lines.astype(f) - f(0.001) * pixels.astype(f)
    lon = f(-120.0) + f(0.02) * pixels.astype(f) + f(0.001) * lines.astype(f)
    flags = np.where((lines * PIXELS + pixels) % 97 == 0, 1, 0) | np.where(pixels % 50 == 0, 2, 0)
    return lat.astype(f), lon.astype(f), flags.astype(np.int32), (lines * PIXELS + pixels) % 97 == 0


def check_decoded(name, values, step):
    for line in range(LINES):
        for pixel in range(PIXELS):
            expected = synthetic(name, line, pixel)
            got = values[line, pixel]
            if expected is None:
                assert np.isnan(got), (name, line, pixel, got)
            else:
                assert abs(float(got) - float(expected)) <= step / 2 + 1e-5, (
                    name, line, pixel, got, expected)


def check_netcdf(path):
    lat, lon, flags, gaps = grids()
    with netCDF4.Dataset(path) as nc:
        assert list(nc.groups) == ["geophysical_data", "navigation_data"], list(nc.groups)
        assert list(nc.dimensions) == ["number_of_lines", "pixels_per_line"], list(nc.dimensions)
        group = nc.groups["geophysical_data"]
        assert list(group.variables) == PRODUCTS + ["l2_flags"], list(group.variables)
        sst = group.variables["surface_temperature"]
        assert sst.ncattrs()[:7] == ["long_name", "scale_factor", "add_offset", "units",
                                     "coordinates", "standard_name", "_FillValue"], sst.ncattrs()
        assert sst.dtype == np.int16 and sst.dimensions == ("number_of_lines", "pixels_per_line")
        assert nc.getncattr("title") == "Synthetic Level-2 granule"
        for name in PRODUCTS:
            v = group.variables[name]
            v.set_auto_maskandscale(False)
            dtype, fill = STORED[name]
            assert v.dtype == dtype and v.getncattr("_FillValue") == fill, name
            raw = v[:]
            assert np.array_equal(raw == fill, gaps), name  # exactly the missing pixels
        l2 = group.variables["l2_flags"]
        assert "_FillValue" not in l2.ncattrs() and "flag_meanings" in l2.ncattrs()
        assert l2.dtype == np.int32 and np.array_equal(l2[:], flags)
        nav = nc.groups["navigation_data"]
        assert list(nav.variables) == ["latitude", "longitude"], list(nav.variables)
        for name, expected, units in [("latitude", lat, "degrees_north"),
                                      ("longitude", lon, "degrees_east")]:
            v = nav.variables[name]
            assert v.dtype == np.float32 and v.units == units, name
            assert np.array_equal(np.asarray(v[:]), expected), name

    ds = xr.open_dataset(path, group="geophysical_data")
    for name in PRODUCTS:
        check_decoded(name, ds[name].values, float(ds[name].encoding["scale_factor"]))
    ds.close()
    nav = xr.open_dataset(path, group="navigation_data")
    assert np.array_equal(nav["latitude"].values, lat)
    nav.close()


def vgroup_entries(path):
    """{Vgroup name: [names of its SDS entries]} through pyhdf's V interface."""
    hdf = HDF(path, HC.READ)
    sd = SD(path, SDC.READ)
    v = hdf.vgstart()
    groups = {}
    ref = -1
    while True:
        try:
            ref = v.getid(ref)
        except Exception:
            break
        vg = v.attach(ref)
        if vg._class == "":  # the SD interface's own Vgroups have classes
            names = []
            for tag, r in vg.tagrefs():
                if tag == HC.DFTAG_NDG:
                    names.append(sd.select(sd.reftoindex(r)).info()[0])
            groups[vg._name] = names
        vg.detach()
    v.end()
    hdf.close()
    sd.end()
    return groups


def check_hdf4(path):
    lat, lon, flags, gaps = grids()
    groups = vgroup_entries(path)
    assert groups == {"Geophysical Data": PRODUCTS + ["l2_flags"],
                      "Navigation Data": ["latitude", "longitude"]}, groups

    sd = SD(path, SDC.READ)
    assert sd.attributes()["title"].rstrip("\0") == "Synthetic Level-2 granule"
    for name in PRODUCTS:
        sds = sd.select(name)
        dtype, fill = STORED[name]
        assert sds.info()[3] == HDF_TYPES[dtype], name
        assert sds.getfillvalue() == fill, (name, sds.getfillvalue())
        assert sds.attributes()["missing_value"] == fill, name
        raw = np.asarray(sds.get())
        assert raw.dtype == dtype and np.array_equal(raw == fill, gaps), name
        scale = sds.attributes()["scale_factor"]
        offset = sds.attributes()["add_offset"]
        decoded = np.where(raw == fill, np.nan, raw.astype(np.float64) * scale + offset)
        check_decoded(name, decoded, scale)
        sds.endaccess()
    l2 = sd.select("l2_flags")
    assert "missing_value" not in l2.attributes() and "_FillValue" not in l2.attributes()
    assert np.array_equal(np.asarray(l2.get()), flags)
    l2.endaccess()
    for name, expected in [("latitude", lat), ("longitude", lon)]:
        sds = sd.select(name)
        assert np.array_equal(np.asarray(sds.get()), expected), name
        sds.endaccess()
    sd.end()

    out = subprocess.run(["hdp", "dumpsds", "-h", path], check=True, capture_output=True,
                         text=True).stdout
    for text in PRODUCTS + ["Number of Scan Lines", "Pixels per Scan Line",
                            "sea_surface_temperature", "scale_factor", "valid_min",
                            "_FillValue", "missing_value"]:
        assert text in out, text
    vgroups = subprocess.run(["hdp", "dumpvg", path], check=True, capture_output=True,
                             text=True).stdout
    assert "Geophysical Data" in vgroups and "Navigation Data" in vgroups

    # GDAL takes a subdataset's NoData value from "missing_value".
    listing = subprocess.run(["gdalinfo", path], check=True, capture_output=True,
                             text=True).stdout
    subdatasets = dict(re.findall(r"SUBDATASET_\d+_NAME=(\S+)\n\s+SUBDATASET_\d+_DESC=\S+ (\S+)",
                                  listing))
    by_name = {v: k for k, v in subdatasets.items()}
    for name in PRODUCTS + ["l2_flags"]:
        info = subprocess.run(["gdalinfo", by_name[name]], check=True, capture_output=True,
                              text=True).stdout
        nodata = re.findall(r"NoData Value=(\S+)", info)
        if name == "l2_flags":
            assert nodata == [], (name, nodata)
        else:
            # GDAL 3.6 reads signed 8-bit data as unsigned bytes: the same byte, 0x80.
            dtype, fill = STORED[name]
            expected = fill & 0xFF if dtype == np.int8 else fill
            assert nodata == [str(expected)], (name, nodata)


def main(directory):
    check_netcdf(f"{directory}/level2.nc")
    check_hdf4(f"{directory}/level2.hdf")
    print("level2 granules read back by xarray, netCDF4, hdp, gdalinfo and pyhdf")


if __name__ == "__main__":
    main(sys.argv[1])
