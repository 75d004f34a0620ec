#include "brumel_columns_parallel.hpp"

#include "brumel_random.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace velmor::columns {

namespace {

// A few parts per thread: the threads end within about a part of each other (at four,
// a quarter of a thread's share was left to few threads at the end), a heavy part late in
// the queue leaves the others idle less, and memory stays that of the batch (each part's
// result is its share of it).
constexpr std::size_t parts_per_thread = 8;

// Below this cost (about a tuple a unit, a few nanoseconds) a thread costs more to start
// than it takes off.
constexpr double least_cost_per_thread = 30000.0;

constexpr std::size_t no_part = std::numeric_limits<std::size_t>::max();

// Thrown by a part's stop check to abandon the part; never leaves run_parts.
struct Abandoned {};

// The state of one run of parts, shared by its threads.
class PartRun {
public:
    using Work = std::function<void(std::size_t part, StopCheck &stop)>;

    PartRun(const Split &split, StopCheck &caller_stop, Work work)
        : split_(split), caller_stop_(caller_stop), work_(std::move(work)),
          errors_(split.parts.size()) {
        // Heaviest first, so that no heavy part starts last and runs alone.
        dispatch_.resize(split.parts.size());
        std::iota(dispatch_.begin(), dispatch_.end(), std::size_t{0});
        std::stable_sort(dispatch_.begin(), dispatch_.end(), [&](std::size_t a, std::size_t b) {
            return split.parts[a].cost > split.parts[b].cost;
        });
    }

    void run() {
        std::vector<std::thread> workers;
        workers.reserve(split_.threads - 1);
        try {
            for (unsigned k = 1; k < split_.threads; ++k) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++running_;
                }
                try {
                    workers.emplace_back([this] {
                        take_parts(false);
                        std::lock_guard<std::mutex> lock(mutex_);
                        --running_;
                        finished_.notify_all();
                    });
                } catch (const std::system_error &) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    --running_;
                    break; // no more threads: the ones started and this one do the work
                }
            }
            take_parts(true);
            wait_for_workers();
        } catch (...) {
            cancelled_ = true; // not reached but by a failure of this machinery itself
            for (std::thread &worker : workers) {
                worker.join();
            }
            throw;
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
        if (caller_stopped_) {
            std::rethrow_exception(caller_stopped_);
        }
        const std::size_t failed = first_failed_.load();
        if (failed != no_part) {
            std::rethrow_exception(errors_[failed]);
        }
    }

private:
    // The stop check of a part: ends it when the caller stopped or an earlier part failed
    // (a later part's failure leaves it running: its own error would come first). On the
    // calling thread it also asks the caller's check.
    class PartStop final : public StopCheck {
    public:
        PartStop(PartRun &run, std::size_t part, bool caller) : run_(run), part_(part), caller_(caller) {}

    protected:
        void ask() override {
            if (caller_) {
                run_.ask_caller();
            }
            if (run_.abandons(part_)) {
                throw Abandoned{};
            }
        }

    private:
        PartRun &run_;
        std::size_t part_;
        bool caller_;
    };

    bool abandons(std::size_t part) const {
        return cancelled_.load() || part > first_failed_.load();
    }

    // The caller's check, asked from the calling thread only; what it throws is kept for
    // the caller and ends every part.
    void ask_caller() {
        if (cancelled_.load()) {
            return;
        }
        try {
            caller_stop_.done(std::uint64_t{1} << 20); // enough steps to read its clock
        } catch (...) {
            caller_stopped_ = std::current_exception();
            cancelled_ = true;
        }
    }

    void take_parts(bool caller) {
        while (true) {
            const std::size_t k = next_.fetch_add(1);
            if (k >= dispatch_.size()) {
                return;
            }
            const std::size_t part = dispatch_[k];
            if (abandons(part)) {
                continue;
            }
            PartStop stop(*this, part, caller);
            try {
                work_(part, stop);
            } catch (const Abandoned &) {
            } catch (...) {
                errors_[part] = std::current_exception();
                std::size_t seen = first_failed_.load();
                while (part < seen && !first_failed_.compare_exchange_weak(seen, part)) {
                }
            }
        }
    }

    // The calling thread, out of parts, still answers its stop check while others work.
    void wait_for_workers() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_ > 0) {
            finished_.wait_for(lock, StopCheck::interval);
            if (running_ > 0) {
                lock.unlock();
                ask_caller();
                lock.lock();
            }
        }
    }

    const Split &split_;
    StopCheck &caller_stop_;
    Work work_;
    std::vector<std::size_t> dispatch_;
    std::vector<std::exception_ptr> errors_; // a part's, written by the thread that ran it
    std::exception_ptr caller_stopped_;      // the calling thread's only
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> first_failed_{no_part};
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    unsigned running_ = 0;
};

void run_parts(const Split &split, StopCheck &stop, PartRun::Work work) {
    if (split.threads <= 1) {
        for (std::size_t part = 0; part < split.parts.size(); ++part) {
            work(part, stop);
        }
        return;
    }
    PartRun(split, stop, std::move(work)).run();
}

// A row's work, roughly: its hits, and for the rows that combine, C(n, r) combinations
// of r hits with the mean map size to the power r tuples each. Only the order of
// magnitude matters (a row of many hits costs far more).
double row_cost(const HitsBatch &in, std::size_t i, std::int32_t r) {
    if (in.row_valid != nullptr && in.row_valid[i] == 0) {
        return 1.0;
    }
    double n = 0.0;
    double entries = 0.0;
    const std::int64_t end = in.row_offsets[i + 1];
    for (std::int64_t h = in.row_offsets[i]; h < end; ++h) {
        const std::int64_t size = in.map_offsets[h + 1] - in.map_offsets[h];
        if ((in.hit_valid == nullptr || in.hit_valid[h] != 0) && size > 0) {
            n += 1.0;
            entries += static_cast<double>(size);
        }
    }
    const double k = static_cast<double>(r);
    const double base = 1.0 + static_cast<double>(end - in.row_offsets[i]);
    if (n < k) {
        return base;
    }
    // log C(n, k) by its product, at most n terms as the walk above (std::lgamma writes
    // the global signgam: a race between callers)
    double log_combinations = 0.0;
    const double terms = std::min(k, n - k);
    for (double j = 0.0; j < terms; j += 1.0) {
        log_combinations += std::log((n - j) / (j + 1.0));
    }
    const double log_tuples = log_combinations + k * std::log(entries / n);
    return base + std::exp(std::min(log_combinations, 600.0)) * k
           + std::exp(std::min(log_tuples, 600.0));
}

// The rows [first, last) of a batch: the hit-level arrays are indexed by slot, so they
// stay as they are.
HitsBatch rows_of(const HitsBatch &batch, std::size_t first, std::size_t last) {
    HitsBatch part = batch;
    part.rows = last - first;
    part.row_offsets = batch.row_offsets + first;
    part.row_valid = batch.row_valid != nullptr ? batch.row_valid + first : nullptr;
    return part;
}

// The sizes of a part's result that one batch's 32-bit offsets count.
struct PartSize {
    std::size_t hits = 0;
    std::size_t key_bytes = 0;
};

// One thread's result is one batch, whose offsets are 32-bit: past them it fails as it
// fills. The parts are batches of their own, but the call fails alike, whatever the
// thread count.
bool one_batch_overflows(const std::vector<PartSize> &parts, std::size_t count) {
    constexpr std::size_t max_offset = std::numeric_limits<std::int32_t>::max();
    std::size_t hits = 0;
    std::size_t key_bytes = 0;
    for (std::size_t p = 0; p < count; ++p) {
        hits += parts[p].hits;
        key_bytes += parts[p].key_bytes;
    }
    return hits > max_offset || key_bytes > max_offset;
}

[[noreturn]] void throw_one_batch_overflow() {
    throw std::length_error("combine_best: the result of one batch exceeds 2^31 - 1 "
                            "hits or key bytes; use smaller batches");
}

} // namespace

Split split_by_cost(const std::vector<double> &costs, unsigned threads) {
    Split split;
    const std::size_t n = costs.size();
    const double total = std::accumulate(costs.begin(), costs.end(), 0.0);
    const double affordable = std::floor(total / least_cost_per_thread);
    split.threads = static_cast<unsigned>(
        std::clamp<double>(std::min<double>(threads, affordable), 1.0, static_cast<double>(std::max<std::size_t>(n, 1))));
    if (split.threads <= 1) {
        split.parts.push_back({0, n, total});
        return split;
    }
    // Parts of about the mean cost of the parts still to make; an item heavier than that
    // stands alone, so that it doesn't drag its light neighbours into its part.
    std::size_t left = std::min<std::size_t>(n, std::size_t{split.threads} * parts_per_thread);
    double rest = total;
    double target = rest / static_cast<double>(left);
    std::size_t first = 0;
    double cost = 0.0;
    const auto close = [&](std::size_t last) {
        split.parts.push_back({first, last, cost});
        rest -= cost;
        left = std::max<std::size_t>(1, left - 1);
        target = rest / static_cast<double>(left);
        first = last;
        cost = 0.0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (i > first && costs[i] >= target) {
            close(i);
        }
        cost += costs[i];
        if (cost >= target || i + 1 == n) {
            close(i + 1);
        }
    }
    split.threads = static_cast<unsigned>(std::min<std::size_t>(split.threads, split.parts.size()));
    return split;
}

namespace {

template <typename T>
void gather_values(const CarriedColumn &column, const std::vector<std::int64_t> &rows,
                   std::int64_t first_row, std::uint8_t *out, StopCheck &stop) {
    const std::int64_t base = column.offset - first_row;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        T value;
        std::memcpy(&value, column.values + static_cast<std::size_t>(base + rows[k]) * sizeof(T),
                    sizeof(T));
        std::memcpy(out + k * sizeof(T), &value, sizeof(T));
        if ((k & 0xffff) == 0xffff) {
            stop.done(0x10000);
        }
    }
}

bool bit_at(const std::uint8_t *bits, std::int64_t at) {
    return ((bits[at >> 3] >> (at & 7)) & 1) != 0;
}

void set_bit(std::vector<std::uint8_t> &bits, std::size_t at) {
    bits[at >> 3] = static_cast<std::uint8_t>(bits[at >> 3] | (1u << (at & 7)));
}

} // namespace

CarriedValues carried_storage(const CarriedColumn &column, std::size_t rows) {
    CarriedValues storage;
    storage.values.reserve(column.width_bits == 1 ? (rows + 7) / 8 : rows * (column.width_bits / 8));
    if (column.validity != nullptr) {
        storage.validity.reserve((rows + 7) / 8);
    }
    return storage;
}

CarriedValues gather_carried(const CarriedColumn &column, const std::vector<std::int64_t> &rows,
                             std::int64_t first_row, StopCheck &stop, CarriedValues storage) {
    CarriedValues out = std::move(storage);
    out.nulls = 0;
    const std::size_t n = rows.size();
    const std::int64_t base = column.offset - first_row;
    if (column.width_bits == 1) {
        out.values.assign((n + 7) / 8, 0);
        for (std::size_t k = 0; k < n; ++k) {
            if (bit_at(column.values, base + rows[k])) {
                set_bit(out.values, k);
            }
        }
    } else {
        out.values.resize(n * (column.width_bits / 8));
        switch (column.width_bits) {
        case 8:
            gather_values<std::uint8_t>(column, rows, first_row, out.values.data(), stop);
            break;
        case 16:
            gather_values<std::uint16_t>(column, rows, first_row, out.values.data(), stop);
            break;
        case 32:
            gather_values<std::uint32_t>(column, rows, first_row, out.values.data(), stop);
            break;
        case 64:
            gather_values<std::uint64_t>(column, rows, first_row, out.values.data(), stop);
            break;
        default:
            throw std::logic_error("brumel_arrow: a carried column of "
                                   + std::to_string(column.width_bits) + "-bit values");
        }
    }
    if (column.validity != nullptr) {
        std::vector<std::uint8_t> bits = std::move(out.validity);
        out.validity.clear();
        bits.assign((n + 7) / 8, 0);
        for (std::size_t k = 0; k < n; ++k) {
            if (bit_at(column.validity, base + rows[k])) {
                set_bit(bits, k);
            } else {
                ++out.nulls;
            }
        }
        if (out.nulls != 0) {
            out.validity = std::move(bits);
        }
    }
    stop.done(n);
    return out;
}

std::vector<BestTuples> combine_best_parallel(const HitsBatch &batch, std::int64_t first_row,
                                              const BestOptions &options, unsigned threads,
                                              StopCheck &stop) {
    std::vector<std::vector<CarriedValues>> none;
    return combine_best_parallel(batch, first_row, options, threads, stop, {}, none);
}

namespace {

// The parts' results kept as they are, for the callers that take them whole.
class KeptParts final : public PartResults {
public:
    KeptParts(std::vector<BestTuples> &rows, std::vector<std::vector<CarriedValues>> &carried)
        : rows_(rows), carried_(carried) {}

    void begin(std::size_t parts) override {
        rows_.resize(parts);
        carried_.resize(parts);
    }

    void take(std::size_t part, BestTuples &&rows, std::vector<CarriedValues> &&carried) override {
        rows_[part] = std::move(rows);
        carried_[part] = std::move(carried);
    }

private:
    std::vector<BestTuples> &rows_;
    std::vector<std::vector<CarriedValues>> &carried_;
};

} // namespace

std::vector<BestTuples> combine_best_parallel(const HitsBatch &batch, std::int64_t first_row,
                                              const BestOptions &options, unsigned threads,
                                              StopCheck &stop,
                                              const std::vector<CarriedColumn> &columns,
                                              std::vector<std::vector<CarriedValues>> &carried) {
    std::vector<BestTuples> out;
    carried.clear();
    KeptParts kept(out, carried);
    combine_best_parallel(batch, first_row, options, threads, stop, columns, kept);
    return out;
}

void combine_best_parallel(const HitsBatch &batch, std::int64_t first_row,
                           const BestOptions &options, unsigned threads, StopCheck &stop,
                           const std::vector<CarriedColumn> &columns, PartResults &results) {
    // A part's carried values, on its own thread while its rows are still in cache, into
    // the storage the calling thread reserved (or none).
    const auto carry = [&](const BestTuples &part, std::vector<CarriedValues> &values,
                           StopCheck &part_stop) {
        values.resize(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            values[c] = gather_carried(columns[c], part.row, first_row, part_stop,
                                       std::move(values[c]));
        }
    };
    if (threads <= 1 || batch.rows < 2) {
        results.begin(1);
        BestTuples rows = combine_best(batch, first_row, options, stop);
        std::vector<CarriedValues> values;
        carry(rows, values, stop);
        results.take(0, std::move(rows), std::move(values));
        return;
    }
    std::vector<double> costs(batch.rows);
    for (std::size_t i = 0; i < batch.rows; ++i) {
        costs[i] = row_cost(batch, i, options.r);
    }
    const Split split = split_by_cost(costs, threads);
    std::vector<std::vector<CarriedValues>> carried(split.parts.size());
    // Each part's result storage, where its row count is known, is reserved here: what the
    // calling thread allocates comes back from the allocator at the next call, where what
    // a thread started for the call allocates is given back to the system when freed, and
    // faulted in afresh, page by page, every call.
    std::vector<BestStorage> storage;
    storage.reserve(split.parts.size());
    for (std::size_t p = 0; p < split.parts.size(); ++p) {
        const Split::Part &part = split.parts[p];
        storage.push_back(best_storage(rows_of(batch, part.first, part.last), options));
        if (storage.back().rows != 0) {
            for (const CarriedColumn &column : columns) {
                carried[p].push_back(carried_storage(column, storage.back().rows));
            }
        }
    }
    results.begin(split.parts.size());
    std::vector<PartSize> sizes(split.parts.size());        // each by its part's thread
    std::vector<std::uint8_t> failed(split.parts.size(), 0); // likewise
    try {
        run_parts(split, stop, [&](std::size_t p, StopCheck &part_stop) {
            const Split::Part &part = split.parts[p];
            try {
                const std::int64_t part_first_row = first_row + static_cast<std::int64_t>(part.first);
                BestTuples rows = combine_best(rows_of(batch, part.first, part.last),
                                               part_first_row, options, part_stop,
                                               std::move(storage[p]));
                carry(rows, carried[p], part_stop);
                sizes[p] = {rows.comb.size(), rows.key_bytes.size()};
                results.take(p, std::move(rows), std::move(carried[p]));
            } catch (const Abandoned &) {
                throw;
            } catch (...) {
                failed[p] = 1;
                throw;
            }
        });
    } catch (...) {
        // One thread would have overflowed in the parts before the failing one, if they
        // hold too much.
        const auto first = static_cast<std::size_t>(
            std::find(failed.begin(), failed.end(), 1) - failed.begin());
        if (first < failed.size() && one_batch_overflows(sizes, first)) {
            throw_one_batch_overflow();
        }
        throw;
    }
    if (one_batch_overflows(sizes, sizes.size())) {
        throw_one_batch_overflow();
    }
}

std::vector<std::uint8_t> filter_duphits_kept_parallel(const TimedRows &rows,
                                                       const std::uint64_t *seed,
                                                       unsigned threads, StopCheck &stop) {
    // The device is read first, as the one-thread filter does, also for no rows.
    const std::uint64_t call_seed = seed != nullptr ? *seed : read_random_device();
    RowGroups groups = row_groups(rows, stop);
    const std::size_t group_count = groups.starts.size() - 1;
    std::vector<double> costs(group_count);
    for (std::size_t g = 0; g < group_count; ++g) {
        double cost = 0.0;
        for (std::size_t v = groups.starts[g]; v < groups.starts[g + 1]; ++v) {
            const std::size_t i = groups.order[v];
            cost += 4.0 + static_cast<double>(rows.t_offsets[i + 1] - rows.t_offsets[i]);
        }
        costs[g] = cost;
    }
    const Split split = split_by_cost(costs, threads);
    std::vector<std::uint8_t> kept(rows.rows, 0);
    run_parts(split, stop, [&](std::size_t p, StopCheck &part_stop) {
        const Split::Part &part = split.parts[p];
        keep_groups(rows, groups, part.first, part.last, call_seed, kept.data(), part_stop);
    });
    return kept;
}

} // namespace velmor::columns
