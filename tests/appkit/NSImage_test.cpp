// SPDX-License-Identifier: Apache-2.0
// Images: nearest and linear scaling, source rectangles, fraction, the flipped rule,
// tinted templates, images from the Resources folder (names cannot leave it), and
// our symbol images (every name draws solid ink; unknown names give null).
#include "appkit/NSImage.h"

#include "AppKitTestSupport.h"
#include "foundation/NSFileManager.h"
#include "QXTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using ns::Image;
using qxtest::BitmapCanvas;
using qxtest::RGBA8;
using qxtest::kRed;

constexpr RGBA8 kBlue{0, 0, 255, 255};

// A bitmap image of `width` × `height` pixels with the given pixels, top row first.
std::shared_ptr<Image> pixels(int width, int height, std::initializer_list<RGBA8> values) {
    auto bitmap = ns::BitmapImageRep::create(width, height);
    std::uint8_t* p = bitmap->mutableBitmapData();
    for (const RGBA8& v : values) p = std::copy(v.begin(), v.end(), p);
    return Image::imageWithBitmap(bitmap);
}

TEST(NSImage, BitmapsScaleNearestOrLinear) {
    const auto image = pixels(2, 1, {kRed, kBlue});
    {
        BitmapCanvas canvas(4, 1);
        canvas.context->setImageInterpolation(ns::ImageInterpolation::None);
        image->drawInRect({0, 0, 4, 1});
        EXPECT_EQ(canvas.pixel(0, 0), kRed);
        EXPECT_EQ(canvas.pixel(1, 0), kRed);
        EXPECT_EQ(canvas.pixel(2, 0), kBlue);
    }
    {
        BitmapCanvas canvas(4, 1);
        image->drawInRect({0, 0, 4, 1});
        EXPECT_EQ(canvas.pixel(0, 0), kRed);  // edges pad, they do not fade
        EXPECT_EQ(canvas.pixel(3, 0), kBlue);
        const RGBA8 mid = canvas.pixel(1, 0);
        EXPECT_GT(mid[0], 128);
        EXPECT_GT(mid[2], 32);
    }
    {
        // The right half of the source, at half strength.
        BitmapCanvas canvas(2, 1);
        image->drawInRect({0, 0, 2, 1}, {1, 0, 1, 1}, ns::CompositingOperation::SourceOver, 0.5, true);
        EXPECT_EQ(canvas.pixel(0, 0), (RGBA8{0, 0, 128, 128}));
        EXPECT_EQ(canvas.pixel(1, 0), (RGBA8{0, 0, 128, 128}));
    }
}

TEST(NSImage, RespectingFlippedKeepsTheTopRowOnTop) {
    const auto image = pixels(1, 2, {kRed, kBlue});  // red on top
    for (bool respect : {true, false}) {
        BitmapCanvas flipped(1, 2, 0, true);
        image->drawInRect({0, 0, 1, 2}, ns::ZeroRect, ns::CompositingOperation::SourceOver, 1, respect);
        EXPECT_EQ(flipped.pixel(0, 0), respect ? kRed : kBlue);
    }
    BitmapCanvas unflipped(1, 2);
    image->drawInRect({0, 0, 1, 2}, ns::ZeroRect, ns::CompositingOperation::SourceOver, 1, false);
    EXPECT_EQ(unflipped.pixel(0, 0), kRed);

    // Drawn images follow the same rule.
    const auto drawn = Image::imageWithSize({1, 2}, true, [](const ns::Rect&) {
        ns::Color::redColor().setFill();
        ns::RectFill({0, 0, 1, 1});  // the handler's top row
        return true;
    });
    BitmapCanvas a(1, 2, 0, true), b(1, 2);
    ns::GraphicsContext::setCurrentContext(a.context);
    drawn->drawInRect({0, 0, 1, 2});
    ns::GraphicsContext::setCurrentContext(b.context);
    drawn->drawInRect({0, 0, 1, 2});
    EXPECT_EQ(a.pixel(0, 0), kRed);
    EXPECT_EQ(b.pixel(0, 0), kRed);
    EXPECT_EQ(b.pixel(0, 1), (RGBA8{0, 0, 0, 0}));
}

TEST(NSImage, NamedImagesComeOnlyFromResources) {
    const qxtest::TemporaryFolder folder("qx-appkit-images");
    ASSERT_FALSE(folder.path().empty());
    const std::string dir = folder.path();
    ASSERT_TRUE(pixels(1, 1, {kRed})->bitmap()->writePNGToFile(dir + "/wheel.png"));
    Image::setResourcesDirectory(dir);
    const auto wheel = Image::imageNamed("wheel");
    ASSERT_TRUE(wheel);
    EXPECT_EQ(wheel, Image::imageNamed("wheel"));
    EXPECT_EQ(wheel->size(), ns::Size(1, 1));
    EXPECT_TRUE(Image::imageNamed("wheel.png"));
    EXPECT_FALSE(Image::imageNamed("missing"));
    EXPECT_FALSE(Image::imageNamed("../" + ns::lastPathComponent(dir) + "/wheel"));
    EXPECT_FALSE(Image::imageNamed(".hidden"));
    Image::setResourcesDirectory({});
}

TEST(NSImage, EverySymbolDrawsSolidInkAndUnknownNamesGiveNull) {
    EXPECT_GE(ns::SystemSymbolNames().size(), 37u);
    EXPECT_TRUE(Image::imageWithSystemSymbolName("puzzlepiece.extension"));
    for (const std::string& name : ns::SystemSymbolNames()) {
        const auto symbol = Image::imageWithSystemSymbolName(name, "启用");
        ASSERT_TRUE(symbol) << name;
        EXPECT_TRUE(symbol->isTemplate());
        EXPECT_EQ(symbol->symbolName(), name);
        EXPECT_EQ(symbol->accessibilityDescription(), "启用");
        const auto bitmap = symbol->bitmapAtScale(1);
        int solid = 0;
        for (int y = 0; y < bitmap->pixelsHigh(); ++y)
            for (int x = 0; x < bitmap->pixelsWide(); ++x) solid += bitmap->colorAt(x, y).alphaComponent() > 0.5;
        EXPECT_GE(solid, 12) << name;
    }
    EXPECT_FALSE(Image::imageWithSystemSymbolName("eye.fill.nonexistent"));
    EXPECT_FALSE(Image::imageWithSystemSymbolName(""));

    // A 1.5-point stroke at scale 4 is six pixels across: the middle of "minus.square"'s
    // bar is opaque over at least five rows.
    const auto minus = Image::imageWithSystemSymbolName("minus.square")->bitmapAtScale(4);
    int rows = 0;
    for (int y = 0; y < minus->pixelsHigh(); ++y) rows += minus->colorAt(32, y).alphaComponent() > 0.9;
    EXPECT_GE(rows, 5 + 2 * 5);  // the bar and the square's two edges

    BitmapCanvas canvas(16, 16, 0, true);
    Image::imageWithSystemSymbolName("xmark")->drawTintedInRect({0, 0, 16, 16}, ns::Color::redColor(), 1, true);
    EXPECT_EQ(canvas.pixel(8, 8), kRed);
    EXPECT_EQ(canvas.pixel(8, 1), (RGBA8{0, 0, 0, 0}));
}

}  // namespace
