// The columnar kernel's tuple search over a table of a combination's first hits' sums, made
// for the combination (the way of tables past the levels of brumel_columns_levels.hpp), the
// search of the tuples whose keys count, and the combination at hand that every search steps.
// Included by brumel_columns.cpp only, so that all of it inlines into the kernel; Python-free.
#pragma once

#include "brumel.hpp"
#include "brumel_columns.hpp"
#include "brumel_columns_rows.hpp"
#include "brumel_tuple.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::columns {

// Internal to the one file that includes it, as the kernel's own code is: the same
// inlining as if written there.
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

// Two doubles a vector: the tuple loops compute two tuples at a time, with the arithmetic
// of brumel_tuple.hpp unchanged (each lane is one tuple's additions and products).
using Lanes = double __attribute__((vector_size(16)));
using LaneMask = long long __attribute__((vector_size(16)));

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

// The running sum after the first hit of a tuple, from +0.0.
inline Momentum first_sum(const AnalyzedHit &part) {
    Momentum first{+0.0, +0.0, +0.0};
    add_momentum(first, part);
    return first;
}

// The combination at hand, as the searches read and step it: its hits (the row's hits at
// `positions`), the digits of the tuple at hand and its entries (`current`), and the digits
// of the best tuple found (`best`); R hits, or r when R is 0.
template <std::size_t R>
struct CombinationAt {
    const RowHits<AnalyzedHit> &row;
    const std::vector<std::size_t> &positions;
    std::vector<std::size_t> &digits;
    std::vector<const AnalyzedHit *> &current;
    std::vector<std::size_t> &best;
    std::size_t hits; // when R is 0

    std::size_t r() const { return R != 0 ? R : hits; }

    const Participant &hit(std::size_t j) const { return row.hits_[positions[j]]; }

    // The digits from `from` on at 0.
    void start_digits(std::size_t from) const {
        for (std::size_t j = from; j < r(); ++j) {
            digits[j] = 0;
            current[j] = &row.parts_[hit(j).first];
        }
    }

    // Whether digits from.. advanced, the digit `from` fastest; the digits before it run in
    // the inner loop.
    bool advance_later_digits(std::size_t from) const {
        const std::size_t advanced =
            next_tuple(digits, r(), [&](std::size_t j) { return hit(j).size; }, from);
        for (std::size_t j = from; j <= advanced && j < r(); ++j) {
            current[j] = &row.parts_[hit(j).first + digits[j]];
        }
        return advanced != r();
    }

    // The square sum of a tuple, summing the momentum only: the kept tuple's ke is
    // summed once, in emit.
    double tuple_square_sum(const Momentum &first) const {
        Momentum sum{first.pz, first.px, first.py};
        for (std::size_t j = 1; j < r(); ++j) {
            add_momentum(sum, *current[j]);
        }
        return square_sum(sum);
    }

    void join_keys(std::string &joined) const {
        for (std::size_t j = 0; j < r(); ++j) {
            append_to_joined_key(joined, row.keys_[hit(j).first + digits[j]]);
        }
        finish_joined_key(joined);
    }

    // The digits of the tuple at `order` (the first hit's digit fastest) into best.
    void tuple_digits(std::uint64_t order) const {
        const bool short_division = order <= std::numeric_limits<std::uint32_t>::max();
        for (std::size_t j = 0; j + 1 < r(); ++j) {
            const std::size_t k = hit(j).size;
            if (short_division) { // a few times faster
                const auto quotient =
                    static_cast<std::uint32_t>(order) / static_cast<std::uint32_t>(k);
                best[j] = static_cast<std::uint32_t>(order) - quotient * k;
                order = quotient;
            } else {
                best[j] = static_cast<std::size_t>(order % k);
                order /= k;
            }
        }
        best[r() - 1] = static_cast<std::size_t>(order);
    }
};

// The search of a combination whose tuples count by their joined keys: those a white list
// keeps, the first of each key. Finds the tuple of the least square sum among them, as the
// record path chooses; returns whether there is one.
struct KeyedSearch {
    const WhiteList *white_list; // only the tuples of these joined keys, when given
    std::string joined;
    std::unordered_set<std::string> seen;

    template <std::size_t R>
    bool best_tuple(const CombinationAt<R> &c, bool comma) {
        c.start_digits(0);
        if (comma) {
            seen.clear();
        }
        const std::size_t first_size = c.hit(0).size;
        const AnalyzedHit *firsts = &c.row.parts_[c.hit(0).first];
        bool chosen = false;
        double least = 0.0;
        do {
            for (std::size_t d0 = 0; d0 < first_size; ++d0) {
                c.digits[0] = d0;
                joined.clear();
                c.join_keys(joined);
                if (comma && !seen.insert(joined).second) {
                    continue;
                }
                if (white_list != nullptr && white_list->count(joined) == 0) {
                    continue;
                }
                const double sqsum = c.tuple_square_sum(first_sum(firsts[d0]));
                if (!chosen || sqsum < least) { // strict: ties and a leading NaN stay
                    chosen = true;
                    least = sqsum;
                    c.best = c.digits;
                    c.best[0] = d0;
                }
            }
            c.row.stop_.done(first_size * (1 + joined.size())); // joining costs by the byte
        } while (c.advance_later_digits(1));
        return chosen;
    }
};

// The momentum sums over a combination's first `hits` hits, one per digit tuple of those
// hits in the record path's order; they serve the next combinations of the same row that
// begin with them.
struct PrefixTable {
    MomentumColumns prefix;
    std::size_t size = 0;
    std::size_t hits = 0; // 0: no table
    std::int64_t row = 0;
    std::vector<std::size_t> positions;
    MomentumColumns later; // with more than one later hit: the sums in the making

    // The table over the combination's first hits (as many as fit, at most r - 1, at
    // least one), made or kept from the last combination; returns how many hits it covers.
    std::size_t cover(const CombinationAt<0> &c, std::int64_t row_number) {
        std::size_t covered = 1;
        std::size_t tuples = c.hit(0).size;
        while (covered + 1 < c.r() && tuples * c.hit(covered).size <= max_prefix_tuples) {
            tuples *= c.hit(covered).size;
            ++covered;
        }
        bool same = hits == covered && row == row_number;
        for (std::size_t j = 0; same && j < covered; ++j) {
            same = positions[j] == c.positions[j];
        }
        if (same) {
            return covered;
        }
        hits = covered;
        row = row_number;
        positions.assign(c.positions.begin(),
                         c.positions.begin() + static_cast<std::ptrdiff_t>(covered));
        size = tuples;
        prefix.resize(tuples);
        double *pz = prefix.pz.data();
        double *px = prefix.px.data();
        double *py = prefix.py.data();
        const Participant &head = c.hit(0);
        for (std::size_t d = 0; d < head.size; ++d) {
            const Momentum first = first_sum(c.row.parts_[head.first + d]);
            pz[d] = first.pz;
            px[d] = first.px;
            py[d] = first.py;
        }
        // Hit j's digit above the digits before it: entry i + made * d is entry i plus
        // hit j's entry d; d = 0 last, in place.
        std::size_t made = head.size;
        for (std::size_t j = 1; j < covered; ++j) {
            const Participant &hit = c.hit(j);
            for (std::size_t d = hit.size; d-- > 0;) {
                const AnalyzedHit &part = c.row.parts_[hit.first + d];
                add_to_each(part, made, pz, px, py, pz + made * d, px + made * d, py + made * d);
            }
            made *= hit.size;
        }
        return covered;
    }

    // Square sums of the tuples prefix[begin, begin + n) + the later hits' current entries,
    // into out; returns their least, NaNs passed over (+inf when there is none).
    double square_sums_of(const CombinationAt<0> &c, std::size_t covered, std::size_t begin,
                          std::size_t n, double *out) {
        const double *pz = prefix.pz.data() + begin;
        const double *px = prefix.px.data() + begin;
        const double *py = prefix.py.data() + begin;
        const std::size_t r = c.r();
        if (covered == r) {
            return square_sums<false>(pz, px, py, AnalyzedHit{}, n, out);
        }
        if (covered + 1 == r) {
            return square_sums<true>(pz, px, py, *c.current[covered], n, out);
        }
        // More hits than the table holds: add all but the last one by one, in comb order.
        later.resize(std::max(later.pz.size(), n));
        double *z = later.pz.data(), *x = later.px.data(), *y = later.py.data();
        std::copy(pz, pz + n, z);
        std::copy(px, px + n, x);
        std::copy(py, py + n, y);
        for (std::size_t j = covered; j + 1 < r; ++j) {
            add_to_each(*c.current[j], n, z, x, y, z, x, y);
        }
        return square_sums<true>(z, x, y, *c.current[r - 1], n, out);
    }
};

// The search of a combination's best tuple over a PrefixTable, for combinations of any
// size: the table's entries within the later hits' digits, their square sums reduced a
// block at a time.
struct TupleSearch {
    PrefixTable table;
    std::vector<double> squares;

    // The combination's tuple of the least square sum, into c.best, as the record path's
    // `!chosen || sqsum < least` over its order chooses: the first tuple when its square
    // sum is NaN, otherwise the first of the least, NaNs passed over.
    void best_tuple(const CombinationAt<0> &c, std::int64_t row_number) {
        const std::size_t covered = table.cover(c, row_number);
        const std::size_t size = table.size;
        const std::size_t r = c.r();
        const std::size_t last_size = covered == r ? 1 : c.hit(r - 1).size;
        squares.resize(squares_at_once);
        if (covered + 1 >= r && size * last_size <= squares_at_once) {
            one_block(c, covered);
            return;
        }
        c.start_digits(covered);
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
                best = held_from + first_equal(squares.data(), held, held_least);
            }
            c.row.stop_.done(held);
            held_from += held;
            held = 0;
            held_least = std::numeric_limits<double>::infinity();
            return true;
        };
        bool searching = true;
        do {
            for (std::size_t begin = 0; begin < size && searching;) {
                const std::size_t n = std::min(size - begin, squares_at_once - held);
                const double block_least =
                    table.square_sums_of(c, covered, begin, n, squares.data() + held);
                held_least = lesser(block_least, held_least);
                held += n;
                begin += n;
                if (held == squares_at_once) {
                    searching = reduce();
                }
            }
        } while (searching && c.advance_later_digits(covered));
        if (searching && held != 0) {
            reduce();
        }
        c.tuple_digits(best);
    }

    // best_tuple where the table holds all hits but the last and the square sums of all
    // tuples fit one block: in one pass per entry of the last hit.
    void one_block(const CombinationAt<0> &c, std::size_t covered) {
        const std::size_t size = table.size;
        const MomentumColumns &prefix = table.prefix;
        double least = std::numeric_limits<double>::infinity();
        std::size_t tuples = size;
        std::size_t least_pass = 0; // the first pass that holds it
        if (covered == c.r()) {
            least = square_sums<false>(prefix.pz.data(), prefix.px.data(), prefix.py.data(),
                                       AnalyzedHit{}, size, squares.data());
        } else {
            const Participant &last = c.hit(c.r() - 1);
            for (std::size_t d = 0; d < last.size; ++d) {
                const double pass_least =
                    square_sums<true>(prefix.pz.data(), prefix.px.data(), prefix.py.data(),
                                      c.row.parts_[last.first + d], size,
                                      squares.data() + size * d);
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
            best = size * least_pass + first_equal(squares.data() + size * least_pass, size, least);
        }
        c.tuple_digits(best);
        c.row.stop_.done(tuples);
    }
};

} // namespace

} // namespace velmor::columns
