// brumel_arrow._kernel: NumPy views of Arrow buffers in, NumPy arrays out. The
// package brumel_arrow finds the buffers with pyarrow; this file only checks
// that the views fit together and runs the core without the interpreter lock.
#include "brumel_columns.hpp"
#include "brumel_unlocked.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmor::arrow_binding {

// Without forcecast, pybind11 rejects an array whose element type NumPy cannot cast safely. An
// array that is not C-contiguous is converted to a contiguous copy, so data() can be walked as a
// plain C array.
template <typename T>
using View = py::array_t<T, py::array::c_style>;

// None from Python arrives as an empty optional, the mark of an Arrow buffer that does not exist.
template <typename T>
using MaybeView = std::optional<View<T>>;

// The pointer borrows from the view, so the view must stay alive while the kernel uses it.
template <typename T>
const T *data_or_null(const MaybeView<T> &view) {
    return view ? view->data() : nullptr;
}

// Only a lower bound: a longer buffer passes, since the kernel is told how many values to read.
void check_size(const char *name, py::ssize_t size, py::ssize_t expected) {
    if (size < expected) {
        throw std::invalid_argument(std::string("brumel_arrow: buffer ") + name + " holds "
                                    + std::to_string(size) + " values, "
                                    + std::to_string(expected) + " expected");
    }
}

// Offsets must rise and stay inside the array they index, or the kernel would
// read outside a buffer.
std::size_t check_offsets(const char *name, const View<std::int64_t> &offsets,
                          py::ssize_t slots, py::ssize_t target_size) {
    // A list of n slots needs n + 1 offsets, so that slot i runs from o[i] to o[i + 1]. This must
    // come first, because o[slots] is read below.
    check_size(name, offsets.size(), slots + 1);
    const std::int64_t *o = offsets.data();
    if (o[0] < 0 || o[slots] > target_size) {
        throw std::invalid_argument(std::string("brumel_arrow: offsets ") + name
                                    + " point outside their values");
    }
    // With both ends in range, rising steps keep every offset between them in range too. For two
    // slots and a target of 5, {0, 2, 5} passes, while {0, 6, 5} has good ends and is caught only
    // here.
    for (py::ssize_t i = 0; i < slots; ++i) {
        if (o[i + 1] < o[i]) {
            throw std::invalid_argument(std::string("brumel_arrow: offsets ") + name
                                        + " decrease");
        }
    }
    return static_cast<std::size_t>(slots);
}

// An absent buffer passes, as it is optional; a present one must cover each slot.
template <typename T>
void check_optional(const char *name, const MaybeView<T> &view, py::ssize_t expected) {
    if (view) {
        check_size(name, view->size(), expected);
    }
}

// The vector's storage becomes the array's, without a copy.
template <typename T>
py::array_t<T> to_numpy(std::vector<T> &&values) {
    // The vector moves to the heap so that its address stays fixed for as long as Python holds the
    // array.
    auto *owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    // Given a base object, pybind11 wraps the pointer instead of copying. The array keeps the
    // capsule alive, and the capsule deletes the vector when the last reference goes.
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())},
                          {static_cast<py::ssize_t>(sizeof(T))}, owned->data(), owner);
}

// Raw bytes leave as uint8, not as a Python string, so they are not decoded on the way.
py::array_t<std::uint8_t> to_numpy(std::string &&bytes) {
    auto *owned = new std::string(std::move(bytes));
    py::capsule owner(owned, [](void *p) { delete static_cast<std::string *>(p); });
    return py::array_t<std::uint8_t>({static_cast<py::ssize_t>(owned->size())}, {py::ssize_t{1}},
                                     reinterpret_cast<const std::uint8_t *>(owned->data()), owner);
}

py::tuple combine_best(std::int32_t r, std::int64_t first_row, const View<std::int64_t> &row_offsets,
                       const MaybeView<std::uint8_t> &row_valid,
                       const MaybeView<std::uint8_t> &hit_valid, const View<double> &t,
                       const MaybeView<std::int32_t> &flag,
                       const MaybeView<std::uint8_t> &flag_valid,
                       const View<std::int64_t> &map_offsets,
                       const View<std::int64_t> &key_offsets, const View<std::uint8_t> &key_bytes,
                       const View<double> &pz, const View<double> &px, const View<double> &py,
                       const View<double> &ke,
                       const std::optional<columns::WhiteList> &white_list) {
    // The parameter py hides the namespace alias for ordinary names only; a name before :: is
    // looked up among namespaces and types, so py::ssize_t still works here.
    const py::ssize_t hits = map_offsets.size() - 1;
    const py::ssize_t entries = key_offsets.size() - 1;
    if (hits < 0 || entries < 0) {
        throw std::invalid_argument("brumel_arrow: empty offsets");
    }
    columns::HitsBatch batch;
    // The checks follow the nesting: rows index hits, hits index map entries, entries index key
    // bytes. The size each check allows is the slot count of the next, so no offset can lead
    // outside the level below.
    batch.rows = check_offsets("hits", row_offsets, row_offsets.size() - 1, hits);
    check_offsets("as_", map_offsets, hits, entries);
    check_offsets("key", key_offsets, entries, key_bytes.size());
    check_optional("hits validity", row_valid, static_cast<py::ssize_t>(batch.rows));
    check_optional("hit validity", hit_valid, hits);
    check_optional("flag", flag, hits);
    check_optional("flag validity", flag_valid, hits);
    check_size("t", t.size(), hits);
    // The four columns run parallel to the map entries, with one value per key.
    for (const auto *column : {&pz, &px, &py, &ke}) {
        check_size("analysis", column->size(), entries);
    }
    batch.row_offsets = row_offsets.data();
    // A null pointer tells the kernel that there is no such buffer.
    batch.row_valid = data_or_null(row_valid);
    batch.hit_valid = data_or_null(hit_valid);
    batch.t = t.data();
    batch.flag = data_or_null(flag);
    batch.flag_valid = data_or_null(flag_valid);
    batch.map_offsets = map_offsets.data();
    batch.key_offsets = key_offsets.data();
    batch.key_bytes = reinterpret_cast<const char *>(key_bytes.data());
    batch.pz = pz.data();
    batch.px = px.data();
    batch.py = py.data();
    batch.ke = ke.data();

    columns::BestTuples out;
    {
        // The signal object is built before the lock is released and, as locals die in reverse
        // order, destroyed after it is taken back. Between the two the kernel sees only plain
        // pointers, and the views among the arguments keep their memory alive.
        binding::PendingSignals stop;
        py::gil_scoped_release unlocked;
        // No white list becomes a null pointer, which stays distinct from a list that is present
        // but empty.
        out = columns::combine_best(batch, first_row, r, white_list ? &*white_list : nullptr,
                                    stop);
    }
    py::object bitmap = py::none();
    // Without nulls in the flags the bitmap is dropped and Python gets None.
    if (out.flag_nulls != 0) {
        bitmap = to_numpy(std::move(out.flag_bitmap));
    }
    // The caller unpacks by position, so this order is part of the interface. Each vector is moved
    // out, which leaves `out` unusable afterwards.
    return py::make_tuple(to_numpy(std::move(out.row)), to_numpy(std::move(out.comb_offsets)),
                          to_numpy(std::move(out.comb)), to_numpy(std::move(out.t)),
                          to_numpy(std::move(out.key_offsets)), to_numpy(std::move(out.key_bytes)),
                          to_numpy(std::move(out.pz)), to_numpy(std::move(out.px)),
                          to_numpy(std::move(out.py)), to_numpy(std::move(out.ke)),
                          to_numpy(std::move(out.flag)), bitmap);
}

py::array_t<std::uint8_t> filter_duphits_kept(const View<std::int64_t> &row,
                                              const View<std::int64_t> &t_offsets,
                                              const MaybeView<std::uint8_t> &t_list_valid,
                                              const View<double> &t,
                                              const MaybeView<std::uint8_t> &t_valid) {
    columns::TimedRows rows;
    // The row column sets the slot count, and the offsets must cover it.
    rows.rows = check_offsets("t", t_offsets, row.size(), t.size());
    check_optional("t list validity", t_list_valid, row.size());
    check_optional("t validity", t_valid, t.size());
    rows.row = row.data();
    rows.t_offsets = t_offsets.data();
    rows.t_list_valid = data_or_null(t_list_valid);
    rows.t = t.data();
    rows.t_valid = data_or_null(t_valid);
    std::vector<std::uint8_t> kept;
    {
        // Same order as in combine_best: signals first, then the lock.
        binding::PendingSignals stop;
        py::gil_scoped_release unlocked;
        kept = columns::filter_duphits_kept(rows, stop);
    }
    return to_numpy(std::move(kept));
}

} // namespace velmor::arrow_binding

// No argument has a default, so Python must pass each one, with None for a missing optional
// buffer.
PYBIND11_MODULE(_kernel, m) {
    using namespace velmor::arrow_binding;
    m.def("combine_best", &combine_best, py::arg("r"), py::arg("first_row"),
          py::arg("row_offsets"), py::arg("row_valid"), py::arg("hit_valid"), py::arg("t"),
          py::arg("flag"), py::arg("flag_valid"), py::arg("map_offsets"), py::arg("key_offsets"),
          py::arg("key_bytes"), py::arg("pz"), py::arg("px"), py::arg("py"), py::arg("ke"),
          py::arg("white_list"));
    m.def("filter_duphits_kept", &filter_duphits_kept, py::arg("row"), py::arg("t_offsets"),
          py::arg("t_list_valid"), py::arg("t"), py::arg("t_valid"));
}
