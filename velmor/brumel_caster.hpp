// Conversions between the hit records and their Python forms.
//
// In: a dict, or a pyspark Row read through asDict(True), at every level of
// nesting. Out: always new dicts, built with the C API and interned keys,
// since building the result is the largest cost of every call.
#pragma once

#include "brumel.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor {

namespace imported {

// A module imported once and one of its attributes, looked up on first use and
// then kept for the life of the process.
class LazyAttribute {
public:
    LazyAttribute(const char *module_name, const char *name)
        : module_name_(module_name), name_(name) {}

    // Returns false with the Python error set when the import fails.
    bool import_module() {
        PyObject *module = PyImport_ImportModule(module_name_);
        if (module == nullptr) {
            return false;
        }
        Py_XSETREF(module_, module);
        return true;
    }

    // Borrowed; throws when the lookup fails, and then tries again next time.
    PyObject *get() {
        if (value_ == nullptr) {
            value_ = PyObject_GetAttrString(module_, name_);
            if (value_ == nullptr) {
                throw pybind11::error_already_set();
            }
        }
        return value_;
    }

private:
    const char *module_name_;
    const char *name_;
    PyObject *module_ = nullptr;
    PyObject *value_ = nullptr;
};

inline LazyAttribute Row{"pyspark.sql", "Row"};

} // namespace imported
} // namespace velmor

// The record converters. Declared ahead of the helpers below, which convert
// nested records through them.
namespace pybind11 {
namespace detail {

template <>
struct type_caster<velmor::AnalyzedHit> {
    PYBIND11_TYPE_CASTER(velmor::AnalyzedHit, const_name("velmor.AnalyzedHit"));
    bool load(handle src, bool convert);
    static handle cast(const velmor::AnalyzedHit &src, return_value_policy, handle);
};

template <>
struct type_caster<velmor::Hit> {
    PYBIND11_TYPE_CASTER(velmor::Hit, const_name("velmor.Hit"));
    bool load(handle src, bool convert);
    static handle cast(const velmor::Hit &src, return_value_policy, handle);
};

template <>
struct type_caster<velmor::CombinedHit> {
    PYBIND11_TYPE_CASTER(velmor::CombinedHit, const_name("velmor.CombinedHit"));
    bool load(handle src, bool convert);
    static handle cast(const velmor::CombinedHit &src, return_value_policy, handle);
};

// Lists: any sequence but str and bytes, its length read once. pybind11's own
// list caster reads it twice and goes on with a failed second read pending.
template <typename Vector, typename Value>
struct sequence_caster : list_caster<Vector, Value> {
    bool load(handle src, bool convert);
};

template <>
struct type_caster<std::vector<double>> : sequence_caster<std::vector<double>, double> {};

template <>
struct type_caster<std::vector<std::int32_t>>
    : sequence_caster<std::vector<std::int32_t>, std::int32_t> {};

// The result lists are built by our own loop (below).
template <>
struct type_caster<velmor::Hits> : sequence_caster<velmor::Hits, velmor::Hit> {
    static handle cast(const velmor::Hits &src, return_value_policy, handle);
};

template <>
struct type_caster<velmor::CombinedHits>
    : sequence_caster<velmor::CombinedHits, velmor::CombinedHit> {
    static handle cast(const velmor::CombinedHits &src, return_value_policy, handle);
};

// The white list: a set (frozenset included) of keys. Only ever loaded.
template <>
struct type_caster<velmor::WhiteList> {
    PYBIND11_TYPE_CASTER(velmor::WhiteList,
                         const_name("Set[") + make_caster<std::string>::name + const_name("]"));
    bool load(handle src, bool convert);
};

} // namespace detail
} // namespace pybind11

namespace velmor {

namespace caster {

namespace py = pybind11;

// Interned once, at import; never released.
struct Keys {
    PyObject *pz, *px, *py, *ke, *t, *x, *y, *as_, *flag, *comb, *asDict;
};

inline const Keys &keys() {
    static const Keys k = [] {
        auto intern = [](const char *text) {
            PyObject *s = PyUnicode_InternFromString(text);
            if (s == nullptr) {
                throw py::error_already_set();
            }
            return s;
        };
        return Keys{intern("pz"), intern("px"), intern("py"),   intern("ke"),
                    intern("t"),  intern("x"),  intern("y"),    intern("as_"),
                    intern("flag"), intern("comb"), intern("asDict")};
    }();
    return k;
}

// The first C++ exception of the importing thread has glibc allocate
// libstdc++'s thread-local exception state, and with no memory left glibc
// aborts the process. Reading that state at import makes a later throw safe.
// (Threads started after the import get it with their other thread-local data.)
inline void prepare_thread_for_exceptions() {
    volatile int count = std::uncaught_exceptions(); // declared pure: keep the call
    (void)count;
}

// ---- Python to native ----------------------------------------------------

// The dict a record's fields are read from: src itself when it is a dict,
// asDict(True) of a Row, or an empty object when src is no record.
inline py::object field_dict(py::handle src) {
    if (PyDict_Check(src.ptr())) {
        return py::reinterpret_borrow<py::object>(src);
    }
    const int is_row = PyObject_IsInstance(src.ptr(), imported::Row.get());
    if (is_row < 0) {
        throw py::error_already_set();
    }
    if (is_row == 0) {
        return {};
    }
    auto as_dict = py::reinterpret_steal<py::object>(PyObject_GetAttr(src.ptr(), keys().asDict));
    if (!as_dict) {
        throw py::error_already_set();
    }
    py::object fields = as_dict(true);
    if (!PyDict_Check(fields.ptr())) {
        return {}; // a Row subclass that breaks asDict's contract is no record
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

template <typename T>
bool load_value(py::handle src, bool convert, T &out) {
    py::detail::make_caster<T> value;
    if (!value.load(src, convert)) {
        return false;
    }
    out = py::detail::cast_op<T &&>(std::move(value));
    return true;
}

// Most values are exact floats; anything else takes the general conversion.
inline bool load_value(py::handle src, bool convert, double &out) {
    if (PyFloat_CheckExact(src.ptr())) {
        out = PyFloat_AS_DOUBLE(src.ptr());
        return true;
    }
    return load_value<double>(src, convert, out);
}

// A flag loaded from Python is a new integer, shared with no other record.
inline bool load_value(py::handle src, bool convert, Flag &out) {
    std::int32_t value = 0;
    if (!load_value(src, convert, value)) {
        return false;
    }
    out = std::make_shared<std::int32_t>(value);
    return true;
}

// A str as UTF-8 (rejected when it has none), or bytes byte for byte.
inline bool load_key(py::handle src, bool convert, std::string &out) {
    if (PyByteArray_Check(src.ptr())) {
        return false; // a mutable buffer is no key
    }
    return load_value(src, convert, out);
}

// The common analysis result: an exact dict holding just the four fields, keyed
// by the interned names (as in our own output and in dict literals), with exact
// floats. Reads it in one pass; answers false for anything else, which then
// takes the general path with the same outcome.
inline bool load_plain_analysis(PyObject *src, AnalyzedHit &out) {
    if (!PyDict_CheckExact(src) || PyDict_GET_SIZE(src) != 4) {
        return false;
    }
    const Keys &k = keys();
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

// The common entry: an exact str key and a plain analysis result. Runs no Python
// code; answers false for anything else, which then takes the general path.
inline bool load_plain_entry(PyObject *key, PyObject *value, Analyses &out) {
    AnalyzedHit analysis{};
    if (!PyUnicode_CheckExact(key) || !load_plain_analysis(value, analysis)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        PyErr_Clear(); // no UTF-8 form: the general path rejects it
        return false;
    }
    out.emplace(std::string(utf8, static_cast<std::size_t>(size)), analysis);
    return true;
}

inline bool load_value(py::handle src, bool convert, Analyses &out) {
    if (!PyDict_Check(src.ptr())) {
        return false;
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
        if (!load_key(held_key, convert, text) || !load_value(held_value, convert, analysis)) {
            return false;
        }
        out.emplace(std::move(text), analysis); // str and its bytes: the first one stays
    }
    return true;
}

template <typename T>
bool required(py::handle fields, PyObject *key, bool convert, T &out) {
    py::object value = field(fields, key);
    return value && load_value(value, convert, out);
}

// Leaves out untouched (empty) when the key is absent.
template <typename T>
bool optional(py::handle fields, PyObject *key, bool convert, T &out) {
    py::object value = field(fields, key);
    return !value || load_value(value, convert, out);
}

// ---- native to Python ----------------------------------------------------

// A new dict filled in key order. put() takes a new reference and answers
// false when there was none to take (a float or int that couldn't be made).
class RecordDict {
public:
    RecordDict() : dict_(PyDict_New()) {
        if (dict_ == nullptr) {
            py::pybind11_fail("Could not allocate dict object!");
        }
    }
    RecordDict(const RecordDict &) = delete;
    RecordDict &operator=(const RecordDict &) = delete;
    ~RecordDict() { Py_XDECREF(dict_); }

    bool put(PyObject *key, PyObject *value) {
        if (value == nullptr) {
            return false;
        }
        const int failed = PyDict_SetItem(dict_, key, value);
        Py_DECREF(value);
        if (failed != 0) {
            throw py::error_already_set();
        }
        return true;
    }

    PyObject *release() { return std::exchange(dict_, nullptr); }

private:
    PyObject *dict_;
};

inline PyObject *to_python(double value) { return PyFloat_FromDouble(value); }

inline PyObject *to_python(const AnalyzedHit &a) {
    const Keys &k = keys();
    RecordDict d;
    if (d.put(k.pz, to_python(a.pz)) && d.put(k.px, to_python(a.px))
        && d.put(k.py, to_python(a.py)) && d.put(k.ke, to_python(a.ke))) {
        return d.release();
    }
    return nullptr;
}

// While a result list is built, each distinct key text becomes one str that
// every dict with that key shares: the same joined keys recur in every
// combination of the same species. Strs are immutable, so sharing is safe, and
// the GIL is held for the whole build, so one table at a time suffices.
class SharedKeys {
public:
    SharedKeys() : outer_(std::exchange(active_, this)) {}
    SharedKeys(const SharedKeys &) = delete;
    SharedKeys &operator=(const SharedKeys &) = delete;
    ~SharedKeys() {
        active_ = outer_;
        for (const auto &entry : made_) {
            Py_DECREF(entry.second);
        }
    }

    // Throws UnicodeDecodeError for a bytes key that isn't UTF-8.
    static py::object text(const std::string &key) {
        if (active_ == nullptr) {
            return py::reinterpret_steal<py::object>(decode(key));
        }
        auto found = active_->made_.find(key);
        if (found == active_->made_.end()) { // rare: a result has few distinct keys
            found = active_->made_.emplace(key, decode(key)).first;
        }
        return py::reinterpret_borrow<py::object>(found->second);
    }

private:
    static PyObject *decode(const std::string &key) {
        PyObject *text =
            PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        return text;
    }

    // Views into the native result, which outlives its conversion.
    std::unordered_map<std::string_view, PyObject *> made_;
    SharedKeys *outer_;
    static inline SharedKeys *active_ = nullptr;
};

inline PyObject *to_python(const Analyses &as_) {
    RecordDict d;
    for (const auto &[key, analysis] : as_) {
        py::object text = SharedKeys::text(key); // first: it may throw
        if (!d.put(text.ptr(), to_python(analysis))) {
            return nullptr;
        }
    }
    return d.release();
}

PyObject *to_python(const Hit &hit);
PyObject *to_python(const CombinedHit &hit);

template <typename Record>
PyObject *to_python(const std::vector<Record> &records) {
    auto list =
        py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) {
        py::pybind11_fail("Could not allocate list object!");
    }
    Py_ssize_t i = 0;
    for (const Record &record : records) {
        PyObject *item = to_python(record);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.ptr(), i++, item);
    }
    return list.release().ptr();
}

// Building a result runs no Python code, so nothing can collect it, see the
// collector's state or need it meanwhile; paused, the collector doesn't scan
// the growing result again and again.
class CollectorPaused {
public:
#if PY_VERSION_HEX >= 0x030A0000
    CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
    ~CollectorPaused() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }

private:
    bool was_enabled_;
#endif
};

template <typename Record>
PyObject *to_python_result(const std::vector<Record> &records) {
    CollectorPaused paused;
    SharedKeys keys;
    return to_python(records);
}

// "flag" appears only when the record has one.
inline bool put_flag(RecordDict &d, const Flag &flag) {
    return !flag || d.put(keys().flag, PyLong_FromLong(*flag));
}

inline PyObject *to_python(const Hit &hit) {
    const Keys &k = keys();
    RecordDict d;
    if (d.put(k.t, to_python(hit.t)) && d.put(k.x, to_python(hit.x))
        && d.put(k.y, to_python(hit.y)) && d.put(k.as_, to_python(hit.as_))
        && put_flag(d, hit.flag)) {
        return d.release();
    }
    return nullptr;
}

inline PyObject *to_python(const CombinedHit &hit) {
    const Keys &k = keys();
    RecordDict d;
    if (d.put(k.comb, to_python(hit.comb)) && d.put(k.as_, to_python(hit.as_))
        && put_flag(d, hit.flag)) {
        return d.release();
    }
    return nullptr;
}

} // namespace caster
} // namespace velmor

namespace pybind11 {
namespace detail {

inline bool type_caster<velmor::AnalyzedHit>::load(handle src, bool convert) {
    if (velmor::caster::load_plain_analysis(src.ptr(), value)) {
        return true;
    }
    object fields = velmor::caster::field_dict(src);
    const auto &k = velmor::caster::keys();
    return fields && velmor::caster::required(fields, k.pz, convert, value.pz)
           && velmor::caster::required(fields, k.px, convert, value.px)
           && velmor::caster::required(fields, k.py, convert, value.py)
           && velmor::caster::required(fields, k.ke, convert, value.ke);
}

inline handle type_caster<velmor::AnalyzedHit>::cast(const velmor::AnalyzedHit &src,
                                                     return_value_policy,
                                                     handle) {
    return velmor::caster::to_python(src);
}

inline bool type_caster<velmor::Hit>::load(handle src, bool convert) {
    object fields = velmor::caster::field_dict(src);
    const auto &k = velmor::caster::keys();
    return fields && velmor::caster::required(fields, k.t, convert, value.t)
           && velmor::caster::required(fields, k.x, convert, value.x)
           && velmor::caster::required(fields, k.y, convert, value.y)
           && velmor::caster::optional(fields, k.as_, convert, value.as_)
           && velmor::caster::optional(fields, k.flag, convert, value.flag);
}

inline handle type_caster<velmor::Hit>::cast(const velmor::Hit &src, return_value_policy, handle) {
    return velmor::caster::to_python(src);
}

template <typename Vector, typename Value>
bool sequence_caster<Vector, Value>::load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) {
        return false;
    }
    const Py_ssize_t size = PySequence_Size(src.ptr());
    if (size < 0) {
        throw error_already_set();
    }
    this->value.clear();
    this->value.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        auto item = reinterpret_steal<object>(PySequence_GetItem(src.ptr(), i));
        if (!item) {
            throw error_already_set(); // e.g. the sequence shrank meanwhile
        }
        make_caster<Value> element;
        if (!element.load(item, convert)) {
            return false;
        }
        this->value.push_back(cast_op<Value &&>(std::move(element)));
    }
    return true;
}

inline bool type_caster<velmor::CombinedHit>::load(handle src, bool convert) {
    object fields = velmor::caster::field_dict(src);
    const auto &k = velmor::caster::keys();
    return fields && velmor::caster::required(fields, k.comb, convert, value.comb)
           && velmor::caster::optional(fields, k.as_, convert, value.as_)
           && velmor::caster::optional(fields, k.flag, convert, value.flag);
}

inline handle type_caster<velmor::CombinedHit>::cast(const velmor::CombinedHit &src,
                                                     return_value_policy,
                                                     handle) {
    return velmor::caster::to_python(src);
}

inline handle type_caster<velmor::Hits>::cast(const velmor::Hits &src, return_value_policy, handle) {
    return velmor::caster::to_python_result(src);
}

inline handle type_caster<velmor::CombinedHits>::cast(const velmor::CombinedHits &src,
                                                      return_value_policy,
                                                      handle) {
    return velmor::caster::to_python_result(src);
}

inline bool type_caster<velmor::WhiteList>::load(handle src, bool convert) {
    if (!isinstance<anyset>(src)) {
        return false;
    }
    auto entries = reinterpret_borrow<anyset>(src);
    value.clear();
    value.reserve(entries.size());
    for (handle entry : entries) {
        std::string key;
        if (!velmor::caster::load_key(entry, convert, key)) {
            return false;
        }
        value.insert(std::move(key));
    }
    return true;
}

} // namespace detail
} // namespace pybind11
