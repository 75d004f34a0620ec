// How one argument load runs, and where a rejected one says what failed.
//
// A rejected call is explained after the fact: the binder runs the loading of
// the last overload tried once more with a Trail, and the loaders, on their
// failure paths only, write into it where (the steps from the argument down to
// the value) and why. Without a trail the loaders do exactly what they always
// do, so the explanation comes from the very code that rejected the value.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::from_python {

namespace py = pybind11;

// Where and why the first rejected value of one argument failed.
struct Trail {
    std::vector<std::string> steps; // innermost first: [3], ["flag"], ...
    std::string why;                // empty until the failing value says why
    bool wrong_kind = false;        // the value is no sequence, record or set at all

    // "hits[25]["flag"]: None is not an int"
    std::string where(std::string_view argument) const {
        std::string text(argument);
        for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
            text += *step;
        }
        return text + ": " + why;
    }
};

// The convert flag of pybind11's overload passes, with the trail of an
// explanation run. Made from a bool and turned back into one, so code that
// knows only the flag keeps working.
struct Conversion {
    bool allowed;
    Trail *trail = nullptr;

    Conversion(bool convert) : allowed(convert) {} // NOLINT: a bool is a Conversion
    Conversion(bool convert, Trail *explained) : allowed(convert), trail(explained) {}
    operator bool() const { return allowed; } // NOLINT: and back
};

// The repr of a value, cut short: the note names the value, it doesn't dump it.
inline std::string shown(py::handle value) {
    constexpr std::size_t longest = 60;
    std::string text;
    PyObject *repr = PyObject_Repr(value.ptr());
    Py_ssize_t size = 0;
    const char *utf8 = repr != nullptr ? PyUnicode_AsUTF8AndSize(repr, &size) : nullptr;
    if (utf8 != nullptr) {
        text.assign(utf8, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
        text = std::string("<") + Py_TYPE(value.ptr())->tp_name + " object>";
    }
    Py_XDECREF(repr);
    if (text.size() > longest) {
        text.resize(longest - 3);
        text += "...";
    }
    return text;
}

inline std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Answers false (the value is rejected); with a trail, first says why, unless
// a value further in already did.
template <typename Why>
bool rejected(Conversion convert, Why &&why) {
    if (convert.trail != nullptr && convert.trail->why.empty()) {
        convert.trail->why = std::forward<Why>(why)();
    }
    return false;
}

// The same, for a value that isn't of the kind asked for at all.
template <typename Why>
bool rejected_kind(Conversion convert, Why &&why) {
    if (convert.trail != nullptr && convert.trail->why.empty()) {
        convert.trail->wrong_kind = true;
    }
    return rejected(convert, std::forward<Why>(why));
}

// Passes a rejection from a value inside on outwards, adding the step to it.
template <typename Step>
bool rejected_at(Conversion convert, Step &&step) {
    if (convert.trail != nullptr) {
        convert.trail->steps.push_back(std::forward<Step>(step)());
    }
    return false;
}

inline std::string index_step(Py_ssize_t i) { return "[" + std::to_string(i) + "]"; }

// A field name: ["flag"].
inline std::string field_step(const char *name) { return std::string("[\"") + name + "\"]"; }

// A key of an "as_" map: in double quotes when plain, else as its repr.
inline std::string key_step(py::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
        } else {
            std::string_view text(utf8, static_cast<std::size_t>(size));
            bool plain = text.size() <= 40;
            for (unsigned char c : text) {
                plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
            }
            if (plain) {
                return "[\"" + std::string(text) + "\"]";
            }
        }
    }
    return "[" + shown(key) + "]";
}

} // namespace velmor::from_python
