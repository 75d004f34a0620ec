// The AVX2 copy of the tuple search passes 32-byte vectors only between functions inlined
// into it: no call crosses the ABI the warning is about.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "brumel_columns.hpp"

#include "brumel.hpp"
#include "brumel_columns_output.hpp"
#include "brumel_columns_rows.hpp"
#include "brumel_combinations.hpp"
#include "brumel_filter_walk.hpp"
#include "brumel_random.hpp"
#include "brumel_tuple.hpp"
#include "brumel_tuple_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::columns {

namespace {

struct Momentum {
    double pz;
    double px;
    double py;
};


// The momentum sums of runs of tuples, one array per component, so that loops over them
// vectorise.
struct MomentumColumns {
    std::vector<double> pz, px, py;

    void resize(std::size_t n) {
        pz.resize(n);
        px.resize(n);
        py.resize(n);
    }
};

// How many tuples the table of first hits' sums may hold (a few hundred KiB), and how
// many square sums are reduced at once (in the first-level cache).
constexpr std::size_t max_prefix_tuples = std::size_t{1} << 14;
constexpr std::size_t squares_at_once = 1024;

// The most tuples of one combination searched without a report to the stop check (about a
// millisecond); larger ones go by blocks.
constexpr std::size_t max_tuples_between_reports = std::size_t{1} << 20;

// The scratch of BatchCombiner::best_tuple. The prefix table holds the momentum sums over
// a combination's first `hits` hits, one per digit tuple of those hits in the record
// path's order; it serves the next combinations of the same row that begin with them.
struct TupleSearch {
    MomentumColumns prefix;
    std::size_t prefix_size = 0;
    std::size_t hits = 0; // 0: no table
    std::int64_t row = 0;
    std::vector<std::size_t> positions;
    MomentumColumns later; // with more than one later hit: the sums in the making
    std::vector<double> squares;
};

// Two doubles a vector: the tuple loops compute two tuples at a time, with the arithmetic
// of brumel_tuple.hpp unchanged (each lane is one tuple's additions and products).
using Lanes = double __attribute__((vector_size(16)));
using LaneMask = long long __attribute__((vector_size(16)));

// The tuple search of brumel_tuple_search.hpp, two doubles a vector (any x86-64), and four
// with AVX2 where the processor has it: the same bits (no FMA: the copy may not use it).
tuple_search::Found least_tuple_sse2(const MomentumColumns &table, std::size_t padded,
                                     const AnalyzedHit *last, std::size_t count, double *squares,
                                     std::size_t room, const double *bound) {
    return tuple_search::least_tuple<Lanes>(table.pz.data(), table.px.data(), table.py.data(),
                                            padded, last, count, squares, room, bound);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMOR_AVX2_COPY 1
using WideLanes = double __attribute__((vector_size(32)));

__attribute__((target("avx2"))) tuple_search::Found
least_tuple_avx2(const MomentumColumns &table, std::size_t padded, const AnalyzedHit *last,
                 std::size_t count, double *squares, std::size_t room, const double *bound) {
    return tuple_search::least_tuple<WideLanes>(table.pz.data(), table.px.data(),
                                                table.py.data(), padded, last, count, squares,
                                                room, bound);
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
bool has_avx2() { return false; }
#endif

// Doubles a vector of the wider copy, and the most of either: tables are padded to it.
constexpr std::size_t widest = 4;

struct MomentumLanes {
    Lanes pz;
    Lanes px;
    Lanes py;
};

inline Lanes load_lanes(const double *p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_lanes(double *p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// a < b ? a : b: a NaN in a never replaces b.
inline double lesser(double a, double b) { return a < b ? a : b; }

inline Lanes lesser(Lanes a, Lanes b) {
#if defined(__SSE2__)
    return _mm_min_pd(a, b); // the same, lane by lane
#else
    return Lanes{lesser(a[0], b[0]), lesser(a[1], b[1])};
#endif
}

// out[i] = the square sum of momentum i, plus `last` first (one addition a component)
// when Plus; returns the least of them, NaNs passed over (+inf when there is none).
template <bool Plus>
double square_sums(const double *pz, const double *px, const double *py, const AnalyzedHit last,
                   std::size_t n, double *out) {
    constexpr double none = std::numeric_limits<double>::infinity();
    Lanes least0 = {none, none};
    Lanes least1 = least0; // two chains of comparisons, not one
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        MomentumLanes a{load_lanes(pz + i), load_lanes(px + i), load_lanes(py + i)};
        MomentumLanes b{load_lanes(pz + i + 2), load_lanes(px + i + 2), load_lanes(py + i + 2)};
        if constexpr (Plus) {
            add_momentum(a, last);
            add_momentum(b, last);
        }
        const Lanes sa = square_sum(a);
        const Lanes sb = square_sum(b);
        store_lanes(out + i, sa);
        store_lanes(out + i + 2, sb);
        least0 = lesser(sa, least0);
        least1 = lesser(sb, least1);
    }
    const Lanes both = lesser(least0, least1);
    double least = lesser(both[1], both[0]);
    for (; i < n; ++i) {
        Momentum a{pz[i], px[i], py[i]};
        if constexpr (Plus) {
            add_momentum(a, last);
        }
        out[i] = square_sum(a);
        least = lesser(out[i], least);
    }
    return least;
}

// z[i] = pz[i] + part.pz, and so for px and py: one addition a component, in place or not.
void add_to_each(const AnalyzedHit &part, std::size_t n, const double *pz, const double *px,
                 const double *py, double *z, double *x, double *y) {
    for (std::size_t i = 0; i < n; ++i) {
        Momentum sum{pz[i], px[i], py[i]};
        add_momentum(sum, part);
        z[i] = sum.pz;
        x[i] = sum.px;
        y[i] = sum.py;
    }
}

// The first i with v[i] == x, or n.
std::size_t first_equal(const double *v, std::size_t n, double x) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const LaneMask any = (load_lanes(v + i) == x) | (load_lanes(v + i + 2) == x);
        if ((any[0] | any[1]) != 0) {
            break;
        }
    }
    while (i < n && !(v[i] == x)) {
        ++i;
    }
    return i;
}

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
          writer_(out, batch, options.hit_values, r_, rows) {}

    void row(std::size_t i, std::int64_t row_number) {
        stop_.done(1);
        gather(i);
        const std::size_t n = hits_.size();
        if (r_ > n) {
            return;
        }
        check_tuple_count(row_number);
        check_combination_count(row_number);
        positions_.resize(r_);
        digits_.resize(r_);
        best_digits_.resize(r_);
        current_.resize(r_);
        if (levels_.size() != r_) {
            levels_.resize(r_);
            level_sizes_.assign(r_, 1);
            level_nan_from_.assign(r_, 0); // 0: not padded yet
            level_below_.resize(r_);
            level_digit_.resize(r_);
            level_shape_.assign(r_, {0, 0});
            // The sums over no hit: where every tuple's sum starts (NaN past it, as in
            // every level).
            const double nan = std::numeric_limits<double>::quiet_NaN();
            levels_[0].pz.assign(widest, nan);
            levels_[0].px.assign(widest, nan);
            levels_[0].py.assign(widest, nan);
            levels_[0].pz[0] = levels_[0].px[0] = levels_[0].py[0] = +0.0;
        }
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

    template <std::size_t R>
    void combinations(std::int64_t row_number) {
        const std::size_t n = hits_.size();
        valid_levels_ = 1;
        first_combination(positions_);
        while (true) {
            combination<R>(row_number);
            const std::size_t kept = next_combination(positions_, n);
            if (kept == r_) {
                break;
            }
            valid_levels_ = std::min(valid_levels_, kept + 1); // level l sums positions_[0, l)
        }
    }

    // The largest combination holds the r largest maps.
    void check_tuple_count(std::int64_t row_number) {
        // The common case: even r of the largest map stay within the limit.
        constexpr std::uint64_t limit = max_tuples_per_combination;
        const std::uint64_t largest = std::min<std::uint64_t>(largest_map_, limit + 1);
        std::uint64_t bound = largest;
        for (std::size_t j = 1; j < r_ && bound <= limit && largest > 1; ++j) {
            bound *= largest; // below 2^62
        }
        if (bound <= limit) {
            return;
        }
        sizes_.clear();
        for (const Participant &hit : hits_) {
            sizes_.push_back(hit.size);
        }
        velmor::check_tuple_count(sizes_, r_, [&] {
            return "combine_best: row " + std::to_string(row_number);
        });
    }

    // One result batch holds at most max_offset hits in its comb lists, and a row
    // per combination: a row with more fails before its work, even when the white
    // list would keep none of them.
    void check_combination_count(std::int64_t row_number) {
        if (hits_.size() == checked_hits_) { // rows of equal hit counts are common
            return;
        }
        const std::uint64_t count = combination_count(hits_.size(), r_);
        if (static_cast<unsigned __int128>(count) * r_ <= max_offset) {
            checked_hits_ = hits_.size();
        } else {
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

    // Whether digits from.. advanced, the digit `from` fastest; the digits before it run in
    // the inner loop.
    bool advance_later_digits(std::size_t from) {
        const std::size_t advanced = next_tuple(
            digits_, r_, [&](std::size_t j) { return hits_[positions_[j]].size; }, from);
        for (std::size_t j = from; j <= advanced && j < r_; ++j) {
            current_[j] = &parts_[hits_[positions_[j]].first + digits_[j]];
        }
        return advanced != r_;
    }

    // The running sum after the first hit of a tuple, from +0.0.
    static Momentum first_sum(const AnalyzedHit &part) {
        Momentum first{+0.0, +0.0, +0.0};
        add_momentum(first, part);
        return first;
    }

    // The square sum of a tuple, summing the momentum only: the kept tuple's ke is
    // summed once, in emit.
    double tuple_square_sum(const Momentum &first) const {
        Momentum sum{first.pz, first.px, first.py};
        for (std::size_t j = 1; j < r_; ++j) {
            add_momentum(sum, *current_[j]);
        }
        return square_sum(sum);
    }

    void join_keys(const std::vector<std::size_t> &digits, std::string &joined) const {
        for (std::size_t j = 0; j < r_; ++j) {
            append_to_joined_key(joined, keys_[hits_[positions_[j]].first + digits[j]]);
        }
        finish_joined_key(joined);
    }

    // The table of the momentum sums over the combination's first hits (as many as fit,
    // at most r - 1, at least one), made or kept from the last combination; returns how
    // many hits it covers.
    std::size_t prefix_table(std::int64_t row_number) {
        std::size_t covered = 1;
        std::size_t size = hits_[positions_[0]].size;
        while (covered + 1 < r_ && size * hits_[positions_[covered]].size <= max_prefix_tuples) {
            size *= hits_[positions_[covered]].size;
            ++covered;
        }
        TupleSearch &s = search_;
        bool same = s.hits == covered && s.row == row_number;
        for (std::size_t j = 0; same && j < covered; ++j) {
            same = s.positions[j] == positions_[j];
        }
        if (same) {
            return covered;
        }
        s.hits = covered;
        s.row = row_number;
        s.positions.assign(positions_.begin(),
                           positions_.begin() + static_cast<std::ptrdiff_t>(covered));
        s.prefix_size = size;
        s.squares.resize(squares_at_once);
        s.prefix.resize(size);
        double *pz = s.prefix.pz.data();
        double *px = s.prefix.px.data();
        double *py = s.prefix.py.data();
        const Participant &head = hits_[positions_[0]];
        for (std::size_t d = 0; d < head.size; ++d) {
            const Momentum first = first_sum(parts_[head.first + d]);
            pz[d] = first.pz;
            px[d] = first.px;
            py[d] = first.py;
        }
        // Hit j's digit above the digits before it: entry i + made * d is entry i plus
        // hit j's entry d; d = 0 last, in place.
        std::size_t made = head.size;
        for (std::size_t j = 1; j < covered; ++j) {
            const Participant &hit = hits_[positions_[j]];
            for (std::size_t d = hit.size; d-- > 0;) {
                const AnalyzedHit &part = parts_[hit.first + d];
                add_to_each(part, made, pz, px, py, pz + made * d, px + made * d, py + made * d);
            }
            made *= hit.size;
        }
        return covered;
    }

    // Square sums of the tuples prefix[begin, begin + n) + the later hits' current entries,
    // into out; returns their least, NaNs passed over (+inf when there is none).
    double square_sums_of(std::size_t covered, std::size_t begin, std::size_t n, double *out) {
        TupleSearch &s = search_;
        const double *pz = s.prefix.pz.data() + begin;
        const double *px = s.prefix.px.data() + begin;
        const double *py = s.prefix.py.data() + begin;
        if (covered == r_) {
            return square_sums<false>(pz, px, py, AnalyzedHit{}, n, out);
        }
        if (covered + 1 == r_) {
            return square_sums<true>(pz, px, py, *current_[covered], n, out);
        }
        // More hits than the table holds: add all but the last one by one, in comb order.
        s.later.resize(std::max(s.later.pz.size(), n));
        double *z = s.later.pz.data(), *x = s.later.px.data(), *y = s.later.py.data();
        std::copy(pz, pz + n, z);
        std::copy(px, px + n, x);
        std::copy(py, py + n, y);
        for (std::size_t j = covered; j + 1 < r_; ++j) {
            add_to_each(*current_[j], n, z, x, y, z, x, y);
        }
        return square_sums<true>(z, x, y, *current_[r_ - 1], n, out);
    }

    // The combination's tuple of the least square sum, into best_digits_, as the record
    // path's `!chosen || sqsum < least` over its order chooses: the first tuple when its
    // square sum is NaN, otherwise the first of the least, NaNs passed over. The tuples are
    // visited in that order (the table's entries within the later hits' digits), their
    // square sums reduced a block at a time.
    void best_tuple(std::int64_t row_number) {
        const std::size_t covered = prefix_table(row_number);
        const std::size_t size = search_.prefix_size;
        const std::size_t last_size = covered == r_ ? 1 : hits_[positions_[r_ - 1]].size;
        if (covered + 1 >= r_ && size * last_size <= squares_at_once) {
            one_block(covered);
            return;
        }
        for (std::size_t j = covered; j < r_; ++j) {
            digits_[j] = 0;
            current_[j] = &parts_[hits_[positions_[j]].first];
        }
        double *squares = search_.squares.data();
        std::size_t held = 0;
        double held_least = std::numeric_limits<double>::infinity();
        std::uint64_t held_from = 0; // the tuple of squares[0], in the order
        bool started = false;
        double least = 0.0;
        std::uint64_t best = 0;
        // False once the first tuple's square sum is NaN: it stays, whatever follows.
        auto reduce = [&]() {
            if (!started) {
                started = true;
                least = squares[0];
                if (std::isnan(least)) {
                    return false;
                }
            }
            if (held_least < least) {
                least = held_least;
                best = held_from + first_equal(squares, held, held_least);
            }
            stop_.done(held);
            held_from += held;
            held = 0;
            held_least = std::numeric_limits<double>::infinity();
            return true;
        };
        bool searching = true;
        do {
            for (std::size_t begin = 0; begin < size && searching;) {
                const std::size_t n = std::min(size - begin, squares_at_once - held);
                held_least = lesser(square_sums_of(covered, begin, n, squares + held), held_least);
                held += n;
                begin += n;
                if (held == squares_at_once) {
                    searching = reduce();
                }
            }
        } while (searching && advance_later_digits(covered));
        if (searching && held != 0) {
            reduce();
        }
        tuple_digits(best);
    }

    // best_tuple where the table holds all hits but the last and the square sums of all
    // tuples fit one block: the common case, in one pass per entry of the last hit.
    void one_block(std::size_t covered) {
        const TupleSearch &s = search_;
        const std::size_t size = s.prefix_size;
        double *squares = search_.squares.data();
        double least = std::numeric_limits<double>::infinity();
        std::size_t tuples = size;
        std::size_t least_pass = 0; // the first pass that holds it
        if (covered == r_) {
            least = square_sums<false>(s.prefix.pz.data(), s.prefix.px.data(), s.prefix.py.data(),
                                       AnalyzedHit{}, size, squares);
        } else {
            const Participant &last = hits_[positions_[r_ - 1]];
            for (std::size_t d = 0; d < last.size; ++d) {
                const double pass_least =
                    square_sums<true>(s.prefix.pz.data(), s.prefix.px.data(), s.prefix.py.data(),
                                      parts_[last.first + d], size, squares + size * d);
                if (pass_least < least) {
                    least = pass_least;
                    least_pass = d;
                }
            }
            tuples *= last.size;
        }
        // strict: the first of equal least stays, and a NaN first stays
        std::size_t best = 0;
        if (!std::isnan(squares[0]) && least < squares[0]) {
            best = size * least_pass + first_equal(squares + size * least_pass, size, least);
        }
        tuple_digits(best);
        stop_.done(tuples);
    }

    enum class Searched { kept, cut, not_searched };

    // best_tuple on the tables of levels_: level l holds the momentum sums over the
    // combination's first l hits, one per digit tuple of those hits in the record path's
    // order, kept while those hits stay. With the cut, a best tuple it drops is not
    // located. Nothing searched when the table of all hits but the last would pass
    // max_prefix_tuples, or the combination's tuples max_tuples_between_reports.
    template <std::size_t R>
    Searched search_levels() {
        const std::size_t r = hits_per_tuple<R>();
        for (std::size_t l = valid_levels_; l < r; ++l) {
            const Participant &hit = hits_[positions_[l - 1]];
            const std::size_t from = level_sizes_[l - 1];
            const std::size_t size = from * hit.size;
            if (size > max_prefix_tuples) {
                return Searched::not_searched;
            }
            MomentumColumns &to = levels_[l];
            const std::size_t padded = (size + widest - 1) / widest * widest;
            if (to.pz.size() < padded + widest) { // room for extend_narrow's last store
                to.resize(padded + widest);
            }
            const MomentumColumns &below = levels_[l - 1];
            if (from <= widest) {
                tuple_search::extend_narrow<Lanes, widest>(
                    below.pz.data(), below.px.data(), below.py.data(), from, &parts_[hit.first],
                    hit.size, to.pz.data(), to.px.data(), to.py.data());
            } else {
                tuple_search::extend(below.pz.data(), below.px.data(), below.py.data(), from,
                                     &parts_[hit.first], hit.size, to.pz.data(), to.px.data(),
                                     to.py.data());
            }
            // entry i + from * d: entry i below, digit d (the same while the sizes are)
            if (level_shape_[l] != std::make_pair(from, hit.size)) {
                level_shape_[l] = std::make_pair(from, hit.size);
                std::vector<std::uint32_t> &below_of = level_below_[l];
                std::vector<std::uint32_t> &digit_of = level_digit_[l];
                below_of.resize(size);
                digit_of.resize(size);
                for (std::size_t d = 0, e = 0; d < hit.size; ++d) {
                    for (std::size_t i = 0; i < from; ++i, ++e) {
                        below_of[e] = static_cast<std::uint32_t>(i);
                        digit_of[e] = static_cast<std::uint32_t>(d);
                    }
                }
            }
            // NaN past the sums: never the least, never equal to it. Only the sums are
            // written, so the padding of a size stays while the size does.
            if (level_nan_from_[l] != size) {
                const double nan = std::numeric_limits<double>::quiet_NaN();
                std::fill(to.pz.data() + size, to.pz.data() + padded, nan);
                std::fill(to.px.data() + size, to.px.data() + padded, nan);
                std::fill(to.py.data() + size, to.py.data() + padded, nan);
                level_nan_from_[l] = size;
            }
            level_sizes_[l] = size;
            valid_levels_ = l + 1;
        }
        const MomentumColumns &table = levels_[r - 1];
        const std::size_t size = level_sizes_[r - 1];
        const Participant &last = hits_[positions_[r - 1]];
        if (size * last.size > max_tuples_between_reports) {
            return Searched::not_searched;
        }
        const std::size_t room = std::max(squares_at_once, table.pz.size());
        if (level_squares_.size() < room) {
            level_squares_.resize(room);
        }
        const double *bound = cut_ ? &max_square_sum_ : nullptr;
        tuple_search::Found found;
#if defined(VELMOR_AVX2_COPY)
        if (wide_) {
            const std::size_t padded = (size + 3) / 4 * 4;
            found = least_tuple_avx2(table, padded, &parts_[last.first], last.size,
                                     level_squares_.data(), room, bound);
        } else
#endif
        {
            const std::size_t padded = (size + 1) / 2 * 2;
            found = least_tuple_sse2(table, padded, &parts_[last.first], last.size,
                                     level_squares_.data(), room, bound);
        }
        stop_.done(size * last.size);
        if (!found.kept) {
            return Searched::cut;
        }
        best_digits_[r - 1] = found.pass;
        std::size_t at = found.entry;
        for (std::size_t l = r - 1; l > 0; --l) {
            best_digits_[l - 1] = level_digit_[l][at];
            at = level_below_[l][at];
        }
        return Searched::kept;
    }

    // The digits of the tuple at `order` (the first hit's digit fastest) into best_digits_.
    void tuple_digits(std::uint64_t order) {
        const bool short_division = order <= std::numeric_limits<std::uint32_t>::max();
        for (std::size_t j = 0; j + 1 < r_; ++j) {
            const std::size_t k = hits_[positions_[j]].size;
            if (short_division) { // a few times faster
                const auto quotient =
                    static_cast<std::uint32_t>(order) / static_cast<std::uint32_t>(k);
                best_digits_[j] = static_cast<std::uint32_t>(order) - quotient * k;
                order = quotient;
            } else {
                best_digits_[j] = static_cast<std::size_t>(order % k);
                order /= k;
            }
        }
        best_digits_[r_ - 1] = static_cast<std::size_t>(order);
    }

    template <std::size_t R>
    void combination(std::int64_t row_number) {
        bool comma = false;
        for (std::size_t j = 0; j < hits_per_tuple<R>(); ++j) {
            comma = comma || hits_[positions_[j]].comma;
        }
        // Keys are joined per tuple only where a white list asks or two joined keys may
        // be equal (the first tuple stays); otherwise every tuple's key is distinct.
        const bool by_key = comma || white_list_ != nullptr;
        if (!by_key) {
            switch (search_levels<R>()) {
            case Searched::cut:
                return;
            case Searched::kept:
                emit<R>(row_number, true);
                return;
            case Searched::not_searched:
                best_tuple(row_number);
                emit<R>(row_number, false);
                return;
            }
        }
        for (std::size_t j = 0; j < hits_per_tuple<R>(); ++j) {
            digits_[j] = 0;
            current_[j] = &parts_[hits_[positions_[j]].first];
        }
        if (comma) {
            seen_.clear();
        }
        const std::size_t first_size = hits_[positions_[0]].size;
        const AnalyzedHit *firsts = &parts_[hits_[positions_[0]].first];
        bool chosen = false;
        double least = 0.0;
        do {
            for (std::size_t d0 = 0; d0 < first_size; ++d0) {
                digits_[0] = d0;
                joined_.clear();
                join_keys(digits_, joined_);
                if (comma && !seen_.insert(joined_).second) {
                    continue;
                }
                if (white_list_ != nullptr && white_list_->count(joined_) == 0) {
                    continue;
                }
                const double sqsum = tuple_square_sum(first_sum(firsts[d0]));
                if (!chosen || sqsum < least) { // strict: ties and a leading NaN stay
                    chosen = true;
                    least = sqsum;
                    best_digits_ = digits_;
                    best_digits_[0] = d0;
                }
            }
            stop_.done(first_size * (1 + joined_.size())); // joining costs by the byte
        } while (advance_later_digits(1));
        if (chosen) {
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
    BestRowWriter writer_;

    std::vector<MomentumColumns> levels_; // level l: the sums over a combination's first l hits
    std::vector<std::size_t> level_sizes_;
    std::vector<std::size_t> level_nan_from_; // NaN from there to the padded end
    std::vector<std::vector<std::uint32_t>> level_below_, level_digit_; // per entry of a level
    std::vector<std::pair<std::size_t, std::size_t>> level_shape_;      // their sizes
    std::size_t valid_levels_ = 1;
    std::vector<double> level_squares_;

    std::vector<std::size_t> sizes_;
    std::size_t checked_hits_ = 0; // a hit count whose combinations fit a result (0: none yet)
    std::vector<std::size_t> positions_;
    std::vector<std::size_t> digits_;
    std::vector<std::size_t> best_digits_;
    std::vector<const AnalyzedHit *> current_;
    std::string joined_;
    std::unordered_set<std::string> seen_;
    TupleSearch search_;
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

BestTuples combine_best(const HitsBatch &batch, std::int64_t first_row,
                        const BestOptions &options, StopCheck &stop) {
    if (options.r < 1) {
        throw std::invalid_argument("combine_best: r must be at least 1, got "
                                    + std::to_string(options.r));
    }
    BestTuples out;
    std::size_t rows = 0;
    // With a white list or a cut, the rows are not known before: the storage grows.
    if (options.white_list == nullptr && !options.max_square_sum) {
        rows = reserve_rows(out, batch, static_cast<std::size_t>(options.r), options.hit_values);
    }
    BatchCombiner combiner(batch, options, rows, out, stop);
    for (std::size_t i = 0; i < batch.rows; ++i) {
        combiner.row(i, first_row + static_cast<std::int64_t>(i));
    }
    combiner.finish();
    return out;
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

std::vector<std::uint8_t> filter_duphits_kept(const TimedRows &in, StopCheck &stop) {
    // One read of the device per call, as the record path's filter makes; throws
    // std::runtime_error when the device can't be used.
    return filter_duphits_kept(in, read_random_device(), stop);
}

} // namespace velmor::columns
