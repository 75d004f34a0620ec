// The kernel's results handed out through the C Data Interface: the structs point at
// the result's own vectors, which their release callback frees (callable from any
// thread, with or without the interpreter lock). Python-free.
#pragma once

#include "brumel_arrow_c_data.hpp"
#include "brumel_columns.hpp"
#include "brumel_columns_parallel.hpp"

#include <string>

#include <cstdint>
#include <vector>

namespace velmor::arrow_c {

// A struct array of brumel_arrow's OUTPUT_SCHEMA: row int64, comb list<int32>,
// t list<double>, key string, pz, px, py, ke double, flag int32; with hit_values then
// hit_pz, hit_px, hit_py, hit_ke list<double> on comb's offsets (std::logic_error when
// their sizes aren't comb's); every field nullable. `best` is moved into the array.
// `schema` and `array` must be released (empty).
void export_best(columns::BestTuples &&best, bool hit_values, ArrowSchema &schema,
                 ArrowArray &array);

// Appends carried columns to a struct array made by export_best, after its fields: each of
// `formats[k]` (fixed-width), named `names[k]` with `flags[k]`; the values are moved
// into the array. `schema` and `array` are replaced by roots that own the former ones.
void append_carried(std::vector<columns::CarriedValues> &&values,
                    const std::vector<std::string> &formats,
                    const std::vector<std::string> &names, const std::vector<std::int64_t> &flags,
                    ArrowSchema &schema, ArrowArray &array);

// A boolean array, one value per byte of `kept` (0: false).
void export_kept(const std::vector<std::uint8_t> &kept, ArrowSchema &schema, ArrowArray &array);

// The rows of `batch` (a struct array of any columns, of type `schema`) whose byte of `kept`
// is not 0, copied into a new array of the same type, in their order: filter_duphits'
// result without a filter in Python. False, and `out` left alone, for a type this copy
// doesn't know (a dictionary, a view, a union, a run-end encoding, nesting past 64
// levels): the caller filters otherwise. std::invalid_argument for offsets that run
// backwards or past their type's range. `out` must be released (empty).
bool take_kept(const ArrowSchema &schema, const ArrowArray &batch,
               const std::vector<std::uint8_t> &kept, ArrowArray &out);

} // namespace velmor::arrow_c
