// The kernel's long loops ask their stop check while they run, not only between rows or
// groups: a batch of rows with nothing to combine, a row of hits that take no part, a huge
// map, one large group of the filter. The inputs are zeros of calloc: read, they map the
// one zero page, so a billion offsets cost no memory. Then the per-hit values, and the
// tuple search at every width of vector.
//
// Vectors wider than the build's instruction set are passed only between inlined functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "brumel_columns.hpp"
#include "brumel_tuple_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velmor::columns;

struct Stopped {};

// Counts its asks; ends the call at the first when `stops`.
class CountingStop final : public velmor::StopCheck {
public:
    explicit CountingStop(bool stops) : stops_(stops) {}
    int asks = 0;

protected:
    void ask() override {
        ++asks;
        if (stops_) {
            throw Stopped{};
        }
    }

private:
    bool stops_;
};

struct Freed {
    void operator()(void *p) const { std::free(p); }
};

// `count` zeros of T that take no memory until written.
template <typename T>
std::unique_ptr<T[], Freed> zeros(std::size_t count) {
    auto *p = static_cast<T *>(std::calloc(count, sizeof(T)));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return std::unique_ptr<T[], Freed>(p);
}

// Each loop runs for hundreds of milliseconds, many times StopCheck::interval.
constexpr std::size_t many = std::size_t{1} << 27;

TEST(CombineBestStops, InRowsWithNothingToCombine) {
    auto row_offsets = zeros<std::int64_t>(many + 1); // every row empty
    HitsBatch batch;
    batch.rows = many;
    batch.row_offsets = row_offsets.get();
    CountingStop stop(true);
    EXPECT_THROW(combine_best(batch, 0, BestOptions{1, nullptr, false}, stop), Stopped);
}

TEST(CombineBestStops, InARowOfHitsThatTakeNoPart) {
    const std::int64_t row_offsets[] = {0, static_cast<std::int64_t>(many)};
    auto map_offsets = zeros<std::int64_t>(many + 1); // every map empty
    auto t = zeros<double>(many);
    HitsBatch batch;
    batch.rows = 1;
    batch.row_offsets = row_offsets;
    batch.t = t.get();
    batch.map_offsets = map_offsets.get();
    CountingStop stop(true);
    EXPECT_THROW(combine_best(batch, 0, BestOptions{1, nullptr, false}, stop), Stopped);
}

TEST(CombineBestStops, InAHugeMap) {
    const std::size_t entries = many / 8;
    const std::int64_t row_offsets[] = {0, 1};
    const std::int64_t map_offsets[] = {0, static_cast<std::int64_t>(entries)};
    const double t[] = {1.0};
    auto key_offsets = zeros<std::int64_t>(entries + 1); // every key "", the last one stays
    auto values = zeros<double>(entries);
    HitsBatch batch;
    batch.rows = 1;
    batch.row_offsets = row_offsets;
    batch.t = t;
    batch.map_offsets = map_offsets;
    batch.key_offsets = key_offsets.get();
    batch.key_bytes = "";
    batch.pz = batch.px = batch.py = batch.ke = values.get();
    CountingStop stop(true);
    EXPECT_THROW(combine_best(batch, 0, BestOptions{1, nullptr, false}, stop), Stopped);
}

TEST(FilterStops, WithinOneLargeGroup) {
    const std::size_t rows = many / 32;
    auto row = zeros<std::int64_t>(rows); // one value: one group
    auto t_offsets = zeros<std::int64_t>(rows + 1); // no times
    TimedRows in;
    in.rows = rows;
    in.row = row.get();
    in.t_offsets = t_offsets.get();
    CountingStop stop(false);
    const std::vector<std::uint8_t> kept = filter_duphits_kept(in, 7, stop);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 1), static_cast<std::ptrdiff_t>(rows));
    // One ask when the group is done would leave the whole group deaf to Ctrl-C.
    EXPECT_GE(stop.asks, 2);
}

// The hit columns hold, per combined hit, the values of the entry its hypothesis used: a
// repeated key's last value, at the key's first place.
TEST(CombineBest, HitValuesAreTheEntriesOfTheChosenTuple) {
    const std::int64_t row_offsets[] = {0, 3};
    const double t[] = {1.0, 2.0, 3.0};
    const std::int32_t flag[] = {0, 0, 0};
    const std::int64_t map_offsets[] = {0, 2, 5, 6};
    // hit 0: a, b; hit 1: a, b, a (the second a replaces the first); hit 2: a
    const std::int64_t key_offsets[] = {0, 1, 2, 3, 4, 5, 6};
    const char *key_bytes = "ababaa";
    const double pz[] = {5.0, 1.0, 9.0, -1.0, 7.0, 0.5};
    const double px[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const double py[] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5};
    const double ke[] = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0};
    HitsBatch batch;
    batch.rows = 1;
    batch.row_offsets = row_offsets;
    batch.t = t;
    batch.flag = flag;
    batch.map_offsets = map_offsets;
    batch.key_offsets = key_offsets;
    batch.key_bytes = key_bytes;
    batch.pz = pz;
    batch.px = px;
    batch.py = py;
    batch.ke = ke;
    velmor::NeverStop stop;
    const BestTuples with = combine_best(batch, 0, BestOptions{2, nullptr, true}, stop);
    // (0, 1): b + b (1 - 1); (0, 2): b + a; (1, 2): b + a
    ASSERT_EQ(with.row.size(), 3u);
    const std::vector<double> hit_pz{1.0, -1.0, 1.0, 0.5, -1.0, 0.5};
    const std::vector<double> hit_ke{20.0, 40.0, 20.0, 60.0, 40.0, 60.0};
    EXPECT_EQ(with.hit_pz, hit_pz);
    EXPECT_EQ(with.hit_px, (std::vector<double>{0.2, 0.4, 0.2, 0.6, 0.4, 0.6}));
    EXPECT_EQ(with.hit_py, (std::vector<double>{2.5, 4.5, 2.5, 6.5, 4.5, 6.5}));
    EXPECT_EQ(with.hit_ke, hit_ke);
    EXPECT_EQ(with.key_bytes, "b,bb,ab,a");
    const BestTuples without = combine_best(batch, 0, BestOptions{2, nullptr, false}, stop);
    EXPECT_TRUE(without.hit_pz.empty() && without.hit_px.empty() && without.hit_py.empty()
                && without.hit_ke.empty());
    EXPECT_EQ(without.pz, with.pz);
    EXPECT_EQ(without.key_bytes, with.key_bytes);
}

// The rows are written in place as the columns grow, reserved (every combination a row) or
// not (a cut, here one that keeps every row): keys of 1 to 20 bytes, the last ones at the
// very end of a buffer of their exact size, joined as they are; flags and nulls across the
// growth steps; comb's offsets r a row.
TEST(CombineBest, RowsWrittenInPlaceMatchTheirHits) {
    constexpr std::size_t hits = 40;
    std::string keys;
    std::vector<std::int64_t> key_offsets{0};
    for (std::size_t h = 0; h < hits; ++h) {
        keys.append(h % 20 + 1, static_cast<char>('a' + h % 26));
        key_offsets.push_back(static_cast<std::int64_t>(keys.size()));
    }
    const std::unique_ptr<char[]> key_bytes(new char[keys.size()]); // nothing past the keys
    std::copy(keys.begin(), keys.end(), key_bytes.get());
    const std::int64_t row_offsets[] = {0, static_cast<std::int64_t>(hits)};
    std::vector<std::int64_t> map_offsets;
    std::vector<double> t, values;
    std::vector<std::int32_t> flag;
    std::vector<std::uint8_t> flag_valid;
    for (std::size_t h = 0; h <= hits; ++h) {
        map_offsets.push_back(static_cast<std::int64_t>(h));
    }
    for (std::size_t h = 0; h < hits; ++h) {
        t.push_back(static_cast<double>(h));
        values.push_back(0.25 * static_cast<double>(h));
        flag.push_back(static_cast<std::int32_t>(h) - 20);
        flag_valid.push_back(h % 3 != 0 ? 1 : 0);
    }
    HitsBatch batch;
    batch.rows = 1;
    batch.row_offsets = row_offsets;
    batch.t = t.data();
    batch.flag = flag.data();
    batch.flag_valid = flag_valid.data();
    batch.map_offsets = map_offsets.data();
    batch.key_offsets = key_offsets.data();
    batch.key_bytes = key_bytes.get();
    batch.pz = batch.px = batch.py = batch.ke = values.data();
    const auto key_of = [&](std::size_t h) {
        return keys.substr(static_cast<std::size_t>(key_offsets[h]),
                           static_cast<std::size_t>(key_offsets[h + 1] - key_offsets[h]));
    };
    const std::optional<double> every_row = std::numeric_limits<double>::infinity();
    for (const std::optional<double> cut : {std::optional<double>{}, every_row}) {
        velmor::NeverStop stop;
        const BestTuples out = combine_best(batch, 5, BestOptions{2, nullptr, true, cut}, stop);
        std::string joined;
        std::vector<std::int32_t> key_ends{0}, comb, flags, comb_offsets{0};
        std::vector<std::uint8_t> bitmap;
        std::size_t nulls = 0;
        for (std::size_t a = 0; a < hits; ++a) {
            for (std::size_t b = a + 1; b < hits; ++b) {
                joined += key_of(a) + "," + key_of(b);
                key_ends.push_back(static_cast<std::int32_t>(joined.size()));
                comb.insert(comb.end(), {static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)});
                comb_offsets.push_back(static_cast<std::int32_t>(comb.size()));
                const bool valid = flag_valid[a] != 0 || flag_valid[b] != 0;
                flags.push_back(valid ? (flag_valid[b] != 0 ? flag[b] : flag[a]) : 0);
                const std::size_t slot = flags.size() - 1;
                if (slot % 8 == 0) {
                    bitmap.push_back(0);
                }
                bitmap.back() |= static_cast<std::uint8_t>((valid ? 1U : 0U) << (slot % 8));
                nulls += valid ? 0 : 1;
            }
        }
        SCOPED_TRACE(cut ? "not reserved" : "reserved");
        ASSERT_EQ(out.row.size(), hits * (hits - 1) / 2);
        EXPECT_EQ(out.row, std::vector<std::int64_t>(out.row.size(), 5));
        EXPECT_EQ(out.key_bytes, joined);
        EXPECT_EQ(out.key_offsets, key_ends);
        EXPECT_EQ(out.comb, comb);
        EXPECT_EQ(out.comb_offsets, comb_offsets);
        EXPECT_EQ(out.t.size(), comb.size());
        EXPECT_EQ(out.hit_ke.size(), comb.size());
        EXPECT_EQ(out.pz.size(), out.row.size());
        EXPECT_EQ(out.flag, flags);
        EXPECT_EQ(out.flag_bitmap, bitmap);
        EXPECT_EQ(out.flag_nulls, nulls);
    }
}

struct Entry {
    double pz, px, py;
};

using Lanes1 = double __attribute__((vector_size(8)));
using Lanes2 = double __attribute__((vector_size(16)));
using Lanes4 = double __attribute__((vector_size(32)));
using Lanes8 = double __attribute__((vector_size(64)));

// The record path's rule over the same tuples, one at a time.
std::size_t chosen_by_the_rule(const std::vector<Entry> &table, const std::vector<Entry> &last) {
    bool chosen = false;
    double least = 0.0;
    std::size_t best = 0;
    for (std::size_t d = 0; d < last.size(); ++d) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            Entry sum = table[i];
            velmor::add_momentum(sum, last[d]);
            const double sqsum = velmor::square_sum(sum);
            if (!chosen || sqsum < least) {
                chosen = true;
                least = sqsum;
                best = i + table.size() * d;
            }
        }
    }
    return best;
}

// The tuple found at index entry + size * pass, or size * count when the bound drops it.
template <typename V>
std::size_t searched(const std::vector<Entry> &table, const std::vector<Entry> &last,
                     std::size_t room, const double *bound = nullptr) {
    constexpr std::size_t w = sizeof(V) / sizeof(double);
    const std::size_t padded = (table.size() + w - 1) / w * w;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> pz(padded, nan), px(padded, nan), py(padded, nan);
    for (std::size_t i = 0; i < table.size(); ++i) {
        pz[i] = table[i].pz;
        px[i] = table[i].px;
        py[i] = table[i].py;
    }
    std::vector<double> squares(std::max(room, padded));
    const velmor::tuple_search::Found found = velmor::tuple_search::least_tuple<V>(
        pz.data(), px.data(), py.data(), padded, last.data(), last.size(), squares.data(),
        squares.size(), bound);
    return found.kept ? found.entry + table.size() * found.pass : table.size() * last.size();
}

double square_of(const std::vector<Entry> &table, const std::vector<Entry> &last,
                 std::size_t tuple) {
    Entry sum = table[tuple % table.size()];
    velmor::add_momentum(sum, last[tuple / table.size()]);
    return velmor::square_sum(sum);
}

// Every width of vector chooses as the rule does: tables of sizes around the widths, few
// values (ties everywhere), NaN, infinities and signed zeros at every place, the square
// sums of all passes held or the least pass computed again. With a bound (ties at it, and
// none), the same tuple when its square sum is below, none otherwise.
TEST(TupleSearch, EveryWidthChoosesAsTheRecordPath) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {-1.0, -0.5, -0.0, 0.0, 0.5, 1.0, std::nan(""), inf, -inf};
    std::mt19937 random(7);
    for (std::size_t size = 1; size <= 17; ++size) {
        for (std::size_t count = 1; count <= 5; ++count) {
            for (int draw = 0; draw < 200; ++draw) {
                // mostly finite, now and then a NaN or an infinity
                const std::size_t kinds = draw % 4 == 0 ? 9 : 6;
                auto value = [&] { return values[random() % kinds]; };
                std::vector<Entry> table(size), last(count);
                for (auto *entries : {&table, &last}) {
                    for (Entry &e : *entries) {
                        e = Entry{value(), value(), value()};
                    }
                }
                const std::size_t want = chosen_by_the_rule(table, last);
                for (std::size_t room : {std::size_t{0}, std::size_t{1024}}) {
                    ASSERT_EQ(searched<Lanes1>(table, last, room), want) << size << " " << count;
                    ASSERT_EQ(searched<Lanes2>(table, last, room), want) << size << " " << count;
                    ASSERT_EQ(searched<Lanes4>(table, last, room), want) << size << " " << count;
                    ASSERT_EQ(searched<Lanes8>(table, last, room), want) << size << " " << count;
                }
                const double square = square_of(table, last, want);
                for (const double bound : {0.0, 0.25, 1.0, 2.25, inf}) {
                    const std::size_t kept = square < bound ? want : size * count;
                    ASSERT_EQ(searched<Lanes1>(table, last, 0, &bound), kept) << size << " " << count;
                    ASSERT_EQ(searched<Lanes2>(table, last, 0, &bound), kept) << size << " " << count;
                    ASSERT_EQ(searched<Lanes4>(table, last, 0, &bound), kept) << size << " " << count;
                    ASSERT_EQ(searched<Lanes8>(table, last, 0, &bound), kept) << size << " " << count;
                }
            }
        }
    }
}

// The boxes of r hits drop a combination only when none of its tuples has a square sum
// below the bound, for entries of few values (square sums at the bound everywhere), NaN,
// infinities and signed zeros; and they drop some (the check is not a no-op).
TEST(TupleSearch, HitBoxesDropOnlyWhatTheBoundDrops) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {-1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 3.0, std::nan(""), inf, -inf};
    std::mt19937 random(11);
    std::size_t dropped = 0;
    for (int draw = 0; draw < 20000; ++draw) {
        const std::size_t r = 1 + draw % 4;
        const std::size_t kinds = draw % 5 == 0 ? 10 : 7; // now and then a NaN or an infinity
        std::vector<std::vector<Entry>> hits(r);
        std::vector<velmor::tuple_search::HitBox> boxes;
        for (auto &hit : hits) {
            hit.resize(1 + random() % 3);
            for (Entry &e : hit) {
                e = Entry{values[random() % kinds], values[random() % kinds], values[random() % kinds]};
            }
            boxes.push_back(velmor::tuple_search::hit_box(hit.data(), hit.size()));
        }
        // the least square sum of any tuple, summed from +0.0 in comb order; NaNs passed over
        double least = inf;
        std::vector<std::size_t> digits(r, 0);
        do {
            Entry sum{+0.0, +0.0, +0.0};
            for (std::size_t j = 0; j < r; ++j) {
                velmor::add_momentum(sum, hits[j][digits[j]]);
            }
            const double square = velmor::square_sum(sum);
            least = square < least ? square : least;
        } while (velmor::next_tuple(digits, r, [&](std::size_t j) { return hits[j].size(); }) != r);
        for (const double bound : {0.0, 0.25, 1.0, 2.25, 9.0, inf}) {
            const bool drop = velmor::tuple_search::tuples_at_or_above(
                r, [&](std::size_t j) -> const velmor::tuple_search::HitBox & { return boxes[j]; },
                bound);
            ASSERT_FALSE(drop && least < bound) << "r " << r << " bound " << bound;
            dropped += drop && bound > 0.0;
        }
    }
    EXPECT_GT(dropped, 1000u);
}

} // namespace
