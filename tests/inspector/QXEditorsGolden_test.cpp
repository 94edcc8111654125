// SPDX-License-Identifier: Apache-2.0
// Golden rasters of the graphic editors, drawn by the editor classes themselves with
// their subviews: the curve editor over a histogram (both palettes), the four colour
// wheels, the balance puck on its generated picture, and the spider panel with a
// warped mesh, selected and pinned nodes. Each scene sits on an opaque background, so
// the stored PNGs hold exactly the bitmap's bytes. scripts/regenerate-appkit-goldens
// rewrites them; nothing else does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "appkit/NSImage.h"
#include "inspector/QXColorWheel.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXPrimaryBalanceWheel.h"
#include "inspector/QXSpiderPanel.h"
#include "inspector/QXTheme.h"

#include "InspectorTestSupport.h"

namespace {

ns::Bytes histogram() {
    std::uint32_t counts[1025] = {};
    for (int k = 0; k < 256; ++k) {
        const double t = k / 255.0;
        counts[k] = std::uint32_t(400 * t * (1 - t) * (1 - t) * 6);                    // luma, low-key
        counts[256 + k] = std::uint32_t(300 * std::exp(-(t - 0.62) * (t - 0.62) * 40));  // red
        counts[512 + k] = std::uint32_t(300 * std::exp(-(t - 0.45) * (t - 0.45) * 30));  // green
        counts[768 + k] = std::uint32_t(300 * std::exp(-(t - 0.3) * (t - 0.3) * 50));   // blue
    }
    counts[1024] = 57600;
    ns::Bytes data(qx::kCurveHistogramBytes);
    std::memcpy(data.data(), counts, sizeof counts);
    return data;
}

std::shared_ptr<ns::View> curveEditor() {
    auto panel = std::make_shared<qx::QXCurvePanel>(ns::Rect{0, 0, 320, 240});
    panel->setValues({{"masterX0", 0.25}, {"curveY0", -8}, {"masterX1", 0.7}, {"curveY1", 9}, {"curve0ExtraX0", 0.5},
                      {"curve0Extra0", 1}});
    panel->setHistogram(histogram());
    return panel;
}

struct Scene {
    const char* name;
    std::int64_t theme;
    std::function<std::shared_ptr<ns::View>()> make;
};

const Scene kScenes[] = {
    {"curve-editor-histogram-dark", QXThemeDarkIndex, curveEditor},
    {"curve-editor-histogram-light", QXThemeLightIndex, curveEditor},
    {"colour-wheels", QXThemeDarkIndex,
     [] {
         auto panel = std::make_shared<qx::QXWheelPanel>(ns::Rect{0, 0, 400, 400});
         panel->setValues({{"grade0_0", 220}, {"grade0_1", 35}, {"grade1_0", 30}, {"grade1_1", 12},
                           {"grade2_0", 60}, {"grade2_1", 80}, {"grade3_0", 300}, {"grade3_1", 100}});
         return panel;
     }},
    {"balance-puck", QXThemeDarkIndex,
     [] {
         ns::Image::setResourcesDirectory(QX_RESOURCES_DIR);
         auto puck = std::make_shared<qx::QXPrimaryBalanceWheel>(ns::Rect{0, 0, 310, 232});
         puck->setValues({{"cmbalanceAngle", 40}, {"cmbalanceStrength", 0.6}});
         return puck;
     }},
    {"spider-panel-warped", QXThemeDarkIndex,
     [] {
         auto panel = std::make_shared<qx::QXSpiderPanel>(ns::Rect{0, 0, 310, 440});
         qx::SpiderMesh mesh = qx::neutralMesh(8, 8);
         mesh = qx::moveMesh(mesh, qx::SpiderSelection().set(1 * 7 + 3), 0.06, -0.04);
         mesh = qx::moveMesh(mesh, qx::SpiderSelection().set(5 * 7 + 2), -0.05, 0.03);
         panel->setMesh(qx::meshData(mesh), true);
         panel->disc()->selection() = {10, 37};
         panel->disc()->pinned().insert(20);
         return panel;
     }},
};

TEST(QXEditorsGolden, ScenesMatchTheirGoldens) {
    for (const Scene& scene : kScenes) {
        const qxtest::ScopedTheme theme(scene.theme);
        qxtest::expectMatchesGolden(*qxtest::renderOnThemeBackground(scene.make()), scene.name);
    }
}

// The dark scenes are drawn in the inspector's dark appearance, so a check box title
// reads there as it does for the user.
TEST(QXEditorsGolden, HistogramTitleReadsInTheDarkScene) {
    const qxtest::ScopedTheme theme(QXThemeDarkIndex);
    const std::shared_ptr<ns::View> view = curveEditor();
    const auto& toggle = static_cast<qx::QXCurvePanel&>(*view).histogramToggle();
    const auto bitmap = qxtest::renderOnThemeBackground(view);
    const ns::Rect box = toggle->frame();
    const ns::Rect title{box.minX() + 18, box.minY(), box.width() - 18, box.height()};
    EXPECT_GE(qxtest::inkContrast(*bitmap, title, {box.midX(), box.minY() - 3}), 4.5);
}

}  // namespace
