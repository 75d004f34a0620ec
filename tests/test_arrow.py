"""brumel_arrow: the columnar chain gives the record path's results, to the bit.

combine_best is compared with brumel.as_minsqsum(brumel.combine(hits, r)) on random
tie-free events, and with the plain-Python model where the order of a map decides (keys
with commas that join to the same text, repeated map keys): the model, like the kernel,
takes a map in its own order, brumel in hash order.
"""
import math
import random
import re

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

import brumel  # noqa: E402
import brumel_arrow  # noqa: E402
import reference  # noqa: E402
from forms import canon, check_filtered  # noqa: E402

FIELDS = ("pz", "px", "py", "ke")


def uniform_analysis(rng):
    return {f: rng.uniform(-1.0, 1.0) for f in FIELDS}


def random_rows(seed, events=40, max_hits=7, keys="abcde"):
    """Events as Python values of HITS_TYPE: null rows, null hits, empty and null maps,
    null flags; distinct random times and values, so no two square sums tie."""
    rng = random.Random(seed)
    rows = []
    for _ in range(events):
        if rng.random() < 0.05:
            rows.append(None)
            continue
        hits = []
        for p in range(rng.randint(0, max_hits)):
            if rng.random() < 0.05:
                hits.append(None)
                continue
            as_ = None if rng.random() < 0.05 else [
                (k, uniform_analysis(rng)) for k in rng.sample(keys, rng.randint(0, min(4, len(keys))))]
            hits.append({"t": p + rng.random(), "x": rng.random(), "y": rng.random(),
                         "flag": rng.choice([None, -3, 0, 7]), "as_": as_})
        rows.append(hits)
    return rows


def table(rows, type_=None):
    return pa.table({"event": list(range(len(rows))), "hits": pa.array(rows, type_ or brumel_arrow.HITS_TYPE)})


def bitmap(valid):
    """Arrow validity bits of a sequence of booleans (None: all valid)."""
    return None if valid is None else pa.py_buffer(np.packbits(np.asarray(valid, bool), bitorder="little"))


def valid_of(array):
    return None if array.null_count == 0 else array.is_valid().to_numpy(zero_copy_only=False)


def nested(type_, length, valid, children, offsets=None):
    """A struct (no offsets), list or map array over the given children, as they are: their
    own offsets kept, the data under its nulls too."""
    width = np.int64 if pa.types.is_large_list(type_) else np.int32
    own = [] if offsets is None else [pa.py_buffer(np.asarray(offsets, width))]
    return pa.Array.from_buffers(type_, length, [bitmap(valid)] + own, children=children)


def rebuilt(hits, rows=(), hits_=(), maps=(), text=None):
    """An unsliced hits array rebuilt with the given rows, hit structs and maps made null,
    the data under them kept, and ``text`` (old, new bytes) replaced in the keys. (A map
    with a null key can't be made: pyarrow aborts.)"""
    def nulled(array, positions):
        if not positions:
            return valid_of(array)
        valid = np.ones(len(array), bool) if array.null_count == 0 else valid_of(array).copy()
        valid[list(positions)] = False
        return valid

    structs = hits.values
    as_ = structs.field("as_")
    key_array, items = as_.values.field(0), as_.values.field(1)
    _, key_offsets, key_data = key_array.buffers()
    if text is not None:
        key_data = pa.py_buffer(key_data.to_pybytes().replace(*text))
    key_array = pa.Array.from_buffers(key_array.type, len(key_array), [None, key_offsets, key_data])
    entries = nested(as_.values.type, len(items), None, [key_array, items])
    as_ = nested(as_.type, len(as_), nulled(as_, maps), [entries], as_.offsets)
    fields = [as_ if f.name == "as_" else structs.field(f.name) for f in structs.type]
    structs = nested(structs.type, len(structs), nulled(structs, hits_), fields)
    return nested(hits.type, len(hits), nulled(hits, rows), [structs], hits.offsets)


def record_hits(row):
    """A row's hits as brumel's records (nulls left out), with their positions."""
    hits, positions = [], []
    for p, h in enumerate(row or []):
        if h is None or h["as_"] is None:  # takes no part, as a hit with an empty map
            continue
        record = {"t": h["t"], "x": h["x"], "y": h["y"], "as_": dict(h["as_"] or [])}
        if h.get("flag") is not None:
            record["flag"] = h["flag"]
        hits.append(record)
        positions.append(p)
    return hits, positions


def expected(rows, r, white_list=None, lib=brumel):
    out = []
    for i, row in enumerate(rows):
        hits, positions = record_hits(row)
        by_time = {h["t"]: p for h, p in zip(hits, positions)}
        combined = lib.combine(hits, r)
        best = lib.as_minsqsum(combined) if white_list is None else lib.as_minsqsum(combined, white_list)
        for c in best:
            ((key, a),) = c["as_"].items()
            t = [h["t"] for h in c["comb"]]
            out.append({"row": i, "comb": [by_time[x] for x in t], "t": t, "key": key,
                        **{f: a[f] for f in FIELDS}, "flag": c.get("flag")})
    return out


def as_bits(records):
    # columns in any order: the rows' fields come in table order
    return [sorted((k, canon(v)) for k, v in rec.items()) for rec in records]


def got(result):
    # table()'s column event is carried after OUTPUT_SCHEMA's (test_arrow_outputs.py)
    carried = [("event", pa.int64())] if "event" in result.schema.names else []
    assert result.schema == pa.schema([*brumel_arrow.OUTPUT_SCHEMA, *carried])
    return result.select(brumel_arrow.OUTPUT_SCHEMA.names).to_pylist()


# --------------------------------------------------------------------------
# Equality with the record path


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("r", [1, 2, 3, 4])
def test_equals_record_path(seed, r):
    rows = random_rows(seed)
    assert as_bits(got(brumel_arrow.combine_best(table(rows), r))) == as_bits(expected(rows, r))


WHITE_LISTS = [
    pytest.param({"a", "b,c", "c,a,b"}, id="mixed"),
    pytest.param(set(), id="empty"),
    pytest.param(frozenset({"a,a", "e,d", "b,b,b", "x"}), id="frozenset"),
    pytest.param(["a,b", "b,a", "a,b,c"], id="list"),
]


@pytest.mark.parametrize("white_list", WHITE_LISTS)
@pytest.mark.parametrize("r", [1, 2, 3])
def test_white_list_holds_joined_keys(white_list, r):
    rows = random_rows(11, keys="abc")
    want = expected(rows, r, set(white_list))
    assert as_bits(got(brumel_arrow.combine_best(table(rows), r, white_list))) == as_bits(want)


# Keys with commas join to the same text ("a,b" + "c" and "a" + "b,c"); the first tuple
# in map order stays. Repeated map keys read as dict(pairs) does.
ORDERED_CASES = [
    pytest.param(["a,b", "a", "", ","], ["c", "b,c", ",", ""], id="commas"),
    pytest.param(["a", "b", "a"], ["b", "a", "b"], id="repeated-keys"),
    pytest.param(["k%d" % i for i in range(20)] + ["k3", "k0"], ["k1", "k1"], id="repeated-many"),
]


@pytest.mark.parametrize("first, second", ORDERED_CASES)
@pytest.mark.parametrize("white_list", [None, {"a,b,c", "a,b,c,a", "a,b,b,c", ",,,", "k3,k1"}])
def test_map_order_decides_as_in_the_model(first, second, white_list):
    rng = random.Random(5)
    rows = []
    for _ in range(30):
        keysets = [first, second, first, second][:rng.randint(1, 4)]
        rows.append([{"t": p + rng.random(), "x": 0.0, "y": 0.0, "flag": None,
                      "as_": [(k, uniform_analysis(rng)) for k in keys]} for p, keys in enumerate(keysets)])
    for r in (1, 2, 3):
        want = expected(rows, r, white_list, lib=reference)
        assert as_bits(got(brumel_arrow.combine_best(table(rows), r, white_list))) == as_bits(want)


def test_sums_start_from_plus_zero_and_nan_stays_first():
    h = lambda t, **as_: {"t": t, "x": 0.0, "y": 0.0, "flag": None,  # noqa: E731
                          "as_": [(k, dict(zip(FIELDS, v))) for k, v in as_.items()]}
    rows = [[h(1.0, a=(-0.0, -0.0, -0.0, -0.0))],
            [h(1.0, a=(math.nan, 0.0, 0.0, 0.0), b=(0.0, 0.0, 0.0, 0.0))]]
    out = got(brumel_arrow.combine_best(table(rows), 1))
    assert [math.copysign(1.0, out[0][f]) for f in FIELDS] == [1.0] * 4
    assert out[1]["key"] == "a" and math.isnan(out[1]["pz"])


# The kernel's tuple search: sums over the first hits kept in a table, the last hits' entries
# added per block of square sums, a block's least taken first. Few distinct values make
# square sums tie across blocks, passes and combinations; NaN and inf fall in every
# position. Where ties or NaNs decide, the order is the map's own, first hit fastest: the
# model's (brumel takes maps in hash order); elsewhere brumel is the reference.
FEW = (-1.0, -0.5, -0.0, 0.0, 0.5, 1.0)
INF, NAN = math.inf, math.nan


def few_valued_rows(seed, sizes, values=FEW, events=25, keys=None):
    """Events of len(sizes) hits, hit p with a map of a size drawn from sizes[p] (keys k0,
    k1, ... unless given), every analysis field drawn from values (uniform in [-1, 1] when
    None: no ties); nulls between them."""
    rng = random.Random(seed)
    rows = []
    for _ in range(events):
        row = []
        for p, choices in enumerate(sizes):
            if rng.random() < 0.1:
                row.append(None)  # positions in the row differ from positions in the tuple
            names = keys or [f"k{j}" for j in range(rng.choice(choices))]
            row.append({"t": p + rng.random(), "x": 0.0, "y": 0.0, "flag": rng.choice([None, -1, 4]),
                        "as_": [(k, {f: rng.choice(values) if values else rng.uniform(-1.0, 1.0) for f in FIELDS})
                                for k in names]})
        rows.append(row)
    return rows


def one_row(*maps):
    """One event: a hit per map, each map a list of (key, (pz, px, py, ke))."""
    return [[{"t": float(p), "x": 0.0, "y": 0.0, "flag": None,
              "as_": [(k, dict(zip(FIELDS, v))) for k, v in entries]} for p, entries in enumerate(maps)]]


def numbered(*values):
    return [(f"k{j}", v) for j, v in enumerate(values)]


ZERO, ONE = (0.0, 0.0, 0.0, 0.0), (1.0, 1.0, 1.0, 1.0)

SEARCH_CASES = [
    # r from 1 to 5 over maps of 1 to 4 entries, square sums tying everywhere
    *[pytest.param(few_valued_rows(r, [(1, 2, 3, 4)] * (r + 2)), r, None, reference, id=f"ties-r{r}")
      for r in (1, 2, 3, 4, 5)],
    pytest.param(few_valued_rows(6, [(1,)] * 6), 5, None, reference, id="maps-of-one"),
    pytest.param(few_valued_rows(7, [(1,), (4,), (1,), (3,)]), 3, None, reference, id="mixed-one-and-more"),
    pytest.param(few_valued_rows(8, [(2, 3)] * 5, FEW + (NAN,)), 3, None, reference, id="nan-anywhere"),
    pytest.param(few_valued_rows(9, [(2, 3)] * 5, FEW + (INF, -INF)), 3, None, reference, id="inf-anywhere"),
    pytest.param(few_valued_rows(10, [(1, 3)] * 4, (NAN, INF, -INF, -0.0)), 2, None, reference,
                 id="no-finite-sums"),
    pytest.param(few_valued_rows(11, [(3,)] * 4, (-0.0,), events=3), 3, None, reference, id="negative-zeros"),
    # NaN in the first tuple stays; NaN later is passed over; the first of equal least wins
    pytest.param(one_row(numbered((NAN, 0, 0, 0), ZERO), numbered(ONE, ZERO), numbered(ZERO, ONE)), 3, None,
                 reference, id="nan-first-tuple"),
    pytest.param(one_row(numbered(ONE, (NAN, 0, 0, 0)), numbered(ONE, ZERO), numbered((0, NAN, 0, 0), ZERO)),
                 3, None, reference, id="nan-later-tuples"),
    pytest.param(one_row(numbered(ONE, ONE), numbered(ZERO, (-1, -1, -1, 0)), numbered((-1, -1, -1, 0), ZERO)),
                 3, None, reference, id="tie-in-later-passes"),
    # beyond one block of square sums, one pass of the table, the table itself
    pytest.param(few_valued_rows(12, [(1500,)], events=2), 1, None, reference, id="r1-long-map"),
    pytest.param(few_valued_rows(13, [(1500,), (3,)], events=2), 2, None, reference, id="long-first-map"),
    pytest.param(few_valued_rows(14, [(130,), (130,), (2,)], events=1), 3, None, reference,
                 id="table-too-large"),
    pytest.param(few_valued_rows(15, [(9,), (140,), (14,), (2,)], events=1), 4, None, reference,
                 id="two-hits-beyond-table"),
    pytest.param(one_row(numbered(*[ZERO] * 40), numbered(*[ONE] * 30 + [ZERO]), numbered(ONE, ZERO)), 3,
                 None, reference, id="least-in-a-later-block"),
    pytest.param(few_valued_rows(20, [(1, 2, 3, 4)] * 7, None), 5, None, brumel, id="distinct-r5"),
    pytest.param(few_valued_rows(21, [(130,), (130,), (2,)], None, events=1), 3, None, brumel,
                 id="distinct-table-too-large"),
    # every hit of the same keys (read without a search for repeated keys): tables of sizes
    # around the widths of the vectors, NaN, infinities and signed zeros at every place in
    # a vector
    *[pytest.param(few_valued_rows(30 + k, [(1,)] * (r + 2), FEW + (NAN, INF, -INF), events=8,
                                   keys=[f"h{j}" for j in range(k)]), r, None, reference, id=f"same-keys-k{k}-r{r}")
      for r in (1, 2, 3, 4, 5) for k in (1, 2, 3, 4, 5, 7, 9) if k ** r <= 2_500],
    # the same keys in another order, or one key more, are other keys
    pytest.param(one_row([("a", ONE), ("b", ZERO), ("c", ONE)], [("c", ONE), ("b", ONE), ("a", ZERO)],
                         [("a", ZERO), ("b", ONE), ("c", ONE)], [("a", ZERO), ("b", ONE), ("c", ONE), ("d", ZERO)]),
                 3, None, reference, id="same-keys-other-order"),
    # a repeated key in a map of the lengths and all bytes but one of the map before it
    pytest.param([row for n in (1, 2, 3, 4, 6, 8, 9, 12) for q in range(n) for a, b in
                  [("a" * n, "a" * q + "b" + "a" * (n - q - 1))] for row in
                  one_row([(a, ONE), (b, ZERO)], [(b, ZERO), (b, ONE)], [(a, ZERO), (a, ONE)], [(a, ZERO)])],
                 2, None, brumel, id="repeated-key-one-byte-from-the-map-before"),
    # the keyed paths: repeated keys, keys with commas, white lists
    pytest.param(few_valued_rows(16, [(1,)] * 4, keys=["a", "b", "a", "c", "b"]), 3, None, reference,
                 id="repeated-keys"),
    pytest.param(few_valued_rows(17, [(1,)] * 4, keys=["a,b", "a", "b,", ""]), 3, None, reference,
                 id="comma-keys"),
    pytest.param(few_valued_rows(22, [(1,)] * 4, keys=["a", "l" * 300, "m" * 130, "é" * 70]), 3, None, reference,
                 id="long-joined-keys"),
    # rows of one batch: maps that grow from row to row, keys with commas in a later hit only,
    # or in the first hit (the reference keys of the next row's hits), rows without after them
    pytest.param(one_row([("a", ZERO)], [("b", ONE)], [("c", ZERO)])
                 + one_row([("x", ONE)], [("a", ONE), ("a,b", ZERO)], [("b,c", ZERO), ("c", ONE)])
                 + one_row(*[[(f"k{j}", (j - 4.5, 0.5 * j, -0.25 * j, j)) for j in range(10)]] * 4)
                 + one_row([("p,", ONE), ("q", ZERO)], [("x", ONE)], [("y", ZERO)])
                 + one_row([("p,", ZERO), ("q", ONE)], [("p,", ONE), ("q", ONE)], [(",q", ZERO), ("q", ONE)],
                           [("p", ONE), (",", ZERO)])
                 + one_row([("a", ONE)], [("b", ZERO)], [("c", ZERO), ("d", ONE)]),
                 3, None, reference, id="rows-of-growing-maps-and-comma-keys"),
    pytest.param(few_valued_rows(23, [(1,)] * 3, None, keys=[chr(97 + j) * j for j in range(18)]), 2, None, brumel,
                 id="keys-of-0-to-17-bytes"),
    pytest.param(few_valued_rows(18, [(1, 2, 3)] * 4, FEW + (NAN,)), 2, {"k0,k1", "k1,k0", "k2,k2", "k0,k0"},
                 reference, id="white-list"),
    pytest.param(few_valued_rows(19, [(1,)] * 4, FEW + (NAN,), keys=["a,b", "a", "b", ""]), 2,
                 {"a,b", "a,b,b", ","}, reference, id="white-list-comma-keys"),
]


@pytest.mark.parametrize("rows, r, white_list, lib", SEARCH_CASES)
def test_tuple_search_chooses_as_the_record_path(rows, r, white_list, lib):
    want = expected(rows, r, white_list, lib=lib)
    assert as_bits(got(brumel_arrow.combine_best(table(rows), r, white_list))) == as_bits(want)


LARGE_TYPES = pa.large_list(pa.struct([("flag", pa.int32()), ("t", pa.float64()),
                                        ("as_", pa.map_(pa.large_string(), brumel_arrow.ANALYSIS_TYPE))]))

DATA_FORMS = [
    pytest.param(lambda t: t, id="table"),
    pytest.param(lambda t: pa.Table.from_batches(t.to_batches(max_chunksize=7)), id="batches"),
    pytest.param(lambda t: t.combine_chunks().to_batches()[0], id="record-batch"),
    pytest.param(lambda t: t.to_reader(max_chunksize=5), id="reader"),
    pytest.param(lambda t: type("Stream", (), {"__arrow_c_stream__": lambda s, req=None: t.__arrow_c_stream__(req)})(),
                 id="c-stream"),
    pytest.param(lambda t: type("Array", (), {"__arrow_c_array__": lambda s, req=None:
                                              t.combine_chunks().to_batches()[0].__arrow_c_array__(req)})(),
                 id="c-array"),
    pytest.param(lambda t: pa.Table.from_batches([b.slice(3, 20) for b in t.to_batches()]), id="sliced"),
    pytest.param(lambda t: pa.table({"hits": pa.array(
        [None if row is None else [None if h is None else {"flag": h["flag"], "t": h["t"], "as_": h["as_"]} for h in row]
         for row in t["hits"].to_pylist()], LARGE_TYPES)}), id="large-types-no-xy"),
]


@pytest.mark.parametrize("form", DATA_FORMS)
def test_data_forms_read_the_same_rows(form):
    rows = random_rows(21)
    full = table(rows)
    data = form(full)
    if isinstance(data, pa.Table) and data.num_rows < full.num_rows:  # sliced: rows 3..22
        rows = rows[3:23]
    assert as_bits(got(brumel_arrow.combine_best(data, 3))) == as_bits(expected(rows, 3))


def rebased(lists, start, children=False):
    """lists.slice(start) as a list over a slice of its values, the offsets rebased to it;
    with ``children`` (of hits), every level below starts inside its buffers as well: the
    hits' fields, the maps and their keys and values are slices, the map offsets rebased."""
    o = np.asarray(lists.offsets)
    structs = lists.values.slice(o[start])
    if children:
        as_ = structs.field("as_")
        m = np.asarray(as_.offsets)
        entries = as_.values.slice(m[0])
        entries = nested(entries.type, len(entries), None, [entries.field(0), entries.field(1)])
        as_ = nested(as_.type, len(as_), valid_of(as_), [entries], m - m[0])
        fields = [as_ if f.name == "as_" else structs.field(f.name) for f in structs.type]
        structs = nested(structs.type, len(structs), valid_of(structs), fields)
    return nested(lists.type, len(lists) - start, valid_of(lists.slice(start)), [structs], o[start:] - o[start])


def hits_table(hits):
    return pa.table({"hits": hits})


LARGE_HITS_TYPE = pa.large_list(pa.struct([
    (f.name, pa.map_(pa.large_string(), brumel_arrow.ANALYSIS_TYPE) if f.name == "as_" else f.type)
    for f in brumel_arrow.HIT_TYPE]))

SLICES = [
    pytest.param(lambda t: t.slice(3), id="slice"),
    pytest.param(lambda t: t.slice(5, 40).slice(4, 30), id="slice-of-slice"),
    pytest.param(lambda t: t.slice(7, 0), id="empty"),
    pytest.param(lambda t: hits_table(rebased(t["hits"].chunk(0), 3)), id="list-over-sliced-hits"),
    pytest.param(lambda t: hits_table(rebased(t["hits"].chunk(0), 3, children=True)).slice(2, 40),
                 id="sliced-children"),
    pytest.param(lambda t: hits_table(pa.array(t["hits"].to_pylist(), LARGE_HITS_TYPE)).slice(4), id="large-types"),
]


@pytest.mark.parametrize("chunk", [None, 1, 7])
@pytest.mark.parametrize("form", SLICES)
def test_slices_read_as_their_copies(form, chunk):
    # A batch that is a slice of a table reads only its part of the child arrays, the
    # offsets rebased to it: the result is the one of a compact copy, to the bit.
    data = form(table(random_rows(31, events=50)))
    hits = data.column("hits")
    copy = hits_table(pa.array(hits.to_pylist(), hits.type))
    want = as_bits(got(brumel_arrow.combine_best(copy, 3)))
    if pa.types.is_list(hits.type):
        assert want == as_bits(expected(hits.to_pylist(), 3))
    source = data if chunk is None else data.to_reader(max_chunksize=chunk)
    assert as_bits(got(brumel_arrow.combine_best(source, 3))) == want


def test_no_flag_field_means_no_flag():
    rows = random_rows(2)
    no_flag_type = pa.list_(pa.struct([f for f in brumel_arrow.HIT_TYPE if f.name != "flag"]))
    no_flag = pa.table({"hits": pa.array(rows, no_flag_type)})  # the flags are left out
    out = got(brumel_arrow.combine_best(no_flag, 2))
    assert out and all(rec["flag"] is None for rec in out)


def test_events_from_numpy():
    rng = np.random.default_rng(3)
    n = 200
    event = rng.integers(0, 30, n)  # unsorted, with gaps
    t, x, y = rng.random(n) + np.arange(n), rng.random(n), rng.random(n)
    analyses = {k: tuple(rng.normal(size=n) for _ in FIELDS) for k in ("O+", "C+,x", "")}
    flag = rng.integers(-2, 3, n).astype(np.int16)
    data = brumel_arrow.hits_from_numpy(event, t, x, y, analyses, flag)
    assert data.schema == brumel_arrow.INPUT_SCHEMA
    assert data.column("event").to_pylist() == sorted(set(event.tolist()))
    rows = []
    for e in sorted(set(event.tolist())):
        idx = np.flatnonzero(event == e)  # stable: the hits of one event keep their order
        rows.append([{"t": t[i], "x": x[i], "y": y[i], "flag": int(flag[i]),
                      "as_": [(k, dict(zip(FIELDS, (float(a[i]) for a in v)))) for k, v in analyses.items()]}
                     for i in idx])
    assert data.column("hits").to_pylist() == [
        [{**h, "as_": list(h["as_"])} for h in row] for row in rows]
    assert as_bits(got(brumel_arrow.combine_best(data, 2))) == as_bits(expected(rows, 2, lib=reference))
    empty = brumel_arrow.hits_from_numpy([], [], [], [], {"a": ([], [], [], [])})
    assert empty.num_rows == 0 and brumel_arrow.combine_best(empty, 1).num_rows == 0


def test_event_numbers_beyond_int64_are_refused():
    def numpy_hits(events):
        n = len(events)
        return brumel_arrow.hits_from_numpy(np.array(events, np.uint64), np.arange(n, dtype=float),
                                            np.zeros(n), np.zeros(n), {"a": (np.zeros(n),) * 4})

    assert numpy_hits([2**63 - 1, 0]).column("event").to_pylist() == [0, 2**63 - 1]
    for events, message in [([2**63], "event number 9223372036854775808 (hit 0) lies outside the int64 range"),
                            ([3, 2**64 - 1, 2**63], "event number 18446744073709551615 (hit 1)")]:
        with pytest.raises(ValueError, match=re.escape("hits_from_numpy: " + message)):
            numpy_hits(events)


# --------------------------------------------------------------------------
# Errors


def hits_of(hit_type):
    return pa.table({"hits": pa.array([], pa.list_(hit_type))})


def hit_type(**changes):
    fields = {f.name: f.type for f in brumel_arrow.HIT_TYPE}
    fields.update(changes)
    return pa.struct([(k, v) for k, v in fields.items() if v is not None])


ANALYSIS_INT = pa.struct([(f, pa.int64() if f == "py" else pa.float64()) for f in FIELDS])

ERRORS = [
    pytest.param(pa.table({"event": [1]}), 1, ValueError, "no column 'hits' (columns: event)", id="no-hits"),
    pytest.param(pa.table({"hits": [1.0]}), 1, TypeError, "column 'hits' must be list<", id="hits-double"),
    pytest.param(hits_of(hit_type(t=pa.int64())), 1, TypeError, "column 'hits.t' must be double, found int64",
                 id="t-int"),
    pytest.param(hits_of(hit_type(t=None)), 1, TypeError, "the field 't'", id="no-t"),
    pytest.param(hits_of(hit_type(flag=pa.float64())), 1, TypeError, "'hits.flag' must be int32, found double",
                 id="flag-double"),
    pytest.param(hits_of(hit_type(as_=pa.list_(pa.float64()))), 1, TypeError,
                 "'hits.as_' must be map<string, struct<pz", id="as-list"),
    pytest.param(hits_of(hit_type(as_=pa.map_(pa.int32(), brumel_arrow.ANALYSIS_TYPE))), 1, TypeError,
                 "'hits.as_.key' must be string, found int32", id="key-int"),
    pytest.param(hits_of(hit_type(as_=pa.map_(pa.string(), ANALYSIS_INT))), 1, TypeError,
                 "'hits.as_.value.py' must be double, found int64", id="py-int64"),
    pytest.param(table([[{"t": None, "x": 0.0, "y": 0.0, "as_": []}]]), 1, ValueError,
                 "'hits.t' holds a null at position 0; expected double", id="null-t"),
    pytest.param(table([[{"t": 1.0, "x": 0.0, "y": 0.0, "as_": [("a", {"pz": None, "px": 0.0, "py": 0.0, "ke": 0.0})]}]]),
                 1, ValueError, "'hits.as_.value.pz' holds a null", id="null-pz"),
    pytest.param(table([[{"t": 1.0, "x": 0.0, "y": 0.0, "as_": [("a", None)]}]]), 1, ValueError,
                 "'hits.as_.value' holds a null", id="null-analysis"),
    pytest.param(table([]), 0, ValueError, "r must be at least 1, got 0", id="r-0"),
    pytest.param(table([]), -4, ValueError, "r must be at least 1, got -4", id="r-negative"),
    pytest.param(table([]), 1.0, TypeError, "integer", id="r-float"),
    pytest.param([{"hits": []}], 1, TypeError, "expected a pyarrow.Table or RecordBatch", id="list"),
]


@pytest.mark.parametrize("data, r, error, message", ERRORS)
def test_errors(data, r, error, message):
    with pytest.raises(error, match=None) as info:
        brumel_arrow.combine_best(data, r)
    assert message in str(info.value)


@pytest.mark.parametrize("white_list, message", [("ab", "must be a set of str, found str"),
                                                 ({1}, "must hold str, found int")])
def test_white_list_errors(white_list, message):
    with pytest.raises(TypeError, match=message):
        brumel_arrow.combine_best(table([]), 1, white_list)


def test_null_t_of_a_null_hit_is_no_error():
    hits = pa.array([[None, {"t": 1.0, "x": 0.0, "y": 0.0, "as_": [("a", dict.fromkeys(FIELDS, 1.0))]}]],
                    brumel_arrow.HITS_TYPE)
    assert got(brumel_arrow.combine_best(pa.table({"hits": hits}), 1))[0]["comb"] == [1]


def poisoned(bad_row, poison):
    """Three rows of two hits, keys "a" and "b"; the first hit of ``bad_row`` (hit 2 * bad_row)
    holds the poison in its entry "Z" (entry 4 * bad_row + 1): a null t, pz or analysis, or
    a key that is not UTF-8."""
    rows = [[{"t": 3.0 * i + p, "x": 0.0, "y": 0.0, "flag": None,
              "as_": [(k, {f: 0.5 * (p + 1) + j + i for j, f in enumerate(FIELDS)}) for k in ("a", "b")]}
             for p in range(2)] for i in range(3)]
    bad = rows[bad_row][0]
    bad["as_"][1] = ("Z", None if poison == "analysis" else bad["as_"][1][1])
    if poison == "t":
        bad["t"] = None
    if poison == "pz":
        bad["as_"][1][1]["pz"] = None
    hits = pa.array(rows, brumel_arrow.HITS_TYPE)
    return rebuilt(hits, text=(b"Z", b"\xff")) if poison == "utf8" else hits


POISONS = ["t", "pz", "analysis", "utf8"]

UNREACHED = [
    pytest.param(lambda poison: hits_table(poisoned(0, poison)).slice(1), id="sliced-off-before"),
    pytest.param(lambda poison: hits_table(poisoned(2, poison)).slice(0, 2), id="sliced-off-after"),
    pytest.param(lambda poison: hits_table(rebuilt(poisoned(1, poison), rows=[1])), id="null-row"),
    pytest.param(lambda poison: hits_table(rebuilt(poisoned(1, poison), hits_=[2])), id="null-hit"),
    pytest.param(lambda poison: hits_table(rebuilt(poisoned(1, poison), maps=[2])), id="null-map"),
]


@pytest.mark.parametrize("poison", POISONS)
@pytest.mark.parametrize("place", UNREACHED)
def test_what_no_row_reaches_is_not_checked(place, poison):
    # A batch holds only its rows: nulls and bytes under a null or outside its slice are
    # not data of the table.
    data = place(poison)
    want = expected(data.column("hits").to_pylist(), 2)
    assert want and as_bits(got(brumel_arrow.combine_best(data, 2))) == as_bits(want)
    assert as_bits(got(brumel_arrow.combine_best(data.to_reader(max_chunksize=1), 2))) == as_bits(want)


# Positions count in the child array the batch's column holds, a slice or not.
REACHED = [
    pytest.param("t", "column 'hits.t' holds a null at position 2; expected double values", id="t"),
    pytest.param("pz", "column 'hits.as_.value.pz' holds a null at position 5; expected double values", id="pz"),
    pytest.param("analysis", "column 'hits.as_.value' holds a null at position 5; expected struct values",
                 id="analysis"),
    pytest.param("utf8", "column 'hits.as_.key' holds b'\\xff' at position 5, which is not UTF-8 (invalid "
                 "start byte); expected string values", id="utf8"),
]


@pytest.mark.parametrize("poison, message", REACHED)
@pytest.mark.parametrize("sliced", [False, True])
def test_what_a_row_reaches_is_checked(poison, message, sliced):
    data = hits_table(poisoned(1, poison))
    with pytest.raises(ValueError) as info:
        brumel_arrow.combine_best(data.slice(1) if sliced else data, 1)
    assert str(info.value) == "combine_best: " + message


def test_keys_that_are_not_utf8_fail_the_call_at_any_width():
    # The joined keys are text: the record path fails at the call, so does the kernel's way,
    # rather than return a table that fails validate(full=True).
    rows = [[{"t": 1.0, "x": 0.0, "y": 0.0, "flag": None,
              "as_": [("ok", dict.fromkeys(FIELDS, 1.0)), ("a\u00e9", dict.fromkeys(FIELDS, 0.0))]}]]
    for type_ in (brumel_arrow.HITS_TYPE, LARGE_HITS_TYPE):
        data = rebuilt(pa.array(rows, type_), text=(b"\xc3\xa9", b"\xc3("))
        with pytest.raises(ValueError, match=r"'hits.as_.key' holds b'a\\xc3\(' at position 1, which is not "
                                             r"UTF-8 \(invalid continuation byte\)"):
            brumel_arrow.combine_best(hits_table(data), 1)


LYING = [
    pytest.param(hit_type(t=pa.int64()), "column 'hits.t' must be double, found int64", id="t-int64"),
    pytest.param(hit_type(flag=pa.float64()), "column 'hits.flag' must be int32, found double; cast it to int32 "
                 "first (a float is never read as an integer)", id="flag-double"),
    pytest.param(hit_type(as_=pa.map_(pa.string(), ANALYSIS_INT)),
                 "column 'hits.as_.value.py' must be double, found int64", id="py-int64"),
]


@pytest.mark.parametrize("lying_type, message", LYING)
def test_each_batch_is_read_by_its_own_type(lying_type, message):
    # A reader made from batches passes on what they are, whatever its schema says.
    row = [{"t": p, "x": 0.0, "y": 0.0, "flag": 7, "as_": [("a", dict.fromkeys(FIELDS, 1.0))]} for p in (1, 2)]
    good = pa.record_batch([pa.array([row], brumel_arrow.HITS_TYPE)], names=["hits"])
    lying = pa.record_batch([pa.array([row], pa.list_(lying_type))], names=["hits"])
    reader = pa.RecordBatchReader.from_batches(good.schema, (b for b in (good, lying)))
    with pytest.raises(TypeError) as info:
        brumel_arrow.combine_best(reader, 2)
    assert str(info.value) == "combine_best: " + message


def test_too_many_tuples_fails_before_building_as_the_record_path():
    keys = [(f"k{i}", dict.fromkeys(FIELDS, 0.0)) for i in range(1291)]  # 1291^3 > 2^31 - 1
    row = [{"t": float(p), "x": 0.0, "y": 0.0, "as_": keys} for p in range(3)]
    with pytest.raises(ValueError, match="row 1: a combination of 3 of these hits has 2151685171 "
                                         "hypothesis tuples; at most 2147483647"):
        brumel_arrow.combine_best(table([[], row]), 3)
    with pytest.raises(ValueError, match="2151685171 hypothesis tuples"):
        brumel.combine(record_hits(row)[0], 3)


@pytest.mark.parametrize("sizes, r, figure", [
    # the r largest maps count, wherever they are among the hits
    pytest.param([3, 1291, 1, 1291, 1291], 3, "2151685171", id="r-largest"),
    pytest.param([2] * 70, 65, "more than 18446744073709551615", id="over-64-bits"),
])
def test_too_many_tuples_message(sizes, r, figure):
    row = [{"t": float(p), "x": 0.0, "y": 0.0,
            "as_": [(f"k{i}", dict.fromkeys(FIELDS, 0.0)) for i in range(size)]}
           for p, size in enumerate(sizes)]
    with pytest.raises(ValueError) as info:
        brumel_arrow.combine_best(table([[], row]), r)
    assert str(info.value) == (f"combine_best: row 1: a combination of {r} of these hits has {figure} "
                               "hypothesis tuples; at most 2147483647 are supported")


def test_more_combinations_than_a_result_holds_fail_before_any_work():
    # C(46342, 2) combinations of 2 hits: 2147534622 hits in comb, one past what a result's
    # offsets reach. Refused even when the white list would keep none of them.
    row = [{"t": float(p), "x": 0.0, "y": 0.0, "as_": [("a", dict.fromkeys(FIELDS, 0.0))]}
           for p in range(46342)]
    with pytest.raises(ValueError, match=r"^combine_best: row 1: r = 2 over 46342 hits gives "
                                         r"1073767311 combinations; one result holds at most "
                                         r"2147483647 hits, 1073741823 combinations of 2$"):
        brumel_arrow.combine_best(table([[], row]), 2, {"none"})
    assert got(brumel_arrow.combine_best(table([row[:46341]]), 46341))[0]["comb"] == list(range(46341))


# --------------------------------------------------------------------------
# filter_duphits


def groups(tbl):
    """Per row value: the records of its rows as check_filtered wants them, with their index."""
    out = {}
    for i, (row, t) in enumerate(zip(tbl.column("row").to_pylist(), tbl.column("t").to_pylist())):
        out.setdefault(row, []).append({"i": i, "comb": [{"t": x} for x in (t or []) if x is not None]})
    return out


def check_kept(before, after):
    assert after.schema == before.schema
    kept_ids = after.column("id").to_pylist()
    assert kept_ids == sorted(kept_ids)  # input order
    kept = {i for i in kept_ids}
    for records in groups(before).values():
        ids = [c["i"] for c in records]
        check_filtered([c for c in records if before.column("id")[c["i"]].as_py() in kept], records,
                       form=lambda c: c["i"])
        assert ids == sorted(ids)


def timed(rows, times):
    return pa.table({"id": list(range(len(rows))), "row": pa.array(rows, pa.int64()),
                     "t": pa.array(times, pa.list_(pa.float64())), "note": [str(i) for i in range(len(rows))]})


def test_filter_keeps_a_maximal_disjoint_set_per_row():
    rng = random.Random(8)
    for _ in range(30):
        n = rng.randint(0, 40)
        rows = [rng.randint(0, 3) for _ in range(n)]  # interleaved groups
        times = [[float(rng.randint(0, 6)) for _ in range(rng.randint(0, 3))] for _ in range(n)]
        before = timed(rows, times)
        check_kept(before, brumel_arrow.filter_duphits(before))


def test_filter_on_the_chain():
    best = brumel_arrow.combine_best(table(random_rows(4)), 3)
    best = best.append_column("id", pa.array(np.arange(best.num_rows)))
    check_kept(best, brumel_arrow.filter_duphits(best))
    batch = best.to_batches()[0]
    assert brumel_arrow.filter_duphits(batch).schema == best.schema


def test_filter_on_slices():
    best = brumel_arrow.combine_best(table(random_rows(4)), 3)
    best = best.append_column("id", pa.array(np.arange(best.num_rows)))
    over_sliced_times = best.slice(5).set_column(best.schema.get_field_index("t"), "t",
                                                 rebased(best.column("t").chunk(0), 5))
    for part in (best.slice(5), best.slice(3, 60).slice(2, 40), best.slice(7, 0),
                 pa.Table.from_batches(best.to_batches(max_chunksize=6)), over_sliced_times):
        check_kept(part, brumel_arrow.filter_duphits(part))
    # The rows sliced away hold the same time: they are not read.
    assert brumel_arrow.filter_duphits(timed([0, 0, 0], [[1.0], [1.0], [2.0]]).slice(1)).num_rows == 2


TIME_RULES = [
    pytest.param([[0.0], [-0.0]], 1, id="signed-zeros-clash"),
    pytest.param([[math.nan], [math.nan]], 2, id="nan-matches-nothing"),
    pytest.param([[None, 1.0], [None, 2.0]], 2, id="null-time-matches-nothing"),
    pytest.param([None, [1.0], None], 3, id="null-list"),
    pytest.param([[], [1.0], []], 3, id="empty-list"),
]


@pytest.mark.parametrize("times, kept", TIME_RULES)
def test_filter_time_rules(times, kept):
    assert brumel_arrow.filter_duphits(timed([5] * len(times), times)).num_rows == kept


def test_filter_order_is_fresh_and_uniform_per_call():
    # Three rows of one event share time 1.0: which one stays is drawn per call, and each
    # row of an event is drawn apart from the others.
    before = timed([0, 0, 0, 1, 1], [[1.0], [1.0, 2.0], [1.0], [3.0], [3.0]])
    seen = {}
    for _ in range(600):
        ids = tuple(brumel_arrow.filter_duphits(before).column("id").to_pylist())
        seen[ids] = seen.get(ids, 0) + 1
    assert set(seen) == {(a, b) for a in (0, 1, 2) for b in (3, 4)}
    assert min(seen.values()) > 50  # 100 expected each; p of a false alarm < 1e-9


FILTER_ERRORS = [
    pytest.param(pa.table({"t": pa.array([[1.0]])}), ValueError, "no column 'row' (columns: t)", id="no-row"),
    pytest.param(pa.table({"row": [0]}), ValueError, "no column 't'", id="no-t"),
    pytest.param(pa.table({"row": [0.5], "t": [[1.0]]}), TypeError, "'row' must be int64, found double", id="row-double"),
    pytest.param(pa.table({"row": [0], "t": [[1]]}), TypeError, "'t' must be list<double>, found list<item: int64>",
                 id="t-ints"),
    pytest.param(pa.table({"row": pa.array([None], pa.int64()), "t": [[1.0]]}), ValueError,
                 "'row' holds a null", id="null-row"),
    pytest.param("row", TypeError, "expected a pyarrow.Table", id="str"),
]


@pytest.mark.parametrize("data, error, message", FILTER_ERRORS)
def test_filter_errors(data, error, message):
    with pytest.raises(error) as info:
        brumel_arrow.filter_duphits(data)
    assert message in str(info.value)


def test_import_is_light_and_names_are_listed():
    import subprocess
    import sys

    code = "import sys, brumel_arrow; print('pyarrow' in sys.modules, 'numpy' in sys.modules)"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.split() == ["False", "False"]
    assert all(getattr(brumel_arrow, name) is not None for name in brumel_arrow.__all__)
    assert brumel_arrow.INPUT_SCHEMA.field("hits").type == brumel_arrow.HITS_TYPE


def test_threads_share_one_table():
    from concurrent.futures import ThreadPoolExecutor

    data = table(random_rows(9, events=60))
    want = brumel_arrow.combine_best(data, 3)
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda _: brumel_arrow.combine_best(data, 3), range(32)))
        best = want.append_column("id", pa.array(np.arange(want.num_rows)))
        filtered = list(pool.map(lambda _: brumel_arrow.filter_duphits(best), range(32)))
    assert all(r.equals(want) for r in results)
    for kept in filtered:
        check_kept(best, kept)


def check_readme_snippet(heading, printed):
    """The first python block after the README's `heading` prints its comments that start
    with `printed` (without their "# ")."""
    import contextlib
    import io
    import pathlib
    import re

    text = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    section = text[text.index(heading):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {})
    assert out.getvalue().splitlines() == [line[2:] for line in code.splitlines() if line.startswith(printed)]


def test_readme_example_prints_its_comments():
    check_readme_snippet("## Columnar data", "# {")
