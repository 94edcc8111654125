// SPDX-License-Identifier: Apache-2.0
// The inert-split judgement: the tolerance's edge, alpha as halves, non-finite
// components and failed renders.
#include "selftest/QXSegmentReference.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using qx::selftest::judgeInertSplit;

// Judges a split render against a whole one on two RGBA pixels, replacing one component at a time,
// then checks failed renders, unequal lengths and the reported counts.
TEST(QXSegmentReference, Judgement) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> whole = {0.5f, 1.5f, -0.25f, 1.0f, 0.1f, 0.2f, 0.3f, 0.0f};
    struct Case {
        const char* name;
        std::size_t index;
        float value;
        bool pass;
    };
    // Indices 3 and 7 are alpha, compared as half floats: 1 + 1e-5 rounds back to 1, but
    // 1.0009765625 is 1 + 2^-10, the next half above 1. Colour has a tolerance of 0.006, and
    // reaching it fails.
    const Case cases[] = {
        {"identical", 0, 0.5f, true},
        {"just inside the tolerance", 0, 0.5f + 0.0059f, true},
        {"at the tolerance", 1, 1.5f + 0.006f, false},
        {"-0 alpha against +0", 7, -0.0f, true},
        {"alpha below half precision's step", 3, 1.0f + 1e-5f, true},
        {"alpha one half step off", 3, 1.0009765625f, false},
        {"NaN alpha", 7, nan, false},
        {"infinite colour", 2, -inf, false},
    };
    for (const Case& c : cases) {
        std::vector<float> split = whole;
        split[c.index] = c.value;
        EXPECT_EQ(judgeInertSplit(true, true, whole, split).pass, c.pass) << c.name;
    }
    EXPECT_FALSE(judgeInertSplit(true, false, whole, whole).pass);
    EXPECT_FALSE(judgeInertSplit(false, true, whole, whole).pass);
    const std::vector<float> shorter(whole.begin(), whole.begin() + 4);
    const auto verdict = judgeInertSplit(true, true, whole, shorter);
    EXPECT_FALSE(verdict.pass);
    // A length mismatch is reported as one non-finite component.
    EXPECT_EQ(verdict.nonfiniteComponents, 1u);
    const auto counts = judgeInertSplit(true, true, whole, std::vector<float>{0.5f, 1.5f, -0.25f, 1.0f, 0.1f, 0.25f, 0.3f, 0.0f});
    // Only 0.2 against 0.25 differs. Seven of the eight components are non-zero, as the last alpha
    // is 0.
    EXPECT_EQ(counts.changedComponents, 1u);
    EXPECT_EQ(counts.nonzeroComponents, 7u);
    EXPECT_NEAR(counts.maxAbsoluteError, 0.05, 1e-6);
}
