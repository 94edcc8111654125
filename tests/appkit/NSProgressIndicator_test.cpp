// SPDX-License-Identifier: Apache-2.0
// Progress indicators: a clamped value in its range, indeterminate state and the
// accessibility value, and a bar drawn to the value's share of the track.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "AppKitTestSupport.h"
#include "appkit/NSProgressIndicator.h"

namespace {

TEST(NSProgressIndicator, ClampsItsValueAndReportsItUnlessIndeterminate) {
    ns::ProgressIndicator bar({0, 0, 200, 20});
    EXPECT_TRUE(bar.isIndeterminate());
    EXPECT_TRUE(bar.accessibilityValue().isNil());
    bar.setIndeterminate(false);
    bar.setMinValue(0);
    bar.setMaxValue(1);
    struct Case {
        double in, out;
    };
    for (const Case c : {Case{0.25, 0.25}, Case{1.5, 1}, Case{-2, 0},
                         Case{std::numeric_limits<double>::infinity(), 1}}) {
        bar.setDoubleValue(c.in);
        EXPECT_EQ(bar.doubleValue(), c.out) << c.in;
    }
    bar.setDoubleValue(std::nan(""));  // ignored
    EXPECT_EQ(bar.doubleValue(), 1);
    bar.setDoubleValue(0.5);
    EXPECT_EQ(bar.accessibilityValue().doubleValue(), 0.5);
    EXPECT_EQ(bar.fraction(), 0.5);
    bar.startAnimation();
    EXPECT_TRUE(bar.isAnimating());

    // The fill ends at half the width: the accent colour left of 100, the track right.
    qxtest::BitmapCanvas canvas(200, 20, 0, true);
    bar.drawRect(bar.bounds());
    const auto left = canvas.pixel(90, 10);
    const auto right = canvas.pixel(110, 10);
    EXPECT_EQ(left[3], 255);
    EXPECT_NE(left, right);
    EXPECT_EQ(canvas.pixel(100, 2)[3], 0);  // outside the 6-point track
}

}  // namespace
