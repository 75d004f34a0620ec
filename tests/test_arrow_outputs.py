"""What combine_best's result holds besides OUTPUT_SCHEMA: the data's other columns, for the
row of each combination (keep= names them), and with hit_values each combined hit's own
values of the chosen hypothesis, to the bit the record path's; filter_duphits carries both."""
import decimal
import itertools

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")
pc = pytest.importorskip("pyarrow.compute")

import brumel  # noqa: E402
import brumel_arrow  # noqa: E402
import reference  # noqa: E402
from forms import canon  # noqa: E402
from test_arrow import FIELDS, SEARCH_CASES, check_kept, random_rows, record_hits  # noqa: E402
from test_arrow_stream import CStream, chunked, with_ids  # noqa: E402
from test_arrow_threads import dense_rows  # noqa: E402

OUTPUT = brumel_arrow.OUTPUT_SCHEMA
WITH_HIT_VALUES = brumel_arrow.OUTPUT_WITH_HIT_VALUES_SCHEMA
HIT_COLUMNS = [f"hit_{f}" for f in FIELDS]


def events(rows):
    """The rows' hits with columns a user's events carry around them: the event number, a
    label with nulls, a list."""
    n = len(rows)
    return pa.table({
        "event": pa.array(range(100, 100 + n), pa.int64()),
        "label": pa.array([None if i % 4 == 0 else f"e{i}" for i in range(n)]),
        "hits": pa.array(rows, brumel_arrow.HITS_TYPE),
        "truth": pa.array([[float(i)] * (i % 3) for i in range(n)], pa.list_(pa.float64())),
    })


EVENTS = events(random_rows(21, events=50))
OTHERS = ["event", "label", "truth"]


def check_carried(result, data, names, hit_values=False):
    """``result`` is combine_best(·, 3) of the rows of the table ``data``, carrying ``names``:
    the kernel's columns as without them, then theirs, each combination's row's."""
    base = WITH_HIT_VALUES if hit_values else OUTPUT
    assert result.schema == pa.schema([*base, *(data.schema.field(n) for n in names)])
    plain = brumel_arrow.combine_best(data.select(["hits"]), 3, hit_values=hit_values)
    assert plain.schema == base and plain.num_rows
    assert result.select(base.names).equals(plain)
    if names:  # a table of no columns has no rows either
        assert result.select(names).equals(data.select(names).take(result["row"]))


class CArray:
    """Only the Arrow C array interface of a batch, with or without its schema's."""

    def __init__(self, batch, with_schema):
        self.batch = batch
        if with_schema:
            self.__arrow_c_schema__ = batch.schema.__arrow_c_schema__

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__(requested_schema)


# Each form of the data, and the table of the rows it holds (the row numbers count in it).
FORMS = [
    pytest.param(lambda t: t, id="table"),
    pytest.param(lambda t: pa.Table.from_batches(t.to_batches(max_chunksize=7)), id="chunked"),
    pytest.param(lambda t: t.combine_chunks().to_batches()[0], id="record-batch"),
    pytest.param(lambda t: t.slice(3, 40), id="sliced"),
    pytest.param(lambda t: pa.Table.from_batches([b.slice(2, 5) for b in t.to_batches(max_chunksize=9)]),
                 id="sliced-batches"),
    pytest.param(lambda t: t.slice(5).to_reader(max_chunksize=6), id="reader"),
    pytest.param(lambda t: CStream(t.slice(1)), id="c-stream"),
    pytest.param(lambda t: CArray(t.combine_chunks().to_batches()[0], False), id="c-array"),
    pytest.param(lambda t: CArray(t.combine_chunks().to_batches()[0], True), id="c-array-schema"),
]


def rows_of(data):
    if isinstance(data, pa.RecordBatchReader):
        return EVENTS.slice(5)  # what the form read
    if isinstance(data, CStream):
        return data.table
    if isinstance(data, CArray):
        data = data.batch
    return pa.table(data) if isinstance(data, pa.RecordBatch) else data


@pytest.mark.parametrize("hit_values", [False, True])
@pytest.mark.parametrize("form", FORMS)
def test_every_form_carries_its_rows_columns(form, hit_values):
    data = form(EVENTS)
    rows = rows_of(data)
    check_carried(brumel_arrow.combine_best(data, 3, hit_values=hit_values), rows, OTHERS, hit_values)


def with_fixed_widths(data):
    """``data`` with, around its columns, one of each type whose values the kernel's threads
    gather themselves, every third value null but in the one declared not nullable; beside
    them a dictionary column, which Arrow takes as it takes ``label`` and ``truth``."""
    n = data.num_rows

    def column(values, type_, nulls=True):
        return pa.array([None if nulls and i % 3 == 1 else v for i, v in enumerate(values)], type_)

    day = 86_400_000
    fixed = [
        (pa.field("i8", pa.int8()), column([i % 200 - 100 for i in range(n)], pa.int8())),
        (pa.field("u16", pa.uint16()), column([65535 - i for i in range(n)], pa.uint16())),
        (pa.field("i32", pa.int32(), nullable=False), column([-(2**31) + i for i in range(n)], pa.int32(), False)),
        (pa.field("u64", pa.uint64(), metadata={"unit": "count"}), column([2**64 - 1 - i for i in range(n)], pa.uint64())),
        (pa.field("f32", pa.float32()), column([i / 7 if i % 5 else -0.0 for i in range(n)], pa.float32())),
        (pa.field("f64", pa.float64()), column([float("inf") if i % 4 == 0 else i / 3 for i in range(n)], pa.float64())),
        (pa.field("yes", pa.bool_()), column([i % 2 == 0 or i % 7 == 0 for i in range(n)], pa.bool_())),
        (pa.field("day", pa.date32()), column(list(range(n)), pa.date32())),
        (pa.field("ms", pa.date64()), column([i * day for i in range(n)], pa.date64())),
        (pa.field("at", pa.timestamp("ns", "Europe/Paris")), column([i * 10**12 for i in range(n)], pa.timestamp("ns", "Europe/Paris"))),
        (pa.field("clock", pa.time32("ms")), column([i * 1000 for i in range(n)], pa.time32("ms"))),
        (pa.field("span", pa.duration("us")), column([-i for i in range(n)], pa.duration("us"))),
    ]
    code = pa.array([f"c{i % 3}" for i in range(n)]).dictionary_encode()
    fields, columns = [], []
    for k, (field, array) in enumerate(zip(data.schema, data.columns)):
        fields.append(field)
        columns.append(array)
        fields += [f for f, _ in fixed[k::4]]
        columns += [a for _, a in fixed[k::4]]
    return pa.Table.from_arrays([*columns, code], schema=pa.schema([*fields, pa.field("code", code.type)]))


WIDE = with_fixed_widths(events(dense_rows(3, 40)))  # enough work for threads to share
WIDE_OTHERS = [name for name in WIDE.schema.names if name != "hits"]

# Each form of WIDE, and the table of the rows it holds.
WIDE_FORMS = [
    pytest.param(lambda: (WIDE, WIDE), id="table"),
    pytest.param(lambda: (pa.Table.from_batches(WIDE.to_batches(max_chunksize=7)),) * 2, id="chunked"),
    pytest.param(lambda: (WIDE.slice(3, 40),) * 2, id="sliced"),
    pytest.param(lambda: (WIDE.combine_chunks().to_batches()[0].slice(11), WIDE.slice(11)), id="sliced-batch"),
    pytest.param(lambda: (pa.Table.from_batches([b.slice(2, 5) for b in WIDE.to_batches(max_chunksize=9)]),) * 2,
                 id="sliced-batches"),
    pytest.param(lambda: (WIDE.slice(5).to_reader(max_chunksize=6), WIDE.slice(5)), id="reader"),
    pytest.param(lambda: (CStream(WIDE.slice(1)), WIDE.slice(1)), id="c-stream"),
    pytest.param(lambda: (CArray(WIDE.combine_chunks().to_batches()[0], True), WIDE), id="c-array-schema"),
]


@pytest.mark.parametrize("keep", [None, ["span", "label", "yes", "i8", "code", "u64"]], ids=["all", "some"])
@pytest.mark.parametrize("threads", [1, 3, None])
@pytest.mark.parametrize("form", WIDE_FORMS)
def test_fixed_width_columns_carry_with_their_nulls_as_arrow_takes_them(form, threads, keep):
    data, rows = form()
    result = brumel_arrow.combine_best(data, 3, keep=keep, threads=threads)
    check_carried(result, rows, WIDE_OTHERS if keep is None else keep)
    assert result.equals(brumel_arrow.combine_best(form()[0], 3, keep=keep, threads=1))


STREAMS = [
    pytest.param(lambda t: t.to_reader(max_chunksize=6), id="reader"),
    pytest.param(lambda t: iter(chunked(t, [7, 0, 3])), id="iterable"),
    pytest.param(lambda t: t, id="table"),
    pytest.param(lambda t: CStream(pa.Table.from_batches(chunked(t, [4]))), id="c-stream"),
]


@pytest.mark.parametrize("keep, names", [(None, OTHERS), (["truth", "event"], ["truth", "event"])])
@pytest.mark.parametrize("hit_values", [False, True])
@pytest.mark.parametrize("form", STREAMS)
def test_the_stream_carries_as_the_whole_table(form, hit_values, keep, names):
    reader = brumel_arrow.combine_best_batches(form(EVENTS), 3, keep=keep, hit_values=hit_values)
    whole = brumel_arrow.combine_best(EVENTS, 3, keep=keep, hit_values=hit_values)
    assert reader.schema == whole.schema
    assert reader.read_all().equals(whole)
    check_carried(whole, EVENTS, names, hit_values)


def test_the_event_needs_no_take():
    best = brumel_arrow.combine_best(EVENTS, 3)
    kept = brumel_arrow.filter_duphits(best)
    assert kept["event"].equals(EVENTS["event"].take(kept["row"]))
    assert best["event"].to_pylist() == [100 + row for row in best["row"].to_pylist()]


KEEPS = [
    pytest.param(lambda: None, OTHERS, id="none-all-others"),
    pytest.param(lambda: [], [], id="empty"),
    pytest.param(lambda: ["truth", "event"], ["truth", "event"], id="list-in-its-order"),
    pytest.param(lambda: ("label",), ["label"], id="tuple"),
    pytest.param(lambda: iter(["event"]), ["event"], id="iterator"),
]


@pytest.mark.parametrize("keep, names", KEEPS)
def test_keep_names_the_carried_columns(keep, names):
    check_carried(brumel_arrow.combine_best(EVENTS, 3, keep=keep()), EVENTS, names)
    reader = brumel_arrow.combine_best_batches(EVENTS.to_reader(max_chunksize=9), 3, keep=keep())
    check_carried(reader.read_all(), EVENTS, names)


def test_hits_alone_give_exactly_output_schema():
    hits = EVENTS.select(["hits"])
    for result in (brumel_arrow.combine_best(hits, 3), brumel_arrow.combine_best(EVENTS, 3, keep=[]),
                   brumel_arrow.combine_best_batches(hits, 3).read_all()):
        assert result.schema == OUTPUT and result.schema.metadata is None
        assert result.equals(brumel_arrow.combine_best(hits, 3))
    empty = brumel_arrow.combine_best(EVENTS.slice(0, 0), 3, hit_values=True)
    assert empty.num_rows == 0 and empty.schema == pa.schema([*WITH_HIT_VALUES, *EVENTS.schema.remove(2)])


TWO_EVENTS = pa.Table.from_arrays([EVENTS["event"], EVENTS["hits"], EVENTS["event"]], names=["event", "hits", "event"])

KEEP_ERRORS = [
    pytest.param(EVENTS, "event", TypeError, "keep must be a sequence of column names, found str", id="str"),
    pytest.param(EVENTS, b"event", TypeError, "keep must be a sequence of column names, found bytes", id="bytes"),
    pytest.param(EVENTS, 3, TypeError, "keep must be a sequence of column names, found int", id="int"),
    pytest.param(EVENTS, ["event", 1], TypeError, "keep must hold column names (str), found int", id="int-name"),
    pytest.param(EVENTS, ["hits"], ValueError, "keep names 'hits', the column combined, which is not carried",
                 id="hits"),
    pytest.param(EVENTS, ["event", "nope"], ValueError,
                 "keep names 'nope', no column of the data (columns: event, label, hits, truth)", id="unknown"),
    pytest.param(EVENTS, ["event", "event"], ValueError, "keep names 'event' twice", id="twice"),
    pytest.param(TWO_EVENTS, ["event"], ValueError, "keep names 'event', 2 columns of the data (columns: event, hits, event)",
                 id="ambiguous"),
]


@pytest.mark.parametrize("data, keep, error, message", KEEP_ERRORS)
def test_keep_errors(data, keep, error, message):
    for call in (brumel_arrow.combine_best, brumel_arrow.combine_best_batches):  # the stream: at once
        with pytest.raises(error) as info:
            call(data.to_reader(), 3, keep=keep)
        assert str(info.value) == "combine_best: " + message


def clash(name):
    return ("combine_best: the data's column %r has the name of an output column; name the "
            "columns to carry with keep= (keep=[] carries none)" % name)


CLASHES = [
    pytest.param("t", None, False, clash("t"), id="t"),
    pytest.param("row", ["row"], False, clash("row"), id="row-kept"),
    pytest.param("flag", ["event", "flag"], False, clash("flag"), id="flag-kept"),
    pytest.param("hit_pz", None, True, clash("hit_pz"), id="hit-value-column"),
    pytest.param("hit_pz", None, False, None, id="hit-name-without-hit-values"),
    pytest.param("t", ["event"], False, None, id="left-out"),
    pytest.param("t", [], True, None, id="none-carried"),
]


@pytest.mark.parametrize("name, keep, hit_values, message", CLASHES)
def test_a_carried_name_of_an_output_column_is_refused(name, keep, hit_values, message):
    data = EVENTS.append_column(name, EVENTS["event"])
    for call in (brumel_arrow.combine_best, brumel_arrow.combine_best_batches):
        if message is None:
            result = call(data, 3, keep=keep, hit_values=hit_values)
            carried = OTHERS + [name] if keep is None else keep
            expected = pa.schema([*(WITH_HIT_VALUES if hit_values else OUTPUT), *(data.schema.field(n) for n in carried)])
            assert result.schema == expected
            continue
        with pytest.raises(ValueError) as info:
            call(data, 3, keep=keep, hit_values=hit_values)
        assert str(info.value) == message


def test_a_reader_batch_unlike_its_schema_in_a_carried_column_is_refused():
    good = EVENTS.slice(0, 10).to_batches()[0]
    narrow = good.set_column(0, "event", good.column(0).cast(pa.int32()))
    reader = pa.RecordBatchReader.from_batches(good.schema, (b for b in (good, narrow)))
    with pytest.raises(TypeError) as info:
        brumel_arrow.combine_best(reader, 3)
    assert str(info.value) == ("combine_best: batch 1 holds 'event' of type int32 at column 0, where "
                               "the schema has 'event' of type int64")
    # Not carried, it is not read; an iterable is read by its first batch's schema.
    assert brumel_arrow.combine_best(pa.RecordBatchReader.from_batches(good.schema, [good, narrow]), 3,
                                     keep=["label"]).num_rows
    stream = brumel_arrow.combine_best_batches(iter([good, narrow]), 3)
    stream.read_next_batch()
    with pytest.raises(TypeError, match="combine_best_batches: batch 1 gives the schema"):
        stream.read_next_batch()


def test_an_iterable_has_its_first_batch_read_for_its_columns():
    pulled = []

    def batches():
        for batch in chunked(EVENTS, [10]):
            pulled.append(batch)
            yield batch
    reader = brumel_arrow.combine_best_batches(batches(), 3)
    assert len(pulled) == 1 and reader.schema.names[len(OUTPUT):] == OTHERS
    reader.read_all()
    brumel_arrow.combine_best_batches(batches(), 3, keep=[])
    assert len(pulled) == 5  # the 50 rows; nothing more read with nothing carried
    assert brumel_arrow.combine_best_batches(iter([]), 3).schema == OUTPUT
    with pytest.raises(ValueError, match="the stream holds no batch, so no column to carry"):
        brumel_arrow.combine_best_batches(iter([]), 3, keep=["event"])


# --------------------------------------------------------------------------
# Each combined hit's values


def hit_values_of(rows, r, white_list=None, lib=brumel):
    """Per combination, as the record path chose it: each hit's analysis of its part of the
    joined key (the keys hold no comma)."""
    out = []
    for row in rows:
        hits, _ = record_hits(row)
        combined = lib.combine(hits, r)
        best = lib.as_minsqsum(combined) if white_list is None else lib.as_minsqsum(combined, white_list)
        for c in best:
            ((key, _),) = c["as_"].items()
            chosen = [h["as_"][k] for h, k in zip(c["comb"], key.split(","))]
            out.append({f"hit_{f}": [a[f] for a in chosen] for f in FIELDS})
    return out


HIT_CASES = [
    *[pytest.param(random_rows(seed), r, None, brumel, id=f"random-{seed}-r{r}") for seed in (1, 2) for r in (1, 2, 3, 4)],
    pytest.param(random_rows(3, keys="abc"), 2, {"a,b", "c,c", "b,a,c"}, brumel, id="white-list"),
    # where ties, NaNs and infinities decide, and the tuple search's blocks and tables
    *[case for case in SEARCH_CASES if "comma" not in case.id],
]


@pytest.mark.parametrize("rows, r, white_list, lib", HIT_CASES)
def test_hit_values_are_the_record_paths_chosen_values(rows, r, white_list, lib):
    data = pa.table({"hits": pa.array(rows, brumel_arrow.HITS_TYPE)})
    result = brumel_arrow.combine_best(data, r, white_list, hit_values=True)
    assert result.schema == WITH_HIT_VALUES
    plain = brumel_arrow.combine_best(data, r, white_list)
    assert canon(result.select(OUTPUT.names).to_pylist()) == canon(plain.to_pylist())  # NaNs equal
    assert canon(result.select(HIT_COLUMNS).to_pylist()) == canon(hit_values_of(rows, r, white_list, lib))
    for column in HIT_COLUMNS:  # on comb's offsets
        assert pc.list_value_length(result[column]).equals(pc.list_value_length(result["comb"]))
    for record in result.to_pylist():  # the sums, from +0.0 in comb order
        for f in FIELDS:
            total = 0.0
            for value in record[f"hit_{f}"]:
                total += value
            assert canon(total) == canon(record[f])


def test_hit_values_without_a_flag_field_and_over_slices():
    rows = random_rows(5)
    no_flag = pa.list_(pa.struct([f for f in brumel_arrow.HIT_TYPE if f.name != "flag"]))
    data = pa.table({"hits": pa.array(rows, no_flag)}).slice(4)
    result = brumel_arrow.combine_best(data.to_reader(max_chunksize=3), 2, hit_values=True)
    assert result.num_rows and canon(result.select(HIT_COLUMNS).to_pylist()) == canon(hit_values_of(rows[4:], 2))


# --------------------------------------------------------------------------
# filter_duphits carries them on


def check_carried_through(best, kept):
    """kept, with best's column id, is a filter of best: the same rows, every column."""
    check_kept(best, kept)
    assert kept.equals(best.take(kept["id"]))


@pytest.mark.parametrize("hit_values", [False, True])
def test_filter_carries_carried_and_hit_columns(hit_values):
    best = brumel_arrow.combine_best(EVENTS, 3, hit_values=hit_values)
    best = best.append_column("id", pa.array(np.arange(best.num_rows)))
    check_carried_through(best, brumel_arrow.filter_duphits(best))
    kept = brumel_arrow.filter_duphits_batches(pa.RecordBatchReader.from_batches(best.schema, chunked(best, [5])))
    check_carried_through(best, kept.read_all())


def typed_columns(n):
    """A column of each layout the kernel copies kept rows of, with nulls and sliced, and of
    types it leaves to pyarrow's filter; every one of n rows."""
    def sliced(values, type_, nulls=True):  # offset 2 into a longer array
        values = [None if nulls and i % 3 == 1 else v for i, v in enumerate(values)]
        return pa.array([values[0]] * 2 + values, type_).slice(2)

    strings = [f"s{i}" * (i % 4) for i in range(n)]
    lists = [[i, None, i + 1][: i % 4] for i in range(n)]
    point = pa.struct([("x", pa.float64()), ("tags", pa.list_(pa.string()))])
    return {
        "yes": sliced([i % 2 == 0 for i in range(n)], pa.bool_()),
        "yes_all": sliced([i % 3 == 0 for i in range(n)], pa.bool_(), nulls=False),
        "f16": sliced([np.float16(i / 4) for i in range(n)], pa.float16()),
        "dec": sliced([decimal.Decimal(i) / 8 for i in range(n)], pa.decimal128(12, 3)),
        "dec256": sliced([decimal.Decimal(-i) for i in range(n)], pa.decimal256(40, 2)),
        "fixed": sliced([bytes([i % 256]) * 3 for i in range(n)], pa.binary(3)),
        "ts": sliced([i * 10**9 for i in range(n)], pa.timestamp("s")),
        "gap": sliced([(i, i, i * 1000) for i in range(n)], pa.month_day_nano_interval()),
        "s": sliced(strings, pa.string()),
        "big_s": sliced(strings, pa.large_string()),
        "raw": sliced([s.encode() for s in strings], pa.binary()),
        "ints": sliced(lists, pa.list_(pa.int32())),
        "big_ints": sliced(lists, pa.large_list(pa.int16())),
        "pairs": sliced([[i, -i] for i in range(n)], pa.list_(pa.int64(), 2)),
        "names": sliced([{f"k{j}": j for j in range(i % 3)} for i in range(n)], pa.map_(pa.string(), pa.int64())),
        "point": sliced([{"x": i / 2, "tags": strings[i : i + 2] if i % 5 else None} for i in range(n)], point),
        "deep": sliced([[[[s] for s in strings[i : i + 2]]] for i in range(n)], pa.list_(pa.list_(pa.list_(pa.string())))),
        # left to pyarrow's filter
        "code": pa.array([f"c{i % 3}" for i in range(n)]).dictionary_encode(),
        "nothing": pa.nulls(n),
        "nested_70": nested(pa.array(range(n)), 70),  # past the copy's depth
    }


def nested(values, depth):
    """values, each in a list of a list ... depth lists deep."""
    for _ in range(depth):
        values = pa.ListArray.from_arrays(pa.array(range(len(values) + 1), pa.int32()), values)
    return values


LEFT_TO_PYARROW = {"code", "nothing", "nested_70"}


@pytest.mark.parametrize("name", list(typed_columns(1)))
def test_filter_carries_every_layout_as_pyarrow_takes_it(name):
    from brumel_arrow import _kernel

    best = brumel_arrow.combine_best(EVENTS, 3)
    best = best.append_column(name, typed_columns(best.num_rows)[name])
    for part in (best, best.slice(7, 90)):
        part = part.append_column("id", pa.array(np.arange(part.num_rows)))
        kept = brumel_arrow.filter_duphits(part)
        check_carried_through(part, kept)
        assert kept.schema.equals(part.schema, check_metadata=True)
        kept.validate(full=True)
        copied = _kernel.filter_duphits_arrays([part.to_batches()[0].__arrow_c_array__()], 1, 0, True)[2]
        assert (copied is None) == (name in LEFT_TO_PYARROW)


def lying_offsets(type_, offsets, values):
    """A table whose column `bad` is an array of `type_` on the given offsets: pyarrow holds it
    as given, unchecked."""
    bad = pa.Array.from_buffers(type_, len(offsets) - 1, [None, pa.py_buffer(np.array(offsets, np.int32))],
                                children=[values]) if pa.types.is_list(type_) else \
        pa.Array.from_buffers(type_, len(offsets) - 1, [None, pa.py_buffer(np.array(offsets, np.int32)),
                                                         pa.py_buffer(values)])
    n = len(offsets) - 1
    return pa.table({"row": pa.array(range(n), pa.int64()), "t": [[float(i)] for i in range(n)], "bad": bad})


@pytest.mark.parametrize("data, message", [
    pytest.param(lying_offsets(pa.string(), [0, 3, 1, 4], b"abcd"), "a column's offsets run backwards", id="string-backwards"),
    pytest.param(lying_offsets(pa.list_(pa.int64()), [0, 2, 1], pa.array([1, 2])), "a column's offsets run backwards",
                 id="list-backwards"),
])
def test_filter_refuses_a_column_of_lying_offsets(data, message):
    with pytest.raises(ValueError, match="filter_duphits: " + message):
        brumel_arrow.filter_duphits(data)


def layouts():
    one = pa.table({"row": [1, 2, 3], "t": [[1.0], [2.0], [3.0]], "key": ["a", "b", "c"]},
                   metadata={"note": "kept"})
    two = pa.Table.from_batches(one.to_batches() * 2)
    unaligned = pa.table({"row": pa.chunked_array([[1], [2, 3]]), "t": one["t"]})
    some, none = pa.array([True, False, True]), pa.array([False] * 3)
    return [
        pytest.param(one, some, id="one-chunk"),
        pytest.param(one, none, id="one-chunk-none-kept"),
        pytest.param(two, pa.array([True, False, True, False, False, False]), id="two-chunks"),
        pytest.param(unaligned, some, id="chunks-unaligned"),
        pytest.param(one.slice(0, 0), pa.array([], pa.bool_()), id="no-rows"),
    ]


@pytest.mark.parametrize("table, mask", layouts())
def test_kept_rows_are_table_filters_chunk_for_chunk(table, mask):
    from brumel_arrow import _chain
    got, want = _chain._kept(table, mask), table.filter(mask)
    assert got.equals(want) and got.schema.equals(want.schema, check_metadata=True)
    assert [[len(chunk) for chunk in c.chunks] for c in got.columns] == \
        [[len(chunk) for chunk in c.chunks] for c in want.columns]


def test_the_chain_as_streams_carries_them():
    stream = brumel_arrow.combine_best_batches(chunked(EVENTS, [9]), 3, hit_values=True)
    kept = brumel_arrow.filter_duphits_batches(stream).read_all()
    whole = brumel_arrow.combine_best(EVENTS, 3, hit_values=True)
    best, kept = with_ids(whole, kept)
    check_carried_through(best, kept)


@pytest.mark.no_sanitizer  # polars' own threads crash under ThreadSanitizer
def test_filter_takes_a_polars_frame_and_its_string_views():
    pl = pytest.importorskip("polars")
    best = brumel_arrow.combine_best(EVENTS, 3, hit_values=True)
    best = best.append_column("id", pa.array(np.arange(best.num_rows)))
    frame = pl.from_arrow(best.append_column("names", pa.array([["a", None]] * best.num_rows)))
    exported = pa.RecordBatchReader.from_stream(frame).schema
    for kept in (brumel_arrow.filter_duphits(frame), brumel_arrow.filter_duphits_batches(frame).read_all()):
        assert kept.schema == exported  # its own types: string views, large lists
        check_kept(best, kept.select(best.schema.names).cast(best.schema))
        assert kept.select(["id", "label", "names"]).to_pylist() == [
            {"id": i, "label": best["label"][i].as_py(), "names": ["a", None]} for i in kept["id"].to_pylist()]


def test_threads_carry_alike():
    from concurrent.futures import ThreadPoolExecutor

    want = brumel_arrow.combine_best(EVENTS, 3, hit_values=True)
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: brumel_arrow.combine_best(EVENTS, 3, hit_values=True), range(16)))
    assert all(r.equals(want) for r in results)


def test_many_batches_map_their_rows():
    # Every batch of one row, many empty: each result's rows are found in their batch.
    batches = list(itertools.chain.from_iterable(
        (b, b.slice(0, 0)) for b in EVENTS.to_batches(max_chunksize=1)))
    data = pa.Table.from_batches(batches)
    check_carried(brumel_arrow.combine_best(data, 3), data, OTHERS)
