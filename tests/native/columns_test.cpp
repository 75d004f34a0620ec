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

} // namespace
