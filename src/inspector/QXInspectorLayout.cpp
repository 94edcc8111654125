// SPDX-License-Identifier: Apache-2.0
// The inspector's layout arithmetic.
#include "inspector/QXInspectorLayout.h"

#include <algorithm>
#include <cmath>

namespace qx {

// The width is raised to 280 before the narrow test, so a view still at zero width gets a narrow
// layout rather than negative frames. The height is passed on as it is, and later steps clamp what
// they derive from it.
QXInspectorMetrics QXInspectorMetricsForBounds(ns::Size bounds) {
    QXInspectorMetrics m;
    m.width = std::max(bounds.width, 280.0);
    m.height = bounds.height;
    m.narrow = m.width < 320;
    // The 34 extra points are the second row of action buttons. Rows further down are placed from
    // the header's bottom edge, so they move down with it.
    m.headerHeight = m.narrow ? 212 : 178;
    return m;
}

QXInspectorHeaderLayout QXLayoutInspectorHeader(const QXInspectorMetrics& m) {
    const double W = m.width;
    const double T = m.headerHeight;
    QXInspectorHeaderLayout h;
    h.brand = {16, 14, 112, 26};
    h.subtitle = {130, 21, 40, 13};
    h.subtitleHidden = W < 380;
    for (int i = 0; i < 2; ++i) h.themeButtons[i] = {W - 130 + 47.0 * i, 16, 44, 25};
    h.resetAll = {W - 33, 16, 23, 24};
    h.websiteLink = {16, 41, W - 32, 20};
    // Two columns of two rows when narrow, one row of four otherwise.
    const int columns = m.narrow ? 2 : 4;
    // Sixteen points of margin on each side and 7 between buttons: width 360 gives (360 - 32 - 21)
    // / 4 = 76.75, width 280 gives (280 - 32 - 7) / 2 = 120.5.
    const double b = (W - 32 - 7.0 * (columns - 1)) / columns;
    for (int i = 0; i < 4; ++i) {
        const int column = m.narrow ? i % 2 : i;
        const double y = m.narrow ? 74 + 34.0 * (i / 2) : 74;
        h.actions[i] = {16 + (b + 7) * column, y, b, 27};
    }
    h.workspaceButton = {16, T - 70, W - 32, 27};
    h.addModule = {16, T - 36, W - 145, 27};
    h.mosaicButton = {W - 122, T - 36, 106, 27};
    h.scrollView = {0, T, W, std::max(m.height - T, 0.0)};
    return h;
}

QXCardMetrics QXCardMetricsForContentWidth(double contentWidth) {
    QXCardMetrics c;
    c.cardWidth = std::max(contentWidth - 32, 244.0);
    const bool narrowCard = c.cardWidth < 300;
    // A narrow card's buttons run from y 38 to 62, so its rows have to start lower.
    c.headerArea = narrowCard ? 69 : 43;
    c.buttonsY = narrowCard ? 38 : 10;
    return c;
}

QXCardChromeLayout QXLayoutCardChrome(const QXCardMetrics& card, double titleWidth, bool withAdd) {
    const double U = card.cardWidth;
    const double B = card.buttonsY;
    QXCardChromeLayout c;
    c.enabled = {12, 12, 20, 20};
    // A narrow card puts its tool buttons under the title, so the title may run wider.
    const double room = U < 300 ? U - 60 : U - 171 - (withAdd ? 28 : 0);
    // The available room wins over the 94-point minimum, keeping the title clear of the buttons. A
    // card 328 wide has 157 points, so the title ends by x 199 and the mask button starts at 210;
    // with the add button it has 129.
    c.header = {42, 8, std::min(room, std::max(titleWidth + 36, 94.0)), 28};
    c.reset = {U - 34, B, 24, 24};
    c.repeatButton = {U - 62, B, 24, 24};
    c.removeButton = {U - 90, B, 24, 24};
    c.maskButton = {U - 118, B, 24, 24};
    c.maskBadge = {U - 111, B - 7, 18, 16};
    // Centred in the slot left of the mask button. Below the rows, as the look list's
    // last line, it covered the reset of the last strength row and took its clicks.
    c.add = {U - 144, B, 20, 24};
    return c;
}

// Without row height the card is just its header area; otherwise 8 points of padding follow the
// rows.
double QXCardHeight(double rowsHeight, double rowsTop) { return (rowsHeight > 0 ? rowsHeight + 8 : 0) + rowsTop; }

QXCardStackLayout QXLayoutCardStack(double top, const QXCardMetrics& card, double rowsTop,
                                    std::span<const QXStackCard> cards, double gap) {
    QXCardStackLayout stack;
    double y = top;
    for (const QXStackCard& c : cards) {
        if (c.removed) {
            // An empty frame keeps frames and cards index for index; a removed card takes neither
            // height nor gap.
            stack.frames.push_back({});
            continue;
        }
        const ns::Rect frame{16, y, card.cardWidth, QXCardHeight(c.rowsHeight, rowsTop)};
        stack.frames.push_back(frame);
        y += frame.size.height + gap;
    }
    // The bottom includes the gap after the last card: top 12, gap 8 and heights 43 and 119 give y
    // 12 and 63, bottom 190.
    stack.bottom = y;
    return stack;
}

std::vector<ns::Rect> QXLayoutCardRows(double cardWidth, double rowsTop, std::span<const double> heights) {
    std::vector<ns::Rect> frames;
    double D = rowsTop;
    for (double h : heights) {
        // A negative height marks a hidden row, which gets an empty frame and leaves the next
        // row's position unchanged.
        if (h < 0) {
            frames.push_back({});
            continue;
        }
        // The frame is one point shorter than the step, which separates neighbouring rows.
        frames.push_back({12, D, cardWidth - 24, h - 1});
        D += h;
    }
    return frames;
}

QXRowControlsLayout QXLayoutRowControls(double R, bool hasItemEnabled) {
    const double Lw = std::min(std::max(0.34 * R, 77.0), 103.0);
    // The switch's 20 points come out of the label, whose right edge stays at Lw + 2, so controls
    // line up across rows with and without a switch.
    const double I = hasItemEnabled ? 20 : 0;
    QXRowControlsLayout r;
    r.itemEnabled = {0, 6, 18, 18};
    r.label = {I + 2, 7, Lw - I, 18};
    r.reset = {R - 23, 4, 22, 24};
    r.toggle = {Lw + 8, 5, 45, 22};
    r.popup = {Lw + 7, 3, R - Lw - 34, 25};
    // At R = 304 the label column is 103, so the slider spans 110 to 217, ahead of the field at
    // 223.
    r.slider = {Lw + 7, 7, std::max(R - Lw - 94, 25.0), 18};
    r.field = {R - 81, 4, 54, 24};
    return r;
}

QXAssetRowLayout QXLayoutAssetRow(double R, bool hasEye) {
    QXAssetRowLayout r;
    r.eye = {0, 5, 18, 20};
    r.browse = {hasEye ? 20.0 : 0.0, 4, 20, 24};
    // The label holds a whole slot title ("风格 LUT 5" is 58 points in the 11-point
    // medium font); at 51 points the four titles beside an eye all read "风格 L…".
    // The menu button starts that much later and keeps its right end.
    r.label = hasEye ? ns::Rect{43, 7, 58, 18} : ns::Rect{25, 7, 76, 18};
    // Ends 4 points before the folder button until the 65-point minimum applies, below R = 224.
    r.choose = {104, 3, std::max(R - 159, 65.0), 26};
    r.folder = {R - 51, 4, 24, 24};
    r.remove = {R - 23, 4, 22, 24};
    return r;
}

std::vector<ns::Rect> QXLayoutButtonStrip(double R, std::size_t count) {
    const double n = static_cast<double>(count);
    // The lower bound of 1 avoids dividing by zero for an empty strip. Four buttons in 304 points
    // are 73 wide, 77 apart.
    const double w = (R - (4 * n - 4)) / std::max(n, 1.0);
    std::vector<ns::Rect> frames;
    for (std::size_t k = 0; k < count; ++k) frames.push_back({static_cast<double>(k) * (w + 4), 3, w, 25});
    return frames;
}

std::array<ns::Rect, 9> QXLayoutSwatches(double R) {
    std::array<ns::Rect, 9> frames;
    for (int k = 0; k < 9; ++k) frames[k] = {k * R / 9, 1, R / 9 - 1, 27};
    return frames;
}

QXViewportLayout QXLayoutInspectorViewport(const QXInspectorMetrics& m, double stackHeight,
                                           double maximumViewportHeight, double clipY) {
    const double T = m.headerHeight;
    // The maximum counts the header too; zero or less means no limit beyond the stack's own
    // height.
    const double M = maximumViewportHeight > 0 ? maximumViewportHeight : T + stackHeight;
    QXViewportLayout v;
    v.viewportHeight = std::min(std::max(stackHeight, 12.0), std::max(std::min(m.height, M) - T, 12.0));
    v.scrollView = {0, T, m.width, v.viewportHeight};
    // The half point of tolerance keeps rounding from showing a scroller when the stack fits.
    v.showsVerticalScroller = stackHeight > v.viewportHeight + 0.5;
    // Pulls the scroll position back when the stack has shrunk. The inner maximum keeps the upper
    // bound from falling below zero, which std::clamp requires.
    v.clipY = std::clamp(clipY, 0.0, std::max(stackHeight - v.viewportHeight, 0.0));
    return v;
}

QXLookRecentLayout QXLayoutLookWithRecentStrip(double contentHeight, double contentWidth, std::size_t rowCount) {
    const double n = static_cast<double>(rowCount);
    // Rows per column, after keeping 140 points for the recent strip and its gap. Height 480 gives
    // 10, so 14 rows need two columns.
    const double J = std::max(std::floor(std::max(contentHeight - 140, 68.0) / 34), 2.0);
    const double K = std::max(std::ceil(n / J), 1.0);
    // The 280-point minimum can make the columns wider together than the content; `right` reports
    // the real extent.
    const double F = std::max((contentWidth - 16 * (K - 1)) / K, 280.0);
    QXLookRecentLayout out;
    out.rows.reserve(rowCount);
    for (std::size_t k = 0; k < rowCount; ++k) {
        const double column = std::floor(static_cast<double>(k) / J);
        const double line = static_cast<double>(k) - column * J;
        out.rows.push_back({12 + column * (F + 16), line * 34, F, 33});
    }
    const double width = K * F + 16 * (K - 1);
    const double Y = std::min(J, n) * 34 + 12;
    out.recent = {12, Y, width, std::max(contentHeight - Y, 70.0)};
    out.right = width + 12;
    return out;
}

}  // namespace qx
