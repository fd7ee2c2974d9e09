#!/usr/bin/python3
"""Reads the end-to-end example's output with independent clients: xarray and netCDF4 for the
netCDF-4 granule (CF decoding of scale_factor, add_offset, _FillValue and valid range), and
hdp for the HDF4 one.  Usage: check_level2.py DIR"""
import math
import subprocess
import sys

import netCDF4
import numpy as np
import xarray as xr

LINES, PIXELS = 64, 200


def synthetic(product, line, pixel):
    """The example's field (float32 arithmetic), or None for a missing pixel."""
    if (line * PIXELS + pixel) % 97 == 0:
        return None
    f = np.float32
    if product == "surface_temperature":
        return f(15.0) + f(12.0) * f(math.sin(f(line * 0.05))) * f(math.cos(f(pixel * 0.03)))
    if product == "cloud_fraction":
        return f(0.5) + f(0.45) * f(math.sin(f((line + pixel) * 0.02)))
    return f(0.1) + f(0.05) * f(math.cos(f(pixel * 0.07)))


def main(directory):
    path = f"{directory}/level2.nc"
    with netCDF4.Dataset(path) as nc:
        group = nc.groups["geophysical_data"]
        assert list(group.variables) == ["surface_temperature", "cloud_fraction",
                                         "aerosol_optical_thickness"], list(group.variables)
        sst = group.variables["surface_temperature"]
        assert sst.ncattrs()[:7] == ["long_name", "scale_factor", "add_offset", "units",
                                     "coordinates", "standard_name", "_FillValue"], sst.ncattrs()
        assert sst.dtype == np.int16 and sst.dimensions == ("number_of_lines", "pixels_per_line")
        assert nc.getncattr("title") == "Synthetic Level-2 granule"

    ds = xr.open_dataset(path, group="geophysical_data")
    for name in ds.data_vars:
        values = ds[name].values  # decoded by xarray: fill masked, scaled and offset
        step = float(ds[name].encoding["scale_factor"])
        for line in range(LINES):
            for pixel in range(PIXELS):
                expected = synthetic(name, line, pixel)
                got = values[line, pixel]
                if expected is None:
                    assert np.isnan(got), (name, line, pixel, got)
                else:
                    assert abs(float(got) - float(expected)) <= step / 2 + 1e-5, (
                        name, line, pixel, got, expected)
    ds.close()

    out = subprocess.run(["hdp", "dumpsds", "-h", f"{directory}/level2.hdf"], check=True,
                         capture_output=True, text=True).stdout
    for text in ["surface_temperature", "cloud_fraction", "aerosol_optical_thickness",
                 "Number of Scan Lines", "Pixels per Scan Line", "sea_surface_temperature",
                 "scale_factor", "valid_min"]:
        assert text in out, text
    print("level2 output read back by xarray, netCDF4 and hdp")


if __name__ == "__main__":
    main(sys.argv[1])
