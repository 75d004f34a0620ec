// The pybind11 face of the record conversions: the type_caster specialisations
// that the registrations use. Each only names its type for the signatures and
// hands over to one half:
// - Python → native, brumel_from_python.hpp (load: false means "not this
//   overload", a throw ends the call);
// - native → Python, brumel_to_python.hpp (cast: nullptr means the result
//   couldn't be made, a throw ends the call).
#pragma once

#include "brumel.hpp"
#include "brumel_compact.hpp"
#include "brumel_from_python.hpp"
#include "brumel_from_python_compact.hpp"
#include "brumel_to_python.hpp"
#include "brumel_to_python_compact.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

namespace pybind11::detail {

// Records: one argument, or elements of the lists below.
template <>
struct type_caster<velmor::Hit> {
    PYBIND11_TYPE_CASTER(velmor::Hit, const_name("velmor.Hit"));
    bool load(handle src, bool convert) {
        return velmor::from_python::load_value(src, convert, value);
    }
};

template <>
struct type_caster<velmor::CombinedHit> {
    PYBIND11_TYPE_CASTER(velmor::CombinedHit, const_name("velmor.CombinedHit"));
    bool load(handle src, bool convert) {
        return velmor::from_python::load_value(src, convert, value);
    }
};

// Lists: pybind11's list caster gives the "List[...]" name; loading and
// building are ours.
template <typename Vector, typename Value>
struct sequence_caster : list_caster<Vector, Value> {
    bool load(handle src, bool convert) {
        return velmor::from_python::load_value(src, convert, this->value);
    }
};

template <>
struct type_caster<std::vector<double>> : sequence_caster<std::vector<double>, double> {};

template <>
struct type_caster<std::vector<std::int32_t>>
    : sequence_caster<std::vector<std::int32_t>, std::int32_t> {};

template <>
struct type_caster<velmor::Hits> : sequence_caster<velmor::Hits, velmor::Hit> {
    static handle cast(const velmor::Hits &src, return_value_policy, handle) {
        return velmor::to_python::result(src);
    }
};

template <>
struct type_caster<velmor::CombinedHits>
    : sequence_caster<velmor::CombinedHits, velmor::CombinedHit> {
    static handle cast(const velmor::CombinedHits &src, return_value_policy, handle) {
        return velmor::to_python::result(src);
    }
};

// The white list: a set (frozenset included) of keys. Only ever loaded.
template <>
struct type_caster<velmor::WhiteList> {
    PYBIND11_TYPE_CASTER(velmor::WhiteList,
                         const_name("Set[") + make_caster<std::string>::name + const_name("]"));
    bool load(handle src, bool convert) {
        return velmor::from_python::load_value(src, convert, value);
    }
};

// The compact forms of as_minsqsum and filter_duphits, under the names of the
// records they stand for. Each caster holds the key objects that its value
// views until it is destroyed, after the result is built.
template <>
struct type_caster<velmor::compact::OneCombinedHit> {
    PYBIND11_TYPE_CASTER(velmor::compact::OneCombinedHit, make_caster<velmor::CombinedHit>::name);
    bool load(handle src, bool convert) {
        return velmor::from_python::CompactLoader(value.storage, held_, convert)
            .record(src, value.record);
    }
    static handle cast(const velmor::compact::OneCombinedHit &src, return_value_policy, handle) {
        return velmor::to_python::result(src);
    }

private:
    velmor::from_python::HeldObjects held_;
};

template <>
struct type_caster<velmor::compact::CombinedHits> {
    PYBIND11_TYPE_CASTER(velmor::compact::CombinedHits,
                         const_name("List[") + make_caster<velmor::CombinedHit>::name
                             + const_name("]"));
    bool load(handle src, bool convert) {
        return velmor::from_python::CompactLoader(value.storage, held_, convert)
            .records(src, value.records);
    }
    static handle cast(const velmor::compact::CombinedHits &src, return_value_policy, handle) {
        return velmor::to_python::result(src);
    }

private:
    velmor::from_python::HeldObjects held_;
};

} // namespace pybind11::detail
