// SPDX-License-Identifier: Apache-2.0
// The workspace window's layout arithmetic (see QXWorkspaceLayout.h).
#include "workspace/QXWorkspaceLayout.h"

#include <algorithm>
#include <cmath>

// Turns window and pane sizes into frames by plain arithmetic, without keeping state or touching a
// view. Fractions set the widths of the three columns, and further functions divide the inside of
// a pane, a toolbar or a cell. Minimums are applied last in most places, so a very small window
// gives overlapping or clipped parts rather than negative sizes. The limits 174, 240 and 320 occur
// both in the column layout and in the divider constraint and should be changed together.
double QXWorkspaceStoredFraction(double stored, double lo, double hi, double fallback) {
    // NaN fails both comparisons and falls back too.
    return stored >= lo && stored <= hi ? stored : fallback;
}

double QXWorkspaceClampFraction(double value, double lo, double hi) {
    // std::clamp does not turn NaN into a limit, so it is caught first. The caller must pass lo no
    // greater than hi.
    if (std::isnan(value)) return lo;
    return std::clamp(value, lo, hi);
}

QXWorkspaceHeaderFrames QXWorkspaceHeaderLayout(double width, double height) {
    QXWorkspaceHeaderFrames f;
    // At width 400 the toolbar spans 6 to 328, the size button 332 to 358 and the close button 366
    // to 392.
    f.toolbarScroll = {6, 3, std::max(width - 78, 1.0), 30};
    f.sizeMode = {std::max(width - 68, 0.0), 3, 26, 27};
    f.close = {std::max(width - 34, 0.0), 3, 26, 27};
    f.split = {0, QXWorkspaceHeaderHeight, width, std::max(height - QXWorkspaceHeaderHeight, 1.0)};
    return f;
}

QXWorkspaceColumnFrames QXWorkspaceColumnLayout(double width, double height, double divider, double splitFraction,
                                                double scopeFraction) {
    // The scope pane keeps 240 … 420; the layer list 174 … 300 and never squeezes the
    // editor below 322 (320 plus the dividers' share).
    const double S = std::max(std::min(width * scopeFraction, 420.0), 240.0);
    // The floor of 174 is applied last and wins over the other limits. With width 1000, fractions
    // 0.2 and 0.3 and a divider of 1, S is 300, L is 200 and E is 498.
    const double L = std::max(std::min(std::min(width - S - 322, 300.0), width * splitFraction), 174.0);
    const double E = std::max(width - L - S - 2 * divider, 1.0);
    QXWorkspaceColumnFrames f;
    f.toolPane = {0, 0, L, height};
    f.editorPane = {L + divider, 0, E, height};
    f.scopePane = {L + E + 2 * divider, 0, S, height};
    return f;
}

double QXWorkspaceConstrainDivider(double proposed, std::int64_t dividerIndex, double splitWidth,
                                   double scopePaneX, double toolPaneMaxX) {
    // Index 0 is the divider right of the layer list; any other index is treated as the one left
    // of the scopes. With the scope pane at 700, a proposed 500 becomes 380. The lower limit wins
    // if the two cross.
    if (dividerIndex == 0) return std::max(std::min(proposed, scopePaneX - 320), 174.0);
    return std::max(std::min(proposed, splitWidth - 240), toolPaneMaxX + 320);
}

QXWorkspaceToolPaneFrames QXWorkspaceToolPaneLayout(double width, double height) {
    QXWorkspaceToolPaneFrames f;
    f.layerScroll = {0, 0, width, std::max(height - 35, 1.0)};
    // The floors keep the buttons apart in a narrow pane: the first then ends at 6 + 80 = 86 and
    // the second starts at 92.
    f.addMask = {6, std::max(height - 32, 0.0), std::max(width - 76, 80.0), 28};
    f.deleteLayer = {std::max(width - 66, 92.0), std::max(height - 32, 0.0), 60, 28};
    return f;
}

QXWorkspaceEditorPaneFrames QXWorkspaceEditorPaneLayout(double width, double height) {
    QXWorkspaceEditorPaneFrames f;
    f.selectionTitle = {12, 5, std::max(width - 24, 1.0), 22};
    f.content = {0, 29, width, std::max(height - 29, 1.0)};
    return f;
}

QXWorkspaceMaskPaneFrames QXWorkspaceMaskPaneLayout(double width, double height) {
    // The list takes 23 % of the width within 152 to 188: at width 700 it gets 161, and the masks
    // get 531 after the gap of 8.
    const double A = std::min(std::max(width * 0.23, 152.0), 188.0);
    QXWorkspaceMaskPaneFrames f;
    f.assignmentScroll = {width - A, 0, A, height};
    f.maskScroll = {0, 0, std::max(width - A - 8, 1.0), height};
    return f;
}

QXWorkspaceAssignmentFrames QXWorkspaceAssignmentLayout(double width, double height, std::size_t count) {
    const double h = std::max(height, 1.0);
    const double c = std::max(width, 152.0);
    // Rows per column, the quotient truncated towards zero (it may be negative on a
    // very short view before the floor of one applies).
    const auto n = std::max<std::int64_t>(static_cast<std::int64_t>((h - 34) / 27), 1);
    QXWorkspaceAssignmentFrames f;
    f.rowsPerColumn = n;
    f.heading = {8, 6, c - 16, 22};
    f.boxes.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto i = static_cast<std::int64_t>(k);
        // Boxes fill a column downwards before the next begins. At height 200 there are 6 rows, so
        // the seventh box (k = 6) starts the second column at y 32.
        f.boxes.push_back({8 + static_cast<double>(i / n) * c, 32 + static_cast<double>(i % n) * 27, c - 16, 25});
    }
    // Rounds up: 7 boxes in rows of 6 need 2 columns. No boxes give 0 columns, and the maximum
    // below still keeps the list one column wide.
    const auto columns = (static_cast<std::int64_t>(count) + n - 1) / n;
    f.list = {std::max(c, c * static_cast<double>(columns)), h};
    return f;
}

QXWorkspaceScopeFrames QXWorkspaceScopeLayout(double width, double height) {
    QXWorkspaceScopeFrames f;
    f.description = {8, 3, std::max(width - 50, 1.0), 19};
    f.hostScopes = {width - 40, 1, 34, 21};
    // The plots form a two by two grid with gaps of 4. A 416 by 234 pane gives plots of 200 by 100
    // at x 6 and 210, y 26 and 130.
    const double w = std::max((width - 12 - 4) / 2, 1.0);
    const double h = std::max((height - 30 - 4) / 2, 1.0);
    for (int i = 0; i < 4; ++i)
        f.plots[i] = {6 + (i % 2) * (w + 4), 26 + (i / 2) * (h + 4), w, h};
    return f;
}

ns::Rect QXWorkspaceToolbarButtonFrame(std::size_t index) {
    return {QXWorkspaceToolbarPitch * static_cast<double>(index), 0, 28, 27};
}

ns::Rect QXWorkspaceToolbarFrame(std::size_t count) {
    return {0, 0, QXWorkspaceToolbarPitch * static_cast<double>(count), 30};
}

QXWorkspaceCellFrames QXWorkspaceCellLayout(double width, bool hasMaskButton) {
    QXWorkspaceCellFrames f;
    // The title stops 5 short of the first button: at width 200 it ends at 140 before the mask
    // button at 145, or at 166 before the bypass at 171. The mask button's frame is filled in
    // either way.
    f.title = {31, 4, std::max(width - (hasMaskButton ? 91 : 65), 1.0), 20};
    f.glyph = {9, 7, 15, 15};
    f.maskButton = {std::max(width - 55, 0.0), 2, 24, 24};
    f.bypass = {std::max(width - 29, 0.0), 2, 24, 24};
    return f;
}
