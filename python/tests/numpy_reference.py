"""The packing rule written as numpy expressions: the codes kelmora.pack must give, derived
independently of the library (also the benchmark's numpy baseline)."""
import numpy as np

# fill, max, min code of each packed type; the unsigned ones' lower bound is the offset.
LIMITS = {"byte": (np.int8, -128, 127, -127), "ubyte": (np.uint8, 255, 254, 0),
          "short": (np.int16, -32767, 32767, -32766), "ushort": (np.uint16, 65535, 65534, 0)}


def numpy_pack(values: np.ndarray, data_type: str, scale: float, offset: float) -> np.ndarray:
    dtype, fill, cmax, cmin = LIMITS[data_type]
    v = np.asarray(values, dtype=np.float32)
    s, o = np.float32(scale), np.float32(offset)
    upper = np.float32(cmax) * s + o
    lower = o if cmin == 0 else np.float32(cmin) * s + o
    with np.errstate(invalid="ignore", over="ignore"):
        t = (v - o) / s
        r = np.trunc(t)
        r = r + np.where(np.abs(t - r) >= np.float32(0.5), np.sign(t), np.float32(0))
        r = np.clip(r, cmin, cmax)
        r = np.where(v <= lower, np.float32(cmin), r)
        r = np.where(v >= upper, np.float32(cmax), r)
        r = np.where((v == np.float32(-32767.0)) | np.isnan(v), np.float32(fill), r)
    return r.astype(dtype)
