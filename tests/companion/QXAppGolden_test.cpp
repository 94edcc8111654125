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
#include "QXGoldenImage.h"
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
    qxtest::expectMatchesGoldenImage(*bitmap, "companion", "QX_COMPANION_GOLDEN_OUTPUT", name);
}

}  // namespace
