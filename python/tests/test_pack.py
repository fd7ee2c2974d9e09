"""kelmora.pack and kelmora.unpack: the same codes and values as the library's C functions
on the same inputs, whatever the array's layout, and the packing rule itself."""
import numpy as np
import pytest

import kelmora
from numpy_reference import numpy_pack

# Packed products: the table's, and hand-made ones with an offset and awkward scales.
PRODUCTS = [
    ("surface_temperature", None),
    ("aerosol_optical_thickness", None),
    ("cloud_fraction", None),
    ("angstrom_exponent", None),
    (None, kelmora.Product("offset_short", "short", scale_factor=0.01, add_offset=-20.0)),
    (None, kelmora.Product("tiny_byte", "byte", scale_factor=1e-3, add_offset=0.1)),
    (None, kelmora.Product("coarse_ushort", "ushort", scale_factor=3.0, add_offset=7.0)),
]


def products():
    return [kelmora.product(n) if n else p for n, p in PRODUCTS]


def special_values(p: kelmora.Product) -> np.ndarray:
    """Values at and around every boundary of the rule: fill marker, NaN, infinities, the
    code range's ends and halfway points between codes."""
    s, o = np.float32(p.scale_factor), np.float32(p.add_offset)
    codes = np.array([-128, -127, -1, 0, 1, 126, 127, 254, 255, 32766, 32767, 65534, 65535],
                     dtype=np.float32)
    at = codes * s + o
    half = (codes + np.float32(0.5)) * s + o
    near = np.concatenate([np.nextafter(at, np.float32(np.inf)),
                           np.nextafter(at, np.float32(-np.inf)),
                           np.nextafter(half, np.float32(np.inf)),
                           np.nextafter(half, np.float32(-np.inf))])
    fixed = np.array([-32767.0, np.nan, np.inf, -np.inf, 0.0, -0.0, 1e30, -1e30],
                     dtype=np.float32)
    return np.concatenate([fixed, at, half, near]).astype(np.float32)


def field(n: int, p: kelmora.Product, seed: int = 1) -> np.ndarray:
    """n values spread over (and a little beyond) the product's code range, some missing."""
    rng = np.random.default_rng(seed)
    span = {"byte": 260, "ubyte": 260, "short": 66000, "ushort": 66000}[p.data_type]
    low = -0.02 * span if p.data_type.startswith("u") else -0.51 * span
    v = (rng.uniform(low, low + span, n) * p.scale_factor + p.add_offset).astype(np.float32)
    v[rng.integers(0, n, n // 50)] = -32767.0
    return v


@pytest.mark.parametrize("p", products(), ids=lambda p: p.name)
def test_codes_equal_the_c_packer_and_the_rule(clib, p):
    values = np.concatenate([special_values(p), field(2_100_003, p)])
    codes = kelmora.pack(values, p)
    assert codes.dtype == p.dtype and codes.shape == values.shape
    np.testing.assert_array_equal(codes, clib.pack(values, p))
    np.testing.assert_array_equal(codes, numpy_pack(values, p.data_type, p.scale_factor,
                                                    p.add_offset))


@pytest.mark.parametrize("p", products(), ids=lambda p: p.name)
def test_values_equal_unscale_sds(clib, p):
    codes = kelmora.pack(field(2_100_001, p, seed=2), p)
    edge = np.iinfo(p.dtype)
    codes = np.concatenate([np.array([edge.min, edge.max, 0], dtype=p.dtype), codes])
    values = kelmora.unpack(codes, p, missing=None)
    assert values.dtype == np.float32 and values.shape == codes.shape
    np.testing.assert_array_equal(values, clib.unpack(codes, p))


@pytest.mark.parametrize("p", products() + [
    kelmora.Product("own_fill", "short", scale_factor=0.5, fill_value=-1),
    kelmora.Product("fill_beyond_codes", "ushort", scale_factor=2.0, fill_value=1e9),
    kelmora.Product("float_fill", "float", scale_factor=2.0),
], ids=lambda p: p.name)
def test_missing_pixels_unpack_as_nan(clib, p):
    """NaN exactly where the stored value is the product's fill value (or, when the stored
    type cannot hold that, the code that pack gives missing values), unscale_sds's value
    everywhere else; missing=x puts x there instead."""
    if p.data_type == "float":
        stored = np.array([0.5, -32767.0, 3.0, -32767.0], dtype=np.float32)
    else:
        stored = kelmora.pack(field(100_003, p, seed=8), p)
        stored[:3] = np.iinfo(p.dtype).min, np.iinfo(p.dtype).max, -1 if p.dtype.kind == "i" else 1
    fill = p.fill_value
    if p.dtype.kind != "f" and not (fill == int(fill) and
                                    np.iinfo(p.dtype).min <= fill <= np.iinfo(p.dtype).max):
        fill = kelmora.pack(np.float32([-32767.0]), p)[0]  # the code of a missing value
    missing = stored == fill
    assert missing.any() and not missing.all()
    exact = clib.unpack(stored, p)
    values = kelmora.unpack(stored, p)
    assert np.isnan(values[missing]).all()
    np.testing.assert_array_equal(values[~missing], exact[~missing])
    # A strided view of the same codes: the same positions.
    np.testing.assert_array_equal(kelmora.unpack(stored[::-3], p), values[::-3])
    marked = kelmora.unpack(stored, p, missing=-999.0)
    assert (marked[missing] == -999.0).all()
    np.testing.assert_array_equal(marked[~missing], exact[~missing])


def test_float_products_unpack_like_unscale_sds(clib):
    p = kelmora.Product("scaled_float", "float", scale_factor=0.5, add_offset=3.0)
    stored = np.array([0.0, 1.0, -32767.0, 1e-7, np.inf], dtype=np.float32)
    np.testing.assert_array_equal(kelmora.unpack(stored, p, missing=None), clib.unpack(stored, p))
    # Stored floats of another width are taken as float32 values first.
    np.testing.assert_array_equal(kelmora.unpack(stored.astype(np.float64), p, missing=None),
                                  clib.unpack(stored, p))


# Layouts: (description, function of a 2-D C-contiguous float32 array giving the input).
LAYOUTS = [
    ("contiguous", lambda a: a),
    ("flat", lambda a: a.ravel()),
    ("fortran", lambda a: np.asfortranarray(a)),
    ("every third", lambda a: a.ravel()[::3]),
    ("every other", lambda a: a.ravel()[1::2]),
    ("reversed", lambda a: a.ravel()[::-1]),
    ("column", lambda a: a[:, 5]),
    ("rows and columns stepped", lambda a: a[::2, ::-3]),
    ("transposed", lambda a: a.T),
    ("3-d view", lambda a: a.reshape(6, -1, 10)[1:5, ::2, 3:]),
    ("float64", lambda a: a.astype(np.float64)),
    ("big-endian", lambda a: a.astype(">f4")),
    ("misaligned", lambda a: np.frombuffer(b"\0" + a.tobytes(), dtype=np.float32, offset=1,
                                           count=a.size)),
    ("0-d", lambda a: a[3, 4].reshape(())),
    ("empty", lambda a: a[:0]),
]


@pytest.mark.parametrize("name,layout", LAYOUTS, ids=[n for n, _ in LAYOUTS])
def test_any_layout_packs_as_its_contiguous_copy(name, layout):
    p = kelmora.product("surface_temperature")
    base = field(6 * 400_000, p, seed=3).reshape(6 * 400, 1000)
    view = layout(base)
    codes = kelmora.pack(view, p)
    assert codes.shape == view.shape and codes.flags.c_contiguous
    np.testing.assert_array_equal(codes, kelmora.pack(np.ascontiguousarray(view, np.float32), p))
    back = kelmora.unpack(codes[..., ::-1] if codes.ndim else codes, p)
    expected = kelmora.unpack(np.ascontiguousarray(codes[..., ::-1] if codes.ndim else codes), p)
    np.testing.assert_array_equal(back, expected)


def test_strided_view_is_the_c_packers_stride(clib):
    """A strided view reads the values the C packer reads with that stride argument (runs
    longer than one library call included)."""
    p = kelmora.product("aerosol_optical_thickness")
    base = field(4_500_000, p, seed=4)
    for start, stride in ((7, 5), (len(base) - 1, -2)):
        view = base[start::stride]
        np.testing.assert_array_equal(kelmora.pack(view, p),
                                      clib.pack(base, p, start=start, count=len(view),
                                                stride=stride))
    codes = kelmora.pack(base, p)
    np.testing.assert_array_equal(kelmora.unpack(codes[1::2], p, missing=None),
                                  clib.unpack(codes, p, start=1, count=len(codes[1::2]),
                                              stride=2))


def test_results_are_arrays_of_their_own():
    """Each result owns its memory: later calls (which reuse the library's buffers) leave
    earlier results alone, and the input is not written."""
    p = kelmora.product("surface_temperature")
    a, b = field(50_000, p, seed=5), field(50_000, p, seed=6)
    a_before = a.copy()
    ca = kelmora.pack(a, p)
    ca_before = ca.copy()
    cb = kelmora.pack(b, p)
    va = kelmora.unpack(ca, p)
    va_before = va.copy()
    kelmora.unpack(cb, p)
    np.testing.assert_array_equal(ca, ca_before)
    np.testing.assert_array_equal(va, va_before)
    np.testing.assert_array_equal(a, a_before)
    assert ca.base is None or ca.base is not cb.base


def test_unscaled_products_pass_through():
    """float, int and double products are not packed (the library says so): the values come
    back as float32, the very array when it already is one."""
    values = np.arange(5, dtype=np.float32)
    for name in ("chlorophyll_concentration", "pixel_count", "scan_time"):
        with pytest.warns(kelmora.KelmoraWarning, match="-W- "):
            out = kelmora.pack(values, kelmora.product(name))
        assert out is values


def test_unpack_refuses_mismatched_codes():
    p = kelmora.product("surface_temperature")
    with pytest.raises(TypeError, match="int16"):
        kelmora.unpack(np.zeros(4, dtype=np.uint8), p)
    with pytest.raises(TypeError, match="unscaled"):
        kelmora.unpack(np.zeros(4, dtype=np.int32), kelmora.product("pixel_count"))

