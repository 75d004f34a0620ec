// The reader of C Data record batches on hand-built structs: what it hands the kernel for
// sound batches (slices, int32 and int64 offsets, bitmaps at an offset), and, for every
// lie an ArrowArray can tell about its structure, an error rather than a read outside it.
// The exported results are read back the way a consumer reads them.
#include "brumel_arrow_export.hpp"
#include "brumel_arrow_reader.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmor;

// A column as a test describes it; built into C structs that point at its buffers.
struct Col {
    // An Arrow C Data format string: "g" is a double, "i" an int32, "+s" a struct, "+l" a list
    // with int32 offsets and "+m" a map.
    std::string format;
    std::string name;
    std::int64_t length = 0;
    // Slots to skip at the front of this array's buffers. A test slices by changing offset and
    // length and leaving the buffers as they are.
    std::int64_t offset = 0;
    // Stated apart from the bitmap, so that a test can claim nulls which no validity buffer backs.
    std::int64_t null_count = 0;
    // Borrowed pointers in Arrow's order, validity first and nullptr there for no bitmap. Copies
    // of a Col share the data behind them, which must outlive each copy and whatever is built from
    // it.
    std::vector<const void *> buffers;
    std::vector<Col> children;

    // Returns a reference into children, so that an edit through it changes the batch itself;
    // adding a child to the same vector can invalidate it.
    Col &child(const std::string &child_name) {
        for (Col &c : children) {
            if (c.name == child_name) {
                return c;
            }
        }
        // A plain logic_error is not an invalid_argument, so the handlers that wait for a refusal
        // don't take a misspelt child name for one.
        throw std::logic_error("no child " + child_name);
    }
};

// The C Data interface tells a released struct by its null release callback. There is nothing to
// free here, as Built owns the storage. Which overload goes into a struct follows from the type of
// its release member.
void mark_released(ArrowSchema *s) { s->release = nullptr; }
void mark_released(ArrowArray *a) { a->release = nullptr; }

// Owns the structs of one built tree.
struct Built {
    // Deques, because emplace_back and push_back leave references to their elements valid: build
    // hands out pointers to earlier elements while it goes on adding, and a vector that grew would
    // leave them dangling.
    std::deque<ArrowSchema> schemas;
    std::deque<ArrowArray> arrays;
    std::deque<std::vector<ArrowSchema *>> schema_children;
    std::deque<std::vector<ArrowArray *>> array_children;
    // Copies of the pointer lists, not of the data. A later change to a Col's buffers doesn't
    // reach a built tree, while a change to the values they point at does.
    std::deque<std::vector<const void *>> buffers;

    // Goes depth first, so that the children's structs exist before their parent lists them. The
    // result points into this Built, and its format and name into the strings of col, so both must
    // outlive its use.
    std::pair<ArrowSchema *, ArrowArray *> build(const Col &col) {
        std::vector<ArrowSchema *> sc;
        std::vector<ArrowArray *> ac;
        for (const Col &c : col.children) {
            auto [s, a] = build(c);
            sc.push_back(s);
            ac.push_back(a);
        }
        schema_children.push_back(std::move(sc));
        array_children.push_back(std::move(ac));
        buffers.push_back(col.buffers);
        ArrowSchema &s = schemas.emplace_back();
        // Each node is marked nullable, so the schema doesn't rule out nulls anywhere; whether
        // there are any is left to the array's null_count and bitmap.
        s = ArrowSchema{col.format.c_str(), col.name.c_str(), nullptr, ARROW_FLAG_NULLABLE,
                        static_cast<std::int64_t>(col.children.size()),
                        schema_children.back().data(), nullptr, mark_released, nullptr};
        ArrowArray &a = arrays.emplace_back();
        // ArrowArray takes length, null_count, offset, whereas Col declares offset before
        // null_count. The buffer count is that of the Col, so a test that drops a buffer tells the
        // reader of one fewer.
        a = ArrowArray{col.length, col.null_count, col.offset,
                       static_cast<std::int64_t>(col.buffers.size()),
                       static_cast<std::int64_t>(col.children.size()), buffers.back().data(),
                       array_children.back().data(), nullptr, mark_released, nullptr};
        return {&s, &a};
    }
};

// Two rows, [hit 0, hit 1] and [hit 2]; hit 0 maps "a", hit 1 "a" and "b", hit 2 nothing.
struct Hits {
    std::vector<std::int32_t> row_offsets{0, 2, 3};
    std::vector<double> t{0.0, 1.0, 2.0};
    std::vector<std::int32_t> flag{7, 8, 9};
    // Hit h has the entries from map_offsets[h] up to map_offsets[h + 1]: entry 0 for hit 0,
    // entries 1 and 2 for hit 1, and 3 to 3, none, for hit 2.
    std::vector<std::int32_t> map_offsets{0, 1, 3, 3};
    // Cuts key_bytes "aab" into the keys "a", "a" and "b", one per entry.
    std::vector<std::int32_t> key_offsets{0, 1, 2, 3};
    std::string key_bytes = "aab";
    // One value per map entry, not per hit; that both number three here is chance, and a change to
    // one count doesn't imply the other.
    std::vector<double> pz{1, 2, 3}, px{0, 0, 0}, py{0, 0, 0}, ke{4, 5, 6};

    // The Col points at this object's vectors, so the Hits must outlive it and its vectors must
    // not be resized meanwhile. Elements changed after this call are seen by the reader, which the
    // lies about key offsets use.
    Col batch() const {
        const auto number = [](const char *name, const std::vector<double> &v) {
            return Col{"g", name, static_cast<std::int64_t>(v.size()), 0, 0, {nullptr, v.data()}, {}};
        };
        Col analysis{"+s", "value", 3, 0, 0, {nullptr},
                     {number("pz", pz), number("px", px), number("py", py), number("ke", ke)}};
        Col key{"u", "key", 3, 0, 0, {nullptr, key_offsets.data(), key_bytes.data()}, {}};
        // The entries of an Arrow map are a struct of the key, then the value. The tests count on
        // this order: children[0] is the key and children[1] the struct of numbers.
        Col entries{"+s", "entries", 3, 0, 0, {nullptr}, {key, analysis}};
        Col as_{"+m", "as_", 3, 0, 0, {nullptr, map_offsets.data()}, {entries}};
        Col hit{"+s", "item", 3, 0, 0, {nullptr},
                {number("t", t), Col{"i", "flag", 3, 0, 0, {nullptr, flag.data()}, {}}, as_}};
        Col hits{"+l", "hits", 2, 0, 0, {nullptr, row_offsets.data()}, {hit}};
        Col event{"l", "event", 2, 0, 0, {nullptr, row_offsets.data()}, {}};
        // The order event, hits shows in the message that lists the columns when hits is not
        // found.
        return Col{"+s", "", 2, 0, 0, {nullptr}, {event, hits}};
    }
};

// These four walk one level further down each and return references, so that an edit shows in the
// batch passed in. hits_of looks the column up by name and throws once a test has renamed it.
Col &hits_of(Col &b) { return b.child("hits"); }
// A list has a single child, the array of its values, so it is taken by position.
Col &hit_of(Col &b) { return hits_of(b).children[0]; }
Col &as_of(Col &b) { return hit_of(b).child("as_"); }
Col &entries_of(Col &b) { return as_of(b).children[0]; }

// The C structs die with built on return, while the tests look into out afterwards. What out holds
// must therefore be its own storage or the test's buffers, not pointers to the structs.
void read(const Col &batch, arrow_c::ReadHits &out) {
    Built built;
    auto [schema, array] = built.build(batch);
    arrow_c::read_hits(*schema, *array, out);
}

// Copies n values into a vector, which gtest can compare and print. The caller answers for n: for
// offsets it is the number of slots plus one.
std::vector<std::int64_t> first(const std::int64_t *p, std::size_t n) { return {p, p + n}; }

TEST(ArrowReader, SoundBatchReadsAsTheKernelWantsIt) {
    Hits h;
    arrow_c::ReadHits out;
    read(h.batch(), out);
    EXPECT_EQ(out.batch.rows, 2u);
    // The batch holds int32 offsets and the kernel gets int64 ones, so these are widened copies
    // rather than the test's buffer.
    EXPECT_EQ(first(out.batch.row_offsets, 3), (std::vector<std::int64_t>{0, 2, 3}));
    EXPECT_EQ(first(out.batch.map_offsets, 4), (std::vector<std::int64_t>{0, 1, 3, 3}));
    EXPECT_EQ(first(out.batch.key_offsets, 4), (std::vector<std::int64_t>{0, 1, 2, 3}));
    // A null pointer stands for no null rows, which spares the kernel a byte per row.
    EXPECT_EQ(out.batch.row_valid, nullptr);
    EXPECT_EQ(out.batch.hit_valid, nullptr);
    EXPECT_EQ(out.batch.t[2], 2.0);
    EXPECT_EQ(out.batch.flag[1], 8);
    EXPECT_EQ(out.batch.ke[2], 6.0);
}

TEST(ArrowReader, ASliceReadsOnlyWhatItsRowsReach) {
    // The second row alone, its hits at 2 of the child, with a bitmap at an offset: the
    // first hit's null t is no data of the slice.
    Hits h;
    // Arrow bitmaps start at the least significant bit: 0b110 makes position 0 null and positions
    // 1 and 2 valid.
    const std::uint8_t t_valid = 0b110;
    Col b = h.batch();
    // Row 1 spans row_offsets 2 to 3, thus hit 2 alone. The offsets come back counted from 0, as 0
    // and 1, and t[0] is the 2.0 of hit 2.
    b.offset = 1;
    b.length = 1;
    // The count covers the whole child, so the reader can't refuse on it alone: it has to look at
    // the bits of the hits that the slice reaches.
    hit_of(b).child("t").null_count = 1;
    hit_of(b).child("t").buffers[0] = &t_valid;
    arrow_c::ReadHits out;
    read(b, out);
    EXPECT_EQ(out.batch.rows, 1u);
    EXPECT_EQ(first(out.batch.row_offsets, 2), (std::vector<std::int64_t>{0, 1}));
    // Hit 2 maps nothing, so its one slot begins and ends at 0.
    EXPECT_EQ(first(out.batch.map_offsets, 2), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(out.batch.t[0], 2.0);
    // From the first row on, the null is reached.
    b.offset = 0;
    // Rows 0 and 1 reach hits 0 to 2, and with them the null t at position 0.
    b.length = 2;
    EXPECT_THROW(
        {
            try {
                read(b, out);
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), "combine_best: column 'hits.t' holds a null at position "
                                       "0; expected double values");
                // Thrown on so that EXPECT_THROW sees it: the inner handler checks the text, the
                // outer macro that anything was thrown at all.
                throw;
            }
        },
        std::invalid_argument);
}

TEST(ArrowReader, LargeOffsetsAndNullRowsSpreadToBytes) {
    Hits h;
    const std::vector<std::int64_t> row_offsets{0, 2, 3};
    const std::vector<std::int64_t> key_offsets{0, 1, 2, 3};
    const std::uint8_t rows_valid = 0b01;
    Col b = h.batch();
    hits_of(b).format = "+L";
    // The format "+L" says that the offsets are int64, so format and buffer must change together.
    // The bitmap 0b01 leaves row 0 valid and makes row 1 null.
    hits_of(b).buffers = {&rows_valid, row_offsets.data()};
    hits_of(b).null_count = 1;
    Col &key = entries_of(b).children[0];
    key.format = "U";
    // "U" is a string with int64 offsets. Only the offsets buffer is replaced, as the bytes are
    // laid out the same for both formats.
    key.buffers[1] = key_offsets.data();
    arrow_c::ReadHits out;
    read(b, out);
    ASSERT_NE(out.batch.row_valid, nullptr);
    // The reader turns the bitmap's bits into one byte per row, 1 for valid and 0 for null.
    EXPECT_EQ(out.batch.row_valid[0], 1);
    EXPECT_EQ(out.batch.row_valid[1], 0);
    EXPECT_EQ(first(out.batch.key_offsets, 4), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

TEST(ArrowReader, AKeyThatIsNotUtf8IsReportedWithItsBytes) {
    Hits h;
    // The literal is split because a hex escape takes in every hex digit that follows, so an
    // unsplit one would read the b as part of it. The byte 0xff can't occur in UTF-8.
    h.key_bytes = "a\xff" "b";
    try {
        arrow_c::ReadHits out;
        read(h.batch(), out);
        FAIL() << "read";
    } catch (const arrow_c::KeyNotText &fault) {
        // The key offsets 0, 1, 2, 3 give each key one byte, so the bad byte is the whole of the
        // key at position 1.
        EXPECT_EQ(fault.position, 1);
        EXPECT_EQ(fault.bytes, "\xff");
    }
}

// One change to an otherwise sound batch, and the refusal it must meet. The name also becomes the
// test's name through case_name, so two names must still differ once their punctuation and spaces
// are underscores.
struct Lie {
    const char *name;
    // Gets the Hits as well as the batch, since values can be changed only where they are stored,
    // while lengths, counts, formats and buffer pointers are changed in the Col.
    std::function<void(Col &, Hits &)> tell;
    const char *message; // a part of it; null: a WrongFormat
};

// These live at namespace scope because the lambdas store their addresses in the batch, which is
// read after the lambda has returned.
const std::uint8_t no_bits = 0;
// Ends at 1, within the three hits, so only the step down from 2 is wrong.
const std::int32_t decreasing[] = {0, 2, 1};
// Rises throughout, but its last offset is 4 and there are three hits.
const std::int32_t past_the_hits[] = {0, 2, 4};
const std::int32_t negative[] = {-1, 2, 3};
// Starts at 0 and ends at 3, the number of entries, so a check of the two ends alone would let the
// dip from 2 to 1 through.
const std::int32_t map_decreasing[] = {0, 2, 1, 3};
const std::int32_t keys_end_early[] = {0, 1, 2, 3, 2}; // a fourth key, ending before the third

// The released batch changes nothing here: a Col has no release callback, so the test clears it on
// the built array, finding the case by its name.
const Lie lies[] = {
    {"released batch", [](Col &, Hits &) {}, "the array of column 'the batch' is missing or released"},
    {"row offsets decrease", [](Col &b, Hits &) { hits_of(b).buffers[1] = decreasing; },
     "brumel_arrow: offsets row_offsets decrease"},
    {"row offsets past the hits", [](Col &b, Hits &) { hits_of(b).buffers[1] = past_the_hits; },
     "brumel_arrow: offsets row_offsets point outside their values"},
    {"negative row offset", [](Col &b, Hits &) { hits_of(b).buffers[1] = negative; },
     "offsets row_offsets point outside"},
    {"map offsets past the entries", [](Col &b, Hits &) { entries_of(b).length = 2; },
     "offsets map_offsets point outside"},
    {"map offsets decrease", [](Col &b, Hits &) { as_of(b).buffers[1] = map_decreasing; },
     "brumel_arrow: offsets map_offsets decrease"},
    {"negative key offset", [](Col &, Hits &h) { h.key_offsets[0] = -1; },
     "offsets key_offsets point outside"},
    {"key offsets decrease", [](Col &, Hits &h) { h.key_offsets[1] = 2, h.key_offsets[2] = 1; },
     "offsets key_offsets decrease"},
    {"key data ends before the reached keys",
     [](Col &b, Hits &) {
         // With four keys the last offset is offsets[4], which is 2, and that is where the key
         // data ends. The map reaches keys 0 to 2, which run up to byte 3, one byte past it.
         entries_of(b).children[0].length = 4;
         entries_of(b).children[0].buffers[1] = keys_end_early;
     },
     "brumel_arrow: offsets key_offsets point outside their values"},
    {"rows past the hits list", [](Col &b, Hits &) { hits_of(b).length = 1; },
     "column 'hits' holds 1 values, 0 + 2 expected"},
    {"a slice past the hits list", [](Col &b, Hits &) { b.offset = 1; },
     "column 'hits' holds 2 values, 1 + 2 expected"},
    {"t shorter than the hits", [](Col &b, Hits &) { hit_of(b).child("t").length = 2; },
     "column 'hits.t' holds 2 values"},
    {"pz shorter than the entries",
     [](Col &b, Hits &) { entries_of(b).children[1].child("pz").length = 2; },
     "column 'hits.as_.value.pz' holds 2 values"},
    {"px shorter than the entries",
     [](Col &b, Hits &) { entries_of(b).children[1].child("px").length = 2; },
     "column 'hits.as_.value.px' holds 2 values, 0 + 3 expected"},
    {"py shorter than the entries",
     [](Col &b, Hits &) { entries_of(b).children[1].child("py").length = 0; },
     "column 'hits.as_.value.py' holds 0 values, 0 + 3 expected"},
    {"ke shorter than the entries",
     [](Col &b, Hits &) { entries_of(b).children[1].child("ke").length = 2; },
     "column 'hits.as_.value.ke' holds 2 values, 0 + 3 expected"},
    {"flag shorter than the hits", [](Col &b, Hits &) { hit_of(b).child("flag").length = 2; },
     "column 'hits.flag' holds 2 values, 0 + 3 expected"},
    {"negative length", [](Col &b, Hits &) { hit_of(b).length = -1; }, "has length -1"},
    {"offset past int64", [](Col &b, Hits &) { hits_of(b).offset = INT64_MAX; }, "offset"},
    {"a buffer short", [](Col &b, Hits &) { hits_of(b).buffers.pop_back(); },
     "the array of column 'hits' has 1 buffers; its format '+l' has 2"},
    {"a map with two children",
     [](Col &b, Hits &) { as_of(b).children.push_back(as_of(b).children[0]); }, nullptr},
    {"nulls counted, no bitmap", [](Col &b, Hits &) { hit_of(b).null_count = 1; },
     "counts 1 nulls but has no validity buffer"},
    {"null rows counted, no bitmap", [](Col &b, Hits &) { hits_of(b).null_count = 1; },
     "the array of column 'hits' counts 1 nulls but has no validity buffer"},
    {"null flags counted, no bitmap",
     [](Col &b, Hits &) { hit_of(b).child("flag").null_count = 3; },
     "the array of column 'hits.flag' counts 3 nulls but has no validity buffer"},
    {"no values buffer", [](Col &b, Hits &) { hit_of(b).child("t").buffers[1] = nullptr; },
     "column 'hits.t' has no values buffer"},
    {"no offsets buffer", [](Col &b, Hits &) { as_of(b).buffers[1] = nullptr; },
     "column 'hits.as_' has no offsets buffer"},
    {"no row offsets buffer", [](Col &b, Hits &) { hits_of(b).buffers[1] = nullptr; },
     "column 'hits' has no offsets buffer"},
    {"no key offsets buffer",
     [](Col &b, Hits &) { entries_of(b).children[0].buffers[1] = nullptr; },
     "column 'hits.as_.key' has no offsets buffer"},
    {"no key bytes", [](Col &b, Hits &) { entries_of(b).children[0].buffers[2] = nullptr; },
     "column 'hits.as_.key' has no data buffer"},
    {"a null in a reached key",
     [](Col &b, Hits &) {
         // One zero byte covers the three keys and makes them all null; hits 0 and 1 reach them.
         entries_of(b).children[0].null_count = 3;
         entries_of(b).children[0].buffers[0] = &no_bits;
     },
     "combine_best: column 'hits.as_.key' holds a null; expected string values"},
    {"t of another type", [](Col &b, Hits &) { hit_of(b).child("t").format = "l"; }, nullptr},
    {"no hits column", [](Col &b, Hits &) { hits_of(b).name = "hats"; },
     "combine_best: no column 'hits' (columns: event, hats)"},
    {"not a struct batch", [](Col &b, Hits &) { b.format = "+l"; }, nullptr},
};

class Lies : public ::testing::TestWithParam<Lie> {};

TEST_P(Lies, AreRefusedBeforeAnyRead) {
    const Lie &lie = GetParam();
    Hits h;
    Col b = h.batch();
    // Must come before build, which copies the lengths, counts and buffer pointers into the C
    // structs; a change to the Col after that would not be read.
    lie.tell(b, h); // in the batch, or in the data it points at
    Built built;
    auto [schema, array] = built.build(b);
    if (lie.name == std::string("released batch")) {
        // This is why the test builds and reads by itself instead of calling read: the array has
        // to be changed between the two steps.
        array->release = nullptr;
    }
    arrow_c::ReadHits out;
    try {
        arrow_c::read_hits(*schema, *array, out);
        FAIL() << "read";
    } catch (const arrow_c::WrongFormat &e) {
        // A null message marks the cases that must end here; any other case that lands here fails
        // and prints what it got.
        EXPECT_EQ(lie.message, nullptr) << e.what();
    } catch (const std::invalid_argument &e) {
        // Has to stop the test, as searching for a null pointer in the next check would be
        // undefined.
        ASSERT_NE(lie.message, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(lie.message), std::string::npos) << e.what();
    }
}

// A template because it serves both Lie and TimesLie; all it needs is a param with a name.
template <typename Info>
std::string case_name(const Info &info) {
    std::string name = info.param.name;
    for (char &c : name) {
        // gtest allows only letters, digits and underscores in these names, so "nulls counted, no
        // bitmap" becomes "nulls_counted__no_bitmap". The cast is there because isalnum is
        // undefined for negative char values.
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// case_name is a template and can't be passed on by name alone, so a generic lambda calls it with
// the type gtest supplies.
INSTANTIATE_TEST_SUITE_P(ArrowReader, Lies, ::testing::ValuesIn(lies),
                         [](const auto &info) { return case_name(info); });

// The filter's rows: 0, 0 and 1, with the times [1], [1, 2] and [3].
struct Times {
    std::vector<std::int64_t> row{0, 0, 1};
    // One more offset than rows: row 1 has the times from 1 to 3, which are 1 and 2.
    std::vector<std::int32_t> t_offsets{0, 1, 3, 4};
    std::vector<double> t{1, 1, 2, 3};

    // As with Hits, the Col borrows this object's vectors, so the Times must outlive it, and
    // values changed later are still read.
    Col batch() const {
        Col times{"g", "item", 4, 0, 0, {nullptr, t.data()}, {}};
        return Col{"+s", "", 3, 0, 0, {nullptr},
                   {Col{"l", "row", 3, 0, 0, {nullptr, row.data()}, {}},
                    Col{"+l", "t", 3, 0, 0, {nullptr, t_offsets.data()}, {times}}}};
    }
};

struct TimesLie {
    const char *name;
    std::function<void(Col &, Times &)> tell;
    // The whole text of the exception, compared for equality, where Lie holds only a part of it.
    // It must not be null.
    const char *message;
};

// The lie about decreasing offsets makes them 0, 2, 1, 4, which still start at 0 and end at the
// four times, so only a look at each step finds it.
const TimesLie times_lies[] = {
    {"no t offsets buffer", [](Col &b, Times &) { b.child("t").buffers[1] = nullptr; },
     "brumel_arrow: column 't' has no offsets buffer"},
    {"t shorter than the rows", [](Col &b, Times &) { b.child("t").length = 2; },
     "brumel_arrow: column 't' holds 2 values, 0 + 3 expected"},
    {"times shorter than the lists", [](Col &b, Times &) { b.child("t").children[0].length = 3; },
     "brumel_arrow: offsets t_offsets point outside their values"},
    {"negative t offset", [](Col &, Times &x) { x.t_offsets[0] = -1; },
     "brumel_arrow: offsets t_offsets point outside their values"},
    {"t offsets decrease", [](Col &, Times &x) { x.t_offsets[1] = 2, x.t_offsets[2] = 1; },
     "brumel_arrow: offsets t_offsets decrease"},
    {"null lists counted, no bitmap", [](Col &b, Times &) { b.child("t").null_count = 1; },
     "brumel_arrow: the array of column 't' counts 1 nulls but has no validity buffer"},
    {"null times counted, no bitmap",
     [](Col &b, Times &) { b.child("t").children[0].null_count = 1; },
     "brumel_arrow: the array of column 't.item' counts 1 nulls but has no validity buffer"},
};

class TimesLies : public ::testing::TestWithParam<TimesLie> {};

TEST_P(TimesLies, AreRefusedBeforeAnyRead) {
    const TimesLie &lie = GetParam();
    Times x;
    Col b = x.batch();
    lie.tell(b, x);
    Built built;
    auto [schema, array] = built.build(b);
    arrow_c::ReadTimedRows out;
    try {
        arrow_c::add_timed_rows(*schema, *array, out, true);
        FAIL() << "read";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), lie.message);
    }
}

// The counterpart of the lies: the same batch unchanged is read, so each refusal comes from the
// one thing its case changes.
TEST(ArrowTimedRows, TheSoundRowsOfTheLiesRead) {
    Times x;
    const Col b = x.batch();
    Built built;
    auto [schema, array] = built.build(b);
    arrow_c::ReadTimedRows out;
    arrow_c::add_timed_rows(*schema, *array, out, true);
    // Called once, after the last batch has been added; the tests look at out.rows only after it.
    arrow_c::finish(out);
    EXPECT_EQ(first(out.rows.t_offsets, 4), (std::vector<std::int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(out.rows.t, x.t.data()); // doubles in place
}

INSTANTIATE_TEST_SUITE_P(ArrowTimedRows, TimesLies, ::testing::ValuesIn(times_lies),
                         [](const auto &info) { return case_name(info); });

// ---------------------------------------------------------------------------
// The forms read by conversion: list views, string views, floats, other integer
// flags, as_ as a struct of hypotheses.

template <typename F>
void expect_message(F &&f, const char *part) {
    try {
        f();
        // An exception of another type is not caught here: it leaves the helper and ends the test
        // that called it.
        ADD_FAILURE() << "no exception; expected: " << part;
    } catch (const std::invalid_argument &e) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
}

TEST(ArrowReaderForms, ListViewsOneAfterAnotherReadAsLists) {
    // Row 1 null, its view pointing anywhere; rows 0 and 2 a gap apart, which the null covers.
    Hits h;
    h.row_offsets = {0, 1, 3};
    // Row 0 takes hit 0 and row 2 hit 2. The view of row 1 would span 99 to 106, far outside the
    // three hits, but the row is null and must not be judged by it.
    const std::vector<std::int32_t> starts{0, 99, 2}, sizes{1, 7, 1};
    const std::uint8_t rows_valid = 0b101;
    Col b = h.batch();
    b.length = b.children[0].length = 3;
    // The right side is built in full, with its copy of the hit child, before it replaces the
    // column that child came from. A list view has three buffers: validity, starts and sizes.
    hits_of(b) = Col{"+vl", "hits", 3, 0, 1, {&rows_valid, starts.data(), sizes.data()},
                     {hit_of(b)}};
    arrow_c::ReadHits out;
    read(b, out);
    // The null row is given the span from 1 to 2, so hit 1, which no valid view covers, falls to
    // it and the offsets stay without a gap.
    EXPECT_EQ(first(out.batch.row_offsets, 4), (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(out.batch.row_valid[1], 0);
    EXPECT_EQ(out.batch.t[2], 2.0);

    // A valid list that starts before the end of the one before, or after it with no
    // null between, is no list's layout.
    const std::vector<std::int32_t> overlapping{0, 0, 2}, apart{0, 2, 3}, one{1, 1, 0};
    // Kept to restore the batch between cases. It copies the tree and its pointers, not the values
    // behind them.
    const Col sound = b;
    hits_of(b).buffers = {nullptr, overlapping.data(), sizes.data()};
    hits_of(b).null_count = 0;
    // With the sizes 1, 1, 0 row 0 ends at 1, and row 1 starts at 0. All views stay within the
    // three hits, so only their order can be refused.
    hits_of(b).buffers[2] = one.data();
    expect_message([&] { read(b, out); },
                   "column 'hits' is a list view whose lists are not one after another (slot 1 "
                   "starts at 0, the list before it ends at 1); cast it to a list or large_list");
    // Row 1 now starts at 2 and row 0 still ends at 1. Hit 1 lies between them and no null row is
    // there to take it.
    hits_of(b).buffers = {nullptr, apart.data(), one.data()};
    expect_message([&] { read(b, out); }, "(slot 1 starts at 2, the list before it ends at 1)");
    b = sound;
    hits_of(b).buffers.pop_back();
    expect_message([&] { read(b, out); }, "has 2 buffers; its format '+vl' has 3");
    b = sound;
    // Row 2 starts at 2 with five hits and would end at 7, past the three there are.
    const std::vector<std::int32_t> long_sizes{1, 0, 5};
    hits_of(b).buffers[2] = long_sizes.data();
    expect_message([&] { read(b, out); }, "list views row_offsets point outside their values");
}

// 16-byte string views: inline up to 12 bytes, else a prefix, a buffer and an offset.
std::vector<std::uint8_t> views_of(const std::vector<std::string> &keys, const std::string &data) {
    // Zeroed, so that the bytes after a short inline key stay zero.
    std::vector<std::uint8_t> out(16 * keys.size(), 0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto length = static_cast<std::int32_t>(keys[k].size());
        std::memcpy(&out[16 * k], &length, 4);
        if (length <= 12) {
            std::memcpy(&out[16 * k + 4], keys[k].data(), keys[k].size());
        } else {
            const std::int32_t buffer = 0;
            // The position of the key's first occurrence in data. Keys longer than 12 bytes must
            // occur there, or the offset would be meaningless.
            const auto offset = static_cast<std::int32_t>(data.find(keys[k]));
            // The last 12 bytes of a long view: four of prefix at 4, the data buffer's index at 8
            // and the offset in that buffer at 12.
            std::memcpy(&out[16 * k + 4], keys[k].data(), 4);
            std::memcpy(&out[16 * k + 8], &buffer, 4);
            std::memcpy(&out[16 * k + 12], &offset, 4);
        }
    }
    return out;
}

TEST(ArrowReaderForms, StringViewKeysAreCopiedOut) {
    Hits h;
    // The long key has 24 bytes and starts at 3, not 0, so a reader that ignored the offset would
    // copy the wrong bytes.
    const std::string data = "xx-a-key-longer-than-twelve";
    const std::vector<std::string> keys{"a", "a-key-longer-than-twelve", "b"};
    std::vector<std::uint8_t> views = views_of(keys, data);
    std::vector<std::int64_t> sizes{static_cast<std::int64_t>(data.size())};
    Col b = h.batch();
    Col &key = entries_of(b).children[0];
    key.format = "vu";
    // Validity, views, the data buffers, of which there is one here, and last the sizes of those
    // data buffers as int64. Even without a data buffer that makes three.
    key.buffers = {nullptr, views.data(), data.data(), sizes.data()};
    arrow_c::ReadHits out;
    read(b, out);
    // The lengths 1, 24 and 1 summed up: 0, 1, 25, 26.
    EXPECT_EQ(first(out.batch.key_offsets, 4), (std::vector<std::int64_t>{0, 1, 25, 26}));
    EXPECT_EQ(std::string(out.batch.key_bytes, 26), "aa-key-longer-than-twelveb");

    const Col sound = b;
    // The long key ends at 3 + 24 = 27, past the 20 bytes now stated. The batch points at sizes,
    // so the change needs no new batch.
    sizes[0] = 20; // the long key runs past its buffer
    expect_message([&] { read(b, out); },
                   "column 'hits.as_.key' holds a string view at position 1 that points outside "
                   "its data buffers");
    sizes[0] = static_cast<std::int64_t>(data.size());
    const std::int32_t other_buffer = 1, negative = -1;
    // Byte 8 of view 1 is its buffer index. Index 1 would be a second data buffer, and there is
    // only index 0.
    std::memcpy(&views[16 + 8], &other_buffer, 4);
    expect_message([&] { read(b, out); }, "that points outside its data buffers");
    views = views_of(keys, data);
    // View 2 starts at byte 32, and its first four bytes are its length.
    std::memcpy(&views[32], &negative, 4);
    // The assignment to views may have given it other storage, so the batch is pointed at the
    // current one.
    b.child("hits").children[0].child("as_").children[0].children[0].buffers[1] = views.data();
    expect_message([&] { read(b, out); }, "holds a string view of length -1 at position 2");
    b = sound;
    // Sets the whole list of pointers anew, since the one in sound was copied before views was
    // reassigned. Without data and sizes it holds two buffers.
    entries_of(b).children[0].buffers = {nullptr, views.data()};
    expect_message([&] { read(b, out); }, "has 2 buffers; its format 'vu' has at least 3");
}

TEST(ArrowReaderForms, FloatsReadAsTheirDoubles) {
    Hits h;
    const std::vector<float> t{0.5f, 1.25f, 3.1f}, pz{0.1f, 2.0f, -3.0f};
    Col b = h.batch();
    hit_of(b).child("t") = Col{"f", "t", 3, 0, 0, {nullptr, t.data()}, {}};
    entries_of(b).children[1].child("pz") = Col{"f", "pz", 3, 0, 0, {nullptr, pz.data()}, {}};
    arrow_c::ReadHits out;
    read(b, out);
    // The expected value is the float widened, not the literal 3.1: the nearest float and the
    // nearest double to 3.1 differ.
    EXPECT_EQ(out.batch.t[2], static_cast<double>(3.1f));
    EXPECT_EQ(out.batch.pz[0], static_cast<double>(0.1f));
    EXPECT_EQ(out.batch.px, h.px.data()); // doubles in place
    // "e" is a half float, which the reader refuses as a format although it converts "f".
    hit_of(b).child("t").format = "e";
    EXPECT_THROW(read(b, out), arrow_c::WrongFormat);
}

TEST(ArrowReaderForms, FlagsOfOtherIntegerTypesFitOrAreNamed) {
    Hits h;
    // 1 << 40 is 1099511627776, far above what an int32 holds, while -5 and 9 fit and must not be
    // the ones reported.
    std::vector<std::int64_t> flags{-5, 1LL << 40, 9};
    // 1 << 31 is 2147483648, one more than the largest int32, so this tests the limit itself.
    const std::vector<std::uint64_t> unsigned_flags{1, 2, 1ULL << 31};
    Col b = h.batch();
    Col &flag = hit_of(b).child("flag");
    flag.format = "l";
    flag.buffers[1] = flags.data();
    arrow_c::ReadHits out;
    expect_message([&] {
        Built built;
        auto [schema, array] = built.build(b);
        // The last argument is the number reported for the batch's first row: hit 1 lies in row 0
        // and is named as row 40. The hit is counted within its row.
        arrow_c::read_hits(*schema, *array, out, 40);
    }, "combine_best: column 'hits.flag' holds 1099511627776 in row 40 (hit 1), too large for a "
       "flag: flags are int32, from -2147483648 to 2147483647");
    flags[1] = -(1LL << 40);
    expect_message([&] { read(b, out); }, "holds -1099511627776 in row 0 (hit 1), too small");
    // Under a null row, the value is no data; the others keep their sign.
    const std::uint8_t second_row_only = 0b10;
    hits_of(b).null_count = 1;
    // 0b10 makes row 0 null, and with it hits 0 and 1. The value that was too small a moment ago
    // is at hit 1 and is now passed over.
    hits_of(b).buffers[0] = &second_row_only;
    flags[2] = -7;
    read(b, out);
    EXPECT_EQ(out.batch.flag[2], -7);
    hits_of(b).null_count = 0;
    flag.format = "L";
    flag.buffers[1] = unsigned_flags.data();
    // The value is hit 2 of the child, which is the first hit of row 1, hence hit 0 in the
    // message.
    expect_message([&] { read(b, out); }, "holds 2147483648 in row 1 (hit 0), too large");
    flag.format = "g";
    try {
        read(b, out);
        FAIL() << "read";
    } catch (const arrow_c::WrongFormat &e) {
        EXPECT_STREQ(e.what(), "brumel_arrow: column 'hits.flag' has format 'g', a float; cast it "
                               "to int32 first (a float is never read as an integer)");
    }
}

// Three hits, as_ a struct of the hypotheses "a" and "bb", "bb" null at hit 0.
struct Hypotheses {
    std::vector<double> a_pz{1, 2, 3}, bb_pz{10, 20, 30}, zero{0, 0, 0}, ke{7, 8, 9};
    // Not const, since a test clears a bit of it later; the Col points at this byte, so the next
    // read sees the change.
    std::uint8_t bb_valid = 0b110;

    Col as_() const {
        // Both hypotheses share zero and ke and differ only in pz, which is how the test tells
        // whose value an entry took.
        const auto numbers = [&](const std::vector<double> &pz) {
            return std::vector<Col>{Col{"g", "pz", 3, 0, 0, {nullptr, pz.data()}, {}},
                                    Col{"g", "px", 3, 0, 0, {nullptr, zero.data()}, {}},
                                    Col{"g", "py", 3, 0, 0, {nullptr, zero.data()}, {}},
                                    Col{"g", "ke", 3, 0, 0, {nullptr, ke.data()}, {}}};
        };
        return Col{"+s", "as_", 3, 0, 0, {nullptr},
                   {Col{"+s", "a", 3, 0, 0, {nullptr}, numbers(a_pz)},
                    Col{"+s", "bb", 3, 0, 1, {&bb_valid}, numbers(bb_pz)}}};
    }
};

TEST(ArrowReaderForms, AStructOfHypothesesReadsAsAMapInFieldOrder) {
    Hits h;
    Hypotheses s;
    Col b = h.batch();
    hit_of(b).child("as_") = s.as_();
    arrow_c::ReadHits out;
    read(b, out);
    // A hypothesis that is null at a hit gives no entry: hit 0 has only "a", hits 1 and 2 have
    // both, so the counts are 1, 2 and 2.
    EXPECT_EQ(first(out.batch.map_offsets, 4), (std::vector<std::int64_t>{0, 1, 3, 5}));
    // The keys in order are a, a, bb, a, bb, with the lengths 1, 1, 2, 1, 2.
    EXPECT_EQ(first(out.batch.key_offsets, 6), (std::vector<std::int64_t>{0, 1, 2, 4, 5, 7}));
    EXPECT_EQ(std::string(out.batch.key_bytes, 7), "aabbabb");
    EXPECT_EQ(std::vector<double>(out.batch.pz, out.batch.pz + 5),
              (std::vector<double>{1, 2, 20, 3, 30}));
    EXPECT_EQ(out.batch.ke[4], 9.0);

    // A slice of the second row only: its hit alone gets entries.
    b.offset = 1;
    b.length = 1;
    read(b, out);
    // Row 1 holds hit 2 alone, with both hypotheses: two entries, counted from 0, and the second
    // has the pz of "bb" at that hit, 30.
    EXPECT_EQ(first(out.batch.map_offsets, 2), (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(std::string(out.batch.key_bytes, 3), "abb");
    EXPECT_EQ(out.batch.pz[1], 30.0);

    // A null number in a valid hypothesis is reached; under a null one it is not.
    b.offset = 0;
    b.length = 2;
    // Makes the pz of "bb" null at hit 1, where "bb" itself is valid, so the value is needed and
    // missing.
    const std::uint8_t pz_valid = 0b101;
    Col &bb_pz = hit_of(b).child("as_").child("bb").child("pz");
    bb_pz.null_count = 1;
    bb_pz.buffers[0] = &pz_valid;
    expect_message([&] { read(b, out); },
                   "combine_best: column 'hits.as_.bb.pz' holds a null at position 1; expected "
                   "double values");
    // Now "bb" is null at hits 0 and 1, which covers the null pz. Hit 1 is left with "a" alone, so
    // the counts become 1, 1 and 2.
    s.bb_valid = 0b100;
    read(b, out);
    EXPECT_EQ(first(out.batch.map_offsets, 4), (std::vector<std::int64_t>{0, 1, 2, 4}));

    hit_of(b).child("as_").child("bb").format = "g";
    EXPECT_THROW(read(b, out), arrow_c::WrongFormat);
    hit_of(b).child("as_") = s.as_();
    // ke is the last of the four numbers, and a hypothesis must have them all.
    hit_of(b).child("as_").child("bb").children.pop_back(); // no ke
    EXPECT_THROW(read(b, out), arrow_c::WrongFormat);
}

TEST(ArrowTimedRows, OtherIntegersFloatsAndListViews) {
    const std::vector<std::uint64_t> rows{3, 3};
    // "+vL" is a list view with int64 starts and sizes. Row 0 has the time at 0, row 1 those at 1
    // and 2, one after another, so they read as the offsets 0, 1, 3.
    const std::vector<std::int64_t> starts{0, 1}, sizes{1, 2};
    const std::vector<float> t{1.5f, 2.0f, 3.0f};
    Col times{"f", "item", 3, 0, 0, {nullptr, t.data()}, {}};
    Col batch{"+s", "", 2, 0, 0, {nullptr},
              {Col{"L", "row", 2, 0, 0, {nullptr, rows.data()}, {}},
               Col{"+vL", "t", 2, 0, 0, {nullptr, starts.data(), sizes.data()}, {times}}}};
    // Takes batch by reference, so that the edits below are read by the next call.
    const auto add = [&](arrow_c::ReadTimedRows &out) {
        Built built;
        auto [schema, array] = built.build(batch);
        arrow_c::add_timed_rows(*schema, *array, out, true);
        arrow_c::finish(out);
    };
    arrow_c::ReadTimedRows out;
    add(out);
    EXPECT_EQ(first(out.rows.row, 2), (std::vector<std::int64_t>{3, 3}));
    EXPECT_EQ(first(out.rows.t_offsets, 3), (std::vector<std::int64_t>{0, 1, 3}));
    EXPECT_EQ(out.rows.t[0], 1.5);
    // 1 << 63 is one more than the largest int64. The row before it is in range, so position 1 is
    // the one named.
    const std::vector<std::uint64_t> too_large{3, 1ULL << 63};
    batch.children[0].buffers[1] = too_large.data();
    // A fresh one for each case, because add_timed_rows appends to what it is given.
    arrow_c::ReadTimedRows again;
    expect_message([&] { add(again); },
                   "filter_duphits: column 'row' holds 9223372036854775808 at position 1, too "
                   "large for int64 (at most 9223372036854775807)");
    batch.children[0].format = "g";
    arrow_c::ReadTimedRows floats;
    EXPECT_THROW(add(floats), arrow_c::WrongFormat);
}

TEST(ArrowExport, ResultsReadBackAndReleaseOnce) {
    columns::BestTuples best;
    best.row = {4, 5};
    // Shared by comb and t: row 0 has one hit and row 1 two, thus three values in each.
    best.comb_offsets = {0, 1, 3};
    best.comb = {0, 0, 1};
    best.t = {1.0, 2.0, 3.0};
    // Cuts "aa,b" into "a" and "a,b", the joined keys of one hit and of two.
    best.key_offsets = {0, 1, 4};
    best.key_bytes = "aa,b";
    best.pz = best.px = best.py = best.ke = {0.5, 1.5};
    best.flag = {7, 0};
    // Bit 1 is clear, so the flag of row 1 is null and the 0 stored for it is only a filler.
    best.flag_bitmap = {0b01};
    best.flag_nulls = 1;
    // Taken before the move, as best gives its storage away. Moving a vector keeps the address of
    // its elements, so an equal pointer later shows that nothing was copied.
    const double *t_storage = best.t.data();
    ArrowSchema schema{};
    ArrowArray array{};
    arrow_c::export_best(std::move(best), false, schema, array);
    ASSERT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 9);
    EXPECT_STREQ(schema.children[1]->name, "comb");
    EXPECT_STREQ(schema.children[1]->children[0]->name, "item");
    EXPECT_STREQ(schema.children[2]->children[0]->format, "g");
    EXPECT_EQ(schema.children[8]->flags, ARROW_FLAG_NULLABLE);
    ASSERT_EQ(array.length, 2);
    EXPECT_EQ(array.children[2]->children[0]->buffers[1], t_storage); // moved, not copied
    EXPECT_EQ(array.children[8]->null_count, 1);
    EXPECT_EQ(static_cast<const std::int64_t *>(array.children[0]->buffers[1])[1], 5);

    // Read it back as the reader of the filter would: row and t.
    arrow_c::ReadTimedRows rows;
    // Must come before the release: rows borrows the times in the exported array's storage, as the
    // last check on it shows.
    arrow_c::add_timed_rows(schema, array, rows, true);
    arrow_c::finish(rows);
    EXPECT_EQ(rows.rows.rows, 2u);
    EXPECT_EQ(rows.rows.t_offsets[2], 3);
    EXPECT_EQ(rows.rows.t, t_storage);

    // Schema and array are released separately, and each callback has to clear its own release
    // member to mark the struct as done.
    schema.release(&schema);
    array.release(&array);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowExport, HitValuesShareCombsOffsets) {
    columns::BestTuples best;
    best.row = {0};
    best.comb_offsets = {0, 2};
    best.comb = {0, 1};
    best.t = {1.0, 2.0};
    best.key_offsets = {0, 3};
    best.key_bytes = "a,b";
    best.pz = best.px = best.py = best.ke = {3.0};
    // One value per hit of each combination, so two here, as many as comb has, while pz to ke hold
    // one per row.
    best.hit_pz = best.hit_px = best.hit_py = best.hit_ke = {1.0, 2.0};
    best.flag = {0};
    best.flag_bitmap = {0};
    best.flag_nulls = 1;
    const double *ke_storage = best.hit_ke.data();
    ArrowSchema schema{};
    ArrowArray array{};
    arrow_c::export_best(std::move(best), true, schema, array);
    // The nine columns exported without hit values, then hit_pz, hit_px, hit_py and hit_ke.
    ASSERT_EQ(schema.n_children, 13);
    EXPECT_STREQ(schema.children[9]->name, "hit_pz");
    EXPECT_STREQ(schema.children[12]->name, "hit_ke");
    EXPECT_STREQ(schema.children[12]->format, "+l");
    EXPECT_STREQ(schema.children[12]->children[0]->format, "g");
    EXPECT_EQ(array.children[12]->buffers[1], array.children[1]->buffers[1]); // comb's offsets
    EXPECT_EQ(array.children[12]->children[0]->length, 2);
    EXPECT_EQ(array.children[12]->children[0]->buffers[1], ke_storage);
    // Needed before the same structs are used again: the checks after the refused export expect a
    // null release, which would not hold if the first export were still in them.
    schema.release(&schema);
    array.release(&array);

    // One value short: refused before anything is exported.
    columns::BestTuples short_of_one;
    short_of_one.row = {0};
    short_of_one.comb_offsets = {0, 2};
    short_of_one.comb = {0, 1};
    short_of_one.hit_pz = short_of_one.hit_px = short_of_one.hit_ke = {1.0, 2.0};
    // One value where comb_offsets ends at 2; the other three columns are complete, so this one
    // alone must cause the refusal.
    short_of_one.hit_py = {1.0};
    EXPECT_THROW(arrow_c::export_best(std::move(short_of_one), true, schema, array), std::logic_error);
    EXPECT_EQ(schema.release, nullptr);
    EXPECT_EQ(array.release, nullptr);
}

TEST(ArrowExport, KeptRowsAreBits) {
    ArrowSchema schema{};
    ArrowArray array{};
    arrow_c::export_kept({1, 0, 0, 1, 1, 0, 0, 0, 1}, schema, array);
    EXPECT_STREQ(schema.format, "b");
    EXPECT_EQ(array.length, 9);
    const auto *bits = static_cast<const std::uint8_t *>(array.buffers[1]);
    // The first value goes to the least significant bit: the values 0, 3 and 4 are set, which
    // gives 1 + 8 + 16. The ninth starts the second byte.
    EXPECT_EQ(bits[0], 0b00011001);
    EXPECT_EQ(bits[1], 0b1);
    schema.release(&schema);
    array.release(&array);
}

TEST(ArrowTimedRows, BatchesFollowOneAnother) {
    // Two batches of row int32 and t list<double>, the second with a null list.
    const std::vector<std::int32_t> rows{3, 3};
    const std::vector<std::int32_t> offsets{0, 1, 3};
    const std::vector<double> t{1.0, 2.0, 3.0};
    // The second list's bit is clear. It is used for the second batch only; the first passes no
    // bitmap.
    const std::uint8_t second_null = 0b01;
    const auto batch = [&](const std::uint8_t *valid, std::int64_t nulls) {
        Col times{"g", "item", 3, 0, 0, {nullptr, t.data()}, {}};
        return Col{"+s", "", 2, 0, 0, {nullptr},
                   {Col{"i", "row", 2, 0, 0, {nullptr, rows.data()}, {}},
                    Col{"+l", "t", 2, 0, nulls, {valid, offsets.data()}, {times}}}};
    };
    arrow_c::ReadTimedRows out;
    for (const Col &b : {batch(nullptr, 0), batch(&second_null, 1)}) {
        // Lives for one round only, so out can't rely on an earlier batch's structs when the next
        // one is added or finish is called.
        Built built;
        auto [schema, array] = built.build(b);
        arrow_c::add_timed_rows(*schema, *array, out, false);
    }
    arrow_c::finish(out);
    EXPECT_EQ(out.rows.rows, 4u);
    // The second batch's offsets 0, 1, 3 go on from the three times before them, as 3, 4, 6. The
    // null list keeps its span of two times.
    EXPECT_EQ(first(out.rows.t_offsets, 5), (std::vector<std::int64_t>{0, 1, 3, 4, 6}));
    ASSERT_NE(out.rows.t_list_valid, nullptr);
    // Once one batch has a null list, the rows of the batch without a bitmap get bytes too, set to
    // 1.
    EXPECT_EQ(std::vector<std::uint8_t>(out.rows.t_list_valid, out.rows.t_list_valid + 4),
              (std::vector<std::uint8_t>{1, 1, 1, 0}));
    EXPECT_EQ(out.rows.t[5], 3.0);
}

} // namespace
