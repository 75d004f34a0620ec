"""brumel_arrow: the columnar chain gives the record path's results, to the bit.

combine_best is compared with brumel.as_minsqsum(brumel.combine(hits, r)) on random
tie-free events, and with the plain-Python model where the order of a map decides (keys
with commas that join to the same text, repeated map keys): the model, like the kernel,
takes a map in its own order, brumel in hash order.
"""
import math
import random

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


def record_hits(row):
    """A row's hits as brumel's records (nulls left out), with their positions."""
    hits, positions = [], []
    for p, h in enumerate(row or []):
        if h is None:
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
    assert result.schema == brumel_arrow.OUTPUT_SCHEMA
    return result.to_pylist()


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


# --------------------------------------------------------------------------
# Errors


def hits_of(hit_type):
    return pa.table({"hits": pa.array([], pa.list_(hit_type))})


def hit_type(**changes):
    fields = {f.name: f.type for f in brumel_arrow.HIT_TYPE}
    fields.update(changes)
    return pa.struct([(k, v) for k, v in fields.items() if v is not None])


ANALYSIS_F32 = pa.struct([(f, pa.float32() if f == "py" else pa.float64()) for f in FIELDS])

ERRORS = [
    pytest.param(pa.table({"event": [1]}), 1, ValueError, "no column 'hits' (columns: event)", id="no-hits"),
    pytest.param(pa.table({"hits": [1.0]}), 1, TypeError, "column 'hits' must be list<", id="hits-double"),
    pytest.param(hits_of(hit_type(t=pa.int64())), 1, TypeError, "column 'hits.t' must be double, found int64",
                 id="t-int"),
    pytest.param(hits_of(hit_type(t=None)), 1, TypeError, "the field 't'", id="no-t"),
    pytest.param(hits_of(hit_type(flag=pa.int64())), 1, TypeError, "'hits.flag' must be int32, found int64",
                 id="flag-int64"),
    pytest.param(hits_of(hit_type(as_=pa.list_(pa.float64()))), 1, TypeError,
                 "'hits.as_' must be map<string, struct<pz", id="as-list"),
    pytest.param(hits_of(hit_type(as_=pa.map_(pa.int32(), brumel_arrow.ANALYSIS_TYPE))), 1, TypeError,
                 "'hits.as_.key' must be string, found int32", id="key-int"),
    pytest.param(hits_of(hit_type(as_=pa.map_(pa.string(), ANALYSIS_F32))), 1, TypeError,
                 "'hits.as_.value.py' must be double, found float", id="py-float32"),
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


def test_too_many_tuples_fails_before_building_as_the_record_path():
    keys = [(f"k{i}", dict.fromkeys(FIELDS, 0.0)) for i in range(1291)]  # 1291^3 > 2^31 - 1
    row = [{"t": float(p), "x": 0.0, "y": 0.0, "as_": keys} for p in range(3)]
    with pytest.raises(ValueError, match="row 1: a combination of 3 of these hits has 2151685171 "
                                         "hypothesis tuples; at most 2147483647"):
        brumel_arrow.combine_best(table([[], row]), 3)
    with pytest.raises(ValueError, match="2151685171 hypothesis tuples"):
        brumel.combine(record_hits(row)[0], 3)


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


def test_readme_example_prints_its_comments():
    import contextlib
    import io
    import pathlib
    import re

    text = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Columnar data"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {})
    assert out.getvalue().splitlines() == [line[2:] for line in code.splitlines() if line.startswith("# {")]
