// SPDX-License-Identifier: Apache-2.0
// Golden rasters of the drawing layer: the plain look of the controls in both
// appearances (so that a changed border width or face colour cannot pass unseen), a
// shadowed rounded rectangle, a 45° gradient and a CJK label truncated at the tail and
// in the middle. (The theme's soft control is
// drawn by the inspector's own function in tests/inspector.) Every scene starts on an
// opaque background, so the stored PNGs hold exactly the bitmap's bytes.
//
// A rendering passes when at most 0.5 % of its pixels differ from the golden and none
// by more than 2/255 in any channel. scripts/regenerate-appkit-goldens rewrites the
// goldens (it sets QX_APPKIT_GOLDEN_OUTPUT); nothing else does.
#include "appkit/NSBezierPath.h"
#include "appkit/NSButton.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSSegmentedControl.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/NSGradient.h"
#include "appkit/NSShadow.h"
#include "appkit/NSStringDrawing.h"

#include "AppKitTestSupport.h"
#include "QXGoldenImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using ns::BezierPath;
using ns::Color;
using ns::Rect;

Color rgb(double r, double g, double b, double a = 1) { return Color::colorWithSRGBRed(r, g, b, a); }

// Draws a control's own content with its top-left corner at `origin` of the flipped
// canvas, in the given appearance.
void drawControlAt(ns::View& view, ns::Point origin, const char* appearance) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    view.setAppearanceName(appearance);
    ctx->saveGraphicsState();
    ctx->translate(origin.x, origin.y);
    view.drawRect(view.bounds());
    ctx->restoreGraphicsState();
}

// The plain look of every control the stand-in draws itself, one column per appearance:
// push button off, on and pressed, checkbox off and on, slider, pop-up button,
// segmented control and text field.
void drawPlainControls() {
    const char* appearances[] = {ns::NSAppearanceNameAqua, ns::NSAppearanceNameDarkAqua};
    for (int column = 0; column < 2; ++column) {
        const double x = column * 160.0 + 10;
        (column == 0 ? Color::colorWithWhite(0.93) : Color::colorWithWhite(0.16)).setFill();
        ns::RectFill({column * 160.0, 0, 160, 300});
        const char* appearance = appearances[column];
        double y = 6;
        for (int state = 0; state < 3; ++state) {
            auto button = ns::Button::buttonWithTitle("好", {});
            button->setButtonType(ns::ButtonType::PushOnPushOff);
            button->setFrame({0, 0, 96, 24});
            if (state == 1) button->setState(ns::ControlStateValueOn);
            if (state == 2) button->setHighlighted(true);
            drawControlAt(*button, {x, y}, appearance);
            y += 28;
        }
        for (int on = 0; on < 2; ++on) {
            auto box = ns::Button::checkboxWithTitle("直方图", {});
            box->setFrame({0, 0, 120, 20});
            box->setState(on ? ns::ControlStateValueOn : ns::ControlStateValueOff);
            drawControlAt(*box, {x, y}, appearance);
            y += 24;
        }
        auto slider = ns::Slider::sliderWithValue(0.4, 0, 1, {});
        slider->setFrame({0, 0, 140, 21});
        drawControlAt(*slider, {x, y}, appearance);
        y += 26;
        auto popUp = std::make_shared<ns::PopUpButton>(ns::Rect{0, 0, 140, 26});
        popUp->addItemsWithTitles({"Rec.709", "Display P3"});
        drawControlAt(*popUp, {x, y}, appearance);
        y += 30;
        auto segments = ns::SegmentedControl::segmentedControlWithLabels({"亮度", "红", "绿", "蓝"}, ns::SegmentSwitchTracking::SelectOne, {});
        segments->setFrame({0, 0, 140, 24});
        segments->setSelectedSegment(1);
        drawControlAt(*segments, {x, y}, appearance);
        y += 28;
        auto field = ns::TextField::textFieldWithString("0.25");
        field->setFrame({0, 0, 96, 22});
        drawControlAt(*field, {x, y}, appearance);
    }
}

struct Scene {
    const char* name;
    int width, height;
    std::function<void()> draw;
};

const Scene kScenes[] = {
    {"plain-controls", 320, 300, drawPlainControls},
    {"shadowed-rounded-rect", 96, 72,
     [] {
         Color::whiteColor().setFill();
         ns::RectFill({0, 0, 96, 72});
         ns::Shadow shadow;
         shadow.setShadowColor(Color::colorWithWhite(0, 0.5));
         shadow.setShadowOffset({3, 4});
         shadow.setShadowBlurRadius(6);
         shadow.set();
         rgb(0.52, 0.61, 0.89).setFill();
         BezierPath::bezierPathWithRoundedRect({16.5, 12.25, 56, 40}, 9, 6).fill();
     }},
    {"gradient-45", 90, 60,
     [] {
         Color::blackColor().setFill();
         ns::RectFill({0, 0, 90, 60});
         ns::Gradient({Color::systemRedColor(), Color::systemYellowColor(), Color::systemGreenColor(),
                       Color::systemCyanColor(), Color::systemBlueColor(), Color::systemPurpleColor()})
             .drawInRect({5, 5, 80, 50}, 45);
     }},
    {"cjk-truncation", 150, 44,
     [] {
         rgb(0.1, 0.105, 0.12).setFill();
         ns::RectFill({0, 0, 150, 44});
         ns::TextAttributes a;
         a.font = ns::Font::systemFontOfSize(11, ns::FontWeightMedium);
         a.foregroundColor = rgb(0.85, 0.89, 0.94);
         const char* text = "独立工具层、逐层蒙版与画面控件 Quilo调色";
         a.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Left, ns::LineBreakMode::TruncatingTail, 0};
         ns::DrawInRect(text, {6.5, 4, 130, 18}, a);
         a.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Center, ns::LineBreakMode::TruncatingMiddle, 0};
         ns::DrawInRect(text, {6.5, 23.5, 130, 18}, a);
     }},
};

TEST(AppKitGolden, ScenesMatchTheirGoldens) {
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        qxtest::BitmapCanvas canvas(scene.width, scene.height, 0, true);
        scene.draw();
        qxtest::expectMatchesGoldenImage(*canvas.bitmap, "appkit", "QX_APPKIT_GOLDEN_OUTPUT", std::string(scene.name) + ".png");
    }
}

}  // namespace
