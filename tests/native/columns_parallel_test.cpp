// The kernel on several threads: the parts of a batch give one thread's bits in row order;
// the first failure by row order is the one rethrown; the caller's stop ends every thread;
// a seeded filter keeps the same rows whatever the threads.
#include "brumel_columns_parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace velmor::columns;
using velmor::NeverStop;

// A batch of rows of hits with k keys each, random values; hits[i] hits in row i.
struct Events {
    // Offsets start at 0 and hold one entry more than the things they bound: row_offsets bounds
    // hits, map_offsets a hit's key entries, key_offsets a key's bytes. Hits {2, 1} with k = 3
    // give row_offsets 0, 2, 3, map_offsets 0, 3, 6, 9 and key_offsets 0 to 9 by ones.
    std::vector<std::int64_t> row_offsets{0}, map_offsets{0}, key_offsets{0};
    std::vector<double> t, pz, px, py, ke;
    std::vector<std::int32_t> flag;
    std::string key_bytes;

    Events(const std::vector<std::size_t> &hits, std::size_t k, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (const std::size_t n : hits) {
            for (std::size_t h = 0; h < n; ++h) {
                // The jitter is up to one step either way, so neighbouring hits can be out of time
                // order: hit 1 falls in [0, 2) and hit 2 in [1, 3).
                t.push_back(static_cast<double>(h) + value(rng));
                flag.push_back(static_cast<std::int32_t>(rng() % 5));
                for (std::size_t j = 0; j < k; ++j) {
                    // Keys are single letters from 'a', the same ones in every hit, so k should
                    // stay within 26 to remain among the letters.
                    key_bytes += static_cast<char>('a' + j);
                    key_offsets.push_back(static_cast<std::int64_t>(key_bytes.size()));
                    for (auto *column : {&pz, &px, &py, &ke}) {
                        column->push_back(value(rng));
                    }
                }
                map_offsets.push_back(static_cast<std::int64_t>(pz.size()));
            }
            row_offsets.push_back(static_cast<std::int64_t>(t.size()));
        }
    }

    // The batch only points into this object's vectors, so the Events must outlive it and stay
    // unchanged while it is in use.
    HitsBatch batch() const {
        HitsBatch b;
        b.rows = row_offsets.size() - 1;
        b.row_offsets = row_offsets.data();
        b.t = t.data();
        b.flag = flag.data();
        b.map_offsets = map_offsets.data();
        b.key_offsets = key_offsets.data();
        b.key_bytes = key_bytes.data();
        b.pz = pz.data();
        b.px = px.data();
        b.py = py.data();
        b.ke = ke.data();
        return b;
    }
};

// The parts one after another, as one result.
BestTuples joined(const std::vector<BestTuples> &parts) {
    BestTuples all;
    std::size_t flags = 0;
    for (const BestTuples &part : parts) {
        // Both bases are read before comb and key_bytes grow below. A part's offsets count from
        // its own start, so with 6 combination entries already joined, offsets 0, 3, 6 are added
        // as 9 and 12; entry 0 is skipped because it would repeat the end of the part before.
        const auto comb_base = static_cast<std::int32_t>(all.comb.size());
        const auto key_base = static_cast<std::int32_t>(all.key_bytes.size());
        all.row.insert(all.row.end(), part.row.begin(), part.row.end());
        for (std::size_t i = 1; i < part.comb_offsets.size(); ++i) {
            all.comb_offsets.push_back(comb_base + part.comb_offsets[i]);
            all.key_offsets.push_back(key_base + part.key_offsets[i]);
        }
        all.comb.insert(all.comb.end(), part.comb.begin(), part.comb.end());
        all.t.insert(all.t.end(), part.t.begin(), part.t.end());
        all.key_bytes += part.key_bytes;
        for (auto [to, from] : {std::pair{&all.pz, &part.pz}, {&all.px, &part.px},
                                {&all.py, &part.py}, {&all.ke, &part.ke}}) {
            to->insert(to->end(), from->begin(), from->end());
        }
        all.flag.insert(all.flag.end(), part.flag.begin(), part.flag.end());
        // Bitmaps cannot be joined byte by byte, as each part starts at bit 0 of its own. After a
        // part of 5 flags, the next part's bit 0 goes to bit 5 of the same byte, and its bit 3 is
        // flag 8, which opens a new byte.
        for (std::size_t i = 0; i < part.flag.size(); ++i, ++flags) {
            if (flags % 8 == 0) {
                all.flag_bitmap.push_back(0);
            }
            if ((part.flag_bitmap[i / 8] >> (i % 8)) & 1U) {
                all.flag_bitmap.back() |= static_cast<std::uint8_t>(1U << (flags % 8));
            }
        }
        all.flag_nulls += part.flag_nulls;
    }
    return all;
}

// Compares bytes, not values: 0.0 and -0.0 differ here, and equal NaN patterns match, neither of
// which == on doubles would give. The sizes are compared first so that memcmp stays inside both
// vectors.
bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_same(const BestTuples &a, const BestTuples &b) {
    EXPECT_EQ(a.row, b.row);
    EXPECT_EQ(a.comb_offsets, b.comb_offsets);
    EXPECT_EQ(a.comb, b.comb);
    EXPECT_TRUE(same_bits(a.t, b.t));
    EXPECT_EQ(a.key_offsets, b.key_offsets);
    EXPECT_EQ(a.key_bytes, b.key_bytes);
    for (auto [x, y] : {std::pair{&a.pz, &b.pz}, {&a.px, &b.px}, {&a.py, &b.py}, {&a.ke, &b.ke}}) {
        EXPECT_TRUE(same_bits(*x, *y));
    }
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.flag_bitmap, b.flag_bitmap);
    EXPECT_EQ(a.flag_nulls, b.flag_nulls);
}

// Rows of 3 to 14 hits, a few heavy ones among many light.
std::vector<std::size_t> mixed_rows(std::size_t rows) {
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < rows; ++i) {
        // Rows 5, 22, 39 and so on get 14 hits; the others cycle through 3 to 8. Uneven rows make
        // parts of equal cost differ in their number of rows.
        hits.push_back(i % 17 == 5 ? 14 : 3 + i % 6);
    }
    return hits;
}

TEST(CombineBestParallel, GivesOneThreadsBitsInRowOrder) {
    const Events events(mixed_rows(300), 3, 1);
    const HitsBatch batch = events.batch();
    NeverStop stop;
    // The single-threaded kernel's result is the reference for every thread count below.
    const BestTuples one = combine_best(batch, 7, BestOptions{3, nullptr}, stop);
    for (const unsigned threads : {1U, 2U, 3U, 8U, 64U}) {
        const std::vector<BestTuples> parts =
            combine_best_parallel(batch, 7, BestOptions{3, nullptr, false}, threads, stop);
        EXPECT_LE(parts.size(), std::size_t{threads} * 8);
        expect_same(joined(parts), one);
    }
    // Without this, the comparisons above would also pass if the work were never split.
    EXPECT_GT(combine_best_parallel(batch, 7, BestOptions{3, nullptr, false}, 8, stop).size(), 1U);
    EXPECT_EQ(combine_best_parallel(batch, 7, BestOptions{3, nullptr, false}, 1, stop).size(), 1U);
}

TEST(CombineBestParallel, KeepsTheWhiteList) {
    const Events events(mixed_rows(200), 3, 2);
    // An entry is three keys joined by commas, to match tuples of 3. The list includes a repeated
    // key and an entry whose keys are not in alphabetical order.
    const WhiteList white_list{"a,b,c", "c,c,c", "b,a,a"};
    NeverStop stop;
    const BestTuples one = combine_best(events.batch(), 0, BestOptions{3, &white_list}, stop);
    expect_same(joined(combine_best_parallel(events.batch(), 0, BestOptions{3, &white_list, false}, 5, stop)),
                one);
}

// Bits are numbered from the lowest of each byte: bit 10 is bit 2 of byte 1.
bool bit(const std::vector<std::uint8_t> &bits, std::size_t at) {
    return ((bits[at / 8] >> (at % 8)) & 1) != 0;
}

// Each part's carried values are its rows' own: 16-bit values and bit-packed booleans read
// at their arrays' offsets, with their nulls.
TEST(CombineBestParallel, EachPartCarriesItsRowsValues) {
    const Events events(mixed_rows(300), 3, 4);
    const std::size_t rows = events.row_offsets.size() - 1;
    // Not a multiple of 8, so the bit-packed arrays start in mid-byte: row 0 is bit 5 of byte 1.
    constexpr std::int64_t offset = 13;
    std::vector<std::int16_t> numbers(rows + offset);
    std::vector<std::uint8_t> valid((rows + offset + 7) / 8), flags((rows + offset + 7) / 8);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        // Every value is distinct and fits 16 bits (the last, at 312, is -1184), so a wrong row
        // shows. The entries before the offset are filled too: ignoring it would read 1000 for row
        // 0 instead of 909.
        numbers[i] = static_cast<std::int16_t>(1000 - 7 * static_cast<int>(i));
        if (i % 5 != 2) {
            valid[i / 8] = static_cast<std::uint8_t>(valid[i / 8] | (1u << (i % 8)));
        }
        if (i % 3 == 0) {
            flags[i / 8] = static_cast<std::uint8_t>(flags[i / 8] | (1u << (i % 8)));
        }
    }
    // Each column gives its width in bits, its values, its validity bits or null for none, and its
    // offset. The pointers refer to the local vectors above.
    const std::vector<CarriedColumn> columns = {
        {16, reinterpret_cast<const std::uint8_t *>(numbers.data()), valid.data(), offset},
        {1, flags.data(), nullptr, offset},
    };
    NeverStop stop;
    for (const unsigned threads : {1U, 3U, 8U}) {
        std::vector<std::vector<CarriedValues>> carried;
        const std::vector<BestTuples> parts =
            combine_best_parallel(events.batch(), 7, BestOptions{3, nullptr, false, std::nullopt},
                                  threads, stop, columns, carried);
        ASSERT_EQ(carried.size(), parts.size());
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::vector<std::int64_t> &result_rows = parts[p].row;
            const CarriedValues &number = carried[p][0];
            const CarriedValues &flag = carried[p][1];
            // Fatal checks, because the loop below reads these buffers by result row: two bytes
            // for a number, one bit for a boolean, rounded up to whole bytes.
            ASSERT_EQ(number.values.size(), result_rows.size() * 2);
            ASSERT_EQ(flag.values.size(), (result_rows.size() + 7) / 8);
            EXPECT_TRUE(flag.validity.empty());
            std::size_t nulls = 0;
            for (std::size_t k = 0; k < result_rows.size(); ++k) {
                // Result rows are numbered from 7, the first row passed to the kernel, so that is
                // taken off before the array offset is added. Row 10 reads entry 16: value 888,
                // not null, flag false. Row 11 reads entry 17, which is null.
                const auto at = static_cast<std::size_t>(result_rows[k] - 7 + offset);
                std::int16_t value;
                // The values are a byte buffer, so the number is copied out instead of read
                // through a cast pointer.
                std::memcpy(&value, number.values.data() + 2 * k, 2);
                // Checked for null rows as well, so the value under a null has to be carried
                // unchanged.
                EXPECT_EQ(value, numbers[at]);
                // A part may leave its validity empty, which stands for no nulls; then none of its
                // rows may come from a null entry.
                EXPECT_EQ(number.validity.empty() || bit(number.validity, k), at % 5 != 2);
                nulls += at % 5 == 2 ? 1 : 0;
                EXPECT_EQ(bit(flag.values, k), at % 3 == 0);
            }
            EXPECT_EQ(number.nulls, nulls);
        }
    }
}

TEST(SplitByCost, CoversTheItemsInOrderAFewPartsAThread) {
    std::vector<double> costs(1000, 1e4);
    // The other 999 items cost 9.99e6 together, about a hundredth of this one, so cutting by item
    // count would leave it sharing a part.
    costs[500] = 1e9; // one heavy item: a part of its own
    const Split split = split_by_cost(costs, 4);
    ASSERT_FALSE(split.parts.empty());
    EXPECT_EQ(split.threads, 4U);
    EXPECT_LE(split.parts.size(), 36U);
    EXPECT_TRUE(std::any_of(split.parts.begin(), split.parts.end(), [](const Split::Part &part) {
        return part.first == 500 && part.last == 501;
    }));
    // Parts are half-open ranges: none is empty, each starts where the last ended, and the final
    // one ends at the item count, so no item is lost or done twice.
    std::size_t next = 0;
    for (const Split::Part &part : split.parts) {
        EXPECT_EQ(part.first, next);
        EXPECT_LT(part.first, part.last);
        next = part.last;
    }
    EXPECT_EQ(next, costs.size());
    // Too little work for a thread more: one part, on the calling thread.
    const Split light = split_by_cost(std::vector<double>(1000, 1.0), 8);
    EXPECT_EQ(light.threads, 1U);
    EXPECT_EQ(light.parts.size(), 1U);
    // No items still gives one part rather than an empty list.
    EXPECT_EQ(split_by_cost({}, 8).parts.size(), 1U);
}

// Two rows that fail before their work, at rows `first` and `second` of light rows: one of
// too many tuples, one of more combinations than a result holds.
struct FailingRows {
    std::vector<std::int64_t> row_offsets{0}, map_offsets{0}, key_offsets{0};
    std::vector<double> t, values;
    std::string key_bytes;

    FailingRows(std::size_t rows, std::size_t tuples_row, std::size_t combinations_row) {
        for (std::size_t i = 0; i < rows; ++i) {
            // 1700 hits taken 3 at a time make 817,388,900 combinations; at three hit indices each
            // that is 2,452,166,700, beyond 2^31 - 1 = 2,147,483,647.
            const std::size_t hits = i == combinations_row ? 1700 : 3;
            // 1291 is the smallest count that passes the limit: 1290^3 is 2,146,689,000, still
            // below it.
            const std::size_t keys = i == tuples_row ? 1291 : 4; // 1291^3 > 2^31 - 1
            for (std::size_t h = 0; h < hits; ++h) {
                t.push_back(static_cast<double>(h));
                for (std::size_t j = 0; j < keys; ++j) {
                    key_bytes += std::to_string(j);
                    key_offsets.push_back(static_cast<std::int64_t>(key_bytes.size()));
                }
                // The value columns are not filled yet, so the entry count comes from key_offsets,
                // less its leading 0.
                map_offsets.push_back(static_cast<std::int64_t>(key_offsets.size() - 1));
            }
            row_offsets.push_back(static_cast<std::int64_t>(t.size()));
        }
        values.assign(key_offsets.size(), 0.5);
    }

    HitsBatch batch() const {
        HitsBatch b;
        b.rows = row_offsets.size() - 1;
        b.row_offsets = row_offsets.data();
        b.t = t.data();
        b.map_offsets = map_offsets.data();
        b.key_offsets = key_offsets.data();
        b.key_bytes = key_bytes.data();
        // The four columns share one array of equal values, since the two rows fail before their
        // values matter.
        b.pz = b.px = b.py = b.ke = values.data();
        return b;
    }
};

// Returns the error's text, so that runs can be compared by message as well as by whether they
// failed.
std::string failure(const HitsBatch &batch, unsigned threads) {
    NeverStop stop;
    try {
        combine_best_parallel(batch, 0, BestOptions{3, nullptr, false}, threads, stop);
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no failure";
}

TEST(CombineBestParallel, RethrowsTheFirstFailureByRowOrder) {
    // Both orders are tried, so the first failing row is once the one with too many tuples and
    // once the one with too many combinations. With several threads, row 900 may fail earlier in
    // time than row 40, yet row 40 must be reported.
    for (const auto &[tuples_row, combinations_row] : {std::pair{40, 900}, {900, 40}}) {
        const FailingRows rows(1000, tuples_row, combinations_row);
        const std::string one = failure(rows.batch(), 1);
        EXPECT_NE(one, "no failure");
        EXPECT_NE(one.find("row " + std::to_string(std::min(tuples_row, combinations_row))),
                  std::string::npos)
            << one;
        for (const unsigned threads : {2U, 3U, 8U}) {
            EXPECT_EQ(failure(rows.batch(), threads), one);
        }
    }
}

// Not derived from std::exception, so a handler for that type alone would miss it; the caller must
// get back exactly this type.
struct CallerStopped {};

// The caller's check: stops once asked after `after`.
class StopAfter final : public velmor::StopCheck {
public:
    explicit StopAfter(std::chrono::milliseconds after)
        : at_(std::chrono::steady_clock::now() + after) {}
    // Atomic because a wrong call could come from several threads at once. It is counted before
    // the deadline check, so a call that throws is counted too.
    std::atomic<int> asks_from_others{0};
    // Taken at construction, so the object must be made on the thread that calls the kernel.
    std::thread::id caller = std::this_thread::get_id();

protected:
    void ask() override {
        if (std::this_thread::get_id() != caller) {
            ++asks_from_others;
        }
        if (std::chrono::steady_clock::now() >= at_) {
            throw CallerStopped{};
        }
    }

private:
    std::chrono::steady_clock::time_point at_;
};

TEST(CombineBestParallel, TheCallersStopEndsEveryThreadSoon) {
    // Rows of 40 hits of 6 keys, r = 4: seconds of work a row.
    const Events events(std::vector<std::size_t>(64, 40), 6, 3);
    // The deadline counts from construction, so this comes after the events are built; otherwise
    // building them would use up part of the 100 ms.
    StopAfter stop(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(combine_best_parallel(events.batch(), 0, BestOptions{4, nullptr, false}, 4, stop),
                 CallerStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(stop.asks_from_others.load(), 0); // asked on the calling thread only
}

std::vector<std::uint8_t> kept(const TimedRows &rows, std::uint64_t seed, unsigned threads) {
    NeverStop stop;
    return filter_duphits_kept_parallel(rows, &seed, threads, stop);
}

TEST(FilterParallel, ASeedKeepsTheSameRowsForEveryThreadCount) {
    // 100000 rows in 2000 groups, interleaved; times drawn from a few, so rows clash.
    std::mt19937 rng(4);
    std::vector<std::int64_t> row, t_offsets{0};
    std::vector<double> t;
    for (std::size_t i = 0; i < 100000; ++i) {
        // The cast comes before the subtraction so that it is signed: a draw of 5 gives -995
        // instead of wrapping round. Row numbers run from -1000 to 999, negative ones included,
        // with about 50 entries to a group.
        row.push_back(static_cast<std::int64_t>(rng() % 2000) - 1000);
        for (int k = 0; k < 3; ++k) {
            t.push_back(static_cast<double>(rng() % 12));
        }
        t_offsets.push_back(static_cast<std::int64_t>(t.size()));
    }
    // The pointers are taken once the vectors are complete, as a later push_back could move their
    // storage.
    TimedRows rows;
    rows.rows = row.size();
    rows.row = row.data();
    rows.t_offsets = t_offsets.data();
    rows.t = t.data();
    const std::vector<std::uint8_t> one = kept(rows, 99, 1);
    NeverStop stop;
    // The single-threaded filter must agree as well, not just the parallel one with itself.
    EXPECT_EQ(filter_duphits_kept(rows, 99, stop), one);
    for (const unsigned threads : {2U, 3U, 8U}) {
        EXPECT_EQ(kept(rows, 99, threads), one);
    }
    // Another seed must change the outcome; otherwise the equalities above could hold with the
    // seed ignored.
    EXPECT_NE(kept(rows, 100, 3), one);
}

} // namespace
