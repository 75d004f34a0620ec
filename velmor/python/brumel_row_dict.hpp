// Python → native: asDict(True) of a pyspark Row, without running its code.
//
// Spark hands a partition's records over as Rows, and asDict(True) in Python
// costs more than reading the whole record. For a Row whose class is exactly
// pyspark's own Row, and whose asDict is still pyspark's own function, the
// dict it would give is built here, step for step as its code builds it:
//
//     dict(zip(self.__fields__, (conv(o) for o in self)))
//
// where conv turns a Row into its asDict(True), a list into a new list and a
// dict into a new dict, each of their items by conv, and leaves anything else
// as it is. So duplicate field names keep the last value at the first key's
// place, names and values pair up to the shorter of the two, and a Row
// without field names raises pyspark's own error (its asDict is then called).
// Values of types conv can't tell apart without running Python code (a
// subclass, an object of a type of its own) go through pyspark's conv itself,
// and so does whatever lies deeper than a few levels of nesting (see
// most_nested). Runs with the interpreter lock held.
#pragma once

#include "brumel_imported.hpp"
#include "brumel_row_policy.hpp"

#include <pybind11/pybind11.h>

namespace velmor::from_python {

namespace py = pybind11;

inline py::object new_dict() {
    auto dict = py::reinterpret_steal<py::object>(PyDict_New());
    if (!dict) {
        throw py::error_already_set();
    }
    return dict;
}

inline void set_item(py::object &dict, const py::object &key, const py::object &value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
        throw py::error_already_set(); // an unhashable field name, say
    }
}

// pyspark's asDict(True) itself.
inline py::object call_as_dict(const RowAsDict &known, PyObject *row) {
    auto result = py::reinterpret_steal<py::object>(
        PyObject_CallFunctionObjArgs(known.function, row, Py_True, nullptr));
    if (!result) {
        throw py::error_already_set();
    }
    return result;
}

// conv(value) run by pyspark itself: asDict(True) of a Row that holds the
// value alone, made without running Row's own code.
inline py::object converted_by_pyspark(const RowAsDict &known, PyObject *value) {
    auto values = py::reinterpret_steal<py::object>(PyTuple_Pack(1, value));
    auto args = values ? py::reinterpret_steal<py::object>(PyTuple_Pack(1, values.ptr()))
                       : py::object();
    if (!args) {
        throw py::error_already_set();
    }
    auto *row_type = reinterpret_cast<PyTypeObject *>(known.row_class);
    auto holder = py::reinterpret_steal<py::object>(
        PyTuple_Type.tp_new(row_type, args.ptr(), nullptr));
    auto names = py::reinterpret_steal<py::object>(PyList_New(1));
    if (!holder || !names) {
        throw py::error_already_set();
    }
    PyObject *name = imported::names().fields; // any str will do
    Py_INCREF(name);
    PyList_SET_ITEM(names.ptr(), 0, name);
    if (PyObject_GenericSetAttr(holder.ptr(), name, names.ptr()) != 0) {
        throw py::error_already_set();
    }
    py::object dict = call_as_dict(known, holder.ptr());
    PyObject *converted_value = PyDict_GetItemWithError(dict.ptr(), name);
    if (converted_value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "Row.asDict lost a value");
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(converted_value);
}

// One level of nesting: counted, and against Python's recursion check too,
// so a low recursion limit raises RecursionError as asDict's own recursion does.
struct Nesting {
    explicit Nesting(int &depth) : depth_(depth) {
        if (Py_EnterRecursiveCall(" while reading a Row") != 0) {
            throw py::error_already_set();
        }
        ++depth_;
    }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    ~Nesting() {
        --depth_;
        Py_LeaveRecursiveCall();
    }

private:
    int &depth_;
};

// One build of asDict(True): the nesting depth of this call.
class RowDictBuilder {
public:
    explicit RowDictBuilder(const RowAsDict &known) : known_(known) {}

    // asDict(True) of a Row for which own_as_dict() holds.
    py::object row_dict(PyObject *row) {
        auto fields = py::reinterpret_steal<py::object>(
            PyObject_GetAttr(row, imported::names().fields));
        if (!fields) {
            PyErr_Clear();
            return call_as_dict(known_, row); // no field names: pyspark raises its own error
        }
        Nesting nesting(depth_);
        auto dict = new_dict();
        const Py_ssize_t values = PyTuple_GET_SIZE(row);
        if (PyList_CheckExact(fields.ptr())) {
            // zip takes a name first, then a value; the list may change meanwhile
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()) && i < values; ++i) {
                auto name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(fields.ptr(), i));
                set_item(dict, name, converted(PyTuple_GET_ITEM(row, i)));
            }
            return dict;
        }
        auto names = py::reinterpret_steal<py::object>(PyObject_GetIter(fields.ptr()));
        if (!names) {
            throw py::error_already_set();
        }
        for (Py_ssize_t i = 0;; ++i) {
            auto name = py::reinterpret_steal<py::object>(PyIter_Next(names.ptr()));
            if (!name) {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                return dict;
            }
            if (i >= values) {
                return dict;
            }
            set_item(dict, name, converted(PyTuple_GET_ITEM(row, i)));
        }
    }

private:
    // conv(value)
    py::object converted(PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        if (type == &PyFloat_Type || type == &PyLong_Type || type == &PyUnicode_Type
            || type == &PyBool_Type || value == Py_None || type == &PyBytes_Type
            || type == &PyTuple_Type) {
            return py::reinterpret_borrow<py::object>(value); // no Row, list or dict
        }
        if (depth_ >= most_nested) {
            return converted_by_pyspark(known_, value);
        }
        if (type == reinterpret_cast<PyTypeObject *>(known_.row_class) && own_as_dict(known_, value)) {
            return row_dict(value);
        }
        if (type == &PyList_Type) {
            return converted_list(value);
        }
        if (type == &PyDict_Type) {
            return converted_dict(value);
        }
        return converted_by_pyspark(known_, value);
    }

    // [conv(o) for o in value], value a list
    py::object converted_list(PyObject *value) {
        Nesting nesting(depth_);
        auto list = py::reinterpret_steal<py::object>(PyList_New(0));
        if (!list) {
            throw py::error_already_set();
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) { // as its iterator reads it
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value, i));
            py::object item_converted = converted(item.ptr());
            if (PyList_Append(list.ptr(), item_converted.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return list;
    }

    // dict((k, conv(v)) for k, v in value.items()), value a dict; the checks
    // are those of its items iterator
    py::object converted_dict(PyObject *value) {
        Nesting nesting(depth_);
        auto dict = new_dict();
        const Py_ssize_t size = PyDict_GET_SIZE(value);
        Py_ssize_t left = size;
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *item = nullptr;
        while (true) {
            if (PyDict_GET_SIZE(value) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
            if (!PyDict_Next(value, &pos, &key, &item)) {
                return dict;
            }
            if (left-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                throw py::error_already_set();
            }
            auto held_key = py::reinterpret_borrow<py::object>(key);
            auto held_item = py::reinterpret_borrow<py::object>(item);
            set_item(dict, held_key, converted(held_item.ptr()));
        }
    }

    const RowAsDict &known_;
    int depth_ = 0;
};

// asDict(True) of a Row of exactly the resolved Row class, built natively; an
// empty object when pyspark's own asDict isn't the one that would run.
inline py::object native_row_dict(py::handle row) {
    const RowAsDict &known = row_as_dict(reinterpret_cast<PyObject *>(Py_TYPE(row.ptr())));
    if (!own_as_dict(known, row.ptr())) {
        return {};
    }
    return RowDictBuilder(known).row_dict(row.ptr());
}

} // namespace velmor::from_python
