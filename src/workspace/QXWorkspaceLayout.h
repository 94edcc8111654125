// SPDX-License-Identifier: Apache-2.0
// The workspace window's layout arithmetic as pure functions: the header row, the
// split view's three columns and their dividers, the tool pane, the editor pane, the
// mask pane and its assignment list, the scope pane's 2 × 2 grid, the toolbar and a
// layer row's cell. All frames are in flipped coordinates (origin top-left) of the
// view that holds them. The workspace and its tests both call these; nothing here
// touches a view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "appkit/NSGeometry.h"

// Stored split fractions: bounds and defaults.
inline constexpr double QXWorkspaceMinimumLayerFraction = 0.12;
inline constexpr double QXWorkspaceMaximumLayerFraction = 0.40;
inline constexpr double QXWorkspaceDefaultLayerFraction = 0.18;
inline constexpr double QXWorkspaceMinimumScopeFraction = 0.15;
inline constexpr double QXWorkspaceMaximumScopeFraction = 0.45;
inline constexpr double QXWorkspaceDefaultScopeFraction = 0.27;

// The host window's limits: minimum 840 × 300; maximum 1440 × 360 as a strip,
// 2400 × 1200 expanded; 1120 × 360 for hosts with only the first interface.
inline constexpr ns::Size QXWorkspaceMinimumSize{840, 300};
inline constexpr ns::Size QXWorkspaceStripMaximumSize{1440, 360};
inline constexpr ns::Size QXWorkspaceExpandedMaximumSize{2400, 1200};
inline constexpr ns::Size QXWorkspaceFixedSize{1120, 360};
// The root's frame before it is attached.
inline constexpr ns::Rect QXWorkspaceInitialFrame{0, 0, 1120, 360};

inline constexpr double QXWorkspaceRowHeight = 28;
inline constexpr double QXWorkspaceHeaderHeight = 36;
// Width of one toolbar button's slot and the button's size.
inline constexpr double QXWorkspaceToolbarPitch = 30;
// The mask editor's least width before it reports its own.
inline constexpr double QXWorkspaceMaskEditorMinimumWidth = 536;

// A stored fraction read back: a value outside [lo, hi] (a missing key reads as 0, NaN
// too) becomes the default.
double QXWorkspaceStoredFraction(double stored, double lo, double hi, double fallback);
// A fraction about to be stored: clamped to [lo, hi].
double QXWorkspaceClampFraction(double value, double lo, double hi);

// The header row and the split view in the root of width W and height H.
struct QXWorkspaceHeaderFrames {
    ns::Rect toolbarScroll, sizeMode, close, split;
    friend bool operator==(const QXWorkspaceHeaderFrames&, const QXWorkspaceHeaderFrames&) = default;
};
QXWorkspaceHeaderFrames QXWorkspaceHeaderLayout(double width, double height);

// The three columns in the split view of width W and height H with divider
// thickness d.
struct QXWorkspaceColumnFrames {
    ns::Rect toolPane, editorPane, scopePane;
    friend bool operator==(const QXWorkspaceColumnFrames&, const QXWorkspaceColumnFrames&) = default;
};
QXWorkspaceColumnFrames QXWorkspaceColumnLayout(double width, double height, double divider, double splitFraction,
                                                double scopeFraction);

// A divider the user drags: the first keeps the editor at least 320 wide and the
// layer list at least 174; the second keeps the scope pane at least 240 and the
// editor at least 320.
double QXWorkspaceConstrainDivider(double proposed, std::int64_t dividerIndex, double splitWidth,
                                   double scopePaneX, double toolPaneMaxX);

// The tool pane of width L and height H: the layer list's scroll view and the two
// buttons under it.
struct QXWorkspaceToolPaneFrames {
    ns::Rect layerScroll, addMask, deleteLayer;
    friend bool operator==(const QXWorkspaceToolPaneFrames&, const QXWorkspaceToolPaneFrames&) = default;
};
QXWorkspaceToolPaneFrames QXWorkspaceToolPaneLayout(double width, double height);

// The editor pane of width E and height H: the selection title and the content area
// shared by the tool editor, the mask pane and the LUT pane.
struct QXWorkspaceEditorPaneFrames {
    ns::Rect selectionTitle, content;
    friend bool operator==(const QXWorkspaceEditorPaneFrames&, const QXWorkspaceEditorPaneFrames&) = default;
};
QXWorkspaceEditorPaneFrames QXWorkspaceEditorPaneLayout(double width, double height);

// The mask pane of width E and height H: the mask editor's scroll view on the left,
// the assignment list's on the right (0.23 of the width, within 152 … 188).
struct QXWorkspaceMaskPaneFrames {
    ns::Rect maskScroll, assignmentScroll;
    friend bool operator==(const QXWorkspaceMaskPaneFrames&, const QXWorkspaceMaskPaneFrames&) = default;
};
QXWorkspaceMaskPaneFrames QXWorkspaceMaskPaneLayout(double width, double height);

// The assignment list in a scroll view of content width w and height h with `count`
// checkboxes: a heading, the checkboxes in columns top-down then left to right, and
// the list's own size (wider than the view when the columns overflow).
struct QXWorkspaceAssignmentFrames {
    ns::Rect heading;
    std::vector<ns::Rect> boxes;
    ns::Size list;
    std::int64_t rowsPerColumn = 1;
    friend bool operator==(const QXWorkspaceAssignmentFrames&, const QXWorkspaceAssignmentFrames&) = default;
};
QXWorkspaceAssignmentFrames QXWorkspaceAssignmentLayout(double width, double height, std::size_t count);

// The scope pane of width SW and height SH: caption, host-scopes button and the four
// plots (modes 0, 1 on the top row, 2, 3 below).
struct QXWorkspaceScopeFrames {
    ns::Rect description, hostScopes;
    ns::Rect plots[4];
    friend bool operator==(const QXWorkspaceScopeFrames&, const QXWorkspaceScopeFrames&) = default;
};
QXWorkspaceScopeFrames QXWorkspaceScopeLayout(double width, double height);

// The toolbar button of index i, and the toolbar's frame for n buttons.
ns::Rect QXWorkspaceToolbarButtonFrame(std::size_t index);
ns::Rect QXWorkspaceToolbarFrame(std::size_t count);

// A layer row's cell of width w: title, glyph, the mask button (tool rows only) and
// the bypass button.
struct QXWorkspaceCellFrames {
    ns::Rect title, glyph, maskButton, bypass;
    friend bool operator==(const QXWorkspaceCellFrames&, const QXWorkspaceCellFrames&) = default;
};
QXWorkspaceCellFrames QXWorkspaceCellLayout(double width, bool hasMaskButton);
