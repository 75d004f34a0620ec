// The kernel's long loops ask their stop check while they run, not only between rows or
// groups: a batch of rows with nothing to combine, a row of hits that take no part, a huge
// map, one large group of the filter. The inputs are zeros of calloc: read, they map the
// one zero page, so a billion offsets cost no memory.
#include "brumel_columns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
    EXPECT_THROW(combine_best(batch, 0, 1, nullptr, false, stop), Stopped);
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
    EXPECT_THROW(combine_best(batch, 0, 1, nullptr, false, stop), Stopped);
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
    EXPECT_THROW(combine_best(batch, 0, 1, nullptr, false, stop), Stopped);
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
    const std::vector<std::uint8_t> kept = filter_duphits_kept(in, stop);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 1), static_cast<std::ptrdiff_t>(rows));
    // One ask when the group is done would leave the whole group deaf to Ctrl-C.
    EXPECT_GE(stop.asks, 2);
}

} // namespace
