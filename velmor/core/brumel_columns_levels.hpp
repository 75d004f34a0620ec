// The columnar kernel's tuple search on per-level tables, the common way: level l holds the
// momentum sums over a combination's first l hits, kept while those hits stay; the levels a
// combination needs are made, and its last hit's entries searched against the top one, in
// the SSE2 or the AVX2 copy of brumel_tuple_search.hpp's loops. Included by
// brumel_columns.cpp only, so that all of it inlines into the kernel; Python-free.
#pragma once

#include "brumel.hpp"
#include "brumel_columns.hpp"
#include "brumel_columns_rows.hpp"
#include "brumel_columns_search.hpp"
#include "brumel_tuple_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velmor::columns {

// Internal to the one file that includes it, as the kernel's own code is: the same
// inlining as if written there.
namespace {

// The most tuples of one combination searched without a report to the stop check (about a
// millisecond); larger ones go by blocks.
constexpr std::size_t max_tuples_between_reports = std::size_t{1} << 20;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMOR_AVX2_COPY 1
using WideLanes = double __attribute__((vector_size(32)));

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
bool has_avx2() { return false; }
#endif

// A level of more sums than a vector holds, out of either copy of the search (the same code
// for both: one loop a component, as the compiler vectorises it for any x86-64).
[[gnu::noinline]] void extend_table(const MomentumColumns &under, std::size_t from,
                                    const AnalyzedHit *entries, std::size_t count,
                                    MomentumColumns &to) {
    tuple_search::extend(under.pz.data(), under.px.data(), under.py.data(), from, entries, count,
                         to.pz.data(), to.px.data(), to.py.data());
}

// Doubles a vector of the wider copy, and the most of either: tables are padded to it.
constexpr std::size_t widest = 4;

// The tables of one row's combinations, reused row by row: level l holds the momentum sums
// over the combination's first l hits, one per digit tuple of those hits in the record
// path's order, NaN past them to whole vectors; `valid` levels hold for the combination at
// hand.
struct Levels {
    std::vector<MomentumColumns> sums;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> nan_from; // NaN from there to the padded end (0: not padded yet)
    std::vector<std::vector<std::uint32_t>> below, digit; // per entry of a level
    std::vector<std::pair<std::size_t, std::size_t>> shape; // their sizes
    std::size_t valid = 1;

    // Nothing is sized by r before a row holds r hits that take part.
    void size_for(std::size_t r) {
        if (sums.size() == r) {
            return;
        }
        sums.resize(r);
        sizes.assign(r, 1);
        nan_from.assign(r, 0);
        below.resize(r);
        digit.resize(r);
        shape.assign(r, {0, 0});
        // The sums over no hit: where every tuple's sum starts (NaN past it, as in every
        // level).
        const double nan = std::numeric_limits<double>::quiet_NaN();
        sums[0].pz.assign(widest, nan);
        sums[0].px.assign(widest, nan);
        sums[0].py.assign(widest, nan);
        sums[0].pz[0] = sums[0].px[0] = sums[0].py[0] = +0.0;
    }

    // A new row: only the sums over no hit hold.
    void forget() { valid = 1; }

    // Only the first `count` levels hold for the next combination.
    void keep(std::size_t count) { valid = std::min(valid, count); }

    // Makes level l from level l - 1 and the combination's hit l - 1; false (and nothing
    // made) when it would hold more than max_prefix_tuples sums.
    template <typename V, std::size_t R>
    VELMOR_TUPLE_INLINE bool make(const CombinationAt<R> &c, std::size_t l) {
        const Participant &hit = c.hit(l - 1);
        const std::size_t from = sizes[l - 1];
        const std::size_t size = from * hit.size;
        if (size > max_prefix_tuples) {
            return false;
        }
        MomentumColumns &to = sums[l];
        const std::size_t padded = (size + widest - 1) / widest * widest;
        if (to.pz.size() < padded + widest) { // room for extend_narrow's last store
            to.resize(padded + widest);
        }
        const MomentumColumns &under = sums[l - 1];
        if (from <= widest) {
            tuple_search::extend_narrow<V, widest>(
                under.pz.data(), under.px.data(), under.py.data(), from,
                &c.row.parts_[hit.first], hit.size, to.pz.data(), to.px.data(), to.py.data());
        } else {
            extend_table(under, from, &c.row.parts_[hit.first], hit.size, to);
        }
        // entry i + from * d: entry i below, digit d (the same while the sizes are)
        if (shape[l] != std::make_pair(from, hit.size)) {
            shape[l] = std::make_pair(from, hit.size);
            std::vector<std::uint32_t> &below_of = below[l];
            std::vector<std::uint32_t> &digit_of = digit[l];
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
        if (nan_from[l] != size) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::fill(to.pz.data() + size, to.pz.data() + padded, nan);
            std::fill(to.px.data() + size, to.px.data() + padded, nan);
            std::fill(to.py.data() + size, to.py.data() + padded, nan);
            nan_from[l] = size;
        }
        sizes[l] = size;
        valid = l + 1;
        return true;
    }

    // The digits of the first `levels` hits of level `levels`' entry `at` into best.
    void digits_of(std::size_t at, std::size_t levels, std::vector<std::size_t> &best) const {
        for (std::size_t l = levels; l > 0; --l) {
            best[l - 1] = digit[l][at];
            at = below[l][at];
        }
    }
};

enum class Searched { kept, cut, not_searched };

// A combination's best tuple on the Levels of its first r - 1 hits and its last hit's
// entries, as the record path chooses. With the cut, a best tuple it drops is not located.
struct LevelSearch {
    // Into c.best, by the AVX2 copy when wide; with a bound, only a best tuple below it is
    // kept. Nothing searched when the table of all hits but the last would pass
    // max_prefix_tuples, or the combination's tuples max_tuples_between_reports.
    template <std::size_t R>
    Searched best_tuple(const CombinationAt<R> &c, const double *bound, bool wide);

    Levels levels;
    std::vector<double> squares;
};

// LevelSearch::best_tuple on vectors V: the levels made and the last hit's entries searched
// in one copy, two doubles a vector (any x86-64) or four with AVX2 (the same bits: no FMA,
// the copy may not use it).
template <typename V, std::size_t R>
VELMOR_TUPLE_INLINE Searched search_on_levels(LevelSearch &s, const CombinationAt<R> &c,
                                              const double *bound) {
    Levels &levels = s.levels;
    const std::size_t r = c.r();
    for (std::size_t l = levels.valid; l < r; ++l) {
        if (!levels.make<V>(c, l)) {
            return Searched::not_searched;
        }
    }
    const MomentumColumns &table = levels.sums[r - 1];
    const std::size_t size = levels.sizes[r - 1];
    const Participant &last = c.hit(r - 1);
    if (size * last.size > max_tuples_between_reports) {
        return Searched::not_searched;
    }
    const std::size_t room = std::max(squares_at_once, table.pz.size());
    if (s.squares.size() < room) {
        s.squares.resize(room);
    }
    constexpr std::size_t w = tuple_search::width<V>;
    const std::size_t padded = (size + w - 1) / w * w;
    const tuple_search::Found found = tuple_search::least_tuple<V>(
        table.pz.data(), table.px.data(), table.py.data(), padded, &c.row.parts_[last.first],
        last.size, s.squares.data(), room, bound);
    c.row.stop_.done(size * last.size);
    if (!found.kept) {
        return Searched::cut;
    }
    c.best[r - 1] = found.pass;
    levels.digits_of(found.entry, r - 1, c.best);
    return Searched::kept;
}

template <std::size_t R>
Searched search_sse2(LevelSearch &s, const CombinationAt<R> &c, const double *bound) {
    return search_on_levels<Lanes>(s, c, bound);
}

#if defined(VELMOR_AVX2_COPY)
template <std::size_t R>
__attribute__((target("avx2"))) Searched search_avx2(LevelSearch &s, const CombinationAt<R> &c,
                                                     const double *bound) {
    return search_on_levels<WideLanes>(s, c, bound);
}
#endif

template <std::size_t R>
Searched LevelSearch::best_tuple(const CombinationAt<R> &c, const double *bound, bool wide) {
#if defined(VELMOR_AVX2_COPY)
    if (wide) {
        return search_avx2(*this, c, bound);
    }
#endif
    return search_sse2(*this, c, bound);
}

} // namespace

} // namespace velmor::columns
