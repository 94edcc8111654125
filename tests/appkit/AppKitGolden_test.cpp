// SPDX-License-Identifier: Apache-2.0
// Golden rasters of the drawing layer: the theme's soft control drawn from its numbers
// (light and dark, at rest and pressed), a shadowed rounded rectangle, a 45° gradient
// and a CJK label truncated at the tail and in the middle. Every scene starts on an
// opaque background, so the stored PNGs hold exactly the bitmap's bytes.
//
// A rendering passes when at most 0.5 % of its pixels differ from the golden and none
// by more than 2/255 in any channel. scripts/regenerate-appkit-goldens rewrites the
// goldens (it sets QX_APPKIT_GOLDEN_OUTPUT); nothing else does.
#include "appkit/NSBezierPath.h"
#include "appkit/NSGradient.h"
#include "appkit/NSShadow.h"
#include "appkit/NSStringDrawing.h"

#include "AppKitTestSupport.h"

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

// A gradient across the path's bounds from the visual top-left to the bottom-right
// corner, clipped to the path.
void softGradient(const BezierPath& path, std::vector<Color> colors) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    const Rect b = path.bounds();
    ctx->saveGraphicsState();
    path.addClip();
    const ns::Point start = ctx->isFlipped() ? ns::Point{b.minX(), b.minY()} : ns::Point{b.minX(), b.maxY()};
    const ns::Point end = ctx->isFlipped() ? ns::Point{b.maxX(), b.maxY()} : ns::Point{b.maxX(), b.minY()};
    ns::Gradient(std::move(colors))
        .drawFromPoint(start, end, ns::GradientDrawsBeforeStartingLocation | ns::GradientDrawsAfterEndingLocation);
    ctx->restoreGraphicsState();
}

// The raised control of the theme, without the contrast and transparency options.
void softControl(bool dark, bool selected, bool primary, bool pressed, const Rect& rect, double radius) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    const bool active = selected || pressed;
    const BezierPath outer = BezierPath::bezierPathWithRoundedRect(rect, radius, radius);
    Color first, second;
    if (dark) {
        if (primary) {
            first = pressed ? rgb(0.25, 0.22, 0.43) : rgb(0.35, 0.27, 0.62);
            second = pressed ? rgb(0.1, 0.29, 0.35) : rgb(0.12, 0.4, 0.48);
        } else {
            first = active ? rgb(0.045, 0.05, 0.065) : rgb(0.17, 0.18, 0.205);
            second = active ? rgb(0.095, 0.11, 0.13) : rgb(0.1, 0.105, 0.12);
        }
    } else {
        if (primary) {
            first = pressed ? rgb(0.66, 0.73, 0.9) : rgb(0.76, 0.77, 0.96);
            second = pressed ? rgb(0.5, 0.77, 0.83) : rgb(0.55, 0.85, 0.9);
        } else {
            first = active ? rgb(0.79, 0.87, 0.93) : rgb(0.96, 0.985, 1.0);
            second = active ? rgb(0.91, 0.96, 0.99) : rgb(0.85, 0.92, 0.97);
        }
    }
    const double flip = ctx->isFlipped() ? 1 : -1;
    auto shadowPass = [&](Color color, ns::Size offset, double blur) {
        ctx->saveGraphicsState();
        ns::Shadow shadow;
        shadow.setShadowColor(std::move(color));
        shadow.setShadowOffset(offset);
        shadow.setShadowBlurRadius(blur);
        shadow.set();
        first.setFill();
        outer.fill();
        ctx->restoreGraphicsState();
    };
    if (!pressed && !selected) {
        if (dark) {
            shadowPass(rgb(0.36, 0.72, 0.83, primary ? 0.42 : 0.21), {0, 0}, primary ? 4 : 3);
        } else {
            shadowPass(rgb(0.37, 0.55, 0.66, 0.28), {2, 2 * flip}, 3.5);
            shadowPass(Color::colorWithWhite(1, 0.9), {-1.5, -1.5 * flip}, 2.5);
        }
    }
    softGradient(outer, {first, second});
    const double e = 1.0;
    BezierPath rim = outer;
    rim.appendBezierPath(BezierPath::bezierPathWithRoundedRect(ns::InsetRect(rect, e, e), std::max(radius - e, 0.0),
                                                               std::max(radius - e, 0.0)));
    rim.setWindingRule(ns::WindingRule::EvenOdd);
    if (active) {
        softGradient(rim, dark ? std::vector<Color>{rgb(0.15, 0.22, 0.29), rgb(0.41, 0.59, 0.69)}
                               : std::vector<Color>{rgb(0.56, 0.71, 0.81), rgb(0.98, 1, 1)});
    } else {
        softGradient(rim, dark ? std::vector<Color>{rgb(0.7, 0.82, 0.91), rgb(0.28, 0.4, 0.51), rgb(0.16, 0.24, 0.29),
                                                    rgb(0.38, 0.53, 0.61)}
                               : std::vector<Color>{Color::whiteColor(), rgb(0.8, 0.89, 0.95), rgb(0.55, 0.72, 0.83),
                                                    rgb(0.96, 0.99, 1.0)});
    }
    if (!dark) {
        BezierPath line = BezierPath::bezierPathWithRoundedRect(ns::InsetRect(rect, 1.5, 1.5), std::max(radius - 1.5, 0.0),
                                                                std::max(radius - 1.5, 0.0));
        line.setLineWidth(0.5);
        rgb(0.4, 0.6, 0.73, 0.12).setStroke();
        line.stroke();
    }
}

struct Scene {
    const char* name;
    int width, height;
    std::function<void()> draw;
};

const Scene kScenes[] = {
    {"soft-control", 240, 96,
     [] {
         // Light on the left, dark on the right; at rest above, pressed below.
         rgb(0.84, 0.91, 0.95).setFill();
         ns::RectFill({0, 0, 120, 96});
         rgb(0.055, 0.056, 0.065).setFill();
         ns::RectFill({120, 0, 120, 96});
         for (int column = 0; column < 2; ++column) {
             for (int row = 0; row < 2; ++row) {
                 const Rect r = ns::InsetRect({column * 120.0, row * 48.0, 120, 48}, 14.5, 12.25);
                 softControl(column == 1, false, false, row == 1, r, 7);
             }
         }
     }},
    {"primary-control", 120, 48,
     [] {
         rgb(0.055, 0.056, 0.065).setFill();
         ns::RectFill({0, 0, 120, 48});
         softControl(true, false, true, false, ns::InsetRect({0, 0, 120, 48}, 14, 12), 7);
     }},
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

std::string goldenPath(const std::string& dir, const char* name) { return dir + "/" + name + ".png"; }

TEST(AppKitGolden, ScenesMatchTheirGoldens) {
    const char* output = std::getenv("QX_APPKIT_GOLDEN_OUTPUT");
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        qxtest::BitmapCanvas canvas(scene.width, scene.height, 0, true);
        scene.draw();
        if (output && *output) {
            ASSERT_TRUE(canvas.bitmap->writePNGToFile(goldenPath(output, scene.name)));
            continue;
        }
        qx::Error error;
        const auto golden =
            ns::BitmapImageRep::imageRepWithContentsOfFile(goldenPath(QX_TEST_FIXTURES "/appkit", scene.name), &error);
        ASSERT_TRUE(golden) << error.localizedDescription;
        ASSERT_EQ(golden->pixelsWide(), scene.width);
        ASSERT_EQ(golden->pixelsHigh(), scene.height);
        int differing = 0, worst = 0;
        for (int y = 0; y < scene.height; ++y) {
            const std::uint8_t* a = canvas.bitmap->bitmapData() + y * canvas.bitmap->bytesPerRow();
            const std::uint8_t* b = golden->bitmapData() + y * golden->bytesPerRow();
            for (int x = 0; x < scene.width; ++x) {
                int d = 0;
                for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(a[4 * x + c] - b[4 * x + c]));
                differing += d > 0;
                worst = std::max(worst, d);
            }
        }
        EXPECT_LE(worst, 2);
        EXPECT_LE(differing, scene.width * scene.height / 200) << differing << " pixels differ";
    }
}

}  // namespace
