"""Failures raise exceptions and never end the interpreter: each case that ends the process
in the library's described mode runs in a fresh interpreter, which must raise the expected
exception, print nothing of the library's, and carry on."""
import errno
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import kelmora

SETUP = """
import numpy as np, kelmora, os, sys
d = sys.argv[1]
def granule(path, fmt="netcdf4"):
    with kelmora.create(path, fmt) as f:
        f.define_dim("x", 4)
        f.define("v", np.int16, ("x",))[...] = 1
    return path
"""

# (case, code that fails, the exception expected).  Cases through the kelmora._core
# functions reach the library without the package's own checks.
CASES = [
    ("product missing from the table", "kelmora.product('nope')",
     "ProductNotFoundError"),
    ("creating a product the table lacks",
     "f = kelmora.create(d + '/a.nc'); f.define_dim('x', 3); f.create_product('nope', ('x',))",
     "ProductNotFoundError"),
    ("creating over an undefined dimension",
     "f = kelmora.create(d + '/a.nc'); f.create_product('surface_temperature', ('a', 'b'))",
     "Error"),
    ("opening a missing file", "kelmora.open(d + '/missing.nc')", "MissingFileError"),
    ("opening a file of neither format",
     "open(d + '/junk.nc', 'w').write('junk'); kelmora.open(d + '/junk.nc')", "FileError"),
    ("writing to a read-only file", "kelmora.open(granule(d + '/g.nc'))['v'][0] = 2",
     "FileError"),
    ("writing beyond a fixed dimension",
     "f = kelmora.create(d + '/a.nc'); f.define_dim('x', 2); f.define('v', 'short', ('x',))[2] = 1",
     "IndexError"),
    ("a product record of an unknown type", "kelmora.pack([1.0], kelmora.Product('p', 'half'))",
     "ValueError"),
    ("a malformed product table",
     "open(d + '/t.xml', 'w').write('<productTable><product'); "
     "os.environ['KELMORA_PRODUCT_TABLE'] = d + '/t.xml'; kelmora.product('sst')",
     "TableError"),
    ("a missing product table",
     "os.environ['KELMORA_PRODUCT_TABLE'] = d + '/none.xml'; kelmora.product('sst')",
     "TableError"),
    ("the product list of a missing file", "kelmora._core.product_list(d + '/missing.nc')",
     "FileError"),
    ("the product list of a file of neither format",
     "open(d + '/junk', 'w').write('junk'); kelmora._core.product_list(d + '/junk')",
     "FileError"),
    ("opening a truncated HDF4 file",
     "p = granule(d + '/t.hdf', 'hdf4'); os.truncate(p, 200); kelmora.open(p)", "FileError"),
    ("a library creation over undefined dimensions",
     "f = kelmora.create(d + '/a.nc'); "
     "kelmora._core.create_product(f._handle, 0, 'surface_temperature', [2, 3], ['a', 'b'])",
     "Error"),
    ("a library write to a read-only file",
     "h = kelmora._core.open(granule(d + '/g.nc')); "
     "kelmora._core.write(h, 'v', [0], np.zeros(1, np.int16))", "DatasetError"),
    ("a library write beyond the dimension",
     "f = kelmora.create(d + '/a.nc'); f.define_dim('x', 2); f.define('v', 'short', ('x',)); "
     "kelmora._core.write(f._handle, 'v', [5], np.zeros(1, np.int16))", "DatasetError"),
]


@pytest.mark.parametrize("case,code,expected", CASES, ids=[c[0] for c in CASES])
def test_failure_raises_and_the_interpreter_goes_on(tmp_path, case, code, expected):
    script = SETUP + textwrap.dedent(f"""
    try:
        {code}
    except Exception as exc:
        print("raised", type(exc).__name__, isinstance(exc, (kelmora.Error, IndexError,
                                                            ValueError)))
        print("message", exc)
    else:
        print("nothing raised")
    # The library still works afterwards.
    os.environ.pop("KELMORA_PRODUCT_TABLE", None)
    os.environ.update(KELMORA_PRODUCT_TABLE=sys.argv[2])
    assert kelmora.product("surface_temperature").data_type == "short"
    granule(d + "/after.hdf", "hdf4")
    print("alive")
    """)
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path),
                          os.environ["KELMORA_PRODUCT_TABLE"]],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
    lines = run.stdout.splitlines()
    assert f"raised {expected} True" in lines, run.stdout
    assert lines[-1] == "alive"
    # The library's messages are the exceptions' texts, not output.
    assert not any(line.startswith("-E- ") for line in lines), run.stdout
    assert "-E- " not in run.stderr, run.stderr


@pytest.mark.parametrize("where", ["missing.nc", "no_such_dir/missing.hdf"])
def test_missing_file_is_a_file_not_found_error(tmp_path, where):
    path = tmp_path / where
    with pytest.raises(FileNotFoundError) as info:
        kelmora.open(path)
    exc = info.value
    assert isinstance(exc, kelmora.FileError) and isinstance(exc, kelmora.Error)
    assert (exc.errno, exc.filename) == (errno.ENOENT, str(path))
    assert str(exc) == f"[Errno {errno.ENOENT}] {os.strerror(errno.ENOENT)}: '{path}'"


def test_library_message_is_the_exception_text(tmp_path, monkeypatch):
    table = tmp_path / "t.xml"
    table.write_text("<productTable><product name='a'><dataType>short</dataType>"
                     "<rank>7</rank></product></productTable>")
    monkeypatch.setenv("KELMORA_PRODUCT_TABLE", str(table))
    with pytest.raises(kelmora.TableError) as info:
        kelmora.product("a")
    assert str(info.value).startswith("-E- ") and str(table) in str(info.value)


def test_library_warnings_are_python_warnings():
    values = np.arange(3, dtype=np.float32)
    p = kelmora.product("chlorophyll_concentration")
    with pytest.warns(kelmora.KelmoraWarning, match="Stubbornly refusing to scale"):
        kelmora.pack(values, p)
    with warnings.catch_warnings():
        warnings.simplefilter("error", kelmora.KelmoraWarning)
        with pytest.raises(kelmora.KelmoraWarning):
            kelmora.pack(values, p)
    # Nothing of the refused warning is left over for the next call.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert kelmora.pack(values, kelmora.product("surface_temperature")).dtype == np.int16
