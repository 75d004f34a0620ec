// brumel.__version__: the installed distribution's version, as brumel_arrow and
// brumel_spark give theirs. A module __getattr__ (PEP 562) reads it on first
// use: importing importlib.metadata at import would add about a quarter to
// brumel's import time. The value is then kept in the module's dict.
#pragma once

#include <Python.h>

namespace velmor::binding {

// An AttributeError as the interpreter's own for a module: the message, and
// name and obj for its "Did you mean" suggestions.
inline PyObject *no_attribute(PyObject *module, PyObject *name, const char *why) {
    PyObject *message = why == nullptr
        ? PyUnicode_FromFormat("module 'brumel' has no attribute %R", name)
        : PyUnicode_FromString(why);
    if (message == nullptr) {
        return nullptr;
    }
    PyObject *args = PyTuple_Pack(1, message);
    Py_DECREF(message);
    PyObject *kwargs = args ? Py_BuildValue("{sOsO}", "name", name, "obj", module) : nullptr;
    PyObject *error = kwargs ? PyObject_Call(PyExc_AttributeError, args, kwargs) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    if (error != nullptr) {
        PyErr_SetObject(PyExc_AttributeError, error);
        Py_DECREF(error);
    }
    return nullptr;
}

inline PyObject *module_getattr(PyObject *module, PyObject *name) {
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "__version__") != 0) {
        return no_attribute(module, name, nullptr);
    }
    PyObject *metadata = PyImport_ImportModule("importlib.metadata");
    if (metadata == nullptr) {
        return nullptr;
    }
    PyObject *not_found = PyObject_GetAttrString(metadata, "PackageNotFoundError");
    PyObject *version = not_found ? PyObject_CallMethod(metadata, "version", "s", "brumel") : nullptr;
    Py_DECREF(metadata);
    if (version == nullptr) {
        const bool missing = not_found != nullptr && PyErr_ExceptionMatches(not_found);
        Py_XDECREF(not_found);
        if (!missing) {
            return nullptr;
        }
        PyErr_Clear();
        return no_attribute(module, name,
                            "brumel has no __version__: no distribution 'brumel' is installed");
    }
    Py_DECREF(not_found);
    if (PyObject_SetAttr(module, name, version) != 0) {
        Py_DECREF(version);
        return nullptr;
    }
    return version;
}

// Adds __getattr__ to the module; false with an exception set on failure.
inline bool add_version_getattr(PyObject *module) {
    static PyMethodDef definition{"__getattr__", module_getattr, METH_O,
                                  "brumel.__version__, read from the installed distribution on first use."};
    PyObject *function = PyCFunction_NewEx(&definition, module, nullptr);
    if (function == nullptr) {
        return false;
    }
    const int failed = PyObject_SetAttrString(module, "__getattr__", function);
    Py_DECREF(function);
    return failed == 0;
}

} // namespace velmor::binding
