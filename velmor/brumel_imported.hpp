// Python objects that live as long as the process: pyspark's Row class and the
// interned field names.
//
// Everything here is made once, under the interpreter lock, and then only read.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace velmor {

namespace imported {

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

// pyspark's own Row.asDict, whose result brumel builds natively for Rows of
// exactly that class (brumel_row_dict.hpp). Found once, from the resolved Row
// class; `function` stays empty when that class is another one (a stand-in,
// say), whose Rows are then always asked.
struct RowAsDict {
    PyObject *row_class = nullptr;
    PyObject *function = nullptr; // Row.__dict__["asDict"]
    PyObject *code = nullptr;     // its __code__ when found
    PyObject *globals = nullptr;  // where its code looks "Row" up
};

// Whether `code` is pyspark's asDict: it zips __fields__ with the values, each
// turned by its inner conv, which tests for Row, list and dict as pyspark's does.
// (Names of the code alone, so that every pyspark version since 3.0 passes.)
inline bool pyspark_as_dict_code(PyObject *code) {
    auto attribute = [](PyObject *object, const char *name) {
        return pybind11::reinterpret_steal<pybind11::object>(PyObject_GetAttrString(object, name));
    };
    auto names_are = [&](PyObject *object, std::initializer_list<const char *> expected,
                         bool exactly) {
        pybind11::object names = attribute(object, "co_names");
        if (!names || !PyTuple_Check(names.ptr())) {
            return false;
        }
        if (exactly && static_cast<std::size_t>(PyTuple_GET_SIZE(names.ptr())) != expected.size()) {
            return false;
        }
        Py_ssize_t i = 0;
        for (const char *name : expected) {
            bool found = false;
            for (Py_ssize_t j = exactly ? i : 0; j < (exactly ? i + 1 : PyTuple_GET_SIZE(names.ptr()));
                 ++j) {
                PyObject *item = PyTuple_GET_ITEM(names.ptr(), j);
                found = found
                        || (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, name) == 0);
            }
            if (!found) {
                return false;
            }
            ++i;
        }
        return true;
    };
    if (!PyCode_Check(code) || !names_are(code, {"hasattr", "dict", "zip", "__fields__"}, false)) {
        return false;
    }
    pybind11::object constants = attribute(code, "co_consts");
    if (!constants || !PyTuple_Check(constants.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.ptr()); ++i) {
        PyObject *inner = PyTuple_GET_ITEM(constants.ptr(), i);
        if (!PyCode_Check(inner)) {
            continue;
        }
        pybind11::object name = attribute(inner, "co_name");
        if (name && PyUnicode_Check(name.ptr())
            && PyUnicode_CompareWithASCIIString(name.ptr(), "conv") == 0) {
            return names_are(inner, {"isinstance", "Row", "asDict", "list", "dict", "items"}, true);
        }
    }
    return false;
}

inline RowAsDict find_row_as_dict(PyObject *row_class) {
    RowAsDict found;
    found.row_class = row_class;
    auto named = [](PyObject *text, const char *expected) {
        return text != nullptr && PyUnicode_Check(text)
               && PyUnicode_CompareWithASCIIString(text, expected) == 0;
    };
    if (!PyType_Check(row_class)
        || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(row_class), &PyTuple_Type)) {
        return found;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(row_class);
    PyObject *function = PyDict_GetItemWithError(type->tp_dict, names().asDict);
    if (function == nullptr || !PyFunction_Check(function)) {
        PyErr_Clear();
        return found;
    }
    auto *f = reinterpret_cast<PyFunctionObject *>(function);
    PyObject *globals = PyFunction_GET_GLOBALS(function);
    PyObject *global_row = PyDict_GetItemWithError(globals, names().Row);
    PyErr_Clear();
    PyObject *module_name = PyDict_GetItemString(globals, "__name__");
    const bool own = named(module_name, "pyspark.sql.types") && named(f->func_qualname, "Row.asDict")
                     && global_row == row_class && type->tp_iter == PyTuple_Type.tp_iter
                     && pyspark_as_dict_code(PyFunction_GET_CODE(function));
    PyErr_Clear();
    if (own) {
        Py_INCREF(row_class);
        Py_INCREF(function);
        found.function = function;
        found.code = PyFunction_GET_CODE(function);
        Py_INCREF(found.code);
        found.globals = globals;
        Py_INCREF(globals);
    }
    return found;
}

// Found on first use, from the resolved Row class, which is held for good.
// (Runs no Python code, so no other thread gets in while it is found.)
inline const RowAsDict &row_as_dict(PyObject *resolved_row_class) {
    static const RowAsDict found = find_row_as_dict(resolved_row_class);
    return found;
}

} // namespace imported
} // namespace velmor
