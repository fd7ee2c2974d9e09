"""The command's batches as a user meets them: killed with SIGKILL and run again with
--skip-existing, under a CPU affinity of two cores, refused when an output would replace an
input, a product table that cannot pack, and the messages of failures and summaries.

usage: check_batches.py KELMORA MAKE_GRANULE
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

KELMORA, MAKE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def run(*args, status=0, **kw):
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, **kw)
    assert r.returncode == status, (args, r.returncode, r.stdout, r.stderr)
    return r


def make(path, lines=40, pixels=30, products=4, *extra):
    run(MAKE, path, lines, pixels, products, *extra)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".tmp"))


def processes_mentioning(text):
    """The processes whose command line holds text (the command and its children)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def check_kill_and_resume(work):
    inputs = []
    for i in range(8):
        path = os.path.join(work, f"big{i}.hdf")
        make(path, 700, 600, 6, i + 1)
        inputs.append(path)
    out = os.path.join(work, "killed")
    # The kill must land while a child writes: on a busy machine it may land between two
    # granules (one published, the next not yet begun), which leaves nothing to resume, so
    # the batch is killed again from the start until it lands mid-granule.
    for attempt in range(10):
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        proc = subprocess.Popen([KELMORA, "convert", "-d", out, "-j", "2", *inputs],
                                stderr=subprocess.DEVNULL)
        for _ in range(6000):
            names = os.listdir(out)
            if any(n.endswith(".nc") for n in names) and temporaries(out):
                break
            assert proc.poll() is None, "the batch ended before it could be killed"
            time.sleep(0.005)
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        # The children die with their parent.
        for _ in range(200):
            if not processes_mentioning(out):
                break
            time.sleep(0.01)
        assert not processes_mentioning(out), processes_mentioning(out)
        left = temporaries(out)
        if left:
            break
    assert left, os.listdir(out)
    done = [n for n in os.listdir(out) if n.endswith(".nc")]
    assert 0 < len(done) < 8, done
    # Run again: the stale temporaries go, finished outputs are skipped, the rest written.
    r = run(KELMORA, "convert", "-d", out, "--skip-existing", *inputs)
    assert f"removed {len(left)} stale temporar" in r.stderr, r.stderr
    assert f"{8 - len(done)} of 8 granules converted, {len(done)} skipped (complete already), " \
           "0 failed" in r.stderr, r.stderr
    assert temporaries(out) == []
    assert sorted(os.listdir(out)) == [f"big{i}.nc" for i in range(8)]
    # And every output reads back as the complete copy.
    r = run(KELMORA, "convert", "-d", out, "--skip-existing", *inputs)
    assert "0 of 8 granules converted, 8 skipped (complete already), 0 failed" in r.stderr, \
        r.stderr
    # A temporary of a living process, and a file that only looks like one, stay.
    alive = os.path.join(out, f".x.nc.kelmora-{os.uname().nodename}-{os.getpid()}-0.tmp")
    other = os.path.join(out, ".x.nc.kelmora-elsewhere.tmp")
    for p in (alive, other):
        open(p, "w").close()
    run(KELMORA, "convert", "-d", out, "--skip-existing", "-q", *inputs)
    assert os.path.exists(alive) and os.path.exists(other)
    os.remove(alive)
    os.remove(other)
    return inputs


def check_affinity(work, inputs):
    if shutil.which("taskset") is None or os.cpu_count() < 3:
        print("taskset check skipped")
        return
    out = os.path.join(work, "two_cores")
    os.mkdir(out)
    proc = subprocess.Popen(["taskset", "-c", "0,1", KELMORA, "convert", "-d", out, *inputs[:6]],
                            stderr=subprocess.PIPE, text=True)
    most, threads = 0, 0
    while proc.poll() is None:
        most = max(most, len(temporaries(out)))
        for pid in processes_mentioning(out):
            if pid == proc.pid:
                continue
            try:
                with open(f"/proc/{pid}/status") as f:
                    threads = max(threads, int(re.search(r"Threads:\s+(\d+)", f.read())[1]))
            except (OSError, TypeError):
                pass
        time.sleep(0.002)
    assert proc.returncode == 0, proc.stderr.read()
    assert 1 <= most <= 2, most
    # Each child compresses on its share of the two cores (threads 1: its own thread).
    assert 1 <= threads <= 2, threads


def check_inputs_never_replaced(work):
    sd = os.path.join(work, "sd")
    os.mkdir(sd)
    a, b = os.path.join(sd, "a.hdf"), os.path.join(sd, "a.nc")
    make(a)
    make(b)
    before = {p: open(p, "rb").read() for p in (a, b)}
    # Each input the other's output.
    r = run(KELMORA, "convert", "--overwrite", "-d", sd, b, a, status=2)
    assert "refused, nothing written" in r.stderr, r.stderr
    # A hard link and a symbolic link to an input under an output's name.
    links = os.path.join(work, "links")
    os.mkdir(links)
    os.link(a, os.path.join(links, "a.nc"))
    r = run(KELMORA, "convert", "--overwrite", "-d", links, a, status=2)
    assert "the same file as the input" in r.stderr, r.stderr
    os.remove(os.path.join(links, "a.nc"))
    os.symlink(a, os.path.join(links, "a.nc"))
    r = run(KELMORA, "convert", "--overwrite", a, os.path.join(links, "a.nc"), status=2)
    assert "a symbolic link to the input" in r.stderr, r.stderr
    r = run(KELMORA, "convert", "--overwrite", a, a, "--to", "netcdf", status=2)
    assert "is the input" in r.stderr, r.stderr
    assert {p: open(p, "rb").read() for p in (a, b)} == before
    assert temporaries(sd) == [] and temporaries(links) == []


def check_pack_tables(work):
    source = os.path.join(work, "floats.nc")
    make(source, 40, 30, 4, "float")
    table = open(source + ".xml").read()
    first = re.search(r'<product name="surface_temperature".*?</product>', table, re.S)[0]
    cases = {
        "scale0": ("<scaleFactor>0.005</scaleFactor>", "<scaleFactor>0</scaleFactor>",
                   "scale factor 0"),
        "scalenan": ("<scaleFactor>0.005</scaleFactor>", "<scaleFactor>nan</scaleFactor>",
                     "scale factor nan"),
        "scaleinf": ("<scaleFactor>0.005</scaleFactor>", "<scaleFactor>inf</scaleFactor>",
                     "scale factor inf"),
        "offset": ("<addOffset>0.0</addOffset>", "<addOffset>-inf</addOffset>",
                   "offset -inf is not finite"),
        "Short": ("<dataType>short</dataType>", "<dataType>Short</dataType>",
                  'type "Short" is not a storage type'),
    }
    for name, (old, new, reason) in cases.items():
        assert old in first, (old, first)
        path = os.path.join(work, f"{name}.xml")
        with open(path, "w") as f:
            f.write(table.replace(first, first.replace(old, new)))
        out = os.path.join(work, f"packed_{name}.nc")
        r = run(KELMORA, "pack", source, out, "--products", path, status=1)
        assert "product surface_temperature" in r.stderr and reason in r.stderr, (name, r.stderr)
        assert not os.path.exists(out)
    # The table as written packs.
    run(KELMORA, "pack", source, os.path.join(work, "packed.nc"), "--products", source + ".xml",
        "-q")


def check_messages(work):
    g = os.path.join(work, "m.hdf")
    make(g)
    r = run(KELMORA, "convert", g, os.path.join(work, "m.nc"), "--jobs", "0", status=2)
    assert "--jobs: must be a whole number, 1 or more (not 0)" in r.stderr, r.stderr
    assert "1.79" not in r.stderr
    r = run(KELMORA, "convert", g, os.path.join(work, "m.nc"), "--deflate", "12", status=2)
    assert "must be a level from 0 to 9 (not 12)" in r.stderr, r.stderr
    assert "Granules packed at a time" in run(KELMORA, "pack", "--help").stdout
    # No rate for a run of no length, nor for info.
    r = run(KELMORA, "convert", g, os.path.join(work, "m.nc"))
    assert "1 of 1 granules converted, 0 failed" in r.stderr and "/min" not in r.stderr, r.stderr
    r = run(KELMORA, "info", g, os.path.join(work, "missing.nc"), status=1)
    assert "/min" not in r.stderr and "granules described" in r.stderr, r.stderr
    # A full disk (a size limit): the output, the dataset and the system's reason.
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))
    big = os.path.join(work, "big0.hdf")
    out = os.path.join(work, "full.nc")
    r = run(KELMORA, "convert", big, out, "--deflate", "0", status=1, preexec_fn=limit)
    assert f"cannot write " in r.stderr and f"to {out}" in r.stderr, r.stderr
    assert "File too large" in r.stderr, r.stderr
    # A folder that cannot be written: the system's reason.
    if shutil.which("setpriv") and os.geteuid() == 0:
        ro = os.path.join(work, "readonly")
        os.mkdir(ro, 0o555)
        os.chmod(work, 0o755)
        r = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KELMORA,
                "convert", g, os.path.join(ro, "m.nc"), status=1)
        assert f"cannot create {ro}/m.nc" in r.stderr and "Permission denied" in r.stderr, \
            r.stderr


def two_cores():
    """Runs the child on two of the cores this process may use (or the one it has)."""
    cores = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cores)


def peak_memory_mb(*args):
    """The peak resident memory of a command and its children, in MiB (a fresh interpreter
    counts only its own children).  The command runs on two cores: the chunks in flight and
    the buffers kept for reuse grow with the thread count and, on a loaded machine, with how
    far the writer runs ahead of the compressing threads (bounded, but by more than the
    margin below); on two cores they stay a few bands, and what is measured is whether the
    copy streams."""
    code = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    r = run(sys.executable, "-c", code, *args, preexec_fn=two_cores)
    return int(r.stdout) / 1024


def check_memory_does_not_grow_with_the_granule(work):
    sizes = {}
    for lines in (700, 4200):
        src = os.path.join(work, f"lines{lines}.hdf")
        make(src, lines, 1354, 6, 7)
        nc = os.path.join(work, f"lines{lines}.nc")
        sizes[lines] = (peak_memory_mb(KELMORA, "convert", src, nc, "-q"),
                        peak_memory_mb(KELMORA, "convert", nc, os.path.join(work, f"b{lines}.hdf"),
                                       "-q"))
        for p in (src, nc, os.path.join(work, f"b{lines}.hdf")):
            os.remove(p)
    print("peak MiB (HDF4 -> netCDF-4, back) by lines:", sizes)
    # Six times the lines (about 130 MB more data), a few bands more memory at most.
    for small, large in zip(sizes[700], sizes[4200]):
        assert large < small + 48, sizes


def main():
    work = tempfile.mkdtemp(prefix="kelmora_batches_")
    try:
        os.chdir(work)
        os.environ.pop("KELMORA_PRODUCT_TABLE", None)
        run(MAKE, os.path.join(work, "table"), 40, 30, 6)  # writes table.xml beside it
        os.environ["KELMORA_PRODUCT_TABLE"] = os.path.join(work, "table.xml")
        inputs = check_kill_and_resume(work)
        check_affinity(work, inputs)
        check_inputs_never_replaced(work)
        check_messages(work)
        check_memory_does_not_grow_with_the_granule(work)
        os.environ.pop("KELMORA_PRODUCT_TABLE")
        check_pack_tables(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("kelmora batches: kill and resume, affinity, inputs kept, pack tables, messages")


main()
