"""Hostile input at every overload.

A plain-Python model of the argument conversions below says, for any argument, what
brumel must do with it: reject it (TypeError), end the call with the exception the
argument's own code raised, or accept it, in which case the result must match the model
in reference.py. Every call must also leave its arguments exactly as they were.
"""

import collections
import contextlib
import ctypes
import inspect
import math
import types
from fractions import Fraction

import numpy
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from pyspark.sql import Row

import brumel
import reference
from forms import INT32_MAX, INT32_MIN, canon, check_filtered, check_result, sqsum, times
from hostile import (Boom, EvilKey, FloatSub, HashableBytearray, HitRow, Idx, ListRow,
                     RaisingDictRow, RaisingGetDict, RaisingNumber, RaisingRow, RaisingSeq,
                     RaisingSet)
from records import analysis

pytestmark = pytest.mark.slow

NAN, INF = math.nan, math.inf
EXAMPLES = 200

# --------------------------------------------------------------------------
# The model of the conversions. It asks the interpreter the very questions the
# converters ask (through the C API where Python has no exact equivalent), in the
# same order, so that exceptions raised by hostile objects come out the same way.


def _capi(name, restype):
    function = getattr(ctypes.pythonapi, name)  # raises the Python error it sets
    function.argtypes = [ctypes.py_object]
    function.restype = restype
    return function


sequence_check = _capi("PySequence_Check", ctypes.c_int)
sequence_size = _capi("PySequence_Size", ctypes.c_ssize_t)
number_check = _capi("PyNumber_Check", ctypes.c_int)
index_check = _capi("PyIndex_Check", ctypes.c_int)
as_double = _capi("PyFloat_AsDouble", ctypes.c_double)
as_long = _capi("PyLong_AsLong", ctypes.c_long)


class Reject(Exception):
    """A converter answers "not accepted"."""


def converted_again(v, convert, make, model):
    """The converting pass's second try: the number's own conversion, then a strict load."""
    if not (convert and number_check(v)):
        raise Reject from None
    try:
        again = make(v)
    except Exception:
        raise Reject from None
    return model(again, False)


def m_float(v, convert):
    if not (convert or issubclass(type(v), float)):
        raise Reject
    try:
        return as_double(v)
    except Exception:
        return converted_again(v, convert, float, m_float)  # PyNumber_Float


def m_int(v, convert):
    kind = type(v)
    if issubclass(kind, float) or (not convert and not issubclass(kind, int)
                                   and not index_check(v)):
        raise Reject
    try:
        value = as_long(v)
    except Exception:
        return converted_again(v, convert, int, m_int)  # PyNumber_Long
    if not INT32_MIN <= value <= INT32_MAX:
        raise Reject
    return value


def m_key(v):
    """The key as str; bytes that aren't UTF-8 keep their bytes as lone surrogates."""
    kind = type(v)
    if issubclass(kind, str):
        try:
            raw = str.encode(v, "utf-8")
        except UnicodeEncodeError:
            raise Reject from None
    elif issubclass(kind, bytes):
        raw = bytes(v)
    else:
        raise Reject  # bytearray included
    return raw.decode("utf-8", "surrogateescape")


def invalid(key):
    return any("\udc80" <= ch <= "\udcff" for ch in key)


MISSING = object()


def m_fields(v):
    if issubclass(type(v), dict):
        return v
    if not isinstance(v, Row):
        raise Reject
    fields = v.asDict(True)
    if not issubclass(type(fields), dict):
        raise Reject
    return fields


def m_field(fields, key):
    if type(fields) is dict:
        return fields.get(key, MISSING)
    if not dict.__contains__(fields, key):  # the dict's own entries
        return MISSING
    return fields[key]


def m_record(kind):
    def load(v, convert):
        fields = m_fields(v)
        out = {}
        for key, value_load, required in SCHEMA[kind]:
            value = m_field(fields, key)
            if value is MISSING:
                if required:
                    raise Reject
                continue
            out[key] = value_load(value, convert)
        return out
    return load


def m_analyses(v, convert):
    if not issubclass(type(v), dict):
        raise Reject
    out = {}
    for key, value in list(dict.items(v)):
        key = m_key(key)
        out.setdefault(key, m_record("analysis")(value, convert))  # the first one stays
    return out


def m_list(element):
    """Items by position: the first len() items of the iteration (a list or tuple by index)."""
    def load(v, convert):
        if not sequence_check(v) or issubclass(type(v), (bytes, str)):
            raise Reject
        size = sequence_size(v)
        if type(v) in (list, tuple):
            return [element(v[i], convert) for i in range(size)]
        items = iter(v) if size else None
        out = []
        for i in range(size):
            try:
                item = next(items)
            except StopIteration:
                raise IndexError(f"the sequence ended after {i} of the {size} items its len()"
                                 " gave") from None
            out.append(element(item, convert))
        return out
    return load


def m_white_list(v, convert):
    if not issubclass(type(v), (set, frozenset)):
        raise Reject
    return {m_key(e) for e in v}


SCHEMA = {
    "analysis": [(k, m_float, True) for k in ("pz", "px", "py", "ke")],
    "hit": [("t", m_float, True), ("x", m_float, True), ("y", m_float, True),
            ("as_", m_analyses, False), ("flag", m_int, False)],
    "combined": [("comb", m_list(m_record("hit")), True), ("as_", m_analyses, False),
                 ("flag", m_int, False)],
}

COLUMN, FLAGS = m_list(m_float), m_list(m_int)
HITS, COMBINED = m_list(m_record("hit")), m_record("combined")
OVERLOADS = {
    "zip_to_hits": [(COLUMN,) * 3, (COLUMN,) * 3 + (FLAGS,)],
    "combine": [(HITS, m_int), (HITS, m_int, m_white_list)],
    "as_minsqsum": [(COMBINED,), (COMBINED, m_white_list), (m_list(COMBINED),),
                    (m_list(COMBINED), m_white_list)],
    "filter_duphits": [(m_list(COMBINED),)],
}


def chosen_overload(name, args):
    """(position, converted arguments) of the overload that runs; Reject when none
    accepts. Every argument of an overload is converted, even after one failed; an
    exception raised by an argument's own code ends it all."""
    overloads = OVERLOADS[name]
    matching = [(i, sig) for i, sig in enumerate(overloads) if len(sig) == len(args)]
    for convert in ([False, True] if len(overloads) > 1 else [True]):
        for i, sig in matching:
            values, accepted = [], True
            for load, arg in zip(sig, args):
                try:
                    values.append(load(arg, convert))
                except Reject:
                    accepted = False
            if accepted:
                return i, values
    raise Reject


# --------------------------------------------------------------------------
# Snapshots: everything reachable from the arguments, read without running any of
# their own code (no __getitem__, __iter__, asDict, __eq__).


def snap(v):
    kind = type(v)
    if isinstance(v, float):
        return kind.__name__, float.hex(v)
    if isinstance(v, (int, str, bytes, bytearray, complex, range, Fraction, type(None))):
        return kind.__name__, repr(v)
    if isinstance(v, dict):
        return kind.__name__, id(v), [(snap(k), snap(x)) for k, x in list(dict.items(v))]
    if isinstance(v, Row):  # a tuple, with its field names beside it
        return (kind.__name__, id(v), getattr(v, "__fields__", None),
                [snap(x) for x in tuple.__iter__(v)])
    if isinstance(v, (list, tuple)):
        items = list.__iter__(v) if isinstance(v, list) else tuple.__iter__(v)
        return kind.__name__, id(v), [snap(x) for x in items]
    if isinstance(v, (set, frozenset)):
        items = set.__iter__(v) if isinstance(v, set) else frozenset.__iter__(v)
        return kind.__name__, id(v), sorted(repr(snap(x)) for x in items)
    if isinstance(v, numpy.ndarray):
        return kind.__name__, id(v), v.dtype.str, [snap(x) for x in v.tolist()]
    if inspect.isgenerator(v):  # must never be advanced
        return "generator", id(v), inspect.getgeneratorstate(v)
    if isinstance(v, types.MappingProxyType):
        return kind.__name__, id(v), [(snap(k), snap(x)) for k, x in v.items()]
    return kind.__name__, id(v), snap(vars(v)) if hasattr(v, "__dict__") else None


@contextlib.contextmanager
def armed():
    EvilKey.armed = True
    try:
        yield
    finally:
        EvilKey.armed = False


# --------------------------------------------------------------------------
# What an accepted call must return


def hit_keys(records):
    return [k for c in records for h in c["comb"] for k in h.get("as_", {})]


def check_zip(values, got):
    expected = reference.zip_to_hits(*values)
    assert canon(got.result()) == canon(expected)


def check_combine(values, got):
    try:
        expected = reference.combine(*values)
    except IndexError as error:
        assert_raised(got, type(error), str(error))
        return
    if any(invalid(k) for c in expected for k in list(c["as_"]) + hit_keys([c])):
        assert_raised(got, UnicodeDecodeError)
        return
    result = got.result()
    check_result("combine", result, r=values[1])
    assert canon(result) == canon(expected)


def check_minsqsum(one, values, got):
    white_list = values[1] if len(values) == 2 else None
    records = [values[0]] if one else values[0]
    expected = []  # (record, the keys that may win)
    for c in records:
        sums = {k: sqsum(a) for k, a in c.get("as_", {}).items()
                if white_list is None or k in white_list}
        least = min((s for s in sums.values() if not math.isnan(s)), default=NAN)
        # A NaN met first in hash order is never replaced; otherwise a least sum wins.
        winners = {k for k, s in sums.items() if math.isnan(s) or s == least}
        if winners or one:
            expected.append((c, winners))
    must_fail = any(invalid(k) for c, _ in expected for k in hit_keys([c])) or any(
        winners and all(invalid(k) for k in winners) for _, winners in expected)
    may_fail = must_fail or any(invalid(k) for _, winners in expected for k in winners)
    if got.error is not None and isinstance(got.error, UnicodeDecodeError):
        assert may_fail
        return
    assert not must_fail, "a key that isn't UTF-8 came back"
    result = got.result()
    check_result("as_minsqsum", result, one=one)
    for g, (c, winners) in zip([result] if one else result, expected, strict=True):
        assert canon({**g, "as_": {}}) == canon(reference.combined_dict(c, {}))
        if not winners:
            assert g["as_"] == {}
            continue
        ((key, a),) = g["as_"].items()
        assert key in winners
        assert canon(a) == canon(reference.combined_dict(c)["as_"][key])


def check_filter(values, got):
    (records,) = values
    spoilt = [any(invalid(k) for k in list(c.get("as_", {})) + hit_keys([c]))
              for c in records]
    outputs = [reference.combined_dict(c) for c in records]
    # A record that shares no time with another one is always kept.
    alone = [not any(times(c) & times(d)
                     for j, d in enumerate(outputs) if j != i)
             for i, c in enumerate(outputs)]
    must_fail = any(s and a for s, a in zip(spoilt, alone)) or (records and all(spoilt))
    if got.error is not None and isinstance(got.error, UnicodeDecodeError):
        assert any(spoilt)
        return
    assert not must_fail, "a key that isn't UTF-8 came back"
    result = got.result()
    check_result("filter_duphits", result)
    check_filtered(result, outputs, form=canon)


def check_accepted(name, position, values, got):
    if name == "zip_to_hits":
        check_zip(values, got)
    elif name == "combine":
        check_combine(values, got)
    elif name == "as_minsqsum":
        check_minsqsum(position < 2, values, got)
    else:
        check_filter(values, got)


class Outcome:
    def __init__(self, call):
        self.value = self.error = None
        try:
            self.value = call()
        except Exception as error:
            self.error = error

    def result(self):
        assert self.error is None, f"raised {self.error!r}"
        return self.value


def assert_raised(got, kind, text=None):
    assert type(got.error) is kind, f"expected {kind.__name__}, got {got.error!r} / {got.value!r}"
    if text is not None:
        assert str(got.error) == text


# --------------------------------------------------------------------------
# Strategies. `level` sets how often a node turns hostile (in twentieths).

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
    bad = ["generator", "raising-seq", "dict", "none", "str", "bytes"]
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


CASES = [
    pytest.param("zip_to_hits", zip_args(False), id="zip_to_hits"),
    pytest.param("zip_to_hits", zip_args(True), id="zip_to_hits-flag"),
    pytest.param("combine", combine_args(False), id="combine"),
    pytest.param("combine", combine_args(True), id="combine-white-list"),
    pytest.param("as_minsqsum", minsqsum_args(False, False), id="as_minsqsum-one"),
    pytest.param("as_minsqsum", minsqsum_args(False, True), id="as_minsqsum-one-white-list"),
    pytest.param("as_minsqsum", minsqsum_args(True, False), id="as_minsqsum-list"),
    pytest.param("as_minsqsum", minsqsum_args(True, True), id="as_minsqsum-list-white-list"),
    pytest.param("filter_duphits", filter_args(), id="filter_duphits"),
]


@pytest.mark.parametrize("name, arguments", CASES)
@settings(max_examples=EXAMPLES,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_hostile_arguments(name, arguments, data):
    args = data.draw(arguments)
    before = snap(args)
    with armed():
        got = Outcome(lambda: getattr(brumel, name)(*args))
        assert snap(args) == before, "the call changed its arguments"
        try:
            position, values = chosen_overload(name, args)
        except Reject:
            event("rejected")
            assert_raised(got, TypeError)
            assert str(got.error).startswith(f"{name}(): incompatible function arguments")
            return
        except Exception as error:  # raised by the arguments' own code
            event(f"raised {type(error).__name__}")
            assert_raised(got, type(error), str(error))
            return
    event(f"accepted: {type(got.error).__name__ if got.error else 'result'}")
    check_accepted(name, position, values, got)


# --------------------------------------------------------------------------
# Conversion code that changes what is being read: any outcome will do but a
# crash, an internal error or a malformed result.

AH = analysis(1.0)


def plain_hit(t, **more):
    return {"t": t, "x": 0.0, "y": 0.0, "as_": {"a": dict(AH)}, **more}


class LateLenFailure:
    """A sequence whose len() works once, then fails."""

    def __init__(self, items):
        self.items = items
        self.lens = 0

    def __len__(self):
        self.lens += 1
        if self.lens > 1:
            raise Boom("len")
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("call, items", [
    pytest.param(lambda s: brumel.zip_to_hits(s, [1.0], [1.0]), [1.0], id="column"),
    pytest.param(lambda s: brumel.combine(s, 1), [plain_hit(1.0)], id="hits"),
    pytest.param(lambda s: brumel.filter_duphits([{"comb": s}]), [plain_hit(1.0)], id="comb"),
    pytest.param(brumel.as_minsqsum, [{"comb": []}], id="records"),
])
def test_length_read_once(call, items):
    # A second len() that failed used to be left pending: SystemError, or worse.
    assert call(LateLenFailure(items)) == call(items)


class Clearing(Row):
    """Empties `target` while it is read."""

    target = None

    def asDict(self, recursive=False):
        Clearing.target.clear()
        return Row.asDict(self, recursive)


class Extending(Row):
    target = None

    def asDict(self, recursive=False):
        Extending.target.extend([{"comb": []}] * 1000)
        return Row.asDict(self, recursive)


class ClearingFloat:
    target = None

    def __float__(self):
        ClearingFloat.target.clear()
        return 1.0


def clears_hits():
    hits = [Clearing(**plain_hit(1.0)), plain_hit(2.0)]
    return hits, lambda: brumel.combine(hits, 1)


def clears_as_():
    as_ = {"a": Clearing(**AH), **{f"k{i}": dict(AH) for i in range(40)}}
    return as_, lambda: brumel.combine([plain_hit(1.0, as_=as_)], 1)


def clears_record():
    rec = plain_hit(1.0, x=ClearingFloat())
    return rec, lambda: brumel.combine([rec], 1)


def extends_records():
    records = [{"comb": [plain_hit(1.0)]}] * 3
    records.append(Extending(comb=[]))
    return records, lambda: brumel.filter_duphits(records)


@pytest.mark.parametrize("case", [
    pytest.param(clears_hits, id="asDict-empties-hits"),
    pytest.param(clears_as_, id="asDict-empties-as_"),
    pytest.param(clears_record, id="float-empties-record"),
    pytest.param(extends_records, id="asDict-extends-records"),
])
def test_input_changed_while_read(case):
    target, call = case()
    Clearing.target = Extending.target = ClearingFloat.target = target
    try:
        result = call()
    except SystemError:
        raise
    except Exception:
        return
    check_result("filter_duphits" if case is extends_records else "combine", result, r=1)
