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

#include <pybind11/pybind11.h>

namespace velmor {
namespace from_python {

namespace py = pybind11;

class RowDictBuilder {
public:
    explicit RowDictBuilder(const imported::RowAsDict &known) : known_(known) {}

    // Whether asDict(True) of `row` (exactly of the Row class) is pyspark's own.
    bool applies(PyObject *row) const {
        if (known_.function == nullptr || Py_TYPE(row)->tp_iter != PyTuple_Type.tp_iter
            || PyFunction_GET_CODE(known_.function) != known_.code) {
            return false;
        }
        PyObject *global_row = PyDict_GetItemWithError(known_.globals, imported::names().Row);
        if (global_row != known_.row_class) {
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
        const bool own = PyMethod_Check(method) && PyMethod_GET_FUNCTION(method) == known_.function
                         && PyMethod_GET_SELF(method) == row;
        Py_DECREF(method);
        return own;
    }

    // asDict(True) of a Row for which applies() holds.
    py::object row_dict(PyObject *row) {
        auto fields = py::reinterpret_steal<py::object>(
            PyObject_GetAttr(row, imported::names().fields));
        if (!fields) {
            PyErr_Clear();
            return call_as_dict(row); // no field names: pyspark raises its own error
        }
        Nesting nesting(depth_);
        auto dict = new_dict();
        const Py_ssize_t values = PyTuple_GET_SIZE(row);
        if (PyList_CheckExact(fields.ptr())) {
            // zip takes a name first, then a value; the list may change meanwhile
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields.ptr()) && i < values; ++i) {
                auto name = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(fields.ptr(), i));
                put(dict, name, converted(PyTuple_GET_ITEM(row, i)));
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
            put(dict, name, converted(PyTuple_GET_ITEM(row, i)));
        }
    }

private:
    // Levels of Rows, lists and dicts built here; anything deeper is left to
    // pyspark's conv. Each level here takes C stack, which Python's recursion
    // check doesn't bound: 3.11 counts it against a limit the program may have
    // raised far past the stack, 3.13 allows ten thousand levels whatever the
    // thread's stack. pyspark's conv recurses in Python frames instead, and
    // gives its own result or RecursionError. Records nest a handful of levels.
    static constexpr int most_nested = 32;

    // conv(value)
    py::object converted(PyObject *value) {
        PyTypeObject *type = Py_TYPE(value);
        if (type == &PyFloat_Type || type == &PyLong_Type || type == &PyUnicode_Type
            || type == &PyBool_Type || value == Py_None || type == &PyBytes_Type
            || type == &PyTuple_Type) {
            return py::reinterpret_borrow<py::object>(value); // no Row, list or dict
        }
        if (depth_ >= most_nested) {
            return converted_by_pyspark(value);
        }
        if (type == reinterpret_cast<PyTypeObject *>(known_.row_class) && applies(value)) {
            return row_dict(value);
        }
        if (type == &PyList_Type) {
            return converted_list(value);
        }
        if (type == &PyDict_Type) {
            return converted_dict(value);
        }
        return converted_by_pyspark(value);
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
            put(dict, held_key, converted(held_item.ptr()));
        }
    }

    // conv(value) run by pyspark itself: asDict(True) of a Row that holds the
    // value alone, made without running Row's own code.
    py::object converted_by_pyspark(PyObject *value) const {
        auto values = py::reinterpret_steal<py::object>(PyTuple_Pack(1, value));
        auto args = values ? py::reinterpret_steal<py::object>(PyTuple_Pack(1, values.ptr()))
                           : py::object();
        if (!args) {
            throw py::error_already_set();
        }
        auto *row_type = reinterpret_cast<PyTypeObject *>(known_.row_class);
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
        py::object dict = call_as_dict(holder.ptr());
        PyObject *converted_value = PyDict_GetItemWithError(dict.ptr(), name);
        if (converted_value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_RuntimeError, "Row.asDict lost a value");
            }
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(converted_value);
    }

    py::object call_as_dict(PyObject *row) const {
        auto result = py::reinterpret_steal<py::object>(
            PyObject_CallFunctionObjArgs(known_.function, row, Py_True, nullptr));
        if (!result) {
            throw py::error_already_set();
        }
        return result;
    }

    static py::object new_dict() {
        auto dict = py::reinterpret_steal<py::object>(PyDict_New());
        if (!dict) {
            throw py::error_already_set();
        }
        return dict;
    }

    static void put(py::object &dict, const py::object &key, const py::object &value) {
        if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
            throw py::error_already_set(); // an unhashable field name, say
        }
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

    const imported::RowAsDict &known_;
    int depth_ = 0;
};

// asDict(True) of a Row of exactly the resolved Row class, built natively; an
// empty object when pyspark's own asDict isn't the one that would run.
inline py::object native_row_dict(py::handle row) {
    RowDictBuilder builder(imported::row_as_dict(reinterpret_cast<PyObject *>(Py_TYPE(row.ptr()))));
    if (!builder.applies(row.ptr())) {
        return {};
    }
    return builder.row_dict(row.ptr());
}

} // namespace from_python
} // namespace velmor
