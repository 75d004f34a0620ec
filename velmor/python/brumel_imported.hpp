// Python objects that live as long as the process: pyspark's Row class and the
// interned field names (which Rows are read natively: brumel_row_policy.hpp).
//
// Everything here is made once, under the interpreter lock, and then only read.
#pragma once

#include <pybind11/pybind11.h>

namespace velmor::imported {

// A module imported once and one of its attributes, looked up on first use and
// then kept for the life of the process.
class LazyAttribute {
public:
    LazyAttribute(const char *module_name, const char *name)
        : module_name_(module_name), name_(name) {}

    // Returns false with the Python error set when the import fails.
    bool import_module() {
        PyObject *module = PyImport_ImportModule(module_name_);
        if (module == nullptr) {
            return false;
        }
        Py_XSETREF(module_, module);
        return true;
    }

    // Borrowed; throws when the lookup fails, and then tries again next time.
    PyObject *get() {
        if (value_ == nullptr) {
            value_ = PyObject_GetAttrString(module_, name_);
            if (value_ == nullptr) {
                throw pybind11::error_already_set();
            }
        }
        return value_;
    }

private:
    const char *module_name_;
    const char *name_;
    PyObject *module_ = nullptr;
    PyObject *value_ = nullptr;
};

inline LazyAttribute Row{"pyspark.sql", "Row"};

// The field names, interned once at import and never released. Interned, they
// are the very objects dict literals and our own output use as keys.
struct Names {
    PyObject *pz, *px, *py, *ke, *t, *x, *y, *as_, *flag, *comb, *asDict;
    PyObject *Row, *fields; // the global asDict's code tests against; "__fields__"
};

inline const Names &names() {
    static const Names n = [] {
        auto intern = [](const char *text) {
            PyObject *s = PyUnicode_InternFromString(text);
            if (s == nullptr) {
                throw pybind11::error_already_set();
            }
            return s;
        };
        return Names{intern("pz"), intern("px"), intern("py"),   intern("ke"),
                     intern("t"),  intern("x"),  intern("y"),    intern("as_"),
                     intern("flag"), intern("comb"), intern("asDict"),
                     intern("Row"),  intern("__fields__")};
    }();
    return n;
}

} // namespace velmor::imported
