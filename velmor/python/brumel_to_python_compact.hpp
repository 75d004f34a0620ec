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

namespace velmor::to_python {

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

    PyObject *dict(const compact::Hit &hit) { return hit_dict(*this, hit); }
    PyObject *dict(const compact::CombinedHit &hit) { return combined_dict(*this, hit); }

    PyObject *comb(const compact::Span &hits) {
        return list_of(hits.count, [&](std::size_t i) { return dict(storage_.hits[hits.first + i]); });
    }

    PyObject *list(const std::vector<compact::CombinedHit> &records) {
        return list_of(records.size(), [&](std::size_t i) { return dict(records[i]); });
    }

private:
    const compact::Storage &storage_;
    ResultBuilder shared_; // the key strs and the collector pause of this build
};

inline PyObject *result(const compact::OneCombinedHit &native) {
    return CompactResultBuilder(native.storage).dict(native.record);
}

inline PyObject *result(const compact::CombinedHits &native) {
    return CompactResultBuilder(native.storage).list(native.records);
}

} // namespace velmor::to_python
