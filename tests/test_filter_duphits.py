"""filter_duphits: which combinations survive, in what form, and how the random order behaves."""

import math

import pytest
from pyspark.sql import Row

import brumel
from forms import canon
from records import analysis, hit

NAN = math.nan


def out_hit(t, x=0.0, y=0.0, **more):
    """A hit already in output form, so the same dict serves as input and as expectation."""
    return hit(t, x, y, **{"as_": {}, **more})


def ch(*hits, **more):
    """A combined hit; plain numbers stand for hits at those times."""
    comb = [h if isinstance(h, dict) else out_hit(h) for h in hits]
    return {"comb": comb, "as_": {}, **more}


# --------------------------------------------------------------------------
# Results that no visiting order can change


WHOLE_IN = [
    {
        "comb": [
            {"t": 1, "x": 2, "y": -3, "as_": {"e": analysis(1, 2, 3, 4), b"mu": Row(**analysis(-1.0))},
             "flag": -5, "note": "ignored"},
            Row(t=2.0, x=0.5, y=0.25, flag=True),
        ],
        "as_": {"e,mu": analysis(-0.0, 0.5, 1e300, 7)},
        "flag": 2**31 - 1,
        "extra": [1, 2],
    },
    {"comb": [{"t": 3.0, "x": 0.0, "y": 0.0}]},
]
WHOLE_OUT = [
    {
        "comb": [
            out_hit(1.0, 2.0, -3.0, as_={"e": analysis(1.0, 2.0, 3.0, 4.0), "mu": analysis(-1.0)}, flag=-5),
            out_hit(2.0, 0.5, 0.25, flag=1),
        ],
        "as_": {"e,mu": analysis(-0.0, 0.5, 1e300, 7.0)},
        "flag": 2**31 - 1,
    },
    ch(3.0),
]

ROWS_IN = [
    Row(comb=[Row(t=1.0, x=0.0, y=0.0), Row(t=2.0, x=0.0, y=0.0)], flag=4),
    {"comb": (Row(t=3.0, x=1.0, y=1.0, as_={"p": Row(**analysis(1.0))}),)},
]
ROWS_OUT = [ch(1.0, 2.0, flag=4), ch(out_hit(3.0, 1.0, 1.0, as_={"p": analysis(1.0)}))]

# times fall with position, so any leak of the visiting order shows
MANY = [ch(float(10 - i), float(-i)) for i in range(10)]


@pytest.mark.parametrize(
    "given, expected",
    [
        pytest.param([], [], id="empty"),
        pytest.param([ch(1.0, 2.0)], [ch(1.0, 2.0)], id="single"),
        pytest.param([ch(1.0, 2.0), ch(3.0, 4.0)], [ch(1.0, 2.0), ch(3.0, 4.0)], id="disjoint"),
        pytest.param(MANY, MANY, id="many-disjoint-input-order"),
        pytest.param([ch(1.0, 1.0, 2.0)], [ch(1.0, 1.0, 2.0)], id="own-duplicate"),
        pytest.param(
            [ch(1.0, 1.0), ch(2.0, 3.0, 2.0)], [ch(1.0, 1.0), ch(2.0, 3.0, 2.0)],
            id="own-duplicates-disjoint",
        ),
        pytest.param([ch(), ch(1.0), ch()], [ch(), ch(1.0), ch()], id="empty-combs"),
        pytest.param([ch(NAN), ch(NAN, 2.0)], [ch(NAN), ch(NAN, 2.0)], id="nan-never-conflicts"),
        pytest.param(
            [ch(1.0), ch(math.nextafter(1.0, 2.0))], [ch(1.0), ch(math.nextafter(1.0, 2.0))],
            id="adjacent-floats",
        ),
        pytest.param(
            [ch(out_hit(1.0, 5.0, 5.0)), ch(out_hit(2.0, 5.0, 5.0))],
            [ch(out_hit(1.0, 5.0, 5.0)), ch(out_hit(2.0, 5.0, 5.0))],
            id="same-xy-other-t",
        ),
        pytest.param(
            [ch(math.inf), ch(-math.inf)], [ch(math.inf), ch(-math.inf)], id="infinities"
        ),
        pytest.param(WHOLE_IN, WHOLE_OUT, id="kept-whole"),
        pytest.param(ROWS_IN, ROWS_OUT, id="rows"),
    ],
)
def test_deterministic(given, expected):
    for _ in range(20):
        assert canon(brumel.filter_duphits(given)) == canon(expected)


# --------------------------------------------------------------------------
# Random results within fixed bounds


@pytest.mark.parametrize(
    "given, outcomes",
    [
        pytest.param([ch(1.0, 2.0), ch(2.0, 3.0)], [(0,), (1,)], id="share-one-time"),
        pytest.param([ch(5.0, 1.0), ch(6.0, 1.0)], [(0,), (1,)], id="share-second-time"),
        pytest.param([ch(1.0, 1.0), ch(1.0)], [(0,), (1,)], id="own-duplicate-conflicts"),
        pytest.param(
            [ch(out_hit(1.0, 0.0, 0.0)), ch(out_hit(1.0, 5.0, -3.0))], [(0,), (1,)],
            id="same-t-other-xy",
        ),
        pytest.param([ch(0.0), ch(-0.0)], [(0,), (1,)], id="signed-zeros"),
        pytest.param([ch(1.0), ch(), ch(1.0)], [(0, 1), (1, 2)], id="empty-comb-among-conflicts"),
        pytest.param([ch(1.0), ch(1.0, 2.0), ch(1.0, 3.0)], [(0,), (1,), (2,)], id="three-share"),
        pytest.param(
            [ch(1.0, 2.0), ch(2.0, 3.0), ch(3.0, 4.0), ch(9.0)], [(0, 2, 3), (1, 3)],
            id="chain-plus-free",
        ),
    ],
)
def test_constrained(given, outcomes):
    expected = {o: canon([given[i] for i in o]) for o in outcomes}
    seen = set()
    for _ in range(300):
        got = canon(brumel.filter_duphits(given))
        matches = [o for o, e in expected.items() if got == e]
        assert matches, got
        seen.update(matches)
    # every allowed outcome has p >= 1/3, so missing one in 300 calls is ~1e-53
    assert seen == set(outcomes)


# --------------------------------------------------------------------------
# The visiting order is uniform and drawn afresh at every call


def count_wins(given, one, other, n):
    wins = 0
    for _ in range(n):
        got = brumel.filter_duphits(given)
        if got == one:
            wins += 1
        else:
            assert got == other
    return wins


def assert_binomial(k, n, p):
    mean, sd = n * p, math.sqrt(n * p * (1 - p))
    assert abs(k - mean) <= 6 * sd, (k, mean, sd)


def test_middle_of_chain_wins_a_third():
    a, b, c = ch(1.0, 2.0), ch(2.0, 3.0), ch(3.0, 4.0)
    # 12000 calls put the classic biased shuffle (B first with p = 10/27) beyond 8 sd
    n = 12000
    wins = count_wins([a, b, c], [b], [a, c], n)
    assert 0 < wins < n  # the order is drawn afresh at every call
    assert_binomial(wins, n, 1 / 3)


def test_pair_wins_half_each():
    a, b = ch(1.0, 2.0), ch(2.0, 3.0)
    n = 3000
    wins = count_wins([a, b], [a], [b], n)
    assert 0 < wins < n  # the order is drawn afresh at every call
    assert_binomial(wins, n, 1 / 2)

