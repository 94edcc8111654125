// SPDX-License-Identifier: Apache-2.0
// The comparison every render check is judged by, on the edge cases of half floats.
#include <gtest/gtest.h>

#include "metal/MTLHalf.h"
#include "selftest/QXFrameCompare.h"

namespace qx_frame_compare_test {

namespace {

using qx::diagnostics::difference;
using qx::diagnostics::HalfReadback;

constexpr std::uint16_t kInf = 0x7C00, kNegInf = 0xFC00, kNaN = 0x7E00, kNegZero = 0x8000, kMax = 0x7BFF;
constexpr std::uint16_t kNegMax = 0xFBFF, kOne = 0x3C00;

TEST(QXFrameCompare, DifferenceFollowsItsEdgeCases) {
    const struct {
        const char* what;
        HalfReadback reference, candidate;
        double max;
        std::uint64_t changed, nonfinite, nonzero;
    } cases[] = {
        {"two empty read-backs", {}, {}, 0, 0, 0, 0},
        {"lengths differ", {kOne, kOne}, {kOne}, 0, 0, 1, 0},
        {"identical", {kOne, 0, kNegZero}, {kOne, 0, kNegZero}, 0, 0, 0, 1},
        // A pair with an infinity or a NaN on either side counts once and nothing else.
        {"non-finite pairs", {kInf, kOne, kNaN, kNegInf}, {kOne, kNaN, kNaN, kNegInf}, 0, 0, 4, 0},
        // One half step below 2^-6 (2^-17 apart) is no change; one at 2^-6 (2^-16) is.
        {"one step below 1/64", {0x2000}, {0x2001}, 0.0000076293945, 0, 0, 1},
        {"one step at 1/64", {0x2400}, {0x2401}, 0.0000152587891, 1, 0, 1},
        // The difference of the extremes exceeds the half range.
        {"extremes", {kMax}, {kNegMax}, 131008.0, 1, 0, 1},
        // Negative zero is zero; the reference never counts as non-zero.
        {"negative zero candidate", {kOne, kOne}, {kNegZero, 0}, 1.0, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const qx::diagnostics::Difference d = difference(c.reference, c.candidate);
        EXPECT_NEAR(d.maxAbsoluteError, c.max, 1e-12);
        EXPECT_EQ(d.changedComponents, c.changed);
        EXPECT_EQ(d.nonfiniteComponents, c.nonfinite);
        EXPECT_EQ(d.nonzeroComponents, c.nonzero);
    }
}

TEST(QXFrameCompare, MeasureNamesTheFourFields) {
    qx::diagnostics::Difference d;
    d.maxAbsoluteError = 0.25;
    d.changedComponents = 3;
    d.nonfiniteComponents = 1;
    d.nonzeroComponents = 12288;
    const ns::Value m(qx::diagnostics::measure(d));
    EXPECT_EQ(m.count(), 4u);
    EXPECT_EQ(m["maxAbsoluteError"].doubleValue(), 0.25);
    EXPECT_EQ(m["changedComponents"].unsignedValue(), 3u);
    EXPECT_EQ(m["nonfiniteComponents"].unsignedValue(), 1u);
    EXPECT_EQ(m["nonzeroComponents"].unsignedValue(), 12288u);
}

}  // namespace

}  // namespace qx_frame_compare_test
