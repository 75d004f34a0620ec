"""as_minsqsum: the entry with the least pz² + px² + py², per record or per list."""

import itertools
import json
import math
import sys

import pytest
from pyspark.sql import Row

import brumel
from forms import canon
from records import analysis

NAN = math.nan


HITS = [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {"p": analysis(1.0)}, "flag": 4},
        {"t": 5.0, "x": 6.0, "y": 7.0, "as_": {}}]


def combined(as_, flag=None):
    c = {"comb": [dict(h) for h in HITS], "as_": as_}
    if flag is not None:
        c["flag"] = flag
    return c


# Same components, read in reverse: (a² + b²) + c² and (c² + b²) + a² differ in the last
# bit, and grouping as a² + (b² + c²), or fusing a multiply-add, swaps which is smaller.
A = (0.3204484818288444, 0.10370524785429319, 0.5085275628177287)
B = A[::-1]
C = (0.2696217000904943, 0.18798409637921298, 0.8929534288930387)
D = C[::-1]


@pytest.mark.parametrize(
    "as_, white_list, expected",
    [
        pytest.param({"a": analysis(3.0), "b": analysis(1.0), "c": analysis(2.0)}, None, "b", id="least"),
        pytest.param({"a": analysis(0.0, 0.0, 3.0), "b": analysis(0.0, 2.0, 0.0), "c": analysis(-1.0)}, None, "c",
                     id="every-component"),
        pytest.param({"a": analysis(1e300), "b": analysis(1e100)}, None, "b", id="square-overflows"),
        pytest.param({"a": analysis(1e-150), "b": analysis(0.0)}, None, "b", id="tiny-is-not-zero"),
        pytest.param({"n": analysis(NAN, ke=9.0)}, None, "n", id="single-nan"),
        pytest.param({"i": analysis(math.inf)}, None, "i", id="single-inf"),
        pytest.param({"a": analysis(*A), "b": analysis(*B)}, None, "b", id="association-ab"),
        pytest.param({"c": analysis(*C), "d": analysis(*D)}, None, "c", id="association-cd"),
        pytest.param({"a": analysis(1.0), "b": analysis(2.0)}, {"b"}, "b", id="white-list"),
        pytest.param({"a": analysis(1.0), "b": analysis(2.0)}, {"b", "zz"}, "b", id="white-list-extra-key"),
        pytest.param({"a,b": analysis(1.0), "c,d": analysis(2.0)}, {"a", "b", "c,d"}, "c,d",
                     id="white-list-whole-keys"),
        pytest.param({"a": analysis(1.0), "b": analysis(2.0)}, set(), None, id="white-list-empty"),
        pytest.param({"a": analysis(1.0)}, {"a,"}, None, id="white-list-no-match"),
        pytest.param({}, None, None, id="empty"),
        pytest.param({}, {"a"}, None, id="empty-white-list"),
    ],
)
def test_choice(as_, white_list, expected):
    wl = () if white_list is None else (white_list,)
    source = combined(as_, flag=-3)
    want = combined({} if expected is None else {expected: as_[expected]}, flag=-3)
    got = brumel.as_minsqsum(source, *wl)
    assert canon(got) == canon(want)
    listed = brumel.as_minsqsum([source, source], *wl)
    assert [canon(c) for c in listed] == ([] if expected is None else [canon(want)] * 2)


@pytest.mark.parametrize(
    "as_, winners",
    [
        pytest.param({"x": analysis(1.0, ke=1.0), "y": analysis(1.0, ke=2.0)}, {"x", "y"}, id="ke-ignored"),
        pytest.param({"x": analysis(0.0, 1.0), "y": analysis(0.0, 0.0, -1.0), "z": analysis(2.0)}, {"x", "y"},
                     id="tie"),
        pytest.param({"x": analysis(0.0), "y": analysis(-0.0)}, {"x", "y"}, id="signed-zero-tie"),
        pytest.param({"n": analysis(NAN), "a": analysis(1.0), "b": analysis(2.0)}, {"n", "a"}, id="nan"),
    ],
)
def test_one_of_equals_wins_whole(as_, winners):
    # Which equal entry is met first is hash-map order: reordering and respelling the keys
    # must let every candidate be first at some point.
    seen = set()
    for order in itertools.permutations(as_):
        for salt in ("", "_", "#7", "long key spelling"):
            spelled = {k + salt: as_[k] for k in order}
            ((key, value),) = brumel.as_minsqsum(combined(spelled))["as_"].items()
            name = key[:len(key) - len(salt)]
            assert name in winners
            assert [v.hex() for v in value.values()] == [v.hex() for v in as_[name].values()]
            seen.add(name)
    assert seen == winners


def test_record_passes_through():
    got = brumel.as_minsqsum(combined({"k": analysis(1.0, 2.0, 3.0, 4.0)}))
    assert got == {"comb": HITS, "as_": {"k": analysis(1.0, 2.0, 3.0, 4.0)}}
    assert list(got) == ["comb", "as_"]  # no flag in, no flag out


@pytest.mark.parametrize("white_list", [pytest.param((), id="plain"),
                                        pytest.param(({"a", "b"},), id="white-list")])
def test_list_keeps_order_and_drops_empty(white_list):
    records = [combined({"b": analysis(2.0), "a": analysis(1.0)}, flag=1), combined({}, flag=2),
               combined({"c": analysis(0.0)}, flag=3), combined({"b": analysis(5.0)}, flag=4)]
    got = brumel.as_minsqsum(records, *white_list)
    expected = [(1, "a"), (4, "b")] if white_list else [(1, "a"), (3, "c"), (4, "b")]
    assert [(c["flag"], *c["as_"]) for c in got] == expected
    assert brumel.as_minsqsum([], *white_list) == []


def test_rows():
    row = Row(comb=[Row(t=1.0, x=2.0, y=3.0)], as_={"a": Row(pz=2.0, px=0.0, py=0.0, ke=1.0),
                                                     "b": Row(pz=1.0, px=0.0, py=0.0, ke=5.0)})
    expected = {"comb": [{"t": 1.0, "x": 2.0, "y": 3.0, "as_": {}}], "as_": {"b": analysis(1.0, ke=5.0)}}
    assert brumel.as_minsqsum(row) == expected
    assert brumel.as_minsqsum([row, row], {"b"}) == [expected] * 2


def interned_names(x):
    """x as json.loads gives it, its keys then passed through sys.intern."""
    if isinstance(x, dict):
        return {sys.intern(k): interned_names(v) for k, v in x.items()}
    if isinstance(x, list):
        return [interned_names(v) for v in x]
    return x


# The README's promise: ties of a plain record are met in its "as_" dict's order.
PLAIN_FORMS = {
    "literal": lambda c: c,
    "extra-str-keys": lambda c: {**c, "note": 1, "comb": [dict(h, note=None) for h in c["comb"]]},
    "comb-tuple": lambda c: {**c, "comb": tuple(c["comb"])},
    "int-flags": lambda c: {**c, "flag": 1, "comb": [dict(h, flag=2) for h in c["comb"]]},
    "json-interned": lambda c: interned_names(json.loads(json.dumps(c))),
}


@pytest.mark.parametrize("form", sorted(PLAIN_FORMS))
def test_plain_record_meets_ties_in_dict_order(form):
    for keys in itertools.permutations(["a", "b", "k1", "pi"], 2):
        record = PLAIN_FORMS[form](combined({k: analysis(1.0) for k in keys}))
        assert list(brumel.as_minsqsum(record)["as_"]) == [keys[0]]
        assert [list(c["as_"]) for c in brumel.as_minsqsum([record], set(keys))] == [[keys[0]]]
