// The columnar kernel on several threads: a batch's rows (or the filter's groups) split
// into a few parts per thread, which give the same bits in the same row order as one
// thread. Python-free; the calling thread works too and alone asks `stop`.
#pragma once

#include "brumel_columns.hpp"
#include "brumel_stop.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmor::columns {

// combine_best on up to `threads` threads (the calling one among them): one result per
// part, in row order; one part, today's single call, when threads is 1 or the batch is
// too light to share.
// A part's exception stops the parts after it; the first by row order is rethrown, so
// the message is one thread's. A stop `stop` asks for ends every thread.
std::vector<BestTuples> combine_best_parallel(const HitsBatch &batch, std::int64_t first_row,
                                              const BestOptions &options, unsigned threads,
                                              StopCheck &stop);

// An input column of fixed-width values carried into the result, read in place: value i
// of the batch's row i is slot offset + i of its buffers.
struct CarriedColumn {
    unsigned width_bits = 0;                 // 1 (booleans, bit-packed) or 8, 16, 32, 64
    const std::uint8_t *values = nullptr;
    const std::uint8_t *validity = nullptr;  // Arrow validity bits; null: no nulls
    std::int64_t offset = 0;
};

// A carried column's values of a result's rows, in the layout of an Arrow array of
// offset 0: its values, and its validity bits when one is null.
struct CarriedValues {
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> validity;
    std::size_t nulls = 0;
};

// The same, and each part's values of the carried columns (`carried[part][column]`),
// gathered by the thread that made the part's rows.
std::vector<BestTuples> combine_best_parallel(const HitsBatch &batch, std::int64_t first_row,
                                              const BestOptions &options, unsigned threads,
                                              StopCheck &stop,
                                              const std::vector<CarriedColumn> &columns,
                                              std::vector<std::vector<CarriedValues>> &carried);

// Where the parts' results go, each handed over by the thread that made it: what is done
// with a part then (its export, say) runs on the part's threads, not on the calling thread
// after every part.
class PartResults {
public:
    virtual ~PartResults() = default;
    // On the calling thread, before any part is made.
    virtual void begin(std::size_t parts) = 0;
    // On the part's thread, once a part is made; what it throws is the part's failure.
    virtual void take(std::size_t part, BestTuples &&rows,
                      std::vector<CarriedValues> &&carried) = 0;
};

// The same, each part's result and carried values handed to `results`.
void combine_best_parallel(const HitsBatch &batch, std::int64_t first_row,
                           const BestOptions &options, unsigned threads, StopCheck &stop,
                           const std::vector<CarriedColumn> &columns, PartResults &results);

// A column's values of the result rows `rows` (numbered from first_row, each one of the
// batch's), reporting its steps to `stop`; into `storage`'s buffers where they hold them.
CarriedValues gather_carried(const CarriedColumn &column, const std::vector<std::int64_t> &rows,
                             std::int64_t first_row, StopCheck &stop, CarriedValues storage = {});

// Storage for a column's values of `rows` result rows.
CarriedValues carried_storage(const CarriedColumn &column, std::size_t rows);

// filter_duphits_kept on up to `threads` threads, split by groups of one row value.
// Without a seed, one read of the random device is the call's seed.
std::vector<std::uint8_t> filter_duphits_kept_parallel(const TimedRows &rows,
                                                       const std::uint64_t *seed,
                                                       unsigned threads, StopCheck &stop);

// How a batch is split: parts of consecutive items [first, last) of about equal cost,
// a few per thread, none past the item count; `threads` cut to what the work pays for.
struct Split {
    struct Part {
        std::size_t first;
        std::size_t last;
        double cost;
    };
    std::vector<Part> parts;
    unsigned threads = 1;
};

Split split_by_cost(const std::vector<double> &costs, unsigned threads);

} // namespace velmor::columns
