// SPDX-License-Identifier: Apache-2.0
// The tool-mask panel's layout arithmetic as tables of exact frames: the card at
// 280, 320 and 400 points (and a narrow card where the minimum widths hold) for an
// ellipse, a pen and an HSL selection, and the workspace page at heights where the
// rows wrap into columns and the tracking block moves beside the pen buttons.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "inspector/QXToolMaskPanelLayout.h"

namespace {

using ns::Rect;
using qx::QXMaskPanelShape;

void expectMaskPanelRect(const Rect& actual, const Rect& expected, const std::string& what) {
    EXPECT_EQ(actual.origin.x, expected.origin.x) << what;
    EXPECT_EQ(actual.origin.y, expected.origin.y) << what;
    EXPECT_EQ(actual.size.width, expected.size.width) << what;
    EXPECT_EQ(actual.size.height, expected.size.height) << what;
}

QXMaskPanelShape shapeFor(std::uint32_t kind, bool stamp = false) {
    QXMaskPanelShape s;
    for (std::size_t row = 0; row < qx::QXMaskRowCount; ++row) s.rowShown[row] = qx::QXMaskRowShown(row, kind, stamp);
    s.penButtons = kind == QXMaskKindPen;
    s.trackingButtons = qx::QXMaskKindTracks(kind);
    return s;
}

TEST(QXToolMaskPanelLayout, RowsByKindFollowTheTable) {
    struct Case {
        std::uint32_t kind;
        bool stamp;
        std::vector<std::size_t> rows;
    };
    const Case cases[] = {
        {0, false, {0, 1, 2, 3, 4, 5, 6}},
        {1, false, {0, 1, 2, 3, 4, 5, 6}},
        {2, false, {0, 1, 2, 3, 4, 5, 6}},
        {3, false, {0, 2, 3, 4, 5, 6, 7}},
        {4, false, {0, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
        {5, false, {0, 15, 16, 17}},
        {0, true, {0, 1, 2, 3, 4, 5}},  // a clone stamp has no rotation row
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> shown;
        for (std::size_t row = 0; row < qx::QXMaskRowCount; ++row)
            if (qx::QXMaskRowShown(row, c.kind, c.stamp)) shown.push_back(row);
        EXPECT_EQ(shown, c.rows) << "kind " << c.kind << " stamp " << c.stamp;
    }
    EXPECT_FALSE(qx::QXMaskRowShown(18, 0, false));
    EXPECT_FALSE(qx::QXMaskRowShown(0, 6, false));

    // Rows read and write their own fields of the record.
    QXMaskParameters p{};
    for (std::size_t row = 0; row < qx::QXMaskRowCount; ++row) qx::QXSetMaskRowValue(p, row, float(row) + 0.5f);
    EXPECT_EQ(p.strength, 0.5f);
    EXPECT_EQ(p.angle, 6.5f);
    EXPECT_EQ(p.saturationRange.high, 12.5f);
    EXPECT_EQ(p.lightnessRange.low, 13.5f);
    EXPECT_EQ(p.inputGamma, 17.5f);
    for (std::size_t row = 0; row < qx::QXMaskRowCount; ++row) EXPECT_EQ(qx::QXMaskRowValue(p, row), float(row) + 0.5f);
    EXPECT_DOUBLE_EQ(qx::QXMaskRows()[6].displayFactor, 180 / std::numbers::pi);
    EXPECT_EQ(qx::QXMaskRows()[8].displayFactor, 360);
}

TEST(QXToolMaskPanelLayout, CardFramesAtThreeWidths) {
    struct Case {
        double width;
        std::uint32_t kind;
        Rect list, add, remove, combine, invert, canvas;
        std::optional<Rect> redraw, finish, cancel;
        std::size_t probeRow;  // a shown row and its three frames
        Rect label, field, slider;
        std::optional<Rect> title, slot1, slot5, clear;
        Rect status;
        double contentHeight;
    };
    const Case cases[] = {
        // W 320, ellipse: h = 156, c = 112; seven rows from y 136, tracking from y 542.
        {320, 0, {38, 4, 206, 34}, {250, 4, 32, 34}, {288, 4, 32, 34}, {0, 46, 112, 34}, {124, 49, 196, 28},
         {0, 88, 320, 36}, std::nullopt, std::nullopt, std::nullopt, 6, {2, 490, 220, 22}, {230, 484, 88, 32},
         {0, 516, 320, 24}, Rect{2, 544, 316, 20}, Rect{164, 570, 156, 34}, Rect{164, 646, 156, 34},
         Rect{0, 684, 320, 34}, {2, 728, 316, 52}, 784},
        // W 280, pen: h = 136, c = 112; pen buttons push the rows to 220.
        {280, 2, {38, 4, 166, 34}, {210, 4, 32, 34}, {248, 4, 32, 34}, {0, 46, 112, 34}, {124, 49, 156, 28},
         {0, 88, 280, 36}, Rect{0, 136, 136, 34}, Rect{144, 136, 136, 34}, Rect{0, 176, 280, 34}, 0,
         {2, 226, 180, 22}, {190, 220, 88, 32}, {0, 252, 280, 24}, Rect{2, 628, 276, 20}, Rect{144, 654, 136, 34},
         Rect{144, 730, 136, 34}, Rect{0, 768, 280, 34}, {2, 812, 276, 52}, 868},
        // W 400, HSL selection: eleven rows, no tracking; c stays 112.
        {400, 4, {38, 4, 286, 34}, {330, 4, 32, 34}, {368, 4, 32, 34}, {0, 46, 112, 34}, {124, 49, 276, 28},
         {0, 88, 400, 36}, std::nullopt, std::nullopt, std::nullopt, 8, {2, 200, 300, 22}, {310, 194, 88, 32},
         {0, 226, 400, 24}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {2, 776, 396, 52}, 832},
        // W 100, luminance: the minimum widths of the list and the invert box hold; c 90.
        {100, 5, {38, 4, 60, 34}, {30, 4, 32, 34}, {68, 4, 32, 34}, {0, 46, 90, 34}, {102, 49, 70, 28},
         {0, 88, 100, 36}, std::nullopt, std::nullopt, std::nullopt, 17, {2, 316, 60, 22}, {10, 310, 88, 32},
         {0, 342, 100, 24}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {2, 370, 96, 52}, 426},
    };
    for (const Case& c : cases) {
        const std::string at = "W " + std::to_string(c.width) + " kind " + std::to_string(c.kind);
        const auto shape = shapeFor(c.kind);
        const qx::QXMaskPanelFrames f = qx::QXMaskPanelCardLayout(c.width, shape);
        expectMaskPanelRect(f.eye, {0, 4, 32, 34}, at + " eye");
        expectMaskPanelRect(f.list, c.list, at + " list");
        expectMaskPanelRect(f.add, c.add, at + " add");
        expectMaskPanelRect(f.remove, c.remove, at + " remove");
        expectMaskPanelRect(f.combine, c.combine, at + " combine");
        expectMaskPanelRect(f.invert, c.invert, at + " invert");
        expectMaskPanelRect(f.canvas, c.canvas, at + " canvas");
        ASSERT_EQ(f.redraw.has_value(), c.redraw.has_value()) << at;
        if (c.redraw) {
            expectMaskPanelRect(*f.redraw, *c.redraw, at + " redraw");
            expectMaskPanelRect(*f.finish, *c.finish, at + " finish");
            expectMaskPanelRect(*f.cancel, *c.cancel, at + " cancel");
        }
        ASSERT_TRUE(f.rows[c.probeRow]) << at;
        expectMaskPanelRect(f.rows[c.probeRow]->label, c.label, at + " label");
        expectMaskPanelRect(f.rows[c.probeRow]->field, c.field, at + " field");
        expectMaskPanelRect(f.rows[c.probeRow]->slider, c.slider, at + " slider");
        for (std::size_t row = 0; row < qx::QXMaskRowCount; ++row)
            EXPECT_EQ(f.rows[row].has_value(), bool(shape.rowShown[row])) << at << " row " << row;
        ASSERT_EQ(f.trackingTitle.has_value(), c.title.has_value()) << at;
        if (c.title) {
            expectMaskPanelRect(*f.trackingTitle, *c.title, at + " tracking title");
            expectMaskPanelRect(*f.trackingSlots[1], *c.slot1, at + " slot 1");
            expectMaskPanelRect(*f.trackingSlots[5], *c.slot5, at + " slot 5");
            expectMaskPanelRect(*f.clear, *c.clear, at + " clear");
        }
        expectMaskPanelRect(f.status, c.status, at + " status");
        std::size_t shown = 0;
        for (bool b : shape.rowShown) shown += b;
        EXPECT_EQ(qx::QXMaskPanelCardContentHeight(shown, c.kind), c.contentHeight) << at;
    }
}

TEST(QXToolMaskPanelLayout, WorkspaceRowsFlowInColumnsAndTheSideColumnFollows) {
    struct Case {
        ns::Size size;
        std::uint32_t kind;
        std::int64_t rowsPerColumn;
        std::size_t probeRow;
        Rect label, field, slider;
        std::optional<Rect> redraw, title, slot3, clear;
        Rect status;
        double contentWidth;
    };
    const Case cases[] = {
        // H 300: five rows per column; the ellipse's sixth and seventh rows in column 2;
        // x0 = 2 x 184 + 16 = 384; tracking fits under y 42.
        {{700, 300}, 0, 5, 6, {192, 89, 100, 18}, {300, 86, 66, 22}, {192, 109, 174, 18}, std::nullopt,
         Rect{384, 42, 200, 18}, Rect{487, 90, 97, 25}, Rect{384, 149, 200, 25}, {384, 177, 200, 54}, 600},
        // H 200, pen: three rows per column, x0 = 568; pen buttons take y to 104, the
        // tracking block no longer fits and moves to x0 + 216 from 42; the status stays
        // in the side column under the pen buttons rather than over the tracking title.
        {{1000, 200}, 2, 3, 6, {376, 45, 100, 18}, {484, 42, 66, 22}, {376, 65, 174, 18}, Rect{568, 42, 200, 25},
         Rect{784, 42, 200, 18}, Rect{887, 90, 97, 25}, Rect{784, 149, 200, 25}, {568, 104, 200, 54}, 1000},
        // H 160, ellipse without pen: the tracking block moves beside an empty column,
        // which the status takes from its top; the page is wide enough for both.
        {{900, 160}, 0, 2, 6, {560, 45, 100, 18}, {668, 42, 66, 22}, {560, 65, 174, 18}, std::nullopt,
         Rect{968, 42, 200, 18}, Rect{1071, 90, 97, 25}, Rect{968, 149, 200, 25}, {752, 42, 200, 54}, 1184},
        // H 150, HSL: two rows per column, eleven rows in six columns, status beside them.
        {{1400, 150}, 4, 2, 17, {928, 45, 100, 18}, {1036, 42, 66, 22}, {928, 65, 174, 18}, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, {1120, 42, 200, 54}, 1336},
        // H 40: at least one row per column; the status keeps its minimum height. It
        // moved beside the side column, so the page reaches past it (968 + 216).
        {{600, 40}, 5, 1, 17, {560, 45, 100, 18}, {668, 42, 66, 22}, {560, 65, 174, 18}, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, {968, 42, 200, 26}, 1184},
    };
    for (const Case& c : cases) {
        const std::string at = "H " + std::to_string(c.size.height) + " kind " + std::to_string(c.kind);
        const auto shape = shapeFor(c.kind);
        EXPECT_EQ(qx::QXMaskPanelWorkspaceRowsPerColumn(c.size.height), c.rowsPerColumn) << at;
        const qx::QXMaskPanelFrames f = qx::QXMaskPanelWorkspaceLayout(c.size, shape);
        expectMaskPanelRect(f.eye, {8, 4, 26, 28}, at);
        expectMaskPanelRect(f.list, {38, 4, 132, 28}, at);
        expectMaskPanelRect(f.add, {174, 4, 26, 28}, at);
        expectMaskPanelRect(f.remove, {204, 4, 26, 28}, at);
        expectMaskPanelRect(f.combine, {242, 4, 92, 28}, at);
        expectMaskPanelRect(f.invert, {344, 6, 68, 24}, at);
        expectMaskPanelRect(f.canvas, {422, 4, 100, 28}, at);
        ASSERT_TRUE(f.rows[c.probeRow]) << at;
        expectMaskPanelRect(f.rows[c.probeRow]->label, c.label, at + " label");
        expectMaskPanelRect(f.rows[c.probeRow]->field, c.field, at + " field");
        expectMaskPanelRect(f.rows[c.probeRow]->slider, c.slider, at + " slider");
        ASSERT_EQ(f.redraw.has_value(), c.redraw.has_value()) << at;
        if (c.redraw) {
            expectMaskPanelRect(*f.redraw, *c.redraw, at + " redraw");
            expectMaskPanelRect(*f.finish, {c.redraw->origin.x, 71, 97, 25}, at + " finish");
            expectMaskPanelRect(*f.cancel, {c.redraw->origin.x + 103, 71, 97, 25}, at + " cancel");
        }
        ASSERT_EQ(f.trackingTitle.has_value(), c.title.has_value()) << at;
        if (c.title) {
            expectMaskPanelRect(*f.trackingTitle, *c.title, at + " tracking title");
            expectMaskPanelRect(*f.trackingSlots[3], *c.slot3, at + " slot 3");
            expectMaskPanelRect(*f.clear, *c.clear, at + " clear");
        }
        expectMaskPanelRect(f.status, c.status, at + " status");
        EXPECT_EQ(qx::QXMaskPanelWorkspaceContentWidth(c.size, shape), c.contentWidth) << at;
    }
    // A height that is not a number still lays out one row per column.
    EXPECT_EQ(qx::QXMaskPanelWorkspaceRowsPerColumn(std::nan("")), 1);
}

TEST(QXToolMaskPanelLayout, WorkspacePageNarrowerThanItsContentWrapsTheHeaderAndPagesBlocks) {
    struct Case {
        ns::Size size;
        double shown;
        std::uint32_t kind;
        Rect canvas;
        std::size_t probeRow;
        Rect field;
        std::optional<Rect> redraw;
        Rect title, status;
        double contentWidth;
    };
    const Case cases[] = {
        // The 1120 x 360 window's page (454 shown, 295 high): the header wraps, the rows
        // start at 76 four to a column, and the side column, which would straddle 454,
        // starts at 462.
        {{600, 295}, 454, 0, {188, 38, 100, 28}, 4, {300, 76, 66, 22}, std::nullopt, {462, 76, 200, 18},
         {462, 211, 200, 54}, 678},
        // The 840 x 300 window's page (264 shown, 235 high), pen: canvas and the second
        // row column page past 264; three rows to a column.
        {{536, 235}, 264, 2, {272, 38, 100, 28}, 3, {380, 76, 66, 22}, Rect{648, 76, 200, 25}, {864, 76, 200, 18},
         {648, 138, 200, 54}, 1080},
        // A page shown whole keeps the one-line header and the plain layout.
        {{700, 300}, 700, 0, {422, 4, 100, 28}, 6, {300, 86, 66, 22}, std::nullopt, {384, 42, 200, 18},
         {384, 177, 200, 54}, 600},
    };
    for (const Case& c : cases) {
        const std::string at = "shown " + std::to_string(c.shown) + " kind " + std::to_string(c.kind);
        const qx::QXMaskPanelFrames f = qx::QXMaskPanelWorkspaceLayout(c.size, shapeFor(c.kind), c.shown);
        expectMaskPanelRect(f.canvas, c.canvas, at + " canvas");
        ASSERT_TRUE(f.rows[c.probeRow]) << at;
        expectMaskPanelRect(f.rows[c.probeRow]->field, c.field, at + " field");
        ASSERT_EQ(f.redraw.has_value(), c.redraw.has_value()) << at;
        if (c.redraw) expectMaskPanelRect(*f.redraw, *c.redraw, at + " redraw");
        ASSERT_TRUE(f.trackingTitle) << at;
        expectMaskPanelRect(*f.trackingTitle, c.title, at + " tracking title");
        expectMaskPanelRect(f.status, c.status, at + " status");
        EXPECT_EQ(qx::QXMaskPanelWorkspaceContentWidth(c.size, shapeFor(c.kind), c.shown), c.contentWidth) << at;
    }
}

// Whatever the page's shown width (from the header's first line, 240, up) and height
// at the workspace's sizes: no control straddles the shown edge, none reaches below
// the page, none overlaps another, and the page is wide enough to scroll to every one.
TEST(QXToolMaskPanelLayout, WorkspaceControlsNeverStraddleTheShownEdge) {
    for (std::uint32_t kind = 0; kind <= 5; ++kind) {
        const auto shape = shapeFor(kind);
        for (const double height : {235.0, 260.0, 295.0, 1135.0}) {
            for (const double shown : {240.0, 264.0, 374.0, 454.0, 529.0, 600.0, 1800.0}) {
                const std::string at = "kind " + std::to_string(kind) + " H " + std::to_string(height) + " shown " +
                                       std::to_string(shown);
                const ns::Size size{std::max(shown, 536.0), height};
                const qx::QXMaskPanelFrames f = qx::QXMaskPanelWorkspaceLayout(size, shape, shown);
                std::vector<Rect> frames = {f.eye, f.list, f.add, f.remove, f.combine, f.invert, f.canvas, f.status};
                for (const auto& row : f.rows)
                    if (row) frames.insert(frames.end(), {row->label, row->field, row->slider});
                for (const auto& r : {f.redraw, f.finish, f.cancel, f.trackingTitle, f.clear})
                    if (r) frames.push_back(*r);
                for (const auto& r : f.trackingSlots)
                    if (r) frames.push_back(*r);
                const double width = qx::QXMaskPanelWorkspaceContentWidth(size, shape, shown);
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    const Rect& r = frames[i];
                    EXPECT_TRUE(r.maxX() <= shown || r.minX() >= shown) << at << " frame " << i;
                    EXPECT_LE(r.maxY(), height) << at << " frame " << i;
                    EXPECT_LE(r.maxX(), width) << at << " frame " << i;
                    for (std::size_t j = i + 1; j < frames.size(); ++j)
                        EXPECT_FALSE(ns::IntersectsRect(r, frames[j])) << at << " frames " << i << ", " << j;
                }
            }
        }
    }
}

}  // namespace
