// Python → native: reading the records and the plain parameters.
//
// A record is a dict, or a pyspark Row read through asDict(True), at every
// level of nesting. Every function here runs with the interpreter lock held,
// inside pybind11's overload resolution, and answers in one of two ways:
// - false: the object is not accepted, with no Python error set; pybind11
//   then tries the next overload, and reports a TypeError when none is left;
// - a throw (pybind11::error_already_set): a Python error raised by the
//   object itself (asDict, __getitem__, a sequence's length or item) ends the
//   whole call with that error.
// Values are copied out, so nothing is read from a Python object once the
// lock is released. With a trail (brumel_trail.hpp), each false also says
// where and why.
#pragma once

#include "brumel.hpp"
#include "brumel_imported.hpp"
#include "brumel_row_dict.hpp"
#include "brumel_sequence.hpp"
#include "brumel_trail.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmor::from_python {

namespace py = pybind11;

// Declared up front: the templates below find only what is declared before them.
inline bool load_value(py::handle src, Conversion convert, double &out);
inline bool load_value(py::handle src, Conversion convert, Flag &out);
inline bool load_value(py::handle src, Conversion convert, Analyses &out);
inline bool load_value(py::handle src, Conversion convert, AnalyzedHit &out);
inline bool load_value(py::handle src, Conversion convert, Hit &out);
inline bool load_value(py::handle src, Conversion convert, CombinedHit &out);

// Why pybind11's conversion of a plain value answered false.
inline std::string why_not(py::handle src, Conversion convert, const double *) {
    if (!convert.allowed && !PyFloat_Check(src.ptr())) {
        return shown(src) + " is not a float";
    }
    if (PyLong_Check(src.ptr())) {
        return shown(src) + " is too large for a float";
    }
    if (PyNumber_Check(src.ptr())) {
        return shown(src) + " does not convert to a float";
    }
    return shown(src) + " is not a float";
}

inline std::string why_not(py::handle src, Conversion, const std::int32_t *) {
    if (PyFloat_Check(src.ptr())) {
        return shown(src) + " is not an int (a float never is)";
    }
    if (PyLong_Check(src.ptr())) {
        return shown(src) + " is out of the 32-bit int range";
    }
    if (PyIndex_Check(src.ptr()) || PyNumber_Check(src.ptr())) {
        return shown(src) + " does not convert to a 32-bit int";
    }
    return shown(src) + " is not an int";
}

inline std::string why_not(py::handle src, Conversion, const std::string *) {
    if (PyUnicode_Check(src.ptr())) {
        return shown(src) + " has no UTF-8 form";
    }
    return shown(src) + " is not a str or bytes";
}

// Whether src is a Row (a record), asking no Python code.
inline bool is_a_row(py::handle src) {
    return PyTuple_Check(src.ptr())
           && PyObject_TypeCheck(src.ptr(), reinterpret_cast<PyTypeObject *>(imported::Row.get()));
}

// A Row where a list of records goes: a tuple, it is read as the list of its
// values, and these failed. It is a record, which the note should name: said
// as of the wrong kind, it leaves the explanation to an overload taking one
// (as_minsqsum(row) names the field that failed, not the row's values).
inline bool rejected_as_record(Conversion convert, py::handle src) {
    *convert.trail = Trail{};
    return rejected_kind(convert, [&] { return shown(src) + " is a Row, not a list of records"; });
}

// Plain values (int, str) take pybind11's own conversions.
template <typename T>
bool load_value(py::handle src, Conversion convert, T &out) {
    py::detail::make_caster<T> value;
    if (!value.load(src, convert.allowed)) {
        return rejected(convert, [&] { return why_not(src, convert, &out); });
    }
    out = py::detail::cast_op<T &&>(std::move(value));
    return true;
}

// Lists: any sequence but str and bytes, read by position (a pandas Series
// indexes by label), its length read once. pybind11's own list caster reads
// it twice and goes on with a failed second read pending. A contiguous
// float64 or int32 buffer (a NumPy array) is copied as it is. Each item is
// read by load_item(item, element); loaded_first(size) runs once the first is in.
template <typename Element, typename LoadItem, typename LoadedFirst>
bool load_list(py::handle src, Conversion convert, std::vector<Element> &out, LoadItem &&load_item,
               LoadedFirst &&loaded_first) {
    if (!list_like(src)) {
        return rejected_kind(convert, [&] {
            const bool text = PyBytes_Check(src.ptr()) || PyUnicode_Check(src.ptr());
            return shown(src) + (text ? " is a " + type_name(src) + ", not a list of values"
                                      : " is not a sequence");
        });
    }
    if constexpr (std::is_same_v<Element, double> || std::is_same_v<Element, std::int32_t>) {
        if (load_buffer(src, out)) {
            return true;
        }
    }
    const Py_ssize_t size = length_once(src);
    out.clear();
    out.reserve(static_cast<std::size_t>(size));
    PositionalItems items(src, size);
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::object item = items.next(); // throws when the sequence ends early
        Element element{};
        if (!load_item(item, element)) {
            if constexpr (std::is_same_v<Element, Hit> || std::is_same_v<Element, CombinedHit>) {
                if (convert.trail != nullptr && is_a_row(src)) {
                    return rejected_as_record(convert, src);
                }
            }
            return rejected_at(convert, [&] { return index_step(i); });
        }
        out.push_back(std::move(element));
        if (i == 0) {
            loaded_first(static_cast<std::size_t>(size));
        }
    }
    return true;
}

template <typename Element>
bool load_value(py::handle src, Conversion convert, std::vector<Element> &out) {
    return load_list(
        src, convert, out,
        [&](py::handle item, Element &element) { return load_value(item, convert, element); },
        [](std::size_t) {});
}

// Most values are exact floats; anything else takes the general conversion.
inline bool load_value(py::handle src, Conversion convert, double &out) {
    if (PyFloat_CheckExact(src.ptr())) {
        out = PyFloat_AS_DOUBLE(src.ptr());
        return true;
    }
    return load_value<double>(src, convert, out);
}

// A flag loaded from Python is a new integer, shared with no other record.
inline bool load_value(py::handle src, Conversion convert, Flag &out) {
    std::int32_t value = 0;
    if (!load_value(src, convert, value)) {
        return false;
    }
    out = std::make_shared<std::int32_t>(value);
    return true;
}

// A str as UTF-8 (rejected when it has none), or bytes byte for byte.
// With a trail, why says "the key ..." or "the element ...".
inline bool load_key(py::handle src, Conversion convert, std::string &out, const char *what) {
    bool loaded = false;
    if (PyByteArray_Check(src.ptr())) { // a mutable buffer is no key
        rejected(convert, [&] { return shown(src) + " is not a str or bytes"; });
    } else {
        loaded = load_value(src, convert, out);
    }
    if (!loaded && convert.trail != nullptr) {
        convert.trail->why = std::string(what) + " " + convert.trail->why;
    }
    return loaded;
}

// The white list: a set (frozenset included) of keys.
inline bool load_value(py::handle src, Conversion convert, WhiteList &out) {
    if (!py::isinstance<py::anyset>(src)) {
        return rejected_kind(convert, [&] { return shown(src) + " is not a set"; });
    }
    auto entries = py::reinterpret_borrow<py::anyset>(src);
    out.clear();
    out.reserve(entries.size());
    for (py::handle entry : entries) {
        std::string key;
        if (!load_key(entry, convert, key, "the element")) {
            return false;
        }
        out.insert(std::move(key));
    }
    return true;
}

// The dict a record's fields are read from: src itself when it is a dict,
// asDict(True) of a Row, or an empty object when src is no record. For a Row
// of pyspark's own class the same dict is built without running asDict.
inline py::object field_dict(py::handle src, Conversion convert) {
    if (PyDict_Check(src.ptr())) {
        return py::reinterpret_borrow<py::object>(src);
    }
    PyObject *row_class = imported::Row.get();
    if (Py_TYPE(src.ptr()) == reinterpret_cast<PyTypeObject *>(row_class)) {
        if (py::object fields = native_row_dict(src)) {
            return fields;
        }
    }
    const int is_row = PyObject_IsInstance(src.ptr(), row_class);
    if (is_row < 0) {
        throw py::error_already_set();
    }
    if (is_row == 0) {
        rejected_kind(convert, [&] { return shown(src) + " is not a dict or a Row"; });
        return {};
    }
    auto as_dict = py::reinterpret_steal<py::object>(
        PyObject_GetAttr(src.ptr(), imported::names().asDict));
    if (!as_dict) {
        throw py::error_already_set();
    }
    py::object fields = as_dict(true);
    if (!PyDict_Check(fields.ptr())) { // a Row subclass that breaks asDict's contract is no record
        rejected(convert, [&] { return "asDict(True) gave a " + type_name(fields) + ", not a dict"; });
        return {};
    }
    return fields;
}

// The value under key, or an empty object when the dict's own entries lack it.
// A dict subclass is asked through its own __getitem__.
inline py::object field(py::handle fields, PyObject *key) {
    PyObject *value = nullptr;
    if (PyDict_CheckExact(fields.ptr())) {
        value = PyDict_GetItemWithError(fields.ptr(), key);
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            return {};
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    const int present = PyDict_Contains(fields.ptr(), key);
    if (present < 0) {
        throw py::error_already_set();
    }
    if (present == 0) {
        return {};
    }
    value = PyObject_GetItem(fields.ptr(), key);
    if (value == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The common analysis result: an exact dict holding just the four fields, keyed
// by the interned names (as in our own output and in dict literals), with exact
// floats. Reads it in one pass; answers false for anything else, which then
// takes the general path with the same outcome.
inline bool load_plain_analysis(PyObject *src, AnalyzedHit &out) {
    if (!PyDict_CheckExact(src) || PyDict_GET_SIZE(src) != 4) {
        return false;
    }
    const imported::Names &k = imported::names();
    unsigned seen = 0;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(src, &pos, &key, &value)) {
        if (!PyFloat_CheckExact(value)) {
            return false;
        }
        const double v = PyFloat_AS_DOUBLE(value);
        if (key == k.pz) {
            out.pz = v, seen |= 1U;
        } else if (key == k.px) {
            out.px = v, seen |= 2U;
        } else if (key == k.py) {
            out.py = v, seen |= 4U;
        } else if (key == k.ke) {
            out.ke = v, seen |= 8U;
        } else {
            return false;
        }
    }
    return seen == 15U;
}

// The UTF-8 text of an exact str: an ASCII str is its own; any other makes
// (and keeps) it once.
inline bool utf8_view(PyObject *key, std::string_view &out) {
    if (PyUnicode_IS_COMPACT_ASCII(key)) {
        out = {static_cast<const char *>(PyUnicode_DATA(key)),
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(key))};
        return true;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        PyErr_Clear(); // no UTF-8 form: the general path rejects it
        return false;
    }
    out = {utf8, static_cast<std::size_t>(size)};
    return true;
}

// The common entry: an exact str key and a plain analysis result. Runs no Python
// code; answers false for anything else, which then takes the general path.
inline bool load_plain_entry(PyObject *key, PyObject *value, Analyses &out) {
    AnalyzedHit analysis{};
    std::string_view text;
    if (!PyUnicode_CheckExact(key) || !load_plain_analysis(value, analysis) || !utf8_view(key, text)) {
        return false;
    }
    out.emplace(std::string(text), analysis);
    return true;
}

inline bool load_value(py::handle src, Conversion convert, Analyses &out) {
    if (!PyDict_Check(src.ptr())) {
        return rejected(convert, [&] { return shown(src) + " is not a dict"; });
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(src.ptr())));
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(src.ptr(), &pos, &key, &value)) {
        if (load_plain_entry(key, value, out)) {
            continue;
        }
        // Own references: a value's asDict may run code that changes this dict.
        auto held_key = py::reinterpret_borrow<py::object>(key);
        auto held_value = py::reinterpret_borrow<py::object>(value);
        std::string text;
        AnalyzedHit analysis{};
        if (!load_key(held_key, convert, text, "the key")) {
            return false;
        }
        if (!load_value(held_value, convert, analysis)) {
            return rejected_at(convert, [&] { return key_step(held_key); });
        }
        out.emplace(std::move(text), analysis); // str and its bytes: the first one stays
    }
    return true;
}

inline const char *name_of(PyObject *key) { return PyUnicode_AsUTF8(key); } // interned ASCII

template <typename T>
bool required(py::handle fields, PyObject *key, Conversion convert, T &out) {
    py::object value = field(fields, key);
    if (!value) {
        return rejected(convert, [&] {
            return std::string("the required key \"") + name_of(key) + "\" is missing";
        });
    }
    if (!load_value(value, convert, out)) {
        return rejected_at(convert, [&] { return field_step(name_of(key)); });
    }
    return true;
}

// Leaves out untouched (empty) when the key is absent. `absent` names what
// leaving it out means, for the trail of a None given instead.
template <typename T>
bool optional(py::handle fields, PyObject *key, Conversion convert, T &out, const char *absent) {
    py::object value = field(fields, key);
    if (!value || load_value(value, convert, out)) {
        return true;
    }
    if (convert.trail != nullptr && value.is_none()) {
        convert.trail->why += std::string(" (leave the key out for ") + absent + ")";
    }
    return rejected_at(convert, [&] { return field_step(name_of(key)); });
}

inline bool load_value(py::handle src, Conversion convert, AnalyzedHit &out) {
    if (load_plain_analysis(src.ptr(), out)) {
        return true;
    }
    py::object fields = field_dict(src, convert);
    const imported::Names &k = imported::names();
    return fields && required(fields, k.pz, convert, out.pz)
           && required(fields, k.px, convert, out.px) && required(fields, k.py, convert, out.py)
           && required(fields, k.ke, convert, out.ke);
}

inline bool load_value(py::handle src, Conversion convert, Hit &out) {
    py::object fields = field_dict(src, convert);
    const imported::Names &k = imported::names();
    return fields && required(fields, k.t, convert, out.t) && required(fields, k.x, convert, out.x)
           && required(fields, k.y, convert, out.y)
           && optional(fields, k.as_, convert, out.as_, "no analyses")
           && optional(fields, k.flag, convert, out.flag, "no flag");
}

inline bool load_value(py::handle src, Conversion convert, CombinedHit &out) {
    py::object fields = field_dict(src, convert);
    const imported::Names &k = imported::names();
    return fields && required(fields, k.comb, convert, out.comb)
           && optional(fields, k.as_, convert, out.as_, "no analyses")
           && optional(fields, k.flag, convert, out.flag, "no flag");
}

} // namespace velmor::from_python
