// Python → native: the items of a sequence argument, by position.
//
// seq[i] is not the i-th item of every sequence: a pandas Series looks i up as
// an index label, so a sorted frame gives its items out of order and a
// filtered one raises KeyError. Iteration gives every sequence's items in
// order, so that is how a sequence is read, except a list or a tuple (a
// subclass too), whose [i] is a position. Runs with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velmor::from_python {

namespace py = pybind11;

// What a list parameter takes: any sequence but str and bytes.
inline bool list_like(py::handle src) {
    return py::isinstance<py::sequence>(src) && !py::isinstance<py::bytes>(src)
           && !py::isinstance<py::str>(src);
}

// A sequence's length, read once; throws the Python error of a failed read.
inline Py_ssize_t length_once(py::handle src) {
    const Py_ssize_t size = PySequence_Size(src.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    return size;
}

// The first `size` items of a sequence whose length was read as `size`.
// Lists and tuples are read by index, in index order (a list that shrinks
// meanwhile raises IndexError, as seq[i] does); a subclass as seq[i], through
// its own __getitem__ when it has one: its length was read through its own
// __len__, and the two are what the sequence says it holds, whatever its
// __iter__ gives. Any other sequence is read through its iterator, which is
// asked for no more than `size` items: one that ends early raises IndexError,
// items past `size` are left unread.
class PositionalItems {
public:
    PositionalItems(py::handle sequence, Py_ssize_t size) : sequence_(sequence), size_(size) {}

    // The next item; throws the Python error of a failed read.
    py::object next() {
        const Py_ssize_t i = next_++;
        PyObject *seq = sequence_.ptr();
        if (PyList_CheckExact(seq)) {
            if (i >= PyList_GET_SIZE(seq)) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                throw py::error_already_set();
            }
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
        }
        if (PyTuple_CheckExact(seq)) {
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq, i));
        }
        if (PyList_Check(seq) || PyTuple_Check(seq)) {
            auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq, i));
            if (!item) {
                throw py::error_already_set();
            }
            return item;
        }
        if (!iterator_) {
            iterator_ = py::reinterpret_steal<py::object>(PyObject_GetIter(seq));
            if (!iterator_) {
                throw py::error_already_set();
            }
        }
        auto item = py::reinterpret_steal<py::object>(PyIter_Next(iterator_.ptr()));
        if (!item) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_IndexError,
                             "the sequence ended after %zd of the %zd items its len() gave", i,
                             size_);
            }
            throw py::error_already_set();
        }
        return item;
    }

private:
    py::handle sequence_;
    Py_ssize_t size_;
    Py_ssize_t next_ = 0;
    py::object iterator_;
};

// Whether a buffer's struct format is T in this machine's byte order: "d" for
// double, "i" (or a 4-byte "l") for int32, with no prefix or one that keeps
// the native order.
template <typename T>
bool native_format(const char *format, Py_ssize_t itemsize) {
    if (format == nullptr || itemsize != static_cast<Py_ssize_t>(sizeof(T))) {
        return false;
    }
    const bool little_endian = [] {
        const std::uint16_t one = 1;
        unsigned char first = 0;
        std::memcpy(&first, &one, 1);
        return first == 1;
    }();
    if (*format == '@' || *format == '=' || (*format == '<' && little_endian)
        || ((*format == '>' || *format == '!') && !little_endian)) {
        ++format;
    }
    if (format[0] == '\0' || format[1] != '\0') {
        return false;
    }
    if constexpr (std::is_same_v<T, double>) {
        return format[0] == 'd';
    } else {
        return format[0] == 'i' || format[0] == 'l';
    }
}

// The types whose items are their buffer's values. A subclass needn't be: a
// NumPy masked array yields its masked items as masked, its buffer the data
// under the mask.
inline bool items_are_buffer(PyTypeObject *type) {
    return type == &PyMemoryView_Type || std::strcmp(type->tp_name, "numpy.ndarray") == 0
           || std::strcmp(type->tp_name, "array.array") == 0;
}

// Copies a one-dimensional, contiguous buffer of T (a float64 or int32 NumPy
// array, an array.array, a memoryview of one). Answers false, with no error
// set, for every other object: it then takes the item-by-item path, which
// gives the same values.
template <typename T>
bool load_buffer(py::handle src, std::vector<T> &out) {
    if (!items_are_buffer(Py_TYPE(src.ptr())) || !PyObject_CheckBuffer(src.ptr())) {
        return false;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(src.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear(); // strided, say: the general path reads it
        return false;
    }
    const bool plain = view.ndim == 1 && native_format<T>(view.format, view.itemsize);
    if (plain) {
        const auto count = static_cast<std::size_t>(view.len / view.itemsize);
        try {
            out.resize(count);
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
        if (count != 0) {
            std::memcpy(out.data(), view.buf, count * sizeof(T));
        }
    }
    PyBuffer_Release(&view);
    return plain;
}

} // namespace velmor::from_python
