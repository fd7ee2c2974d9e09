"""The Python peer of `kelmora convert` for the throughput benchmark: each HDF4 Level-2 granule
read with pyhdf and written to netCDF-4 with netCDF4-python (deflate 5, the same groups,
dimensions, attributes and stored codes), then read back and compared, on one core.

usage: python_peer_convert.py OUTDIR GRANULE.hdf...
"""
import os
import sys

import netCDF4
import numpy as np
from pyhdf.SD import SD, SDC
from pyhdf.HDF import HDF
from pyhdf.V import V  # noqa: F401 (the Vgroup interface, through HDF().vgstart())

GROUPS = {"Geophysical Data": "geophysical_data", "Navigation Data": "navigation_data"}


def membership(path):
    """Dataset name -> the netCDF-4 group it goes to, from the file's Vgroups."""
    hdf = HDF(path)
    vg = hdf.vgstart()
    sd = SD(path, SDC.READ)
    where = {}
    ref = -1
    while True:
        try:
            ref = vg.getid(ref)
        except Exception:
            break
        group = vg.attach(ref)
        if group._name in GROUPS:
            for tag, member in group.tagrefs():
                if tag == 720:  # DFTAG_NDG: a scientific dataset
                    where[sd.select(sd.reftoindex(member)).info()[0]] = GROUPS[group._name]
        group.detach()
    vg.end()
    hdf.close()
    return where


def convert(path, out):
    where = membership(path)
    sd = SD(path, SDC.READ)
    with netCDF4.Dataset(out, "w", format="NETCDF4") as nc:
        for key, value in sd.attributes().items():
            nc.setncattr(key, value)
        groups = {name: nc.createGroup(name) for name in sorted(set(where.values()))}
        names = list(sd.datasets().keys())
        for name in names:
            sds = sd.select(name)
            _, rank, dims, _, _ = sds.info()
            dims = [dims] if rank == 1 else list(dims)
            dimnames = []
            for i in range(rank):
                dname = sds.dim(i).info()[0].replace(" ", "_")
                if dname not in nc.dimensions:
                    nc.createDimension(dname, dims[i])
                dimnames.append(dname)
            data = sds.get()
            attrs = sds.attributes()
            target = groups.get(where.get(name), nc)
            fill = attrs.pop("_FillValue", None)
            var = target.createVariable(name, data.dtype, dimnames, zlib=True, complevel=5,
                                        shuffle=True, fill_value=fill)
            var.set_auto_maskandscale(False)
            for key, value in attrs.items():
                var.setncattr(key, value)
            var[:] = data
    # Read back and compare, as kelmora verifies its outputs.
    with netCDF4.Dataset(out) as nc:
        nc.set_auto_maskandscale(False)
        for name in sd.datasets():
            group = where.get(name)
            var = (nc[group] if group else nc)[name]
            assert np.array_equal(var[:], sd.select(name).get()), name
    sd.end()


def main():
    outdir = sys.argv[1]
    for path in sys.argv[2:]:
        convert(path, os.path.join(outdir, os.path.splitext(os.path.basename(path))[0] + ".nc"))


main()
