"""zip_to_hits: hit records from parallel columns."""
import math

import pytest

from brumel import zip_to_hits


def column(n, base):
    return [float(base + i) for i in range(n)]


@pytest.mark.parametrize("lengths, expected", [
    pytest.param((3, 3, 3), 3, id="equal"),
    pytest.param((3, 2, 5), 2, id="x-shortest"),
    pytest.param((1, 4, 4), 1, id="t-shortest"),
    pytest.param((4, 4, 2), 2, id="y-shortest"),
    pytest.param((0, 3, 3), 0, id="t-empty"),
    pytest.param((3, 0, 3), 0, id="x-empty"),
    pytest.param((3, 3, 0), 0, id="y-empty"),
    pytest.param((0, 0, 0), 0, id="all-empty"),
])
def test_shortest_column_wins(lengths, expected):
    lt, lx, ly = lengths
    out = zip_to_hits(column(lt, 0), column(lx, 100), column(ly, 200))
    assert out == [
        {"t": float(i), "x": float(100 + i), "y": float(200 + i), "as_": {}}
        for i in range(expected)
    ]


@pytest.mark.parametrize("flags, expected", [
    pytest.param([5, 6, 7], [5, 6, 7], id="equal"),
    pytest.param([5], [5], id="shorter"),
    pytest.param([5, 6, 7, 8, 9], [5, 6, 7], id="longer"),
    pytest.param([], [], id="empty"),
    pytest.param([0, -1, -2**31], [0, -1, -2**31], id="zero-and-negative"),
    pytest.param([2**31 - 1] * 3, [2**31 - 1] * 3, id="max"),
])
def test_flag_column(flags, expected):
    out = zip_to_hits(column(3, 0), column(3, 10), column(3, 20), flags)
    assert [rec["flag"] for rec in out] == expected
    assert [rec["t"] for rec in out] == column(len(expected), 0)


def test_three_columns_give_no_flag():
    (rec,) = zip_to_hits([1.0], [2.0], [3.0])
    assert list(rec) == ["t", "x", "y", "as_"]
    assert rec["as_"] == {}


def test_four_columns_add_flag():
    (rec,) = zip_to_hits([1.0], [2.0], [3.0], [0])
    assert rec == {"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}, "flag": 0}
    assert list(rec) == ["t", "x", "y", "as_", "flag"]


def test_ints_come_back_as_floats():
    out = zip_to_hits([1, 2], [3, -4], [0, 5], [1, 2])
    assert [(r["t"], r["x"], r["y"]) for r in out] == [(1.0, 3.0, 0.0), (2.0, -4.0, 5.0)]
    assert all(type(r[k]) is float for r in out for k in "txy")
    assert all(type(r["flag"]) is int for r in out)


@pytest.mark.parametrize("value", [
    pytest.param(math.inf, id="inf"),
    pytest.param(-math.inf, id="-inf"),
    pytest.param(-0.0, id="-0.0"),
    pytest.param(5e-324, id="denormal"),
    pytest.param(1.7976931348623157e308, id="max"),
])
def test_extreme_values_pass_through(value):
    (rec,) = zip_to_hits([value], [value], [value])
    for k in "txy":
        assert rec[k] == value
        assert math.copysign(1.0, rec[k]) == math.copysign(1.0, value)


def test_nan_passes_through():
    (rec,) = zip_to_hits([math.nan], [0.0], [math.nan])
    assert math.isnan(rec["t"]) and math.isnan(rec["y"])
    assert rec["x"] == 0.0


@pytest.mark.parametrize("flag", [
    pytest.param(2**31, id="above-max"),
    pytest.param(-2**31 - 1, id="below-min"),
])
def test_flag_out_of_range_is_rejected(flag):
    # The bad value sits past the shortest column, but the whole column converts first.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zip_to_hits([1.0], [1.0], [1.0], [1, flag])
