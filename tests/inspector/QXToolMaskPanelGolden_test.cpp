// SPDX-License-Identifier: Apache-2.0
// Golden rasters of the tool-mask panel, drawn by the panel itself with its controls:
// a tracked ellipse in an inspector card at 320 points in both palettes, an HSL
// selection at 280, and a pen in the workspace's mask page. Each sits on an opaque
// background. scripts/regenerate-appkit-goldens rewrites them; nothing else does.
#include <gtest/gtest.h>

#include "effect/QXToolState.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXTheme.h"
#include "inspector/QXToolMaskPanel.h"

#include "InspectorTestSupport.h"

namespace {

using qxtest::withKey;

// A document whose "base:hsl" node holds the masks.
ns::Value hslDocumentWith(ns::Array masks) {
    ns::Value d = QXInitialToolDocument();
    EXPECT_TRUE(QXSetToolMasks(d, "base:hsl", ns::Value(std::move(masks))));
    return d;
}

std::shared_ptr<qx::QXToolMaskPanel> panel(fx::APIManager* host, const ns::Value& document, double width,
                                           std::size_t select = 0, bool workspace = false, double height = 0) {
    auto p = workspace ? qx::QXCreateWorkspaceMaskEditor(host, "base:hsl")
                       : std::make_shared<qx::QXToolMaskPanel>(host, "base:hsl");
    const ns::Time time = ns::Time::make(10, 24);
    p->refreshWithDocument(document, time);
    const ns::Value masks = QXMasksForTool(document, "base:hsl");
    p->selectMaskID(masks[select]["id"].string());
    p->setFrame({0, 0, width, workspace ? height : p->contentHeight()});
    return p;
}

TEST(QXToolMaskPanelGolden, PanelsMatchTheirGoldens) {
    fx::testing::QXDiagnosticManager host;
    const ns::Time t10 = ns::Time::make(10, 24);

    ns::Value ellipse = withKey(QXNewMask(QXMaskKindEllipse), "id", ns::Value("0E11F5E0-0000-4000-8000-000000000001"));
    QXMaskParameters p = *QXMaskParametersFromData(ellipse["parameters"]);
    p.angle = 0.5f;
    p.feather = 0.3f;
    ellipse = withKey(ellipse, "parameters", QXMaskParametersData(p));
    ellipse = withKey(ellipse, "keys", ns::Value(ns::Array{QXMaskKey(t10, p, true, 1.0f)}));
    ns::Value second = withKey(QXNewMask(QXMaskKindRectangle), "id", ns::Value("0E11F5E0-0000-4000-8000-000000000002"));
    second = withKey(second, "label", ns::Value("天空"));
    const ns::Value tracked = hslDocumentWith({ellipse, second});

    const ns::Value hsl = hslDocumentWith({withKey(QXNewMask(QXMaskKindHSL), "id", ns::Value("0E11F5E0-0000-4000-8000-000000000003"))});
    const ns::Value pen = hslDocumentWith({withKey(QXNewMask(QXMaskKindPen), "id", ns::Value("0E11F5E0-0000-4000-8000-000000000004"))});

    struct Scene {
        const char* name;
        std::int64_t theme;
        std::function<std::shared_ptr<ns::View>()> make;
    };
    const Scene scenes[] = {
        {"tool-mask-panel-ellipse-dark", QXThemeDarkIndex, [&] { return panel(&host, tracked, 320); }},
        {"tool-mask-panel-ellipse-light", QXThemeLightIndex, [&] { return panel(&host, tracked, 320); }},
        {"tool-mask-panel-hsl-280", QXThemeDarkIndex, [&] { return panel(&host, hsl, 280); }},
        {"tool-mask-panel-pen-workspace", QXThemeDarkIndex, [&] { return panel(&host, pen, 1000, 0, true, 200); }},
    };
    for (const Scene& scene : scenes) {
        const qxtest::ScopedTheme theme(scene.theme);
        qxtest::expectMatchesGolden(*qxtest::renderOnThemeBackground(scene.make()), scene.name);
    }
}

// The dark scenes are drawn in the inspector's dark appearance, so the "反转" title
// reads there as it does for the user.
TEST(QXToolMaskPanelGolden, InvertTitleReadsInTheDarkScene) {
    fx::testing::QXDiagnosticManager host;
    const qxtest::ScopedTheme theme(QXThemeDarkIndex);
    const ns::Value document = hslDocumentWith({QXNewMask(QXMaskKindEllipse)});
    const auto view = panel(&host, document, 320);
    const auto bitmap = qxtest::renderOnThemeBackground(view);
    const ns::Rect box = view->invertBox()->frame();
    const ns::Rect title{box.minX() + 18, box.minY(), box.width() - 18, box.height()};
    EXPECT_GE(qxtest::inkContrast(*bitmap, title, {box.midX(), box.minY() - 3}), 4.5);
}

}  // namespace
