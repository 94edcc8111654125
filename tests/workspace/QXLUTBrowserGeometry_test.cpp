// SPDX-License-Identifier: Apache-2.0
// The browser's layout arithmetic as tables: the tile grid across the slider's range
// and several widths, tile places and visible rows, the control frames of the three
// layouts, the sidebar limits, stored settings and thumbnail sizes.
#include "workspace/QXLUTBrowserGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct GridCase {
    double contentWidth, slider;
    bool list;
    std::int64_t columns;
    double tileWidth, tileHeight;
};

TEST(QXLUTBrowserGeometry, GridColumnsAndTileSizesAcrossSliderAndWidths) {
    const GridCase cases[] = {
        {500, 120, false, 3, 120, 92},          // ⌊510/130⌋ = 3; ⌈67.5⌉ + 24
        {573, 120, false, 4, 120, 92},          // the split view's default grid pane
        {573, 70, false, 7, 70, 64},            // slider minimum: ⌈39.375⌉ + 24
        {573, 255, false, 2, 255, 168},         // slider maximum: ⌈143.4375⌉ + 24
        {1000, 200, false, 4, 200, 137},        // ⌊1010/210⌋ = 4
        {390, 120, false, 3, 356.0 / 3, 91},    // three columns squeezed below the slider value
        {300, 255, false, 1, 255, 168},         // one column at the slider value
        {200, 255, false, 1, 186, 129},         // narrower than one tile: the width that is left
        {40, 120, false, 1, 70, 64},            // below the 80-point floor, and at least 70 wide
        {700, 99.5, false, 6, 99.5, 80},        // a slider value between whole points
        {500, 120, true, 1, 486, 70},           // list: the slider does not count
        {100, 255, true, 1, 110, 70},           // list: at least 110 wide
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.contentWidth << " x " << c.slider << (c.list ? " list" : " grid"));
        const QXLUTBrowserGrid g = QXLUTBrowserGridGeometry(c.contentWidth, c.slider, c.list);
        EXPECT_EQ(g.columns, c.columns);
        EXPECT_DOUBLE_EQ(g.tileWidth, c.tileWidth);
        EXPECT_DOUBLE_EQ(g.tileHeight, c.tileHeight);
        EXPECT_DOUBLE_EQ(g.contentWidth, std::max(c.contentWidth, 80.0));
        // Every row fits the content width with its gaps and margins.
        if (!c.list && g.tileWidth > 70) {
            EXPECT_LE(static_cast<double>(g.columns) * g.tileWidth + 10.0 * static_cast<double>(g.columns - 1) + 14,
                      g.contentWidth + 1e-9);
        }
    }
}

TEST(QXLUTBrowserGeometry, TilesKeepClearOfAShownScrollerStrip) {
    struct Case {
        double contentWidth, slider;
        bool list;
        double strip;
        std::int64_t columns;
        double tileWidth;
    };
    const Case cases[] = {
        {573, 120, true, 15, 1, 544},          // the list ends at 551, 7 before the strip at 558
        {573, 120, true, 0, 1, 559},           // no scroller: the full width
        {530, 120, false, 15, 4, 117.75},      // four columns squeezed into 515: (515 − 30 − 14) / 4
        {530, 120, false, 0, 4, 120},
        {515, 120, false, 15, 3, 120},         // ⌊525/130⌋ = 4 without the strip, ⌊510/130⌋ = 3 with it
        {100, 120, true, 15, 1, 110},          // the list's own floor still holds
        {300, 120, true, 1e9, 1, 110},         // a strip wider than the content leaves the 80 floor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.contentWidth << " x " << c.slider << " strip " << c.strip);
        const QXLUTBrowserGrid g = QXLUTBrowserGridGeometry(c.contentWidth, c.slider, c.list, c.strip);
        EXPECT_EQ(g.columns, c.columns);
        EXPECT_DOUBLE_EQ(g.tileWidth, c.tileWidth);
        // The document stays as wide as the content.
        EXPECT_DOUBLE_EQ(g.contentWidth, c.contentWidth);
        const ns::Rect last = QXLUTBrowserTileFrame(g, static_cast<std::size_t>(g.columns - 1));
        if (c.tileWidth > 110) {
            EXPECT_LE(last.maxX(), c.contentWidth - c.strip - 7 + 1e-9);
        }
    }
}

TEST(QXLUTBrowserGeometry, TilePlacesDocumentHeightAndVisibleRows) {
    const QXLUTBrowserGrid g = QXLUTBrowserGridGeometry(500, 120, false);
    EXPECT_EQ(QXLUTBrowserTileFrame(g, 0), (ns::Rect{7, 8, 120, 92}));
    EXPECT_EQ(QXLUTBrowserTileFrame(g, 4), (ns::Rect{137, 110, 120, 92}));
    EXPECT_EQ(QXLUTBrowserTileFrame(g, 8), (ns::Rect{267, 212, 120, 92}));
    EXPECT_DOUBLE_EQ(QXLUTBrowserGridDocumentHeight(g, 100, 425), 34 * 102 + 12);
    EXPECT_DOUBLE_EQ(QXLUTBrowserGridDocumentHeight(g, 2, 425), 425);
    EXPECT_DOUBLE_EQ(QXLUTBrowserGridDocumentHeight(g, 0, 425), 425);

    // The clip at the top: its bounds grown by 180 above and below.
    ns::Rect region = QXLUTBrowserVisibleRegion({0, 0, 500, 425});
    EXPECT_EQ(region, (ns::Rect{-30, -180, 560, 785}));
    EXPECT_EQ(QXLUTBrowserVisibleEntries(g, region.origin.y, region.origin.y + region.size.height, 100),
              (QXLUTBrowserIndexRange{0, 21}));  // rows 0 … 6
    EXPECT_EQ(QXLUTBrowserVisibleEntries(g, region.origin.y, region.origin.y + region.size.height, 5),
              (QXLUTBrowserIndexRange{0, 5}));
    region = QXLUTBrowserVisibleRegion({0, 1000, 500, 425});
    EXPECT_EQ(QXLUTBrowserVisibleEntries(g, region.origin.y, region.origin.y + region.size.height, 100),
              (QXLUTBrowserIndexRange{21, 51}));  // rows 7 … 16
    EXPECT_EQ(QXLUTBrowserVisibleEntries(g, region.origin.y, region.origin.y + region.size.height, 10),
              (QXLUTBrowserIndexRange{10, 10}));

    // Sidebar rows, 35 points apart, one row of slack either side.
    EXPECT_EQ(QXLUTBrowserVisibleFolders(0, 100, 10), (QXLUTBrowserIndexRange{0, 5}));
    EXPECT_EQ(QXLUTBrowserVisibleFolders(0, 100, 3), (QXLUTBrowserIndexRange{0, 3}));
    EXPECT_EQ(QXLUTBrowserVisibleFolders(350, 450, 40), (QXLUTBrowserIndexRange{9, 15}));
    EXPECT_EQ(QXLUTBrowserFolderButtonFrame(2, 162), (ns::Rect{4, 74, 154, 33}));
    EXPECT_EQ(QXLUTBrowserFolderButtonFrame(0, 50), (ns::Rect{4, 4, 92, 33}));
}

TEST(QXLUTBrowserGeometry, StandardLayoutFrames) {
    QXLUTBrowserLayoutFrames f = QXLUTBrowserLayout(900, 620, QXLUTBrowserMode::Standard);
    EXPECT_EQ(f.search, (ns::Rect{14, 46, 550, 24}));
    EXPECT_EQ(f.importFiles, (ns::Rect{578, 44, 100, 28}));
    EXPECT_EQ(f.importFolder, (ns::Rect{682, 44, 113, 28}));
    EXPECT_EQ(f.refresh, (ns::Rect{799, 44, 82, 28}));
    EXPECT_EQ(f.splitView, (ns::Rect{12, 80, 876, 485}));
    EXPECT_EQ(f.reveal, (ns::Rect{747, 9, 139, 27}));
    EXPECT_EQ(f.none, (ns::Rect{14, 576, 75, 27}));
    EXPECT_EQ(f.layoutMenu, (ns::Rect{100, 576, 97, 27}));
    EXPECT_EQ(f.sizeLabel, (ns::Rect{211, 581, 74, 18}));
    EXPECT_EQ(f.slider, (ns::Rect{288, 579, 150, 20}));
    EXPECT_EQ(f.done, (ns::Rect{802, 576, 78, 27}));
    EXPECT_EQ(f.status, (ns::Rect{452, 581, 336, 18}));
    EXPECT_FALSE(f.revealHidden || f.sizeControlsHidden || f.chromeHidden);

    // Narrow: the search field, split view and slider keep their minimums.
    f = QXLUTBrowserLayout(300, 100, QXLUTBrowserMode::Standard);
    EXPECT_EQ(f.search.size.width, 125);
    EXPECT_EQ(f.splitView, (ns::Rect{12, 80, 400, 140}));
    EXPECT_EQ(f.slider.size.width, 80);
    EXPECT_EQ(f.status, (ns::Rect{382, 61, 0, 18}));

    // The 576 × 336 host view of the remote presentation: footer and grid inside it.
    f = QXLUTBrowserLayout(576, 336, QXLUTBrowserMode::Standard);
    EXPECT_EQ(f.splitView, (ns::Rect{12, 80, 552, 201}));
    EXPECT_EQ(f.done, (ns::Rect{478, 292, 78, 27}));
}

TEST(QXLUTBrowserGeometry, EmbeddedLayoutHidesByWidthAndCompactStripShowsOnlyTheGrid) {
    struct Case {
        double width;
        bool revealHidden, sizeHidden;
    };
    for (const Case& c : {Case{640, false, true}, Case{610, true, true}, Case{660, false, false},
                          Case{620, false, true}, Case{650, false, false}}) {
        SCOPED_TRACE(c.width);
        const QXLUTBrowserLayoutFrames f = QXLUTBrowserLayout(c.width, 400, QXLUTBrowserMode::Embedded);
        EXPECT_EQ(f.revealHidden, c.revealHidden);
        EXPECT_EQ(f.sizeControlsHidden, c.sizeHidden);
        EXPECT_EQ(f.splitView, (ns::Rect{8, 68, c.width - 16, 292}));
        EXPECT_EQ(f.done, (ns::Rect{c.width - 88, 366, 78, 27}));
        EXPECT_EQ(f.status, (ns::Rect{354, 371, std::max(c.width - 454, 0.0), 18}));
    }
    const QXLUTBrowserLayoutFrames strip = QXLUTBrowserLayout(424, 150, QXLUTBrowserMode::CompactRecent);
    EXPECT_TRUE(strip.chromeHidden);
    EXPECT_EQ(strip.title, (ns::Rect{0, 2, 92, 18}));
    EXPECT_EQ(strip.count, (ns::Rect{94, 2, 100, 18}));
    EXPECT_EQ(strip.gridScroll, (ns::Rect{0, 26, 424, 101}));
    EXPECT_EQ(strip.status, (ns::Rect{0, 131, 424, 18}));
    const QXLUTBrowserLayoutFrames tiny = QXLUTBrowserLayout(0, 20, QXLUTBrowserMode::CompactRecent);
    EXPECT_EQ(tiny.gridScroll, (ns::Rect{0, 26, 1, 1}));
    EXPECT_EQ(tiny.status.origin.y, 24);
}

TEST(QXLUTBrowserGeometry, SidebarLimits) {
    EXPECT_DOUBLE_EQ(QXLUTBrowserMaximumSidebarWidth(736), 331.2);
    EXPECT_DOUBLE_EQ(QXLUTBrowserMaximumSidebarWidth(1000), 360);
    EXPECT_DOUBLE_EQ(QXLUTBrowserConstrainedSidebarWidth(50, 736), 128);
    EXPECT_DOUBLE_EQ(QXLUTBrowserConstrainedSidebarWidth(200, 736), 200);
    EXPECT_DOUBLE_EQ(QXLUTBrowserConstrainedSidebarWidth(500, 736), 331.2);
    // A split view too narrow for both limits keeps the minimum.
    EXPECT_DOUBLE_EQ(QXLUTBrowserConstrainedSidebarWidth(200, 200), 128);
}

TEST(QXLUTBrowserGeometry, StoredSettings) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Window frames: none, too small, too large, usable, not a rectangle.
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value()), (ns::Size{900, 620}));
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value("{{0, 0}, {700, 500}}")), (ns::Size{900, 620}));
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value("{{0, 0}, {2500, 1500}}")), (ns::Size{1800, 1200}));
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value("{{10, 20}, {1000, 728}}")), (ns::Size{1000, 700}));
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value("{{10, 20}, {720, 440}}")), (ns::Size{720, 420}));
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value("wide")), (ns::Size{900, 620}));
    EXPECT_EQ(QXLUTBrowserPreferredContentSize(ns::Value(12.0)), (ns::Size{900, 620}));

    struct Case {
        ns::Value stored;
        double tile, sidebar;
    };
    const Case cases[] = {
        {ns::Value(), 120, 162},       {ns::Value(300.0), 255, 300},  {ns::Value(100.0), 100, 162},
        {ns::Value(inf), 96, 162},     {ns::Value(nan), 96, 162},     {ns::Value(50.0), 70, 162},
        {ns::Value(400.0), 255, 360},  {ns::Value(200.0), 200, 200},  {ns::Value(128.0), 128, 128},
        {ns::Value("wide"), 120, 162},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(QXLUTBrowserStoredTileWidth(c.stored), c.tile);
        EXPECT_DOUBLE_EQ(QXLUTBrowserStoredSidebarWidth(c.stored), c.sidebar);
    }
    EXPECT_EQ(QXLUTBrowserDefaultsKey(QXLUTBrowserLayoutKey, "/a/b"), "com.quilo.color.lookLUTPreview.layout|/a/b");
}

TEST(QXLUTBrowserGeometry, ThumbnailPixels) {
    struct Case {
        double slider;
        std::int64_t w, h;
    };
    for (const Case& c : {Case{120, 120, 68}, Case{70, 70, 40}, Case{255, 255, 143}, Case{99.5, 100, 56},
                          Case{10, 64, 40}, Case{200.4, 200, 113}}) {
        EXPECT_EQ(QXLUTBrowserThumbnailPixels(c.slider), (QXLUTBrowserThumbnailSize{c.w, c.h})) << c.slider;
    }
}

}  // namespace
