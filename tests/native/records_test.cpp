// What Python never sees: the text forms and the in-place sum.
#include "brumel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using velmor::AnalyzedHit;
using velmor::Hit;

// The id becomes the last part of the test's name, and GoogleTest needs that to be unique within
// the suite and made of letters, digits and underscores.
struct TextCase {
    const char *id;
    AnalyzedHit analysis;
    const char *text;
};

class AnalyzedHitText : public testing::TestWithParam<TextCase> {};

TEST_P(AnalyzedHitText, WritesEachFieldAsPrintfFixed) {
    EXPECT_EQ(velmor::to_string(GetParam().analysis), GetParam().text);
}

constexpr double inf = std::numeric_limits<double>::infinity();

// Six digits are kept but the sign survives rounding, so -4e-7 prints as -0.000000. The halves in
// rounds_to_six_digits are ties only in decimal; the nearest double decides, so 2.5e-6 goes up to
// 0.000003 and 0.0000005 down to 0.000000.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    AnalyzedHitText,
    testing::Values(
        TextCase{"mixed", {1, 0.125, -3, 1e20},
                 "<AnalyzedHit {'pz': 1.000000, 'px': 0.125000, 'py': -3.000000, "
                 "'ke': 100000000000000000000.000000}>"},
        TextCase{"tiny_negative_keeps_sign", {-4e-7, 4e-7, -0.0, 0.0},
                 "<AnalyzedHit {'pz': -0.000000, 'px': 0.000000, 'py': -0.000000, "
                 "'ke': 0.000000}>"},
        TextCase{"rounds_to_six_digits", {0.0000005, 2.5e-6, 123456.7890125, -1.5},
                 "<AnalyzedHit {'pz': 0.000000, 'px': 0.000003, 'py': 123456.789012, "
                 "'ke': -1.500000}>"},
        TextCase{"not_finite", {inf, -inf, std::nan(""), 0},
                 "<AnalyzedHit {'pz': inf, 'px': -inf, 'py': nan, 'ke': 0.000000}>"}),
    [](const testing::TestParamInfo<TextCase> &info) { return std::string(info.param.id); });

// The map and the flag are filled on purpose: if either reached the text, the comparison would
// fail.
TEST(HitText, HoldsPositionAndTimeOnly) {
    Hit hit{1.5, -2, 0, {{"p", {1, 2, 3, 4}}}, std::make_shared<std::int32_t>(7)};
    EXPECT_EQ(velmor::to_string(hit), "<Hit {'t': 1.500000, 'x': -2.000000, 'y': 0.000000}>");
}

TEST(HitText, WritesLargeMagnitudesWhole) {
    Hit hit{1e300, -1e22, 1e-300, {}, {}};
    const std::string text = velmor::to_string(hit);
    // "%f" never switches to an exponent: 301 digits before the point.
    const std::string t = "1000000000000000052504760255204420248704468581108159154915854115511802"
                          "4579889081957863713750804478640437044438328838781769425232353604305756"
                          "4479218478670698284838720092657580373783023379478809005936895323497079"
                          "9945081119038967640880074652742780142494579258788820056842838115669472"
                          "196386865459400540160.000000";
    // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
    // without searching the rest.
    EXPECT_EQ(text.rfind("<Hit {'t': " + t + ", 'x': -", 0), 0u);
    // 1e22 is exactly representable as a double, hence the clean zeros; 1e-300 vanishes at six
    // digits.
    EXPECT_NE(text.find(", 'x': -10000000000000000000000.000000, 'y': 0.000000}>"),
              std::string::npos);
}

TEST(AnalyzedHitSum, AddsEveryFieldInPlace) {
    AnalyzedHit sum{10, 20, 30, 40};
    // Binding the result to a reference lets the next line prove that += returns sum itself and
    // not a copy.
    AnalyzedHit &same = (sum += AnalyzedHit{1, 2, 3, 4});
    EXPECT_EQ(&same, &sum);
    EXPECT_EQ(sum.pz, 11);
    EXPECT_EQ(sum.px, 22);
    EXPECT_EQ(sum.py, 33);
    EXPECT_EQ(sum.ke, 44); // kinetic energy is summed like the momentum
}

// The operands are sums of powers of two, so results such as 1 + 0.5 are exact and EXPECT_EQ needs
// no tolerance.
TEST(AnalyzedHitSum, PlusLeavesOperandsAlone) {
    const AnalyzedHit a{1, 2, 3, 4};
    const AnalyzedHit b{0.5, 0.25, -3, 1};
    const AnalyzedHit c = a + b;
    EXPECT_EQ(c.pz, 1.5);
    EXPECT_EQ(c.px, 2.25);
    EXPECT_EQ(c.py, 0);
    EXPECT_EQ(c.ke, 5);
    EXPECT_EQ(a.pz, 1);
    EXPECT_EQ(b.pz, 0.5);
}

TEST(HitCopy, SharesTheFlagAndOwnsTheRest) {
    Hit hit{1, 2, 3, {{"p", {1, 2, 3, 4}}}, std::make_shared<std::int32_t>(5)};
    Hit copy = hit;
    EXPECT_EQ(copy.flag.get(), hit.flag.get());
    // One owner in each Hit.
    EXPECT_EQ(hit.flag.use_count(), 2);
    // The map is copied by value: writing 9 here must leave the 1 in the original.
    copy.as_["p"].pz = 9;
    EXPECT_EQ(hit.as_.at("p").pz, 1);
}

} // namespace
