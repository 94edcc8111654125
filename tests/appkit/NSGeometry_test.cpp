// SPDX-License-Identifier: Apache-2.0
// Rectangle rules (empty sides, touching edges, negative insets, half-open
// containment), affine transforms and the exact, leniently read string forms.
#include "appkit/NSGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using ns::AffineTransform;
using ns::Point;
using ns::Rect;

// Each side moves by its amount, so a dimension changes by twice that: width 30 - 2 * 2.25 = 25.5,
// height 40 + 2 * 3.5 = 47.
TEST(NSGeometry, InsetAcceptsNegativeAmountsAndKeepsFractions) {
    EXPECT_EQ(ns::InsetRect({10, 20, 30, 40}, 2.25, -3.5), Rect(12.25, 16.5, 25.5, 47));
    // Insetting past the middle gives a negative size, which is empty, not clamped.
    const Rect over = ns::InsetRect({0, 0, 4, 4}, 3, 3);
    // The origin still moves the full 3 although the size is only 4, and each side becomes 4 - 6 =
    // -2.
    EXPECT_EQ(over, Rect(3, 3, -2, -2));
    EXPECT_TRUE(over.isEmpty());
}

TEST(NSGeometry, IntersectionAndUnionFollowThePlatformsEmptyRules) {
    struct Case {
        Rect a, b, intersection, unionRect;
    };
    // In the last row the overlap runs over x 1..2 and y 1..1.75, and the union over x 0.5..4 and
    // y 0.25..4.
    const Case cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, {0, 0, 15, 15}},
        // Touching edges share no area.
        {{0, 0, 10, 10}, {10, 0, 5, 5}, ns::ZeroRect, {0, 0, 15, 10}},
        // An empty side is ignored by the union and intersects nothing, even inside.
        {{0, 0, 10, 10}, {2, 2, 0, 5}, ns::ZeroRect, {0, 0, 10, 10}},
        {{2, 2, 5, -1}, {1, 1, 1, 1}, ns::ZeroRect, {1, 1, 1, 1}},
        {{2, 2, 0, 0}, {3, 3, 0, 0}, ns::ZeroRect, ns::ZeroRect},
        {{0.5, 0.25, 1.5, 1.5}, {1, 1, 3, 3}, {1, 1, 1, 0.75}, {0.5, 0.25, 3.5, 3.75}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ns::StringFromRect(c.a) + " / " + ns::StringFromRect(c.b));
        EXPECT_EQ(ns::IntersectionRect(c.a, c.b), c.intersection);
        // Swapping the arguments must not change the overlap. The union is checked in one order
        // only.
        EXPECT_EQ(ns::IntersectionRect(c.b, c.a), c.intersection);
        EXPECT_EQ(ns::UnionRect(c.a, c.b), c.unionRect);
        // The yes/no test has to agree with the computed overlap, so touching or empty rectangles
        // report false.
        EXPECT_EQ(ns::IntersectsRect(c.a, c.b), !c.intersection.isEmpty());
    }
}

TEST(NSGeometry, ContainmentIsHalfOpen) {
    const Rect r{10, 20, 5, 5};
    EXPECT_TRUE(ns::PointInRect({10, 20}, r));
    EXPECT_FALSE(ns::PointInRect({15, 22}, r));
    EXPECT_FALSE(ns::PointInRect({12, 25}, r));
    EXPECT_TRUE(ns::PointInRect({14.999, 24.999}, r));
    // Unflipped, the bottom edge is out and the top edge in.
    EXPECT_FALSE(ns::MouseInRect({12, 20}, r, false));
    // Here the accepted y range is above 20 up to and including 25, the reverse of PointInRect at
    // both edges.
    EXPECT_TRUE(ns::MouseInRect({12, 25}, r, false));
    // A zero-width rectangle holds no point, not even its own origin.
    EXPECT_FALSE(ns::PointInRect({0, 0}, {0, 0, 0, 5}));

    EXPECT_TRUE(ns::ContainsRect(r, r));
    // The inner rectangle ends at 15 and 25, exactly on the outer edges. Shared edges count as
    // contained here, unlike for points.
    EXPECT_TRUE(ns::ContainsRect(r, {11, 21, 4, 4}));
    EXPECT_FALSE(ns::ContainsRect(r, {11, 21, 4.5, 4}));
    // An empty rectangle is not contained, although its position lies within r.
    EXPECT_FALSE(ns::ContainsRect(r, {11, 21, 0, 4}));
}

TEST(NSGeometry, IntegralRectGrowsToWholeNumbers) {
    // Edges round outward, not the size: x 0.5..1.75 becomes 0..2 and y -0.5..0.5 becomes -1..1,
    // so a height of 1 grows to 2.
    EXPECT_EQ(ns::IntegralRect({0.5, -0.5, 1.25, 1}), Rect(0, -1, 2, 2));
    EXPECT_EQ(ns::IntegralRect({3, 4, 5, 6}), Rect(3, 4, 5, 6));
    // An empty input loses its origin as well.
    EXPECT_EQ(ns::IntegralRect({3, 4, 0, 6}), ns::ZeroRect);
}

TEST(NSGeometry, DivideAndEdgeInsets) {
    Rect slice, rest;
    ns::DivideRect({0, 0, 10, 4}, &slice, &rest, 3, ns::RectEdge::MaxX);
    EXPECT_EQ(slice, Rect(7, 0, 3, 4));
    EXPECT_EQ(rest, Rect(0, 0, 7, 4));
    // Asking for 9 of a height of 4 is clamped: the slice takes everything and the rest keeps its
    // width with zero height at y 4.
    ns::DivideRect({0, 0, 10, 4}, &slice, &rest, 9, ns::RectEdge::MinY);
    EXPECT_EQ(slice, Rect(0, 0, 10, 4));
    EXPECT_EQ(rest, Rect(0, 4, 10, 0));

    // The order is top, left, bottom, right. Flipped, the origin's y moves by the top inset 1;
    // unflipped, by the bottom inset 3. The size is 14 by 16 both ways.
    const ns::EdgeInsets insets = ns::EdgeInsetsMake(1, 2, 3, 4);
    EXPECT_EQ(ns::InsetRectByEdgeInsets({0, 0, 20, 20}, insets, true), Rect(2, 1, 14, 16));
    EXPECT_EQ(ns::InsetRectByEdgeInsets({0, 0, 20, 20}, insets, false), Rect(2, 3, 14, 16));
}

TEST(NSGeometry, TransformsComposeInThePlatformsOrder) {
    // translate then scale: the scale applies to the point first.
    AffineTransform t;
    t.translate(10, 20);
    t.scale(2, 3);
    // x is 1 * 2 + 10 and y is 1 * 3 + 20. Translating first would give (22, 63).
    EXPECT_EQ(t.transformPoint({1, 1}), Point(12, 23));

    AffineTransform r = AffineTransform::rotationByDegrees(90);
    EXPECT_EQ(r.transformPoint({1, 0}), Point(0, 1));
    EXPECT_EQ(AffineTransform::rotationByDegrees(-270), r);
    // The result is the bounding box of the turned corners, which span x -1..0 and y 0..2.
    EXPECT_EQ(r.transformRect({0, 0, 2, 1}), Rect(-1, 0, 1, 2));

    // The flip that bitmap drawing uses: y 0 goes to the top of a 100-high surface.
    AffineTransform flip = AffineTransform::translation(0, 100);
    flip.scale(1, -1);
    EXPECT_EQ(flip.transformPoint({5, 0}), Point(5, 100));
    // Sizes ignore the translation and keep the sign, so the flip makes the height negative.
    EXPECT_EQ(flip.transformSize({3, 4}), ns::Size(3, -4));

    AffineTransform a;
    a.translate(3.5, -7.25);
    a.rotateByDegrees(30);
    a.scale(1.5, 0.75);
    // invert() works in place, so a copy keeps the forward transform for the round trip.
    AffineTransform inverse = a;
    ASSERT_TRUE(inverse.invert());
    const Point p{12.125, -3.5};
    const Point back = inverse.transformPoint(a.transformPoint(p));
    EXPECT_NEAR(back.x, p.x, 1e-12);
    EXPECT_NEAR(back.y, p.y, 1e-12);
    AffineTransform both = a;
    // append adds a step applied after the existing ones, so a followed by its inverse should be
    // nearly the identity.
    both.append(inverse);
    EXPECT_NEAR(both.m11, 1, 1e-15);
    EXPECT_NEAR(both.tX, 0, 1e-14);

    AffineTransform singular = AffineTransform::scaling(0, 1);
    EXPECT_FALSE(singular.invert());
    // A failed inversion leaves the transform as it was.
    EXPECT_EQ(singular, AffineTransform::scaling(0, 1));
}

TEST(NSGeometry, TransformChainsRoundTrip) {
    // The steps a view-to-window conversion composes: flips of a given height, bounds
    // origins, scroll offsets, a backing scale and a rotation.
    auto flip = [](double height) {
        // Maps y to height - y, because the scale reaches the point before the translation.
        AffineTransform t = AffineTransform::translation(0, height);
        t.scale(1, -1);
        return t;
    };
    const AffineTransform steps[] = {flip(336), AffineTransform::translation(-17, -23), flip(1e4 / 3),
                                     AffineTransform::translation(0, -412.5), AffineTransform::scaling(2, 2),
                                     AffineTransform::rotationByDegrees(30), AffineTransform::translation(576.125, 0.1)};
    AffineTransform chain;
    for (const AffineTransform& step : steps) {
        chain.append(step);
        // The inverse is checked after every added step, so a failure shows at the first prefix
        // that loses precision. The copy leaves chain intact for the next step.
        AffineTransform back = chain;
        ASSERT_TRUE(back.invert());
        for (double x : {-1000.5, 0.0, 0.1, 17.0, 839.75})
            for (double y : {-300.25, 0.0, 23.0, 35.999, 1080.0}) {
                const Point q = back.transformPoint(chain.transformPoint({x, y}));
                EXPECT_NEAR(q.x, x, 1e-9);
                EXPECT_NEAR(q.y, y, 1e-9);
            }
    }
    // Rectangles keep their extent through flips and offsets.
    const Rect r{10.5, 20.25, 30, 40};
    const Rect flipped = flip(336).transformRect(r);
    // The far edge, 20.25 + 40 = 60.25, becomes the new minimum y, 275.75, and the height stays
    // positive.
    EXPECT_EQ(flipped, Rect(10.5, 336 - 60.25, 30, 40));
}

TEST(NSGeometry, StringsAreExactAndReadLeniently) {
    // Negative zero prints without its sign.
    EXPECT_EQ(ns::StringFromRect({0, -0.0, 576, 336}), "{{0, 0}, {576, 336}}");
    EXPECT_EQ(ns::StringFromRect({0.1, 1e-7, 2.5, 1e20}), "{{0.1, 1e-07}, {2.5, 1e+20}}");
    EXPECT_EQ(ns::StringFromPoint({17, 23}), "{17, 23}");
    EXPECT_EQ(ns::StringFromEdgeInsets({1, 2, 3, 4}), "{1, 2, 3, 4}");

    // Every double reads back to itself.
    const double awkward[] = {1.0 / 3, 0.1 + 0.2, -123456.789e-30, std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max()};
    for (double v : awkward) {
        // Derived values widen the coverage: the smallest denormal divided by 3 gives zero, and 1
        // minus the largest double gives its negative.
        const Rect r{v, -v, v / 3, 1 - v};
        EXPECT_EQ(ns::RectFromString(ns::StringFromRect(r)), r) << ns::StringFromRect(r);
    }

    struct Lenient {
        const char* text;
        Rect expected;
    };
    // Numbers fill x, y, width and height in the order found, and missing ones stay 0. Unreadable
    // pieces take no slot, so in the last row 2 and 3 become x and y.
    const Lenient lenient[] = {
        {"{{1,2},{3,4}}", {1, 2, 3, 4}},
        {"  { { 1.5 , -2 } , { +3 , 4e1 } }", {1.5, -2, 3, 40}},
        {"{1, 2}", {1, 2, 0, 0}},
        {"garbage", ns::ZeroRect},
        {"", ns::ZeroRect},
        {"{{nan, 2}, {-, 3}}", {2, 3, 0, 0}},
    };
    for (const Lenient& c : lenient) EXPECT_EQ(ns::RectFromString(c.text), c.expected) << c.text;
    EXPECT_EQ(ns::PointFromString("{17, 23}"), Point(17, 23));
    EXPECT_EQ(ns::SizeFromString("{576,336}"), ns::Size(576, 336));
}

}  // namespace
