// SPDX-License-Identifier: Apache-2.0
// Golden rasters of the theme's drawing, drawn by the product's own functions and
// classes: the soft control in both palettes at rest, pressed, selected, as the primary
// action and under increased contrast; a section header on its card. Every scene starts on an opaque background, so
// the stored PNGs hold exactly the bitmap's bytes. scripts/regenerate-appkit-goldens
// rewrites them; nothing else does.
#include <gtest/gtest.h>

#include <functional>

#include "appkit/NSGraphicsContext.h"
#include "inspector/QXInspectorViews.h"
#include "inspector/QXTheme.h"

#include "AppKitTestSupport.h"
#include "InspectorTestSupport.h"

namespace qx_theme_golden_test {

namespace {

using ns::Rect;

struct Scene {
    const char* name;
    int width, height;
    std::function<void()> draw;
};

void fillBackground(bool dark, const Rect& rect) {
    // The palettes' window backgrounds (slot1).
    (dark ? ns::Color::colorWithCalibratedRed(0.055, 0.056, 0.065) : ns::Color::colorWithCalibratedRed(0.84, 0.91, 0.95))
        .setFill();
    ns::RectFill(rect);
}

// Light in the left column, dark in the right; one row per state.
void drawColumns(const std::vector<std::function<void(const Rect&)>>& rows, double rowHeight) {
    for (int column = 0; column < 2; ++column) {
        const qxtest::ScopedTheme theme(column == 0 ? QXThemeLightIndex : QXThemeDarkIndex);
        fillBackground(column == 1, {column * 120.0, 0, 120, rowHeight * static_cast<double>(rows.size())});
        for (std::size_t row = 0; row < rows.size(); ++row) {
            rows[row](ns::InsetRect({column * 120.0, static_cast<double>(row) * rowHeight, 120, rowHeight}, 14.5, 12.25));
        }
    }
}

// Draws a view's own content with its top-left corner at `origin` of the flipped canvas.
void drawViewAt(ns::View& view, ns::Point origin) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    ctx->saveGraphicsState();
    ctx->translate(origin.x, origin.y);
    view.drawRect(view.bounds());
    ctx->restoreGraphicsState();
}

const Scene kScenes[] = {
    {"soft-control", 240, 96,
     [] {
         // At rest above, pressed below.
         drawColumns({[](const Rect& r) { QXDrawSoftControl(false, false, false, r, 7); },
                      [](const Rect& r) { QXDrawSoftControl(false, false, true, r, 7); }},
                     48);
     }},
    {"primary-control", 120, 48,
     [] {
         const qxtest::ScopedTheme dark(QXThemeDarkIndex);
         fillBackground(true, {0, 0, 120, 48});
         QXDrawSoftControl(false, true, false, ns::InsetRect({0, 0, 120, 48}, 14, 12), 7);
     }},
    {"soft-control-states", 240, 288,
     [] {
         // Selected (highlighted), the primary action at rest and pressed, then the
         // control at rest, pressed and selected under increased contrast.
         const auto contrast = [](bool selected, bool pressed) {
             return [=](const Rect& r) {
                 const qxtest::ScopedDisplayOptions options(ns::AccessibilityDisplayIncreaseContrast);
                 QXDrawSoftControl(selected, false, pressed, r, 7);
             };
         };
         drawColumns({[](const Rect& r) { QXDrawSoftControl(true, false, false, r, 7); },
                      [](const Rect& r) { QXDrawSoftControl(false, true, false, r, 7); },
                      [](const Rect& r) { QXDrawSoftControl(false, true, true, r, 7); },
                      contrast(false, false), contrast(false, true), contrast(true, false)},
                     48);
     }},
    {"section-header", 440, 120,
     [] {
         // A section header folded (off) and unfolded (on), light on the left, dark on
         // the right, over a card.
         for (int column = 0; column < 2; ++column) {
             const qxtest::ScopedTheme theme(column == 0 ? QXThemeLightIndex : QXThemeDarkIndex);
             fillBackground(column == 1, {column * 220.0, 0, 220, 120});
             QXCard card({0, 0, 220, 120});
             drawViewAt(card, {column * 220.0, 0});
             for (int row = 0; row < 2; ++row) {
                 QXHeader header({0, 0, 196, 34});
                 header.setButtonType(ns::ButtonType::PushOnPushOff);
                 header.setTitle("一级校色 Primary");
                 header.setFont(ns::Font::systemFontOfSize(12, ns::FontWeightMedium));
                 header.setState(row == 0 ? ns::ControlStateValueOff : ns::ControlStateValueOn);
                 drawViewAt(header, {column * 220.0 + 12, 30.0 + row * 42});
             }
         }
     }},
};

TEST(QXThemeGolden, ScenesMatchTheirGoldens) {
    for (const Scene& scene : kScenes) {
        qxtest::BitmapCanvas canvas(scene.width, scene.height, 0, true);
        scene.draw();
        qxtest::expectMatchesGolden(*canvas.bitmap, scene.name);
    }
}

}  // namespace

}  // namespace qx_theme_golden_test
