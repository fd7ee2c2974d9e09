"""Reading a granule: the library (bench_read_granule: readDS + unscale_sds, default threads,
line by line and band by band) against h5py + numpy (each product read whole, then scaled
with its file's scale_factor and add_offset), on the same files, in one run.

Rounds alternate the two sides (the library first in even rounds); round 0 writes the files
and warms the page cache and is not counted.  Each side reads the granule five times a
round; a round's time is the median of those.  Printed: per row the median over the rounds,
and the ratio library/peer as the ratio of those medians, with the min and max of the
per-round ratios.  The peers:

  h5py+numpy/f32   codes * scale + offset in single precision (numpy's own promotion)
  h5py+numpy/f64   in double precision, then rounded to single (unscale_sds's arithmetic)

    read_granule_peer.py BENCH_READ_GRANULE DIR [ROUNDS]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import h5py
import numpy

PRODUCTS = 12
LEVELS = (1, 5)
READS = 5
SCALE, OFFSET = 0.0001, 1.5  # the benchmark's productInfo


def unpack(d, double):
    codes = d[...]
    scale, offset = d.attrs["scale_factor"][0], d.attrs["add_offset"][0]
    if double:
        return (codes * numpy.float64(scale) + numpy.float64(offset)).astype(numpy.float32)
    return codes * scale + offset


def peer_read(path, double):
    start = time.perf_counter()
    with h5py.File(path, "r") as f:
        for p in range(PRODUCTS):
            unpack(f["product_%d" % p], double)
    return time.perf_counter() - start


# The sum of the values unscale_sds makes of the file's codes, with the library's scale and
# offset (the file holds them in single precision).
def expected_sum(path):
    total = 0.0
    with h5py.File(path, "r") as f:
        for p in range(PRODUCTS):
            codes = f["product_%d" % p][...]
            total += float((codes * SCALE + OFFSET).astype(numpy.float32).sum(dtype=numpy.float64))
    return total


def library_round(binary, directory):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run([binary, "--benchmark_out=" + out.name,
                              "--benchmark_out_format=json"],
                             env=dict(os.environ, KELMORA_GRANULE_DIR=directory),
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("%s failed (%d):\n%s%s" % (binary, run.returncode, run.stdout, run.stderr))
        with open(out.name) as f:
            rows = json.load(f)["benchmarks"]
    result = {}
    for b in rows:
        if b.get("error_occurred"):
            sys.exit("%s: %s" % (b["name"], b.get("error_message")))
        name = b["name"].split("/iterations")[0]
        result[name] = (b["median_ms"], b["sum"])
    return result


def peer_round(directory):
    result = {}
    for level in LEVELS:
        path = os.path.join(directory, "granule%d.nc" % level)
        for double in (False, True):
            name = "h5py+numpy/%s/deflate:%d" % ("f64" if double else "f32", level)
            times = [peer_read(path, double) for _ in range(READS)]
            result[name] = statistics.median(times) * 1e3
    return result


def main():
    binary, directory = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    library = {}
    peer = {}
    sums = {}
    for r in range(rounds + 1):
        sides = ("library", "peer") if r % 2 == 0 else ("peer", "library")
        for side in sides:
            if side == "library":
                measured = library_round(binary, directory)
                if r > 0:
                    for name, (ms, total) in measured.items():
                        library.setdefault(name, []).append(ms)
                        sums[name] = total
            else:
                measured = peer_round(directory)
                if r > 0:
                    for name, ms in measured.items():
                        peer.setdefault(name, []).append(ms)
    # Both sides must have read the same values.
    for level in LEVELS:
        path = os.path.join(directory, "granule%d.nc" % level)
        expected = expected_sum(path)
        for name, total in sums.items():
            if name.endswith("deflate:%d" % level) and abs(total - expected) > 1e-7 * abs(
                    expected):
                sys.exit("%s unpacked a sum of %r, h5py + numpy %r" % (name, total, expected))

    print("%d rounds; ms per granule, median over the rounds (each the median of %d reads)"
          % (rounds, READS))
    print("%-36s %9s" % ("row", "ms"))
    for name, times in list(library.items()) + list(peer.items()):
        print("%-36s %9.1f" % (name, statistics.median(times)))
    print()
    print("%-36s %-22s %8s %8s %8s" % ("library", "peer", "ratio", "min", "max"))
    for level in LEVELS:
        for mode in ("lines", "bands"):
            lib = library["BM_ReadGranule/%s/deflate:%d" % (mode, level)]
            for kind in ("f32", "f64"):
                ref = peer["h5py+numpy/%s/deflate:%d" % (kind, level)]
                per_round = [a / b for a, b in zip(lib, ref)]
                print("%-36s %-22s %8.3f %8.3f %8.3f" % (
                    "readDS+unscale_sds/%s/deflate:%d" % (mode, level),
                    "h5py+numpy/%s" % kind, statistics.median(lib) / statistics.median(ref),
                    min(per_round), max(per_round)))


main()
