"""Conversions of plain parameters: floats, ints, strings, lists, sets."""
import fractions

import pytest

import brumel
from hostile import FloatSub, HashableBytearray, Idx, ReversedList, ReversedTuple
from records import analysis


HITS = [
    {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"k": analysis(1.0, ke=1.0)}},
    {"t": 2.0, "x": 0.0, "y": 0.0, "as_": {"k": analysis(2.0, ke=1.0)}},
]
# "k" has the smaller square sum, so only a white list makes "j" win.
CHOICE = {"comb": [], "as_": {"k": analysis(1.0, ke=1.0), "j": analysis(5.0, ke=1.0)}}


class FloatLike:
    def __float__(self):
        return 2.5


class IntLike:
    def __int__(self):
        return 3


def reject(call, *args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(*args)


# --- float ---------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    pytest.param(1.5, 1.5, id="float"),
    pytest.param(FloatSub(2.5), 2.5, id="float-subclass"),
    pytest.param(3, 3.0, id="int"),
    pytest.param(True, 1.0, id="bool"),
    pytest.param(FloatLike(), 2.5, id="has-__float__"),
    pytest.param(fractions.Fraction(1, 4), 0.25, id="fraction"),
])
def test_float_accepts(value, expected):
    (rec,) = brumel.zip_to_hits([value], [0.0], [0.0])
    assert type(rec["t"]) is float
    assert rec["t"] == expected


@pytest.mark.parametrize("value", [
    pytest.param("1.0", id="str"),
    pytest.param(None, id="None"),
    pytest.param(object(), id="object"),
    pytest.param(1j, id="complex"),
])
def test_float_rejects(value):
    reject(brumel.zip_to_hits, [value], [0.0], [0.0])


# --- int -----------------------------------------------------------------

@pytest.mark.parametrize("value, expected", [
    pytest.param(7, 7, id="int"),
    pytest.param(True, 1, id="bool"),
    pytest.param(Idx(3), 3, id="has-__index__"),
    pytest.param(IntLike(), 3, id="has-__int__"),
    pytest.param(fractions.Fraction(6, 2), 3, id="fraction"),
    pytest.param(2**31 - 1, 2**31 - 1, id="max"),
    pytest.param(-2**31, -2**31, id="min"),
])
def test_int_accepts_flag(value, expected):
    (rec,) = brumel.zip_to_hits([0.0], [0.0], [0.0], [value])
    assert rec["flag"] == expected


@pytest.mark.parametrize("r, count", [
    pytest.param(2, 1, id="int"),
    pytest.param(True, 2, id="bool"),
    pytest.param(type("Two", (), {"__index__": lambda self: 2})(), 1, id="has-__index__"),
])
def test_int_accepts_r(r, count):
    assert len(brumel.combine(HITS, r)) == count


INT_SITES = {
    "flag": lambda v: brumel.zip_to_hits([0.0], [0.0], [0.0], [v]),
    "r": lambda v: brumel.combine(HITS, v),
}


@pytest.fixture(params=sorted(INT_SITES))
def int_site(request):
    return INT_SITES[request.param]


@pytest.mark.parametrize("value", [
    pytest.param(3.0, id="integral-float"),
    pytest.param(FloatSub(2.0), id="float-subclass"),
    pytest.param(2**31, id="above-max"),
    pytest.param(-2**31 - 1, id="below-min"),
    pytest.param(None, id="None"),
    pytest.param("2", id="str"),
])
def test_int_rejects(int_site, value):
    reject(int_site, value)


def test_int_rejects_numpy_float(int_site):
    numpy = pytest.importorskip("numpy")
    reject(int_site, numpy.float64(2.0))


# --- str: white-list elements and "as_" keys -----------------------------

@pytest.mark.parametrize("record, white_list, key", [
    pytest.param(CHOICE, {"j"}, "j", id="str"),
    pytest.param(CHOICE, {b"j"}, "j", id="bytes"),
    pytest.param({"comb": [], "as_": {"é": analysis(1.0, ke=1.0)}}, {b"\xc3\xa9"}, "é",
                 id="str-is-utf8"),
])
def test_white_list_element_accepts(record, white_list, key):
    assert list(brumel.as_minsqsum(record, white_list)["as_"]) == [key]


@pytest.mark.parametrize("element", [
    pytest.param("\ud800", id="no-utf8"),
    pytest.param(HashableBytearray(b"j"), id="bytearray"),
    pytest.param(1, id="int"),
    pytest.param(None, id="None"),
])
def test_white_list_element_rejects(element):
    reject(brumel.as_minsqsum, CHOICE, {element})


def test_as_key_accepts_bytes():
    hit = dict(HITS[0], as_={b"k": analysis(1.0, ke=1.0)})
    (out,) = brumel.combine([hit], 1)
    assert list(out["as_"]) == ["k"]


@pytest.mark.parametrize("key", [
    pytest.param("\ud800", id="no-utf8"),
    pytest.param(HashableBytearray(b"k"), id="bytearray"),
    pytest.param(1, id="int"),
])
def test_as_key_rejects(key):
    hit = dict(HITS[0], as_={key: analysis(1.0, ke=1.0)})
    reject(brumel.combine, [hit], 1)


# --- set -----------------------------------------------------------------

class StrSet(set):
    pass


@pytest.mark.parametrize("white_list", [
    pytest.param({"j"}, id="set"),
    pytest.param(StrSet({"j"}), id="set-subclass"),
    pytest.param(frozenset({"j"}), id="frozenset"),
])
def test_set_accepts(white_list):
    assert list(brumel.as_minsqsum(CHOICE, white_list)["as_"]) == ["j"]


@pytest.mark.parametrize("white_list", [
    pytest.param(["j"], id="list"),
    pytest.param(("j",), id="tuple"),
    pytest.param({"j": 1}, id="dict"),
    pytest.param("j", id="str"),
    pytest.param(None, id="None"),
])
def test_set_rejects(white_list):
    reject(brumel.as_minsqsum, CHOICE, white_list)
    reject(brumel.combine, HITS, 2, white_list)


# --- list ----------------------------------------------------------------

@pytest.mark.parametrize("column", [
    pytest.param([0, 1, 2], id="list"),
    pytest.param((0, 1, 2), id="tuple"),
    pytest.param(range(3), id="range"),
])
def test_list_accepts_column(column):
    out = brumel.zip_to_hits(column, column, column, column)
    assert [(rec["t"], rec["flag"]) for rec in out] == [(0.0, 0), (1.0, 1), (2.0, 2)]


def test_list_accepts_tuple_of_hits():
    assert brumel.combine(tuple(HITS), 2) == brumel.combine(HITS, 2)


LIST_SITES = {
    "t": lambda v: brumel.zip_to_hits(v, [0.0], [0.0]),
    "flag": lambda v: brumel.zip_to_hits([0.0], [0.0], [0.0], v),
    "hits": lambda v: brumel.combine(v, 1),
    "records": lambda v: brumel.filter_duphits(v),
}


@pytest.fixture(params=sorted(LIST_SITES))
def list_site(request):
    return LIST_SITES[request.param]


@pytest.mark.parametrize("make", [
    pytest.param(lambda: {0: 1}, id="dict"),
    pytest.param(lambda: {1}, id="set"),
    pytest.param(lambda: (v for v in [1]), id="generator"),
    pytest.param(lambda: iter([1]), id="iterator"),
    pytest.param(lambda: "", id="empty-str"),
    pytest.param(lambda: "ab", id="str"),
    pytest.param(lambda: b"", id="empty-bytes"),
    pytest.param(lambda: b"\x01", id="bytes"),
    pytest.param(lambda: None, id="None"),
])
def test_list_rejects(list_site, make):
    reject(list_site, make())


def test_one_bad_element_rejects_column():
    reject(brumel.zip_to_hits, [1.0, "x", 2.0], [0.0] * 3, [0.0] * 3)


class Lying:
    """A sequence whose len() and iteration disagree."""

    def __init__(self, length, items):
        self.length, self.items, self.read = length, items, 0

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        raise AssertionError("read by index")

    def __iter__(self):
        for item in self.items:
            self.read += 1
            yield item


@pytest.mark.parametrize("site, element", [
    pytest.param("t", 1.0, id="column"),
    pytest.param("hits", HITS[0], id="hits"),
    pytest.param("records", {"comb": [HITS[0]]}, id="records"),
])
def test_list_reads_as_many_items_as_len_gives(site, element):
    call = LIST_SITES[site]
    longer = Lying(2, [element] * 5)
    assert call(longer) == call([element] * 2)
    assert longer.read == 2  # the rest is never asked for
    with pytest.raises(IndexError, match="ended after 1 of the 3 items"):
        call(Lying(3, [element]))


# A list or tuple subclass is read as seq[i], through its own __getitem__, never its
# __iter__ (it was read through its iterator).
ORDERED_SITES = {
    "column": (lambda v: brumel.zip_to_hits(v, v, v), [1.0, 2.0, 3.0]),
    "flags": (lambda v: brumel.zip_to_hits([0.0] * 3, [0.0] * 3, [0.0] * 3, v), [1, 2, 3]),
    "hits": (lambda v: brumel.combine(v, 2), [dict(h, t=t) for h in HITS[:1] for t in (1, 2, 3)]),
    "comb": (lambda v: brumel.as_minsqsum({"comb": v}), HITS),
    "records": (lambda v: brumel.as_minsqsum(v), [{"comb": [h], "as_": h["as_"]} for h in HITS]),
}


@pytest.mark.parametrize("kind", [ReversedList, ReversedTuple])
@pytest.mark.parametrize("site", sorted(ORDERED_SITES))
def test_list_subclass_is_read_by_index(site, kind):
    call, items = ORDERED_SITES[site]
    assert call(kind(items)) == call(items[::-1])
