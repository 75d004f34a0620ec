"""The private entries of brumel_arrow's kernel check every buffer they are handed, its
length and its offsets, before the kernel reads any of it: whatever the caller passes, a
bad argument is a ValueError naming the buffer, never a read outside one (the sanitizer
build holds the kernel to that)."""

import pytest

np = pytest.importorskip("numpy")
from brumel_arrow import _kernel  # noqa: E402


def i64(*values):
    return np.array(values, np.int64)


def f64(*values):
    return np.array(values, np.float64)


def u8(*values):
    return np.array(values, np.uint8)


def combine_arguments():
    """Two rows, [hit 0, hit 1] and [hit 2]; hit 0 maps "a", hit 1 "a" and "b", hit 2 nothing."""
    return dict(r=1, first_row=0, row_offsets=i64(0, 2, 3), row_valid=None, hit_valid=None,
                t=f64(0.0, 1.0, 2.0), flag=None, flag_valid=None, map_offsets=i64(0, 1, 3, 3),
                key_offsets=i64(0, 1, 2, 3), key_bytes=np.frombuffer(b"aab", np.uint8),
                pz=f64(1, 2, 3), px=f64(0, 0, 0), py=f64(0, 0, 0), ke=f64(0, 0, 0),
                white_list=None)


def filter_arguments():
    """Rows 0, 0 and 1, with the times [1], [1, 2] and [3]."""
    return dict(row=i64(0, 0, 1), t_offsets=i64(0, 1, 3, 4), t_list_valid=None,
                t=f64(1, 1, 2, 3), t_valid=None)


def test_the_valid_arguments_pass():
    row, *_ = _kernel.combine_best(**combine_arguments())
    assert row.tolist() == [0, 0]  # hit 2 has no map: no combination
    last = 2**63 - 2  # the second row is numbered 2**63 - 1
    assert _kernel.combine_best(**{**combine_arguments(), "first_row": last})[0].tolist() == [last] * 2
    assert _kernel.filter_duphits_kept(**filter_arguments()).tolist() in ([1, 0, 1], [0, 1, 1])


def short(name, length):
    return f"brumel_arrow: buffer {name} holds {length[0]} values, {length[1]} expected"


def outside(name):
    return f"brumel_arrow: offsets {name} point outside their values"


def decrease(name):
    return f"brumel_arrow: offsets {name} decrease"


COMBINE_CASES = {
    # empty offsets: not even the start of the first slot
    "empty-row_offsets": ({"row_offsets": i64()}, short("row_offsets", (0, 1))),
    "empty-map_offsets": ({"map_offsets": i64()}, short("map_offsets", (0, 1))),
    "empty-key_offsets": ({"key_offsets": i64()}, short("key_offsets", (0, 1))),
    # value buffers shorter than the slots that index them
    "short-t": ({"t": f64(0, 1)}, short("t", (2, 3))),
    "short-pz": ({"pz": f64(1, 2)}, short("pz", (2, 3))),
    "empty-px": ({"px": f64()}, short("px", (0, 3))),
    "short-py": ({"py": f64(1)}, short("py", (1, 3))),
    "short-ke": ({"ke": f64(1, 2)}, short("ke", (2, 3))),
    "short-flag": ({"flag": np.zeros(2, np.int32)}, short("flag", (2, 3))),
    "short-key_bytes": ({"key_bytes": np.frombuffer(b"aa", np.uint8)}, outside("key_offsets")),
    # validity shorter than the slots it marks
    "short-row_valid": ({"row_valid": u8(1)}, short("row_valid", (1, 2))),
    "short-hit_valid": ({"hit_valid": u8(1, 1)}, short("hit_valid", (2, 3))),
    "empty-flag_valid": ({"flag": np.zeros(3, np.int32), "flag_valid": u8()},
                         short("flag_valid", (0, 3))),
    # offsets out of range or decreasing
    "row_offsets-past-the-hits": ({"row_offsets": i64(0, 2, 4)}, outside("row_offsets")),
    "row_offsets-negative": ({"row_offsets": i64(-1, 2, 3)}, outside("row_offsets")),
    "row_offsets-decreasing": ({"row_offsets": i64(0, 3, 2)}, decrease("row_offsets")),
    "map_offsets-past-the-entries": ({"map_offsets": i64(0, 1, 3, 4)}, outside("map_offsets")),
    "map_offsets-decreasing": ({"map_offsets": i64(0, 2, 1, 3)}, decrease("map_offsets")),
    "key_offsets-negative": ({"key_offsets": i64(-1, 1, 2, 3)}, outside("key_offsets")),
    "key_offsets-decreasing": ({"key_offsets": i64(0, 2, 1, 3)}, decrease("key_offsets")),
    # row numbers past the int64 range
    "first_row-too-large": ({"first_row": 2**63 - 1},
                            "brumel_arrow: first_row 9223372036854775807 leaves no room "
                            "for 2 row numbers"),
}

FILTER_CASES = {
    "empty-t_offsets": ({"row": i64(), "t_offsets": i64()}, short("t_offsets", (0, 1))),
    "more-rows-than-t_offsets": ({"row": i64(0, 0, 1, 1)}, short("t_offsets", (4, 5))),
    "short-t": ({"t": f64(1, 1, 2)}, outside("t_offsets")),
    "t_offsets-negative": ({"t_offsets": i64(-1, 1, 3, 4)}, outside("t_offsets")),
    "t_offsets-decreasing": ({"t_offsets": i64(0, 2, 1, 4)}, decrease("t_offsets")),
    "short-t_list_valid": ({"t_list_valid": u8(1, 1)}, short("t_list_valid", (2, 3))),
    "short-t_valid": ({"t_valid": u8(1, 1, 1)}, short("t_valid", (3, 4))),
}


@pytest.mark.parametrize("entry, arguments, change, message", [
    pytest.param(_kernel.combine_best, combine_arguments, change, message, id=f"combine-{name}")
    for name, (change, message) in COMBINE_CASES.items()
] + [
    pytest.param(_kernel.filter_duphits_kept, filter_arguments, change, message,
                 id=f"filter-{name}")
    for name, (change, message) in FILTER_CASES.items()
])
def test_bad_buffers_are_named(entry, arguments, change, message):
    with pytest.raises(ValueError) as info:
        entry(**{**arguments(), **change})
    assert str(info.value) == message
