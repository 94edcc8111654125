// SPDX-License-Identifier: Apache-2.0
// The workspace window's layout arithmetic: stored fractions, the header, the three
// columns at several window widths, the divider limits, the tool pane, the editor and
// mask panes, the assignment columns, the scope grid and a row's cell. Expected frames
// are worked out by hand from the rules, not copied from the code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "workspace/QXWorkspaceLayout.h"

namespace {

using ns::Rect;

TEST(QXWorkspaceLayout, StoredFractionsOutsideTheirBoundsReadAsTheDefault) {
    struct Case {
        double stored, lo, hi, fallback, expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {0, 0.12, 0.40, 0.18, 0.18},      // a missing key reads as 0
        {0.12, 0.12, 0.40, 0.18, 0.12},   // both bounds are inside
        {0.40, 0.12, 0.40, 0.18, 0.40},
        {0.41, 0.12, 0.40, 0.18, 0.18},
        {nan, 0.15, 0.45, 0.27, 0.27},
        {0.3, 0.15, 0.45, 0.27, 0.3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QXWorkspaceStoredFraction(c.stored, c.lo, c.hi, c.fallback), c.expected) << c.stored;
    // Writes clamp instead.
    EXPECT_EQ(QXWorkspaceClampFraction(0.9, 0.12, 0.40), 0.40);
    EXPECT_EQ(QXWorkspaceClampFraction(0.01, 0.15, 0.45), 0.15);
}

TEST(QXWorkspaceLayout, HeaderPlacesToolbarSizeToggleCloseAndSplit) {
    const QXWorkspaceHeaderFrames f = QXWorkspaceHeaderLayout(1120, 360);
    EXPECT_EQ(f.toolbarScroll, Rect(6, 3, 1042, 30));
    EXPECT_EQ(f.sizeMode, Rect(1052, 3, 26, 27));
    EXPECT_EQ(f.close, Rect(1086, 3, 26, 27));
    EXPECT_EQ(f.split, Rect(0, 36, 1120, 324));
    // A degenerate root keeps every size positive and nothing left of zero.
    const QXWorkspaceHeaderFrames tiny = QXWorkspaceHeaderLayout(20, 10);
    EXPECT_EQ(tiny.toolbarScroll, Rect(6, 3, 1, 30));
    EXPECT_EQ(tiny.sizeMode, Rect(0, 3, 26, 27));
    EXPECT_EQ(tiny.close, Rect(0, 3, 26, 27));
    EXPECT_EQ(tiny.split, Rect(0, 36, 20, 1));
}

TEST(QXWorkspaceLayout, ColumnsAtSeveralWindowWidths) {
    struct Case {
        double width, height, divider, split, scope;
        Rect tool, editor, scopes;
    };
    const Case cases[] = {
        // The minimum window: scope 240 (0.27·840 = 226.8 is raised), layer 174
        // (0.18·840 = 151.2 is raised), the editor takes the rest.
        {840, 264, 1, 0.18, 0.27, {0, 0, 174, 264}, {175, 0, 424, 264}, {600, 0, 240, 264}},
        // The strip's default: 0.27·1120 = 302.4, 0.18·1120 = 201.6.
        {1120, 324, 1, 0.18, 0.27, {0, 0, 201.6, 324}, {202.6, 0, 614, 324}, {817.6, 0, 302.4, 324}},
        // Expanded: the scope pane stops at 420, the layer list at 300.
        {2400, 1164, 1, 0.40, 0.45, {0, 0, 300, 1164}, {301, 0, 1678, 1164}, {1980, 0, 420, 1164}},
        // The layer list gives way to the editor's 322 before its own 174 floor.
        {700, 300, 1, 0.40, 0.15, {0, 0, 174, 300}, {175, 0, 284, 300}, {460, 0, 240, 300}},
    };
    for (const Case& c : cases) {
        const QXWorkspaceColumnFrames f = QXWorkspaceColumnLayout(c.width, c.height, c.divider, c.split, c.scope);
        EXPECT_NEAR(f.toolPane.width(), c.tool.width(), 1e-9) << c.width;
        EXPECT_EQ(f.toolPane.origin, c.tool.origin) << c.width;
        EXPECT_EQ(f.toolPane.height(), c.height) << c.width;
        EXPECT_NEAR(f.editorPane.minX(), c.editor.minX(), 1e-9) << c.width;
        EXPECT_NEAR(f.editorPane.width(), c.editor.width(), 1e-9) << c.width;
        EXPECT_NEAR(f.scopePane.minX(), c.scopes.minX(), 1e-9) << c.width;
        EXPECT_NEAR(f.scopePane.width(), c.scopes.width(), 1e-9) << c.width;
        EXPECT_EQ(f.scopePane.height(), c.height) << c.width;
        // The three columns and both dividers fill the split exactly.
        EXPECT_NEAR(f.scopePane.maxX(), c.width, 1e-9) << c.width;
    }
}

TEST(QXWorkspaceLayout, DividersKeepEveryColumnUsable) {
    // Split 1120 wide with the scope pane at 817.6 and the tool pane ending at 201.6.
    EXPECT_EQ(QXWorkspaceConstrainDivider(100, 0, 1120, 817.6, 201.6), 174);
    EXPECT_NEAR(QXWorkspaceConstrainDivider(600, 0, 1120, 817.6, 201.6), 497.6, 1e-9);
    EXPECT_EQ(QXWorkspaceConstrainDivider(300, 0, 1120, 817.6, 201.6), 300);
    EXPECT_EQ(QXWorkspaceConstrainDivider(1000, 1, 1120, 817.6, 201.6), 880);
    EXPECT_NEAR(QXWorkspaceConstrainDivider(400, 1, 1120, 817.6, 201.6), 521.6, 1e-9);
}

TEST(QXWorkspaceLayout, ToolEditorMaskAndScopePanes) {
    const QXWorkspaceToolPaneFrames tool = QXWorkspaceToolPaneLayout(201.6, 324);
    EXPECT_EQ(tool.layerScroll, Rect(0, 0, 201.6, 289));
    EXPECT_EQ(tool.addMask, Rect(6, 292, 201.6 - 76, 28));
    EXPECT_EQ(tool.deleteLayer, Rect(201.6 - 66, 292, 60, 28));
    // A narrow pane keeps the buttons apart: "＋ 蒙版" at least 80, "删除" from 92.
    const QXWorkspaceToolPaneFrames narrow = QXWorkspaceToolPaneLayout(120, 20);
    EXPECT_EQ(narrow.layerScroll, Rect(0, 0, 120, 1));
    EXPECT_EQ(narrow.addMask, Rect(6, 0, 80, 28));
    EXPECT_EQ(narrow.deleteLayer, Rect(92, 0, 60, 28));

    const QXWorkspaceEditorPaneFrames editor = QXWorkspaceEditorPaneLayout(614, 324);
    EXPECT_EQ(editor.selectionTitle, Rect(12, 5, 590, 22));
    EXPECT_EQ(editor.content, Rect(0, 29, 614, 295));

    struct MaskCase {
        double width;
        Rect mask, assignments;
    };
    const MaskCase masks[] = {
        {614, {0, 0, 614 - 152 - 8, 295}, {614 - 152, 0, 152, 295}},          // 0.23·614 = 141.2 → 152
        {760, {0, 0, 760 - 174.8 - 8, 295}, {760 - 174.8, 0, 174.8, 295}},    // 0.23·760
        {1678, {0, 0, 1678 - 188 - 8, 295}, {1678 - 188, 0, 188, 295}},       // capped at 188
    };
    for (const MaskCase& c : masks) {
        const QXWorkspaceMaskPaneFrames f = QXWorkspaceMaskPaneLayout(c.width, 295);
        EXPECT_NEAR(f.maskScroll.width(), c.mask.width(), 1e-9) << c.width;
        EXPECT_NEAR(f.assignmentScroll.minX(), c.assignments.minX(), 1e-9) << c.width;
        EXPECT_NEAR(f.assignmentScroll.width(), c.assignments.width(), 1e-9) << c.width;
        EXPECT_EQ(f.maskScroll.height(), 295);
    }

    // Scope pane 302 × 324: cells (302 − 16) / 2 = 143 wide, (324 − 34) / 2 = 145 high.
    const QXWorkspaceScopeFrames scope = QXWorkspaceScopeLayout(302, 324);
    EXPECT_EQ(scope.description, Rect(8, 3, 252, 19));
    EXPECT_EQ(scope.hostScopes, Rect(262, 1, 34, 21));
    EXPECT_EQ(scope.plots[0], Rect(6, 26, 143, 145));
    EXPECT_EQ(scope.plots[1], Rect(153, 26, 143, 145));
    EXPECT_EQ(scope.plots[2], Rect(6, 175, 143, 145));
    EXPECT_EQ(scope.plots[3], Rect(153, 175, 143, 145));
}

TEST(QXWorkspaceLayout, AssignmentsFlowIntoColumnsThatScrollSideways) {
    // 20 tool rows with room for 6 rows per column: (196 − 34) / 27 = 6, 4 columns.
    const QXWorkspaceAssignmentFrames f = QXWorkspaceAssignmentLayout(160, 196, 20);
    EXPECT_EQ(f.rowsPerColumn, 6);
    EXPECT_EQ(f.heading, Rect(8, 6, 144, 22));
    ASSERT_EQ(f.boxes.size(), 20u);
    EXPECT_EQ(f.boxes[0], Rect(8, 32, 144, 25));
    EXPECT_EQ(f.boxes[5], Rect(8, 167, 144, 25));
    EXPECT_EQ(f.boxes[6], Rect(168, 32, 144, 25));
    EXPECT_EQ(f.boxes[19], Rect(488, 59, 144, 25));
    EXPECT_EQ(f.list, (ns::Size{640, 196}));
    // A view too short for one row still shows one per column, at least 152 wide.
    const QXWorkspaceAssignmentFrames low = QXWorkspaceAssignmentLayout(100, 0, 2);
    EXPECT_EQ(low.rowsPerColumn, 1);
    EXPECT_EQ(low.boxes[1], Rect(160, 32, 136, 25));
    EXPECT_EQ(low.list, (ns::Size{304, 1}));
    // No checkbox: the list is one column wide.
    EXPECT_EQ(QXWorkspaceAssignmentLayout(200, 300, 0).list, (ns::Size{200, 300}));
}

TEST(QXWorkspaceLayout, ToolbarAndCellFrames) {
    EXPECT_EQ(QXWorkspaceToolbarButtonFrame(0), Rect(0, 0, 28, 27));
    EXPECT_EQ(QXWorkspaceToolbarButtonFrame(14), Rect(420, 0, 28, 27));
    EXPECT_EQ(QXWorkspaceToolbarFrame(15), Rect(0, 0, 450, 30));

    const QXWorkspaceCellFrames tool = QXWorkspaceCellLayout(201.6, true);
    EXPECT_EQ(tool.title, Rect(31, 4, 201.6 - 91, 20));
    EXPECT_EQ(tool.glyph, Rect(9, 7, 15, 15));
    EXPECT_EQ(tool.maskButton, Rect(201.6 - 55, 2, 24, 24));
    EXPECT_EQ(tool.bypass, Rect(201.6 - 29, 2, 24, 24));
    const QXWorkspaceCellFrames mask = QXWorkspaceCellLayout(201.6, false);
    EXPECT_EQ(mask.title, Rect(31, 4, 201.6 - 65, 20));
    // Every button stays inside the cell.
    for (double w : {174.0, 201.6, 300.0}) {
        const QXWorkspaceCellFrames f = QXWorkspaceCellLayout(w, true);
        EXPECT_LE(f.bypass.maxX(), w);
        EXPECT_LE(f.maskButton.maxX(), f.bypass.minX());
        EXPECT_LE(f.title.maxX(), f.maskButton.minX());
    }
}

}  // namespace
