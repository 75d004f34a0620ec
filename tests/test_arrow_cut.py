"""combine_best's fused cut (max_momentum=): the rows the cut on the whole result keeps,
to the bit, with none of the others made."""
import itertools
import math

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")
pc = pytest.importorskip("pyarrow.compute")

import brumel_arrow  # noqa: E402
from test_arrow import FEW, few_valued_rows, random_rows, table  # noqa: E402

INF, NAN = math.inf, math.nan
FLOATS = ("pz", "px", "py", "ke")
# Sums of these tie at c * c for c in 0, 0.5, 1, 1.5 and pass through NaN, inf and -0.0.
VALUES = (*FEW, INF, -INF, NAN)
BOUNDS = (0.0, 0.5, 1.0, 1.5, 2.0, INF)


def cut(best, c):
    """The cut users make on the uncut result."""
    square = pc.add(pc.add(pc.multiply(best["pz"], best["pz"]), pc.multiply(best["px"], best["px"])),
                    pc.multiply(best["py"], best["py"]))
    return best.filter(pc.less(square, c * c))


def assert_same_bits(got, want):
    assert got.schema.equals(want.schema, check_metadata=True)
    for name in got.schema.names:
        a, b = got[name].combine_chunks(), want[name].combine_chunks()
        if name in FLOATS:  # -0.0, NaN: by their bits
            assert np.array_equal(np.asarray(a).view(np.int64), np.asarray(b).view(np.int64)), name
        else:
            assert a.equals(b), name


def white_list(r):
    return {",".join(keys) for keys in itertools.product(["k0", "k1"], repeat=r)} | {"k2", "k2,k0"}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("keys", [None, "white"])
@pytest.mark.parametrize("r", [1, 2, 3, 4])
def test_fused_cut_is_the_cut_of_the_result(r, keys, threads):
    data = table(few_valued_rows(r, [(1, 2, 3)] * (r + 2), values=VALUES, events=300))
    wl = white_list(r) if keys else None
    best = brumel_arrow.combine_best(data, r, wl, threads=threads)
    cut_some = False
    for c in BOUNDS:
        fused = brumel_arrow.combine_best(data, r, wl, threads=threads, max_momentum=c)
        want = cut(best, c)
        assert_same_bits(fused, want)
        cut_some = cut_some or 0 < fused.num_rows < best.num_rows
    assert cut_some


def test_ties_at_the_bound_and_nan_never_pass():
    one = [[{"t": float(p), "x": 0.0, "y": 0.0, "flag": None, "as_": [("a", dict(zip(FLOATS, v)))]}
            for p, v in enumerate([(1.0, 0.0, 0.0, 0.0), (NAN, 0.0, 0.0, 0.0), (-0.0, -0.0, 0.5, 0.0),
                                   (INF, 0.0, 0.0, 0.0)])]]
    data = table(one)
    rows = lambda c: brumel_arrow.combine_best(data, 1, max_momentum=c)["comb"].to_pylist()  # noqa: E731
    assert rows(1.0) == [[2]]  # 1.0 is not below 1.0
    assert rows(1.0000001) == [[0], [2]]
    assert rows(0.0) == []
    assert rows(INF) == [[0], [2]]  # inf * inf is not below inf; NaN never passes
    assert brumel_arrow.combine_best(data, 1)["comb"].to_pylist() == [[0], [1], [2], [3]]


def as_stream(t):
    return type("Stream", (), {"__arrow_c_stream__": lambda s, req=None: t.__arrow_c_stream__(req)})()


FORMS = [
    pytest.param(lambda t: t, {}, id="table"),
    pytest.param(lambda t: pa.RecordBatchReader.from_batches(t.schema, t.to_batches(max_chunksize=7)), {},
                 id="reader"),
    pytest.param(lambda t: as_stream(t.select(["hits"])), {"keep": []}, id="stream"),
    pytest.param(lambda t: t, {"hit_values": True, "keep": ["event"]}, id="hit-values"),
]


@pytest.mark.parametrize("form, options", FORMS)
def test_every_form_and_the_batches_cut_alike(form, options):
    data = table(random_rows(5, events=80))
    want = cut(brumel_arrow.combine_best(data, 3, threads=1, **options), 0.6)
    assert 0 < want.num_rows
    assert_same_bits(brumel_arrow.combine_best(form(data), 3, threads=2, max_momentum=0.6, **options), want)
    batches = brumel_arrow.combine_best_batches(data.to_batches(max_chunksize=9), 3, max_momentum=0.6, **options)
    assert_same_bits(batches.read_all(), want)


def test_numbers_of_other_types_are_bounds():
    data = table(random_rows(6, events=30))
    want = brumel_arrow.combine_best(data, 2, max_momentum=1.0)
    for c in (1, np.float64(1.0), np.float32(1.0), np.int8(1), -0.0 + 1.0):
        assert_same_bits(brumel_arrow.combine_best(data, 2, max_momentum=c), want)


BAD_BOUNDS = [
    (True, TypeError, "combine_best: max_momentum must be a float or None, found bool"),
    ("1.0", TypeError, "combine_best: max_momentum must be a float or None, found str"),
    (1j, TypeError, "combine_best: max_momentum must be a float or None, found complex"),
    (NAN, ValueError, "combine_best: max_momentum must be at least 0 (or inf), got nan"),
    (-1, ValueError, "combine_best: max_momentum must be at least 0 (or inf), got -1.0"),
    (-INF, ValueError, "combine_best: max_momentum must be at least 0 (or inf), got -inf"),
]


@pytest.mark.parametrize("bound, error, message", BAD_BOUNDS)
def test_bad_bounds_are_refused_at_once(bound, error, message):
    data = table(random_rows(7, events=3))
    with pytest.raises(error) as raised:
        brumel_arrow.combine_best(data, 2, max_momentum=bound)
    assert str(raised.value) == message
    with pytest.raises(error) as raised:  # before any batch is read
        brumel_arrow.combine_best_batches(iter(()), 2, max_momentum=bound)
    assert str(raised.value) == message
