"""Shared fixtures of the Python tests: the library's C functions through ctypes (an
independent path to the same code, for equality checks), and small granule writers."""
import ctypes

import numpy as np
import pytest

import kelmora


class ProductInfo(ctypes.Structure):
    """The C productInfo record."""
    _fields_ = [("longName", ctypes.c_char_p), ("units", ctypes.c_char_p),
                ("standardName", ctypes.c_char_p), ("dataType", ctypes.c_char_p),
                ("productName", ctypes.c_char_p), ("productId", ctypes.c_int32),
                ("rank", ctypes.c_int32), ("fillValue", ctypes.c_double),
                ("validMin", ctypes.c_double), ("validMax", ctypes.c_double),
                ("scaleFactor", ctypes.c_double), ("addOffset", ctypes.c_double),
                ("flagValues", ctypes.c_char_p), ("flagMeanings", ctypes.c_char_p),
                ("reference", ctypes.c_char_p), ("comment", ctypes.c_char_p)]


CODE_TYPES = {"byte": (np.int8, "float2int8"), "ubyte": (np.uint8, "float2uint8"),
              "short": (np.int16, "float2int16"), "ushort": (np.uint16, "float2uint16")}


class CLib:
    """The packers and unscale_sds of the loaded libkelmora, called directly."""

    def __init__(self) -> None:
        # The extension has loaded the library already; this finds the same copy.
        self.lib = ctypes.CDLL("libkelmora.so.1")
        for dtype, fn in CODE_TYPES.values():
            f = getattr(self.lib, fn)
            f.restype = ctypes.c_void_p
            f.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                          ctypes.c_float, ctypes.c_float]
        self.lib.unscale_sds.restype = ctypes.POINTER(ctypes.c_float)
        self.lib.unscale_sds.argtypes = [ctypes.c_void_p, ctypes.POINTER(ProductInfo),
                                         ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]

    def pack(self, base: np.ndarray, product: kelmora.Product, start: int = 0,
             count: int = None, stride: int = 1) -> np.ndarray:
        """The packer of product's type over base (a contiguous float32 array)."""
        dtype, fn = CODE_TYPES[product.data_type]
        count = base.size if count is None else count
        ptr = getattr(self.lib, fn)(base.ctypes.data, start, count, stride,
                                    np.float32(product.scale_factor),
                                    np.float32(product.add_offset))
        return np.ctypeslib.as_array(ctypes.cast(ptr, ctypes.POINTER(np.ctypeslib.as_ctypes_type(dtype))),
                                     shape=(count,)).copy()

    def unpack(self, base: np.ndarray, product: kelmora.Product, start: int = 0,
               count: int = None, stride: int = 1) -> np.ndarray:
        info = ProductInfo(dataType=product.data_type.encode(),
                           productName=product.name.encode(), productId=product.product_id,
                           scaleFactor=product.scale_factor, addOffset=product.add_offset)
        count = base.size if count is None else count
        ptr = self.lib.unscale_sds(base.ctypes.data, ctypes.byref(info), start, count, stride)
        return np.ctypeslib.as_array(ptr, shape=(count,)).copy()


@pytest.fixture(scope="session")
def clib() -> CLib:
    return CLib()
