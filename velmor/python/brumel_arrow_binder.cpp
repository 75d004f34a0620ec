// brumel_arrow._kernel: NumPy views of Arrow buffers in, NumPy arrays out. The
// package brumel_arrow finds the buffers with pyarrow; this file only checks
// that the views fit together and runs the core without the interpreter lock.
#include "brumel_arrow_c_entries.hpp"
#include "brumel_columns.hpp"
#include "brumel_module_entry.hpp"
#include "brumel_unlocked.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace velmor::arrow_binding {

template <typename T>
using View = py::array_t<T, py::array::c_style>;

template <typename T>
using MaybeView = std::optional<View<T>>;

template <typename T>
const T *data_or_null(const MaybeView<T> &view) {
    return view ? view->data() : nullptr;
}

void check_size(const char *name, py::ssize_t size, py::ssize_t expected) {
    if (size < expected) {
        throw std::invalid_argument(std::string("brumel_arrow: buffer ") + name + " holds "
                                    + std::to_string(size) + " values, "
                                    + std::to_string(expected) + " expected");
    }
}

// Offsets must rise and stay inside the array they index, or the kernel would
// read outside a buffer.
void check_offsets(const char *name, const View<std::int64_t> &offsets, py::ssize_t slots,
                   py::ssize_t target_size) {
    check_size(name, offsets.size(), slots + 1);
    const std::int64_t *o = offsets.data();
    if (o[0] < 0 || o[slots] > target_size) {
        throw std::invalid_argument(std::string("brumel_arrow: offsets ") + name
                                    + " point outside their values");
    }
    for (py::ssize_t i = 0; i < slots; ++i) {
        if (o[i + 1] < o[i]) {
            throw std::invalid_argument(std::string("brumel_arrow: offsets ") + name
                                        + " decrease");
        }
    }
}

// The slot count of an offsets buffer: one less than its length.
py::ssize_t slots_of(const char *name, const View<std::int64_t> &offsets) {
    check_size(name, offsets.size(), 1);
    return offsets.size() - 1;
}

template <typename T>
void check_optional(const char *name, const MaybeView<T> &view, py::ssize_t expected) {
    if (view) {
        check_size(name, view->size(), expected);
    }
}

// Every length and offset the kernel follows, checked at once while the lock
// is held: a private entry, too, may be handed anything. The names are the
// parameters'.
columns::HitsBatch checked_batch(std::int64_t first_row, const View<std::int64_t> &row_offsets,
                                 const MaybeView<std::uint8_t> &row_valid,
                                 const MaybeView<std::uint8_t> &hit_valid, const View<double> &t,
                                 const MaybeView<std::int32_t> &flag,
                                 const MaybeView<std::uint8_t> &flag_valid,
                                 const View<std::int64_t> &map_offsets,
                                 const View<std::int64_t> &key_offsets,
                                 const View<std::uint8_t> &key_bytes, const View<double> &pz,
                                 const View<double> &px, const View<double> &py,
                                 const View<double> &ke) {
    const py::ssize_t rows = slots_of("row_offsets", row_offsets);
    const py::ssize_t hits = slots_of("map_offsets", map_offsets);
    const py::ssize_t entries = slots_of("key_offsets", key_offsets);
    check_offsets("row_offsets", row_offsets, rows, hits);
    check_offsets("map_offsets", map_offsets, hits, entries);
    check_offsets("key_offsets", key_offsets, entries, key_bytes.size());
    check_optional("row_valid", row_valid, rows);
    check_optional("hit_valid", hit_valid, hits);
    check_optional("flag", flag, hits);
    check_optional("flag_valid", flag_valid, hits);
    check_size("t", t.size(), hits);
    check_size("pz", pz.size(), entries);
    check_size("px", px.size(), entries);
    check_size("py", py.size(), entries);
    check_size("ke", ke.size(), entries);
    // The rows are numbered first_row, first_row + 1, ...
    if (rows > 0 && first_row > std::numeric_limits<std::int64_t>::max() - (rows - 1)) {
        throw std::invalid_argument("brumel_arrow: first_row " + std::to_string(first_row)
                                    + " leaves no room for " + std::to_string(rows)
                                    + " row numbers");
    }
    columns::HitsBatch batch;
    batch.rows = static_cast<std::size_t>(rows);
    batch.row_offsets = row_offsets.data();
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
    return batch;
}

columns::TimedRows checked_rows(const View<std::int64_t> &row, const View<std::int64_t> &t_offsets,
                                const MaybeView<std::uint8_t> &t_list_valid, const View<double> &t,
                                const MaybeView<std::uint8_t> &t_valid) {
    check_offsets("t_offsets", t_offsets, row.size(), t.size());
    check_optional("t_list_valid", t_list_valid, row.size());
    check_optional("t_valid", t_valid, t.size());
    columns::TimedRows rows;
    rows.rows = static_cast<std::size_t>(row.size());
    rows.row = row.data();
    rows.t_offsets = t_offsets.data();
    rows.t_list_valid = data_or_null(t_list_valid);
    rows.t = t.data();
    rows.t_valid = data_or_null(t_valid);
    return rows;
}

// The vector's storage becomes the array's, without a copy.
template <typename T>
py::array_t<T> to_numpy(std::vector<T> &&values) {
    auto *owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void *p) { delete static_cast<std::vector<T> *>(p); });
    return py::array_t<T>({static_cast<py::ssize_t>(owned->size())},
                          {static_cast<py::ssize_t>(sizeof(T))}, owned->data(), owner);
}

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
    const columns::HitsBatch batch
        = checked_batch(first_row, row_offsets, row_valid, hit_valid, t, flag, flag_valid,
                        map_offsets, key_offsets, key_bytes, pz, px, py, ke);
    binding::PendingSignals stop;
    columns::BestTuples out = binding::run_unlocked<columns::BestTuples>([&] {
        const columns::BestOptions options{r, white_list ? &*white_list : nullptr, false,
                                           std::nullopt};
        return columns::combine_best(batch, first_row, options, stop);
    });
    py::object bitmap = py::none();
    if (out.flag_nulls != 0) {
        bitmap = to_numpy(std::move(out.flag_bitmap));
    }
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
    const columns::TimedRows rows = checked_rows(row, t_offsets, t_list_valid, t, t_valid);
    binding::PendingSignals stop;
    return to_numpy(binding::run_unlocked<std::vector<std::uint8_t>>(
        [&] { return columns::filter_duphits_kept(rows, stop); }));
}

// pybind11 looks NumPy's API up on the first use of an array, holding a
// once-guard while NumPy's import may hand the lock to another thread, whose
// own first call then waits at the guard with the lock held: the first calls of
// threads at once deadlock. So it is looked up at import, where NumPy is already
// imported, as the package always has it before the kernel. (CPython 3.13 runs
// a subinterpreter's import of the kernel in the main interpreter, and NumPy
// imported there could no longer be imported by the subinterpreter.)
void set_up_numpy_api() {
    auto numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
    if (!numpy) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return;
    }
    py::detail::npy_api::get();
}

void register_functions(py::module_ &m) {
    m.def("combine_best", &combine_best, py::arg("r"), py::arg("first_row"),
          py::arg("row_offsets"), py::arg("row_valid"), py::arg("hit_valid"), py::arg("t"),
          py::arg("flag"), py::arg("flag_valid"), py::arg("map_offsets"), py::arg("key_offsets"),
          py::arg("key_bytes"), py::arg("pz"), py::arg("px"), py::arg("py"), py::arg("ke"),
          py::arg("white_list"));
    m.def("filter_duphits_kept", &filter_duphits_kept, py::arg("row"), py::arg("t_offsets"),
          py::arg("t_list_valid"), py::arg("t"), py::arg("t_valid"));
    register_c_data_functions(m);
}

} // namespace velmor::arrow_binding

// Written out rather than through PYBIND11_MODULE: a subinterpreter is refused
// before pybind11 sets anything up, and what the first calls would set up is
// set up here.
extern "C" PYBIND11_EXPORT PyObject *PyInit__kernel() {
    if (!velmor::binding::check_main_interpreter("brumel_arrow")) {
        return nullptr;
    }
    PYBIND11_CHECK_PYTHON_VERSION
    static PyModuleDef definition{};
    try {
        py::detail::get_internals();
        // pybind11 makes these on the first exception a call raises; with no memory
        // left by then, that would abort the process.
        py::detail::get_local_internals();
        velmor::arrow_binding::set_up_numpy_api();
        auto m = py::module_::create_extension_module("_kernel", nullptr, &definition);
        velmor::binding::prepare_thread_for_exceptions();
        velmor::binding::note_main_thread();
        velmor::arrow_binding::register_functions(m);
        return m.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
