// The columnar kernel's tuple search, on vectors of doubles of any width: a combination's
// best tuple among the sums of a table (its first hits' sums, one per digit tuple of those
// hits) and its last hit's entries. Every lane is one tuple's arithmetic of
// brumel_tuple.hpp, so the width changes nothing but the speed. Everything here is
// inlined into the caller, which picks the instruction set (brumel_columns_levels.hpp).
//
// Python-free and container-free: an entry is anything with the fields pz, px, py.
#pragma once

#include "brumel_tuple.hpp"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace velmor::tuple_search {

#define VELMOR_INLINE VELMOR_TUPLE_INLINE

template <typename V>
constexpr std::size_t width = sizeof(V) / sizeof(double);

template <typename V>
struct MomentumLanes {
    V pz;
    V px;
    V py;
};

template <typename V>
VELMOR_INLINE V load(const double *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
VELMOR_INLINE void store(double *p, const V &v) {
    std::memcpy(p, &v, sizeof v);
}

// x in every lane: one broadcast from memory (the lanes' copies, not x - 0.0, which the
// compiler builds of two shuffles a value).
template <typename V>
VELMOR_INLINE V splat(double x) {
    V v;
    for (std::size_t l = 0; l < width<V>; ++l) {
        v[l] = x;
    }
    return v;
}

// a < b ? a : b, lane by lane: a NaN in a never replaces b.
template <typename V>
VELMOR_INLINE V lesser(const V &a, const V &b) {
    return a < b ? a : b;
}

template <typename V>
VELMOR_INLINE double least_lane(const V &v) {
    double least = v[0];
    for (std::size_t l = 1; l < width<V>; ++l) {
        least = v[l] < least ? v[l] : least;
    }
    return least;
}

// The square sums of table[i] + last over i < padded into out (when Store), and their
// least in each lane, NaNs passed over (+inf when there is none). padded: a multiple of
// the width.
template <typename V, bool Store, typename Entry>
VELMOR_INLINE V pass_lanes(const double *pz, const double *px, const double *py,
                           std::size_t padded, const Entry &last, double *out) {
    constexpr std::size_t w = width<V>;
    const V lz = splat<V>(last.pz), lx = splat<V>(last.px), ly = splat<V>(last.py);
    const V none = splat<V>(std::numeric_limits<double>::infinity());
    V least0 = none;
    V least1 = none; // two chains of comparisons, not one
    std::size_t i = 0;
    for (; i + 2 * w <= padded; i += 2 * w) {
        MomentumLanes<V> a{load<V>(pz + i), load<V>(px + i), load<V>(py + i)};
        MomentumLanes<V> b{load<V>(pz + i + w), load<V>(px + i + w), load<V>(py + i + w)};
        add_momentum(a, MomentumLanes<V>{lz, lx, ly});
        add_momentum(b, MomentumLanes<V>{lz, lx, ly});
        const V sa = square_sum(a);
        const V sb = square_sum(b);
        if constexpr (Store) {
            store(out + i, sa);
            store(out + i + w, sb);
        }
        least0 = lesser(sa, least0);
        least1 = lesser(sb, least1);
    }
    if (i < padded) {
        MomentumLanes<V> a{load<V>(pz + i), load<V>(px + i), load<V>(py + i)};
        add_momentum(a, MomentumLanes<V>{lz, lx, ly});
        const V sa = square_sum(a);
        if constexpr (Store) {
            store(out + i, sa);
        }
        least0 = lesser(sa, least0);
    }
    return lesser(least0, least1);
}

// The same, the least of all lanes.
template <typename V, bool Store, typename Entry>
VELMOR_INLINE double pass(const double *pz, const double *px, const double *py,
                          std::size_t padded, const Entry &last, double *out) {
    return least_lane(pass_lanes<V, Store>(pz, px, py, padded, last, out));
}

// The first i with v[i] == x: there must be one.
template <typename V>
VELMOR_INLINE std::size_t first_equal(const double *v, double x) {
    constexpr std::size_t w = width<V>;
    const V wanted = splat<V>(x);
    std::size_t i = 0;
    while (true) {
        const auto equal = load<V>(v + i) == wanted;
        for (std::size_t l = 0; l < w; ++l) {
            if (equal[l] != 0) {
                return i + l;
            }
        }
        i += w;
    }
}

// Where the best tuple is: table entry `entry` plus the last hit's entry `pass`; not kept
// when its square sum is not below the bound asked for (and then nowhere).
struct Found {
    std::size_t pass;
    std::size_t entry;
    bool kept;
};

// The square sum of the order's first tuple: table entry 0 plus the last hit's entry 0.
template <typename Entry>
VELMOR_INLINE double first_tuple_square(const double *pz, const double *px, const double *py,
                                        const Entry &last) {
    struct {
        double pz, px, py;
    } first{pz[0], px[0], py[0]};
    add_momentum(first, last);
    return square_sum(first);
}

// The box of a hit's entries, four doubles a corner: per component (pz, px, py) the least
// and the most entry, NaNs passed over; the fourth lane bounds nothing. Plain doubles,
// written one by one and read as vectors well after (a vector built of lanes at once is
// stored narrow and read wide, which stalls).
using Corner = double __attribute__((vector_size(32)));

struct HitBox {
    alignas(32) double low[4];
    alignas(32) double high[4];
};

template <typename Entry>
VELMOR_INLINE HitBox hit_box(const Entry *entries, std::size_t count) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    HitBox box{{inf, inf, inf, -inf}, {-inf, -inf, -inf, inf}};
    for (std::size_t d = 0; d < count; ++d) {
        const double v[3] = {entries[d].pz, entries[d].px, entries[d].py};
        for (std::size_t c = 0; c < 3; ++c) {
            box.low[c] = v[c] < box.low[c] ? v[c] : box.low[c];
            box.high[c] = v[c] > box.high[c] ? v[c] : box.high[c];
        }
    }
    return box;
}

// Whether every tuple of r hits, box(j) the box of hit j's entries, has a square sum at or
// above `bound`, or NaN: no tuple of theirs is below it. IEEE rounding is monotone, so a
// component's sum over the least entries, in a tuple's order from +0.0, is at most any
// tuple's, over the most at least; the nearer of the two to zero (0 when they straddle
// it), squared and added as a tuple's are, is at most any tuple's square sum.
template <typename BoxOf>
VELMOR_INLINE bool tuples_at_or_above(std::size_t r, BoxOf box, double bound) {
    const Corner zero{+0.0, +0.0, +0.0, +0.0};
    Corner low = zero;
    Corner high = zero;
    for (std::size_t j = 0; j < r; ++j) {
        const HitBox &hit = box(j);
        Corner hit_low, hit_high;
        std::memcpy(&hit_low, hit.low, sizeof hit_low);
        std::memcpy(&hit_high, hit.high, sizeof hit_high);
        low += hit_low;
        high += hit_high;
    }
    const Corner below = -high;
    // At most one of the two is above zero (low <= high); a NaN counts as zero.
    const Corner nearest = (low > zero ? low : zero) + (below > zero ? below : zero);
    const struct {
        double pz, px, py;
    } least{nearest[0], nearest[1], nearest[2]};
    return square_sum(least) >= bound;
}

// Tables of up to this many vectors are searched by small_table_lanes.
constexpr std::size_t small_table_vectors = 4;

// The least of pass_lanes over all passes, for a table of Vectors vectors: each vector
// loaded once for all passes, one chain of comparisons per vector.
template <typename V, std::size_t Vectors, typename Entry>
VELMOR_INLINE V small_table_lanes(const double *pz, const double *px, const double *py,
                                  const Entry *last, std::size_t count) {
    constexpr std::size_t w = width<V>;
    MomentumLanes<V> table[Vectors];
    V least[Vectors];
    for (std::size_t v = 0; v < Vectors; ++v) {
        table[v] = MomentumLanes<V>{load<V>(pz + v * w), load<V>(px + v * w), load<V>(py + v * w)};
        least[v] = splat<V>(std::numeric_limits<double>::infinity());
    }
    for (std::size_t d = 0; d < count; ++d) {
        const MomentumLanes<V> entry{splat<V>(last[d].pz), splat<V>(last[d].px),
                                     splat<V>(last[d].py)};
        for (std::size_t v = 0; v < Vectors; ++v) {
            MomentumLanes<V> a = table[v];
            add_momentum(a, entry);
            least[v] = lesser(square_sum(a), least[v]);
        }
    }
    for (std::size_t v = 1; v < Vectors; ++v) {
        least[0] = lesser(least[v], least[0]);
    }
    return least[0];
}

// The least square sum of all passes, lane by lane, nothing stored.
template <typename V, typename Entry>
VELMOR_INLINE V all_passes_lanes(const double *pz, const double *px, const double *py,
                                 std::size_t padded, const Entry *last, std::size_t count) {
    static_assert(small_table_vectors == 4, "the cases below");
    switch (padded / width<V>) {
    case 1: return small_table_lanes<V, 1>(pz, px, py, last, count);
    case 2: return small_table_lanes<V, 2>(pz, px, py, last, count);
    case 3: return small_table_lanes<V, 3>(pz, px, py, last, count);
    case 4: return small_table_lanes<V, 4>(pz, px, py, last, count);
    default: break;
    }
    V lanes = splat<V>(std::numeric_limits<double>::infinity());
    for (std::size_t d = 0; d < count; ++d) {
        lanes = lesser(pass_lanes<V, false>(pz, px, py, padded, last[d], nullptr), lanes);
    }
    return lanes;
}

// least_tuple with a bound: the least found lane by lane over all passes and nothing
// stored, so that a best tuple whose square sum is not below the bound (the cut drops the
// most) costs the arithmetic alone; a kept one is then located, its passes computed again
// up to the first that holds the least.
template <typename V, typename Entry>
VELMOR_INLINE Found least_tuple_below(const double *pz, const double *px, const double *py,
                                      std::size_t padded, const Entry *last, std::size_t count,
                                      double *squares, double bound) {
    const double least = least_lane(all_passes_lanes<V>(pz, px, py, padded, last, count));
    const double first_square = first_tuple_square(pz, px, py, last[0]);
    // strict: the first of equal least stays, and a NaN first stays
    if (std::isnan(first_square) || !(least < first_square)) {
        return Found{0, 0, first_square < bound};
    }
    if (!(least < bound)) {
        return Found{0, 0, false};
    }
    for (std::size_t d = 0;; ++d) { // the first pass that holds the least
        if (pass<V, true>(pz, px, py, padded, last[d], squares) == least) {
            return Found{d, first_equal<V>(squares, least), true};
        }
    }
}

// The best of the tuples table[i] + last[d], i < size, d < count, in the record path's
// order (i + size * d: i fastest), as its `!chosen || sqsum < least` chooses: the first
// tuple when its square sum is NaN, otherwise the first of the least, NaNs passed over.
// The table's columns hold `padded` entries (a multiple of the width), NaN past size. squares: room for `room` doubles, at least `padded`; when the square
// sums of all passes don't fit, the pass that holds the least is computed again.
// With a bound, a best tuple whose square sum is not below it (a NaN never is) is not kept
// and not located: least_tuple_below.
template <typename V, typename Entry>
VELMOR_INLINE Found least_tuple(const double *pz, const double *px, const double *py,
                                std::size_t padded, const Entry *last, std::size_t count,
                                double *squares, std::size_t room, const double *bound) {
    if (bound != nullptr) {
        return least_tuple_below<V>(pz, px, py, padded, last, count, squares, *bound);
    }
    const bool all = padded * count <= room;
    double least = std::numeric_limits<double>::infinity();
    std::size_t least_pass = 0; // the first that holds it
    for (std::size_t d = 0; d < count; ++d) {
        const double pass_least =
            pass<V, true>(pz, px, py, padded, last[d], squares + (all ? padded * d : 0));
        if (pass_least < least) {
            least = pass_least;
            least_pass = d;
        }
    }
    const double first_square = first_tuple_square(pz, px, py, last[0]);
    // strict: the first of equal least stays, and a NaN first stays
    if (std::isnan(first_square) || !(least < first_square)) {
        return Found{0, 0, true};
    }
    const double *held = squares + padded * least_pass;
    if (!all) {
        held = squares;
        if (least_pass + 1 != count) {
            pass<V, true>(pz, px, py, padded, last[least_pass], squares);
        }
    }
    return Found{least_pass, first_equal<V>(held, least), true};
}

// to[i + size * d] = from[i] + entries[d], i < size, d < count: one addition a component.
template <typename Entry>
VELMOR_INLINE void extend(const double *fz, const double *fx, const double *fy, std::size_t size,
                          const Entry *entries, std::size_t count, double *tz, double *tx,
                          double *ty) {
    for (std::size_t d = 0; d < count; ++d) {
        const Entry &part = entries[d];
        double *z = tz + size * d, *x = tx + size * d, *y = ty + size * d;
        for (std::size_t i = 0; i < size; ++i) {
            struct {
                double pz, px, py;
            } sum{fz[i], fx[i], fy[i]};
            add_momentum(sum, part);
            z[i] = sum.pz;
            x[i] = sum.px;
            y[i] = sum.py;
        }
    }
}

// extend for a table of at most N sums (a multiple of the width), N doubles a digit: the
// `from` columns hold N readable entries, NaN past size; the target's hold
// size * (count - 1) + N, and the lanes written past to[size * count) are NaN (each
// digit's stores overlap the next digit's, which come after them).
template <typename V, std::size_t N, typename Entry>
VELMOR_INLINE void extend_narrow(const double *fz, const double *fx, const double *fy,
                                 std::size_t size, const Entry *entries, std::size_t count,
                                 double *tz, double *tx, double *ty) {
    constexpr std::size_t w = width<V>;
    constexpr std::size_t vectors = N / w;
    static_assert(vectors * w == N, "whole vectors");
    MomentumLanes<V> from[vectors];
    for (std::size_t v = 0; v < vectors; ++v) {
        from[v] = MomentumLanes<V>{load<V>(fz + v * w), load<V>(fx + v * w), load<V>(fy + v * w)};
    }
    for (std::size_t d = 0; d < count; ++d) {
        const MomentumLanes<V> entry{splat<V>(entries[d].pz), splat<V>(entries[d].px),
                                     splat<V>(entries[d].py)};
        for (std::size_t v = 0; v < vectors; ++v) {
            MomentumLanes<V> sum = from[v];
            add_momentum(sum, entry);
            store(tz + size * d + v * w, sum.pz);
            store(tx + size * d + v * w, sum.px);
            store(ty + size * d + v * w, sum.py);
        }
    }
}

#undef VELMOR_INLINE

} // namespace velmor::tuple_search
