"""brumel_arrow reads what Arrow producers emit, as they emit it: pyarrow's from_pylist of
brumel's own hit dicts, polars, DuckDB, awkward, Parquet, and the forms between them (list
views, string views, float32 numbers, flags of other integer types, `as_` as a struct with
a field per hypothesis). Each gives what the same events in HITS_TYPE give, to the bit.
The reader's new paths on hand-built structs are in tests/native/arrow_reader_test.cpp."""
import os
import random

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")
import pyarrow.parquet as pq  # noqa: E402

import brumel_arrow  # noqa: E402
from forms import canon  # noqa: E402
from test_arrow import check_kept, check_readme_snippet  # noqa: E402

FIELDS = ("pz", "px", "py", "ke")
HYPOTHESES = ("H+", "D+", "He+")


def f32(rng):
    """A random value a float32 holds exactly, so that every form holds the same numbers."""
    return float(np.float32(rng.uniform(-1.0, 1.0)))


def events(seed, every=True, n=14):
    """Events of brumel's hit records: some null rows, null hits and null as_; as_ holds
    every hypothesis, or (every=False) a random part of them, in HYPOTHESES order, the
    first hit all of them (so a struct inferred from the dicts has their order). Flags fit
    every integer type (negative ones: test_flags_of_other_types)."""
    rng = random.Random(seed)
    out = []
    for event in range(n):
        if event > 0 and rng.random() < 0.1:
            out.append({"event": event, "hits": None})
            continue
        hits = []
        for p in range(rng.randint(0, 5)):
            if (event, p) != (0, 0) and rng.random() < 0.08:
                hits.append(None)
                continue
            keys = HYPOTHESES if every or (event, p) == (0, 0) else [
                k for k in HYPOTHESES if rng.random() < 0.6]
            as_ = None if (event, p) != (0, 0) and rng.random() < 0.08 else {
                k: {f: f32(rng) for f in FIELDS} for k in keys}
            hits.append({"t": float(np.float32(p + rng.random())), "x": 0.0, "y": 0.0, "as_": as_,
                         "flag": rng.randint(0, 120)})
        out.append({"event": event, "hits": hits})
    return out


def as_map(rows):
    """The events in INPUT_SCHEMA: as_ a map in the dicts' order."""
    def hit(h):
        return None if h is None else {**h, "as_": None if h["as_"] is None else list(h["as_"].items())}
    hits = [None if r["hits"] is None else [hit(h) for h in r["hits"]] for r in rows]
    return pa.table({"event": [r["event"] for r in rows], "hits": pa.array(hits, brumel_arrow.HITS_TYPE)},
                    schema=brumel_arrow.INPUT_SCHEMA)


def bits(result):
    # a producer's event column is carried after OUTPUT_SCHEMA's, of the producer's type
    names = brumel_arrow.OUTPUT_SCHEMA.names
    assert pa.schema(list(result.schema)[:len(names)]) == brumel_arrow.OUTPUT_SCHEMA
    assert result.schema.names[len(names):] in ([], ["event"])
    return canon(result.select(names).to_pylist())


def hits_cast(table, hit_type=None, lists=pa.list_, **fields):
    """The table's hits with some hit fields of other types (a map's key or value through
    key=, value=)."""
    map_type = brumel_arrow.HIT_TYPE.field("as_").type
    as_ = pa.map_(fields.pop("key", map_type.key_type), fields.pop("value", map_type.item_type))
    types = {f.name: f.type for f in brumel_arrow.HIT_TYPE}
    types.update(as_=as_, **fields)
    hit_type = hit_type or pa.struct(list(types.items()))
    return pa.table({"hits": table["hits"].cast(lists(hit_type))})


def list_view(hits, large=False, scatter_nulls=False):
    """A list array as the list view of the same lists; with scatter_nulls, the null
    lists' views point anywhere (they are not read), the next list then past a gap."""
    hits = hits.combine_chunks() if isinstance(hits, pa.ChunkedArray) else hits
    offsets = np.asarray(hits.offsets)[:-1].copy()
    sizes = np.diff(np.asarray(hits.offsets))
    if scatter_nulls:
        null = ~np.asarray(hits.is_valid())
        offsets[null], sizes[null] = 0, 1
    width = np.int64 if large else np.int32
    type_ = (pa.large_list_view if large else pa.list_view)(hits.type.value_field)
    return pa.Array.from_buffers(type_, len(hits), [hits.buffers()[0], pa.py_buffer(offsets.astype(width)),
                                                   pa.py_buffer(sizes.astype(width))], children=[hits.values])


def producer(name):
    """The package, or a skip. Under the ThreadSanitizer runtime (tools/test.sh's threads
    stage) polars crashes at import, and DuckDB's allocator, once imported, fails the
    runtime's check at any later fork: neither runs there."""
    if name in ("polars", "duckdb") and "tsan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip(f"{name} does not run under the ThreadSanitizer runtime")
    return pytest.importorskip(name)


def polars():
    return producer("polars")


def awkward():
    return producer("awkward")


def duckdb_relation(table, *settings, order="event"):
    duckdb = producer("duckdb")
    connection = duckdb.connect()
    for setting in settings:
        connection.execute(setting)
    connection.register("events", table)
    return connection.sql(f"SELECT * FROM events ORDER BY {order}")


def parquet_round_trip(table, tmp_path):
    pq.write_table(table, tmp_path / "events.parquet")
    return pq.read_table(tmp_path / "events.parquet")


def batches(table, size):
    return pa.Table.from_batches(table.to_batches(max_chunksize=size))


# DuckDB's settings for its Arrow output of list views and string views
DUCKDB_VIEWS = ("SET arrow_output_version = '1.5'", "SET arrow_output_list_view = true",
                "SET produce_arrow_string_view = true")
INTEGERS = [pa.int8(), pa.uint8(), pa.int16(), pa.uint16(), pa.uint32(), pa.int64(), pa.uint64()]
STRUCT_F32 = pa.struct([(k, pa.struct([(f, pa.float32()) for f in FIELDS])) for k in HYPOTHESES])

# (rows, tmp_path) -> what combine_best is given
FORMS = [
    pytest.param(lambda rows, _: pa.Table.from_pylist(rows), id="from_pylist"),
    pytest.param(lambda rows, _: batches(pa.Table.from_pylist(rows), 3), id="from_pylist-batches"),
    pytest.param(lambda rows, _: polars().DataFrame(rows), id="polars"),
    pytest.param(lambda rows, _: polars().from_arrow(as_map(rows)), id="polars-map-string_view"),
    pytest.param(lambda rows, _: awkward().Array(rows), id="awkward"),
    pytest.param(lambda rows, _: awkward().to_arrow_table(awkward().Array(rows)), id="awkward-arrow-table"),
    pytest.param(lambda rows, _: duckdb_relation(as_map(rows)), id="duckdb-map"),
    pytest.param(lambda rows, _: duckdb_relation(pa.Table.from_pylist(rows)), id="duckdb-struct"),
    pytest.param(lambda rows, _: duckdb_relation(as_map(rows), *DUCKDB_VIEWS), id="duckdb-list_view-string_view"),
    pytest.param(lambda rows, tmp: parquet_round_trip(as_map(rows), tmp), id="parquet-map"),
    pytest.param(lambda rows, tmp: parquet_round_trip(pa.Table.from_pylist(rows), tmp), id="parquet-struct"),
    pytest.param(lambda rows, tmp: (polars().DataFrame(rows).write_parquet(tmp / "events.parquet"),
                                    pq.read_table(tmp / "events.parquet"))[1], id="parquet-from-polars"),
    pytest.param(lambda rows, _: hits_cast(as_map(rows), t=pa.float32(), value=pa.struct(
        [(f, pa.float32()) for f in FIELDS])), id="float32"),
    pytest.param(lambda rows, _: hits_cast(as_map(rows), key=pa.large_string(), lists=pa.large_list),
                 id="large_list-large_string"),
    pytest.param(lambda rows, _: hits_cast(as_map(rows), key=pa.string_view()), id="string_view-keys"),
    pytest.param(lambda rows, _: pa.table({"hits": list_view(as_map(rows)["hits"])}), id="list_view"),
    pytest.param(lambda rows, _: pa.table({"hits": list_view(as_map(rows)["hits"], large=True,
                                                             scatter_nulls=True)}),
                 id="large_list_view-scattered-nulls"),
    pytest.param(lambda rows, _: pa.table({"hits": list_view(pa.Table.from_pylist(rows)["hits"].cast(
        pa.list_(pa.struct([("t", pa.float32()), ("flag", pa.int8()), ("as_", STRUCT_F32)]))),
        scatter_nulls=True)}), id="struct-list_view-float32-int8"),
] + [pytest.param(lambda rows, _, type_=type_: hits_cast(as_map(rows), flag=type_), id=f"flag-{type_}")
     for type_ in INTEGERS]


@pytest.mark.parametrize("every", [True, False], ids=["every-hypothesis", "differing-hypotheses"])
@pytest.mark.parametrize("form", FORMS)
def test_producers_read_as_hits_type(form, every, tmp_path):
    rows = events(6, every=every)
    want = bits(brumel_arrow.combine_best(as_map(rows), 2))
    assert len(want) > 20
    assert bits(brumel_arrow.combine_best(form(rows, tmp_path), 2)) == want


def test_the_events_hold_every_kind_of_null():
    rows = events(6, every=False)
    hits = [h for r in rows if r["hits"] for h in r["hits"]]
    assert None in [r["hits"] for r in rows] and None in hits and None in [h["as_"] for h in hits if h]
    assert {len(h["as_"]) for h in hits if h and h["as_"] is not None} >= {1, 2, 3}


def test_flags_of_other_types_keep_their_sign():
    rows = events(7)
    for r in rows:
        for h in r["hits"] or []:
            if h is not None:
                h["flag"] -= 100
    want = bits(brumel_arrow.combine_best(as_map(rows), 2))
    assert any(c[-1][1][1].startswith("-") for c in want)
    for type_ in (pa.int8(), pa.int16(), pa.int64()):
        assert bits(brumel_arrow.combine_best(hits_cast(as_map(rows), flag=type_), 2)) == want


# --------------------------------------------------------------------------
# What can't be read: said with what to do, the value, column and row named


def hit_type(**changes):
    fields = {f.name: f.type for f in brumel_arrow.HIT_TYPE}
    fields.update(changes)
    return pa.struct(list(fields.items()))


def one_analysis(value=1.0):
    return dict.fromkeys(FIELDS, value)


def flagged(flags, type_, chunk=None):
    """A row per list of flags, a hit per flag, the flags of this type."""
    rows = [[{"t": float(p), "x": 0.0, "y": 0.0, "as_": [("a", one_analysis())], "flag": f}
             for p, f in enumerate(row)] for row in flags]
    table = pa.table({"hits": pa.array(rows, pa.list_(hit_type(flag=type_)))})
    return table if chunk is None else batches(table, chunk)


def hypotheses(*hits, analysis=brumel_arrow.ANALYSIS_TYPE):
    """One row of hits whose as_ is a struct of the hypotheses H+ and D+."""
    as_ = pa.struct([("H+", analysis), ("D+", analysis)])
    hits = [{"t": float(p), "x": 0.0, "y": 0.0, "as_": as_} for p, as_ in enumerate(hits)]
    return pa.table({"hits": pa.array([hits], pa.list_(hit_type(as_=as_)))})


def out_of_order():
    hits = as_map(events(6))["hits"].combine_chunks().slice(0, 2)
    o = np.asarray(hits.offsets)
    starts, sizes = np.array([o[1], o[0]], np.int32), np.diff(o)[::-1].astype(np.int32)
    view = pa.Array.from_buffers(pa.list_view(hits.type.value_field), 2,
                                 [None, pa.py_buffer(starts), pa.py_buffer(sizes)], children=[hits.values])
    return pa.table({"hits": view})


def duckdb_decimal():
    duckdb = producer("duckdb")
    return duckdb.sql("SELECT [{t: 1.0, as_: MAP {'a': {pz: 1.0, px: 1.0, py: 1.0, ke: 1.0}}}] AS hits")


TOO_LARGE = "too large for a flag: flags are int32, from -2147483648 to 2147483647"
CAST = "first (a float is never read as an integer)"

BAD = [
    pytest.param(lambda: flagged([[1], [2], [3, 4], [5, 2**40]], pa.int64(), chunk=2), ValueError,
                 f"column 'hits.flag' holds 1099511627776 in row 3 (hit 1), {TOO_LARGE}", id="flag-2^40"),
    pytest.param(lambda: flagged([[-2**40]], pa.int64()), ValueError,
                 "column 'hits.flag' holds -1099511627776 in row 0 (hit 0), too small for a flag", id="flag--2^40"),
    pytest.param(lambda: flagged([[0], [2**31]], pa.uint32()), ValueError,
                 f"column 'hits.flag' holds 2147483648 in row 1 (hit 0), {TOO_LARGE}", id="flag-uint32-2^31"),
    pytest.param(lambda: flagged([[2**64 - 1]], pa.uint64()), ValueError,
                 f"holds 18446744073709551615 in row 0 (hit 0), {TOO_LARGE}", id="flag-uint64-max"),
    pytest.param(lambda: polars().DataFrame({"hits": [[], [{"t": 1.0, "as_": {"a": one_analysis()}, "flag": 2**40}]]}),
                 ValueError, f"holds 1099511627776 in row 1 (hit 0), {TOO_LARGE}", id="flag-2^40-polars"),
    pytest.param(lambda: pa.Table.from_pylist([{"hits": [{"t": 1.0, "as_": {"a": one_analysis()}, "flag": 1.5}]}]),
                 TypeError, f"column 'hits.flag' must be int32, found double; cast it to int32 {CAST}", id="flag-float"),
    pytest.param(lambda: polars().DataFrame({"hits": [[{"t": 1.0, "as_": {"a": one_analysis()}, "flag": 1.0}]]}),
                 TypeError, f"column 'hits.flag' must be int32, found double; cast it to int32 {CAST}",
                 id="flag-float-polars"),
    pytest.param(lambda: hypotheses({"H+": one_analysis(), "D+": None}, {"H+": {**one_analysis(), "pz": None}}),
                 ValueError, "column 'hits.as_.H+.pz' holds a null at position 1; expected double values",
                 id="null-pz-of-a-hypothesis"),
    pytest.param(lambda: hypotheses(analysis=pa.float64()), TypeError,
                 "column 'hits.as_.H+' must be struct<pz: double, px: double, py: double, ke: double>, found double",
                 id="hypothesis-not-a-struct"),
    pytest.param(lambda: hypotheses(analysis=pa.struct([(f, pa.int64()) for f in FIELDS])), TypeError,
                 "column 'hits.as_.H+.pz' must be double, found int64", id="hypothesis-of-ints"),
    pytest.param(out_of_order, ValueError, "column 'hits' is a list view whose lists are not one after another "
                 "(slot 1 starts at 0, the list before it ends at", id="list_view-out-of-order"),
    pytest.param(duckdb_decimal, TypeError, "column 'hits.t' must be double, found decimal128(2, 1)",
                 id="duckdb-decimal-literals"),
]


@pytest.mark.parametrize("make, error, message", BAD)
def test_what_cannot_be_read_is_named(make, error, message):
    with pytest.raises(error) as info:
        brumel_arrow.combine_best(make(), 1)
    assert message in str(info.value)


def test_flags_no_row_reaches_are_not_read():
    from test_arrow import rebuilt

    bad = flagged([[2**40, 1], [2]], pa.int64())["hits"].combine_chunks()
    with pytest.raises(ValueError, match="holds 1099511627776 in row 0"):
        brumel_arrow.combine_best(pa.table({"hits": bad}), 1)
    for nulls in ({"rows": [0]}, {"hits_": [0]}, {"maps": [0]}):
        assert brumel_arrow.combine_best(pa.table({"hits": rebuilt(bad, **nulls)}), 1).num_rows >= 1


def test_a_null_hypothesis_struct_is_no_entry_whatever_it_holds():
    # H+ of hit 1 is null over a struct whose pz is null too: that hit has D+ alone.
    analysis = pa.array([one_analysis(1.0), {**one_analysis(2.0), "pz": None}], brumel_arrow.ANALYSIS_TYPE)
    h_plus = pa.StructArray.from_arrays([analysis.field(f) for f in FIELDS], names=list(FIELDS),
                                        mask=pa.array([False, True]))
    d_plus = pa.array([one_analysis(3.0), one_analysis(4.0)], brumel_arrow.ANALYSIS_TYPE)
    as_ = pa.StructArray.from_arrays([h_plus, d_plus], names=["H+", "D+"])
    hit = pa.StructArray.from_arrays([pa.array([0.0, 1.0]), as_], names=["t", "as_"])
    data = pa.table({"hits": pa.ListArray.from_arrays(pa.array([0, 2], pa.int32()), hit)})
    same = as_map([{"event": 0, "hits": [{"t": 0.0, "x": 0.0, "y": 0.0, "flag": None, "as_": {
        "H+": one_analysis(1.0), "D+": one_analysis(3.0)}}, {"t": 1.0, "x": 0.0, "y": 0.0, "flag": None,
                                                            "as_": {"D+": one_analysis(4.0)}}]}])
    for r in (1, 2):
        assert bits(brumel_arrow.combine_best(data, r)) == bits(brumel_arrow.combine_best(same, r))


# --------------------------------------------------------------------------
# filter_duphits on results in other forms


def result(seed=6):
    best = brumel_arrow.combine_best(as_map(events(seed)), 2)
    return best.append_column("id", pa.array(np.arange(best.num_rows)))


def with_column(table, name, column):
    return table.set_column(table.schema.get_field_index(name), name, column)


def views(table):
    """Columns pyarrow can't filter itself: string views, alone and nested, binary views."""
    keys = table.column("key").cast(pa.string_view())
    nested = pa.StructArray.from_arrays([keys.combine_chunks(), table.column("id").combine_chunks()],
                                        names=["key", "id"])
    return (with_column(table, "key", keys)
            .append_column("nested", nested)
            .append_column("bytes", table.column("key").cast(pa.binary()).cast(pa.binary_view())))


FILTER_FORMS = [
    pytest.param(lambda best: polars().from_arrow(best), id="polars"),
    pytest.param(views, id="string_view-nested-binary_view"),
    pytest.param(lambda best: with_column(best, "row", best.column("row").cast(pa.uint64())), id="row-uint64"),
    pytest.param(lambda best: with_column(best, "row", best.column("row").cast(pa.int16())), id="row-int16"),
    pytest.param(lambda best: with_column(best, "t", best.column("t").cast(pa.large_list(pa.float32()))),
                 id="t-large_list-float32"),
    pytest.param(lambda best: with_column(best, "t", list_view(best.column("t"))), id="t-list_view"),
    pytest.param(lambda best: duckdb_relation(best, *DUCKDB_VIEWS, order="id DESC"), id="duckdb-views"),
]


@pytest.mark.parametrize("form", FILTER_FORMS)
def test_filter_reads_results_in_other_forms(form):
    best = result()
    data = form(best)
    source = data if isinstance(data, pa.Table) else brumel_arrow._chain._table(data, "test")
    kept = brumel_arrow.filter_duphits(data)
    assert kept.schema == source.schema  # every column carried through in its own type
    ids = kept.column("id").to_pylist()
    check_kept(best, best.take(sorted(ids)))  # per row a maximal set sharing no time
    rows = source.to_pylist()
    assert kept.to_pylist() == [r for r in rows if r["id"] in set(ids)]  # the rows, in their order


FILTER_BAD = [
    pytest.param(lambda best: with_column(best, "row", pa.array([0] * (best.num_rows - 1) + [2**63], pa.uint64())),
                 ValueError, "column 'row' holds 9223372036854775808 at position {last}, too large for int64 "
                 "(at most 9223372036854775807)", id="row-uint64-2^63"),
    pytest.param(lambda best: with_column(best, "row", best.column("row").cast(pa.float64())), TypeError,
                 f"column 'row' must be int64, found double; cast it to int64 {CAST}", id="row-double"),
    pytest.param(lambda best: polars().from_arrow(best).with_columns(polars().col("row").cast(polars().Float32)),
                 TypeError, f"column 'row' must be int64, found float; cast it to int64 {CAST}", id="row-float-polars"),
]


@pytest.mark.parametrize("make, error, message", FILTER_BAD)
def test_filter_names_what_it_cannot_read(make, error, message):
    best = result()
    with pytest.raises(error) as info:
        brumel_arrow.filter_duphits(make(best))
    assert "filter_duphits: " + message.format(last=best.num_rows - 1) in str(info.value)


@pytest.mark.parametrize("form", [p for p in FORMS if p.id in (
    "from_pylist-batches", "polars", "awkward", "duckdb-list_view-string_view")])
def test_streams_read_them_too(form, tmp_path):
    rows = events(6, every=False)
    want = bits(brumel_arrow.combine_best(as_map(rows), 2))
    best = pa.Table.from_batches(list(brumel_arrow.combine_best_batches(form(rows, tmp_path), 2)))
    assert bits(best) == want
    best = best.append_column("id", pa.array(np.arange(best.num_rows)))
    kept = pa.Table.from_batches(list(brumel_arrow.filter_duphits_batches(polars().from_arrow(best))))
    assert kept.schema.field("key").type == pa.string_view()
    check_kept(best, best.take(kept["id"]))


def test_readme_example_prints_its_comments():
    for package in ("polars", "duckdb", "awkward"):
        producer(package)
    check_readme_snippet("### From other producers", "# [")
