"""Properties: brumel agrees with the plain-Python model in reference.py, or, where
hash-map order or chance decides, gives one of the results the rules allow."""

import functools
import math
from itertools import product

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import brumel
import reference
from forms import INT32_MAX, INT32_MIN, canon, sqsum, subsequence, times, unchanged

pytestmark = pytest.mark.slow

NAN, INF = math.nan, math.inf

# Small value sets, so that signed zeros, overflow, inf - inf and rounding order all show up.
FLOATS = st.sampled_from([0.0, -0.0, 0.1, 0.2, 0.3, -1.5, 3, 1e308, -1e308, INF, -INF, NAN])
TIMES = st.sampled_from([0.0, -0.0, 1.0, 2.0, 3, NAN])
INT32 = st.sampled_from([INT32_MIN, -1, 0, INT32_MAX]) | st.integers(INT32_MIN, INT32_MAX)
KEYS = st.sampled_from(["a", "b", "", "é"])  # no commas: joined keys never collide
COMMA_KEYS = st.sampled_from(["a", "b", "a,b", ",", "", "b,"])
JOINED_KEYS = st.sampled_from(["a", "b", "a,b", "", "é,a"])
R = st.sampled_from([-1, 1, 2, 3, 4])

# Values that give equal square sums often: signed zeros, opposite signs, NaN, inf.
TIE_FLOATS = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2, NAN, INF])
NO_NAN_FLOATS = st.sampled_from([0.0, -0.0, 0.1, 0.3, -1.5, 2, 1e200, INF, -INF]) | st.floats(
    -1e3, 1e3, allow_nan=False)


def analysis_strategy(floats=FLOATS):
    return st.fixed_dictionaries({"pz": floats, "px": floats, "py": floats, "ke": FLOATS})


def hits(keys=KEYS, times=TIMES, max_keys=3):
    return st.fixed_dictionaries(
        {"t": times, "x": FLOATS, "y": FLOATS},
        optional={"as_": st.dictionaries(keys, analysis_strategy(), max_size=max_keys), "flag": INT32})


def combined_hits(as_=st.dictionaries(JOINED_KEYS, analysis_strategy(), max_size=4),
                  comb=st.lists(hits(max_keys=1), max_size=2)):
    return st.fixed_dictionaries({"comb": comb}, optional={"as_": as_, "flag": INT32})


def white_lists(keys):
    return st.sets(keys | st.just("z"), max_size=3)


def considered(c, white_list):
    return {k: sqsum(a) for k, a in c.get("as_", {}).items()
            if white_list is None or k in white_list}


WITH_WHITE_LIST = pytest.mark.parametrize("with_white_list", [False, True],
                                          ids=["plain", "white-list"])


# -- zip_to_hits ----------------------------------------------------------------------


@settings(max_examples=50)
@given(columns=st.lists(st.lists(FLOATS, max_size=4), min_size=3, max_size=3),
       flag=st.none() | st.lists(INT32, max_size=4))
def test_zip_to_hits_agrees(columns, flag):
    extra = () if flag is None else (flag,)
    assert canon(unchanged(brumel.zip_to_hits, *columns, *extra)) == canon(
        reference.zip_to_hits(*columns, *extra))


# -- combine --------------------------------------------------------------------------


@WITH_WHITE_LIST
@settings(max_examples=150)
@given(hit_list=st.lists(hits(), max_size=5), r=R, white_list=white_lists(KEYS))
def test_combine_agrees(with_white_list, hit_list, r, white_list):
    extra = (white_list,) if with_white_list else ()
    got = unchanged(brumel.combine, hit_list, r, *extra)
    assert canon(got) == canon(unchanged(reference.combine, hit_list, r, *extra))


@WITH_WHITE_LIST
@settings(max_examples=30)
@given(hit_list=st.lists(hits(), max_size=4), white_list=white_lists(KEYS))
def test_combine_r_zero_raises(with_white_list, hit_list, white_list):
    extra = (white_list,) if with_white_list else ()
    for combine in (brumel.combine, reference.combine):
        with pytest.raises(IndexError, match="^basic_string::erase$"):
            combine(hit_list, 0, *extra)


def tuple_sums(comb):
    """Per joined key, the bits of the sum of every tuple that gives it."""
    sums = {}
    for tup in product(*(h["as_"].items() for h in comb)):
        total = [0.0] * 4
        for _, a in tup:
            total = [s + a[f] for s, f in zip(total, ("pz", "px", "py", "ke"))]
        key = ",".join(k for k, _ in tup)
        sums.setdefault(key, set()).add(tuple(v.hex() for v in total))
    return sums


@settings(max_examples=150)
@given(hit_list=st.lists(hits(keys=COMMA_KEYS), max_size=4), r=st.integers(1, 3))
def test_combine_colliding_keys(hit_list, r):
    # Which of the colliding tuples comes first follows brumel's own map order.
    got = unchanged(brumel.combine, hit_list, r)
    want = reference.combine(hit_list, r)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert canon({**g, "as_": {}}) == canon({**w, "as_": {}})
        assert set(g["as_"]) == set(w["as_"])
        sums = tuple_sums(w["comb"])
        for key, a in g["as_"].items():
            assert list(a) == ["pz", "px", "py", "ke"]
            assert tuple(v.hex() for v in a.values()) in sums[key], key


# -- as_minsqsum ----------------------------------------------------------------------

FORMS = pytest.mark.parametrize("many, with_white_list", [
    pytest.param(False, False, id="one"),
    pytest.param(False, True, id="one-white-list"),
    pytest.param(True, False, id="list"),
    pytest.param(True, True, id="list-white-list"),
])
CLEAR_RECORDS, TIED_RECORDS = (
    combined_hits(as_=st.dictionaries(JOINED_KEYS, analysis_strategy(floats), max_size=4))
    for floats in (NO_NAN_FLOATS, TIE_FLOATS))


def minsqsum_case(data, many, with_white_list, records):
    white_list = data.draw(white_lists(JOINED_KEYS)) if with_white_list else None
    arg = data.draw(st.lists(records, max_size=4) if many else records)
    return arg, white_list


def clear(c, white_list):
    """Whether the smallest considered sum occurs once and no sum is NaN."""
    sums = list(considered(c, white_list).values())
    return not any(math.isnan(s) for s in sums) and sums.count(min(sums, default=0.0)) <= 1


@FORMS
@settings(max_examples=100)
@given(data=st.data())
def test_as_minsqsum_agrees(data, many, with_white_list):
    arg, white_list = minsqsum_case(data, many, with_white_list, CLEAR_RECORDS)
    if many:
        arg = [c for c in arg if clear(c, white_list)]
    else:
        assume(clear(arg, white_list))
    extra = () if white_list is None else (white_list,)
    got = unchanged(brumel.as_minsqsum, arg, *extra)
    assert canon(got) == canon(unchanged(reference.as_minsqsum, arg, *extra))


@FORMS
@settings(max_examples=100)
@given(data=st.data())
def test_as_minsqsum_picks_a_minimum(data, many, with_white_list):
    arg, white_list = minsqsum_case(data, many, with_white_list, TIED_RECORDS)
    extra = () if white_list is None else (white_list,)
    # The list forms drop what has nothing left.
    records = [c for c in arg if considered(c, white_list)] if many else [arg]
    for as_minsqsum in (brumel.as_minsqsum, reference.as_minsqsum):
        got = unchanged(as_minsqsum, arg, *extra)
        got = got if many else [got]
        assert len(got) == len(records)
        for g, c in zip(got, records):
            assert canon({**g, "as_": {}}) == canon(reference.combined_dict(c, {}))
            sums = considered(c, white_list)
            if not sums:
                assert g["as_"] == {}
                continue
            # A NaN sum met first is never replaced; otherwise one of the smallest wins.
            least = min((s for s in sums.values() if not math.isnan(s)), default=NAN)
            (key,) = g["as_"]
            assert math.isnan(sums[key]) or sums[key] == least, key
            assert canon(g["as_"][key]) == canon(reference.combined_dict(c)["as_"][key])


# -- filter_duphits -------------------------------------------------------------------


def filter_under(impl, rnd=None):
    if impl == "brumel":
        return brumel.filter_duphits
    return functools.partial(reference.filter_duphits, rng=rnd)


IMPLS = pytest.mark.parametrize("impl", ["brumel", "reference"])
COMB = st.lists(hits(max_keys=1), max_size=3)


@IMPLS
@settings(max_examples=150)
@given(records=st.lists(combined_hits(comb=COMB), max_size=6),
       rnd=st.randoms(use_true_random=False))
def test_filter_duphits_keeps_a_maximal_disjoint_set(impl, records, rnd):
    got = unchanged(filter_under(impl, rnd), records)
    kept = subsequence(canon(got), canon([reference.combined_dict(c) for c in records]))
    assert kept is not None  # whole records, in input order
    pool = set()
    for i in kept:
        assert not times(records[i]) & pool
        pool |= times(records[i])
    # So records with an empty comb, or with only NaN times, are always kept.
    for i in set(range(len(records))) - set(kept):
        assert times(records[i]) & pool


# Record i uses only its own times, which may repeat within it.
OWN_TIMES = [combined_hits(comb=st.lists(hits(
    times=st.sampled_from([NAN, 10.0 * i, 10.0 * i + 1, -10.0 * i]), max_keys=1), max_size=3))
    for i in range(6)]


@st.composite
def disjoint_records(draw):
    return [draw(r) for r in OWN_TIMES[:draw(st.integers(0, len(OWN_TIMES)))]]


@IMPLS
@settings(max_examples=50)
@given(records=disjoint_records())
def test_filter_duphits_keeps_all_disjoint(impl, records):
    got = unchanged(filter_under(impl), records)
    assert canon(got) == canon([reference.combined_dict(c) for c in records])
