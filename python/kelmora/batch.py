"""Converting granules, one at a time or as a batch on a dask.distributed cluster.

    from dask.distributed import Client, LocalCluster
    from kelmora.batch import convert_batch

    with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
        results = convert_batch([("a.hdf", "a.nc"), ("b.hdf", "b.nc")], client=client)
    for r in results:
        print(r.source, "->", r.target, "skipped" if r.skipped else "ok" if r.ok else r.error)

The conversion is the ``kelmora convert`` command's own, in C++ (``kelmora._convert``): the
same output for the same input and options, byte for byte in values and attributes, the same
defaults (deflate level 5, HDF4 outputs compressed too), the output written under a hidden
temporary name beside the target, read back and compared with the source bit for bit, and
only then renamed into place, never over an existing file unless ``overwrite=True``.  A
process killed at any point (``kill -9``, a lost Dask worker) leaves no partial file under a
target's name; the next conversion of that target on the same machine removes the
temporary left behind, and ``skip_existing=True`` leaves the targets already complete.

The same code runs on a cluster of many machines: give it a client of that cluster
(``Client("scheduler-host:8786")``) and paths every worker can reach.  Each granule is one
task; a granule that fails is reported in its result (its error text), the others are
written.  Workers should run one thread each (``threads_per_worker=1``): the library is used
from one thread per process.
"""

from __future__ import annotations

import os
from typing import Iterable, NamedTuple, Optional, Sequence, Tuple, Union

import kelmora

from . import _convert

PathLike = Union[str, "os.PathLike[str]"]


class BatchResult(NamedTuple):
    """The outcome of one granule: error is None when target holds its complete copy
    (written now, or left as it was when skipped)."""

    source: str
    target: str
    error: Optional[str] = None
    skipped: bool = False

    @property
    def ok(self) -> bool:
        return self.error is None


def convert(source: PathLike, target: PathLike, format: Optional[str] = None,
            deflate: int = 5, overwrite: bool = False, skip_existing: bool = False) -> str:
    """Copies granule source into a new file target with ``kelmora convert``'s converter:
    every group (nested ones too), dataset (stored values, unchanged) and attribute, verified
    bit for bit before target takes its name.

    format is "hdf4" or "netcdf4"; None: the format target's extension names (.nc, .hdf, ...),
    else the other format than source's.  deflate is the level of both formats' compression
    (0 to 9).  An existing target raises FileExistsError unless overwrite is True; with
    skip_existing an existing target that reads back as the complete copy is left as it is.
    Returns target.  Raises kelmora.Error naming the file and the dataset, group or attribute
    for a granule that cannot be copied exactly (nothing is left under target's name) and
    ValueError for a target that would replace source."""
    source, target = os.fspath(source), os.fspath(target)
    _convert.convert(source, target, format, deflate, overwrite, skip_existing)
    return target


def _convert_task(source: str, target: str, format: Optional[str], deflate: int,
                  overwrite: bool, skip_existing: bool) -> BatchResult:
    try:
        written = _convert.convert(source, target, format, deflate, overwrite, skip_existing)
        return BatchResult(source, target, skipped=not written)
    except (kelmora.Error, ValueError, OSError) as exc:
        return BatchResult(source, target, f"{type(exc).__name__}: {exc}")


def convert_batch(jobs: Iterable[Tuple[PathLike, PathLike]], format: Optional[str] = None,
                  deflate: int = 5, client: "Optional[object]" = None, overwrite: bool = False,
                  skip_existing: bool = False) -> Sequence[BatchResult]:
    """Converts each (source, target) of jobs with :func:`convert`, one dask.distributed task
    per granule, on client's cluster (the current client when None).  Returns one
    BatchResult per job, in the order of jobs; failures (a corrupt granule, an existing
    target, a task whose worker died) are reported there and do not stop the others.

    A batch one of whose targets would replace one of its sources (the same path, a hard
    link, a symbolic link, the target of one job being the source of another) raises
    ValueError before anything is submitted.  The temporaries that earlier runs on this
    machine left in the targets' folders (killed processes) are removed first."""
    from dask.distributed import get_client

    jobs = [(os.fspath(s), os.fspath(t)) for s, t in jobs]
    risk = _convert.inputs_at_risk(jobs)
    if risk is not None:
        raise ValueError(f"refused, nothing written: {risk}")
    for folder in sorted({os.path.dirname(os.path.abspath(t)) for _, t in jobs}):
        _convert.remove_stale_temporaries(folder)
    client = client if client is not None else get_client()
    futures = [client.submit(_convert_task, s, t, format, deflate, overwrite, skip_existing,
                             pure=False) for s, t in jobs]
    results = []
    for (s, t), future in zip(jobs, futures):
        try:
            results.append(future.result())
        except Exception as exc:  # the task itself failed (e.g. its worker was lost)
            results.append(BatchResult(s, t, f"{type(exc).__name__}: {exc}"))
    return results


def same_content(a: PathLike, b: PathLike) -> bool:
    """Whether granule b (of either format) holds what converting granule a into b's format
    gives, as the converter verifies its outputs: every group (nested ones too), dataset and
    attribute, every stored value bit for bit (a NaN equals a NaN of the same bits)."""
    return _convert.check_copy(os.fspath(a), os.fspath(b)) is None
