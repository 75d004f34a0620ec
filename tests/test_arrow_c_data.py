"""brumel_arrow's way in through the Arrow C Data and C Stream Interfaces: what a producer
hands over is read by its structure, and a lie in it (a released array, a batch unlike its
stream's schema, lengths past their children, a missing buffer) is an error, never a read
outside a buffer (the sanitizer build holds the reader to that). The reader's every check
on hand-built structs is in tests/native/arrow_reader_test.cpp; here, real exports are
made to lie in place."""
import ctypes

import pytest

pa = pytest.importorskip("pyarrow")

import brumel_arrow  # noqa: E402

FIELDS = ("pz", "px", "py", "ke")
ROW = [{"t": float(p), "x": 0.0, "y": 0.0, "flag": 7, "as_": [("a", dict.fromkeys(FIELDS, 1.0))]}
       for p in (1, 2)]
GOOD = pa.record_batch([pa.array([ROW], brumel_arrow.HITS_TYPE)], names=["hits"])


class ArrowArray(ctypes.Structure):
    pass


ArrowArray._fields_ = [("length", ctypes.c_int64), ("null_count", ctypes.c_int64),
                       ("offset", ctypes.c_int64), ("n_buffers", ctypes.c_int64),
                       ("n_children", ctypes.c_int64), ("buffers", ctypes.POINTER(ctypes.c_void_p)),
                       ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
                       ("dictionary", ctypes.c_void_p), ("release", ctypes.c_void_p),
                       ("private_data", ctypes.c_void_p)]

_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_pointer.restype = ctypes.c_void_p
_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def struct_of(capsule):
    return ArrowArray.from_address(_pointer(capsule, b"arrow_array"))


def child(array, *path):
    for index in path:
        array = array.children[index][0]
    return array


def exporter_of_array(schema_capsule, array_capsule):
    # The schema goes to pyarrow for the type check, the array to the kernel.
    return type("Producer", (), {
        "__arrow_c_schema__": lambda self: GOOD.schema.__arrow_c_schema__(),
        "__arrow_c_array__": lambda self, requested_schema=None: (schema_capsule, array_capsule),
    })()


def exporter_of_stream(make_stream):
    return type("Producer", (), {"__arrow_c_stream__": lambda self, requested_schema=None: make_stream()})()


def lying(tell):
    schema, array = GOOD.__arrow_c_array__()
    tell(struct_of(array))
    return exporter_of_array(schema, array)


def released():
    schema, array = GOOD.__arrow_c_array__()
    pa.RecordBatch._import_from_c_capsule(schema, array)  # moves the array out
    return exporter_of_array(GOOD.schema.__arrow_c_schema__(), array)


def set_(path, field, value):
    def tell(array):
        target = child(array, *path)
        if field == "buffer1":
            target.buffers[1] = value
        else:
            setattr(target, field, value)
    return tell


# Children: 0 hits; hits' 0 the hit struct; its fields by HIT_TYPE's order.
AS_ = brumel_arrow.HIT_TYPE.get_field_index("as_")
LIES = [
    pytest.param(lying(set_((0,), "length", 0)), ValueError,
                 "brumel_arrow: column 'hits' holds 0 values, 0 + 1 expected", id="rows-past-the-list"),
    pytest.param(lying(set_((0, 0), "length", 1)), ValueError,
                 "brumel_arrow: offsets row_offsets point outside their values", id="hits-past-the-structs"),
    pytest.param(lying(set_((0, 0, 0), "length", 1)), ValueError,
                 "brumel_arrow: column 'hits.t' holds 1 values, 0 + 2 expected", id="short-t"),
    pytest.param(lying(set_((0, 0, 0), "buffer1", None)), ValueError,
                 "brumel_arrow: column 'hits.t' has no values buffer", id="no-t-buffer"),
    pytest.param(lying(set_((0, 0, 0), "null_count", 1)), ValueError,
                 "brumel_arrow: the array of column 'hits.t' counts 1 nulls but has no validity buffer",
                 id="nulls-without-bitmap"),
    pytest.param(lying(set_((0, 0, AS_), "offset", -1)), ValueError,
                 "brumel_arrow: the array of column 'hits.as_' has length 2, offset -1", id="negative-offset"),
    pytest.param(released(), ValueError, "brumel_arrow: the array of column 'the batch' is missing or released",
                 id="released-array"),
]


def stream_of(*batches, schema=GOOD.schema):
    return lambda: pa.RecordBatchReader.from_batches(schema, iter(batches)).__arrow_c_stream__()


def failing_stream():
    def batches():
        yield GOOD
        raise RuntimeError("the producer broke")
    return pa.RecordBatchReader.from_batches(GOOD.schema, batches()).__arrow_c_stream__()


def released_stream():
    stream = GOOD.__arrow_c_stream__()
    pa.RecordBatchReader._import_from_c_capsule(stream)  # moves the stream out
    return stream


NO_FLAG = pa.list_(pa.struct([f for f in brumel_arrow.HIT_TYPE if f.name != "flag"]))

STREAM_LIES = [
    pytest.param(exporter_of_stream(stream_of(GOOD, pa.record_batch([GOOD.column(0), pa.array([1])],
                                                                    names=["hits", "extra"]))),
                 ValueError, "brumel_arrow: the array of column 'the batch' has 2 children; its schema has 1",
                 id="batch-with-another-column"),
    pytest.param(exporter_of_stream(stream_of(pa.record_batch([GOOD.column(0).cast(NO_FLAG)], names=["hits"]))),
                 ValueError, "brumel_arrow: the array of column 'hits.item' has 4 children; its schema has 5",
                 id="hits-without-a-field"),
    pytest.param(exporter_of_stream(failing_stream), RuntimeError,
                 "brumel_arrow: the stream failed giving a batch (error ", id="producer-fails"),
    pytest.param(exporter_of_stream(released_stream), ValueError, "brumel_arrow: the stream was released",
                 id="released-stream"),
    pytest.param(exporter_of_stream(lambda: GOOD.__arrow_c_array__()[1]), TypeError,
                 "brumel_arrow: expected a PyCapsule named 'arrow_array_stream', found PyCapsule",
                 id="not-a-stream"),
]


@pytest.mark.parametrize("data, error, message", LIES + STREAM_LIES)
def test_lies_are_refused(data, error, message):
    with pytest.raises(error) as info:
        brumel_arrow.combine_best(data, 1)
    assert str(info.value).startswith(message)


# A batch with columns to carry, made to lie in place; the kernel is asked for them by position.
CARRYING = pa.record_batch([GOOD.column(0), pa.array([5], pa.int64()), pa.array(["x"])],
                           names=["hits", "event", "label"])


def carrying(tell=lambda array: None):
    schema, array = CARRYING.__arrow_c_array__()
    tell(struct_of(array))
    return schema, array


CARRIED_LIES = [
    pytest.param(carrying(), [3], ValueError,
                 "brumel_arrow: the batch has no column 3 to carry (columns: hits, event, label)", id="no-column"),
    pytest.param(carrying(), [-1], ValueError, "brumel_arrow: the batch has no column -1 to carry", id="negative"),
    pytest.param(carrying(), [2], TypeError,
                 "brumel_arrow: column 'label' has format 'u', which is not one of fixed-width values to carry",
                 id="strings"),
    pytest.param(carrying(set_((1,), "length", 0)), [1], ValueError,
                 "brumel_arrow: column 'event' holds 0 values, 0 + 1 expected", id="short"),
    pytest.param(carrying(set_((1,), "buffer1", None)), [1], ValueError,
                 "brumel_arrow: column 'event' has no values buffer", id="no-values"),
    pytest.param(carrying(set_((1,), "null_count", 1)), [1], ValueError,
                 "brumel_arrow: the array of column 'event' counts 1 nulls but has no validity buffer",
                 id="nulls-without-bitmap"),
]


@pytest.mark.parametrize("capsules, carried, error, message", CARRIED_LIES)
def test_lies_in_carried_columns_are_refused(capsules, carried, error, message):
    with pytest.raises(error) as info:
        brumel_arrow._kernel.combine_best_arrays(1, 0, None, [capsules], 2, False, None, carried)
    assert str(info.value).startswith(message)


def test_a_stream_is_read_batch_by_batch_with_rows_numbered_on():
    two = exporter_of_stream(stream_of(GOOD, GOOD, GOOD.slice(0, 0), GOOD))
    assert brumel_arrow.combine_best(two, 2).column("row").to_pylist() == [0, 1, 2]


def test_results_are_arrow_arrays_owning_their_data():
    # The result outlives the input and every other object of the call, and is sound.
    best = brumel_arrow.combine_best(pa.Table.from_batches([GOOD, GOOD]), 1)
    assert best.schema == brumel_arrow.OUTPUT_SCHEMA
    best.validate(full=True)
    assert best.column("key").to_pylist() == ["a"] * 4
    assert best.column("flag").to_pylist() == [7] * 4


def moved_out_array():
    schema, array = GOOD.__arrow_c_array__()
    pa.RecordBatch._import_from_c_capsule(schema, array)
    return array


# The results are imported by their arrays' addresses, under a schema imported once.
@pytest.mark.parametrize("capsule, error, message", [
    pytest.param(lambda: GOOD.__arrow_c_array__()[0], TypeError,
                 "brumel_arrow: expected a PyCapsule named 'arrow_array', found PyCapsule", id="schema"),
    pytest.param(lambda: GOOD, TypeError,
                 "brumel_arrow: expected a PyCapsule named 'arrow_array', found pyarrow.lib.RecordBatch",
                 id="not-a-capsule"),
    pytest.param(moved_out_array, ValueError, "brumel_arrow: the array was released", id="moved-out"),
])
def test_an_array_address_is_a_live_arrays(capsule, error, message):
    from brumel_arrow import _kernel
    with pytest.raises(error) as raised:
        _kernel.array_address(capsule())
    assert str(raised.value) == message


# The kernel's entry numbers a batch's rows from first_row on; the number after its last
# must fit int64 too. Two rows of two hits: r = 1 gives two results a row.
TWO_ROWS = pa.record_batch([pa.array([ROW, ROW], brumel_arrow.HITS_TYPE)], names=["hits"])


@pytest.mark.parametrize("first_row, expected", [
    pytest.param(2**63 - 3, [2**63 - 3] * 2 + [2**63 - 2] * 2, id="near-the-int64-end"),
    pytest.param(2**63 - 1, "brumel_arrow: first_row 9223372036854775807 leaves no room for 2 row "
                 "numbers", id="past-the-int64-end"),
    pytest.param(-1, "brumel_arrow: first_row must be at least 0, got -1", id="negative"),
])
def test_rows_are_numbered_from_first_row_within_int64(first_row, expected):
    from brumel_arrow import _kernel

    def rows():
        results = _kernel.combine_best_arrays(1, first_row, None, [TWO_ROWS.__arrow_c_array__()])
        return [n for pair in results
                for n in pa.RecordBatch._import_from_c_capsule(*pair).column("row").to_pylist()]

    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            rows()
        assert str(info.value) == expected
    else:
        assert rows() == expected


def test_filter_refuses_lying_rows():
    best = brumel_arrow.combine_best(GOOD, 1)
    schema, array = best.to_batches()[0].__arrow_c_array__()
    child(struct_of(array), 0).length = 1  # row: one value for two rows
    from brumel_arrow import _kernel

    with pytest.raises(ValueError, match=r"^brumel_arrow: column 'row' holds 1 values, 0 \+ 2 expected$"):
        _kernel.filter_duphits_arrays([(schema, array)])


def nanoarrow_forms():
    na = pytest.importorskip("nanoarrow")
    return [na.ArrayStream, lambda t: na.Array(t.combine_chunks().to_batches()[0])]


@pytest.mark.parametrize("form", [0, 1], ids=["nanoarrow-stream", "nanoarrow-array"])
def test_another_producer_reads_as_pyarrow(form):
    # Not pyarrow's objects: the stream is pulled by the kernel, the array read as it is.
    data = pa.Table.from_batches([GOOD, GOOD.slice(0, 0), GOOD]).slice(1)
    make = nanoarrow_forms()[form]
    assert brumel_arrow.combine_best(make(data), 2).equals(brumel_arrow.combine_best(data, 2))
    best = brumel_arrow.combine_best(data, 1).append_column("id", pa.array([0, 1]))
    assert brumel_arrow.filter_duphits(make(best)).num_rows == 2
