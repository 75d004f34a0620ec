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
#include <optional>
#include <string_view>
#include <vector>

namespace velmor::from_python {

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

// Whether an unknown key of an exact dict can be left out as the general
// path leaves it out: an exact str that spells none of the record's names.
// Anything else may compare equal to a name, through code of its own.
inline bool ignorable(PyObject *key, std::initializer_list<PyObject *> names) {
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

// A record's field: its interned name, and where its value goes (left as it
// is when the dict lacks it).
struct PlainField {
    PyObject *name;
    PyObject **value;
};

// The values of an exact dict's fields, found by their interned names; false
// for a key that is none of them and can't be left out.
template <typename... Fields>
bool plain_fields(PyObject *src, Fields... fields) {
    if (!PyDict_CheckExact(src)) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(src, &pos, &key, &value)) {
        const bool named = ((key == fields.name && (*fields.value = value, true)) || ...);
        if (!named && !ignorable(key, {fields.name...})) {
            return false;
        }
    }
    return true;
}

// An exact int that fits; bool and the rest take the general path.
inline bool plain_flag(PyObject *value, std::optional<std::int32_t> &out) {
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

// The one-pass read of a record whose fields are all plain, appended to the
// storage, its keys views of the strs it holds. Runs no Python code, so
// nothing read can change under it; on false, what it appended is the
// caller's to take back.
class PlainReader {
public:
    PlainReader(compact::Storage &storage, HeldObjects &held) : storage_(storage), held_(held) {}

    bool record(PyObject *src, compact::CombinedHit &out) {
        const imported::Names &k = imported::names();
        PyObject *comb = nullptr, *as_ = nullptr, *flag = nullptr;
        if (!plain_fields(src, PlainField{k.comb, &comb}, PlainField{k.as_, &as_},
                          PlainField{k.flag, &flag})) {
            return false;
        }
        if (comb == nullptr || !(PyList_CheckExact(comb) || PyTuple_CheckExact(comb))) {
            return false;
        }
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(comb);
        PyObject **items = PySequence_Fast_ITEMS(comb);
        out = {{storage_.hits.size(), 0}, {storage_.entries.size(), 0}, {}};
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!hit(items[i])) {
                return false;
            }
        }
        out.comb.count = storage_.hits.size() - out.comb.first;
        return (as_ == nullptr || entries(as_, out.as_))
               && (flag == nullptr || plain_flag(flag, out.flag));
    }

private:
    bool hit(PyObject *src) {
        const imported::Names &k = imported::names();
        PyObject *t = nullptr, *x = nullptr, *y = nullptr, *as_ = nullptr, *flag = nullptr;
        if (!plain_fields(src, PlainField{k.t, &t}, PlainField{k.x, &x}, PlainField{k.y, &y},
                          PlainField{k.as_, &as_}, PlainField{k.flag, &flag})) {
            return false;
        }
        if (t == nullptr || x == nullptr || y == nullptr || !PyFloat_CheckExact(t)
            || !PyFloat_CheckExact(x) || !PyFloat_CheckExact(y)) {
            return false;
        }
        compact::Hit hit{PyFloat_AS_DOUBLE(t), PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y),
                         {storage_.entries.size(), 0}, {}};
        if ((as_ != nullptr && !entries(as_, hit.as_))
            || (flag != nullptr && !plain_flag(flag, hit.flag))) {
            return false;
        }
        storage_.hits.push_back(hit);
        return true;
    }

    // An exact dict of exact str keys (UTF-8 able) and plain analysis results.
    // Exact str keys of one dict never share a text, so none is dropped.
    bool entries(PyObject *src, compact::Span &out) {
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

    compact::Storage &storage_;
    HeldObjects &held_;
};

// A record read by the general loading, copied into the storage: its texts
// are copied too, since no Python object holds them.
class GeneralCopier {
public:
    explicit GeneralCopier(compact::Storage &storage) : storage_(storage) {}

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

private:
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

    compact::Storage &storage_;
};

// A record, or a list of them, into one storage: the one-pass read when the
// record is plain, else what it appended taken back and the general loading.
class CompactLoader {
public:
    CompactLoader(compact::Storage &storage, HeldObjects &held, bool convert)
        : storage_(storage), held_(held), convert_(convert) {}

    bool record(py::handle src, compact::CombinedHit &out) {
        const Mark mark = this->mark();
        if (PlainReader(storage_, held_).record(src.ptr(), out)) {
            return true;
        }
        rewind(mark);
        CombinedHit general;
        if (!load_value(src, convert_, general)) {
            return false;
        }
        out = GeneralCopier(storage_).copied(general);
        return true;
    }

    // Read as load_value reads every list.
    bool records(py::handle src, std::vector<compact::CombinedHit> &out) {
        return load_list(
            src, convert_, out,
            [&](py::handle item, compact::CombinedHit &record) { return this->record(item, record); },
            [&](std::size_t size) { reserve_like_first(size); });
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

    compact::Storage &storage_;
    HeldObjects &held_;
    bool convert_;
};

} // namespace velmor::from_python
