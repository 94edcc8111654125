// SPDX-License-Identifier: Apache-2.0
// Number fields' text: zero shown without a sign, full-width forms folded to ASCII,
// and typed text read as plain decimal numbers only.
#include "inspector/QXFieldNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(QXFieldNumbers, ZeroShowsWithoutASign) {
    struct Case {
        const char* pattern;
        double value;
        const char* text;
    };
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

TEST(QXFieldNumbers, FullWidthFormsFoldToASCII) {
    struct Case {
        const char* typed;
        const char* folded;
    };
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

TEST(QXFieldNumbers, TypedTextIsAPlainDecimalNumber) {
    struct Case {
        const char* typed;
        bool percent;
        std::optional<double> value;
    };
    for (const Case& c : std::vector<Case>{{" 0.5 ", false, 0.5},
                                           {"\t-.25\n", false, -0.25},
                                           {"+3", false, 3},
                                           {"1e2", false, 100},
                                           {"50%", true, 50},
                                           {"50%", false, std::nullopt},
                                           {"50%%", true, std::nullopt},
                                           {"50 %", true, std::nullopt},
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

}  // namespace
