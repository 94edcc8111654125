// SPDX-License-Identifier: Apache-2.0
// Gradients: the angle rule (axis through the centre spanning the projection), padded
// ends, one-sided padding, interpolation and invalid stop lists; shadows as state.
#include "appkit/NSBezierPath.h"
#include "appkit/NSGradient.h"
#include "appkit/NSShadow.h"

#include "AppKitTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ns::Color;
using ns::Gradient;
using ns::Point;

TEST(NSGradient, AxisSpansTheRectanglesProjection) {
    struct Case {
        double angle;
        Point start, end;
    };
    const ns::Rect r{10, 20, 100, 50};
    const double h45 = (100 + 50) / 2 * std::sqrt(0.5);
    const Case cases[] = {
        {0, {10, 45}, {110, 45}},
        {90, {60, 20}, {60, 70}},
        {180, {110, 45}, {10, 45}},
        {-90, {60, 70}, {60, 20}},
        {45, {60 - h45 * std::sqrt(0.5), 45 - h45 * std::sqrt(0.5)}, {60 + h45 * std::sqrt(0.5), 45 + h45 * std::sqrt(0.5)}},
    };
    for (const Case& c : cases) {
        Point s, e;
        Gradient::axisForRect(r, c.angle, &s, &e);
        EXPECT_NEAR(s.x, c.start.x, 1e-12) << c.angle;
        EXPECT_NEAR(s.y, c.start.y, 1e-12) << c.angle;
        EXPECT_NEAR(e.x, c.end.x, 1e-12) << c.angle;
        EXPECT_NEAR(e.y, c.end.y, 1e-12) << c.angle;
    }
    // At 45° the corners lie on the perpendiculars through the ends: the projection of
    // the far corner onto the axis is the end.
    Point s, e;
    Gradient::axisForRect(r, 45, &s, &e);
    const double ux = std::sqrt(0.5), uy = std::sqrt(0.5);
    EXPECT_NEAR((110 - s.x) * ux + (70 - s.y) * uy, (e.x - s.x) * ux + (e.y - s.y) * uy, 1e-12);
}

TEST(NSGradient, DrawsPaddedRampsAndInterpolates) {
    const Gradient g(Color::blackColor(), Color::whiteColor());
    EXPECT_NEAR(g.interpolatedColorAtLocation(0.25).redComponent(), 0.25, 1e-12);
    EXPECT_EQ(g.interpolatedColorAtLocation(-1).redComponent(), 0);
    EXPECT_FALSE(Gradient(std::vector<Color>{Color::redColor()}).isValid());
    EXPECT_FALSE(Gradient({Color::redColor(), Color::blueColor()}, {0.0}).isValid());

    qxtest::BitmapCanvas canvas(10, 1);
    g.drawInRect({0, 0, 10, 1}, 0);
    EXPECT_LT(canvas.pixel(0, 0)[0], 20);
    EXPECT_GT(canvas.pixel(9, 0)[0], 235);
    EXPECT_NEAR(canvas.pixel(5, 0)[0], 140, 3);  // pixel centre 5.5 of 10

    // Padding only after the end: nothing before the start.
    qxtest::BitmapCanvas one(10, 1);
    g.drawFromPoint({3, 0}, {6, 0}, ns::GradientDrawsAfterEndingLocation);
    EXPECT_EQ(one.pixel(1, 0)[3], 0);
    EXPECT_EQ(one.pixel(9, 0), (qxtest::RGBA8{255, 255, 255, 255}));

    // In a path, clipped to it.
    qxtest::BitmapCanvas round(10, 10);
    g.drawInBezierPath(ns::BezierPath::bezierPathWithOvalInRect({0, 0, 10, 10}), 90);
    EXPECT_EQ(round.pixel(0, 0)[3], 0);
    EXPECT_EQ(round.pixel(5, 5)[3], 255);
}

TEST(NSShadow, SetsAndClearsTheContextsShadow) {
    qxtest::BitmapCanvas canvas(4, 4);
    ns::Shadow shadow;
    EXPECT_DOUBLE_EQ(shadow.shadowColor().alphaComponent(), 1.0 / 3);
    shadow.setShadowOffset({2, -2});
    shadow.setShadowBlurRadius(-3);
    EXPECT_EQ(shadow.shadowBlurRadius(), 0);
    canvas.context->saveGraphicsState();
    shadow.set();
    ASSERT_TRUE(canvas.context->shadow());
    EXPECT_EQ(canvas.context->shadow()->offset, ns::Size(2, -2));
    canvas.context->restoreGraphicsState();
    EXPECT_FALSE(canvas.context->shadow());
    shadow.set();
    ns::Shadow::clear();
    EXPECT_FALSE(canvas.context->shadow());

    // In a flipped context a positive height is down the screen.
    qxtest::BitmapCanvas flipped(4, 4, 0, true);
    shadow.setShadowOffset({1, 2});
    shadow.set();
    EXPECT_EQ(flipped.context->shadow()->offset, ns::Size(1, -2));
    Color::whiteColor().setFill();
    ns::BezierPath::fillRect({0, 0, 1, 1});
    EXPECT_EQ(flipped.pixel(1, 2), (qxtest::RGBA8{0, 0, 0, 85}));
}

}  // namespace
