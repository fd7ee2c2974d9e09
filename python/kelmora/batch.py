"""Converting and repacking granules, one at a time or as a batch on a dask.distributed cluster.

    from dask.distributed import Client, LocalCluster
    from kelmora.batch import convert_batch

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        results = convert_batch([("a.hdf", "a.nc"), ("b.hdf", "b.nc")], format="netcdf4",
                                deflate=5, client=client)
    for r in results:
        print(r.source, "->", r.target, "ok" if r.ok else r.error)

The same code runs on a cluster of many machines: give it a client of that cluster
(``Client("scheduler-host:8786")``) and paths every worker can reach.  Each granule is one
task; a granule that fails is reported in its result (its error text), the others are
written.  Workers should run one thread each (``threads_per_worker=1``): the library is used
from one thread per process.
"""

from __future__ import annotations

import os
from typing import Iterable, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

import kelmora

PathLike = Union[str, "os.PathLike[str]"]


class BatchResult(NamedTuple):
    """The outcome of one granule: error is None when it was written."""

    source: str
    target: str
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


def _datasets(f: kelmora.File) -> list:
    """(group name or None, dataset name) of every dataset: the root's, then each group's."""
    items = []
    grouped = set()
    for g in f.groups:
        for name in f.group(g).datasets:
            items.append((g, name))
            grouped.add(name)
    # HDF4 lists every dataset of the file at the root, those of Vgroups included.
    root = [(None, n) for n in f.datasets if not (f.format == kelmora.HDF4 and n in grouped)]
    return root + items


def convert(source: PathLike, target: PathLike, format: Optional[str] = None,
            deflate: int = 0) -> str:
    """Copies granule source into a new file target, in format ("hdf4" or "netcdf4"; the
    source's own when None) with netCDF-4 deflate level deflate: every dimension, group,
    dataset (stored values, unchanged) and attribute.  Returns target.  Raises kelmora.Error
    (or ValueError for a dataset beyond three dimensions) on failure; a partly written target
    is removed."""
    source, target = os.fspath(source), os.fspath(target)
    try:
        with kelmora.open(source) as src:
            fmt = format or src.format
            with kelmora.create(target, fmt, deflate=deflate) as dst:
                _copy(src, dst)
    except BaseException:
        if os.path.exists(target):
            os.remove(target)
        raise
    return target


def _copy(src: kelmora.File, dst: kelmora.File) -> None:
    items = _datasets(src)
    datasets = {}
    dims = {}
    for group, name in items:
        ds = src.group(group)[name] if group else src[name]
        if ds.ndim > 3:
            raise ValueError(f"{src.path}: {name} has more than three dimensions")
        datasets[(group, name)] = ds
        for dim, length in zip(ds.dims, ds.shape):
            key = dim.replace(" ", "_") if dst.format == kelmora.NETCDF4 else dim
            if dims.setdefault(key, length) != length:
                raise kelmora.Error(f"{src.path}: dimension {dim} has two lengths")
    for dim, length in dims.items():
        dst.define_dim(dim, length)
    for k, v in src.attrs.items():
        dst.attrs[k] = v
    if dst.format == kelmora.NETCDF4 and src.format == kelmora.NETCDF4:
        for g in src.groups:
            for k, v in src.group(g).attrs.items():
                dst.group(g).attrs[k] = v  # same format: same container name
    container = src._container_name()
    for (group, name), ds in datasets.items():
        # The product container is the target format's own (its name differs by format).
        where = dst.products_group if group == container else dst.group(group) if group else dst
        attrs = dict(ds.attrs)
        # The fill value goes first: netCDF-4 takes it only before any data.
        fill = attrs.pop("_FillValue", None)
        out = where.define(name, ds.dtype, ds.dims, fill_value=fill)
        for k, v in attrs.items():
            out.attrs[k] = v
        if ds.size:
            out[...] = ds[...]


def _convert_task(source: str, target: str, format: Optional[str], deflate: int) -> BatchResult:
    try:
        convert(source, target, format, deflate)
        return BatchResult(source, target)
    except (kelmora.Error, ValueError, OSError) as exc:
        return BatchResult(source, target, f"{type(exc).__name__}: {exc}")


def convert_batch(jobs: Iterable[Tuple[PathLike, PathLike]], format: Optional[str] = None,
                  deflate: int = 0, client: "Optional[object]" = None) -> Sequence[BatchResult]:
    """Converts each (source, target) of jobs with :func:`convert`, one dask.distributed task
    per granule, on client's cluster (the current client when None).  Returns one
    BatchResult per job, in the order of jobs; failures (a corrupt granule, a task whose
    worker died) are reported there and do not stop the others."""
    from dask.distributed import get_client

    jobs = [(os.fspath(s), os.fspath(t)) for s, t in jobs]
    client = client if client is not None else get_client()
    futures = [client.submit(_convert_task, s, t, format, deflate, pure=False)
               for s, t in jobs]
    results = []
    for (s, t), future in zip(jobs, futures):
        try:
            results.append(future.result())
        except Exception as exc:  # the task itself failed (e.g. its worker was lost)
            results.append(BatchResult(s, t, f"{type(exc).__name__}: {exc}"))
    return results


def same_content(a: PathLike, b: PathLike) -> bool:
    """Whether two granules (of any formats) hold the same datasets with the same values,
    dimensions' lengths and dtypes (attributes not compared)."""
    with kelmora.open(a) as fa, kelmora.open(b) as fb:
        ia, ib = _datasets(fa), _datasets(fb)
        if [n for _, n in ia] != [n for _, n in ib]:
            return False
        for (ga, n), (gb, _) in zip(ia, ib):
            da = fa.group(ga)[n] if ga else fa[n]
            db = fb.group(gb)[n] if gb else fb[n]
            if da.dtype != db.dtype or da.shape != db.shape:
                return False
            if not np.array_equal(da[...], db[...]):
                return False
    return True
