// SPDX-License-Identifier: Apache-2.0
// Bézier paths: tight bounds of ovals, rounded rectangles and arcs, radius clamping,
// winding rules in hit testing, and strokes landing on the expected pixels.
#include "appkit/NSBezierPath.h"

#include "AppKitTestSupport.h"

#include <gtest/gtest.h>

namespace {

using ns::BezierPath;
using ns::Rect;

void expectRectNear(const Rect& a, const Rect& b, double tolerance) {
    EXPECT_NEAR(a.minX(), b.minX(), tolerance);
    EXPECT_NEAR(a.minY(), b.minY(), tolerance);
    EXPECT_NEAR(a.width(), b.width(), tolerance);
    EXPECT_NEAR(a.height(), b.height(), tolerance);
}

TEST(NSBezierPath, BoundsAreTightOverCurves) {
    expectRectNear(BezierPath::bezierPathWithOvalInRect({1.5, 2, 30, 10}).bounds(), {1.5, 2, 30, 10}, 1e-12);
    expectRectNear(BezierPath::bezierPathWithRoundedRect({3, 4, 20, 10}, 7, 7).bounds(), {3, 4, 20, 10}, 1e-12);
    BezierPath arc;
    arc.appendBezierPathWithArcWithCenter({0, 0}, 10, 0, 90);
    expectRectNear(arc.bounds(), {0, 0, 10, 10}, 1e-12);
    // Clockwise from 0 to 90 goes the long way round: three quarters of the circle.
    BezierPath longWay;
    longWay.appendBezierPathWithArcWithCenter({0, 0}, 10, 0, 90, true);
    expectRectNear(longWay.bounds(), {-10, -10, 20, 20}, 1e-12);
    EXPECT_EQ(longWay.elementCount(), 4u);
    EXPECT_EQ(BezierPath().bounds(), ns::ZeroRect);
    const Rect control = BezierPath::bezierPathWithOvalInRect({0, 0, 10, 10}).controlPointBounds();
    EXPECT_EQ(control, Rect(0, 0, 10, 10));
}

TEST(NSBezierPath, RoundedRectRadiiClampToHalfTheSide) {
    // Radii larger than half the side make a stadium, not a bow tie.
    const BezierPath pill = BezierPath::bezierPathWithRoundedRect({0, 0, 40, 10}, 100, 100);
    EXPECT_TRUE(pill.containsPoint({20, 5}));
    EXPECT_TRUE(pill.containsPoint({1, 5}));
    EXPECT_FALSE(pill.containsPoint({0.5, 0.5}));
    // A zero radius is a plain rectangle.
    EXPECT_EQ(BezierPath::bezierPathWithRoundedRect({0, 0, 4, 4}, 0, 3).elementCount(), 5u);
}

TEST(NSBezierPath, WindingRulesDecideTheRing) {
    BezierPath ring = BezierPath::bezierPathWithRoundedRect({0, 0, 20, 20}, 7, 7);
    ring.appendBezierPath(BezierPath::bezierPathWithRoundedRect(ns::InsetRect({0, 0, 20, 20}, 1, 1), 6, 6));
    EXPECT_TRUE(ring.containsPoint({10, 10}));
    ring.setWindingRule(ns::WindingRule::EvenOdd);
    EXPECT_FALSE(ring.containsPoint({10, 10}));
    EXPECT_TRUE(ring.containsPoint({10, 0.5}));
}

TEST(NSBezierPath, StrokesAndFillsReachThePixels) {
    qxtest::BitmapCanvas canvas(10, 10);
    ns::Color::whiteColor().set();
    BezierPath line;
    line.moveToPoint({0, 4.5});
    line.lineToPoint({10, 4.5});
    line.setLineWidth(1);
    line.stroke();
    EXPECT_EQ(canvas.pixel(5, 5), (qxtest::RGBA8{255, 255, 255, 255}));  // base y 4..5 is row 5
    EXPECT_EQ(canvas.pixel(5, 4), (qxtest::RGBA8{0, 0, 0, 0}));

    // A dashed stroke leaves gaps.
    qxtest::BitmapCanvas dashed(10, 1);
    ns::Color::whiteColor().set();
    BezierPath d;
    d.moveToPoint({0, 0.5});
    d.lineToPoint({10, 0.5});
    const double pattern[] = {2, 2};
    d.setLineDash(pattern, 2, 0);
    d.stroke();
    EXPECT_EQ(dashed.pixel(0, 0)[3], 255);
    EXPECT_EQ(dashed.pixel(2, 0)[3], 0);
    EXPECT_EQ(dashed.pixel(4, 0)[3], 255);
}

}  // namespace
