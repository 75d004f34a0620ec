// native → Python, compact form: the results of as_minsqsum and filter_duphits
// (brumel_compact.hpp), as the same dicts and lists that brumel_to_python.hpp
// builds from records, with the same answers (nullptr: a float or int couldn't
// be made; a throw: a dict or list couldn't be made, or a key isn't UTF-8).
#pragma once

#include "brumel_compact.hpp"
#include "brumel_imported.hpp"
#include "brumel_to_python.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace velmor {
namespace to_python {

// Builds from one storage, which outlives the build. An entry's origin, when
// set, is an exact str that holds the key (and is held for the call): the
// output takes that very object, as a dict copy in Python would.
class CompactResultBuilder {
public:
    explicit CompactResultBuilder(const compact::Storage &storage) : storage_(storage) {}

    PyObject *dict(const compact::Span &as_) {
        RecordDict d;
        for (std::size_t i = as_.first; i < as_.first + as_.count; ++i) {
            const compact::Entry &entry = storage_.entries[i];
            py::object key = entry.origin != nullptr
                                 ? py::reinterpret_borrow<py::object>(
                                       static_cast<PyObject *>(const_cast<void *>(entry.origin)))
                                 : shared_.text(entry.key); // first: it may throw
            if (!d.put(key.ptr(), shared_.dict(entry.analysis))) {
                return nullptr;
            }
        }
        return d.release();
    }

    PyObject *dict(const compact::Hit &hit) {
        const imported::Names &k = imported::names();
        RecordDict d;
        if (d.put(k.t, PyFloat_FromDouble(hit.t)) && d.put(k.x, PyFloat_FromDouble(hit.x))
            && d.put(k.y, PyFloat_FromDouble(hit.y)) && d.put(k.as_, dict(hit.as_))
            && put_flag(d, hit.flag)) {
            return d.release();
        }
        return nullptr;
    }

    PyObject *dict(const compact::CombinedHit &hit) {
        const imported::Names &k = imported::names();
        RecordDict d;
        if (d.put(k.comb, comb(hit.comb)) && d.put(k.as_, dict(hit.as_))
            && put_flag(d, hit.flag)) {
            return d.release();
        }
        return nullptr;
    }

    PyObject *list(const std::vector<compact::CombinedHit> &records) {
        auto list = new_list(records.size());
        Py_ssize_t i = 0;
        for (const compact::CombinedHit &record : records) {
            PyObject *item = dict(record);
            if (item == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.ptr(), i++, item);
        }
        return list.release().ptr();
    }

private:
    static py::object new_list(std::size_t size) {
        auto list = py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(size)));
        if (!list) {
            py::pybind11_fail("Could not allocate list object!");
        }
        return list;
    }

    PyObject *comb(const compact::Span &hits) {
        auto list = new_list(hits.count);
        for (std::size_t i = 0; i < hits.count; ++i) {
            PyObject *item = dict(storage_.hits[hits.first + i]);
            if (item == nullptr) {
                return nullptr;
            }
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release().ptr();
    }

    // "flag" appears only when the record has one.
    static bool put_flag(RecordDict &d, const std::optional<std::int32_t> &flag) {
        return !flag || d.put(imported::names().flag, PyLong_FromLong(*flag));
    }

    const compact::Storage &storage_;
    ResultBuilder shared_; // the key strs and the collector pause of this build
};

inline PyObject *result(const compact::OneCombinedHit &native) {
    return CompactResultBuilder(native.storage).dict(native.record);
}

inline PyObject *result(const compact::CombinedHits &native) {
    return CompactResultBuilder(native.storage).list(native.records);
}

} // namespace to_python
} // namespace velmor
