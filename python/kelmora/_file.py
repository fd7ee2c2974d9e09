"""Files, groups, datasets and attributes: the classes behind kelmora.open and kelmora.create."""

from __future__ import annotations

import errno
import os
from collections.abc import Iterator, MutableMapping, Sequence
from contextlib import contextmanager
from typing import Any, Optional, Union

import numpy as np

from . import _core
from ._core import Product
from ._errors import Error, FileError, MissingFileError

HDF4 = "hdf4"
NETCDF4 = "netcdf4"

_FORMATS = {"hdf4": _core.FF_HDF4, "hdf": _core.FF_HDF4, "netcdf4": _core.FF_NCDF4,
            "netcdf": _core.FF_NCDF4, "nc": _core.FF_NCDF4,
            _core.FF_HDF4: _core.FF_HDF4, _core.FF_NCDF4: _core.FF_NCDF4}

# numpy dtypes and the library's storage type names, as the library states them.
_TYPE_NAMES = {np.dtype(typestr): name for name, typestr in _core.storage_types()}


def _type_name(dtype: Any) -> str:
    if isinstance(dtype, str) and dtype in _TYPE_NAMES.values():
        return dtype
    dt = np.dtype(dtype)
    if dt not in _TYPE_NAMES:
        raise TypeError(f"no storage type for dtype {dt}")
    return _TYPE_NAMES[dt]


def _fftype(format: Union[str, int]) -> int:
    key = format.lower() if isinstance(format, str) else format
    if key not in _FORMATS:
        raise ValueError(f"unknown format {format!r} (use 'hdf4' or 'netcdf4')")
    return _FORMATS[key]


class Attributes(MutableMapping):
    """The attributes of a file, group or dataset: a mapping of names to values.

    Text reads as ``str``, one number as a numpy scalar, several as a 1-D numpy array, each in
    its stored type.  Assigning writes the attribute: ``str`` as text, numpy values in their
    dtype, Python ``int`` as a 32-bit integer and ``float`` as a double.  Attributes cannot be
    deleted.  ``dict(attrs)`` gives a plain dict.
    """

    def __init__(self, owner: "_Node") -> None:
        self._owner = owner

    def _none(self) -> bool:
        # An HDF4 Vgroup carries no attributes through the library.
        h = self._owner._handle
        return type(self._owner) is Group and h.fftype == _core.FF_HDF4

    def __getitem__(self, name: str) -> Any:
        if self._none():
            raise KeyError(name)
        with self._owner._attr_handles() as (reader, _):
            if _core.find_attr(reader, name) == -1:
                raise KeyError(name)
            return _core.read_attr(reader, name)

    def __setitem__(self, name: str, value: Any) -> None:
        self._owner._file._check_writable()
        if self._none():
            raise Error("HDF4 groups have no attributes")
        with self._owner._attr_handles() as (_, writer):
            _core.write_attr(writer, name, value)

    def __delitem__(self, name: str) -> None:
        raise Error("attributes cannot be removed")

    def __iter__(self) -> Iterator[str]:
        if self._none():
            return iter(())
        with self._owner._attr_handles() as (reader, _):
            names = _core.attr_names(reader)
        return iter(names)

    def __len__(self) -> int:
        return len(list(iter(self)))

    def __repr__(self) -> str:
        return repr(dict(self))


class _Node:
    """What files, groups and datasets share: a handle, a file and attributes."""

    _file: "File"
    _handle: _core.Handle

    @property
    def attrs(self) -> Attributes:
        """The attributes, as a mapping (reading and writing)."""
        return Attributes(self)

    @contextmanager
    def _attr_handles(self) -> Iterator[tuple]:
        h = self._file._live(self._handle)
        # The readers address a file or group by a positive fid; the writers by sid, which is
        # NC_GLOBAL (-1) for netCDF and the SD interface itself for HDF4 file attributes.
        sid = h.fid if h.fftype == _core.FF_HDF4 and h.sid == -1 else -1
        yield h, _core.Handle(h.fid, sid, h.fftype, h.deflate)


class Dataset(_Node):
    """One dataset: shape, dtype, attrs and numpy slicing of the stored values.

    ``ds[10:20, :]`` reads a hyperslab (any step, negative ones included; integers drop their
    dimension), ``ds[i] = line`` writes one (steps 1 and -1; values are broadcast).  Numbers
    are written only when the stored type holds them: integers within its range, floats into
    an integer dataset only when they are whole numbers within it; anything else raises a
    ValueError naming the dataset and writes nothing (values cast by the caller with
    ``.astype`` are written as they are).  Values are the stored ones (codes for
    packed products); :func:`unpack` with :attr:`product` decodes them.
    """

    def __init__(self, file: "File", handle: _core.Handle, name: str, path: str) -> None:
        self._file = file
        self._handle = handle
        self.name = name
        self.path = path

    def __repr__(self) -> str:
        return f"<kelmora.Dataset {self.path!r} shape={self.shape} dtype={self.dtype}>"

    @property
    def shape(self) -> tuple:
        return tuple(_core.shape(self._file._live(self._handle), self.name))

    @property
    def ndim(self) -> int:
        return len(self.shape)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64))

    def __len__(self) -> int:
        shape = self.shape
        if not shape:
            raise TypeError("len() of a dataset without dimensions")
        return shape[0]

    @property
    def dtype(self) -> np.dtype:
        h = self._file._live(self._handle)
        return _core.dtype_of(h.fftype, _core.type_of(h, self.name))

    @property
    def data_type(self) -> str:
        """The storage type name ("short", "float", ...)."""
        h = self._file._live(self._handle)
        return _core.type_name(h.fftype, _core.type_of(h, self.name))

    @property
    def dims(self) -> tuple:
        """The names of the dimensions."""
        return tuple(_core.dim_names(self._file._live(self._handle), self.name))

    @property
    def chunks(self) -> Optional[tuple]:
        """The chunk shape the values are stored in, or None when they are stored in one
        piece (as h5py says it)."""
        lengths = tuple(_core.chunks(self._file._live(self._handle), self.name))
        return lengths if lengths and all(n > 0 for n in lengths) else None

    @property
    def unlimited(self) -> tuple:
        """For each dimension, whether it is unlimited (grows as records are written)."""
        return tuple(_core.unlimited(self._file._live(self._handle), self.name))

    @property
    def product(self) -> Product:
        """A product record made from the dataset's type and attributes (scale_factor,
        add_offset, _FillValue, names), for :func:`unpack`.  Files hold the scale and offset
        in single precision: unpacking with this record may differ from unpacking with the
        product table's record in the last bits."""
        a = dict(self.attrs)

        def text(key: str) -> Optional[str]:
            v = a.get(key)
            return v if isinstance(v, str) else None

        def number(key: str, default: float) -> float:
            v = a.get(key)
            return float(np.asarray(v).ravel()[0]) if v is not None and not isinstance(v, str) \
                else default

        return Product(self.name, self.data_type, scale_factor=number("scale_factor", 1.0),
                       add_offset=number("add_offset", 0.0),
                       fill_value=number("_FillValue", -32767.0),
                       long_name=text("long_name") or "", units=text("units"),
                       standard_name=text("standard_name"), rank=min(self.ndim, 3),
                       flag_values=None, flag_meanings=text("flag_meanings"),
                       reference=text("reference"), comment=text("comment"))

    @contextmanager
    def _attr_handles(self) -> Iterator[tuple]:
        h = self._file._live(self._handle)
        sid = _core.select(h, self.name)
        try:
            yield (_core.Handle(-h.fid, sid, h.fftype, h.deflate),
                   _core.Handle(h.fid, sid, h.fftype, h.deflate))
        finally:
            if h.fftype == _core.FF_HDF4:
                _core.endaccess(_core.Handle(h.fid, sid, h.fftype, h.deflate))

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray:
        a = self[...]  # always a new array
        return np.asarray(a, dtype=dtype) if dtype is not None else np.asarray(a)

    def __getitem__(self, key: Any) -> Any:
        h = self._file._live(self._handle)
        shape = self.shape
        start, count, local = _selection(key, shape, shape)
        if any(c == 0 for c in count):
            return np.empty(count, dtype=self.dtype)[local]
        return _core.read(h, self.name, start, count)[local]

    def __setitem__(self, key: Any, value: Any) -> None:
        self._file._check_writable()
        h = self._file._live(self._handle)
        shape = self.shape
        extents = list(shape)
        for i, dim in enumerate(self.dims):
            if dim in self._file._unlimited:
                extents[i] = 2 ** 31 - 1
        start, count, local = _selection(key, shape, extents)
        if any(isinstance(s, slice) and s.step not in (None, 1, -1) for s in local):
            raise IndexError("writes take slices of step 1 or -1")
        dtype = self.dtype
        v = np.asarray(value)
        numeric = v.dtype.kind in "biuf" and dtype.kind in "iuf"
        if not (numeric or np.can_cast(v.dtype, dtype, casting="same_kind")):
            raise TypeError(f"cannot store {v.dtype} values in a {dtype} dataset"
                            " (pack them first)")
        _check_storable(v, dtype, self.path)
        if any(c == 0 for c in count):
            return
        # The hyperslab covers the selection exactly; reversed slices are put in place here.
        box = np.empty(count, dtype=dtype)
        box[local] = v
        _core.write(h, self.name, start, box)


def _check_storable(v: np.ndarray, dtype: np.dtype, where: str) -> None:
    """Refuses, with a ValueError naming dataset where, values that dtype cannot hold: integers
    beyond its range, and for an integer dtype floats that are not whole numbers within it
    (NaN included); for a float dtype, finite values beyond its range and integers it would
    round.  Floats narrowed to a float dtype are rounded as numpy rounds them.  Values cast by
    the caller (v.astype(dtype)) are stored as they are."""
    if v.size == 0 or v.dtype == dtype or v.dtype.kind == "b" or v.dtype.kind not in "iuf":
        return
    with np.errstate(invalid="ignore", over="ignore"):
        stored = v.astype(dtype)
        if dtype.kind == "f" and v.dtype.kind == "f":
            bad = np.isinf(stored) & np.isfinite(v)
        else:
            bad = stored != v  # compared in a type that holds both
    if bad.any():
        first = v[bad].ravel()[0]
        hint = (f"pack geophysical values first, or cast codes with .astype({dtype.name})"
                if v.dtype.kind == "f" and dtype.kind != "f"
                else f"cast with .astype({dtype.name}) to store what the cast gives")
        raise ValueError(f"{where}: {first!r} does not fit a {dtype} dataset, nothing written "
                         f"({hint})")


def _selection(key: Any, shape: tuple, extents: Sequence[int]) -> tuple:
    """(start, count, local index) of a numpy basic index over shape: the bounding hyperslab to
    read or write and the index that takes the selection out of it.  Integers may reach up to
    extents (beyond shape for unlimited dimensions)."""
    if not isinstance(key, tuple):
        key = (key,)
    if sum(k is Ellipsis for k in key) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if any(k is Ellipsis for k in key):
        i = next(j for j, k in enumerate(key) if k is Ellipsis)
        key = key[:i] + (slice(None),) * (len(shape) - len(key) + 1) + key[i + 1:]
    if len(key) > len(shape):
        raise IndexError(f"too many indices: dataset has {len(shape)} dimensions")
    key = key + (slice(None),) * (len(shape) - len(key))
    start, count, local = [], [], []
    for k, n, extent in zip(key, shape, extents):
        if isinstance(k, (int, np.integer)) and not isinstance(k, (bool, np.bool_)):
            i = int(k)
            if i < 0:
                i += n
            if not 0 <= i < max(n, extent):
                raise IndexError(f"index {int(k)} is out of bounds for size {n}")
            start.append(i)
            count.append(1)
            local.append(0)
        elif isinstance(k, slice):
            bound = n
            if extent > n and k.stop is not None and k.stop > n:
                bound = min(int(k.stop), extent)  # growing an unlimited dimension
            r = range(*k.indices(bound))
            if len(r) == 0:
                start.append(0)
                count.append(0)
                local.append(slice(0, 0))
                continue
            lo, hi = min(r[0], r[-1]), max(r[0], r[-1])
            start.append(lo)
            count.append(hi - lo + 1)
            stop = r[-1] - lo + (1 if r.step > 0 else -1)
            local.append(slice(r[0] - lo, stop if stop >= 0 else None, r.step))
        else:
            raise IndexError("datasets take integers, slices and '...' as indices")
    return start, count, tuple(local)


class Group(_Node):
    """A group directly below the root: the Level-2 product container, navigation data, ..."""

    def __init__(self, file: "File", handle: _core.Handle, name: str) -> None:
        self._file = file
        self._handle = handle
        self.name = name

    def __repr__(self) -> str:
        return f"<kelmora.Group {self.name!r} of {self._file.path!r}>"

    @property
    def datasets(self) -> list:
        """The names of the group's datasets, in the order of the file."""
        return _core.dataset_names(self._file._live(self._handle))

    def __contains__(self, name: str) -> bool:
        return _core.check(self._file._live(self._handle), name) != -1

    def __getitem__(self, name: str) -> Dataset:
        if name not in self:
            raise KeyError(name)
        return Dataset(self._file, self._handle, name, f"{self.name}/{name}")

    def create_product(self, name: str, dims: Sequence[str], key: int = 0) -> Dataset:
        """Creates product name as the product table describes it (for catalogue key key) over
        the named dimensions (defined before with :meth:`File.define_dim`)."""
        f = self._file
        f._check_writable()
        sizes = f._sizes(dims)
        _core.create_product(f._live(self._handle), key, name, sizes, list(dims))
        return self[name]

    def define(self, name: str, dtype: Any, dims: Sequence[str], fill_value: Any = None,
               attrs: Optional[dict] = None) -> Dataset:
        """Defines dataset name of dtype (a numpy dtype or a storage type name) over the named
        dimensions, with a "_FillValue" and other attributes written before any data."""
        f = self._file
        f._check_writable()
        h = f._live(self._handle)
        type_name = _type_name(dtype)
        _core.define(h, name, _core.type_code(h.fftype, type_name), f._sizes(dims), list(dims))
        ds = Dataset(f, self._handle, name,
                     name if self._handle is f._handle else f"{self.name}/{name}")
        if fill_value is not None:
            fill = np.asarray([fill_value])
            _check_storable(fill, ds.dtype, ds.path)
            ds.attrs["_FillValue"] = fill.astype(ds.dtype)
        for k, v in (attrs or {}).items():
            ds.attrs[k] = v
        return ds


class File(Group):
    """An open granule (context manager).  Use :func:`open` and :func:`create`."""

    def __init__(self, handle: _core.Handle, path: str, writable: bool) -> None:
        super().__init__(self, handle, "")
        self.path = path
        self.writable = writable
        self._groups: dict = {}
        self._dims: dict = {}
        self._unlimited: set = set()
        self._found_dims: Optional[dict] = None
        self._closed = False

    def __repr__(self) -> str:
        state = "closed" if self._closed else ("writable" if self.writable else "read-only")
        return f"<kelmora.File {self.path!r} {self.format} {state}>"

    def __enter__(self) -> "File":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def close(self) -> None:
        """Closes the file (and its groups); further use raises Error.  Closing twice is
        harmless."""
        if self._closed:
            return
        self._closed = True
        try:
            for g in self._groups.values():
                _core.close_group(g._handle)
        finally:
            _core.end(self._handle)

    @property
    def format(self) -> str:
        return HDF4 if self._handle.fftype == _core.FF_HDF4 else NETCDF4

    @property
    def groups(self) -> list:
        """The names of the groups directly below the root."""
        return _core.group_names(self._live(self._handle))

    @property
    def products(self) -> list:
        """The Level-2 products (the product container's datasets but "l2_flags")."""
        if not self.writable:
            return _core.product_list(self.path)[0]
        if self._container_name() not in self.groups:
            return []
        return [n for n in self.products_group.datasets if n != "l2_flags"]

    def _container_name(self) -> str:
        hdf4 = self._handle.fftype == _core.FF_HDF4
        return _core.PRODUCTS_HDF4 if hdf4 else _core.PRODUCTS_NCDF4

    @property
    def products_group(self) -> Group:
        """The Level-2 product container (created on a file being written)."""
        return self.group(self._container_name())

    def group(self, name: str) -> Group:
        """Group name directly below the root; created when missing on a file being written."""
        name = name.strip("/")
        if name not in self._groups:
            if not self.writable and name not in self.groups:
                raise KeyError(name)
            h = _core.open_group(self._live(self._handle), name)
            self._groups[name] = Group(self, h, name)
        return self._groups[name]

    def define_dim(self, name: str, length: int) -> None:
        """Defines a dimension (length 0: unlimited) for later datasets.  netCDF names take
        underscores for blanks, as dataset definitions look them up."""
        self._check_writable()
        if self._handle.fftype == _core.FF_NCDF4:
            name = name.replace(" ", "_")
        _core.define_dim(self._live(self._handle), name, int(length))
        self._dims[name] = int(length)
        if length == 0:
            self._unlimited.add(name)

    @property
    def dimensions(self) -> dict:
        """Name to length.  Of an opened file: the dimensions of its datasets, in the order in
        which the datasets (the root's, then each group's) first use them, an unlimited one at
        its current length.  Of a file being written: those defined with define_dim (0:
        unlimited)."""
        if self.writable:
            return dict(self._dims)
        if self._found_dims is None:
            found: dict = {}
            # HDF4 lists every dataset of the file at the root, those of its Vgroups included.
            owners = [self] if self.format == HDF4 else [self] + [self.group(g)
                                                                   for g in self.groups]
            for owner in owners:
                for name in owner.datasets:
                    ds = Dataset(self, owner._handle, name, name)
                    for dim, length in zip(ds.dims, ds.shape):
                        found.setdefault(dim, length)
            self._found_dims = found
        return dict(self._found_dims)

    def _sizes(self, dims: Sequence[str]) -> list:
        if isinstance(dims, str):
            raise TypeError("dims is a sequence of dimension names")
        key = (lambda n: n.replace(" ", "_")) if self._handle.fftype == _core.FF_NCDF4 \
            else (lambda n: n)
        missing = [d for d in dims if key(d) not in self._dims]
        if missing:
            raise Error(f"dimension(s) {', '.join(missing)} not defined (define_dim first)")
        return [self._dims[key(d)] for d in dims]

    def __contains__(self, path: str) -> bool:
        try:
            self._resolve(path)
            return True
        except KeyError:
            return False

    def __getitem__(self, path: str) -> Dataset:
        """A product of the Level-2 container by its name, any other dataset by its path
        ("navigation_data/latitude", or a root dataset's name)."""
        return self._resolve(path)

    def _resolve(self, path: str) -> Dataset:
        root = self._live(self._handle)
        path = path.lstrip("/")
        if "/" in path:
            group, name = path.rsplit("/", 1)
            if group not in self._groups and group not in self.groups:
                raise KeyError(path)
            return self.group(group)[name]
        container = self._container_name()
        if container in self._groups or container in self.groups:
            g = self.group(container)
            if _core.check(g._handle, path) != -1:
                return Dataset(self, g._handle, path, path)
        if _core.check(root, path) != -1:
            return Dataset(self, root, path, path)
        raise KeyError(path)

    def define(self, path: str, dtype: Any, dims: Sequence[str], fill_value: Any = None,
               attrs: Optional[dict] = None) -> Dataset:
        """Defines a dataset at path (a root name, or "group/name")."""
        path = path.lstrip("/")
        if "/" in path:
            group, name = path.rsplit("/", 1)
            return self.group(group).define(name, dtype, dims, fill_value, attrs)
        return super().define(path, dtype, dims, fill_value, attrs)

    def create_product(self, name: str, dims: Sequence[str], key: int = 0) -> Dataset:
        """Creates product name in the Level-2 product container (see Group.create_product)."""
        ds = self.products_group.create_product(name, dims, key)
        ds.path = name
        return ds

    def _live(self, handle: _core.Handle) -> _core.Handle:
        if self._closed:
            raise Error(f"{self.path}: the file is closed")
        return handle

    def _check_writable(self) -> None:
        self._live(self._handle)
        if not self.writable:
            raise FileError(f"{self.path}: opened read-only")


def open(path: Union[str, os.PathLike]) -> File:
    """Opens an existing granule read-only, HDF4 or netCDF-4 by its content."""
    path = os.fspath(path)
    if not os.path.exists(path):
        raise MissingFileError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    return File(_core.open(path), path, writable=False)


def create(path: Union[str, os.PathLike], format: Union[str, int] = NETCDF4,
           deflate: int = 0) -> File:
    """Creates (replaces) a granule: format "hdf4" or "netcdf4"; deflate level 0 to 9 for
    netCDF-4 datasets."""
    path = os.fspath(path)
    if not 0 <= deflate <= 9:
        raise ValueError("deflate is a level from 0 to 9")
    return File(_core.start(path, _fftype(format), 1, int(deflate)), path, writable=True)
