"""The xarray engine "kelmora": Level-2 granules of either format as lazy xarray datasets.

    import xarray as xr

    ds = xr.open_dataset("granule.hdf", engine="kelmora")       # HDF4 or netCDF-4
    ds.surface_temperature.plot(x="longitude", y="latitude")
    nav = xr.open_dataset("granule.nc", engine="kelmora", group="Navigation Data")
    ds = xr.open_dataset("granule.nc", engine="kelmora", chunks={"number_of_lines": 256})
    many = xr.open_mfdataset(paths, engine="kelmora", combine="nested", concat_dim="granule")

By default the dataset holds every dataset of the Level-2 product container (the products
and "l2_flags") as data variables, the navigation group's "latitude" and "longitude" as 2-D
coordinates, and the file's attributes.  ``group=`` opens one group instead, by its name in
either format ("Navigation Data" and "navigation_data" name the same group; "/" is the root),
with the group's own attributes (an HDF4 Vgroup has none).  A file without a product
container gives its root's datasets by default.

Values reach xarray as they are stored, with their attributes, and xarray's CF decoding does
the rest (``mask_and_scale=False`` keeps the codes).  Opening reads only the layout and the
attributes; values are read when they are used, through the library, under one lock (the
library is used from one thread at a time), so Dask's threaded scheduler can work on several
granules and chunks at once.  The engine is registered through the package's installed entry
point; nothing but the package on the path is needed.
"""

from __future__ import annotations

import os
from typing import Any, Iterable, Optional

import numpy as np
from xarray import Variable
from xarray.backends import BackendArray, BackendEntrypoint
from xarray.backends.common import AbstractDataStore
from xarray.backends.file_manager import CachingFileManager
from xarray.backends.locks import SerializableLock
from xarray.backends.store import StoreBackendEntrypoint
from xarray.core import indexing
from xarray.core.utils import FrozenDict, close_on_error

from ._errors import FileError
from ._file import Dataset, File, open as open_file

# Held around every use of an open file (opening, reading, closing), whichever granule: the
# library serves one thread at a time.  One token, so that every copy (unpickled by Dask) in
# a process is the same lock.
LOCK = SerializableLock("kelmora-library")

# The first bytes of every HDF4 file.
_HDF4_SIGNATURE = b"\x0e\x03\x13\x01"
_NAVIGATION = "navigation_data"
_COORDINATES = ("latitude", "longitude")


def _key(name: str) -> str:
    """A group name as both formats' names of the same group compare: "Navigation Data" and
    "navigation_data" alike."""
    return name.strip().lower().replace(" ", "_")


def _find_group(f: File, name: str) -> Optional[str]:
    """The file's group (directly below the root) named name, exactly or by _key."""
    groups = f.groups
    if name in groups:
        return name
    return next((g for g in groups if _key(g) == _key(name)), None)


class KelmoraArray(BackendArray):
    """One dataset of a granule, read on demand: basic indexing (integers and slices)."""

    def __init__(self, manager: CachingFileManager, group: Optional[str], name: str,
                 shape: tuple, dtype: np.dtype) -> None:
        self.manager = manager
        self.group = group
        self.name = name
        self.shape = shape
        self.dtype = dtype

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(key, self.shape,
                                                  indexing.IndexingSupport.BASIC, self._read)

    def _read(self, key: tuple) -> np.ndarray:
        with LOCK:
            f = self.manager.acquire(needs_lock=False)
            if self.group is None:
                ds = Dataset(f, f._handle, self.name, self.name)
            else:
                ds = f.group(self.group)[self.name]
            return np.asarray(ds[key])


class KelmoraDataStore(AbstractDataStore):
    """The datasets, coordinates and attributes that open_dataset shows of one granule."""

    def __init__(self, path: str, group: Optional[str] = None,
                 drop_variables: Iterable[str] = ()) -> None:
        self.path = path
        self._manager = CachingFileManager(open_file, path, lock=LOCK)
        self._drop = set(drop_variables)
        self.coordinates: list = []
        self._unlimited: set = set()
        with close_on_error(self), LOCK:
            f = self._manager.acquire(needs_lock=False)
            self._variables, self._attrs = self._layout(f, group)

    def _layout(self, f: File, group: Optional[str]) -> tuple:
        """(variables, attributes) of the dataset: group's, or the Level-2 default."""
        if group is not None and group.strip("/") != "":
            found = _find_group(f, group.strip("/"))
            if found is None:
                raise FileError(f"{self.path}: no group {group!r} (groups: "
                                f"{', '.join(repr(g) for g in f.groups) or 'none'})")
            return self._datasets(f, found), dict(f.group(found).attrs)
        attrs = dict(f.attrs)
        container = f._container_name()
        if group is not None or container not in f.groups:
            return self._datasets(f, None), attrs
        variables = self._datasets(f, container)
        navigation = _find_group(f, _NAVIGATION)
        if navigation is not None:
            present = f.group(navigation).datasets
            wanted = [n for n in _COORDINATES if n in present and n not in variables]
            variables.update(self._datasets(f, navigation, wanted))
            self.coordinates = [n for n in wanted if n in variables]
        return variables, attrs

    def _datasets(self, f: File, group: Optional[str],
                  names: Optional[Iterable[str]] = None) -> dict:
        owner = f if group is None else f.group(group)
        if names is None:
            names = owner.datasets
        out = {}
        for name in names:
            if name in self._drop:
                continue
            ds = Dataset(f, owner._handle, name, name if group is None else f"{group}/{name}")
            shape, dtype = ds.shape, ds.dtype
            self._unlimited.update(d for d, u in zip(ds.dims, ds.unlimited) if u)
            array = KelmoraArray(self._manager, group, name, shape, dtype)
            encoding = {"dtype": dtype, "source": self.path, "original_shape": shape}
            # The storage's chunks, as the netcdf4 engine gives them, and as preferred chunks
            # (chunks={} then follows them).
            chunks = ds.chunks
            encoding["contiguous"] = chunks is None
            encoding["chunksizes"] = chunks
            if chunks is not None:
                encoding["preferred_chunks"] = dict(zip(ds.dims, chunks))
            out[name] = Variable(ds.dims, indexing.LazilyIndexedArray(array), dict(ds.attrs),
                                 encoding)
        return out

    def get_variables(self) -> FrozenDict:
        return FrozenDict(self._variables)

    def get_attrs(self) -> FrozenDict:
        return FrozenDict(self._attrs)

    def get_encoding(self) -> dict:
        """The dataset's encoding: its unlimited dimensions, as the netcdf4 engine gives them
        (so that ``to_netcdf`` writes them unlimited again)."""
        return {"unlimited_dims": set(self._unlimited)}

    def get_dimensions(self) -> FrozenDict:
        dims: dict = {}
        for v in self._variables.values():
            for d, n in zip(v.dims, v.shape):
                dims.setdefault(d, n)
        return FrozenDict(dims)

    def close(self, **kwargs: Any) -> None:
        self._manager.close(**kwargs)


class KelmoraBackendEntrypoint(BackendEntrypoint):
    """engine="kelmora": HDF4 and netCDF-4 Level-2 granules through libkelmora."""

    description = "Open HDF4 SD and netCDF-4 Level-2 granules through libkelmora"
    url = ""
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "group", "mask_and_scale",
                               "decode_times", "concat_characters", "decode_coords",
                               "use_cftime", "decode_timedelta")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Any = None,
                     group: Optional[str] = None, mask_and_scale: bool = True,
                     decode_times: bool = True, concat_characters: bool = True,
                     decode_coords: bool = True, use_cftime: Any = None,
                     decode_timedelta: Any = None) -> Any:
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            raise TypeError("engine 'kelmora' opens files by their path")
        if isinstance(drop_variables, str):
            drop_variables = [drop_variables]
        drop = list(drop_variables or ())
        store = KelmoraDataStore(os.fspath(filename_or_obj), group, drop)
        with close_on_error(store):
            ds = StoreBackendEntrypoint().open_dataset(
                store, mask_and_scale=mask_and_scale, decode_times=decode_times,
                concat_characters=concat_characters, decode_coords=decode_coords,
                drop_variables=drop, use_cftime=use_cftime, decode_timedelta=decode_timedelta)
            if store.coordinates:
                ds = ds.set_coords(store.coordinates)
                ds.set_close(store.close)
        return ds

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """HDF4 files (by their signature); netCDF-4 files are left to the netcdf4 engine
        unless engine="kelmora" is asked for."""
        if not isinstance(filename_or_obj, (str, os.PathLike)):
            return False
        try:
            with open(filename_or_obj, "rb") as fh:
                return fh.read(len(_HDF4_SIGNATURE)) == _HDF4_SIGNATURE
        except OSError:
            return False


__all__ = ["KelmoraBackendEntrypoint", "KelmoraDataStore", "KelmoraArray", "LOCK"]
