// The columnar chain on flat arrays: the buffers of an Arrow batch of events in,
// flat result columns out. Python-free; brumel_arrow_reader.hpp reads them from C Data.
#pragma once

#include "brumel_stop.hpp"
#include "brumel_white_list.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmor::columns {

// One batch of the hits column, list<struct<t, flag, as_: map<string, struct<pz, px, py, ke>>>>.
// Offsets index the next level's arrays directly. A validity pointer may be null
// (all valid); otherwise it holds one byte per slot, 0 for null.
struct HitsBatch {
    std::size_t rows = 0;
    const std::int64_t *row_offsets = nullptr; // rows + 1, into the hit slots
    const std::uint8_t *row_valid = nullptr;   // the hits list of a row
    const std::uint8_t *hit_valid = nullptr;   // the hit struct and its as_ map
    const double *t = nullptr;
    const std::int32_t *flag = nullptr;        // null: no flag column
    const std::uint8_t *flag_valid = nullptr;
    const std::int64_t *map_offsets = nullptr; // per hit slot + 1, into the map entries
    const std::int64_t *key_offsets = nullptr; // per entry + 1, into key_bytes
    const char *key_bytes = nullptr;
    const double *pz = nullptr;
    const double *px = nullptr;
    const double *py = nullptr;
    const double *ke = nullptr;
};

// One row per combination that has a best tuple.
struct BestTuples {
    std::vector<std::int64_t> row;
    std::vector<std::int32_t> comb_offsets{0}; // shared by comb and t
    std::vector<std::int32_t> comb;
    std::vector<double> t;
    std::vector<std::int32_t> key_offsets{0};
    std::string key_bytes;
    std::vector<double> pz, px, py, ke;
    // Per combined hit (sharing comb_offsets), when asked: the values of the map entry of
    // its hypothesis in the tuple.
    std::vector<double> hit_pz, hit_px, hit_py, hit_ke;
    std::vector<std::int32_t> flag;
    std::vector<std::uint8_t> flag_bitmap; // Arrow validity bits, LSB first
    std::size_t flag_nulls = 0;
};

using velmor::WhiteList;

// What combine_best is asked for besides the batch.
struct BestOptions {
    std::int32_t r = 1;
    const WhiteList *white_list = nullptr; // only the tuples of these joined keys
    bool hit_values = false;               // fill the hit_ columns
    // When given, only a combination whose best tuple's square sum is below it (strictly;
    // a NaN never is) gets a row: the cut on the result's sums, made before the row is.
    std::optional<double> max_square_sum;
};

// Per row: every combination of r hits that take part (a valid hit with a
// non-empty map), in the record path's order, reduced to its least square sum
// over the tuples (of the white-listed joined keys only, when given). Rows are
// numbered from first_row; the hit_ columns are filled only with hit_values.
// Throws std::invalid_argument for r < 1 and std::length_error, before the
// row's work, for a combination of more than 2^31 - 1 tuples or a row of more
// combinations than one result holds (their hits, C(n, r) x r, past 2^31 - 1).
// Reports its work to `stop`, which may end the call by throwing.
BestTuples combine_best(const HitsBatch &batch, std::int64_t first_row,
                        const BestOptions &options, StopCheck &stop);

// combine_best's result storage for a batch: reserved for every row when their count is
// known before (no white list, no cut), else empty, to grow. Throws std::invalid_argument
// for r < 1. A caller that runs combine_best on a thread started for it makes the storage
// on its own thread: what a short-lived thread allocates goes back to the system when it
// is freed, and is faulted in afresh, page by page, at every call.
struct BestStorage {
    BestTuples out;
    std::size_t rows = 0; // reserved for; 0: none
};

BestStorage best_storage(const HitsBatch &batch, const BestOptions &options);

// combine_best into storage that best_storage made for the same batch and options.
BestTuples combine_best(const HitsBatch &batch, std::int64_t first_row,
                        const BestOptions &options, StopCheck &stop, BestStorage storage);

// The rows of a result table and their times (list offsets and values).
struct TimedRows {
    std::size_t rows = 0;
    const std::int64_t *row = nullptr;
    const std::int64_t *t_offsets = nullptr; // rows + 1
    const std::uint8_t *t_list_valid = nullptr;
    const double *t = nullptr;
    const std::uint8_t *t_valid = nullptr; // per time value
};

// Per value of row, the rows in a random order; a row is kept when none of its
// times was used by a kept row of the same value (+0.0 and -0.0 are one time,
// a NaN or null time matches nothing). A group's order is drawn from the seed and
// its row value alone, so a seed gives the same kept rows however the groups are
// split.
std::vector<std::uint8_t> filter_duphits_kept(const TimedRows &rows, std::uint64_t seed,
                                              StopCheck &stop);

// The filter in parts (brumel_columns_parallel.hpp): the rows in groups of one row
// value, each group's rows at order[starts[g], starts[g + 1]) in input order.
struct RowGroups {
    std::vector<std::size_t> order;
    std::vector<std::size_t> starts; // groups + 1
};

RowGroups row_groups(const TimedRows &rows, StopCheck &stop);

// Sets kept[i] for the kept rows of groups [first, last), which it shuffles in place.
void keep_groups(const TimedRows &rows, RowGroups &groups, std::size_t first, std::size_t last,
                 std::uint64_t seed, std::uint8_t *kept, StopCheck &stop);

} // namespace velmor::columns
