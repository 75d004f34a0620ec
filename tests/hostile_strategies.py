"""Hypothesis strategies of hostile arguments for every overload: each node of an argument
(a record, a field, a key, a sequence, a white list) turns hostile now and then.
`level` sets how often (in twentieths)."""

import collections
import math
import types
from fractions import Fraction

import numpy
from hypothesis import strategies as st
from pyspark.sql import Row

from converter_model import SCHEMA
from forms import INT32_MAX, INT32_MIN
from hostile import (EvilKey, FloatSub, HashableBytearray, HitRow, Idx, ListRow, RaisingDictRow,
                     RaisingGetDict, RaisingNumber, RaisingRow, RaisingSeq, RaisingSet,
                     ReversedList, ReversedTuple)

NAN, INF = math.nan, math.inf

LEVELS = st.sampled_from([0, 1, 3])


TWENTIETHS = st.integers(0, 19)


@st.composite
def _mixed(draw, level, good, bad):
    return draw(bad if draw(TWENTIETHS) >= 20 - level else good)


def mixed(level, good, bad):
    return good if level == 0 else _mixed(level, good, bad)


FLOATS = st.sampled_from([0.0, -0.0, 1.5, -2.25, 1e308, NAN, INF, -INF, 3, True,
                          FloatSub(0.5), Idx(2), Fraction(1, 4)]) | st.floats()
BAD_FLOATS = st.sampled_from([None, "1.0", b"1", 10**400, RaisingNumber(), 1j, [1.0],
                              Fraction(10**400, 3)])
INTS = st.sampled_from([0, 1, -7, INT32_MAX, INT32_MIN, True, False, Idx(3)]) | st.integers(
    INT32_MIN, INT32_MAX)
BAD_INTS = st.sampled_from([2**31, INT32_MIN - 1, 2**63, 10**400, 1.0, NAN, None, "3",
                            RaisingNumber(), FloatSub(1.0), Fraction(7, 2), Idx(2**40)])
R = st.sampled_from([-1, 0, 1, 2, 3])
BAD_R = st.sampled_from([True, 2**31, INT32_MIN - 1, 1.0, None, "2", Idx(2), RaisingNumber(),
                         10**400, Fraction(4, 2)])
# No commas in hypothesis keys: joined keys then never collide (covered elsewhere).
# Now and then a bytes key that isn't UTF-8: accepted, it fails only on the way out.
HYPOTHESES = st.sampled_from(["a", "b", "", "é", b"a", b"b", "pi", "é".encode()] * 3
                             + [b"\xff"])
JOINED = HYPOTHESES | st.sampled_from(["a,b", "b,a", b"a,b", ","])
BAD_KEYS = st.sampled_from([b"\xff", b"b\x80", "\ud800", 7, None, 1.5,
                            HashableBytearray(b"a"), EvilKey("a")])
ANY = st.sampled_from([None, 1.0, "x", b"x", [], {}, RaisingNumber(), Row(t=1.0)])
EXTRA_KEYS = st.sampled_from(["z", "pz", "t", "comb", "as_", "flag", "note"])

BENIGN_FORMS = ["dict"] * 4 + ["odict", "defaultdict", "row", "hitrow", "extra"]
HOSTILE_FORMS = ["raising-getitem", "raising-asdict", "list-row", "raising-dict-row",
                 "positional-row", "tuple", "none", "mappingproxy", "odd-keys"]


def wrap_record(form, fields):
    if form == "dict":
        return fields
    if form == "odict":
        return collections.OrderedDict(fields)
    if form == "defaultdict":  # absent keys must not be fetched
        return collections.defaultdict(lambda: 7, fields)
    if form == "raising-getitem":
        return RaisingGetDict(fields)
    if form == "tuple":
        return tuple(fields.values())
    if form == "none":
        return None
    if form == "mappingproxy":
        return types.MappingProxyType(fields)
    if form == "odd-keys":
        return {7: 1.0, None: 2.0, **fields}
    if form == "positional-row":  # asDict raises: a Row without field names
        return Row(*fields.values())
    rows = {"row": Row, "hitrow": HitRow, "raising-asdict": RaisingRow, "list-row": ListRow,
            "raising-dict-row": RaisingDictRow}
    return rows[form](**fields)


@st.composite
def records(draw, kind, level):
    fields = {}
    for key, _, required in SCHEMA[kind]:
        if required or draw(st.booleans()):
            fields[key] = draw(FIELD_VALUES[kind, key](level))
    # One draw decides whether this record itself misbehaves: few draws keep it fast.
    if not level or draw(TWENTIETHS) < 20 - 2 * level:
        form = draw(st.sampled_from(BENIGN_FORMS))
    else:
        form = draw(st.sampled_from(HOSTILE_FORMS + ["missing", "collision"]))
    names = [k for k, _, _ in SCHEMA[kind]]
    if form == "extra":  # ignored
        form = "dict"
        for key, value in draw(st.dictionaries(EXTRA_KEYS, ANY, max_size=2)).items():
            if key not in names:
                fields[key] = value
    elif form == "missing":
        form = "dict"
        fields.pop(draw(st.sampled_from(names)), None)
    elif form == "collision":  # a key ahead of the others that collides with a field name
        return {EvilKey(draw(st.sampled_from(names))): 0.0, **fields}
    return wrap_record(form, fields)


@st.composite
def analyses(draw, keys, level):
    entries = draw(st.lists(st.tuples(mixed(level, keys, BAD_KEYS),
                                      records("analysis", level)), max_size=2))
    as_ = dict(entries)
    form = draw(mixed(level, st.sampled_from(["dict", "dict", "odict", "raising-getitem"]),
                      st.sampled_from(["row", "none", "list", "raising-seq"])))
    if form == "odict":
        return collections.OrderedDict(as_)
    if form == "raising-getitem":  # read entry by entry, never through __getitem__
        return RaisingGetDict(as_)
    if form == "row":
        return Row(**{str(k): v for k, v in as_.items()})
    if form == "none":
        return None
    if form == "list":
        return list(as_.items())
    if form == "raising-seq":
        return RaisingSeq(as_.items())
    return as_


@st.composite
def sequences(draw, elements, level, max_size, numbers=False):
    items = draw(st.lists(elements, max_size=max_size))
    good = ["list", "list", "tuple", "row"] + ["range", "ndarray"] * numbers
    bad = ["generator", "raising-seq", "dict", "none", "str", "bytes", "reversed-list",
           "reversed-tuple"]
    form = draw(mixed(level, st.sampled_from(good), st.sampled_from(bad)))
    if form == "tuple":
        return tuple(items)
    if form == "row":  # a Row is a tuple of its values
        return Row(**{f"f{i}": v for i, v in enumerate(items)})
    if form == "range":
        return range(len(items))
    if form == "ndarray":  # a float64 or int array is read as a buffer, others item by item
        try:
            array = numpy.array(items)
        except Exception:
            array = None
        # a complex array's items give their real part, with a warning: keep them objects
        if array is None or array.dtype.kind == "c":
            array = numpy.array(items, dtype=object)
        return array
    if form == "generator":
        return (v for v in items)
    if form == "raising-seq":
        return RaisingSeq(items, fail_at=draw(st.integers(0, len(items))))
    if form == "reversed-list":
        return ReversedList(items)
    if form == "reversed-tuple":
        return ReversedTuple(items)
    if form == "dict":
        return dict(enumerate(items))
    if form == "str":
        return "ab"
    if form == "bytes":
        return b"\x01\x02"
    return None if form == "none" else items


@st.composite
def white_lists(draw, keys, level):
    items = draw(st.lists(mixed(level, keys, BAD_KEYS), max_size=3))
    form = draw(mixed(level, st.sampled_from(["set", "set", "frozenset", "set-subclass"]),
                      st.sampled_from(["raising-set", "list", "tuple", "none", "dict"])))
    return {"set": set, "frozenset": frozenset, "set-subclass": type("StrSet", (set,), {}),
            "raising-set": RaisingSet, "list": list, "tuple": tuple,
            "none": lambda items: None, "dict": dict.fromkeys}[form](items)


def floats(level):
    return mixed(level, FLOATS, BAD_FLOATS)


def ints(level):
    return mixed(level, INTS, BAD_INTS)


FIELD_VALUES = {
    **{("analysis", k): floats for k in ("pz", "px", "py", "ke")},
    **{("hit", k): floats for k in ("t", "x", "y")},
    ("hit", "as_"): lambda level: analyses(HYPOTHESES, level),
    ("hit", "flag"): ints,
    ("combined", "comb"): lambda level: sequences(records("hit", level), level, 2),
    ("combined", "as_"): lambda level: analyses(JOINED, level),
    ("combined", "flag"): ints,
}


@st.composite
def zip_args(draw, with_flag):
    level = draw(LEVELS)
    columns = [draw(sequences(floats(level), level, 4, numbers=True)) for _ in range(3)]
    if with_flag:
        columns.append(draw(sequences(ints(level), level, 4, numbers=True)))
    return tuple(columns)


@st.composite
def combine_args(draw, with_white_list):
    level = draw(LEVELS)
    args = (draw(sequences(records("hit", level), level, 4)), draw(mixed(level, R, BAD_R)))
    if with_white_list:
        args += (draw(white_lists(HYPOTHESES, level)),)
    return args


@st.composite
def minsqsum_args(draw, many, with_white_list):
    level = draw(LEVELS)
    one, listed = records("combined", level), sequences(records("combined", level), level, 3)
    # now and then the other form, to see the overload choice
    args = (draw(mixed(level, listed if many else one, one if many else listed)),)
    if with_white_list:
        args += (draw(white_lists(JOINED, level)),)
    return args


@st.composite
def filter_args(draw):
    level = draw(LEVELS)
    return (draw(sequences(records("combined", level), level, 3)),)
