// native → Python: the result records as new dicts and lists.
//
// Built with the C API and the interned field names, since building the result
// is the largest cost of most calls. Runs with the interpreter lock held, and
// answers in one of two ways:
// - nullptr, with a Python error set: a float or int couldn't be made; the
//   enclosing records and lists give up too (RecordDict::put answers false for
//   a nullptr value), and pybind11 reports its "Unable to convert function
//   return value" TypeError;
// - a throw: a dict or list couldn't be made (RuntimeError), or a key isn't
//   UTF-8 (UnicodeDecodeError); the call ends with that error.
// Either way nothing half-built reaches the caller.
#pragma once

#include "brumel.hpp"
#include "brumel_imported.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor::to_python {

namespace py = pybind11;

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

    [[gnu::always_inline]] bool put(PyObject *key, PyObject *value) { // the build's innermost step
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

// Pauses the cyclic collector for one build: it would otherwise scan the
// growing result again and again. Resumes it only if it was running before.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;
    ~CollectorPause() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }

private:
    bool was_enabled_;
};

// "flag" appears only when the record has one (a shared or an optional int).
template <typename FlagOfRecord>
bool put_flag(RecordDict &d, const FlagOfRecord &flag) {
    return !flag || d.put(imported::names().flag, PyLong_FromLong(*flag));
}

inline py::object new_list(std::size_t size) {
    auto list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(size)));
    if (!list) {
        py::pybind11_fail("Could not allocate list object!");
    }
    return list;
}

// A new list of `count` dicts, the i-th made by dict_at(i).
template <typename DictAt>
PyObject *list_of(std::size_t count, DictAt &&dict_at) {
    py::object list = new_list(count);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *item = dict_at(i);
        if (item == nullptr) {
            return nullptr;
        }
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release().ptr();
}

// The dicts of a hit and of a combined hit, whichever form holds them: the
// builder makes the analyses (builder.dict(as_)) and the hit list
// (builder.comb(comb)) of its form.
template <typename Builder, typename HitRecord>
PyObject *hit_dict(Builder &builder, const HitRecord &hit) {
    const imported::Names &k = imported::names();
    RecordDict d;
    if (d.put(k.t, PyFloat_FromDouble(hit.t)) && d.put(k.x, PyFloat_FromDouble(hit.x))
        && d.put(k.y, PyFloat_FromDouble(hit.y)) && d.put(k.as_, builder.dict(hit.as_))
        && put_flag(d, hit.flag)) {
        return d.release();
    }
    return nullptr;
}

template <typename Builder, typename CombinedRecord>
PyObject *combined_dict(Builder &builder, const CombinedRecord &hit) {
    const imported::Names &k = imported::names();
    RecordDict d;
    if (d.put(k.comb, builder.comb(hit.comb)) && d.put(k.as_, builder.dict(hit.as_))
        && put_flag(d, hit.flag)) {
        return d.release();
    }
    return nullptr;
}

// The Python form of one result, built by one object that owns what the build
// shares: one str per distinct key text, which every dict with that key uses
// (the same joined keys recur in every combination of the same species), and
// the collector pause. Python code can run inside a build (a codec error
// handler, a finalizer) and with it another thread's build, so none of this
// may live anywhere but in the builder of this call.
class ResultBuilder {
public:
    ResultBuilder() = default;
    ResultBuilder(const ResultBuilder &) = delete;
    ResultBuilder &operator=(const ResultBuilder &) = delete;
    ~ResultBuilder() {
        for (const auto &entry : texts_) {
            Py_DECREF(entry.second);
        }
    }

    PyObject *dict(const AnalyzedHit &a) {
        const imported::Names &k = imported::names();
        RecordDict d;
        if (d.put(k.pz, PyFloat_FromDouble(a.pz)) && d.put(k.px, PyFloat_FromDouble(a.px))
            && d.put(k.py, PyFloat_FromDouble(a.py)) && d.put(k.ke, PyFloat_FromDouble(a.ke))) {
            return d.release();
        }
        return nullptr;
    }

    PyObject *dict(const Analyses &as_) {
        RecordDict d;
        for (const auto &[key, analysis] : as_) {
            py::object key_text = text(key); // first: it may throw
            if (!d.put(key_text.ptr(), dict(analysis))) {
                return nullptr;
            }
        }
        return d.release();
    }

    PyObject *dict(const Hit &hit) { return hit_dict(*this, hit); }
    PyObject *dict(const CombinedHit &hit) { return combined_dict(*this, hit); }
    PyObject *comb(const Hits &hits) { return list(hits); }

    template <typename Record>
    PyObject *list(const std::vector<Record> &records) {
        return list_of(records.size(), [&](std::size_t i) { return dict(records[i]); });
    }

    // The shared str of a key text, which must outlive the build. Throws
    // UnicodeDecodeError for a bytes key that isn't UTF-8.
    py::object text(std::string_view key) {
        auto found = texts_.find(key);
        if (found == texts_.end()) { // rare: a result has few distinct keys
            PyObject *decoded =
                PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr);
            if (decoded == nullptr) {
                throw py::error_already_set();
            }
            found = texts_.emplace(key, decoded).first;
        }
        return py::reinterpret_borrow<py::object>(found->second);
    }

private:
    CollectorPause pause_;
    // Views into the native result, which outlives its conversion.
    std::unordered_map<std::string_view, PyObject *> texts_;
};

// The whole result of one call: a list of records.
template <typename Record>
PyObject *result(const std::vector<Record> &native) {
    ResultBuilder builder;
    return builder.list(native);
}

} // namespace velmor::to_python
