// Preloaded into a Python process: the first interning of "asDict" fails with
// MemoryError, as it would with no memory left; every later one goes through.
// (brumel interns its field names while it sets itself up at import.)
#include <Python.h>

#include <dlfcn.h>

#include <cstring>

extern "C" PyObject *PyUnicode_InternFromString(const char *text) {
    using Intern = PyObject *(*)(const char *);
    static const auto real = reinterpret_cast<Intern>(dlsym(RTLD_NEXT, "PyUnicode_InternFromString"));
    static bool failed = false;
    if (!failed && std::strcmp(text, "asDict") == 0) {
        failed = true;
        PyErr_SetString(PyExc_MemoryError, "no memory to intern asDict");
        return nullptr;
    }
    return real(text);
}
