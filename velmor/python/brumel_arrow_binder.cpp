// brumel_arrow._kernel: the module's entry. Its functions are the C Data entries of
// brumel_arrow_c_entries.hpp.
#include "brumel_arrow_c_entries.hpp"
#include "brumel_module_entry.hpp"
#include "brumel_unlocked.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

// Written out rather than through PYBIND11_MODULE: a subinterpreter is refused
// before pybind11 sets anything up, and what the first calls would set up is
// set up here.
extern "C" PYBIND11_EXPORT PyObject *PyInit__kernel() {
    if (!velmor::binding::check_main_interpreter("brumel_arrow")) {
        return nullptr;
    }
    PYBIND11_CHECK_PYTHON_VERSION
    static PyModuleDef definition{};
    try {
        py::detail::get_internals();
        // pybind11 makes these on the first exception a call raises; with no memory
        // left by then, that would abort the process.
        py::detail::get_local_internals();
        auto m = py::module_::create_extension_module("_kernel", nullptr, &definition);
        velmor::binding::prepare_thread_for_exceptions();
        velmor::binding::note_main_thread();
        velmor::arrow_binding::register_c_data_functions(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
