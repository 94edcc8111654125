// SPDX-License-Identifier: Apache-2.0
// The LUT browser's layout arithmetic as pure functions: stored-setting bounds, the
// window's content sizes, the frames of its controls in the three layouts, the
// sidebar divider's limits, the tile grid and its visible rows, and the thumbnail
// size. The browser and its tests both call these; nothing here touches a view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "appkit/NSGeometry.h"
#include "foundation/NSValue.h"

// The browser's content size limits and its size without a usable stored frame.
inline constexpr ns::Size QXLUTBrowserMinimumContentSize{720, 420};
inline constexpr ns::Size QXLUTBrowserMaximumContentSize{1800, 1200};
inline constexpr ns::Size QXLUTBrowserDefaultContentSize{900, 620};

// The thumbnail slider's range and the tile width without a stored one.
inline constexpr double QXLUTBrowserMinimumTileWidth = 70;
inline constexpr double QXLUTBrowserMaximumTileWidth = 255;
inline constexpr double QXLUTBrowserDefaultTileWidth = 120;

// Stored-setting prefixes; each key is "<prefix>|<library root path>".
inline constexpr const char* QXLUTBrowserWindowFrameKey = "com.quilo.color.lookLUTPreview.windowFrame";
inline constexpr const char* QXLUTBrowserSelectedFolderKey = "com.quilo.color.lookLUTPreview.selectedFolder";
inline constexpr const char* QXLUTBrowserThumbnailSizeKey = "com.quilo.color.lookLUTPreview.thumbnailSize";
inline constexpr const char* QXLUTBrowserLayoutKey = "com.quilo.color.lookLUTPreview.layout";
inline constexpr const char* QXLUTBrowserSidebarWidthKey = "com.quilo.color.lookLUTPreview.sidebarWidth";
inline constexpr const char* QXLUTBrowserGeometryDiagnosticsKey = "QXBrowserGeometryDiagnostics";

std::string QXLUTBrowserDefaultsKey(const char* prefix, const std::string& rootPath);

// A stored rectangle string that is finite and at least the minimum content size, or
// nothing (strings that are not rectangles read as the zero rectangle and fail).
std::optional<ns::Rect> QXLUTBrowserUsableFrame(const ns::Value& stored);
// The content size for a stored window frame of a titled, closable, resizable window,
// clamped to the limits; the default size when the frame is not usable.
ns::Size QXLUTBrowserPreferredContentSize(const ns::Value& storedFrame);
// Stored tile width: 120 when absent, 96 when not finite, else clamped to 70 … 255.
double QXLUTBrowserStoredTileWidth(const ns::Value& stored);
// Stored sidebar width: 162 when absent, not finite or below 128; at most 360.
double QXLUTBrowserStoredSidebarWidth(const ns::Value& stored);

enum class QXLUTBrowserMode { Standard, Embedded, CompactRecent };

// Frames of the browser's controls in the root (flipped) of width W and height H,
// and which of them the layout hides.
struct QXLUTBrowserLayoutFrames {
    ns::Rect title, count, search, importFiles, importFolder, refresh, splitView, reveal, none, layoutMenu,
        sizeLabel, slider, done, status, gridScroll;
    bool revealHidden = false;
    bool sizeControlsHidden = false;  // size label, slider and status label
    bool chromeHidden = false;        // everything but title, count, status and grid (compact strip)
    friend bool operator==(const QXLUTBrowserLayoutFrames&, const QXLUTBrowserLayoutFrames&) = default;
};
QXLUTBrowserLayoutFrames QXLUTBrowserLayout(double width, double height, QXLUTBrowserMode mode);

// The limits a user drag keeps the sidebar divider in, and where the layout puts it.
inline constexpr double QXLUTBrowserMinimumSidebarWidth = 128;
double QXLUTBrowserMaximumSidebarWidth(double splitWidth);
double QXLUTBrowserConstrainedSidebarWidth(double proposed, double splitWidth);

// The tile grid for the grid's content width and the slider value.
struct QXLUTBrowserGrid {
    std::int64_t columns = 1;
    double tileWidth = 0;
    double tileHeight = 0;
    double contentWidth = 0;  // c' = max(content width, 80)
    friend bool operator==(const QXLUTBrowserGrid&, const QXLUTBrowserGrid&) = default;
};
// `scrollerStrip` is the width along the right edge that a shown overlay scroller
// covers: the tiles keep their margin from its edge instead of lying under it, while
// the document stays as wide as the content.
QXLUTBrowserGrid QXLUTBrowserGridGeometry(double contentWidth, double sliderValue, bool listLayout,
                                          double scrollerStrip = 0);
ns::Rect QXLUTBrowserTileFrame(const QXLUTBrowserGrid& grid, std::size_t index);
// The grid document's height for a number of entries and the clip's height.
double QXLUTBrowserGridDocumentHeight(const QXLUTBrowserGrid& grid, std::size_t entries, double contentHeight);
// The entries [first, end) whose rows meet a region of the grid document.
struct QXLUTBrowserIndexRange {
    std::size_t first = 0;
    std::size_t end = 0;
    friend bool operator==(const QXLUTBrowserIndexRange&, const QXLUTBrowserIndexRange&) = default;
};
QXLUTBrowserIndexRange QXLUTBrowserVisibleEntries(const QXLUTBrowserGrid& grid, double top, double bottom,
                                                  std::size_t entries);
// The region around a grid clip view's bounds where tiles exist and render.
ns::Rect QXLUTBrowserVisibleRegion(const ns::Rect& clipBounds);

// Sidebar rows are 35 points apart; the rows meeting a clip view's bounds extended by
// one row above and below.
inline constexpr double QXLUTBrowserFolderRowHeight = 35;
QXLUTBrowserIndexRange QXLUTBrowserVisibleFolders(double top, double bottom, std::size_t folders);
ns::Rect QXLUTBrowserFolderButtonFrame(std::size_t index, double contentWidth);

// Thumbnail pixels for a slider value: w = round(s) (at least 64), h = round(w·9/16)
// (at least 40).
struct QXLUTBrowserThumbnailSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const QXLUTBrowserThumbnailSize&, const QXLUTBrowserThumbnailSize&) = default;
};
QXLUTBrowserThumbnailSize QXLUTBrowserThumbnailPixels(double sliderValue);
