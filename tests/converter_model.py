"""A plain-Python model of brumel's argument conversions (velmor/python/brumel_from_python.hpp,
velmor/python/brumel_sequence.hpp and pybind11's overload resolution): for any argument it says
whether brumel rejects it, ends the call with the exception the argument's own code
raises, or accepts it, and with which values.

It asks the interpreter the very questions the converters ask (through the C API where
Python has no exact equivalent), in the same order, so that exceptions raised by hostile
objects come out the same way. Each part names the converter rule it mirrors; a change to
a rule there is a change here.
"""

import ctypes

from pyspark.sql import Row

from forms import INT32_MAX, INT32_MIN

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
sequence_item = ctypes.pythonapi.PySequence_GetItem  # seq[i], the type's own __getitem__
sequence_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
sequence_item.restype = ctypes.py_object


class Reject(Exception):
    """A converter answers "not accepted": load_value's false, with no Python error set.
    Any other exception is the argument's own, which ends the whole call."""


# Plain values: pybind11's own float and int casters, which load_value(T) calls.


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


# load_key: a str as UTF-8, bytes byte for byte, never a bytearray.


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


# field_dict: a record is a dict, or a Row read through asDict(True).

def m_fields(v):
    if issubclass(type(v), dict):
        return v
    if not isinstance(v, Row):
        raise Reject
    fields = v.asDict(True)
    if not issubclass(type(fields), dict):
        raise Reject
    return fields


# field: the dict's own entries; a dict subclass is asked through its __getitem__.


def m_field(fields, key):
    if type(fields) is dict:
        return fields.get(key, MISSING)
    if not dict.__contains__(fields, key):  # the dict's own entries
        return MISSING
    return fields[key]


# load_value(AnalyzedHit / Hit / CombinedHit): the fields of SCHEMA in order, the
# required ones present.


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


# load_value(Analyses): a dict (no Row) of keys to analyses; of two keys that read
# the same, the first one stays.


def m_analyses(v, convert):
    if not issubclass(type(v), dict):
        raise Reject
    out = {}
    for key, value in list(dict.items(v)):
        key = m_key(key)
        out.setdefault(key, m_record("analysis")(value, convert))  # the first one stays
    return out


# load_value(std::vector) and PositionalItems (brumel_sequence.hpp): any sequence but
# str and bytes, its length read once; an exact list or tuple by index, a subclass of one
# as seq[i] (its own __getitem__, never its __iter__), any other sequence through its
# iterator, asked for no more than len() items. A NumPy buffer is copied there instead,
# with the same values as the items give.


def m_list(element):
    """Items by position: a list or tuple by index, else the first len() items of the
    iteration."""
    def load(v, convert):
        if not sequence_check(v) or issubclass(type(v), (bytes, str)):
            raise Reject
        size = sequence_size(v)
        if type(v) in (list, tuple):
            return [element(v[i], convert) for i in range(size)]
        if issubclass(type(v), (list, tuple)):
            return [element(sequence_item(v, i), convert) for i in range(size)]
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


# load_value(WhiteList): a set or frozenset of keys.


def m_white_list(v, convert):
    if not issubclass(type(v), (set, frozenset)):
        raise Reject
    return {m_key(e) for e in v}


# The records' fields, and the registered overloads in their order.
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


# pybind11's overload resolution: a pass without implicit conversions, then one with
# them (when there are several overloads).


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
