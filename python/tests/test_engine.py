"""The chunk engine as Python meets it: set_threads, a rewrite across a band edge, and
processes forked while files are open (multiprocessing with the fork start method, and a
child that closes an inherited file and exits)."""
import multiprocessing
import os
import time

import numpy as np
import pytest

import kelmora

LINES, PIXELS = 600, 200


def write_granule(path, threads):
    previous = kelmora.set_threads(threads)
    try:
        with kelmora.create(str(path), "netcdf4", deflate=5) as f:
            f.define_dim("y", LINES)
            f.define_dim("x", PIXELS)
            v = f.define("v", np.int16, ("y", "x"), fill_value=-999)
            for i in range(1, 256):
                v[i:i + 1, :] = np.full((1, PIXELS), i, dtype=np.int16)
            v[0:2, :] = np.full((2, PIXELS), 7, dtype=np.int16)  # completes band 0, then again
            v[256:LINES, :] = np.arange(256, LINES, dtype=np.int16)[:, None].repeat(PIXELS, 1)
    finally:
        kelmora.set_threads(previous)


def expected():
    lines = np.arange(LINES, dtype=np.int16)
    lines[0:2] = 7
    return lines[:, None].repeat(PIXELS, 1)


def test_set_threads_returns_the_previous_setting():
    first = kelmora.set_threads(3)
    assert first >= 1
    assert kelmora.set_threads(first) == 3
    with pytest.raises(ValueError):
        kelmora.set_threads(-1)


@pytest.mark.parametrize("threads", [0, 1, 8])
def test_a_rewrite_across_a_band_is_stored(tmp_path, threads):
    path = tmp_path / "g.nc"
    write_granule(path, threads)
    with kelmora.open(str(path)) as f:
        np.testing.assert_array_equal(f["v"][...], expected())


INHERITED = {}


def first_value(args):
    """In a pool worker: line's first value, from the parent's open dataset (path None) or
    from the file opened anew."""
    path, line = args
    if path is None:
        return int(INHERITED["v"][line:line + 1, :][0, 0])
    with kelmora.open(path) as f:
        return int(f["v"][line:line + 1, :][0, 0])


def test_forked_workers_and_children_neither_hang_nor_disturb_the_parent(tmp_path):
    path = tmp_path / "g.nc"
    write_granule(path, 8)
    previous = kelmora.set_threads(8)
    try:
        parent = kelmora.open(str(path))
        ds = parent["v"]
        assert int(ds[0:1, :][0, 0]) == 7  # read-ahead under way in the parent
        INHERITED["v"] = ds
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            # The sanitizer's allocator is not fork-safe while the library's threads allocate:
            # their read-ahead is let run out first (plain builds fork at once).
            time.sleep(0.3)
        ctx = multiprocessing.get_context("fork")
        jobs = [(where, line) for where in (None, str(path)) for line in (0, 5, 300, LINES - 1)]
        with ctx.Pool(3) as pool:
            got = pool.map_async(first_value, jobs).get(60)
        assert got == [7, 5, 300, LINES - 1] * 2
        if "asan" in os.environ.get("LD_PRELOAD", ""):
            time.sleep(0.3)
        pid = os.fork()
        if pid == 0:  # the child reads and closes what it inherited, then exits
            code = 0
            try:
                code = 0 if int(ds[300:301, :][0, 0]) == 300 else 3
                parent.close()
            except BaseException:
                code = 4
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        np.testing.assert_array_equal(ds[...], expected())
        parent.close()
    finally:
        kelmora.set_threads(previous)
