// Python → native: which Rows brumel reads without running pyspark's code.
//
// asDict(True) of a Row is built natively (brumel_row_dict.hpp) only where
// the code that would run is pyspark's own: the Row class's asDict is found
// once and recognised by its code's names, and each Row is checked to reach
// that very function still. Every other Row is asked. Nesting deeper than
// most_nested is left to pyspark too. Runs with the interpreter lock held.
#pragma once

#include "brumel_imported.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace velmor::from_python {

namespace py = pybind11;

// Levels of Rows, lists and dicts built natively; anything deeper is left to
// pyspark's conv. Each level here takes C stack, which Python's recursion
// check doesn't bound: 3.11 counts it against a limit the program may have
// raised far past the stack, 3.13 allows ten thousand levels whatever the
// thread's stack. pyspark's conv recurses in Python frames instead, and
// gives its own result or RecursionError. Records nest a handful of levels.
constexpr int most_nested = 32;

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
        return py::reinterpret_steal<py::object>(PyObject_GetAttrString(object, name));
    };
    auto names_are = [&](PyObject *object, std::initializer_list<const char *> expected,
                         bool exactly) {
        py::object names = attribute(object, "co_names");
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
    py::object constants = attribute(code, "co_consts");
    if (!constants || !PyTuple_Check(constants.ptr())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.ptr()); ++i) {
        PyObject *inner = PyTuple_GET_ITEM(constants.ptr(), i);
        if (!PyCode_Check(inner)) {
            continue;
        }
        py::object name = attribute(inner, "co_name");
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
    PyObject *function = PyDict_GetItemWithError(type->tp_dict, imported::names().asDict);
    if (function == nullptr || !PyFunction_Check(function)) {
        PyErr_Clear();
        return found;
    }
    auto *f = reinterpret_cast<PyFunctionObject *>(function);
    PyObject *globals = PyFunction_GET_GLOBALS(function);
    PyObject *global_row = PyDict_GetItemWithError(globals, imported::names().Row);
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

// Whether asDict(True) of `row` (exactly of the Row class) is pyspark's own.
inline bool own_as_dict(const RowAsDict &known, PyObject *row) {
    if (known.function == nullptr || Py_TYPE(row)->tp_iter != PyTuple_Type.tp_iter
        || PyFunction_GET_CODE(known.function) != known.code) {
        return false;
    }
    PyObject *global_row = PyDict_GetItemWithError(known.globals, imported::names().Row);
    if (global_row != known.row_class) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    PyObject *method = PyObject_GetAttr(row, imported::names().asDict);
    if (method == nullptr) {
        PyErr_Clear(); // the general path looks it up again and raises
        return false;
    }
    const bool own = PyMethod_Check(method) && PyMethod_GET_FUNCTION(method) == known.function
                     && PyMethod_GET_SELF(method) == row;
    Py_DECREF(method);
    return own;
}

} // namespace velmor::from_python
