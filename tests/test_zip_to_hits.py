"""zip_to_hits: hit records from parallel columns."""
import math

import pytest

from brumel import zip_to_hits
from forms import canon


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


# --- columns from NumPy and pandas: read by position ---------------------

np = pytest.importorskip("numpy")
pd = pytest.importorskip("pandas")


def frame():
    return pd.DataFrame({"t": [3.0, 1.0, 2.0, 5.0], "x": [0.3, 0.1, 0.2, 0.5],
                         "y": [-3.0, -1.0, -2.0, -5.0], "flag": [3, 1, 2, 5]})


@pytest.mark.parametrize("select", [
    pytest.param(lambda df: df, id="as-made"),
    pytest.param(lambda df: df.sort_values("t"), id="sorted"),
    pytest.param(lambda df: df[df["t"] > 1.5], id="filtered"),
    pytest.param(lambda df: df.set_index(pd.Index(["a", "b", "c", "d"])), id="str-index"),
    pytest.param(lambda df: df.sort_values("t").astype({"flag": "int32"}), id="int32-flags"),
])
def test_dataframe_columns_pair_by_position(select):
    df = select(frame())
    out = zip_to_hits(df["t"], df["x"], df["y"], df["flag"])
    assert out == zip_to_hits(list(df["t"]), list(df["x"]), list(df["y"]), list(df["flag"]))
    assert [(h["t"], h["flag"]) for h in out] == list(zip(df["t"], df["flag"]))
    assert zip_to_hits(df["t"], df["x"], df["y"]) == [
        {k: v for k, v in h.items() if k != "flag"} for h in out]


VALUES = [1.5, -0.0, math.inf, 2.0**-1074, 3.0]


@pytest.mark.parametrize("make", [
    pytest.param(lambda v: np.array(v), id="float64"),
    pytest.param(lambda v: np.array(v, dtype=">f8"), id="float64-big-endian"),
    pytest.param(lambda v: np.array(v * 2)[::2], id="float64-strided"),
    pytest.param(lambda v: np.array(v, dtype=np.float32), id="float32"),
    pytest.param(lambda v: np.array(v, dtype=object), id="object"),
    pytest.param(lambda v: np.ma.array(v, mask=[0, 1, 0, 0, 0]), id="masked"),
    pytest.param(lambda v: np.array([v])[0], id="row-of-2d"),
    pytest.param(lambda v: memoryview(np.array(v)), id="memoryview"),
    pytest.param(lambda v: __import__("array").array("d", v), id="array.array"),
])
@pytest.mark.filterwarnings("ignore:Warning. converting a masked element:UserWarning")
def test_float_column_from_buffer_like(make):
    column = make(VALUES)
    expected = zip_to_hits([float(v) for v in column], VALUES, VALUES)
    assert canon(zip_to_hits(column, VALUES, VALUES)) == canon(expected)


@pytest.mark.parametrize("dtype", ["int32", "int64", "int8", "uint16", ">i4"])
def test_flag_column_from_int_array(dtype):
    flags = np.array([0, -1, 7, 2**31 - 1, -2**31], dtype="int64")
    flags = flags[np.iinfo(dtype).min <= flags].astype(dtype)
    out = zip_to_hits([0.0] * 5, [0.0] * 5, [0.0] * 5, flags)
    assert [h["flag"] for h in out] == [int(f) for f in flags]
    assert all(type(h["flag"]) is int for h in out)


@pytest.mark.parametrize("args", [
    pytest.param(lambda: ([1.0], [1.0], [1.0], np.array([1.0])), id="float64-flags"),
    pytest.param(lambda: ([1.0], [1.0], [1.0], np.array([2**31])), id="int64-flag-too-big"),
    pytest.param(lambda: ([1.0], [1.0], [1.0], np.array([1], dtype=np.uint32) * 2**31),
                 id="uint32-flag-too-big"),
    pytest.param(lambda: (np.zeros((2, 2)), [1.0], [1.0]), id="2d-column"),
    pytest.param(lambda: (np.array(["1.0"]), [1.0], [1.0]), id="str-array"),
    pytest.param(lambda: (np.float64(1.0), [1.0], [1.0]), id="scalar"),
])
def test_arrays_rejected_as_their_lists_are(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zip_to_hits(*args())
    listed = [a.tolist() if isinstance(a, np.ndarray) else a for a in args()]
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zip_to_hits(*listed)


def test_column_by_label_would_mispair():
    # A sequence whose [i] isn't its i-th item (a pandas Series looks i up as a label):
    # only iteration gives the order. (A list's [i] is its i-th item: test_parameters.py.)
    class Reversed:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[-1 - i]

        def __iter__(self):
            return iter(self.items)

    assert [h["t"] for h in zip_to_hits(Reversed([1.0, 2.0]), [0.0] * 2, [0.0] * 2)] == [1.0, 2.0]
