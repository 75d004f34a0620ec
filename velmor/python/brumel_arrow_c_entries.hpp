// brumel_arrow._kernel's entries through the Arrow C Data and C Stream Interfaces:
// PyCapsules of record batches or of a stream in, the kernel run on each batch
// without the interpreter lock, PyCapsules of result batches out.
//
// These frames run no Python code but a stream's callbacks, which may (a Python
// producer), and are called only with the lock held: Python code can hand the lock
// around, and a daemon thread taking it back at interpreter exit is ended by a
// forced unwind, which must not run these frames' destructors without the lock.
// So the callbacks go through producing(), which parks such a thread for good, as
// retake_lock does. Batches in a Python sequence come as a list, not an iterator.
#pragma once

#include "brumel_arrow_export.hpp"
#include "brumel_arrow_reader.hpp"
#include "brumel_columns.hpp"
#include "brumel_columns_parallel.hpp"
#include "brumel_unlocked.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h> // the optional arguments, the white list, the carried positions
#include <unistd.h>

#include <algorithm>
#include <cxxabi.h>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::arrow_binding {

namespace py = pybind11;

// Runs a producer's callback; see above.
template <typename Call>
auto producing(Call &&call) -> decltype(call()) {
    try {
        return call();
    } catch (abi::__forced_unwind &) {
        while (true) {
            pause();
        }
    }
}

template <typename T>
T *capsule_pointer(py::handle object, const char *name) {
    if (!PyCapsule_IsValid(object.ptr(), name)) {
        throw py::type_error(std::string("brumel_arrow: expected a PyCapsule named '") + name
                             + "', found " + Py_TYPE(object.ptr())->tp_name);
    }
    return static_cast<T *>(PyCapsule_GetPointer(object.ptr(), name));
}

// A capsule that owns a heap struct, released and freed with the capsule unless a
// consumer moved it out (and left its release null).
template <typename T>
void free_struct(PyObject *capsule) {
    const char *name = PyCapsule_GetName(capsule);
    auto *c = static_cast<T *>(PyCapsule_GetPointer(capsule, name));
    if (c == nullptr) {
        PyErr_Clear();
        return;
    }
    if (c->release != nullptr) {
        c->release(c);
    }
    delete c;
}

template <typename T>
std::pair<py::object, T *> empty_capsule(const char *name) {
    auto *c = new T{};
    PyObject *capsule = PyCapsule_New(c, name, free_struct<T>);
    if (capsule == nullptr) {
        delete c;
        throw py::error_already_set();
    }
    return {py::reinterpret_steal<py::object>(capsule), c};
}

// Releases a struct the call owns, with the lock held (its producer may be Python).
template <typename T>
struct Owned {
    T c{};
    Owned() = default;
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() {
        if (c.release != nullptr) {
            producing([&] { c.release(&c); });
        }
    }
};

// A stream's failure, in its own words when it gives them.
[[noreturn]] inline void stream_failed(ArrowArrayStream &stream, int code, const char *doing) {
    const char *said = stream.get_last_error != nullptr
                           ? producing([&] { return stream.get_last_error(&stream); })
                           : nullptr;
    throw std::runtime_error(std::string("brumel_arrow: the stream failed ") + doing + " (error "
                             + std::to_string(code) + ")" + (said != nullptr ? ": " : "")
                             + (said != nullptr ? said : ""));
}

inline ArrowArrayStream &live_stream(py::handle capsule) {
    auto *stream = capsule_pointer<ArrowArrayStream>(capsule, arrow_c::stream_capsule_name);
    if (stream == nullptr || stream->release == nullptr || stream->get_schema == nullptr
        || stream->get_next == nullptr) {
        throw py::value_error("brumel_arrow: the stream was released");
    }
    return *stream;
}

// The address of an array capsule's struct, for pyarrow's import with a schema already
// imported (RecordBatch._import_from_c), which moves the array out of the capsule: the
// batches of one call share their schema, which the import of each capsule pair would read
// again, batch by batch.
inline std::uintptr_t array_address(py::handle capsule) {
    auto *array = capsule_pointer<ArrowArray>(capsule, arrow_c::array_capsule_name);
    if (array == nullptr || array->release == nullptr) {
        throw py::value_error("brumel_arrow: the array was released");
    }
    return reinterpret_cast<std::uintptr_t>(array);
}

// The schema of a stream, as a capsule Python can import.
inline py::object stream_schema(py::handle capsule) {
    ArrowArrayStream &stream = live_stream(capsule);
    auto [out, schema] = empty_capsule<ArrowSchema>(arrow_c::schema_capsule_name);
    if (const int code = producing([&] { return stream.get_schema(&stream, schema); });
        code != 0) {
        stream_failed(stream, code, "giving its schema");
    }
    return out;
}

// combine_best's messages that Python words: a key's bytes shown as Python shows
// them, with the decoder's reason.
[[noreturn]] inline void raise_key_not_text(const arrow_c::KeyNotText &fault) {
    py::bytes raw(fault.bytes);
    const std::string shown = py::repr(py::bytes(fault.bytes.substr(0, 40)));
    const auto message = [&](const std::string &reason) {
        return "combine_best: column 'hits.as_.key' holds " + shown
               + (fault.bytes.size() > 40 ? "..." : "") + " at position "
               + std::to_string(fault.position) + ", which is not UTF-8 (" + reason
               + "); expected string values";
    };
    try {
        raw.attr("decode")("utf-8");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) {
            throw;
        }
        const std::string reason = py::str(error.value().attr("reason"));
        py::raise_from(error, PyExc_ValueError, message(reason).c_str());
        throw py::error_already_set();
    }
    throw py::value_error(message("invalid UTF-8")); // the two decoders agree: not reached
}

template <typename Run>
auto reading(Run &&run) -> decltype(run()) {
    try {
        return run();
    } catch (const arrow_c::KeyNotText &fault) {
        raise_key_not_text(fault);
    } catch (const arrow_c::WrongFormat &wrong) {
        throw py::type_error(wrong.what());
    }
}

// The threads a call may use, as Python passed them.
inline unsigned thread_count(std::int64_t threads) {
    if (threads < 1) {
        throw py::value_error("brumel_arrow: threads must be at least 1, got "
                              + std::to_string(threads));
    }
    return static_cast<unsigned>(
        std::min<std::int64_t>(threads, std::numeric_limits<unsigned>::max()));
}

// The parts' results exported by the threads that made them; the structs not yet moved
// into capsules are released with this (their release is ours, Python-free).
class ExportedParts final : public columns::PartResults {
public:
    ExportedParts(bool hit_values, const arrow_c::ReadCarried &carried, bool carries)
        : hit_values_(hit_values), carried_(carried), carries_(carries) {}
    ExportedParts(const ExportedParts &) = delete;
    ExportedParts &operator=(const ExportedParts &) = delete;

    ~ExportedParts() {
        for (ArrowSchema &schema : schemas_) {
            if (schema.release != nullptr) {
                schema.release(&schema);
            }
        }
        for (ArrowArray &array : arrays_) {
            if (array.release != nullptr) {
                array.release(&array);
            }
        }
    }

    void begin(std::size_t parts) override {
        schemas_.assign(parts, ArrowSchema{});
        arrays_.assign(parts, ArrowArray{});
    }

    void take(std::size_t part, columns::BestTuples &&rows,
              std::vector<columns::CarriedValues> &&carried) override {
        arrow_c::export_best(std::move(rows), hit_values_, schemas_[part], arrays_[part]);
        if (carries_) {
            arrow_c::append_carried(std::move(carried), carried_.formats, carried_.names,
                                    carried_.flags, schemas_[part], arrays_[part]);
        }
    }

    // Each part as a (schema, array) capsule pair, appended to `out`; needs the lock.
    void append_capsules(py::list &out) {
        for (std::size_t p = 0; p < arrays_.size(); ++p) {
            auto [schema_capsule, schema] = empty_capsule<ArrowSchema>(arrow_c::schema_capsule_name);
            auto [array_capsule, array] = empty_capsule<ArrowArray>(arrow_c::array_capsule_name);
            *schema = schemas_[p]; // moved: the struct is its fields (the ABI's move)
            schemas_[p].release = nullptr;
            *array = arrays_[p];
            arrays_[p].release = nullptr;
            out.append(py::make_tuple(schema_capsule, array_capsule));
        }
    }

private:
    bool hit_values_;
    const arrow_c::ReadCarried &carried_;
    bool carries_;
    std::vector<ArrowSchema> schemas_;
    std::vector<ArrowArray> arrays_;
};

// One call of combine_best over a sequence of batches: the rows are numbered on.
class BestOfBatches {
public:
    BestOfBatches(std::int32_t r, std::int64_t first_row,
                  const std::optional<columns::WhiteList> &white_list, unsigned threads,
                  bool hit_values, std::optional<double> max_square_sum,
                  std::vector<std::int64_t> carried = {})
        : options_{r, white_list ? &*white_list : nullptr, hit_values, max_square_sum},
          first_row_(first_row), threads_(threads), carried_(std::move(carried)) {}

    void add(const ArrowSchema &schema, const ArrowArray &array) {
        arrow_c::ReadCarried carried;
        ExportedParts parts(options_.hit_values, carried, !carried_.empty());
        reading([&] {
            return binding::run_unlocked<bool>([&] {
                arrow_c::ReadHits read;
                arrow_c::read_hits(schema, array, read, first_row_);
                const auto rows = static_cast<std::int64_t>(read.batch.rows);
                if (rows > 0 && first_row_ > std::numeric_limits<std::int64_t>::max() - rows) {
                    throw std::invalid_argument("brumel_arrow: first_row "
                                                + std::to_string(first_row_)
                                                + " leaves no room for " + std::to_string(rows)
                                                + " row numbers");
                }
                if (!carried_.empty()) {
                    arrow_c::read_carried(schema, array, carried_, carried);
                }
                columns::combine_best_parallel(read.batch, first_row_, options_, threads_, stop_,
                                               carried.columns, parts);
                first_row_ += rows;
                return true;
            });
        });
        parts.append_capsules(results_);
    }

    py::list results() { return results_; }

private:
    columns::BestOptions options_;
    std::int64_t first_row_;
    unsigned threads_;
    std::vector<std::int64_t> carried_; // the input columns whose values the parts gather
    binding::PendingSignals stop_;
    py::list results_;
};

// Batches as (schema, array) capsule pairs, their rows numbered from first_row.
inline py::list combine_best_arrays(std::int32_t r, std::int64_t first_row,
                                    const std::optional<columns::WhiteList> &white_list,
                                    const py::list &batches, std::int64_t threads = 1,
                                    bool hit_values = false,
                                    std::optional<double> max_square_sum = std::nullopt,
                                    std::vector<std::int64_t> carried = {}) {
    if (first_row < 0) {
        throw py::value_error("brumel_arrow: first_row must be at least 0, got "
                              + std::to_string(first_row));
    }
    BestOfBatches call(r, first_row, white_list, thread_count(threads), hit_values,
                       max_square_sum, std::move(carried));
    for (py::handle pair : batches) {
        py::tuple capsules = py::reinterpret_borrow<py::object>(pair);
        if (capsules.size() != 2) {
            throw py::type_error("brumel_arrow: expected pairs of capsules (schema, array)");
        }
        auto *schema = capsule_pointer<ArrowSchema>(capsules[0], arrow_c::schema_capsule_name);
        auto *array = capsule_pointer<ArrowArray>(capsules[1], arrow_c::array_capsule_name);
        call.add(*schema, *array);
    }
    return call.results();
}

// The batches of a stream, pulled one by one with the lock held.
inline py::list combine_best_stream(std::int32_t r,
                                    const std::optional<columns::WhiteList> &white_list,
                                    py::handle capsule, std::int64_t threads = 1,
                                    bool hit_values = false,
                                    std::optional<double> max_square_sum = std::nullopt) {
    const unsigned thread_limit = thread_count(threads);
    ArrowArrayStream &stream = live_stream(capsule);
    Owned<ArrowSchema> schema;
    if (const int code = producing([&] { return stream.get_schema(&stream, &schema.c); });
        code != 0) {
        stream_failed(stream, code, "giving its schema");
    }
    BestOfBatches call(r, 0, white_list, thread_limit, hit_values, max_square_sum);
    while (true) {
        Owned<ArrowArray> batch;
        if (const int code = producing([&] { return stream.get_next(&stream, &batch.c); });
            code != 0) {
            stream_failed(stream, code, "giving a batch");
        }
        if (batch.c.release == nullptr) {
            break; // the end
        }
        call.add(schema.c, batch.c);
    }
    return call.results();
}

// filter_duphits' kept rows of a table's batches, as (schema, array) capsules of a
// boolean array, and with `take`, for a table of one batch, those rows themselves as an
// array capsule of the batch's type (None when the copy doesn't know a column's type or
// no row is kept: the caller filters by the mask). Without a seed, one read of the random
// device seeds the call.
inline py::tuple filter_duphits_arrays(const py::list &batches, std::int64_t threads = 1,
                                       std::optional<std::uint64_t> seed = std::nullopt,
                                       bool take = false) {
    const unsigned thread_limit = thread_count(threads);
    std::vector<py::tuple> held; // the batches live until they are read
    std::vector<std::pair<const ArrowSchema *, const ArrowArray *>> pairs;
    for (py::handle pair : batches) {
        py::tuple capsules = py::reinterpret_borrow<py::object>(pair);
        if (capsules.size() != 2) {
            throw py::type_error("brumel_arrow: expected pairs of capsules (schema, array)");
        }
        pairs.emplace_back(capsule_pointer<ArrowSchema>(capsules[0], arrow_c::schema_capsule_name),
                           capsule_pointer<ArrowArray>(capsules[1], arrow_c::array_capsule_name));
        held.push_back(std::move(capsules));
    }
    binding::PendingSignals stop;
    Owned<ArrowArray> taken;
    bool was_taken = false;
    std::vector<std::uint8_t> kept = reading([&] {
        return binding::run_unlocked<std::vector<std::uint8_t>>([&] {
            arrow_c::ReadTimedRows read;
            for (const auto &[schema, array] : pairs) {
                arrow_c::add_timed_rows(*schema, *array, read, pairs.size() == 1);
            }
            arrow_c::finish(read);
            std::vector<std::uint8_t> rows = columns::filter_duphits_kept_parallel(
                read.rows, seed ? &*seed : nullptr, thread_limit, stop);
            if (take && pairs.size() == 1
                && std::find(rows.begin(), rows.end(), std::uint8_t{1}) != rows.end()) {
                was_taken = arrow_c::take_kept(*pairs[0].first, *pairs[0].second, rows, taken.c);
            }
            return rows;
        });
    });
    auto [schema_capsule, out_schema] = empty_capsule<ArrowSchema>(arrow_c::schema_capsule_name);
    auto [array_capsule, out_array] = empty_capsule<ArrowArray>(arrow_c::array_capsule_name);
    arrow_c::export_kept(kept, *out_schema, *out_array);
    if (!was_taken) {
        return py::make_tuple(schema_capsule, array_capsule, py::none());
    }
    auto [taken_capsule, out_taken] = empty_capsule<ArrowArray>(arrow_c::array_capsule_name);
    *out_taken = taken.c;
    taken.c.release = nullptr; // the capsule's now
    return py::make_tuple(schema_capsule, array_capsule, taken_capsule);
}

inline void register_c_data_functions(py::module_ &m) {
    m.def("stream_schema", &stream_schema, py::arg("stream"));
    m.def("array_address", &array_address, py::arg("array"));
    m.def("combine_best_arrays", &combine_best_arrays, py::arg("r"), py::arg("first_row"),
          py::arg("white_list"), py::arg("batches"), py::arg("threads") = 1,
          py::arg("hit_values") = false, py::arg("max_square_sum") = py::none(),
          py::arg("carried") = std::vector<std::int64_t>{});
    m.def("combine_best_stream", &combine_best_stream, py::arg("r"), py::arg("white_list"),
          py::arg("stream"), py::arg("threads") = 1, py::arg("hit_values") = false,
          py::arg("max_square_sum") = py::none());
    m.def("filter_duphits_arrays", &filter_duphits_arrays, py::arg("batches"),
          py::arg("threads") = 1, py::arg("seed") = py::none(), py::arg("take") = false);
}

} // namespace velmor::arrow_binding
