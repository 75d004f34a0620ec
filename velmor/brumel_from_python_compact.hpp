// Python → native, compact form: the combined hits of as_minsqsum and
// filter_duphits (brumel_compact.hpp).
//
// Same answers as the record loading of brumel_from_python.hpp (false: not this
// overload, no Python error set; a throw: a Python error ends the call), and
// the same values. An exact dict whose fields are all plain (exact floats,
// ints, str keys, lists or tuples of exact dicts; the field names the interned
// strs) is read in one pass that runs no Python code, its "as_" entries in
// their dict's order; any other record goes through the general loading into a
// velmor::CombinedHit, which is then copied in, its entries in hash order (the
// order as_minsqsum meets ties in, README.md says which records keep theirs).
//
// A key read in one pass stays a view of its str object, which the loader holds
// a reference to; the caster releases them, with the lock held, after the
// result is built. Nothing else is read from a Python object once the lock is
// released.
#pragma once

#include "brumel.hpp"
#include "brumel_compact.hpp"
#include "brumel_from_python.hpp"
#include "brumel_imported.hpp"
#include "brumel_sequence.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace velmor {
namespace from_python {

namespace py = pybind11;

// References to the Python objects that a compact form views.
class HeldObjects {
public:
    HeldObjects() = default;
    HeldObjects(const HeldObjects &) = delete;
    HeldObjects &operator=(const HeldObjects &) = delete;
    ~HeldObjects() { truncate(0); }

    void hold(PyObject *object) {
        objects_.push_back(object);
        Py_INCREF(object);
    }

    std::size_t size() const { return objects_.size(); }

    void truncate(std::size_t size) {
        while (objects_.size() > size) {
            Py_DECREF(objects_.back());
            objects_.pop_back();
        }
    }

private:
    std::vector<PyObject *> objects_;
};

class CompactLoader {
public:
    CompactLoader(compact::Storage &storage, HeldObjects &held, bool convert)
        : storage_(storage), held_(held), convert_(convert) {}

    bool record(py::handle src, compact::CombinedHit &out) {
        const Mark mark = this->mark();
        if (plain_record(src.ptr(), out)) {
            return true;
        }
        rewind(mark);
        CombinedHit general;
        if (!load_value(src, convert_, general)) {
            return false;
        }
        out = copied(general);
        return true;
    }

    // Any sequence but str and bytes, its length read once and its items taken
    // by position, as load_value does for lists.
    bool records(py::handle src, std::vector<compact::CombinedHit> &out) {
        if (!list_like(src)) {
            return false;
        }
        const Py_ssize_t size = length_once(src);
        out.clear();
        out.reserve(static_cast<std::size_t>(size));
        PositionalItems items(src, size);
        for (Py_ssize_t i = 0; i < size; ++i) {
            py::object item = items.next();
            compact::CombinedHit record{};
            if (!this->record(item, record)) {
                return false;
            }
            out.push_back(record);
            if (i == 0) {
                reserve_like_first(static_cast<std::size_t>(size));
            }
        }
        return true;
    }

private:
    // Records of one list tend to be alike (combine's output is): room for
    // `count` records like the first saves growing the arrays again and again.
    void reserve_like_first(std::size_t count) {
        constexpr std::size_t most = std::size_t{1} << 16; // beyond this, growing costs little
        storage_.entries.reserve(std::min(most, storage_.entries.size() * count));
        storage_.hits.reserve(std::min(most, storage_.hits.size() * count));
    }

    struct Mark {
        std::size_t entries, hits, held;
    };

    Mark mark() const { return {storage_.entries.size(), storage_.hits.size(), held_.size()}; }

    void rewind(const Mark &mark) {
        storage_.entries.resize(mark.entries);
        storage_.hits.resize(mark.hits);
        held_.truncate(mark.held);
    }

    // Whether an unknown key of an exact dict can be left out as the general
    // path leaves it out: an exact str that spells none of the record's names.
    // Anything else may compare equal to a name, through code of its own.
    static bool ignorable(PyObject *key, std::initializer_list<PyObject *> names) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
        for (PyObject *name : names) {
            if (PyUnicode_Compare(key, name) == 0) {
                return false;
            }
        }
        return true;
    }

    // An exact int that fits; bool and the rest take the general path.
    static bool plain_flag(PyObject *value, std::optional<std::int32_t> &out) {
        if (!PyLong_CheckExact(value)) {
            return false;
        }
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(value, &overflow);
        if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
            return false;
        }
        out = static_cast<std::int32_t>(v);
        return true;
    }

    // The UTF-8 text of an exact str: an ASCII str is its own; any other makes
    // (and keeps) it once.
    static bool utf8_view(PyObject *key, std::string_view &out) {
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

    // An exact dict of exact str keys (UTF-8 able) and plain analysis results.
    // Exact str keys of one dict never share a text, so none is dropped.
    bool plain_entries(PyObject *src, compact::Span &out) {
        if (!PyDict_CheckExact(src)) {
            return false;
        }
        out = {storage_.entries.size(), 0};
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(src, &pos, &key, &value)) {
            compact::Entry entry{{}, key, {}};
            if (!PyUnicode_CheckExact(key) || !load_plain_analysis(value, entry.analysis)) {
                return false;
            }
            if (!utf8_view(key, entry.key)) {
                return false;
            }
            storage_.entries.push_back(entry);
            held_.hold(key);
        }
        out.count = storage_.entries.size() - out.first;
        return true;
    }

    bool plain_hit(PyObject *src) {
        if (!PyDict_CheckExact(src)) {
            return false;
        }
        const imported::Names &k = imported::names();
        PyObject *t = nullptr, *x = nullptr, *y = nullptr, *as_ = nullptr, *flag = nullptr;
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(src, &pos, &key, &value)) {
            if (key == k.t) {
                t = value;
            } else if (key == k.x) {
                x = value;
            } else if (key == k.y) {
                y = value;
            } else if (key == k.as_) {
                as_ = value;
            } else if (key == k.flag) {
                flag = value;
            } else if (!ignorable(key, {k.t, k.x, k.y, k.as_, k.flag})) {
                return false;
            }
        }
        if (t == nullptr || x == nullptr || y == nullptr || !PyFloat_CheckExact(t)
            || !PyFloat_CheckExact(x) || !PyFloat_CheckExact(y)) {
            return false;
        }
        compact::Hit hit{PyFloat_AS_DOUBLE(t), PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y),
                         {storage_.entries.size(), 0}, {}};
        if ((as_ != nullptr && !plain_entries(as_, hit.as_))
            || (flag != nullptr && !plain_flag(flag, hit.flag))) {
            return false;
        }
        storage_.hits.push_back(hit);
        return true;
    }

    bool plain_record(PyObject *src, compact::CombinedHit &out) {
        if (!PyDict_CheckExact(src)) {
            return false;
        }
        const imported::Names &k = imported::names();
        PyObject *comb = nullptr, *as_ = nullptr, *flag = nullptr;
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(src, &pos, &key, &value)) {
            if (key == k.comb) {
                comb = value;
            } else if (key == k.as_) {
                as_ = value;
            } else if (key == k.flag) {
                flag = value;
            } else if (!ignorable(key, {k.comb, k.as_, k.flag})) {
                return false;
            }
        }
        if (comb == nullptr || !(PyList_CheckExact(comb) || PyTuple_CheckExact(comb))) {
            return false;
        }
        // No Python code runs in here, so the list can't change under the walk.
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(comb);
        PyObject **items = PySequence_Fast_ITEMS(comb);
        out = {{storage_.hits.size(), 0}, {storage_.entries.size(), 0}, {}};
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!plain_hit(items[i])) {
                return false;
            }
        }
        out.comb.count = storage_.hits.size() - out.comb.first;
        return (as_ == nullptr || plain_entries(as_, out.as_))
               && (flag == nullptr || plain_flag(flag, out.flag));
    }

    // The texts are copied into the storage: no Python object holds them.
    compact::Span copied(const Analyses &as_) {
        compact::Span span{storage_.entries.size(), as_.size()};
        for (const auto &[key, analysis] : as_) {
            const std::string &text = storage_.texts.emplace_back(key);
            storage_.entries.push_back({text, nullptr, analysis});
        }
        return span;
    }

    static std::optional<std::int32_t> copied(const Flag &flag) {
        return flag ? std::optional<std::int32_t>(*flag) : std::nullopt;
    }

    compact::CombinedHit copied(const CombinedHit &general) {
        // Every hit first: a record's hits are one run of the hits array.
        std::vector<compact::Span> entries;
        entries.reserve(general.comb.size());
        for (const Hit &hit : general.comb) {
            entries.push_back(copied(hit.as_));
        }
        compact::CombinedHit out{{storage_.hits.size(), general.comb.size()}, {}, copied(general.flag)};
        for (std::size_t i = 0; i < general.comb.size(); ++i) {
            const Hit &hit = general.comb[i];
            storage_.hits.push_back({hit.t, hit.x, hit.y, entries[i], copied(hit.flag)});
        }
        out.as_ = copied(general.as_);
        return out;
    }

    compact::Storage &storage_;
    HeldObjects &held_;
    bool convert_;
};

} // namespace from_python
} // namespace velmor
