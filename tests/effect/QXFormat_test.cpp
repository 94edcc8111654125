// SPDX-License-Identifier: Apache-2.0
#include "effect/QXFormat.h"

#include <gtest/gtest.h>

namespace {

TEST(QXFormat, FillsThePatternWithoutCuttingLongText) {
    EXPECT_EQ(QXFormat("%.2f / %ld · %s", 1.25, 42L, "蒙版"), "1.25 / 42 · 蒙版");
    EXPECT_EQ(QXFormat("%s", ""), "");
    const std::string longText(1000, 'x');
    EXPECT_EQ(QXFormat("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace