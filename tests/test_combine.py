"""combine: which hits take part, the order of combinations, joined keys, sums and flags."""

import math

import pytest
from pyspark.sql import Row

import brumel
from forms import INT32_MAX, INT32_MIN
from records import analysis, hit



def keyed_hit(t, keys=("e",), flag=None):
    """A hit whose analysis results are keyed by `keys`, each value tagged by t."""
    h = hit(t, 0.0, 0.0, as_={k: analysis(pz=t) for k in keys})
    if flag is not None:
        h["flag"] = flag
    return h


def comb_times(result):
    return [tuple(h["t"] for h in c["comb"]) for c in result]


# -- which hits take part, and in which order the combinations come -------------------

FOUR = [keyed_hit(0.0), keyed_hit(1.0), keyed_hit(2.0), keyed_hit(3.0)]
ONE_EMPTY = [keyed_hit(0.0), keyed_hit(1.0, keys=()), keyed_hit(2.0)]
P_Q = [keyed_hit(0.0, keys=("p", "q")), keyed_hit(1.0, keys=("p",)), keyed_hit(2.0, keys=("q",))]


@pytest.mark.parametrize(
    "hits, args, expected",
    [
        pytest.param([], (1,), [], id="empty"),
        pytest.param(FOUR, (-1,), [], id="negative-r"),
        pytest.param(FOUR, (INT32_MIN,), [], id="int32-min"),
        pytest.param(FOUR, (5,), [], id="r-above-n"),
        pytest.param(ONE_EMPTY, (3,), [], id="r-above-taking-part"),
        pytest.param(ONE_EMPTY, (2,), [(0.0, 2.0)], id="empty-as_-skipped"),
        pytest.param(FOUR, (4,), [(0.0, 1.0, 2.0, 3.0)], id="r-equals-n"),
        pytest.param(FOUR, (1,), [(0.0,), (1.0,), (2.0,), (3.0,)], id="r-1"),
        pytest.param(FOUR, (2,), [(0.0, 1.0), (0.0, 2.0), (0.0, 3.0), (1.0, 2.0), (1.0, 3.0),
                                  (2.0, 3.0)], id="lexicographic"),
        pytest.param(FOUR, (3,), [(0.0, 1.0, 2.0), (0.0, 1.0, 3.0), (0.0, 2.0, 3.0),
                                  (1.0, 2.0, 3.0)], id="lexicographic-r-3"),
        pytest.param([keyed_hit(2.0), keyed_hit(1.0), keyed_hit(2.0)], (2,), [(2.0, 1.0), (2.0, 2.0), (1.0, 2.0)],
                     id="unsorted-and-repeated"),
        pytest.param(P_Q, (1, {"q"}), [(0.0,), (2.0,)], id="white-list-picks-hits"),
        pytest.param(P_Q, (1, {"p", "q"}), [(0.0,), (1.0,), (2.0,)], id="white-list-all"),
        pytest.param(P_Q, (2, {"q"}), [(0.0, 2.0)], id="white-list-r-2"),
        pytest.param(P_Q, (1, set()), [], id="white-list-empty"),
        pytest.param(P_Q, (1, {"p,q"}), [], id="white-list-joined-no-match"),
        pytest.param(ONE_EMPTY, (2, {"e", ""}), [(0.0, 2.0)], id="white-list-empty-as_"),
    ],
)
def test_combinations(hits, args, expected):
    assert comb_times(brumel.combine(hits, *args)) == expected


def test_taking_part_keeps_all_keys():
    (c,) = brumel.combine(P_Q, 2, {"q"})
    assert sorted(c["as_"]) == ["p,q", "q,q"]
    assert [sorted(h["as_"]) for h in c["comb"]] == [["p", "q"], ["q"]]


@pytest.mark.parametrize(
    "hits, extra",
    [
        pytest.param([], (), id="empty"),
        pytest.param([], (set(),), id="empty-white-list"),
        pytest.param(FOUR, (), id="hits"),
        pytest.param(FOUR, ({"e"},), id="hits-white-list"),
        pytest.param([keyed_hit(0.0, keys=map(str, range(70000)))] * 2, (), id="oversized"),
        pytest.param([keyed_hit(float(t)) for t in range(100)], (), id="uncountable"),
    ],
)
def test_r_zero_raises_first(hits, extra):
    with pytest.raises(IndexError, match="^basic_string::erase$"):
        brumel.combine(hits, 0, *extra)


# -- sizes that can't be built --------------------------------------------------------


@pytest.mark.parametrize(
    "sizes, r, count",
    [
        pytest.param([1300] * 3, 3, "2197000000", id="over-int32"),
        pytest.param([1300, 2, 1300, 1300, 1], 3, "2197000000", id="largest-maps"),
        pytest.param([2] * 70, 65, "more than 18446744073709551615", id="over-64-bits"),
    ],
)
def test_too_many_tuples(sizes, r, count):
    hits = [keyed_hit(float(t), keys=map(str, range(s))) for t, s in enumerate(sizes)]
    with pytest.raises(ValueError) as error:
        brumel.combine(hits, r)
    assert count in str(error.value)
    assert "2147483647" in str(error.value)


def test_uncountable_combinations():
    with pytest.raises(MemoryError):
        brumel.combine([keyed_hit(float(t)) for t in range(100)], 50)


# -- joined keys ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "key_sets, expected",
    [
        pytest.param([["a"]], {"a"}, id="r-1-own-key"),
        pytest.param([["a1", "a2"], ["c1", "c2", "c3"]],
                     {"a1,c1", "a2,c1", "a1,c2", "a2,c2", "a1,c3", "a2,c3"}, id="product"),
        pytest.param([["a"], ["b"], ["c"]], {"a,b,c"}, id="three"),
        pytest.param([[""], ["b"]], {",b"}, id="empty-key"),
        pytest.param([[""], [""]], {","}, id="empty-keys"),
        pytest.param([["x,y", "x"], ["z", "y,z"]], {"x,y,z", "x,z", "x,y,y,z"}, id="commas-merge"),
        pytest.param([[" a"], ["b "]], {" a,b "}, id="spaces-kept"),
        pytest.param([["ä"], ["日本"]], {"ä,日本"}, id="unicode"),
    ],
)
def test_joined_keys(key_sets, expected):
    hits = [keyed_hit(float(t), keys=ks) for t, ks in enumerate(key_sets)]
    (c,) = brumel.combine(hits, len(hits))
    assert set(c["as_"]) == expected
    assert len(c["as_"]) == len(expected)


def test_equal_joined_keys_keep_one_tuple():
    a = {"t": 0.0, "x": 0.0, "y": 0.0, "as_": {"x,y": analysis(pz=1.0), "x": analysis(pz=2.0)}}
    b = {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"z": analysis(pz=10.0), "y,z": analysis(pz=20.0)}}
    (c,) = brumel.combine([a, b], 2)
    assert c["as_"]["x,z"]["pz"] == 12.0
    assert c["as_"]["x,y,y,z"]["pz"] == 21.0
    assert c["as_"]["x,y,z"]["pz"] in (11.0, 22.0)  # one of the two tuples, whole


# -- sums -----------------------------------------------------------------------------


def sums(values):
    hits = [{"t": float(i), "x": 0.0, "y": 0.0, "as_": {"k": analysis(*v)}} for i, v in enumerate(values)]
    (c,) = brumel.combine(hits, len(hits))
    return c["as_"][",".join(["k"] * len(hits))]


@pytest.mark.parametrize(
    "values, expected",
    [
        pytest.param([(-0.0, -0.0, -0.0, -0.0)], (0.0, 0.0, 0.0, 0.0), id="minus-zero-r-1"),
        pytest.param([(-0.0,) * 4] * 2, (0.0,) * 4, id="minus-zero-r-2"),
        pytest.param([(1.0, 2.0, 3.0, 4.0), (10.0, 20.0, 30.0, 40.0)], (11.0, 22.0, 33.0, 44.0),
                     id="field-by-field"),
        # ((0 + 1) + 1e16) - 1e16 is 0; any other order gives 1.
        pytest.param([(1.0,) * 4, (1e16,) * 4, (-1e16,) * 4], (0.0,) * 4, id="comb-order"),
        pytest.param([(0.1,) * 4, (0.2,) * 4, (0.3,) * 4], (0.1 + 0.2 + 0.3,) * 4, id="rounding"),
        pytest.param([(math.inf, -math.inf, 1e308, 5e-324), (-math.inf, -math.inf, 1e308, 5e-324)],
                     (math.nan, -math.inf, math.inf, 1e-323), id="extremes"),
        pytest.param([(math.nan, 0.0, 0.0, 0.0), (1.0, 1.0, 1.0, 1.0)], (math.nan, 1.0, 1.0, 1.0),
                     id="nan"),
    ],
)
def test_sums_to_the_bit(values, expected):
    got = sums(values)
    assert [v.hex() for v in got.values()] == [float(e).hex() for e in expected]


def test_sum_per_tuple():
    a = {"t": 0.0, "x": 0.0, "y": 0.0, "as_": {"a1": analysis(1.0, 2.0, 3.0, 4.0),
                                                "a2": analysis(5.0, 6.0, 7.0, 8.0)}}
    c = {"t": 1.0, "x": 0.0, "y": 0.0, "as_": {"c1": analysis(0.5, 0.25, 0.125, 1.0),
                                                "c2": analysis(-1.0, -2.0, -3.0, -4.0)}}
    (got,) = brumel.combine([a, {"t": 9.0, "x": 0.0, "y": 0.0}, c], 2)
    expected = {f"{ka},{kc}": {f: va[f] + vc[f] for f in va}
                for ka, va in a["as_"].items() for kc, vc in c["as_"].items()}
    assert got["as_"] == expected


# -- flags ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "flags, expected",
    [
        pytest.param([3, None, 5], 5, id="max-skips-absent"),
        pytest.param([5, 3], 5, id="first-largest"),
        pytest.param([-2, -7], -2, id="negative"),
        pytest.param([None, 0], 0, id="zero"),
        pytest.param([INT32_MIN, INT32_MAX], INT32_MAX, id="int32-range"),
        pytest.param([INT32_MIN, None], INT32_MIN, id="int32-min"),
        pytest.param([None, None], None, id="none"),
    ],
)
def test_combined_flag(flags, expected):
    hits = [keyed_hit(float(t), flag=f) for t, f in enumerate(flags)]
    (c,) = brumel.combine(hits, len(hits))
    assert c.get("flag", "absent") == ("absent" if expected is None else expected)
    assert [h.get("flag") for h in c["comb"]] == flags


# -- the selected hits are returned whole ---------------------------------------------


def test_comb_holds_whole_copies():
    hits = [{"t": 1.5, "x": -2.0, "y": 3.0, "as_": {"p": analysis(1.0, 2.0, 3.0, 4.0)}, "flag": 7,
             "extra": "ignored"},
            {"t": 2.5, "x": 0.5, "y": -0.0, "as_": {"q": analysis(), "p": analysis(-1.0)}}]
    (c,) = brumel.combine(hits, 2)
    assert c["comb"] == [
        {"t": 1.5, "x": -2.0, "y": 3.0, "as_": {"p": analysis(1.0, 2.0, 3.0, 4.0)}, "flag": 7},
        {"t": 2.5, "x": 0.5, "y": -0.0, "as_": {"q": analysis(), "p": analysis(-1.0)}},
    ]
    assert math.copysign(1.0, c["comb"][1]["y"]) == -1.0
    assert c["comb"][0] is not hits[0]


@pytest.mark.parametrize("r", [1, 2, 3, 5])
def test_every_comb_hit_whole(r):
    hits = [keyed_hit(float(t), keys=("a", "b"), flag=t) for t in range(5)]
    for c in brumel.combine(hits, r):
        assert c["comb"] == [hits[int(h["t"])] for h in c["comb"]]


def test_results_are_independent_objects():
    first, second = brumel.combine(FOUR[:3], 2)[:2]
    assert first["comb"][0] == second["comb"][0]
    first["comb"][0]["as_"]["e"]["pz"] = 99.0
    assert second["comb"][0]["as_"]["e"]["pz"] == 0.0


# -- the whole chain, from dicts and from Rows ----------------------------------------


def as_row(record):
    if isinstance(record, dict):
        return Row(**{k: as_row(v) if k != "as_" else {h: as_row(a) for h, a in v.items()}
                      for k, v in record.items()})
    if isinstance(record, list):
        return [as_row(r) for r in record]
    return record


def event():
    hits = brumel.zip_to_hits([1.0, 1.5, 2.0, 2.5, 3.0], [1.0, -1.0, 2.0, -2.0, 0.5],
                              [0.5, -0.5, 0.0, 0.25, -0.25], [1, 2, 3, 4, 5])
    for i, h in enumerate(hits):
        if i != 2:
            h["as_"] = {name: analysis(m * h["x"], m * h["y"], m * h["t"], m) for name, m in
                        [("H+", 1.0), ("He+", 4.0), ("C+", 12.0)]}
    return hits


@pytest.mark.parametrize("convert", [pytest.param(lambda x: x, id="dicts"),
                                     pytest.param(as_row, id="rows")])
def test_chain(convert):
    combined = brumel.combine(convert(event()), 3)
    assert len(combined) == 4 and all(len(c["as_"]) == 27 for c in combined)
    best = brumel.as_minsqsum(convert(combined))
    assert best == brumel.as_minsqsum(combined)
    assert [len(c["as_"]) for c in best] == [1] * 4
    kept = brumel.filter_duphits(convert(best))
    assert len(kept) == 1 and kept[0] in best
    assert brumel.combine(convert(event()), 3, {"He+"}) == combined
