// What the entries of both modules, brumel and brumel_arrow._kernel, do before
// they set anything up (refuse a subinterpreter) and while they do (make a
// later first exception safe).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace velmor::binding {

// Returns false with ImportError set in a subinterpreter. pybind11 2.11 keeps
// one set of internals per process, and setting them up from a subinterpreter
// waits forever for the main interpreter's lock; what a module keeps for the
// process (brumel's names and Row class, the kernel's NumPy API) would be one
// interpreter's objects too. `package`: the name the user imports.
inline bool check_main_interpreter(const char *package) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s can't be imported in a subinterpreter; import it in the main interpreter",
                     package);
        return false;
    }
    return true;
}

// The first C++ exception of the importing thread has glibc allocate
// libstdc++'s thread-local exception state, and with no memory left glibc
// aborts the process. Reading that state at import makes a later throw safe.
// (Threads started after the import get it with their other thread-local data.)
inline void prepare_thread_for_exceptions() {
    volatile int count = std::uncaught_exceptions(); // declared pure: keep the call
    (void)count;
}

} // namespace velmor::binding
