// SPDX-License-Identifier: Apache-2.0
// Golden raster of the companion window's registration card after a successful
// registration, drawn by the application's own views at the window's starting width
// on the window's background. A rendering passes when at most 0.5 % of its pixels
// differ from the golden and none by more than 2/255 in any channel.
// scripts/regenerate-appkit-goldens rewrites the golden (it sets
// QX_COMPANION_GOLDEN_OUTPUT); nothing else does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "AppTestSupport.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGraphicsContext.h"

namespace {

std::shared_ptr<ns::BitmapImageRep> drawCard(ns::View& card) {
    const ns::Rect bounds = card.bounds();
    auto bitmap = ns::BitmapImageRep::create(static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height));
    {
        auto context = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
        ns::GraphicsContext::saveCurrentGraphicsState();
        ns::GraphicsContext::setCurrentContext(context);
        qx::companion::QXAppWindowBackground().setFill();
        ns::RectFill({0, 0, bounds.size.width, bounds.size.height});
        context->flushGraphics();
        ns::GraphicsContext::restoreCurrentGraphicsState();
    }
    card.cacheDisplayInRect(bounds, *bitmap);
    return bitmap;
}

TEST(QXAppGolden, TheRegisteredCardMatchesItsGolden) {
    qxtest::AppFixture f;
    auto& app = f.launch();
    ASSERT_EQ(app.registrationState(), qx::companion::QXPluginRegistration::Registered);
    const auto bitmap = drawCard(*app.registrationCard());
    EXPECT_EQ(bitmap->pixelsWide(), 423);

    const std::string name = "registration-card.png";
    if (const char* output = std::getenv("QX_COMPANION_GOLDEN_OUTPUT"); output && *output) {
        ASSERT_TRUE(bitmap->writePNGToFile(std::string(output) + "/" + name));
        return;
    }
    qx::Error error;
    const auto golden = ns::BitmapImageRep::imageRepWithContentsOfFile(QX_TEST_FIXTURES "/companion/" + name, &error);
    ASSERT_TRUE(golden) << error.localizedDescription;
    ASSERT_EQ(golden->pixelsWide(), bitmap->pixelsWide());
    ASSERT_EQ(golden->pixelsHigh(), bitmap->pixelsHigh());
    int differing = 0, worst = 0;
    for (int y = 0; y < bitmap->pixelsHigh(); ++y) {
        const std::uint8_t* a = bitmap->bitmapData() + y * bitmap->bytesPerRow();
        const std::uint8_t* b = golden->bitmapData() + y * golden->bytesPerRow();
        for (int x = 0; x < bitmap->pixelsWide(); ++x) {
            int d = 0;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[4 * x + c] - b[4 * x + c]));
            differing += d > 0;
            worst = std::max(worst, d);
        }
    }
    EXPECT_LE(worst, 2);
    EXPECT_LE(differing, bitmap->pixelsWide() * bitmap->pixelsHigh() / 200) << differing << " pixels differ";
}

}  // namespace
