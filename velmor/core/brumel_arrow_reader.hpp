// Arrow record batches, as the C Data Interface hands them, read into the kernel's
// flat batches: the reached part of each level only, offsets widened to int64 and
// validity bitmaps spread to a byte per slot. Python-free.
//
// What converts exactly is read too, into storage of the read: lists as list views
// laid out one after another, string views, float times and analyses, flags of any
// integer type whose reached values fit int32, and `as_` as a struct of hypotheses
// (one struct field per key, in field order; a null one is no entry), built into the
// layout of a map.
//
// An ArrowArray carries no buffer sizes: what is checked is its structure (formats,
// buffer and child counts, lengths against offsets against the children's lengths);
// a buffer is trusted to be as long as its format and length say.
#pragma once

#include "brumel_arrow_c_data.hpp"
#include "brumel_columns.hpp"
#include "brumel_columns_parallel.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::arrow_c {

// A column whose format is not the one the call reads (a TypeError for Python).
class WrongFormat : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A reached key that is not UTF-8: its position in the entries and its bytes, for
// the binding to word the message as Python's decoder explains it.
class KeyNotText : public std::invalid_argument {
public:
    KeyNotText(std::int64_t position, std::string bytes)
        : std::invalid_argument("a key is not UTF-8"), position(position),
          bytes(std::move(bytes)) {}
    std::int64_t position;
    std::string bytes;
};

// One batch of the hits column, with the storage of what had to be converted.
struct ReadHits {
    columns::HitsBatch batch;
    std::vector<std::int64_t> row_offsets, map_offsets, key_offsets;
    std::vector<std::uint8_t> row_valid, hit_valid, flag_valid;
    std::vector<double> t, pz, px, py, ke; // times and analyses read from floats or gathered
    std::vector<std::int32_t> flag;        // flags read from another integer type
    std::string key_bytes;                 // keys copied out of views or field names
};

// The column `hits` of a record batch (a struct array). Throws WrongFormat,
// KeyNotText or std::invalid_argument, with combine_best's messages for the data;
// `first_row` numbers the batch's rows in them.
void read_hits(const ArrowSchema &schema, const ArrowArray &array, ReadHits &out,
               std::int64_t first_row = 0);

// Columns of a record batch carried into combine_best's result as they are: each of a
// fixed-width format (integers, floats, booleans, dates, times, timestamps, durations),
// read in place, with its format (WrongFormat for another).
struct ReadCarried {
    std::vector<columns::CarriedColumn> columns;
    std::vector<std::string> formats, names;
    std::vector<std::int64_t> flags;
};

// The columns at `indices` of the batch, in that order.
void read_carried(const ArrowSchema &schema, const ArrowArray &array,
                  const std::vector<std::int64_t> &indices, ReadCarried &out);

// The columns `row` and `t` of a table's batches, one after the other.
struct ReadTimedRows {
    columns::TimedRows rows;
    std::vector<std::int64_t> row, t_offsets{0};
    std::vector<std::uint8_t> t_list_valid, t_valid;
    std::vector<double> t;               // the times, unless one batch's are read in place
    const double *t_in_place = nullptr;
    bool any_list_null = false, any_time_null = false;
};

// Adds one batch's rows to `out`; finish() points `out.rows` at them.
void add_timed_rows(const ArrowSchema &schema, const ArrowArray &array, ReadTimedRows &out,
                    bool only_batch);
void finish(ReadTimedRows &out);

// The names of a record batch's columns, for the message of a missing one.
std::string column_names(const ArrowSchema &schema);

// The bits of a value of a fixed-width format combine_best carries (1 for a boolean);
// 0 for any other.
unsigned fixed_width_bits(const char *format);

} // namespace velmor::arrow_c
