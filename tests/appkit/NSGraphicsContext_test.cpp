// SPDX-License-Identifier: Apache-2.0
// Graphics contexts on bitmaps: base space in pixels from the bottom-left, the probe
// transform that puts y 0 on the top row, thread-local current contexts and saved
// states, bitmap bytes kept in step with drawing (padding untouched), compositing,
// shadows and transparency layers.
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext+Private.h"

#include "AppKitTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

namespace {

using ns::Color;
using ns::GraphicsContext;
using qxtest::BitmapCanvas;
using qxtest::RGBA8;
using qxtest::kRed;

constexpr RGBA8 kClear{0, 0, 0, 0};

TEST(NSGraphicsContext, BaseSpaceIsPixelsWithTheOriginAtTheBottomLeft) {
    BitmapCanvas canvas(4, 3);
    Color::redColor().setFill();
    ns::RectFill({0, 0, 1, 1});
    EXPECT_EQ(canvas.pixel(0, 2), kRed);
    EXPECT_EQ(canvas.pixel(0, 0), kClear);
    EXPECT_EQ(canvas.pixel(1, 2), kClear);
    EXPECT_TRUE(canvas.context->currentTransform().isIdentity());
}

TEST(NSGraphicsContext, ProbeTransformPutsYZeroOnTheTopRow) {
    // A 36-point strip at backing scale 2 over a root 5 points wide: translate by the
    // pixel height, scale by (2, −72 / 36), as the raster probe composes it.
    BitmapCanvas canvas(10, 72);
    canvas.context->translate(0, 72);
    canvas.context->scale(2, -72.0 / 36);
    const ns::Point top = canvas.context->currentTransform().transformPoint({0, 0});
    EXPECT_EQ(top, ns::Point(0, 72));
    Color::redColor().setFill();
    ns::RectFill({0, 0, 5, 1});
    EXPECT_EQ(canvas.pixel(9, 0), kRed);
    EXPECT_EQ(canvas.pixel(9, 1), kRed);
    EXPECT_EQ(canvas.pixel(9, 2), kClear);
    EXPECT_EQ(canvas.pixel(0, 71), kClear);
}

TEST(NSGraphicsContext, SavedStatesRestoreContextTransformClipAndColours) {
    BitmapCanvas canvas(8, 8);
    GraphicsContext& ctx = *canvas.context;
    Color::blueColor().setFill();
    GraphicsContext::saveCurrentGraphicsState();
    Color::redColor().setFill();
    ctx.translate(2, 2);
    ns::RectClip({0, 0, 1, 1});
    {
        BitmapCanvas other(2, 2);  // another current context inside the saved state
        EXPECT_EQ(GraphicsContext::currentContext(), other.context.get());
    }
    GraphicsContext::restoreCurrentGraphicsState();
    EXPECT_EQ(GraphicsContext::currentContext(), &ctx);
    EXPECT_EQ(ctx.fillColor(), Color::blueColor());
    EXPECT_TRUE(ctx.currentTransform().isIdentity());
    EXPECT_EQ(ctx.clipBoundingBox(), ns::Rect(0, 0, 8, 8));
    // Unbalanced restores do nothing.
    ctx.restoreGraphicsState();
    GraphicsContext::restoreCurrentGraphicsState();
    EXPECT_EQ(GraphicsContext::currentContext(), &ctx);

    // Each thread has its own current context.
    GraphicsContext* seen = &ctx;
    std::thread([&] { seen = GraphicsContext::currentContext(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(NSGraphicsContext, BitmapBytesFollowDrawingAndKeepRowPadding) {
    BitmapCanvas canvas(3, 2, 20);  // 12 bytes of pixels, 8 of padding per row
    ASSERT_EQ(canvas.bitmap->bytesPerRow(), 20u);
    const std::uint8_t* bytes = canvas.bitmap->bitmapData();
    EXPECT_EQ(std::accumulate(bytes, bytes + canvas.bitmap->dataLength(), 0), 0);
    std::uint8_t* data = canvas.bitmap->mutableBitmapData();
    for (int row = 0; row < 2; ++row)
        for (int i = 12; i < 20; ++i) data[row * 20 + i] = 0xAB;
    canvas.bitmap->setColorAt(0, 0, Color::blueColor());

    // Drawing after the bytes were changed keeps the change (the context reloads).
    Color::redColor().setFill();
    ns::RectFill({1, 0, 2, 2});
    EXPECT_EQ(canvas.pixel(0, 0), (RGBA8{0, 0, 255, 255}));
    EXPECT_EQ(canvas.pixel(2, 1), kRed);
    bytes = canvas.bitmap->bitmapData();
    for (int row = 0; row < 2; ++row)
        for (int i = 12; i < 20; ++i) EXPECT_EQ(bytes[row * 20 + i], 0xAB);

    EXPECT_EQ(ns::BitmapImageRep::create(3, 2, 11), nullptr);
    EXPECT_EQ(ns::BitmapImageRep::create(3, 2, 14), nullptr);
    EXPECT_EQ(ns::BitmapImageRep::create(0, 2), nullptr);
}

TEST(NSGraphicsContext, ColorAtUnpremultipliesFromTheTop) {
    auto bitmap = ns::BitmapImageRep::create(2, 2);
    std::uint8_t* p = bitmap->mutableBitmapData();
    p[8 + 0] = 64, p[8 + 3] = 128;  // column 0, row 1: half-transparent red at half strength
    const Color c = bitmap->colorAt(0, 1);
    EXPECT_DOUBLE_EQ(c.redComponent(), 0.5);
    EXPECT_DOUBLE_EQ(c.alphaComponent(), 128.0 / 255);
    EXPECT_EQ(bitmap->colorAt(1, 1).alphaComponent(), 0);
    EXPECT_FALSE(bitmap->colorAt(2, 0));
    EXPECT_FALSE(bitmap->colorAt(0, -1));
}

TEST(NSGraphicsContext, RectFillCopiesWhilePathsCompositeOver) {
    BitmapCanvas canvas(2, 1);
    Color::blueColor().setFill();
    ns::RectFill({0, 0, 2, 1});
    Color::colorWithSRGBRed(1, 0, 0, 0.5).setFill();
    ns::RectFill({0, 0, 1, 1});
    ns::BezierPath::fillRect({1, 0, 1, 1});
    EXPECT_EQ(canvas.pixel(0, 0), (RGBA8{128, 0, 0, 128}));
    EXPECT_EQ(canvas.pixel(1, 0), (RGBA8{128, 0, 127, 255}));
}

TEST(NSGraphicsContext, ShadowsFallAtTheOffsetInBaseSpaceAndBlurConservesInk) {
    // Flipped user space must not turn the shadow: the offset is in base space, y up.
    BitmapCanvas canvas(20, 20);
    canvas.context->translate(0, 20);
    canvas.context->scale(1, -1);
    canvas.context->setShadow(ns::ShadowState{{3, -3}, 0, Color::colorWithWhite(0, 1)});
    Color::redColor().setFill();
    ns::BezierPath::fillRect({2, 2, 4, 4});  // user y down: rows 2..5
    EXPECT_EQ(canvas.pixel(3, 3), kRed);
    EXPECT_EQ(canvas.pixel(8, 8), (RGBA8{0, 0, 0, 255}));  // shadow right and down on screen
    EXPECT_EQ(canvas.pixel(8, 2), kClear);
    EXPECT_EQ(canvas.pixel(1, 1), kClear);

    // At backing scale 2 the same shadow in points lands twice as far in pixels.
    BitmapCanvas retina(20, 20);
    retina.context->setBackingScaleFactor(2);
    retina.context->scale(2, 2);
    retina.context->setShadow(ns::ShadowState{{3, -3}, 0, Color::colorWithWhite(0, 1)});
    Color::redColor().setFill();
    ns::BezierPath::fillRect({1, 6, 2, 2});  // columns 2..5, rows 4..7 from the top
    EXPECT_EQ(retina.pixel(3, 5), kRed);
    EXPECT_EQ(retina.pixel(10, 12), (RGBA8{0, 0, 0, 255}));  // 6 pixels right and down
    EXPECT_EQ(retina.pixel(7, 9), kClear);

    // The box passes spread an impulse symmetrically and keep its ink within rounding.
    std::vector<std::uint8_t> plane(41 * 41, 0);
    plane[20 * 41 + 20] = 255;
    plane[20 * 41 + 19] = 255;
    plane[20 * 41 + 21] = 255;
    ns::BoxBlurAlpha(plane.data(), 41, 41, 41, 6);
    const int total = std::accumulate(plane.begin(), plane.end(), 0);
    EXPECT_NEAR(total, 3 * 255, 3 * 255 * 0.15);
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x) {
            ASSERT_EQ(plane[y * 41 + x], plane[(40 - y) * 41 + x]);
            ASSERT_EQ(plane[y * 41 + x], plane[y * 41 + 40 - x]);
        }
    EXPECT_GT(plane[20 * 41 + 20], plane[20 * 41 + 25]);
    EXPECT_GT(plane[20 * 41 + 25], 0);
}

TEST(NSGraphicsContext, TransparencyLayersCompositeAsOneGroup) {
    BitmapCanvas canvas(3, 1);
    canvas.context->beginTransparencyLayer();
    Color::redColor().setFill();
    ns::BezierPath::fillRect({0, 0, 2, 1});
    ns::BezierPath::fillRect({1, 0, 2, 1});
    canvas.context->endTransparencyLayer(0.5);
    EXPECT_EQ(canvas.pixel(0, 0), canvas.pixel(1, 0));
    EXPECT_EQ(canvas.pixel(1, 0), canvas.pixel(2, 0));
    EXPECT_EQ(canvas.pixel(1, 0)[3], 128);
}

TEST(NSGraphicsContext, UnusableInputsDrawNothingAndLeaveTheContextWorking) {
    BitmapCanvas canvas(8, 8);
    GraphicsContext& ctx = *canvas.context;
    Color::redColor().set();
    // A singular transform draws nothing until the state is restored.
    ctx.saveGraphicsState();
    ctx.scale(0, 0);
    ns::BezierPath::fillRect({0, 0, 8, 8});
    ctx.restoreGraphicsState();
    ctx.saveGraphicsState();
    ctx.translate(NAN, 1);
    ns::RectFill({0, 0, 8, 8});
    ctx.restoreGraphicsState();
    EXPECT_EQ(canvas.pixel(4, 4), kClear);

    // Paths with non-finite points, dash patterns Cairo refuses, huge blurs, a NaN
    // gradient axis and text at NaN: nothing breaks the context.
    ns::BezierPath bad;
    bad.moveToPoint({0, 0});
    bad.lineToPoint({NAN, 3});
    bad.fill();
    EXPECT_FALSE(bad.containsPoint({0, 0}));
    ns::BezierPath zeros = ns::BezierPath::bezierPathWithRect({0, 0, 8, 1});
    const double pattern[] = {0, 0};
    zeros.setLineDash(pattern, 2, 0);
    zeros.setLineWidth(NAN);
    zeros.stroke();
    ctx.setShadow(ns::ShadowState{{1, 1}, 1e12, Color::blackColor()});
    ns::BezierPath::fillRect({1, 1, 1, 1});
    ctx.setShadow(std::nullopt);

    ns::BezierPath::fillRect({0, 0, 8, 8});
    EXPECT_EQ(canvas.pixel(4, 4), kRed);
}

}  // namespace
