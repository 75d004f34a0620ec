/*
 * Reduces batches of hits held as flat column arrays with offsets, in two independent passes.
 * combine_best walks the rows through one BatchCombiner, which gathers a row's usable hits into
 * tables, checks the size limits, visits each choice of r hits, and appends the tuple with the
 * least square sum to the output columns. filter_duphits_kept groups rows by their row value,
 * shuffles each group and keeps a row only when it shares no time with one already kept. The
 * combiner's tables are valid for one row at a time, so gather must run before the checks and the
 * search. Both passes report their work to a StopCheck as they go.
 */
#include "brumel_columns.hpp"

#include "brumel_combinations.hpp"
#include "brumel_random.hpp"
#include "brumel_tuple.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace velmor::columns {

namespace {

struct Analysis {
    double pz;
    double px;
    double py;
    double ke;
};

struct Momentum {
    double pz;
    double px;
    double py;
};

// A hit that takes part, with its entries at [first, first + size) of the row's tables.
struct Participant {
    std::int32_t position; // in the row's hits
    double t;
    bool has_flag;
    // Meaningful only when has_flag is true; it stays 0 otherwise.
    std::int32_t flag;
    // Indexes parts_, firsts_ and keys_ alike, since the three tables run in parallel.
    std::size_t first;
    std::size_t size;
    bool comma; // a key holds a comma: joined keys of a combination may collide
};

constexpr std::uint64_t max_tuples = std::numeric_limits<std::int32_t>::max();
// Comb and key offsets are written as int32, so this is the largest size they can express.
constexpr std::size_t max_offset = std::numeric_limits<std::int32_t>::max();

// Beyond this many entries a map's duplicate keys are found by hashing.
constexpr std::size_t linear_key_search = 16;

// The state of one combine_best call: the tables of the row at hand, reused row by row.
// Nothing is sized by r before a row holds r hits that take part.
class BatchCombiner {
public:
    // Keeps references to batch, out and stop and the white list pointer, so all of them must
    // outlive the combiner. r must be at least 1, because the search reads positions_[0];
    // combine_best checks that first.
    BatchCombiner(const HitsBatch &batch, std::int32_t r, const WhiteList *white_list,
                  BestTuples &out, StopCheck &stop)
        : in_(batch), r_(static_cast<std::size_t>(r)), white_list_(white_list), out_(out),
          stop_(stop) {}

    // Here i indexes the batch, while row_number is what goes into the result and the error
    // messages. Both checks come before the first combination, so an oversized row fails before it
    // adds any output.
    void row(std::size_t i, std::int64_t row_number) {
        stop_.done(1);
        gather(i);
        const std::size_t n = hits_.size();
        // Too few hits give no result rows. The return also keeps n - r_ below from wrapping
        // around and the partial sort in check_tuple_count within its range.
        if (r_ > n) {
            return;
        }
        check_tuple_count(row_number);
        check_combination_count(row_number);
        positions_.resize(r_);
        digits_.resize(r_);
        best_digits_.resize(r_);
        current_.resize(r_);
        std::iota(positions_.begin(), positions_.end(), std::size_t{0});
        while (true) {
            combination(row_number);
            // Steps to the next combination in lexicographic order by finding the rightmost
            // position not yet at its limit, n - r + index. With n = 4 and r = 2 the limits are 2
            // and 3, so after (0, 3) the first position moves to 1 and the second restarts at 2,
            // giving (1, 2). After (2, 3), j reaches 0 and the row is done.
            std::size_t j = r_;
            while (j > 0 && positions_[j - 1] == n - r_ + (j - 1)) {
                --j;
            }
            if (j == 0) {
                break;
            }
            ++positions_[j - 1];
            for (std::size_t l = j; l < r_; ++l) {
                positions_[l] = positions_[l - 1] + 1;
            }
        }
    }

private:
    // Refills the row's tables, keeping their capacity. A null row leaves them empty, which row()
    // then treats as having too few hits.
    void gather(std::size_t i) {
        hits_.clear();
        parts_.clear();
        firsts_.clear();
        keys_.clear();
        if (in_.row_valid != nullptr && in_.row_valid[i] == 0) {
            return;
        }
        const std::int64_t begin = in_.row_offsets[i];
        const std::int64_t end = in_.row_offsets[i + 1];
        // Checked before the loop because positions are stored as int32.
        if (end - begin > std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("combine_best: a row holds more than 2147483647 hits");
        }
        for (std::int64_t h = begin; h < end; ++h) {
            stop_.done(1);
            if (in_.hit_valid != nullptr && in_.hit_valid[h] == 0) {
                continue;
            }
            const std::int64_t e0 = in_.map_offsets[h];
            const std::int64_t e1 = in_.map_offsets[h + 1];
            // A hit with an empty map can supply no tuple entry, so it is left out. This also
            // guarantees that each participant's size is at least 1.
            if (e0 >= e1) {
                continue;
            }
            // The position counts from the start of the row and includes skipped hits, so it still
            // points into the row's original list. The first index is taken before add_entries
            // appends anything.
            Participant hit{static_cast<std::int32_t>(h - begin), in_.t[h], false, 0,
                            parts_.size(), 0, false};
            if (in_.flag != nullptr && (in_.flag_valid == nullptr || in_.flag_valid[h] != 0)) {
                hit.has_flag = true;
                hit.flag = in_.flag[h];
            }
            // Must precede the push_back, which stores a copy: add_entries fills in size and
            // comma.
            add_entries(hit, e0, e1);
            hits_.push_back(hit);
        }
    }

    // A map with a repeated key reads as a dict built from its pairs would: the
    // first place, the last value.
    void add_entries(Participant &hit, std::int64_t e0, std::int64_t e1) {
        const bool hashed = static_cast<std::size_t>(e1 - e0) > linear_key_search;
        if (hashed) {
            key_index_.clear();
        }
        for (std::int64_t e = e0; e < e1; ++e) {
            // A view into the batch's key bytes, not a copy, so the batch must stay unchanged
            // while the tables are in use.
            const std::string_view key(in_.key_bytes + in_.key_offsets[e],
                                       static_cast<std::size_t>(in_.key_offsets[e + 1]
                                                                - in_.key_offsets[e]));
            const Analysis part{in_.pz[e], in_.px[e], in_.py[e], in_.ke[e]};
            std::size_t at = keys_.size();
            if (hashed) {
                // try_emplace stores the next free index only for a new key and otherwise returns
                // the earlier one, so at == keys_.size() means new on both search paths. The pairs
                // a:1, b:2, a:3 end as keys a, b with values 3, 2.
                at = key_index_.try_emplace(key, keys_.size()).first->second;
            } else {
                for (std::size_t k = hit.first; k < keys_.size(); ++k) {
                    if (keys_[k] == key) {
                        at = k;
                        break;
                    }
                }
            }
            if (at == keys_.size()) {
                keys_.push_back(key);
                parts_.push_back(part);
                hit.comma = hit.comma || key.find(',') != std::string_view::npos;
            } else {
                parts_[at] = part;
            }
            stop_.done(1);
        }
        hit.size = keys_.size() - hit.first;
        // Runs only after the whole map is read, since a repeated key may replace an earlier part
        // until then.
        for (std::size_t k = hit.first; k < keys_.size(); ++k) {
            // The running sum after the first hit of a tuple, from +0.0.
            Analysis first{+0.0, +0.0, +0.0, +0.0};
            add_analysis(first, parts_[k]);
            firsts_.push_back(first);
        }
    }

    // The largest combination holds the r largest maps.
    void check_tuple_count(std::int64_t row_number) {
        sizes_.clear();
        for (const Participant &hit : hits_) {
            sizes_.push_back(hit.size);
        }
        std::partial_sort(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(r_),
                          sizes_.end(), std::greater<>());
        // The factor so far fits in 64 bits whenever the loop multiplies, so 128 bits can't
        // overflow. As no size is 0, the product never shrinks and stopping early is sound. Sizes
        // 2, 5, 3 with r = 2 give 5 * 3 = 15.
        unsigned __int128 product = 1;
        bool beyond_64_bits = false;
        for (std::size_t j = 0; j < r_ && !beyond_64_bits; ++j) {
            product *= sizes_[j];
            beyond_64_bits = product > std::numeric_limits<std::uint64_t>::max();
        }
        if (product > max_tuples) {
            const std::string count =
                beyond_64_bits
                    ? "more than " + std::to_string(std::numeric_limits<std::uint64_t>::max())
                    : std::to_string(static_cast<std::uint64_t>(product));
            throw std::length_error("combine_best: row " + std::to_string(row_number)
                                    + ": a combination of " + std::to_string(r_)
                                    + " of these hits has " + count
                                    + " hypothesis tuples; at most "
                                    + std::to_string(max_tuples) + " are supported");
        }
    }

    // One result batch holds at most max_offset hits in its comb lists, and a row
    // per combination: a row with more fails before its work, even when the white
    // list would keep none of them.
    void check_combination_count(std::int64_t row_number) const {
        const std::uint64_t count = combination_count(hits_.size(), r_);
        // The limit is on hits, not combinations, and the wider type keeps the multiplication from
        // wrapping. For example, 2000 hits with r = 3 give 1331334000 combinations, which need
        // 3994002000 comb entries and are refused.
        if (static_cast<unsigned __int128>(count) * r_ > max_offset) {
            const std::string figure =
                count == std::numeric_limits<std::uint64_t>::max()
                    ? "more than " + std::to_string(count)
                    : std::to_string(count);
            throw std::length_error("combine_best: row " + std::to_string(row_number) + ": r = "
                                    + std::to_string(r_) + " over " + std::to_string(hits_.size())
                                    + " hits gives " + figure
                                    + " combinations; one result holds at most "
                                    + std::to_string(max_offset) + " hits, "
                                    + std::to_string(max_offset / r_) + " combinations of "
                                    + std::to_string(r_));
        }
    }

    // Whether digits 1.. advanced; the first hit's digit runs fastest, in the inner loop.
    bool advance_later_digits() {
        // Works like an odometer: a digit that reaches its hit's size returns to 0 and carries
        // into the next. With later sizes 2 and 3 the digits run (0,0), (1,0), (0,1), (1,1),
        // (0,2), (1,2), then wrap to zeros and answer false. With r = 1 there is nothing to
        // advance. current_ is updated together with the digits because the sums read only the
        // pointers.
        for (std::size_t j = 1; j < r_; ++j) {
            const Participant &hit = hits_[positions_[j]];
            if (++digits_[j] < hit.size) {
                current_[j] = &parts_[hit.first + digits_[j]];
                return true;
            }
            digits_[j] = 0;
            current_[j] = &parts_[hit.first];
        }
        return false;
    }

    // Reads the later hits through current_, so the caller must point it at the wanted tuple
    // first. The additions run in hit order, as in tuple_square_sum.
    Analysis tuple_sum(std::size_t d0) const {
        Analysis sum = firsts_[hits_[positions_[0]].first + d0];
        for (std::size_t j = 1; j < r_; ++j) {
            add_analysis(sum, *current_[j]);
        }
        return sum;
    }

    // The square sum of a tuple, summing the momentum only: the kept tuple's ke is
    // summed once, in emit.
    double tuple_square_sum(const Analysis &first) const {
        Momentum sum{first.pz, first.px, first.py};
        for (std::size_t j = 1; j < r_; ++j) {
            add_momentum(sum, *current_[j]);
        }
        return square_sum(sum);
    }

    // Leaves its result in joined_, overwriting the previous key.
    void join_keys(const std::vector<std::size_t> &digits) {
        joined_.clear();
        for (std::size_t j = 0; j < r_; ++j) {
            append_to_joined_key(joined_, keys_[hits_[positions_[j]].first + digits[j]]);
        }
        finish_joined_key(joined_);
    }

    // Tries every tuple of the hits at positions_ and emits at most one result, or none when the
    // white list rejects all keys.
    void combination(std::int64_t row_number) {
        bool comma = false;
        for (std::size_t j = 0; j < r_; ++j) {
            const Participant &hit = hits_[positions_[j]];
            comma = comma || hit.comma;
            digits_[j] = 0;
            current_[j] = &parts_[hit.first];
        }
        // Keys are joined per tuple only where a white list asks or two joined keys may
        // be equal (the first tuple stays); otherwise every tuple's key is distinct.
        const bool by_key = comma || white_list_ != nullptr;
        // Collisions matter only within one combination, so the set starts empty for each. For
        // instance, "a,b" with "c" and "a" with "b,c" can read the same once joined.
        if (comma) {
            seen_.clear();
        }
        const std::size_t first_size = hits_[positions_[0]].size;
        const Analysis *firsts = &firsts_[hits_[positions_[0]].first];
        bool chosen = false;
        double least = 0.0;
        do {
            for (std::size_t d0 = 0; d0 < first_size; ++d0) {
                if (by_key) {
                    digits_[0] = d0;
                    join_keys(digits_);
                    if (comma && !seen_.insert(joined_).second) {
                        continue;
                    }
                    if (white_list_ != nullptr && white_list_->count(joined_) == 0) {
                        continue;
                    }
                }
                const double sqsum = tuple_square_sum(firsts[d0]);
                if (!chosen || sqsum < least) { // strict: ties and a leading NaN stay
                    chosen = true;
                    least = sqsum;
                    best_digits_ = digits_;
                    // Set from d0 because digits_[0] is kept current only when keys are joined.
                    best_digits_[0] = d0;
                }
            }
            stop_.done(first_size);
        } while (advance_later_digits());
        if (chosen) {
            emit(row_number);
        }
    }

    // Appends one result to every output column. The search has moved digits_ and current_ past
    // the chosen tuple, so both are restored from best_digits_ before summing; joined_ is rebuilt
    // for the same reason.
    void emit(std::int64_t row_number) {
        for (std::size_t j = 0; j < r_; ++j) {
            const Participant &hit = hits_[positions_[j]];
            digits_[j] = best_digits_[j];
            current_[j] = &parts_[hit.first + best_digits_[j]];
        }
        const Analysis sum = tuple_sum(best_digits_[0]);
        join_keys(best_digits_);

        bool has_flag = false;
        std::int32_t flag = 0;
        for (std::size_t j = 0; j < r_; ++j) {
            const Participant &hit = hits_[positions_[j]];
            out_.comb.push_back(hit.position);
            out_.t.push_back(hit.t);
            // Takes the largest flag among the hits that have one. Testing has_flag first lets a
            // lone flag of -3 win over the initial 0.
            if (hit.has_flag && (!has_flag || hit.flag > flag)) {
                has_flag = true;
                flag = hit.flag;
            }
        }
        out_.key_bytes += joined_;
        // Comes before the casts to int32 below. The columns are uneven if this throws, but
        // combine_best owns them and the exception discards them.
        if (out_.comb.size() > max_offset || out_.key_bytes.size() > max_offset) {
            throw std::length_error("combine_best: the result of one batch exceeds 2^31 - 1 "
                                    "hits or key bytes; use smaller batches");
        }
        out_.comb_offsets.push_back(static_cast<std::int32_t>(out_.comb.size()));
        out_.key_offsets.push_back(static_cast<std::int32_t>(out_.key_bytes.size()));
        out_.row.push_back(row_number);
        out_.pz.push_back(sum.pz);
        out_.px.push_back(sum.px);
        out_.py.push_back(sum.py);
        out_.ke.push_back(sum.ke);

        // The bitmap holds one bit per result, lowest bit first, and gains a byte at slots 0, 8,
        // 16 and so on, so back() is the slot's own byte. Slot 10 sets bit 2 of the second byte,
        // adding 4. A result without a flag stores 0 with its bit clear.
        const std::size_t slot = out_.flag.size();
        out_.flag.push_back(flag);
        if (slot % 8 == 0) {
            out_.flag_bitmap.push_back(0);
        }
        if (has_flag) {
            out_.flag_bitmap.back() |= static_cast<std::uint8_t>(1u << (slot % 8));
        } else {
            ++out_.flag_nulls;
        }
    }

    const HitsBatch &in_;
    const std::size_t r_;
    const WhiteList *white_list_;
    BestTuples &out_;
    StopCheck &stop_;

    std::vector<Participant> hits_;
    std::vector<Analysis> parts_;
    std::vector<Analysis> firsts_;
    std::vector<std::string_view> keys_;
    std::unordered_map<std::string_view, std::size_t> key_index_;
    std::vector<std::size_t> sizes_;
    std::vector<std::size_t> positions_;
    std::vector<std::size_t> digits_;
    std::vector<std::size_t> best_digits_;
    // Points into parts_, so it is valid only until gather next changes that table.
    std::vector<const Analysis *> current_;
    std::string joined_;
    std::unordered_set<std::string> seen_;
};

// The times a group's kept rows used: a short list, a hash set once it grows.
class UsedTimes {
public:
    // Compares by value, so a NaN would not be found; the caller leaves those out.
    bool contains(double t) const {
        return large_ ? many_.count(t) != 0 : std::find(few_.begin(), few_.end(), t) != few_.end();
    }

    void insert(double t) {
        if (large_) {
            many_.insert(t);
            return;
        }
        few_.push_back(t);
        // The 33rd time copies the whole list into the set. From then on the list is neither read
        // nor extended until clear().
        if (few_.size() > 32) {
            many_.insert(few_.begin(), few_.end());
            large_ = true;
        }
    }

    void clear() {
        few_.clear();
        many_.clear();
        large_ = false;
    }

private:
    std::vector<double> few_;
    std::unordered_set<double> many_;
    bool large_ = false;
};

} // namespace

// Results follow input row order and, within a row, the lexicographic order of the combinations.
// first_row is added to the batch index, so numbering can continue across batches.
BestTuples combine_best(const HitsBatch &batch, std::int64_t first_row, std::int32_t r,
                        const WhiteList *white_list, StopCheck &stop) {
    if (r < 1) {
        throw std::invalid_argument("combine_best: r must be at least 1, got "
                                    + std::to_string(r));
    }
    BestTuples out;
    BatchCombiner combiner(batch, r, white_list, out, stop);
    for (std::size_t i = 0; i < batch.rows; ++i) {
        combiner.row(i, first_row + static_cast<std::int64_t>(i));
    }
    return out;
}

// Returns one byte per input row, at its input position: 1 for kept, 0 for dropped. Which of
// several clashing rows survives depends on the shuffle.
std::vector<std::uint8_t> filter_duphits_kept(const TimedRows &in, StopCheck &stop) {
    const std::size_t n = in.rows;
    // A fresh generator at every call, seeded by one read of the device as the
    // record path's filter is; throws std::runtime_error when the device can't be used.
    LazyMt19937 generator(read_random_device());

    // Rows of one value visited together; a stable order keeps input order inside.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!std::is_sorted(in.row, in.row + n)) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            stop.done(1);
            return in.row[a] < in.row[b];
        });
    }

    std::vector<std::uint8_t> kept(n, 0);
    UsedTimes used;
    for (std::size_t begin = 0; begin < n;) {
        std::size_t end = begin + 1;
        while (end < n && in.row[order[end]] == in.row[order[begin]]) {
            ++end;
        }
        // A Fisher-Yates shuffle: swapping element k with a uniform pick from 0 to k makes each
        // order of the group equally likely. A group of one draws no number.
        for (std::size_t k = 1; k < end - begin; ++k) {
            std::uniform_int_distribution<std::size_t> pick(0, k);
            std::swap(order[begin + k], order[begin + pick(generator)]);
            stop.done(1);
        }
        used.clear();
        // Greedy in shuffled order. Visiting times {1, 2}, {2, 3}, {3} keeps the first, drops the
        // second and keeps the third, because a dropped row's times aren't recorded. Visiting {2,
        // 3} first would keep that row alone.
        for (std::size_t v = begin; v < end; ++v) {
            const std::size_t i = order[v];
            stop.done(1);
            if (in.t_list_valid != nullptr && in.t_list_valid[i] == 0) {
                kept[i] = 1; // no times: nothing to clash with
                continue;
            }
            const std::int64_t t0 = in.t_offsets[i];
            const std::int64_t t1 = in.t_offsets[i + 1];
            // A null or NaN time matches nothing; + 0.0 makes -0.0 the time +0.0.
            auto usable = [&](std::int64_t k) {
                return (in.t_valid == nullptr || in.t_valid[k] != 0) && !std::isnan(in.t[k]);
            };
            bool clash = false;
            for (std::int64_t k = t0; k < t1 && !clash; ++k) {
                clash = usable(k) && used.contains(in.t[k] + 0.0);
                stop.done(1);
            }
            if (clash) {
                continue;
            }
            kept[i] = 1;
            // Times are recorded only after the whole list has passed the check, so a time
            // repeated within one row doesn't clash with itself.
            for (std::int64_t k = t0; k < t1; ++k) {
                if (usable(k)) {
                    used.insert(in.t[k] + 0.0);
                }
                stop.done(1);
            }
        }
        begin = end;
    }
    return kept;
}

} // namespace velmor::columns
