// SPDX-License-Identifier: Apache-2.0
// The whole workspace window as the user sees it, drawn by its own views: three tool
// layers (one of them bypassed, one with a mask) among the base tools, the HSL tool
// selected with its editor in the middle column and the scope pane on the right, in
// the light and the dark palette.
#include <gtest/gtest.h>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSWindow.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "inspector/QXInspector.h"
#include "inspector/QXTheme.h"
#include "workspace/QXColorWorkspace.h"

#include "WorkspaceTestSupport.h"

namespace {

using qxtest::cachedDisplay;

TEST(QXColorWorkspaceGolden, ThreeLayersInBothPalettes) {
    const std::int64_t previous = QXThemeIndex();
    for (const std::int64_t theme : {QXThemeLightIndex, QXThemeDarkIndex}) {
        QXSetThemeIndex(theme);
        fx::testing::QXWorkspaceDiagnosticHost host;
        QXCreateParameters(&host, nullptr);
        ns::Value document = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
        const ns::Value curve = QXInsertTool(document, "curve", "base:curve");
        const ns::Value grading = QXInsertTool(document, "grading", "base:grading");
        QXInsertTool(document, "look", "base:look");
        ASSERT_TRUE(QXSetToolMasks(document, curve["id"].string(), ns::Value(ns::Array{QXNewMask(0)})));
        // The grading layer is bypassed.
        ns::Array layers = document["layers"].mutableArray();
        for (ns::Value& layer : layers) {
            if (layer["id"] != grading["id"]) continue;
            ns::Dictionary l = layer.mutableDictionary();
            const QXDescriptor* enabled = QXDescriptorForPID(QXToolSection("grading")->enabled);
            ns::Dictionary values = layer["values"].mutableDictionary();
            values[enabled->key] = ns::Value(0.0);
            l["values"] = ns::Value(std::move(values));
            layer = ns::Value(std::move(l));
        }
        ns::Dictionary d = document.mutableDictionary();
        d["layers"] = ns::Value(std::move(layers));
        host.startAction(&host);
        ASSERT_TRUE(QXWriteTools(&host, ns::Value(std::move(d)), ns::Time::zero()));
        host.endAction(&host);

        ns::Window window({0, 0, 1120, 360}, ns::WindowStyleMaskBorderless);
        host.parent = window.contentView();
        auto workspace = QXColorWorkspace::create(&host, nullptr, nullptr, "原片段");
        workspace->showRelativeToView(nullptr);
        qxtest::drainMain();
        // The base HSL tool selected: its editor fills the middle column.
        const auto& rows = workspace->layerRows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].node == "base:hsl")
                workspace->layerTable()->selectRowIndexes({static_cast<std::int64_t>(i)}, false);
        ASSERT_EQ(workspace->selectedNode(), "base:hsl");
        workspace->root()->layoutSubtreeIfNeeded();
        qxtest::expectMatchesWorkspaceGolden(*cachedDisplay(*workspace->root()),
                                             theme == QXThemeLightIndex ? "workspace-window-light"
                                                                        : "workspace-window-dark");
        workspace->close();
    }
    QXSetThemeIndex(previous);
}

}  // namespace
