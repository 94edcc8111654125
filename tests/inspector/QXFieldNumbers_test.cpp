// SPDX-License-Identifier: Apache-2.0
// Number fields' text: zero shown without a sign, full-width forms folded to ASCII,
// and typed text read as plain decimal numbers only, zero without a sign.
#include "inspector/QXFieldNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// The sign depends on the digits shown, not on the value's own sign. Plain printf gives "-0.00"
// for -0.001 under %.2f, where "0.00" is expected; -10.04 under %.1f still shows a non-zero digit
// and keeps its minus.
TEST(QXFieldNumbers, ZeroShowsWithoutASign) {
    struct Case {
        const char* pattern;
        double value;
        const char* text;
    };
    // The double nearest 0.005 lies slightly above it, so %.2f rounds it to 0.01 and the minus
    // stays; 0.0005 under %.3f goes the same way. Minus infinity shows no digits, so looking for a
    // digit from 1 to 9 is not enough to decide on the sign.
    for (const Case& c : std::vector<Case>{{"%.2f", -0.0, "0.00"},
                                           {"%.2f", -0.001, "0.00"},
                                           {"%.2f", -0.005, "-0.01"},
                                           {"%.0f", -0.4, "0"},
                                           {"%.0f%%", -0.4, "0%"},
                                           {"%.3f", -0.0004, "0.000"},
                                           {"%.3f", -0.0005, "-0.001"},
                                           {"%.1f", -10.04, "-10.0"},
                                           {"%.2f", 0.0, "0.00"},
                                           {"%.2f", 1.5, "1.50"},
                                           {"%.2f", -HUGE_VAL, "-inf"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qx::QXFieldNumberText(c.pattern, c.value), c.text);
    }
}

// U+FF01 to U+FF5E sit 0xFEE0 above ASCII 0x21 to 0x7E, so "５" (U+FF15) becomes 0x35, "5". U+FF00
// and U+FF5F lie one step outside and pass unchanged.
TEST(QXFieldNumbers, FullWidthFormsFoldToASCII) {
    struct Case {
        const char* typed;
        const char* folded;
    };
    // U+3000 is outside that block and needs its own mapping to a space. Some literals are split
    // before a digit because a hex escape would otherwise take that digit in.
    for (const Case& c : std::vector<Case>{{"０１２３４５６７８９", "0123456789"},
                                           {"－０．５％", "-0.5%"},
                                           {"！～", "!~"},                      // the first and last full-width forms
                                           {"\xEF\xBC\x80\xEF\xBD\x9F", "\xEF\xBC\x80\xEF\xBD\x9F"},  // U+FF00, U+FF5F
                                           {"\xE3\x80\x80" "1", " 1"},           // the ideographic space
                                           {"风格５", "风格5"},
                                           {"。5", "。5"},
                                           {"5\xEF\xBC", "5\xEF\xBC"}}) {        // a cut sequence stays as it is
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(qx::QXFoldFullWidth(c.typed), c.folded);
    }
}

// The whole text has to be a number. strtod alone would stop early and read 1 from "1,5", "1 2"
// and "1e", and it would accept "0x10", "inf" and "nan".
TEST(QXFieldNumbers, TypedTextIsAPlainDecimalNumber) {
    struct Case {
        const char* typed;
        // Allows one trailing percent sign. It does not scale the number: "50%" gives 50, not 0.5.
        bool percent;
        std::optional<double> value;
    };
    // White space is dropped at the ends and before the percent sign, but not between digits.
    // U+2212 is a minus in the exponent too, so 1E−2 reads 0.01. Overflow, as in 1e999, gives no
    // value rather than infinity.
    for (const Case& c : std::vector<Case>{{" 0.5 ", false, 0.5},
                                           {"\t-.25\n", false, -0.25},
                                           {"+3", false, 3},
                                           {"1e2", false, 100},
                                           {"1E2", false, 100},
                                           {"-2.5E-1", false, -0.25},
                                           {"50%", true, 50},
                                           {"50%", false, std::nullopt},
                                           {"50%%", true, std::nullopt},
                                           {"50 %", true, 50},
                                           {"50 % ", true, 50},
                                           {"50\t%", true, 50},
                                           {"50 %", false, std::nullopt},
                                           {"5 0%", true, std::nullopt},
                                           {" %", true, std::nullopt},
                                           {"\xE2\x88\x92" "0.5", false, -0.5},        // U+2212 MINUS SIGN
                                           {"\xE2\x88\x92" "50 %", true, -50},
                                           {"1E\xE2\x88\x92" "2", false, 0.01},
                                           {"\xE2\x88\x92\xE2\x88\x92" "1", false, std::nullopt},
                                           {"\xE2\x88", false, std::nullopt},          // a cut sequence
                                           {"\xE2\x80\x93" "1", false, std::nullopt},  // an en dash is no sign
                                           {"０.５", false, 0.5},
                                           {"５０％", true, 50},
                                           {"\xE3\x80\x80" "７", false, 7},
                                           {"0x10", false, std::nullopt},
                                           {"0X1P4", false, std::nullopt},
                                           {"inf", false, std::nullopt},
                                           {"-infinity", false, std::nullopt},
                                           {"nan", false, std::nullopt},
                                           {"1e999", false, std::nullopt},
                                           {"1e", false, std::nullopt},
                                           {"1,5", false, std::nullopt},
                                           {"", false, std::nullopt},
                                           {"%", true, std::nullopt},
                                           {"1 2", false, std::nullopt}}) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(qx::QXParseFieldNumber(c.typed, c.percent), c.value);
    }
}

// Zero has no sign, however it is typed: a stored -0.0 would show "-0" elsewhere.
TEST(QXFieldNumbers, TypedZeroHasNoSign) {
    // -1e-400 is closer to zero than the smallest double, about 4.9e-324, so it underflows. It
    // must read as zero, not be refused like the overflowing 1e999.
    for (const char* typed : {"0", "-0", "\xE2\x88\x92" "0", "－０", "-0.000", "-0e5", "-1e-400", "-0%", "+0"}) {
        SCOPED_TRACE(typed);
        const std::optional<double> value = qx::QXParseFieldNumber(typed, true);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, 0);
        // -0.0 compares equal to 0, so the line above cannot see a sign that is left over.
        EXPECT_FALSE(std::signbit(*value));
    }
    // A number below the smallest normal double keeps its sign and value.
    const std::optional<double> tiny = qx::QXParseFieldNumber("-1e-310", false);
    // strtod may report a range error for a subnormal result such as 1e-310, although the result
    // is usable; treating that report as a refusal would fail here.
    ASSERT_TRUE(tiny);
    EXPECT_LT(*tiny, 0);
}

}  // namespace
