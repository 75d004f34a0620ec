"""brumel_arrow on several threads: the same bits in the same row order for every thread
count, and a seeded filter that keeps the same rows at every call and for every count."""
import random
from concurrent.futures import ThreadPoolExecutor

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

import brumel_arrow  # noqa: E402
from test_arrow import FIELDS, as_bits, check_kept, expected, got, table, timed, uniform_analysis  # noqa: E402
from test_arrow_stream import CStream, chunked  # noqa: E402

THREADS = [1, 2, 3, 8, None]


def dense_rows(seed, events, hits=12, keys="abcd"):
    """Events of up to ``hits`` hits with every key, two in three of them full: enough work
    a batch for the kernel to share its rows out. A few null rows, hits and flags; distinct
    random values, so no two square sums tie."""
    rng = random.Random(seed)
    rows = []
    for e in range(events):
        if e % 13 == 5:
            rows.append(None)
            continue
        row = []
        for p in range(hits if e % 3 else rng.randint(0, hits)):
            if rng.random() < 0.03:
                row.append(None)
                continue
            row.append({"t": p + rng.random(), "x": rng.random(), "y": rng.random(),
                        "flag": rng.choice([None, -3, 0, 7]),
                        "as_": [(k, uniform_analysis(rng)) for k in keys]})
        rows.append(row)
    return rows


SMALL_ROWS = dense_rows(1, 24)
SMALL = table(SMALL_ROWS)
EVENTS = table(dense_rows(2, 160))


@pytest.fixture(scope="module")
def small_expected():
    return as_bits(expected(SMALL_ROWS, 3))


@pytest.fixture(scope="module")
def one_thread():
    return brumel_arrow.combine_best(EVENTS, 3, threads=1)


# --------------------------------------------------------------------------
# combine_best


@pytest.mark.parametrize("threads", THREADS)
def test_every_thread_count_gives_the_record_paths_bits(threads, small_expected):
    best = brumel_arrow.combine_best(SMALL, 3, threads=threads)
    assert as_bits(got(best)) == small_expected
    if threads != 1:  # shared out indeed: one result batch per part
        assert best.num_rows and len(best.to_batches()) > 1


FORMS = [
    pytest.param(lambda t: t, id="table"),
    pytest.param(lambda t: t.slice(7, 120), id="slice"),
    pytest.param(lambda t: t.to_batches()[0], id="batch"),
    pytest.param(lambda t: t.to_reader(max_chunksize=50), id="reader-of-50"),
    pytest.param(lambda t: pa.Table.from_batches(chunked(t, [1, 33, 0, 70])), id="chunks"),
    pytest.param(lambda t: CStream(t), id="c-stream"),
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("form", FORMS)
def test_every_thread_count_gives_one_threads_table(form, threads):
    data = form(EVENTS)
    want = brumel_arrow.combine_best(form(EVENTS), 3, threads=1)
    best = brumel_arrow.combine_best(data, 3, threads=threads)
    assert best.schema.names == [*brumel_arrow.OUTPUT_SCHEMA.names, "event"]  # event carried
    assert best.equals(want) and best.num_rows


@pytest.mark.parametrize("threads", [2, None])
def test_white_list_on_threads(threads):
    keys = {"a,b,c", "d,d,d", "b,a,d", "c,a,b"}
    want = brumel_arrow.combine_best(EVENTS, 3, keys, threads=1)
    assert brumel_arrow.combine_best(EVENTS, 3, keys, threads=threads).equals(want) and want.num_rows


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("sizes", [[160], [9], [50, 0, 31]], ids=str)
def test_stream_on_threads_gives_the_whole_table(one_thread, threads, sizes):
    batches = chunked(EVENTS, sizes)
    reader = pa.RecordBatchReader.from_batches(EVENTS.schema, batches)
    out = list(brumel_arrow.combine_best_batches(reader, 3, threads=threads))
    assert len(out) == len(batches)  # one result batch per batch read, as on one thread
    assert pa.Table.from_batches(out, one_thread.schema).equals(one_thread)


def failing_rows(tuples_row, combinations_row):
    """Full rows, and two that fail before their work: one of too many tuples, one of more
    combinations than a result holds."""
    keys = [(f"k{i}", dict.fromkeys(FIELDS, 0.0)) for i in range(1291)]  # 1291^3 > 2^31 - 1
    rows = dense_rows(3, 60)
    rows[tuples_row] = [{"t": float(p), "x": 0.0, "y": 0.0, "as_": keys} for p in range(3)]
    rows[combinations_row] = [{"t": float(p), "x": 0.0, "y": 0.0, "as_": [("a", dict.fromkeys(FIELDS, 0.0))]}
                              for p in range(1700)]  # C(1700, 3) x 3 hits > 2^31 - 1
    return table(rows)


@pytest.mark.parametrize("tuples_row, combinations_row", [(10, 50), (50, 10)])
def test_a_failing_row_gives_one_threads_message(tuples_row, combinations_row):
    data = failing_rows(tuples_row, combinations_row)
    with pytest.raises(ValueError) as one:
        brumel_arrow.combine_best(data, 3, threads=1)
    assert f"row {min(tuples_row, combinations_row)}:" in str(one.value)
    for threads in THREADS[1:]:
        with pytest.raises(ValueError) as info:
            brumel_arrow.combine_best(data, 3, threads=threads)
        assert str(info.value) == str(one.value)


# --------------------------------------------------------------------------
# filter_duphits


def clashing(rows, groups, seed=5):
    """A table of many rows in interleaved groups whose times clash often: enough rows for
    the filter to share its groups out."""
    rng = np.random.default_rng(seed)
    row = rng.integers(-groups // 2, groups // 2, rows)
    times = rng.integers(0, 12, 3 * rows).astype(np.float64)
    t = pa.ListArray.from_arrays(pa.array(np.arange(0, 3 * rows + 1, 3, dtype=np.int32)), pa.array(times))
    return pa.table({"id": np.arange(rows), "row": row, "t": t})


MANY = clashing(60_000, 1500)


def kept_ids(result):
    return result.column("id").to_numpy()


@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_a_seed_keeps_the_same_rows_for_every_call_and_thread_count(seed):
    want = kept_ids(brumel_arrow.filter_duphits(MANY, threads=1, seed=seed))
    for threads in THREADS:
        assert np.array_equal(kept_ids(brumel_arrow.filter_duphits(MANY, threads=threads, seed=seed)), want)
    assert np.array_equal(kept_ids(brumel_arrow.filter_duphits(MANY, seed=seed)), want)
    # however the table is chunked, and a batch at a time
    chunks = pa.Table.from_batches(MANY.to_batches(max_chunksize=7_000))
    assert np.array_equal(kept_ids(brumel_arrow.filter_duphits(chunks, threads=3, seed=seed)), want)
    ordered = MANY.sort_by("row")
    stream = brumel_arrow.filter_duphits_batches(ordered.to_reader(max_chunksize=9_000), threads=2, seed=seed)
    assert np.array_equal(np.sort(kept_ids(stream.read_all())), np.sort(want))


def test_seeds_differ_and_no_seed_varies():
    small = MANY.slice(0, 3_000)
    check_kept(small, brumel_arrow.filter_duphits(small, threads=4, seed=7))
    by_seed = {kept_ids(brumel_arrow.filter_duphits(small, seed=s)).tobytes() for s in range(4)}
    unseeded = {kept_ids(brumel_arrow.filter_duphits(small, threads=t)).tobytes() for t in THREADS}
    assert len(by_seed) == 4 and len(unseeded) == len(THREADS)


# A group's order is drawn from the seed and its row value by a generator of brumel's
# own, not a standard library's distributions: the same rows on every machine.
PINNED = timed([0, 0, 0, 0, 0, 9, 9, 9], [[1.0]] * 8)


@pytest.mark.parametrize("seed, kept", [(0, [3, 7]), (1, [0, 5]), (2**63, [3, 5])])
def test_a_seed_keeps_the_same_rows_on_every_machine(seed, kept):
    for threads in (1, 8):
        assert brumel_arrow.filter_duphits(PINNED, threads=threads, seed=seed).column("id").to_pylist() == kept


# --------------------------------------------------------------------------
# Arguments


def call(function, **arguments):
    """function given threads or seed, on an empty input of its own."""
    data = brumel_arrow.INPUT_SCHEMA.empty_table() if "combine" in function else timed([], [])
    result = getattr(brumel_arrow, function)(data, *([3] if "combine" in function else []), **arguments)
    return result if isinstance(result, pa.Table) else result.read_all()


FUNCTIONS = ["combine_best", "filter_duphits", "combine_best_batches", "filter_duphits_batches"]
ARGUMENT_ERRORS = [
    ({"threads": 0}, ValueError, "threads must be at least 1, got 0"),
    ({"threads": -3}, ValueError, "threads must be at least 1, got -3"),
    ({"threads": True}, TypeError, "threads must be an int or None, found bool"),
    ({"threads": 2.0}, TypeError, "threads must be an int or None, found float"),
    ({"threads": "2"}, TypeError, "threads must be an int or None, found str"),
]
SEED_ERRORS = [
    ({"seed": -1}, ValueError, "seed must lie in 0 to 2**64 - 1, got -1"),
    ({"seed": 2**64}, ValueError, f"seed must lie in 0 to 2**64 - 1, got {2**64}"),
    ({"seed": False}, TypeError, "seed must be an int or None, found bool"),
    ({"seed": 1.5}, TypeError, "seed must be an int or None, found float"),
]


@pytest.mark.parametrize("function, arguments, error, message", [
    *[(f, a, e, m) for f in FUNCTIONS for a, e, m in ARGUMENT_ERRORS],
    *[(f, a, e, m) for f in FUNCTIONS if "filter" in f for a, e, m in SEED_ERRORS],
])
def test_arguments_are_refused_naming_them(function, arguments, error, message):
    caller = function.replace("_batches", "")
    with pytest.raises(error) as info:
        call(function, **arguments)
    assert str(info.value) == f"{caller}: {message}"


@pytest.mark.parametrize("function", FUNCTIONS)
def test_arguments_taken(function):
    for arguments in ({"threads": None}, {"threads": np.int64(2)}, {"threads": 10**6}):
        assert call(function, **arguments).num_rows == 0
    if "filter" in function:
        assert call(function, seed=np.uint64(2**64 - 1)).num_rows == 0


# --------------------------------------------------------------------------
# Callers on threads of their own


def test_many_callers_at_once(one_thread):
    best = one_thread.append_column("id", pa.array(np.arange(one_thread.num_rows)))
    seeded = kept_ids(brumel_arrow.filter_duphits(best, threads=1, seed=3))

    def work(k):
        threads = THREADS[k % len(THREADS)]
        return (brumel_arrow.combine_best(EVENTS, 3, threads=threads),
                brumel_arrow.filter_duphits(best, threads=threads, seed=3))

    with ThreadPoolExecutor(8) as pool:
        for combined, kept in pool.map(work, range(16)):
            assert combined.equals(one_thread)
            assert np.array_equal(kept_ids(kept), seeded)


@pytest.mark.slow
def test_ctrl_c_ends_a_threaded_call():
    from test_interrupt import test_ctrl_c_ends_a_long_call as ends_a_long_call

    ends_a_long_call("combine_best-threads", [[0, 1], [0, 2], [1, 2]])
