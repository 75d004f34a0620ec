// The argument loader of every registered function: pybind11's argument_loader
// specialised, by the first parameter type, as EveryArgumentLoader.
//
// Built on pybind11 2.11's internals: the argument_loader interface and its
// call<Return, Guard>, and function_call::init_self (brumel_notes.hpp).
#pragma once

#include "brumel.hpp"
#include "brumel_caster.hpp"
#include "brumel_compact.hpp"
#include "brumel_cost.hpp"
#include "brumel_from_python.hpp"
#include "brumel_notes.hpp"
#include "brumel_trail.hpp"
#include "brumel_unlocked.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmor::binding {

// The compact forms reject exactly what the record forms reject, through the
// same loaders; an explanation runs those.
template <typename T>
struct explained_as {
    using type = T;
};
template <>
struct explained_as<compact::OneCombinedHit> {
    using type = CombinedHit;
};
template <>
struct explained_as<compact::CombinedHits> {
    using type = CombinedHits;
};

// pybind11 stops loading the arguments of an overload attempt at the first one
// that fails. This loader loads them all, so an exception raised by a later
// argument (a set whose iteration raises, say) ends the call rather than
// hiding behind the earlier rejection. In the explanation run of a rejected
// call (brumel_notes.hpp) it loads them with a trail instead, up to the first
// one that fails, and never lets the function run.
template <typename... Args>
class EveryArgumentLoader {
    using indices = py::detail::make_index_sequence<sizeof...(Args)>;

public:
    static constexpr bool has_kwargs = false;
    static constexpr int args_pos = -1;
    static constexpr auto arg_names
        = py::detail::concat(py::detail::type_descr(py::detail::make_caster<Args>::name)...);

    bool load_args(py::detail::function_call &call) {
        if (Explanation *explanation = explanation_of(call)) {
            explain(call, *explanation, indices{});
            return false;
        }
        return load(call, indices{});
    }

    // The registrations' call guard says that the function may run unlocked;
    // whether it does depends on its arguments (brumel_unlocked.hpp).
    template <typename Return, typename Guard, typename Func>
    Return call(Func &&f) && {
        static_assert(std::is_same_v<Guard, py::call_guard<py::gil_scoped_release>::type>);
        return std::move(*this).template call_impl<Return>(std::forward<Func>(f), indices{});
    }

private:
    template <std::size_t... Is>
    bool load(py::detail::function_call &call, py::detail::index_sequence<Is...>) {
        bool all = true;
        ((all = std::get<Is>(casters_).load(call.args[Is], call.args_convert[Is]) && all), ...);
        return all;
    }

    template <std::size_t... Is>
    static void explain(py::detail::function_call &call, Explanation &explanation,
                        py::detail::index_sequence<Is...>) {
        (explain_one<Is, typename explained_as<py::detail::intrinsic_t<Args>>::type>(call, explanation)
         && ...);
    }

    // Whether to go on to the next argument.
    template <std::size_t I, typename Value>
    static bool explain_one(py::detail::function_call &call, Explanation &explanation) {
        from_python::Trail trail;
        Value value{};
        if (from_python::load_value(call.args[I], from_python::Conversion(call.args_convert[I], &trail),
                                    value)) {
            return true;
        }
        if (!trail.why.empty()) {
            const char *name = I < call.func.args.size() ? call.func.args[I].name : nullptr;
            explanation.note = trail.where(name != nullptr ? name : "argument");
            explanation.first_of_wrong_kind = I == 0 && trail.steps.empty() && trail.wrong_kind;
        }
        return false;
    }

    template <typename Return, typename Func, std::size_t... Is>
    Return call_impl(Func &&f, py::detail::index_sequence<Is...>) && {
        auto run = [&] {
            return std::forward<Func>(f)(
                py::detail::cast_op<Args>(std::move(std::get<Is>(casters_)))...);
        };
        const double work = estimated_ns(
            static_cast<py::detail::intrinsic_t<Args> &>(std::get<Is>(casters_))...);
        if (work < unlock_after_ns) {
            return run();
        }
        return run_unlocked<Return>(run);
    }

    std::tuple<py::detail::make_caster<Args>...> casters_;
};

} // namespace velmor::binding

// Every registered function starts with one of these parameter types.
namespace pybind11::detail {
template <typename... Rest>
class argument_loader<std::vector<double>, Rest...>
    : public velmor::binding::EveryArgumentLoader<std::vector<double>, Rest...> {};
template <typename... Rest>
class argument_loader<velmor::Hits, Rest...>
    : public velmor::binding::EveryArgumentLoader<velmor::Hits, Rest...> {};
template <typename... Rest>
class argument_loader<velmor::compact::OneCombinedHit, Rest...>
    : public velmor::binding::EveryArgumentLoader<velmor::compact::OneCombinedHit, Rest...> {};
template <typename... Rest>
class argument_loader<velmor::compact::CombinedHits, Rest...>
    : public velmor::binding::EveryArgumentLoader<velmor::compact::CombinedHits, Rest...> {};
} // namespace pybind11::detail
