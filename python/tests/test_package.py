"""The package itself: its public names, its version, the thread setting."""
import ctypes
import importlib.metadata

import pytest

import kelmora


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL("libkelmora.so.1")  # the copy the extension loaded
    lib.kelmoraVersion.restype = ctypes.c_char_p
    lib.kelmoraSetThreads.restype = ctypes.c_int32
    lib.kelmoraSetThreads.argtypes = [ctypes.c_int32]
    return lib


def test_version_is_the_librarys_and_the_installed_metadata(lib):
    assert kelmora.__version__ == lib.kelmoraVersion().decode()
    assert importlib.metadata.version("kelmora") == kelmora.__version__


def test_public_namespace_is_all_and_nothing_else():
    public = {n for n in dir(kelmora) if not n.startswith("_")}
    assert public - {"batch", "xarray_backend"} == set(kelmora.__all__)
    for name in kelmora.__all__:
        assert getattr(kelmora, name) is not None, name


def test_set_threads_reaches_the_library_and_returns_the_previous_setting(lib):
    before = kelmora.set_threads(3)
    try:
        assert before >= 0
        assert lib.kelmoraSetThreads(5) == 3
        assert kelmora.set_threads(0) == 5
        with pytest.raises(ValueError):
            kelmora.set_threads(-1)
        assert kelmora.set_threads(0) == 0
    finally:
        kelmora.set_threads(before)
