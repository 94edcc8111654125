// SPDX-License-Identifier: Apache-2.0
// The browser as the user sees it, drawn by its own views: a light palette, a
// selected tile, a LUT that failed, a long name cut in the middle under its tile, and
// the folder sidebar; then the list layout of the same library.
#include "workspace/QXLUTBrowser.h"

#include <gtest/gtest.h>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSScrollView.h"
#include "QXInkContrast.h"
#include "WorkspaceTestSupport.h"

namespace {

using qxtest::cachedDisplay;
using qxtest::runMainUntil;

// The display pass over the root and its subviews, as the window shows it.

QXBrowserPalette lightPalette() {
    return {{"background", ns::Color::colorWithSRGBRed(0.95, 0.95, 0.96)},
            {"card", ns::Color::colorWithSRGBRed(1, 1, 1)},
            {"field", ns::Color::colorWithSRGBRed(0.88, 0.93, 1)},
            {"text", ns::Color::colorWithSRGBRed(0.1, 0.1, 0.12)},
            {"secondary", ns::Color::colorWithSRGBRed(0.4, 0.4, 0.45)},
            {"accent", ns::Color::colorWithSRGBRed(0.1, 0.45, 0.9)},
            {"border", ns::Color::colorWithSRGBRed(0.8, 0.8, 0.83)}};
}

TEST(QXLUTBrowserGolden, GridAndListDrawnByTheBrowsersViews) {
    qxtest::LibraryFixture fixture;
    const std::string chosen = fixture.add("Film/Kodak 2383.cube", qxtest::invertedRedCube());
    fixture.add("Neutral.cube");
    fixture.add("A very long LUT name that cannot fit under its tile.cube");
    fixture.add("Damaged.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    fixture.rescan();
    ns::Window window({0, 0, 760, 460}, ns::WindowStyleMaskBorderless);
    auto browser = QXLUTBrowser::create(fixture.library, std::nullopt, chosen, lightPalette(), nullptr);
    browser->showInRemoteParent(window.contentView(), nullptr);
    const auto settled = [&] {
        if (browser->libraryTaskRunning() || !browser->queuedPaths().empty()) return false;
        for (const auto& entry : browser->visibleEntries()) {
            const QXBrowserTile* tile = browser->tileForPath(entry.path);
            if (!tile || (!tile->thumbnail() && tile->failure().empty())) return false;
        }
        return true;
    };
    ASSERT_TRUE(runMainUntil(settled));
    // The browser opened on the recent folder, which holds only the chosen LUT; show all.
    ASSERT_EQ(browser->folder(), "@recent");
    std::shared_ptr<QXBrowserFolderButton> all;
    for (const auto& button : browser->folderButtons()) {
        if (button->identifier() == "*") all = button;
    }
    ASSERT_TRUE(all);
    all->performClick();  // the click rebuilds the sidebar's list
    ASSERT_TRUE(runMainUntil(settled));
    ASSERT_EQ(browser->tileCount(), 4u);
    ASSERT_TRUE(browser->tileForPath(chosen)->chosen());
    const auto grid = cachedDisplay(*browser->root());
    qxtest::expectMatchesWorkspaceGolden(*grid, "lut-browser-grid");
    // The empty search field's placeholder reads at least 4.5 : 1 on the field.
    ns::SearchField* search = browser->search();
    ASSERT_TRUE(search && search->stringValue().empty());
    const ns::Rect field = search->convertRectToView(search->bounds(), browser->root());
    EXPECT_GE(qxtest::inkContrast(*grid, ns::InsetRect(field, 4, 4), {field.maxX() - 4, field.midY()}), 4.5);

    browser->layoutMenu()->selectItemAtIndex(1);
    browser->layoutChanged();
    ASSERT_TRUE(runMainUntil(settled));
    qxtest::expectMatchesWorkspaceGolden(*cachedDisplay(*browser->root()), "lut-browser-list");
    browser->close();
}

}  // namespace
