// The module entry and the registration of the nine overloads.
#include "brumel.hpp"
#include "brumel_caster.hpp"
#include "brumel_compact.hpp"
#include "brumel_cost.hpp"
#include "brumel_loader.hpp"
#include "brumel_module_entry.hpp"
#include "brumel_notes.hpp"
#include "brumel_unlocked.hpp"
#include "brumel_version.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <type_traits>
#include <utility>

namespace py = pybind11;

// The interpreter the module refuses to run without. A test build claims
// another one to see the refusal.
#ifndef BRUMEL_BUILT_FOR_MAJOR
#define BRUMEL_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef BRUMEL_BUILT_FOR_MINOR
#define BRUMEL_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace velmor::binding {

// Registers a function whose calls go through EveryArgumentLoader: one whose
// first parameter type has a specialisation in brumel_loader.hpp. Any other
// would get pybind11's own loader, which stops at the first argument that
// fails, gives no rejection note, and, under the registrations' call guard,
// always releases the lock.
template <typename Return, typename... Args, typename... Extra>
void define(py::module_ &m, const char *name, Return (*f)(Args...), const Extra &...extra) {
    static_assert(std::is_base_of_v<EveryArgumentLoader<Args...>, py::detail::argument_loader<Args...>>,
                  "the first parameter type needs an argument_loader specialisation "
                  "in brumel_loader.hpp");
    m.def(name, f, extra...);
}

// combine is the one record-path call whose work can outgrow its input by far: it
// reports its tuples to a check of pending signals, so that Ctrl-C ends it.
CombinedHits combine_answering_signals(Hits hits, std::int32_t r) {
    PendingSignals stop;
    return combine(std::move(hits), r, stop);
}

CombinedHits combine_answering_signals(Hits hits, std::int32_t r, const WhiteList &white_list) {
    PendingSignals stop;
    return combine(std::move(hits), r, white_list, stop);
}

void register_functions(py::module_ &m) {
    const py::call_guard<py::gil_scoped_release> unlocked;

    define(m, "zip_to_hits", py::overload_cast<Column, Column, Column>(&zip_to_hits),
           py::arg("t"), py::arg("x"), py::arg("y"), unlocked);
    define(m, "zip_to_hits", py::overload_cast<Column, Column, Column, Flags>(&zip_to_hits),
           py::arg("t"), py::arg("x"), py::arg("y"), py::arg("flag"), unlocked);

    define(m, "combine", py::overload_cast<Hits, std::int32_t>(&combine_answering_signals),
           py::arg("hits"), py::arg("r"), unlocked);
    define(m, "combine",
           py::overload_cast<Hits, std::int32_t, const WhiteList &>(&combine_answering_signals),
           py::arg("hits"), py::arg("r"), py::arg("white_list"), unlocked);

    // The two functions that only read, check and pick take the compact form.
    using CompactHit = compact::OneCombinedHit;
    using CompactHits = compact::CombinedHits;
    define(m, "as_minsqsum", py::overload_cast<CompactHit>(&compact::as_minsqsum),
           py::arg("hit"), unlocked);
    define(m, "as_minsqsum", py::overload_cast<CompactHit, const WhiteList &>(&compact::as_minsqsum),
           py::arg("hit"), py::arg("white_list"), unlocked);
    define(m, "as_minsqsum", py::overload_cast<CompactHits>(&compact::as_minsqsum),
           py::arg("hits"), unlocked);
    define(m, "as_minsqsum", py::overload_cast<CompactHits, const WhiteList &>(&compact::as_minsqsum),
           py::arg("hits"), py::arg("white_list"), unlocked);

    define(m, "filter_duphits", &compact::filter_duphits, py::arg("hits"), unlocked);

    add_rejection_notes(m, {"zip_to_hits", "combine", "as_minsqsum", "filter_duphits"});
}

// Returns false with ImportError set when this is not the interpreter the
// module was built for.
bool check_python_version() {
    int major = 0;
    int minor = 0;
    if (std::sscanf(Py_GetVersion(), "%i.%i", &major, &minor) != 2) {
        PyErr_SetString(PyExc_ImportError, "Can't parse Python version.");
        return false;
    }
    if (major != BRUMEL_BUILT_FOR_MAJOR || minor != BRUMEL_BUILT_FOR_MINOR) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for version %i.%i, "
                     "while the interpreter is running version %i.%i.",
                     BRUMEL_BUILT_FOR_MAJOR, BRUMEL_BUILT_FOR_MINOR, major, minor);
        return false;
    }
    return true;
}

// Sets an ImportError whose message, args[0] included, is the text of the
// error that stopped the import, with that error as its cause.
void set_import_error(py::error_already_set &error) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(error.value().ptr()));
    const char *message = text ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
    if (message == nullptr) {
        PyErr_Clear();
        message = error.what();
    }
    py::raise_from(error, PyExc_ImportError, message);
}

} // namespace velmor::binding

// Written out rather than through PYBIND11_MODULE: a subinterpreter is refused
// before anything is set up, the import of pyspark comes next and passes its
// own exception through, and the version message is this module's.
extern "C" PYBIND11_EXPORT PyObject *PyInit_brumel() {
    if (!velmor::binding::check_main_interpreter("brumel")) {
        return nullptr;
    }
    if (!velmor::imported::Row.import_module()) {
        return nullptr;
    }
    if (!velmor::binding::check_python_version()) {
        return nullptr;
    }
    static PyModuleDef definition{};
    try {
        py::detail::get_internals();
        // pybind11 makes these on the first exception a call raises; with no memory
        // left by then, that would abort the process.
        py::detail::get_local_internals();
        auto m = py::module_::create_extension_module("brumel", nullptr, &definition);
        velmor::imported::names();
        velmor::binding::prepare_thread_for_exceptions();
        velmor::binding::note_main_thread();
        py::list all;
        for (const char *name : {"zip_to_hits", "combine", "as_minsqsum", "filter_duphits"}) {
            all.append(name);
        }
        m.attr("__all__") = all;
        if (!velmor::binding::add_version_getattr(m.ptr())) {
            throw py::error_already_set();
        }
        velmor::binding::register_functions(m);
        return m.release().ptr();
    } catch (py::error_already_set &e) {
        velmor::binding::set_import_error(e);
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}
