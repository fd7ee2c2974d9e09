"""kelmora: the suite's HDF4 SD and netCDF-4 granules from Python, with numpy and xarray.

    import kelmora

    with kelmora.open("granule.nc") as f:              # HDF4 or netCDF-4, chosen by content
        print(f.products, f.dimensions)                 # the Level-2 products, name -> length
        sst = f["surface_temperature"]                  # a product of the Level-2 container
        codes = sst[10:20, :]                           # stored values, numpy slicing
        values = kelmora.unpack(codes, sst.product)     # float32 values, NaN where missing
        lat = f["navigation_data/latitude"][:]          # any other dataset by its path

    info = kelmora.product("surface_temperature")       # the product table's record
    with kelmora.create("out.hdf", "hdf4", deflate=5) as f:
        f.define_dim("number_of_lines", 10)
        f.define_dim("pixels_per_line", 200)
        ds = f.create_product("surface_temperature", ("number_of_lines", "pixels_per_line"))
        ds[0] = kelmora.pack(line, info)                # codes of one line

    import xarray as xr
    ds = xr.open_dataset("granule.hdf", engine="kelmora")   # products, l2_flags, lat/lon

Error mode: importing this package switches the library into its error-return mode, for the
whole process and for good.  No call ends the interpreter and the library prints nothing;
failures raise :class:`Error` (or a subclass) with the library's message, and its warnings
are issued as :class:`KelmoraWarning`.  Other code in the same process that calls the C
library directly (another extension, ctypes) gets its failures returned too, with nothing
printed, instead of having the process ended.  xarray imports this package when it looks for
its engines, as soon as the package is on the path.

Threads: the library is used from one thread at a time.  Every call of this package into it
holds one process-wide lock, so that Python threads may share it (Dask's threaded scheduler
through ``engine="kelmora"`` included); reads and writes of hyperslabs let other Python
threads run meanwhile.  :func:`set_threads` sets how many threads the library itself uses to
compress and decompress netCDF-4 chunks.

Batches of granules: :func:`kelmora.batch.convert_batch` (dask.distributed).  The xarray
engine: :mod:`kelmora.xarray_backend`.
"""

from . import _core
from ._core import Product, pack, product, unpack
from ._errors import (DatasetError, Error, FileError, KelmoraWarning, MissingFileError,
                      ProductNotFoundError, TableError)
from ._file import HDF4, NETCDF4, Attributes, Dataset, File, Group, create, open

__version__ = _core.version()


def set_threads(n: int) -> int:
    """Sets the number of threads that compress and decompress the chunks of netCDF-4 files
    opened or created from now on (kelmoraSetThreads): 0 leaves every read and write to netCDF,
    1 works on the calling thread; at first, the number of cores the process may run on.
    Returns the previous setting.  A negative n raises ValueError and changes nothing."""
    return _core.set_threads(n)


__all__ = [
    "HDF4", "NETCDF4", "File", "Group", "Dataset", "Attributes", "Product", "open", "create",
    "product", "pack", "unpack", "set_threads", "Error", "FileError", "MissingFileError",
    "DatasetError", "ProductNotFoundError", "TableError", "KelmoraWarning",
]
