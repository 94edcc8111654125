// SPDX-License-Identifier: Apache-2.0
// QXInspectorLayout: the arithmetic of the inspector's manual layout as pure
// functions of sizes, so that every frame can be checked without views. All frames
// are in flipped coordinates (y grows downwards) and in points, never rounded. The
// inspector (QXInspector) applies them on every layout pass.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "appkit/NSGeometry.h"

namespace qx {

// The inspector's own measures for a bounds size: W = max(width, 280), H = height,
// narrow below 320 points, and the header height T (212 narrow, 178 wide).
struct QXInspectorMetrics {
    double width = 0;   // W
    double height = 0;  // H
    bool narrow = false;
    double headerHeight = 0;  // T
};
QXInspectorMetrics QXInspectorMetricsForBounds(ns::Size bounds);

// The header of the standalone inspector at width W (and height H for the first
// placement of the scroll view, resized again by the viewport).
struct QXInspectorHeaderLayout {
    ns::Rect brand;
    ns::Rect subtitle;
    bool subtitleHidden = false;  // W < 380
    std::array<ns::Rect, 2> themeButtons;
    ns::Rect resetAll;
    ns::Rect websiteLink;
    std::array<ns::Rect, 4> actions;  // save, load, export, colour settings
    ns::Rect workspaceButton;
    ns::Rect addModule;
    ns::Rect mosaicButton;
    ns::Rect scrollView;
};
QXInspectorHeaderLayout QXLayoutInspectorHeader(const QXInspectorMetrics& metrics);

// The card measures for a content width: U = max(content − 32, 244); the card's
// header area A (69 below a card width of 300, else 43) and the y of its tool buttons
// B (38, else 10).
struct QXCardMetrics {
    double cardWidth = 0;   // U
    double headerArea = 0;  // A
    double buttonsY = 0;    // B
};
QXCardMetrics QXCardMetricsForContentWidth(double contentWidth);

// The fixed controls of a card. The look card's "+" takes the next slot of the tool
// buttons' row (under the rows it would lie over the last strength row's reset), and
// on a wide card its title has that much less room.
struct QXCardChromeLayout {
    ns::Rect enabled;
    ns::Rect header;
    ns::Rect reset;
    ns::Rect repeatButton;
    ns::Rect removeButton;
    ns::Rect maskButton;
    ns::Rect maskBadge;
    ns::Rect add;  // the look card's "+"
};
// titleWidth is the header title's width in the bold system font of 12 points;
// `withAdd` for the look card.
QXCardChromeLayout QXLayoutCardChrome(const QXCardMetrics& card, double titleWidth, bool withAdd);

// The height of a card whose shown rows are Q high, with the rows starting at D.
double QXCardHeight(double rowsHeight, double rowsTop);

// One card of the stack: whether it takes no space (its base tool is removed), and
// the sum of its shown rows' heights (0 when folded).
struct QXStackCard {
    bool removed = false;
    double rowsHeight = 0;
};
struct QXCardStackLayout {
    std::vector<ns::Rect> frames;  // a removed card keeps an empty frame
    double bottom = 0;             // the running y after the last card
};
// Cards from y = top, each (16, y, U, height), with `gap` points after each.
QXCardStackLayout QXLayoutCardStack(double top, const QXCardMetrics& card, double rowsTop,
                                    std::span<const QXStackCard> cards, double gap = 12);

// The rows of a card: each shown row h high at (12, D, U − 24, h − 1), D growing by
// h. Hidden rows (height < 0 in `heights`) get no frame.
std::vector<ns::Rect> QXLayoutCardRows(double cardWidth, double rowsTop, std::span<const double> heights);

// The controls inside a parameter row R wide.
struct QXRowControlsLayout {
    ns::Rect itemEnabled;
    ns::Rect label;
    ns::Rect reset;
    ns::Rect toggle;
    ns::Rect popup;
    ns::Rect slider;
    ns::Rect field;
};
QXRowControlsLayout QXLayoutRowControls(double rowWidth, bool hasItemEnabled);

// The controls inside a LUT row R wide.
struct QXAssetRowLayout {
    ns::Rect eye;
    ns::Rect browse;
    ns::Rect label;
    ns::Rect choose;
    ns::Rect folder;
    ns::Rect remove;
};
QXAssetRowLayout QXLayoutAssetRow(double rowWidth, bool hasEye);

// n buttons side by side in a row R wide: each (R − (4n − 4)) / max(n, 1) wide.
std::vector<ns::Rect> QXLayoutButtonStrip(double rowWidth, std::size_t count);
// A workspace editor's look card with its recent-LUT strip, for the card's content
// height Hc, width Wc and n shown rows: J rows per column of K columns F wide, the
// strip below them, and the right edge E of the arranged content.
struct QXLookRecentLayout {
    std::vector<ns::Rect> rows;
    ns::Rect recent;
    double right = 0;  // E
};
QXLookRecentLayout QXLayoutLookWithRecentStrip(double contentHeight, double contentWidth, std::size_t rowCount);

// The nine HSL swatches in a row R wide.
std::array<ns::Rect, 9> QXLayoutSwatches(double rowWidth);

// The scroll viewport of the standalone inspector: the cap M (the maximum viewport
// height when above 0, else T + stack), the viewport V = min(max(stack, 12),
// max(min(H, M) − T, 12)), the scroll view (0, T, W, V), the vertical scroller shown
// exactly when the stack is taller than V by more than 0.5, and the clip view's y
// clamped to 0 .. max(stack − V, 0).
struct QXViewportLayout {
    double viewportHeight = 0;
    ns::Rect scrollView;
    bool showsVerticalScroller = false;
    double clipY = 0;
};
QXViewportLayout QXLayoutInspectorViewport(const QXInspectorMetrics& metrics, double stackHeight,
                                           double maximumViewportHeight, double clipY);

}  // namespace qx
