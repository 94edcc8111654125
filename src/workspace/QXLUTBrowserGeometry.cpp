// SPDX-License-Identifier: Apache-2.0
// The LUT browser's layout arithmetic (see the header).
#include "workspace/QXLUTBrowserGeometry.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSWindow.h"

namespace {

// Turns stored settings, view sizes and scroll positions into checked values, frames and index
// ranges. Stored values are screened first, with fallbacks for unusable ones, and the layout
// functions then place controls for a given size. For the grid, QXLUTBrowserGridGeometry must run
// first: tile frames, document height and visible entries are all worked out from its result.
// Those three share a row pitch of tile height plus 10, and the frames and visible range share a
// top margin of 8, so these numbers must change together.
bool finiteRect(const ns::Rect& r) {
    return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
           std::isfinite(r.size.height);
}

std::optional<double> storedNumber(const ns::Value& stored) {
    if (stored.isNumber()) return stored.doubleValue();
    return std::nullopt;
}

}  // namespace

std::string QXLUTBrowserDefaultsKey(const char* prefix, const std::string& rootPath) {
    return std::string(prefix) + "|" + rootPath;
}

std::optional<ns::Rect> QXLUTBrowserUsableFrame(const ns::Value& stored) {
    if (!stored.isString()) return std::nullopt;
    const ns::Rect frame = ns::RectFromString(stored.string());
    // Finiteness is tested first because NaN compares false with everything and would pass both
    // size checks.
    if (!finiteRect(frame) || frame.size.width < QXLUTBrowserMinimumContentSize.width ||
        frame.size.height < QXLUTBrowserMinimumContentSize.height) {
        return std::nullopt;
    }
    return frame;
}

ns::Size QXLUTBrowserPreferredContentSize(const ns::Value& storedFrame) {
    const std::optional<ns::Rect> frame = QXLUTBrowserUsableFrame(storedFrame);
    if (!frame) return QXLUTBrowserDefaultContentSize;
    // The stored rectangle is the outer window frame, so the title bar comes off before clamping.
    // A frame exactly 420 high is usable, yet its content is shorter, and the clamp lifts it back
    // to 420.
    const ns::Rect content = ns::Window::contentRectForFrameRect(
        *frame, ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable | ns::WindowStyleMaskResizable);
    return {std::clamp(content.size.width, QXLUTBrowserMinimumContentSize.width, QXLUTBrowserMaximumContentSize.width),
            std::clamp(content.size.height, QXLUTBrowserMinimumContentSize.height,
                       QXLUTBrowserMaximumContentSize.height)};
}

double QXLUTBrowserStoredTileWidth(const ns::Value& stored) {
    const std::optional<double> value = storedNumber(stored);
    if (!value) return QXLUTBrowserDefaultTileWidth;
    // This has to precede the clamp, which would let NaN through and turn infinity into a limit.
    if (!std::isfinite(*value)) return 96;
    return std::clamp(*value, QXLUTBrowserMinimumTileWidth, QXLUTBrowserMaximumTileWidth);
}

double QXLUTBrowserStoredSidebarWidth(const ns::Value& stored) {
    const std::optional<double> value = storedNumber(stored);
    // A width that is too small is replaced, not raised to the minimum: 100 gives 162, while 500
    // gives 360.
    if (!value || !std::isfinite(*value) || *value < QXLUTBrowserMinimumSidebarWidth) return 162;
    return std::min(*value, 360.0);
}

// Offsets from W and H pin controls to the right and bottom edges; plain numbers pin them to the
// left and top. In Standard at 900 by 620, the split view runs from y 80 to 565 and the bottom
// buttons start at 576. The std::max floors keep sizes from going negative in a small root, though
// controls may then overlap.
QXLUTBrowserLayoutFrames QXLUTBrowserLayout(double W, double H, QXLUTBrowserMode mode) {
    QXLUTBrowserLayoutFrames f;
    switch (mode) {
        case QXLUTBrowserMode::Standard: {
            f.title = {14, 12, 160, 20};
            f.count = {180, 14, 120, 18};
            f.search = {14, 46, std::max(W - 350, 125.0), 24};
            f.importFiles = {W - 322, 44, 100, 28};
            f.importFolder = {W - 218, 44, 113, 28};
            f.refresh = {W - 101, 44, 82, 28};
            f.splitView = {12, 80, std::max(W - 24, 400.0), std::max(H - 135, 140.0)};
            f.reveal = {W - 153, 9, 139, 27};
            f.none = {14, H - 44, 75, 27};
            f.layoutMenu = {100, H - 44, 97, 27};
            f.sizeLabel = {211, H - 39, 74, 18};
            f.slider = {288, H - 41, std::min(std::max(W - 550, 80.0), 150.0), 20};
            f.done = {W - 98, H - 44, 78, 27};
            const double x = f.slider.origin.x + f.slider.size.width + 14;
            // The status label fills what is left between slider and Done. At W = 900 the slider
            // is 150 wide, so x is 452 and the width 336, ending at 788, 14 short of the button.
            f.status = {x, H - 39, std::max(W - x - 112, 0.0), 18};
            break;
        }
        case QXLUTBrowserMode::Embedded:
            f.title = {12, 8, 152, 20};
            f.count = {166, 10, 100, 18};
            f.search = {12, 36, std::max(W - 310, 125.0), 24};
            f.importFiles = {W - 284, 34, 88, 28};
            f.importFolder = {W - 192, 34, 100, 28};
            f.refresh = {W - 88, 34, 76, 28};
            f.splitView = {8, 68, std::max(W - 16, 1.0), std::max(H - 108, 1.0)};
            f.reveal = {W - 153, 9, 139, 27};
            f.revealHidden = W < 620;
            f.none = {10, H - 34, 70, 27};
            f.layoutMenu = {86, H - 34, 80, 27};
            f.sizeLabel = {174, H - 29, 68, 18};
            f.slider = {246, H - 31, 100, 20};
            f.done = {W - 88, H - 34, 78, 27};
            f.status = {354, H - 29, std::max(W - 454, 0.0), 18};
            f.sizeControlsHidden = W < 650;
            break;
        // Only four frames are set here; the other controls keep default rectangles, so the caller
        // has to honour chromeHidden. At H = 120 the grid spans y 26 to 97 and the status starts
        // at 101.
        case QXLUTBrowserMode::CompactRecent:
            f.title = {0, 2, 92, 18};
            f.count = {94, 2, 100, 18};
            f.status = {0, std::max(H - 19, 24.0), W, 18};
            f.gridScroll = {0, 26, std::max(W, 1.0), std::max(H - 49, 1.0)};
            f.chromeHidden = true;
            f.revealHidden = true;
            break;
    }
    return f;
}

double QXLUTBrowserMaximumSidebarWidth(double splitWidth) { return std::min(0.45 * splitWidth, 360.0); }

double QXLUTBrowserConstrainedSidebarWidth(double proposed, double splitWidth) {
    // The minimum is applied last and wins in a narrow split: at 250 the maximum is 112.5, but the
    // result is 128.
    return std::max(std::min(proposed, QXLUTBrowserMaximumSidebarWidth(splitWidth)), QXLUTBrowserMinimumSidebarWidth);
}

QXLUTBrowserGrid QXLUTBrowserGridGeometry(double contentWidth, double s, bool listLayout, double scrollerStrip) {
    QXLUTBrowserGrid g;
    g.contentWidth = std::max(std::isfinite(contentWidth) ? contentWidth : 0.0, 80.0);
    // The width the tiles share: the content less the scroller's strip.
    const double strip = std::isfinite(scrollerStrip) ? std::clamp(scrollerStrip, 0.0, g.contentWidth) : 0.0;
    const double c = std::max(g.contentWidth - strip, 80.0);
    if (listLayout) {
        g.columns = 1;
        g.tileWidth = std::max(c - 14, 110.0);
        g.tileHeight = 70;
        return g;
    }
    // k tiles of width s with gaps of 10 need k * (s + 10) - 10 points, hence the 10 added to c.
    // For c = 600 and s = 120, 610 / 130 gives 4 columns.
    const auto k = static_cast<std::int64_t>(std::floor((c + 10) / (s + 10)));
    // k is 0 when one tile is wider than the content. At least one column is required, because
    // this count is a divisor here and in the functions below.
    g.columns = std::max<std::int64_t>(k, 1);
    const double gaps = 10.0 * static_cast<double>(std::max<std::int64_t>(k - 1, 0));
    // The 14 points of side margin are not part of the column count, so tiles may shrink to fit: c
    // = 510 and s = 120 still gives 4 columns, each (510 - 30 - 14) / 4 = 116.5 wide.
    g.tileWidth = std::max(std::min(s, (c - gaps - 14) / static_cast<double>(g.columns)), 70.0);
    g.tileHeight = std::ceil(g.tileWidth * 9 / 16) + 24;
    return g;
}

// Entries fill row by row. With 4 columns of 120 by 92 tiles, index 5 is column 1, row 1, at x 137
// and y 110.
ns::Rect QXLUTBrowserTileFrame(const QXLUTBrowserGrid& g, std::size_t index) {
    const auto n = static_cast<std::size_t>(g.columns);
    return {7 + static_cast<double>(index % n) * (g.tileWidth + 10),
            8 + static_cast<double>(index / n) * (g.tileHeight + 10), g.tileWidth, g.tileHeight};
}

double QXLUTBrowserGridDocumentHeight(const QXLUTBrowserGrid& g, std::size_t entries, double contentHeight) {
    const auto n = static_cast<std::size_t>(g.columns);
    // Rounds up so a partly filled last row counts: 9 entries in 4 columns make 3 rows.
    const auto rows = static_cast<double>((entries + n - 1) / n);
    return std::max(contentHeight, rows * (g.tileHeight + 10) + 12);
}

// Gives whole rows, with one spare row at the end. For a pitch of 102, 4 columns and a region from
// 200 to 500, rows 1 to 5 qualify, so the range is [4, 24), cut to the number of entries.
QXLUTBrowserIndexRange QXLUTBrowserVisibleEntries(const QXLUTBrowserGrid& g, double top, double bottom,
                                                  std::size_t entries) {
    const double row = g.tileHeight + 10;
    const double first = std::max(std::floor((top - 8) / row), 0.0);
    const double last = std::max(std::ceil((bottom - 8) / row) + 1, 0.0);
    const auto n = static_cast<double>(g.columns);
    QXLUTBrowserIndexRange r;
    // Bounded while still a double, since converting a value outside the range of size_t is
    // undefined.
    r.first = static_cast<std::size_t>(std::min(first * n, static_cast<double>(entries)));
    r.end = static_cast<std::size_t>(std::min(last * n, static_cast<double>(entries)));
    if (r.end < r.first) r.end = r.first;
    return r;
}

ns::Rect QXLUTBrowserVisibleRegion(const ns::Rect& b) {
    return {b.origin.x - 30, b.origin.y - 180, b.size.width + 60, b.size.height + 360};
}

QXLUTBrowserIndexRange QXLUTBrowserVisibleFolders(double top, double bottom, std::size_t folders) {
    const double first = std::max(std::floor((top - QXLUTBrowserFolderRowHeight) / QXLUTBrowserFolderRowHeight), 0.0);
    const double end = std::min(std::ceil((bottom + QXLUTBrowserFolderRowHeight) / QXLUTBrowserFolderRowHeight) + 1,
                                static_cast<double>(folders));
    QXLUTBrowserIndexRange r;
    r.first = static_cast<std::size_t>(std::min(first, static_cast<double>(folders)));
    // first is never negative, so taking the larger value also keeps a negative end out of the
    // conversion. Scrolled past the last folder, both ends come down to the folder count and the
    // range is empty.
    r.end = static_cast<std::size_t>(std::max(end, first));
    if (r.end > folders) r.end = folders;
    return r;
}

ns::Rect QXLUTBrowserFolderButtonFrame(std::size_t index, double contentWidth) {
    return {4, QXLUTBrowserFolderRowHeight * static_cast<double>(index) + 4, std::max(contentWidth - 8, 92.0), 33};
}

QXLUTBrowserThumbnailSize QXLUTBrowserThumbnailPixels(double s) {
    const double w = std::max(std::isfinite(s) ? std::round(s) : QXLUTBrowserDefaultTileWidth, 64.0);
    // The lower bound matters for small tiles: a width of 70 gives 39 after rounding, raised to
    // 40, while 120 gives 68.
    const double h = std::max(std::round(w * 9 / 16), 40.0);
    return {static_cast<std::int64_t>(w), static_cast<std::int64_t>(h)};
}
