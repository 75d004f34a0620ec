"""brumel_arrow over streams of batches: what the whole table gives, read a batch at a time."""
import itertools

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

import brumel_arrow  # noqa: E402
from test_arrow import check_kept, random_rows, table, timed  # noqa: E402


def chunked(tbl, sizes):
    """The table as batches of the given sizes in turn (0: an empty batch), to its end."""
    batches, start = [], 0
    for size in itertools.cycle(sizes):
        if start >= tbl.num_rows:
            return batches
        part = tbl.slice(start, size).combine_chunks()
        batches.append(part.to_batches()[0] if size else pa.RecordBatch.from_pylist([], schema=tbl.schema))
        start += size


def with_ids(best, kept):
    """best and kept with the column id: the position in best of each combination."""
    ids = {(r, tuple(c)): i for i, (r, c) in enumerate(zip(best.column("row").to_pylist(),
                                                           best.column("comb").to_pylist()))}
    kept_ids = [ids[(r, tuple(c))] for r, c in zip(kept.column("row").to_pylist(), kept.column("comb").to_pylist())]
    return (best.append_column("id", pa.array(np.arange(best.num_rows))),
            kept.append_column("id", pa.array(kept_ids, pa.int64())))


def untouched(batches):
    """The batches as a one-time stream that fails when read before it is allowed."""
    state = {"open": False}

    def stream():
        assert state["open"], "a batch was read before the result was"
        yield from batches
    return state, stream()


class CStream:
    """Only the Arrow C stream interface of a table."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


FORMS = {
    "reader": lambda schema, batches: pa.RecordBatchReader.from_batches(schema, batches),
    "iterable": lambda schema, batches: iter(batches),
    "table": lambda schema, batches: pa.Table.from_batches(batches, schema),
    "c-stream": lambda schema, batches: CStream(pa.Table.from_batches(batches, schema)),
}

EVENTS = table(random_rows(11, events=60))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("sizes", [[60], [1], [7, 0, 3], [0, 25]], ids=str)
def test_combine_stream_equals_the_whole_table(form, sizes):
    batches = chunked(EVENTS, sizes)
    out = list(brumel_arrow.combine_best_batches(FORMS[form](EVENTS.schema, batches), 3))
    assert len(out) == len(batches)
    whole = brumel_arrow.combine_best(EVENTS, 3)
    assert pa.Table.from_batches(out, whole.schema).equals(whole)
    assert whole.num_rows


def test_white_list_iterator_serves_every_batch():
    keys = ["a,b,c", "b,c,d", "a,c,e"]
    out = brumel_arrow.combine_best_batches(chunked(EVENTS, [4]), 3, iter(keys)).read_all()
    assert out.equals(brumel_arrow.combine_best(EVENTS, 3, set(keys))) and out.num_rows


@pytest.mark.parametrize("r, white_list, error, message", [
    (0, None, ValueError, "combine_best: r must be at least 1, got 0"),
    (1.0, None, TypeError, "integer"),
    (3, "ab", TypeError, "combine_best: white_list must be a set of str, found str"),
    (3, [1], TypeError, "combine_best: white_list must hold str, found int"),
])
def test_arguments_are_refused_before_a_batch_is_read(r, white_list, error, message):
    state, stream = untouched(chunked(EVENTS, [5]))
    with pytest.raises(error, match=message):
        brumel_arrow.combine_best_batches(stream, r, white_list)


def test_a_batch_fault_surfaces_when_that_batch_is_read():
    bad = table([[{"t": None, "x": 0.0, "y": 0.0, "as_": []}]])
    state, stream = untouched([*chunked(EVENTS, [30])[:1], *bad.to_batches()])
    reader = brumel_arrow.combine_best_batches(stream, 3, keep=[])  # nothing carried: no schema read
    state["open"] = True
    assert reader.read_next_batch().num_rows
    with pytest.raises(ValueError, match="'hits.t' holds a null"):
        reader.read_next_batch()


@pytest.mark.parametrize("data, message", [
    (pa.table({"event": [1]}).to_reader(), "no column 'hits'"),  # a reader: at once
    (pa.RecordBatchReader.from_batches(pa.schema([("hits", pa.int64())]), []), "column 'hits' must be"),
    ("events", "expected a pyarrow.RecordBatchReader"),
])
def test_stream_refused_at_once(data, message):
    with pytest.raises((ValueError, TypeError), match=message):
        brumel_arrow.combine_best_batches(data, 3)


def test_iterable_items_must_be_batches():
    reader = brumel_arrow.combine_best_batches([EVENTS], 3, keep=[])
    with pytest.raises(TypeError, match="item 0 of the stream is a Table"):
        reader.read_next_batch()
    with pytest.raises(TypeError, match="item 0 of the stream is a Table"):
        brumel_arrow.combine_best_batches([EVENTS], 3)  # the first item read for its columns


# --------------------------------------------------------------------------
# filter_duphits_batches


def one_time(rows):
    """Rows that all hold the time 1.0: a row value keeps exactly one, wherever its rows are."""
    return timed(rows, [[1.0]] * len(rows))


def one_time_unsigned(rows):
    """one_time's rows as uint64, which may pass int64's range."""
    table = one_time([0] * len(rows))
    return table.set_column(table.schema.get_field_index("row"), "row", pa.array(rows, pa.uint64()))


@pytest.mark.parametrize("batches, kept", [
    pytest.param([[0, 0], [0], [0, 1]], [0, 1], id="row-over-three-batches"),
    pytest.param([[0, 0], [], [0, 1], []], [0, 1], id="empty-batches-between"),
    pytest.param([[1, 3, 1, 3], [3, 4]], [1, 3, 4], id="unsorted-batch"),
    pytest.param([[2, 0, 1], [2, 2]], [0, 1, 2], id="greatest-row-first"),
    pytest.param([[], []], [], id="all-empty"),
])
def test_a_row_value_spanning_batches_is_filtered_as_one(batches, kept):
    rows = [r for b in batches for r in b]
    whole = one_time(rows)
    parts, start = [], 0
    for b in batches:
        parts.append(whole.slice(start, len(b)).to_batches()[0] if b else
                     pa.RecordBatch.from_pylist([], schema=whole.schema))
        start += len(b)
    out = list(brumel_arrow.filter_duphits_batches(iter(parts)))
    assert len(out) in (len(parts), len(parts) + 1)  # and one for the last row value
    got = pa.Table.from_batches(out, whole.schema)
    assert sorted(got.column("row").to_pylist()) == kept
    check_kept(whole, got)


@pytest.mark.parametrize("sizes", [[1], [5, 0, 2], [13]], ids=str)
def test_filter_stream_is_a_valid_filter_of_the_whole(sizes):
    best = brumel_arrow.combine_best(table(random_rows(4)), 3)
    best = best.append_column("id", pa.array(np.arange(best.num_rows)))
    reader = pa.RecordBatchReader.from_batches(best.schema, chunked(best, sizes))
    check_kept(best, brumel_arrow.filter_duphits_batches(reader).read_all())
    # Where every row has at most one way (no shared times), the result is the whole table's.
    lone = timed([0, 0, 1, 2, 2, 2], [[1.0], [2.0], [1.0], [1.0], [2.0], None])
    stream = brumel_arrow.filter_duphits_batches(chunked(lone, sizes))
    assert stream.read_all().equals(brumel_arrow.filter_duphits(lone))


def test_the_chain_as_streams():
    events = chunked(EVENTS, [9])
    kept = brumel_arrow.filter_duphits_batches(brumel_arrow.combine_best_batches(events, 3)).read_all()
    check_kept(*with_ids(brumel_arrow.combine_best(EVENTS, 3), kept))


@pytest.mark.parametrize("batches, error, message", [
    pytest.param([one_time([0, 1, 2]), one_time([1])], ValueError,
                 r"row 1 comes after row 2 of an earlier batch; row values must not decrease", id="decreasing"),
    pytest.param([one_time([0]), timed([None], [[1.0]])],
                 ValueError, "'row' holds a null", id="null-row-later"),
    pytest.param([one_time([0]), timed([1], [[1.0]]).drop_columns(["note"])], TypeError,
                 "batch 1 has the schema", id="schema-changes"),
    pytest.param([one_time_unsigned([0]), one_time_unsigned([2**63 + 1])], ValueError,
                 "holds 9223372036854775809 at position 0, too large for int64", id="uint64-past-int64"),
])
def test_filter_fault_surfaces_when_its_batch_is_read(batches, error, message):
    reader = brumel_arrow.filter_duphits_batches([b.to_batches()[0] for b in batches])
    reader.read_next_batch()
    with pytest.raises(error, match=message):
        reader.read_all()


@pytest.mark.parametrize("data, error, message", [
    pytest.param(iter([]), ValueError, "the stream holds no batch, so no schema", id="empty-iterable"),
    pytest.param(pa.table({"row": [0]}).to_reader(), ValueError, "no column 't'", id="no-t"),
    pytest.param(pa.table({"row": [0.5], "t": [[1.0]]}), TypeError, "'row' must be int64", id="row-double"),
])
def test_filter_stream_refused_at_once(data, error, message):
    with pytest.raises(error, match=message):
        brumel_arrow.filter_duphits_batches(data)


# --------------------------------------------------------------------------
# Parquet through pyarrow.dataset


def test_parquet_round_trip(tmp_path):
    ds = pytest.importorskip("pyarrow.dataset")
    pq = pytest.importorskip("pyarrow.parquet")
    pq.write_table(EVENTS, tmp_path / "events.parquet", row_group_size=8)
    events = ds.dataset(tmp_path / "events.parquet")
    best = brumel_arrow.combine_best_batches(events.to_batches(batch_size=8), 3)
    with pq.ParquetWriter(tmp_path / "kept.parquet", best.schema) as writer:
        for batch in brumel_arrow.filter_duphits_batches(best):
            writer.write_batch(batch)
    for data in (events, events.scanner(batch_size=5)):
        whole = brumel_arrow.combine_best_batches(data, 3).read_all()
        assert whole.equals(brumel_arrow.combine_best(EVENTS, 3))
    kept = pq.read_table(tmp_path / "kept.parquet")
    check_kept(*with_ids(whole, kept))


@pytest.mark.slow
@pytest.mark.no_sanitizer  # memory figures of the plain build
def test_memory_holds_a_batch_not_the_stream():
    from memory import anonymous

    rng = np.random.default_rng(3)
    n = 5 * 4000  # 4,000 events of 5 hits: 40,000 combinations a batch, some MiB
    event = np.repeat(np.arange(4000), 5)
    events = brumel_arrow.hits_from_numpy(event, rng.random(n), rng.random(n), rng.random(n), {
        key: tuple(rng.normal(size=n) for _ in range(4)) for key in ("a", "b", "c")}).to_batches()[0]
    produced = []

    def counted(stream):
        for batch in stream:
            produced.append(batch.nbytes)
            yield batch
    # one thread: each thread's allocator arena would hold about a batch of its own
    best = brumel_arrow.combine_best_batches(itertools.repeat(events, 120), 3, threads=1)
    base, peak = anonymous(), 0
    for _ in brumel_arrow.filter_duphits_batches(counted(best), threads=1):
        peak = max(peak, anonymous() - base)
    assert sum(produced) > 400 * 2**20  # what a stream held whole would hold
    assert peak < sum(produced) / 8, (peak, sum(produced))
