// SPDX-License-Identifier: Apache-2.0
// The browser's stored settings and appearance: what the initialiser reads back, the
// sidebar width a divider drag stores (held to its limits), the palette's light or
// dark appearance, and the geometry log behind its flag and size cap.
#include "workspace/QXLUTBrowser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "appkit/NSPopUpButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/testing/NSEventBuilders.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSUserDefaults.h"
#include "WorkspaceTestSupport.h"

namespace {

namespace t = ns::testing;
using qxtest::drainMain;

// The full key joins a prefix with the library's root URL, so tests store and read settings under
// the key that the browser uses for this one library.
std::string key(const char* prefix, const QXLUTLibrary& library) {
    return QXLUTBrowserDefaultsKey(prefix, library.rootURL());
}

TEST(QXLUTBrowserSettings, TheInitialiserReadsTheStoredSettingsWithTheirBounds) {
    qxtest::LibraryFixture fixture;
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    // These values have to be stored before create, because the initialiser is what reads them.
    // Both numbers lie outside their ranges: 300 comes back from the slider as 255, its upper end,
    // while a sidebar of 100 comes back as 162, the width used when nothing is stored, and not as
    // the 128 that a drag is held to.
    defaults.setDouble(300, key(QXLUTBrowserThumbnailSizeKey, *fixture.library));
    defaults.setDouble(100, key(QXLUTBrowserSidebarWidthKey, *fixture.library));
    defaults.setInteger(1, key(QXLUTBrowserLayoutKey, *fixture.library));
    defaults.setObject(ns::Value("Film"), QXLUTBrowserSelectedFolderKey);  // the bare key is the fallback
    auto browser = QXLUTBrowser::create(fixture.library, std::nullopt, {}, {}, nullptr);
    EXPECT_DOUBLE_EQ(browser->sizeSlider()->doubleValue(), 255);
    EXPECT_DOUBLE_EQ(browser->sidebarWidth(), 162);
    EXPECT_EQ(browser->layoutMenu()->indexOfSelectedItem(), 1);
    EXPECT_EQ(browser->grid().tileHeight, 70);  // the list
    EXPECT_EQ(browser->panel()->title(), "风格 LUT");
    EXPECT_EQ(browser->panel()->contentMinSize(), (ns::Size{720, 420}));
    EXPECT_EQ(browser->panel()->contentMaxSize(), (ns::Size{1800, 1200}));
    EXPECT_FALSE(browser->panel()->hidesOnDeactivate());
    browser->close();
    drainMain();
    // The bare key belongs to no library, so a value left here would also reach the browsers made
    // below, and the first of them expects "*".
    defaults.removeObject(QXLUTBrowserSelectedFolderKey);

    // Nothing stored: 120 wide, a grid, 162 points of sidebar; the folder follows the
    // library's history, which a given selected path starts.
    qxtest::LibraryFixture empty;
    const std::string lut = empty.add("a.cube");
    empty.rescan();
    auto fresh = QXLUTBrowser::create(empty.library, std::nullopt, {}, {}, nullptr);
    EXPECT_DOUBLE_EQ(fresh->sizeSlider()->doubleValue(), 120);
    EXPECT_EQ(fresh->folder(), "*");
    fresh->close();
    // This browser has to come after the one without a selection: both share one library, and
    // creating this one writes the path into the history that decides the opening folder.
    auto withSelection = QXLUTBrowser::create(empty.library, std::nullopt, lut, {}, nullptr);
    EXPECT_EQ(withSelection->folder(), "@recent");
    EXPECT_EQ(empty.library->recentPaths(), std::vector<std::string>{lut});
    withSelection->close();
    drainMain();
}

TEST(QXLUTBrowserSettings, ADividerDragStoresTheSidebarWidthWithinItsLimits) {
    qxtest::LibraryFixture fixture;
    ns::Window window({0, 0, 900, 620}, ns::WindowStyleMaskBorderless);
    auto browser = QXLUTBrowser::create(fixture.library, std::nullopt, {}, {}, nullptr);
    browser->showInRemoteParent(window.contentView(), nullptr);
    ns::SplitView& split = *browser->splitView();
    // The host's 900 points less 24 of margin. The drag limit below depends on this width: 0.45 ×
    // 876 is 394.2, so the fixed 360 is the smaller bound.
    ASSERT_EQ(split.frame().size.width, 876);
    EXPECT_DOUBLE_EQ(split.positionOfDividerAtIndex(0), 162);
    const std::string sidebarKey = key(QXLUTBrowserSidebarWidthKey, *fixture.library);
    EXPECT_TRUE(ns::UserDefaults::standard().objectForKey(sidebarKey).isNil());  // the layout stores nothing

    // The divider starts at 162, so the press at 162.5 lands on it half a point in. That offset is
    // kept through the drag, and letting go at 250.5 leaves the divider at 250.
    t::drag(split, {162.5, 100}, {250.5, 100}, 2);
    EXPECT_DOUBLE_EQ(browser->sidebarWidth(), 250);
    EXPECT_DOUBLE_EQ(ns::UserDefaults::standard().doubleForKey(sidebarKey), 250);
    t::drag(split, {250.5, 100}, {800, 100}, 2);
    EXPECT_DOUBLE_EQ(browser->sidebarWidth(), 360);  // min(0.45 × 876, 360)
    // Each drag begins where the one before left the divider. This press at 360.5 hits it only
    // because the last drag was held at 360. Letting go at 20 then tests the lower limit, in the
    // stored width and in the split view itself.
    t::drag(split, {360.5, 100}, {20, 100}, 2);
    EXPECT_DOUBLE_EQ(browser->sidebarWidth(), 128);
    EXPECT_DOUBLE_EQ(split.positionOfDividerAtIndex(0), 128);
    browser->close();
    drainMain();
}

TEST(QXLUTBrowserSettings, ThePaletteDecidesLightOrDark) {
    qxtest::LibraryFixture fixture;
    auto browser = QXLUTBrowser::create(fixture.library, std::nullopt, {}, {}, nullptr);
    EXPECT_EQ(browser->root()->appearanceName(), ns::NSAppearanceNameDarkAqua);  // the fallback background is dark
    browser->updatePalette({{"background", ns::Color::colorWithSRGBRed(0.95, 0.95, 0.9)},
                            {"text", ns::Color::colorWithSRGBRed(0.1, 0.1, 0.1)}});
    EXPECT_EQ(browser->root()->appearanceName(), ns::NSAppearanceNameAqua);
    EXPECT_EQ(browser->titleLabel()->textColor().rgba(), ns::Color::colorWithSRGBRed(0.1, 0.1, 0.1).rgba());
    // Only red and green decide: a light blue-less background is light, a bright blue one is not.
    browser->updatePalette({{"background", ns::Color::colorWithSRGBRed(0.2, 0.8, 1)}});
    EXPECT_EQ(browser->root()->appearanceName(), ns::NSAppearanceNameDarkAqua);
    // The fallback depends on the name: "accent" and "text" have colours of their own, and an
    // unknown name gets white 0.12. A default-constructed colour in the palette counts as missing,
    // so "text" still gives 0.92.
    EXPECT_EQ(QXBrowserColor({}, "accent").rgba(), ns::Color::colorWithSRGBRed(0.32, 0.75, 0.97).rgba());
    EXPECT_EQ(QXBrowserColor({}, "anything").rgba(), ns::Color::colorWithWhite(0.12).rgba());
    EXPECT_EQ(QXBrowserColor({{"text", ns::Color()}}, "text").rgba(), ns::Color::colorWithWhite(0.92).rgba());
    browser->close();
    drainMain();
}

TEST(QXLUTBrowserSettings, GeometryLogOnlyWithItsFlagAndUpToOneMebibyte) {
    qxtest::TemporaryFolder state("qx-browser-state");
    const char* previous = std::getenv("XDG_STATE_HOME");
    // Copied at once, since setenv may invalidate the pointer that getenv returned. Afterwards
    // that pointer serves only to tell whether the variable was set.
    const std::string saved = previous ? previous : "";
    setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    ns::Window window({0, 0, 900, 620}, ns::WindowStyleMaskBorderless);
    auto view = std::make_shared<ns::View>(ns::Rect{10, 20, 300, 200});
    window.contentView()->addSubview(view);
    const std::string path = QXBrowserGeometryLogPath();
    EXPECT_EQ(path.rfind(state.path() + "/Logs/Quilo调色/BrowserGeometry-", 0), 0u);

    // The two samples that must write nothing come first, one without the flag and one without a
    // view. The log does not exist yet, so its absence proves both.
    QXBrowserGeometrySample(view.get(), "off");
    EXPECT_FALSE(ns::fileExists(path));
    defaults.setBool(true, QXLUTBrowserGeometryDiagnosticsKey);
    QXBrowserGeometrySample(nullptr, "no view");
    EXPECT_FALSE(ns::fileExists(path));
    QXBrowserGeometrySample(view.get(), "on");
    const auto text = ns::readTextFile(path, nullptr);
    ASSERT_TRUE(text);
    ASSERT_EQ(text->back(), '\n');
    // The whole file parses as one JSON value because a single sample has been written so far. The
    // views run from the sampled view upwards, so index 0 is the view at {10, 20}.
    const auto record = ns::jsonToValue(*text, nullptr);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["phase"].string(), "on");
    EXPECT_EQ((*record)["views"].array().size(), 2u);  // the view and the content view
    EXPECT_EQ((*record)["views"][0]["frame"].string(), "{{10, 20}, {300, 200}}");
    EXPECT_EQ((*record)["window"]["frame"].string(), "{{0, 0}, {900, 620}}");

    // A full file receives nothing more.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(1048576, ' ');
    // The file now holds exactly 1024 × 1024 = 1048576 spaces in place of the earlier record, so
    // an unchanged size shows that nothing was appended.
    QXBrowserGeometrySample(view.get(), "full");
    EXPECT_EQ(ns::fileInfo(path, nullptr)->size, 1048576u);
    defaults.removeObject(QXLUTBrowserGeometryDiagnosticsKey);
    // The environment and the defaults outlive this test within the process, so both are put back.
    // A variable that was not set before is removed, because an empty value is not the same as
    // none.
    if (previous) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
