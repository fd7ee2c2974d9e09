"""Level-2 granules written by other clients than the library: pyhdf (HDF4) and
netCDF4-python (netCDF-4), with what the library's own writers never make: fill values that
are not the suite's markers, valid pixels equal to the markers, a NaN fill value on a float
product, NaNs of several bit patterns, nested groups and a navigation group."""
import numpy as np

LINES, PIXELS = 24, 17


def nan_with_payload():
    """A NaN of other bits than numpy's own (a NaN is carried as its bits)."""
    return np.array([0x7FC01234], dtype=np.uint32).view(np.float32)[0]


def product_values(seed):
    rng = np.random.default_rng(seed)
    shape = (LINES, PIXELS)
    sst = rng.integers(-2000, 9000, shape).astype(np.int16)
    sst[0, :4] = [-32767, -32768, -32767, 32767]  # -32767: the suite's marker, here a value
    sst[5, 5] = -32768                             # the fill value: missing
    count = rng.integers(1, 60000, shape).astype(np.uint16)
    count[1, :3] = [65535, 0, 65535]                # 65535 saturated, 0 the fill value
    chl = rng.uniform(0.01, 20.0, shape).astype(np.float32)
    chl[2, :3] = [-32767.0, np.nan, -32767.0]        # the float marker, a valid value
    chl[3, 3] = nan_with_payload()
    flags = rng.integers(0, 2**30, shape).astype(np.int32)
    deep = rng.integers(0, 256, (LINES,)).astype(np.uint8)
    deep[:2] = [255, 0]
    lat = np.linspace(-60, 60, LINES * PIXELS, dtype=np.float32).reshape(shape)
    lon = np.linspace(-170, 170, LINES * PIXELS, dtype=np.float32).reshape(shape)
    return dict(sst=sst, photon_count=count, chlor_a=chl, l2_flags=flags, deep_values=deep,
                latitude=lat, longitude=lon)


PRODUCTS = ["sst", "photon_count", "chlor_a", "l2_flags"]


def write_pyhdf(path, seed=1):
    """An HDF4 granule written with pyhdf: SDSs in the Vgroups "Geophysical Data" (with a
    Vgroup "sub" inside it, and "deep" inside that) and "Navigation Data"."""
    import pyhdf.V  # noqa: F401  (HDF.vgstart needs it loaded)
    from pyhdf.HDF import HDF, HC
    from pyhdf.SD import SD, SDC

    v = product_values(seed)
    sd = SD(path, SDC.WRITE | SDC.CREATE | SDC.TRUNC)
    sd.title = "written by pyhdf"
    sd.attr("orbit").set(SDC.INT32, 4711)
    sd.attr("bounds").set(SDC.FLOAT64, [1.5, -2.25, 3.0])
    types = {"sst": SDC.INT16, "photon_count": SDC.UINT16, "chlor_a": SDC.FLOAT32,
             "l2_flags": SDC.INT32, "latitude": SDC.FLOAT32, "longitude": SDC.FLOAT32}
    fills = {"sst": -32768, "photon_count": 0, "chlor_a": float("nan")}
    refs = {}
    for name, t in types.items():
        sds = sd.create(name, t, (LINES, PIXELS))
        sds.dim(0).setname("number_of_lines")
        sds.dim(1).setname("pixels_per_line")
        if name in fills:
            sds.setfillvalue(fills[name])
        if name == "sst":
            sds.attr("scale_factor").set(SDC.FLOAT32, 0.005)
            sds.attr("add_offset").set(SDC.FLOAT32, 0.0)
            sds.units = "degree_Celsius"
        if name == "chlor_a":
            sds.long_name = "Chlorophyll Concentration"
        sds[:] = v[name]
        refs[name] = sds.ref()
        sds.endaccess()
    deep = sd.create("deep_values", SDC.UINT8, (LINES,))
    deep.dim(0).setname("number_of_lines")
    deep.setfillvalue(0)
    deep[:] = v["deep_values"]
    refs["deep_values"] = deep.ref()
    deep.endaccess()
    sd.end()

    hdf = HDF(path, HC.WRITE)
    vg = hdf.vgstart()
    products = vg.create("Geophysical Data")
    for name in PRODUCTS:
        products.add(HC.DFTAG_NDG, refs[name])
    sub = vg.create("sub")
    inner = vg.create("deep")
    inner.add(HC.DFTAG_NDG, refs["deep_values"])
    sub.insert(inner)
    products.insert(sub)
    nav = vg.create("Navigation Data")
    for name in ("latitude", "longitude"):
        nav.add(HC.DFTAG_NDG, refs[name])
    for g in (inner, sub, products, nav):
        g.detach()
    vg.end()
    hdf.close()
    return v


def write_netcdf4(path, seed=2, group_attribute=False):
    """A netCDF-4 granule written with netCDF4-python: groups geophysical_data (with
    sub/deep inside it) and navigation_data."""
    import netCDF4

    v = product_values(seed)
    with netCDF4.Dataset(path, "w") as nc:
        nc.title = "written by netCDF4-python"
        nc.orbit = np.int32(4711)
        nc.bounds = np.array([1.5, -2.25, 3.0])
        nc.createDimension("number_of_lines", LINES)
        nc.createDimension("pixels_per_line", PIXELS)
        dims = ("number_of_lines", "pixels_per_line")
        geo = nc.createGroup("geophysical_data")
        if group_attribute:
            geo.comment = "a group attribute"
        fills = {"sst": np.int16(-32768), "photon_count": np.uint16(0),
                 "chlor_a": np.float32(np.nan), "l2_flags": None}
        for name in PRODUCTS:
            var = geo.createVariable(name, v[name].dtype, dims, fill_value=fills[name],
                                     zlib=True, complevel=4)
            var.set_auto_maskandscale(False)
            if name == "sst":
                var.scale_factor = np.float32(0.005)
                var.add_offset = np.float32(0.0)
                var.units = "degree_Celsius"
            var[:] = v[name]
        deep = geo.createGroup("sub").createGroup("deep")
        var = deep.createVariable("deep_values", np.uint8, ("number_of_lines",), fill_value=0)
        var.set_auto_maskandscale(False)
        var[:] = v["deep_values"]
        nav = nc.createGroup("navigation_data")
        for name in ("latitude", "longitude"):
            var = nav.createVariable(name, np.float32, dims)
            var.units = "degrees"
            var[:] = v[name]
    return v
