// Rejected calls that say where: a note on pybind11's TypeError naming the
// first value that failed in the last overload tried, e.g.
//
//     hits[25]["flag"]: None is not an int (leave the key out for no flag)
//
// The TypeError itself stays as pybind11 makes it. The note costs nothing
// until a call has been rejected: only then is the last overload's loading
// run once more, with a trail (brumel_trail.hpp), by the same loaders.
#pragma once

#include "brumel_trail.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velmor::binding {

namespace py = pybind11;

// What an explanation run of one overload's loading found. It reaches the
// argument loader through function_call::init_self, which pybind11 uses only
// for constructors, as a capsule of this name.
struct Explanation {
    static constexpr const char *capsule_name = "brumel rejection explanation";
    std::string note;                // empty while no argument has failed
    bool first_of_wrong_kind = false; // the first argument is for another overload
};

inline Explanation *explanation_of(const py::detail::function_call &call) {
    PyObject *self = call.init_self.ptr();
    if (self == nullptr || !PyCapsule_IsValid(self, Explanation::capsule_name)) {
        return nullptr;
    }
    return static_cast<Explanation *>(PyCapsule_GetPointer(self, Explanation::capsule_name));
}

// pybind11's dispatcher, which every registered function calls.
struct Dispatch : py::cpp_function {
    using py::cpp_function::dispatcher;
};

// The arguments of this call in the parameters of `overload`, as pybind11 fills
// them in; false when the call can't be matched to it (so it wasn't tried).
inline bool match(const py::detail::function_record &overload, PyObject *args, PyObject *kwargs,
                  std::vector<py::handle> &out) {
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
    const std::size_t count = overload.nargs;
    if (given > count || overload.args.size() != count) {
        return false;
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char *name = overload.args[i].name;
        PyObject *keyword = kwargs != nullptr && name != nullptr
                                ? PyDict_GetItemString(kwargs, name) // borrowed
                                : nullptr;
        if (i < given) {
            if (keyword != nullptr) {
                return false; // by position and by keyword
            }
            out.emplace_back(PyTuple_GET_ITEM(args, i));
        } else if (keyword != nullptr) {
            out.emplace_back(keyword);
            ++used;
        } else {
            return false; // no value
        }
    }
    return kwargs == nullptr || static_cast<std::size_t>(PyDict_Size(kwargs)) == used;
}

// The loading of one overload, run again with a trail.
inline Explanation explain_overload(const py::detail::function_record &overload,
                                    const std::vector<py::handle> &args) {
    Explanation explanation;
    try {
        py::capsule marker(&explanation, Explanation::capsule_name);
        py::detail::function_call call(overload, args.empty() ? nullptr : args[0]);
        call.args = args;
        for (const auto &arg : overload.args) {
            call.args_convert.push_back(arg.convert); // the converting pass was the last
        }
        call.init_self = marker;
        py::detail::loader_life_support guard{};
        py::handle result = overload.impl(call);
        if (result.ptr() != PYBIND11_TRY_NEXT_OVERLOAD) {
            result.dec_ref(); // never: an explanation run never calls the function
        }
    } catch (...) {
        explanation = Explanation{}; // a Python error, or out of memory: no note
    }
    PyErr_Clear();
    return explanation;
}

// The note for a rejected call, or "" when none can be said: the first value
// that failed in the last overload tried. An overload whose first argument
// isn't even of its kind (a record given where a list of them is expected)
// is passed over for an earlier one that took it, so as_minsqsum(record)
// tells what is wrong inside the record. The arguments' own code runs again;
// whatever it raises now is dropped, and the call's TypeError stays.
inline std::string explain(PyObject *self, PyObject *args, PyObject *kwargs) {
    const auto *first = static_cast<const py::detail::function_record *>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    if (first == nullptr) {
        PyErr_Clear();
        return {};
    }
    std::vector<std::pair<const py::detail::function_record *, std::vector<py::handle>>> tried;
    for (const auto *it = first; it != nullptr; it = it->next) {
        std::vector<py::handle> matched;
        if (match(*it, args, kwargs, matched)) {
            tried.emplace_back(it, std::move(matched));
        }
    }
    std::string last_note;
    for (auto it = tried.rbegin(); it != tried.rend(); ++it) {
        Explanation explanation = explain_overload(*it->first, it->second);
        if (!explanation.first_of_wrong_kind) {
            return explanation.note;
        }
        if (it == tried.rbegin()) {
            last_note = explanation.note;
        }
    }
    return last_note;
}

// Adds the note to the exception (BaseException.add_note from Python 3.11 on,
// else the __notes__ list it would write).
inline void add_note(PyObject *exception, const std::string &note) {
    PyObject *text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
    if (text == nullptr) {
        PyErr_Clear();
        return;
    }
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *done = PyObject_CallMethod(exception, "add_note", "O", text);
    Py_XDECREF(done);
#else
    PyObject *notes = PyObject_GetAttrString(exception, "__notes__");
    if (notes == nullptr) {
        PyErr_Clear();
        notes = PyList_New(0);
        if (notes != nullptr && PyObject_SetAttrString(exception, "__notes__", notes) != 0) {
            Py_CLEAR(notes);
        }
    }
    if (notes != nullptr && PyList_Check(notes)) {
        PyList_Append(notes, text);
    }
    Py_XDECREF(notes);
#endif
    Py_DECREF(text);
    PyErr_Clear();
}

// Whether the pending error is pybind11's "no overload takes these arguments".
inline bool rejected_call(PyObject *self, PyObject *type, PyObject *value) {
    if (type != PyExc_TypeError || value == nullptr) {
        return false;
    }
    const auto *overload = static_cast<const py::detail::function_record *>(
        PyCapsule_GetPointer(self, py::detail::get_function_record_capsule_name()));
    if (overload == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::string prefix = std::string(overload->name) + "(): incompatible function arguments";
    // a str while unnormalized (3.11), the exception itself from 3.12 on
    auto message = py::reinterpret_steal<py::object>(PyObject_Str(value));
    Py_ssize_t size = 0;
    const char *text = message ? PyUnicode_AsUTF8AndSize(message.ptr(), &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) >= prefix.size()
           && std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

// The registered functions' entry: pybind11's dispatch, and a note on its
// TypeError when it rejected the call.
inline PyObject *dispatch_with_notes(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *result = Dispatch::dispatcher(self, args, kwargs);
    if (result != nullptr) {
        return result;
    }
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (rejected_call(self, type, value)) {
        std::string note;
        try {
            note = explain(self, args, kwargs);
        } catch (...) {
            note.clear();
        }
        if (!note.empty()) {
            PyErr_NormalizeException(&type, &value, &traceback);
            if (value != nullptr) {
                add_note(value, note);
            }
        }
    }
    PyErr_Restore(type, value, traceback);
    return nullptr;
}

// Puts the entry above in front of the dispatch of each named function.
inline void add_rejection_notes(py::module_ &m, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        py::object function = m.attr(name);
        if (!PyCFunction_Check(function.ptr())) {
            py::pybind11_fail(std::string("not a builtin function: ") + name);
        }
        PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(function.ptr())->m_ml;
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_with_notes));
    }
}

} // namespace velmor::binding
