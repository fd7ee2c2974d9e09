"""Product records: the table's fields, catalogue keys, records made by hand, pickling."""
import pickle

import pytest

import kelmora

KEYED_TABLE = """<?xml version="1.0"?>
<productTable>
  <product name="sst" id="11"><dataType>short</dataType><scaleFactor>0.01</scaleFactor>
    <longName>plain</longName></product>
  <product name="sst" id="12" key="7"><dataType>ushort</dataType><rank>3</rank>
    <longName>for key 7</longName><units>K</units><flagValues>1,2</flagValues>
    <flagMeanings>a b</flagMeanings><comment>c</comment></product>
</productTable>
"""


def test_table_record_fields():
    p = kelmora.product("surface_temperature")
    assert (p.name, p.data_type, p.product_id, p.rank) == ("surface_temperature", "short", 1, 2)
    assert (p.scale_factor, p.add_offset, p.fill_value) == (0.005, 0.0, -32767.0)
    assert (p.valid_min, p.valid_max) == (-2.0, 45.0)
    assert p.long_name == "Sea Surface Temperature"
    assert p.units == "degree_Celsius" and p.standard_name == "sea_surface_temperature"
    assert p.flag_values is None and p.comment is None
    assert p.dtype.name == "int16"


def test_catalogue_key_prefers_its_own_record(tmp_path, monkeypatch):
    table = tmp_path / "table.xml"
    table.write_text(KEYED_TABLE)
    monkeypatch.setenv("KELMORA_PRODUCT_TABLE", str(table))
    plain, keyed = kelmora.product("sst"), kelmora.product("sst", key=7)
    assert (plain.product_id, plain.data_type, plain.long_name) == (11, "short", "plain")
    assert plain.units is None and plain.rank == 2
    assert (keyed.product_id, keyed.data_type, keyed.rank, keyed.units) == (12, "ushort", 3, "K")
    assert (keyed.flag_values, keyed.flag_meanings, keyed.comment) == ("1,2", "a b", "c")
    assert kelmora.product("sst", key=3).product_id == 11
    with pytest.raises(kelmora.ProductNotFoundError, match="surface_temperature not found"):
        kelmora.product("surface_temperature")


def test_missing_product_is_a_key_error():
    with pytest.raises(KeyError) as info:
        kelmora.product("no_such_product")
    assert isinstance(info.value, kelmora.Error)
    assert str(info.value) == "no_such_product not found in XML product table"


def test_hand_made_records_are_checked_and_survive_pickling():
    p = kelmora.Product("x", "ubyte", scale_factor=0.5, add_offset=-1.0, units="m",
                        flag_meanings="a b", rank=1)
    q = pickle.loads(pickle.dumps(p))
    for field in ("name", "data_type", "scale_factor", "add_offset", "units", "flag_meanings",
                  "flag_values", "rank", "fill_value", "valid_min", "valid_max"):
        assert getattr(q, field) == getattr(p, field), field
    with pytest.raises(ValueError, match="data type 'shorts'"):
        kelmora.Product("x", "shorts")
    with pytest.raises(ValueError, match="rank"):
        kelmora.Product("x", "short", rank=4)
