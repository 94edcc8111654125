// SPDX-License-Identifier: Apache-2.0
// Image views place the image by their scaling mode, centred, and clip what an
// unscaled image would paint outside the view.
#include <gtest/gtest.h>

#include <memory>

#include "AppKitTestSupport.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSImage.h"
#include "appkit/NSImageView.h"

namespace {

using ns::Rect;

std::shared_ptr<ns::Image> redSquare(double side) {
    return ns::Image::imageWithSize({side, side}, false, [](const Rect& r) {
        ns::Color::redColor().setFill();
        ns::BezierPath::fillRect(r);
        return true;
    });
}

TEST(NSImageView, ScalesByModeCentresAndClipsToItsBounds) {
    ns::ImageView view({0, 0, 40, 20});
    EXPECT_EQ(view.imageRect(), Rect{});
    view.setImage(redSquare(80));
    struct Case {
        ns::ImageScaling scaling;
        Rect rect;
    };
    for (const Case c : {Case{ns::ImageScaling::ProportionallyDown, {10, 0, 20, 20}},
                         Case{ns::ImageScaling::ProportionallyUpOrDown, {10, 0, 20, 20}},
                         Case{ns::ImageScaling::AxesIndependently, {0, 0, 40, 20}},
                         Case{ns::ImageScaling::None, {-20, -30, 80, 80}}}) {
        view.setImageScaling(c.scaling);
        EXPECT_EQ(view.imageRect(), c.rect) << static_cast<int>(c.scaling);
    }
    // A small image is never enlarged by the proportionally-down mode.
    view.setImage(redSquare(10));
    view.setImageScaling(ns::ImageScaling::ProportionallyDown);
    EXPECT_EQ(view.imageRect(), (Rect{15, 5, 10, 10}));
    view.setImageScaling(ns::ImageScaling::ProportionallyUpOrDown);
    EXPECT_EQ(view.imageRect(), (Rect{10, 0, 20, 20}));

    // Unscaled and larger than the view: nothing lands outside the bounds.
    view.setImage(redSquare(80));
    view.setImageScaling(ns::ImageScaling::None);
    qxtest::BitmapCanvas canvas(60, 40, 0, true);
    canvas.context->translate(10, 10);
    view.drawRect(view.bounds());
    EXPECT_EQ(canvas.pixel(20, 20), (qxtest::RGBA8{255, 0, 0, 255}));
    EXPECT_EQ(canvas.pixel(5, 20)[3], 0);
    EXPECT_EQ(canvas.pixel(20, 35)[3], 0);
}

}  // namespace
