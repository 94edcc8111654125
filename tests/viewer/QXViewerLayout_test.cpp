// SPDX-License-Identifier: Apache-2.0
// The viewer's layout arithmetic, as tables of exact frames: the parameter card's
// areas and the on-screen control's marks, at 1x and 2x.
#include "viewer/QXToolOSC.h"
#include "viewer/QXViewerParameterPanel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ViewerRailFixture.h"

namespace qx_viewer_layout_test {

using qxtest::expectRect;

struct CardCase {
    const char* name;
    QXViewerCardInput input;
    ns::Point position;  // asked for when positioned
    bool positioned;
    std::int64_t capacity, catalogCapacity, page, catalogPage;
    ns::Rect panel, header, close, catalog, masterSwitch, colorSwitch;
    // The first and the last entry or row of the page (control, then reset).
    std::size_t listed;
    ns::Rect firstListed, firstReset, lastListed, lastReset;
    ns::Rect graphMode, previous, next;
    double contentTop;
};

QXViewerCardInput cardInput(ns::Rect viewport, double s, std::int64_t rows, std::int64_t nodes, QXViewerCardMode mode,
                            bool base, bool graphicTool) {
    QXViewerCardInput in;
    in.viewport = viewport;
    in.scale = s;
    in.rows = rows;
    in.nodes = nodes;
    in.mode = mode;
    in.page = 0;
    in.catalogPage = 5;  // beyond the last page: limited
    in.base = base;
    in.masterSwitch = true;
    in.colorSwitch = true;
    in.graphicTool = graphicTool;
    in.current = true;
    return in;
}

TEST(QXViewerLayout, CardFramesAtOneAndTwoTimes) {
    const ns::Rect zero;
    const std::vector<CardCase> cases = {
        // Seven rows: five a page under a 360-point viewport, with the pager below them.
        {"rows 1x", cardInput({0, 0, 640, 360}, 1, 7, 0, QXViewerCardMode::Rows, false, false), {}, false, 5, 7, 0, 0,
         {8, 8, 300, 330}, {8, 8, 266, 30}, {278, 11, 26, 24}, {16, 44, 216, 28}, {272, 44, 27, 28}, zero, 5,
         {18, 80, 254, 40}, {277, 85, 23, 29}, {18, 264, 254, 40}, {277, 269, 23, 29}, zero, {16, 310, 29, 23},
         {271, 310, 29, 23}, 80},
        {"rows 2x", cardInput({0, 0, 1280, 720}, 2, 7, 0, QXViewerCardMode::Rows, false, false), {}, false, 5, 7, 0, 0,
         {16, 16, 600, 660}, {16, 16, 532, 60}, {556, 22, 52, 48}, {32, 88, 432, 56}, {544, 88, 54, 56}, zero, 5,
         {36, 160, 508, 80}, {554, 170, 46, 58}, {36, 528, 508, 80}, {554, 538, 46, 58}, zero, {32, 620, 58, 46},
         {542, 620, 58, 46}, 160},
        // The base card's chooser on its second page of four entries, beside both
        // switches, in a viewport away from the origin.
        {"base chooser 1x", cardInput({20, 10, 400, 300}, 1, 3, 9, QXViewerCardMode::Catalog, true, false), {}, false,
         3, 5, 0, 1, {28, 18, 300, 260}, {28, 18, 266, 30}, {298, 21, 26, 24}, {36, 54, 174, 28}, {292, 54, 27, 28},
         {252, 54, 36, 28}, 4, {36, 90, 284, 27}, zero, {36, 186, 284, 27}, zero, zero, {36, 218, 29, 23},
         {291, 218, 29, 23}, 90},
        {"base chooser 2x", cardInput({40, 20, 800, 600}, 2, 3, 9, QXViewerCardMode::Catalog, true, false), {}, false,
         3, 5, 0, 1, {56, 36, 600, 520}, {56, 36, 532, 60}, {596, 42, 52, 48}, {72, 108, 348, 56}, {584, 108, 54, 56},
         {504, 108, 72, 56}, 4, {72, 180, 568, 54}, zero, {72, 372, 568, 54}, zero, zero, {72, 436, 58, 46},
         {582, 436, 58, 46}, 180},
        // A graphic page moved to the far corner: the card stays 8 points inside the
        // viewport, shortened to fit, with the switch to the parameters in its footer.
        {"graphic 1x", cardInput({0, 0, 360, 230}, 1, 4, 0, QXViewerCardMode::Graphic, false, true), {0.9, 0.9}, true, 2,
         3, 0, 0, {52, 8, 300, 214}, {52, 8, 266, 30}, {322, 11, 26, 24}, {60, 44, 216, 28}, {316, 44, 27, 28}, zero, 0,
         zero, zero, zero, zero, {242, 199, 66, 19}, zero, zero, 80},
        {"graphic 2x", cardInput({0, 0, 720, 460}, 2, 4, 0, QXViewerCardMode::Graphic, false, true), {0.9, 0.9}, true, 2,
         3, 0, 0, {104, 16, 600, 428}, {104, 16, 532, 60}, {644, 22, 52, 48}, {120, 88, 432, 56}, {632, 88, 54, 56},
         zero, 0, zero, zero, zero, zero, {484, 398, 132, 38}, zero, zero, 160},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.name);
        QXViewerCardInput in = c.input;
        in.position = c.positioned ? &c.position : nullptr;
        const QXViewerCardLayout l = QXViewerCardLayoutFor(in);
        EXPECT_EQ(l.capacity, c.capacity);
        EXPECT_EQ(l.catalogCapacity, c.catalogCapacity);
        EXPECT_EQ(l.page, c.page);
        EXPECT_EQ(l.catalogPage, c.catalogPage);
        expectRect(l.panel, c.panel, "panel");
        expectRect(l.header, c.header, "header");
        expectRect(l.close, c.close, "close");
        expectRect(l.catalog, c.catalog, "catalog");
        expectRect(l.masterSwitch, c.masterSwitch, "master switch");
        expectRect(l.colorSwitch, c.colorSwitch, "colour switch");
        EXPECT_DOUBLE_EQ(l.contentTop, c.contentTop);
        const bool catalog = in.mode == QXViewerCardMode::Catalog;
        ASSERT_EQ(catalog ? l.modules.size() : l.rows.size(), c.listed);
        if (c.listed > 0) {
            expectRect(catalog ? l.modules.front() : l.rows.front().control, c.firstListed, "first listed");
            expectRect(catalog ? l.modules.back() : l.rows.back().control, c.lastListed, "last listed");
            if (!catalog) {
                expectRect(l.rows.front().reset, c.firstReset, "first reset");
                expectRect(l.rows.back().reset, c.lastReset, "last reset");
            }
        }
        expectRect(l.graphMode, c.graphMode, "graph mode");
        expectRect(l.previous, c.previous, "previous");
        expectRect(l.next, c.next, "next");
        // The place is kept as fractions of the viewport, the same at either scale.
        EXPECT_DOUBLE_EQ(l.position.x, (l.panel.minX() - in.viewport.minX()) / in.viewport.width());
        EXPECT_DOUBLE_EQ(l.position.y, (l.panel.minY() - in.viewport.minY()) / in.viewport.height());
    }
}

TEST(QXViewerLayout, CardEdges) {
    // Collapsed: the header and its close button only, the card as tall as the header.
    QXViewerCardInput closed = cardInput({0, 0, 640, 360}, 1, 7, 0, QXViewerCardMode::Rows, false, true);
    closed.open = false;
    const QXViewerCardLayout c = QXViewerCardLayoutFor(closed);
    expectRect(c.panel, {8, 8, 300, 30}, "closed panel");
    expectRect(c.close, {278, 11, 26, 24}, "closed close");
    expectRect(c.catalog, {}, "closed catalog");
    expectRect(c.graphMode, {}, "closed graph mode");
    EXPECT_TRUE(c.rows.empty());

    // A removed node lays out no rows and no pager; exactly one page of rows has no
    // pager either; a page past the last is limited to it.
    QXViewerCardInput removed = cardInput({0, 0, 640, 360}, 1, 7, 0, QXViewerCardMode::Rows, false, false);
    removed.current = false;
    const QXViewerCardLayout r = QXViewerCardLayoutFor(removed);
    EXPECT_TRUE(r.rows.empty());
    expectRect(r.previous, {}, "removed previous");
    QXViewerCardInput full = cardInput({0, 0, 640, 360}, 1, 5, 0, QXViewerCardMode::Rows, false, false);
    full.page = 3;
    const QXViewerCardLayout f = QXViewerCardLayoutFor(full);
    EXPECT_EQ(f.page, 0);
    EXPECT_EQ(f.rows.size(), 5u);
    expectRect(f.next, {}, "one page next");

    // A viewport too short for a row still pages one at a time.
    const QXViewerCardLayout s =
        QXViewerCardLayoutFor(cardInput({0, 0, 640, 120}, 1, 3, 0, QXViewerCardMode::Rows, false, false));
    EXPECT_EQ(s.capacity, 1);
    EXPECT_EQ(s.catalogCapacity, 1);
    EXPECT_EQ(s.rows.size(), 1u);
}

struct MarkCase {
    double scale;
    double halo, line, handleLine, handleHit, penNodeHit, markHit, stampTarget;
    ns::Rect handle, levelEnd, stampSource;
};

TEST(QXViewerLayout, OnScreenControlMarksAtOneAndTwoTimes) {
    const ns::Point centre{100, 50};
    const std::vector<MarkCase> cases = {
        {1, 3.5, 1.5, 1, 9, 10, 12, 2, {96, 46, 8, 8}, {95, 45, 10, 10}, {92, 42, 16, 16}},
        {2, 7, 3, 2, 18, 20, 24, 4, {92, 42, 16, 16}, {90, 40, 20, 20}, {84, 34, 32, 32}},
    };
    for (const MarkCase& c : cases) {
        SCOPED_TRACE(c.scale);
        const QXOSCMetrics m = QXOSCMetricsForScale(c.scale);
        EXPECT_DOUBLE_EQ(m.haloWidth, c.halo);
        EXPECT_DOUBLE_EQ(m.lineWidth, c.line);
        EXPECT_DOUBLE_EQ(m.handleRimWidth, 1);  // the rim stays one point at every scale
        EXPECT_DOUBLE_EQ(m.handleLineWidth, c.handleLine);
        EXPECT_DOUBLE_EQ(m.handleHitRadius, c.handleHit);
        EXPECT_DOUBLE_EQ(m.penNodeHitRadius, c.penNodeHit);
        EXPECT_DOUBLE_EQ(m.markHitRadius, c.markHit);
        EXPECT_DOUBLE_EQ(m.stampTargetWidth, c.stampTarget);
        expectRect(QXOSCCircleFrame(centre, m.handleDiameter / 2), c.handle, "handle");
        expectRect(QXOSCCircleFrame(centre, m.levelEndRadius), c.levelEnd, "level end");
        expectRect(QXOSCCircleFrame(centre, m.stampSourceRadius), c.stampSource, "stamp source");
    }
}

// The level panel's rotation: signed, and a zero (of either sign, or one that rounds
// to it) without a sign.
TEST(QXViewerLayout, LevelRotationTextSignsAllButZero) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.00°"}, {-0.0, "0.00°"}, {-0.004, "0.00°"}, {0.004, "0.00°"},
        {5.729, "+5.73°"}, {-5.729, "-5.73°"}, {-0.006, "-0.01°"}, {90, "+90.00°"},
    };
    for (const auto& [degrees, text] : cases) EXPECT_EQ(QXLevelRotationText(degrees), text) << degrees;
}

}  // namespace qx_viewer_layout_test
