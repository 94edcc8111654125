// SPDX-License-Identifier: Apache-2.0
// The whole default inspector at 320 points wide, in both palettes, drawn by the
// product's own views into the goldens of tests/fixtures/inspector
// (scripts/regenerate-appkit-goldens rewrites them).
#include <gtest/gtest.h>

#include "InspectorTestSupport.h"
#include "QXEditorTestHost.h"
#include "appkit/NSImage.h"
#include "inspector/QXInspector.h"
#include "inspector/QXTheme.h"

namespace {

TEST(QXInspectorGolden, DefaultInspectorAt320InBothPalettes) {
    qxtest::inspectorDefaultsRoot();
    // The balance puck draws the generated wheel picture of the build's bundle.
    ns::Image::setResourcesDirectory(QX_RESOURCES_DIR);
    for (std::int64_t theme : {QXThemeLightIndex, QXThemeDarkIndex}) {
        SCOPED_TRACE(theme);
        const qxtest::ScopedTheme scoped(theme);
        qx::testing::EditorHost h;
        auto inspector = qx::QXInspector::make(&h.host, nullptr);
        // The host gives the inspector its preferred height at 320 points.
        inspector->setFrameSize({320, inspector->preferredHeight()});
        inspector->layoutNow();
        auto bitmap = inspector->bitmapImageRepForCachingDisplayInRect(inspector->bounds());
        inspector->cacheDisplayInRect(inspector->bounds(), *bitmap);
        qxtest::expectMatchesGolden(*bitmap, theme == QXThemeLightIndex ? "inspector-default-320-light"
                                                                        : "inspector-default-320-dark");
    }
}

}  // namespace
