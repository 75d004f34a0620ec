// The AVX2 copy of the tuple search (brumel_columns_levels.hpp) passes 32-byte vectors only
// between functions inlined into it: no call crosses the ABI the warning is about.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "brumel_columns.hpp"

#include "brumel.hpp"
#include "brumel_columns_levels.hpp"
#include "brumel_columns_output.hpp"
#include "brumel_columns_rows.hpp"
#include "brumel_columns_search.hpp"
#include "brumel_combinations.hpp"
#include "brumel_filter_walk.hpp"
#include "brumel_random.hpp"
#include "brumel_tuple.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmor::columns {

namespace {

// A row's counts checked before its work: its tuples and its combinations must fit a
// result. Skipped where they plainly do, as most rows do.
struct RowCountChecks {
    // The largest combination holds the r largest maps.
    void tuples(const RowHits<AnalyzedHit> &row, std::size_t r, std::int64_t row_number) {
        // The common case: even r of the largest map stay within the limit.
        constexpr std::uint64_t limit = max_tuples_per_combination;
        const std::uint64_t largest = std::min<std::uint64_t>(row.largest_map_, limit + 1);
        std::uint64_t bound = largest;
        for (std::size_t j = 1; j < r && bound <= limit && largest > 1; ++j) {
            bound *= largest; // below 2^62
        }
        if (bound <= limit) {
            return;
        }
        sizes_.clear();
        for (const Participant &hit : row.hits_) {
            sizes_.push_back(hit.size);
        }
        velmor::check_tuple_count(sizes_, r, [&] {
            return "combine_best: row " + std::to_string(row_number);
        });
    }

    // One result batch holds at most max_offset hits in its comb lists, and a row
    // per combination: a row with more fails before its work, even when the white
    // list would keep none of them.
    void combinations(std::size_t hits, std::size_t r, std::int64_t row_number) {
        if (hits == checked_hits_) { // rows of equal hit counts are common
            return;
        }
        const std::uint64_t count = combination_count(hits, r);
        if (static_cast<unsigned __int128>(count) * r <= max_offset) {
            checked_hits_ = hits;
        } else {
            const std::string figure =
                count == std::numeric_limits<std::uint64_t>::max()
                    ? "more than " + std::to_string(count)
                    : std::to_string(count);
            throw std::length_error("combine_best: row " + std::to_string(row_number) + ": r = "
                                    + std::to_string(r) + " over " + std::to_string(hits)
                                    + " hits gives " + figure
                                    + " combinations; one result holds at most "
                                    + std::to_string(max_offset) + " hits, "
                                    + std::to_string(max_offset / r) + " combinations of "
                                    + std::to_string(r));
        }
    }

private:
    std::vector<std::size_t> sizes_;
    std::size_t checked_hits_ = 0; // a hit count whose combinations fit a result (0: none yet)
};

// The state of one combine_best call: the tables of the row at hand, reused row by row.
// Nothing is sized by r before a row holds r hits that take part. The row's hits are a
// base, not a member, so that the loops over them read them as directly as their own.
class BatchCombiner : private RowHits<AnalyzedHit> {
public:
    BatchCombiner(const HitsBatch &batch, const BestOptions &options, std::size_t rows,
                  BestTuples &out, StopCheck &stop)
        : RowHits(batch, stop), r_(static_cast<std::size_t>(options.r)),
          white_list_(options.white_list), cut_(options.max_square_sum.has_value()),
          max_square_sum_(options.max_square_sum.value_or(0.0)), wide_(has_avx2()),
          writer_(out, batch, options.hit_values, r_, rows), keyed_{options.white_list, {}, {}} {}

    BatchCombiner(const BatchCombiner &) = delete; // any_size_ refers to its own members

    void row(std::size_t i, std::int64_t row_number) {
        stop_.done(1);
        gather(i);
        const std::size_t n = hits_.size();
        if (r_ > n) {
            return;
        }
        checks_.tuples(*this, r_, row_number);
        checks_.combinations(n, r_, row_number);
        positions_.resize(r_);
        digits_.resize(r_);
        best_digits_.resize(r_);
        current_.resize(r_);
        levels_.levels.size_for(r_);
        switch (r_) { // the loops over the hits of a tuple unrolled for small r
        case 1:
            combinations<1>(row_number);
            break;
        case 2:
            combinations<2>(row_number);
            break;
        case 3:
            combinations<3>(row_number);
            break;
        case 4:
            combinations<4>(row_number);
            break;
        default:
            combinations<0>(row_number);
        }
    }

    // The result's columns cut to its rows.
    void finish() { writer_.finish(); }

private:
    // r, known at compile time for R != 0.
    template <std::size_t R>
    std::size_t hits_per_tuple() const {
        return R != 0 ? R : r_;
    }

    // The combination at hand, as the searches step it.
    template <std::size_t R>
    CombinationAt<R> at() {
        return CombinationAt<R>{*this, positions_, digits_, current_, best_digits_, r_};
    }

    template <std::size_t R>
    void combinations(std::int64_t row_number) {
        const std::size_t n = hits_.size();
        levels_.levels.forget();
        if (cut_) { // the boxes of the row's hits, which drop most combinations unsearched
            hit_boxes_.resize(n);
            for (std::size_t h = 0; h < n; ++h) {
                hit_boxes_[h] = tuple_search::hit_box(&parts_[hits_[h].first], hits_[h].size);
            }
        }
        first_combination(positions_);
        while (true) {
            combination<R>(row_number);
            const std::size_t kept = next_combination(positions_, n);
            if (kept == r_) {
                break;
            }
            levels_.levels.keep(kept + 1); // level l sums positions_[0, l)
        }
    }

    template <std::size_t R>
    void combination(std::int64_t row_number) {
        // None of its tuples is below the cut: nothing to search (its keys, a white list,
        // would only keep fewer).
        if (cut_ && tuple_search::tuples_at_or_above(
                        hits_per_tuple<R>(),
                        [&](std::size_t j) -> const tuple_search::HitBox & {
                            return hit_boxes_[positions_[j]];
                        },
                        max_square_sum_)) {
            return;
        }
        bool comma = false;
        for (std::size_t j = 0; any_comma_ && j < hits_per_tuple<R>(); ++j) {
            comma = comma || hits_[positions_[j]].comma;
        }
        // Keys are joined per tuple only where a white list asks or two joined keys may
        // be equal (the first tuple stays); otherwise every tuple's key is distinct.
        const bool by_key = comma || white_list_ != nullptr;
        if (!by_key) {
            switch (levels_.best_tuple(at<R>(), cut_ ? &max_square_sum_ : nullptr, wide_)) {
            case Searched::cut:
                return;
            case Searched::kept:
                emit<R>(row_number, true);
                return;
            case Searched::not_searched:
                search_.best_tuple(any_size_, row_number);
                emit<R>(row_number, false);
                return;
            }
        }
        if (keyed_.best_tuple(at<R>(), comma)) {
            emit<R>(row_number, false);
        }
    }

    // The row of best_digits_, unless the cut drops it; `cut_decided`: the search has
    // kept it, from its least, which is this square sum of the row's sums (the same
    // additions from +0.0, in comb order): not computed again, so that the tests of the
    // cut would see the two differ.
    template <std::size_t R>
    void emit(std::int64_t row_number, bool cut_decided) {
        AnalyzedHit sum{+0.0, +0.0, +0.0, +0.0};
        for (std::size_t j = 0; j < hits_per_tuple<R>(); ++j) {
            add_analysis(sum, parts_[hits_[positions_[j]].first + best_digits_[j]]);
        }
        // the cut on the result's columns, decided before any of the row is made
        if (cut_ && !cut_decided && !(square_sum(sum) < max_square_sum_)) {
            return;
        }
        writer_.emit(row_number, sum, *this, positions_, best_digits_, hits_per_tuple<R>());
    }

    const std::size_t r_;
    const WhiteList *white_list_;
    const bool cut_; // rows only below max_square_sum_
    const double max_square_sum_;
    const bool wide_; // the AVX2 copy of the search
    LevelSearch levels_;
    BestRowWriter writer_;

    RowCountChecks checks_;
    std::vector<tuple_search::HitBox> hit_boxes_; // of the row's hits, with the cut
    std::vector<std::size_t> positions_;
    std::vector<std::size_t> digits_;
    std::vector<std::size_t> best_digits_;
    std::vector<const AnalyzedHit *> current_;
    KeyedSearch keyed_;
    TupleSearch search_;
    // The combination at hand for the search of any size: one for the call, handed over by
    // address (one built at each call costs the hot loop's registers).
    const CombinationAt<0> any_size_{*this, positions_, digits_, current_, best_digits_, r_};
};

// A result's times for the filter's walk: none for a null list, NaN for a null time.
struct ResultTimes {
    const TimedRows &in;

    std::pair<std::int64_t, std::int64_t> range(std::size_t i) const {
        if (in.t_list_valid != nullptr && in.t_list_valid[i] == 0) {
            return {0, 0};
        }
        return {in.t_offsets[i], in.t_offsets[i + 1]};
    }

    double at(std::int64_t k) const {
        return in.t_valid != nullptr && in.t_valid[k] == 0
                   ? std::numeric_limits<double>::quiet_NaN()
                   : in.t[k];
    }
};

} // namespace

BestStorage best_storage(const HitsBatch &batch, const BestOptions &options) {
    if (options.r < 1) {
        throw std::invalid_argument("combine_best: r must be at least 1, got "
                                    + std::to_string(options.r));
    }
    BestStorage storage;
    // With a white list or a cut, the rows are not known before: the storage grows.
    if (options.white_list == nullptr && !options.max_square_sum) {
        storage.rows = reserve_rows(storage.out, batch, static_cast<std::size_t>(options.r),
                                    options.hit_values);
    }
    return storage;
}

BestTuples combine_best(const HitsBatch &batch, std::int64_t first_row,
                        const BestOptions &options, StopCheck &stop) {
    return combine_best(batch, first_row, options, stop, best_storage(batch, options));
}

BestTuples combine_best(const HitsBatch &batch, std::int64_t first_row,
                        const BestOptions &options, StopCheck &stop, BestStorage storage) {
    BestTuples &out = storage.out;
    BatchCombiner combiner(batch, options, storage.rows, out, stop);
    for (std::size_t i = 0; i < batch.rows; ++i) {
        combiner.row(i, first_row + static_cast<std::int64_t>(i));
    }
    combiner.finish();
    return std::move(out);
}

RowGroups row_groups(const TimedRows &in, StopCheck &stop) {
    const std::size_t n = in.rows;
    RowGroups groups;
    // Rows of one value visited together; a stable order keeps input order inside.
    groups.order.resize(n);
    std::iota(groups.order.begin(), groups.order.end(), std::size_t{0});
    if (!std::is_sorted(in.row, in.row + n)) {
        std::stable_sort(groups.order.begin(), groups.order.end(),
                         [&](std::size_t a, std::size_t b) {
                             stop.done(1);
                             return in.row[a] < in.row[b];
                         });
    }
    for (std::size_t v = 0; v < n; ++v) {
        if (v == 0 || in.row[groups.order[v]] != in.row[groups.order[v - 1]]) {
            groups.starts.push_back(v);
        }
    }
    groups.starts.push_back(n);
    return groups;
}

void keep_groups(const TimedRows &in, RowGroups &groups, std::size_t first, std::size_t last,
                 std::uint64_t seed, std::uint8_t *kept, StopCheck &stop) {
    UsedTimes used;
    for (std::size_t g = first; g < last; ++g) {
        const std::size_t begin = groups.starts[g];
        const std::size_t end = groups.starts[g + 1];
        std::size_t *visit = groups.order.data() + begin;
        if (end - begin == 1) { // a row alone clashes with nothing: kept, no draw to make
            stop.done(1);
            kept[visit[0]] = 1;
            continue;
        }
        // The group's own generator: its order depends on the seed and its row value only,
        // not on the other groups, the batches or the threads.
        SplitMix64 generator(seed, static_cast<std::uint64_t>(in.row[visit[0]]));
        shuffle(visit, end - begin, [&](std::size_t k) {
            stop.done(1);
            return static_cast<std::size_t>(generator.up_to(k));
        });
        keep_unless_time_used(visit, end - begin, ResultTimes{in}, used,
                              [&](std::size_t i) { kept[i] = 1; }, stop);
    }
}

std::vector<std::uint8_t> filter_duphits_kept(const TimedRows &in, std::uint64_t seed,
                                              StopCheck &stop) {
    RowGroups groups = row_groups(in, stop);
    std::vector<std::uint8_t> kept(in.rows, 0);
    keep_groups(in, groups, 0, groups.starts.size() - 1, seed, kept.data(), stop);
    return kept;
}

} // namespace velmor::columns
