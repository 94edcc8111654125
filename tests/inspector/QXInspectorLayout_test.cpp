// SPDX-License-Identifier: Apache-2.0
// The inspector's layout arithmetic, as tables of exact frames.
#include "inspector/QXInspectorLayout.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qx::QXCardMetricsForContentWidth;
using qx::QXInspectorMetricsForBounds;

void expectRect(const ns::Rect& actual, const ns::Rect& expected, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_DOUBLE_EQ(actual.origin.x, expected.origin.x);
    EXPECT_DOUBLE_EQ(actual.origin.y, expected.origin.y);
    EXPECT_DOUBLE_EQ(actual.size.width, expected.size.width);
    EXPECT_DOUBLE_EQ(actual.size.height, expected.size.height);
}

struct HeaderCase {
    double width;
    double headerHeight;
    bool subtitleHidden;
    std::vector<ns::Rect> actions;
    ns::Rect theme0, theme1, resetAll, workspace, addModule, mosaic;
};

TEST(QXInspectorLayout, HeaderFramesAtTheThreeWidths) {
    const std::vector<HeaderCase> cases = {
        {280, 212, true,
         {{16, 74, 120.5, 27}, {143.5, 74, 120.5, 27}, {16, 108, 120.5, 27}, {143.5, 108, 120.5, 27}},
         {150, 16, 44, 25}, {197, 16, 44, 25}, {247, 16, 23, 24}, {16, 142, 248, 27}, {16, 176, 135, 27},
         {158, 176, 106, 27}},
        {320, 178, true,
         {{16, 74, 66.75, 27}, {89.75, 74, 66.75, 27}, {163.5, 74, 66.75, 27}, {237.25, 74, 66.75, 27}},
         {190, 16, 44, 25}, {237, 16, 44, 25}, {287, 16, 23, 24}, {16, 108, 288, 27}, {16, 142, 175, 27},
         {198, 142, 106, 27}},
        {400, 178, false,
         {{16, 74, 86.75, 27}, {109.75, 74, 86.75, 27}, {203.5, 74, 86.75, 27}, {297.25, 74, 86.75, 27}},
         {270, 16, 44, 25}, {317, 16, 44, 25}, {367, 16, 23, 24}, {16, 108, 368, 27}, {16, 142, 255, 27},
         {278, 142, 106, 27}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.width);
        const auto m = QXInspectorMetricsForBounds({c.width, 700});
        EXPECT_DOUBLE_EQ(m.headerHeight, c.headerHeight);
        const auto h = qx::QXLayoutInspectorHeader(m);
        expectRect(h.brand, {16, 14, 112, 26}, "brand");
        expectRect(h.subtitle, {130, 21, 40, 13}, "subtitle");
        EXPECT_EQ(h.subtitleHidden, c.subtitleHidden);
        expectRect(h.websiteLink, {16, 41, c.width - 32, 20}, "website");
        for (int i = 0; i < 4; ++i) expectRect(h.actions[i], c.actions[i], "action");
        expectRect(h.themeButtons[0], c.theme0, "light theme");
        expectRect(h.themeButtons[1], c.theme1, "dark theme");
        expectRect(h.resetAll, c.resetAll, "reset all");
        expectRect(h.workspaceButton, c.workspace, "workspace");
        expectRect(h.addModule, c.addModule, "add module");
        expectRect(h.mosaicButton, c.mosaic, "mosaic");
        expectRect(h.scrollView, {0, c.headerHeight, c.width, 700 - c.headerHeight}, "scroll view");
    }
}

TEST(QXInspectorLayout, HeaderEdgesOfWidth) {
    // Below 280 the inspector lays out as 280; 300 is still narrow, 320 wide; the
    // version label shows from 380.
    EXPECT_DOUBLE_EQ(QXInspectorMetricsForBounds({200, 100}).width, 280);
    EXPECT_DOUBLE_EQ(QXInspectorMetricsForBounds({300, 100}).headerHeight, 212);
    EXPECT_DOUBLE_EQ(QXInspectorMetricsForBounds({319.5, 100}).headerHeight, 212);
    EXPECT_DOUBLE_EQ(QXInspectorMetricsForBounds({320, 100}).headerHeight, 178);
    EXPECT_TRUE(qx::QXLayoutInspectorHeader(QXInspectorMetricsForBounds({379, 100})).subtitleHidden);
    EXPECT_FALSE(qx::QXLayoutInspectorHeader(QXInspectorMetricsForBounds({380, 100})).subtitleHidden);
    // A header shorter than the bounds leaves a scroll view of height 0, never less.
    expectRect(qx::QXLayoutInspectorHeader(QXInspectorMetricsForBounds({320, 100})).scrollView, {0, 178, 320, 0},
               "short");
}

struct CardCase {
    double contentWidth;
    double U, A, B;
    double titleWidth;
    ns::Rect header;
};

TEST(QXInspectorLayout, CardChromeAtTheThreeWidths) {
    const std::vector<CardCase> cases = {
        {280, 248, 69, 38, 48, {42, 8, 94, 28}},     // title + 36 below the 94 minimum
        {320, 288, 69, 38, 300, {42, 8, 228, 28}},   // capped at U − 60 on a narrow card
        {400, 368, 43, 10, 150, {42, 8, 186, 28}},   // title + 36
        {400, 368, 43, 10, 300, {42, 8, 197, 28}},   // capped at U − 171
        {200, 244, 69, 38, 10, {42, 8, 94, 28}},     // the card never narrower than 244
        {331, 299, 69, 38, 0, {42, 8, 94, 28}},      // a card of 299 has the tall header area
        {332, 300, 43, 10, 0, {42, 8, 94, 28}},      // and one of 300 the short one
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.contentWidth);
        const auto card = QXCardMetricsForContentWidth(c.contentWidth);
        EXPECT_DOUBLE_EQ(card.cardWidth, c.U);
        EXPECT_DOUBLE_EQ(card.headerArea, c.A);
        EXPECT_DOUBLE_EQ(card.buttonsY, c.B);
        const auto chrome = qx::QXLayoutCardChrome(card, c.titleWidth, false);
        expectRect(chrome.enabled, {12, 12, 20, 20}, "enabled");
        expectRect(chrome.header, c.header, "header");
        expectRect(chrome.reset, {c.U - 34, c.B, 24, 24}, "reset");
        expectRect(chrome.repeatButton, {c.U - 62, c.B, 24, 24}, "repeat");
        expectRect(chrome.removeButton, {c.U - 90, c.B, 24, 24}, "remove");
        expectRect(chrome.maskButton, {c.U - 118, c.B, 24, 24}, "mask");
        expectRect(chrome.maskBadge, {c.U - 111, c.B - 7, 18, 16}, "badge");
    }
}

TEST(QXInspectorLayout, TheLookCardsAddButtonCoversNoOtherControl) {
    // The "+" in the slot left of the mask button; a wide card's title gives way to it.
    const std::vector<CardCase> cases = {
        {280, 248, 69, 38, 300, {42, 8, 188, 28}},  // narrow: the buttons' row is under the title
        {320, 288, 69, 38, 300, {42, 8, 228, 28}},
        {332, 300, 43, 10, 300, {42, 8, 101, 28}},  // wide: capped at U − 199
        {400, 368, 43, 10, 300, {42, 8, 169, 28}},
        {400, 368, 43, 10, 50, {42, 8, 94, 28}},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.contentWidth);
        const auto card = QXCardMetricsForContentWidth(c.contentWidth);
        const auto chrome = qx::QXLayoutCardChrome(card, c.titleWidth, true);
        expectRect(chrome.header, c.header, "header");
        expectRect(chrome.add, {c.U - 144, c.B, 20, 24}, "add");
        for (const ns::Rect& other : {chrome.enabled, chrome.header, chrome.reset, chrome.repeatButton,
                                      chrome.removeButton, chrome.maskButton, chrome.maskBadge})
            EXPECT_TRUE(ns::IntersectionRect(chrome.add, other).size.width <= 0 ||
                        ns::IntersectionRect(chrome.add, other).size.height <= 0)
                << ns::StringFromRect(other);
        // Nor does it reach down into the rows.
        EXPECT_LE(chrome.add.maxY(), c.A);
    }
}

TEST(QXInspectorLayout, CardStackSkipsRemovedCardsAndKeepsTheGap) {
    const auto card = QXCardMetricsForContentWidth(320);  // U 288, A 69
    const std::vector<qx::QXStackCard> cards = {{false, 0}, {true, 500}, {false, 64}, {false, 232}};
    const auto stack = qx::QXLayoutCardStack(8, card, card.headerArea, cards);
    ASSERT_EQ(stack.frames.size(), 4u);
    // A collapsed card, and one without shown rows, is exactly the header area high.
    expectRect(stack.frames[0], {16, 8, 288, 69}, "folded");
    expectRect(stack.frames[1], {}, "removed");
    expectRect(stack.frames[2], {16, 89, 288, 141}, "rows");
    expectRect(stack.frames[3], {16, 242, 288, 309}, "tall rows");
    EXPECT_DOUBLE_EQ(stack.bottom, 563);
    // At 400 the header area is 43.
    const auto wide = QXCardMetricsForContentWidth(400);
    const auto wideStack = qx::QXLayoutCardStack(20, wide, wide.headerArea, cards);
    expectRect(wideStack.frames[0], {16, 20, 368, 43}, "wide folded");
    expectRect(wideStack.frames[2], {16, 75, 368, 115}, "wide rows");
    EXPECT_DOUBLE_EQ(wideStack.bottom, 75 + 115 + 12 + 283 + 12);
}

TEST(QXInspectorLayout, RowsStackDownFromTheHeaderArea) {
    const std::vector<double> heights = {32, -1, 27, 240};
    const auto rows = qx::QXLayoutCardRows(288, 69, heights);
    expectRect(rows[0], {12, 69, 264, 31}, "first");
    expectRect(rows[1], {}, "hidden");
    expectRect(rows[2], {12, 101, 264, 26}, "heading");
    expectRect(rows[3], {12, 128, 264, 239}, "graph");
}

struct RowCase {
    double R;
    double Lw;
};

TEST(QXInspectorLayout, RowControlsAtTheThreeWidths) {
    // Row widths of cards at content widths 280, 320 and 400; the label column is
    // 0.34 of the row between 77 and 103.
    for (const RowCase& c : std::vector<RowCase>{{224, 77}, {264, 89.76}, {344, 103}}) {
        SCOPED_TRACE(c.R);
        for (bool eye : {false, true}) {
            const double I = eye ? 20 : 0;
            const auto r = qx::QXLayoutRowControls(c.R, eye);
            expectRect(r.itemEnabled, {0, 6, 18, 18}, "eye");
            expectRect(r.label, {I + 2, 7, c.Lw - I, 18}, "label");
            expectRect(r.reset, {c.R - 23, 4, 22, 24}, "reset");
            expectRect(r.toggle, {c.Lw + 8, 5, 45, 22}, "toggle");
            expectRect(r.popup, {c.Lw + 7, 3, c.R - c.Lw - 34, 25}, "popup");
            expectRect(r.slider, {c.Lw + 7, 7, c.R - c.Lw - 94, 18}, "slider");
            expectRect(r.field, {c.R - 81, 4, 54, 24}, "field");
        }
    }
    // The slider never narrower than 25.
    EXPECT_DOUBLE_EQ(qx::QXLayoutRowControls(150, false).slider.size.width, 25);
}

TEST(QXInspectorLayout, LUTRowsStripsAndSwatches) {
    const auto look = qx::QXLayoutAssetRow(264, true);
    expectRect(look.eye, {0, 5, 18, 20}, "eye");
    expectRect(look.browse, {20, 4, 20, 24}, "browse");
    expectRect(look.label, {43, 7, 58, 18}, "label");
    expectRect(look.choose, {104, 3, 105, 26}, "choose");
    expectRect(look.folder, {213, 4, 24, 24}, "folder");
    expectRect(look.remove, {241, 4, 22, 24}, "remove");
    const auto first = qx::QXLayoutAssetRow(200, false);
    expectRect(first.browse, {0, 4, 20, 24}, "browse");
    expectRect(first.label, {25, 7, 76, 18}, "label");
    expectRect(first.choose, {104, 3, 65, 26}, "choose at its minimum");
    // From the narrowest card's rows (220) up, the row's views share no area.
    for (double width : {220.0, 224.0, 264.0, 344.0})
        for (bool eye : {false, true}) {
            const auto row = qx::QXLayoutAssetRow(width, eye);
            const std::vector<ns::Rect> frames{eye ? row.eye : ns::Rect{}, row.browse, row.label, row.choose,
                                               row.folder, row.remove};
            for (std::size_t i = 0; i < frames.size(); ++i)
                for (std::size_t j = i + 1; j < frames.size(); ++j) {
                    const ns::Rect overlap = ns::IntersectionRect(frames[i], frames[j]);
                    EXPECT_FALSE(overlap.size.width > 0 && overlap.size.height > 0) << width << " " << i << " " << j;
                }
        }

    const auto strip = qx::QXLayoutButtonStrip(264, 3);
    expectRect(strip[0], {0, 3, 256.0 / 3, 25}, "first");
    expectRect(strip[2], {2 * (256.0 / 3 + 4), 3, 256.0 / 3, 25}, "third");
    const auto swatches = qx::QXLayoutSwatches(264);
    expectRect(swatches[0], {0, 1, 264.0 / 9 - 1, 27}, "red");
    expectRect(swatches[8], {8 * 264.0 / 9, 1, 264.0 / 9 - 1, 27}, "custom");
}

// A workspace look card: rows in columns of J (at least two, from max(Hc − 140, 68)),
// columns at least 280 wide, the recent-LUT strip below the tallest column.
struct LookRecentCase {
    double Hc, Wc;
    std::size_t rows;
    std::size_t probe;  // the row checked
    ns::Rect row, recent;
    double right;
};

TEST(QXInspectorLayout, LookCardRowsInColumnsAboveTheRecentStrip) {
    const LookRecentCase cases[] = {
        // J = 2 (83 / 34), K = 5, F held at 280: the strip spans every column.
        {223, 400, 10, 3, {12 + 296, 34, 280, 33}, {12, 80, 1464, 143}, 1476},
        // J = 7, one column as wide as the card.
        {400, 900, 3, 2, {12, 68, 900, 33}, {12, 114, 900, 286}, 912},
        // J = 3, two columns sharing the width.
        {250, 1000, 5, 4, {12 + 508, 34, 492, 33}, {12, 114, 1000, 136}, 1012},
        // Hc − 140 below 68: J = 2; the strip keeps 70 points.
        {170, 280, 4, 2, {12 + 296, 0, 280, 33}, {12, 80, 576, 90}, 588},
        {100, 300, 2, 1, {12, 34, 300, 33}, {12, 80, 300, 70}, 312},
    };
    for (const LookRecentCase& c : cases) {
        SCOPED_TRACE(c.Hc);
        const qx::QXLookRecentLayout layout = qx::QXLayoutLookWithRecentStrip(c.Hc, c.Wc, c.rows);
        ASSERT_EQ(layout.rows.size(), c.rows);
        expectRect(layout.rows[c.probe], c.row, "row");
        expectRect(layout.recent, c.recent, "recent");
        EXPECT_DOUBLE_EQ(layout.right, c.right);
    }
    // Without rows the strip starts just below the card's top.
    const qx::QXLookRecentLayout empty = qx::QXLayoutLookWithRecentStrip(160, 280, 0);
    EXPECT_TRUE(empty.rows.empty());
    expectRect(empty.recent, {12, 12, 280, 148}, "empty");
    EXPECT_DOUBLE_EQ(empty.right, 292);
}

struct ViewportCase {
    double width, height, stack, cap, clipIn;
    double V;
    bool scroller;
    double clipY;
};

TEST(QXInspectorLayout, ViewportAndVerticalScroller) {
    const std::vector<ViewportCase> cases = {
        // W 320 (T 178), H 600, no cap: the cap is T + stack.
        {320, 600, 500, 0, 0, 422, true, 0},
        {320, 600, 422.5, 0, 0, 422, false, 0},    // taller by exactly 0.5: no scroller
        {320, 600, 422.51, 0, 0, 422, true, 0},    // by more than 0.5: a scroller
        {320, 600, 300, 0, 0, 300, false, 0},      // a short stack: the viewport hugs it
        {320, 600, 500, 0, 1000, 422, true, 78},   // the clip y after collapsing is clamped
        {320, 600, 300, 0, 50, 300, false, 0},
        {320, 600, 500, 406, 0, 228, true, 0},     // the default-height cap
        {280, 600, 500, 406, 0, 194, true, 0},     // narrow: T 212
        {400, 100, 0, 0, -5, 12, false, 0},        // never below 12
        {400, 150, 500, 0, 20, 12, true, 20},
    };
    for (const ViewportCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " " << c.stack << " " << c.cap);
        const auto m = QXInspectorMetricsForBounds({c.width, c.height});
        const auto v = qx::QXLayoutInspectorViewport(m, c.stack, c.cap, c.clipIn);
        EXPECT_DOUBLE_EQ(v.viewportHeight, c.V);
        expectRect(v.scrollView, {0, m.headerHeight, m.width, c.V}, "scroll view");
        EXPECT_EQ(v.showsVerticalScroller, c.scroller);
        EXPECT_DOUBLE_EQ(v.clipY, c.clipY);
    }
}

}  // namespace
