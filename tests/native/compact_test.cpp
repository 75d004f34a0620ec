// The compact forms of as_minsqsum and filter_duphits: which entries and records they name.
#include "brumel_compact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace velmor::compact;

// One record per element of `as_`, each with one hit at time `times[i]`.
CombinedHits records(const std::vector<std::vector<std::pair<std::string, velmor::AnalyzedHit>>> &as_,
                     const std::vector<double> &times) {
    CombinedHits out;
    for (std::size_t i = 0; i < as_.size(); ++i) {
        // Both ranges are taken before anything is pushed, so they start where this record's hit
        // and entries are about to land; an element with no analyses gets an empty range. The flag
        // is set to `i`, which lets the tests tell by number which input records came through.
        CombinedHit record{{out.storage.hits.size(), 1}, {out.storage.entries.size(), as_[i].size()},
                           static_cast<std::int32_t>(i)};
        out.storage.hits.push_back({times[i], 0, 0, {0, 0}, {}});
        for (const auto &[key, analysis] : as_[i]) {
            // The entry is built from the copy kept in the storage, not from `key`: the tests pass
            // `as_` as a temporary that is gone when their first statement ends.
            const std::string &text = out.storage.texts.emplace_back(key);
            out.storage.entries.push_back({text, nullptr, analysis});
        }
        out.records.push_back(record);
    }
    return out;
}

// Keys come back in record order, so one comparison with a list checks the choice, the dropped
// records and the order together.
std::vector<std::string> chosen_keys(const CombinedHits &hits) {
    std::vector<std::string> keys;
    for (const CombinedHit &record : hits.records) {
        EXPECT_EQ(record.as_.count, 1u);
        keys.emplace_back(hits.storage.entries[record.as_.first].key);
    }
    return keys;
}

TEST(CompactMinSquareSum, FirstOfEqualSumsInEntryOrderWins) {
    const double nan = std::nan("");
    // Square sums by record: b 1, a 1, c 4, so b stays as the first of the tie; a 1, b 1, so a
    // stays. A NaN in first place stays because 0 < NaN is false, and a later NaN does not replace
    // 0 for the same reason.
    CombinedHits got = as_minsqsum(records(
        {{{"b", {0, 1, 0, 0}}, {"a", {0, 0, -1, 0}}, {"c", {2, 0, 0, 0}}},
         {{"a", {0, 0, -1, 0}}, {"b", {0, 1, 0, 0}}},
         {{"n", {nan, 0, 0, 0}}, {"m", {0, 0, 0, 0}}},
         {{"m", {0, 0, 0, 0}}, {"n", {nan, 0, 0, 0}}}},
        {1, 2, 3, 4}));
    EXPECT_EQ(chosen_keys(got), (std::vector<std::string>{"b", "a", "n", "m"}));
}

TEST(CompactMinSquareSum, ListDropsRecordsWithNothingListedAndKeepsOrder) {
    const velmor::WhiteList listed{"a,b", "z"};
    // In the first record "a" has the smaller sum, 0 against 9, but is not listed, so "a,b" wins.
    // The second holds "a" and "b" separately, and neither matches the joined key "a,b"; the third
    // has no entries. Flags 0 and 3 confirm which two remain.
    CombinedHits got = as_minsqsum(records({{{"a,b", {3, 0, 0, 0}}, {"a", {0, 0, 0, 0}}},
                                            {{"a", {0, 0, 0, 0}}, {"b", {1, 0, 0, 0}}},
                                            {},
                                            {{"z", {5, 0, 0, 9}}}},
                                           {1, 2, 3, 4}),
                                   listed);
    EXPECT_EQ(chosen_keys(got), (std::vector<std::string>{"a,b", "z"}));
    EXPECT_EQ(*got.records[0].flag, 0);
    EXPECT_EQ(*got.records[1].flag, 3);
    EXPECT_EQ(got.storage.entries[got.records[1].as_.first].analysis.ke, 9); // whole value
}

TEST(CompactMinSquareSum, OneRecordKeepsItsHitsWithNoEntryLeft) {
    CombinedHits list = records({{{"a", {1, 0, 0, 0}}}}, {7});
    // The record's ranges are indices into the storage, so they still hold after the storage is
    // moved.
    OneCombinedHit one{std::move(list.storage), list.records[0]};
    // An empty list admits no key. In the list form such a record is dropped; here it stays, with
    // an empty entry range and its hit intact.
    OneCombinedHit got = as_minsqsum(std::move(one), velmor::WhiteList{});
    EXPECT_EQ(got.record.as_.count, 0u);
    EXPECT_EQ(got.record.comb.count, 1u);
    EXPECT_EQ(got.storage.hits[got.record.comb.first].t, 7);
}

TEST(CompactFilter, KeepsOneOfEachClashInInputOrder) {
    // 0 and 1 share time 1.0 (as +0.0 and -0.0 would); 2 and 3 hold NaN, which matches nothing.
    const double nan = std::nan("");
    // Either record of the clashing pair may survive, so the call is repeated and both outcomes
    // are accepted.
    for (int call = 0; call < 50; ++call) {
        CombinedHits got = filter_duphits(records({{}, {}, {}, {}, {}}, {1, 1, nan, nan, 5}));
        ASSERT_EQ(got.records.size(), 4u);
        const std::int32_t first = *got.records[0].flag;
        EXPECT_TRUE(first == 0 || first == 1);
        // One of records 0 and 1 is gone, so records 2, 3 and 4 sit one place earlier, at 1 to 3.
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(*got.records[i].flag, static_cast<std::int32_t>(i + 1));
        }
    }
}

} // namespace

#include "brumel_random.hpp"

#include <random>

namespace {

TEST(LazyMt19937, DrawsStdMt19937sSequence) {
    // Past the first block and the second, where every word is twisted in turn.
    for (std::uint32_t seed : {0U, 1U, 5489U, 0x9908b0dfU, 0xffffffffU}) {
        std::mt19937 expected(seed);
        velmor::LazyMt19937 got(seed);
        // The generator's state is 624 words, so 2000 draws use three full blocks and 128 words of
        // a fourth.
        for (int i = 0; i < 2000; ++i) {
            ASSERT_EQ(got(), expected()) << "seed " << seed << ", draw " << i;
        }
    }
}

TEST(RandomVisitingOrder, IsAPermutation) {
    for (std::size_t n : {0, 1, 2, 7, 1000}) {
        std::vector<std::size_t> order = velmor::random_visiting_order(n);
        // Once sorted, a permutation of 0 to n - 1 has `i` at place `i`; a repeated or missing
        // index would shift some place. The size check covers extra values that the loop does not
        // reach, and is the only check for n = 0.
        std::sort(order.begin(), order.end());
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(order[i], i);
        }
        EXPECT_EQ(order.size(), n);
    }
}

} // namespace

#include "brumel_filter_walk.hpp"

#include <numeric>
#include <utility>

namespace {

// The filter's walk in a fixed visiting order: row i's times are rows[i].
struct WalkCase {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits and underscores.
    const char *id;
    std::vector<std::vector<double>> rows;
    std::vector<std::size_t> visit;
    std::vector<std::size_t> kept; // in visiting order
};

// Presents the rows as one flat run of times: `range` gives a row's half-open span in it, and `at`
// turns a flat index back into a time. With rows {1}, {1, 2}, {2}, row 1 spans 1 to 3, and index 2
// skips the first row's one time and reads 2. An empty row has equal ends.
struct RowsTimes {
    const std::vector<std::vector<double>> &rows;
    std::pair<std::size_t, std::size_t> range(std::size_t i) const {
        std::size_t first = 0;
        for (std::size_t r = 0; r < i; ++r) {
            first += rows[r].size();
        }
        return {first, first + rows[i].size()};
    }
    double at(std::size_t k) const {
        for (const auto &times : rows) {
            if (k < times.size()) {
                return times[k];
            }
            k -= times.size();
        }
        return 0;
    }
};

class FilterWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(FilterWalk, KeepsARowUnlessAKeptRowUsedOneOfItsTimes) {
    const WalkCase &c = GetParam();
    velmor::UsedTimes used;
    // The case with a row at time 7 would lose that row if this value survived into the walk.
    used.insert(7); // left by an earlier group: the walk starts afresh
    velmor::NeverStop never;
    std::vector<std::size_t> kept;
    velmor::keep_unless_time_used(c.visit.data(), c.visit.size(), RowsTimes{c.rows}, used,
                                  [&](std::size_t i) { kept.push_back(i); }, never);
    EXPECT_EQ(kept, c.kept);
}

std::vector<double> count_up(double from, std::size_t n) {
    std::vector<double> times(n);
    std::iota(times.begin(), times.end(), from);
    return times;
}

const double nan = std::nan("");

// In the first case row 1 is visited first and takes times 1 and 2, so both others clash. In the
// second, row 1 is rejected over time 1, leaving 2 free for row 2. In the last, row 0 takes 0 to
// 39, so only 40 is still free.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    FilterWalk,
    testing::Values(
        WalkCase{"visiting_order_decides", {{1}, {1, 2}, {2}}, {1, 0, 2}, {1}},
        WalkCase{"rejected_rows_use_nothing", {{1}, {1, 2}, {2}}, {0, 1, 2}, {0, 2}},
        WalkCase{"signed_zeros_are_one_time", {{-0.0}, {0.0}, {-0.0}}, {0, 1, 2}, {0}},
        WalkCase{"nan_matches_nothing", {{nan}, {nan, 3}, {nan}}, {0, 1, 2}, {0, 1, 2}},
        WalkCase{"no_times_clash_with_nothing", {{}, {7}, {}}, {0, 1, 2}, {0, 1, 2}},
        // Past the short list: every time used before and after the switch still clashes.
        WalkCase{"past_the_short_list",
                 {count_up(0, 40), {0}, {33}, {39}, {-0.0}, {40}},
                 {0, 1, 2, 3, 4, 5},
                 {0, 5}}),
    [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.id); });

} // namespace
