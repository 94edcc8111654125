// SPDX-License-Identifier: Apache-2.0
// The tool-mask panel's tables and layout arithmetic, apart from its views: mask
// kind and combine names, the eighteen parameter rows (which kinds show them, their
// ranges and display factors, their fields in the mask record), the tracking
// buttons, and the frames of every control in an inspector card and in the
// workspace's mask page. Pure functions, exact fractional frames.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "effect/QXToolState.h"

namespace qx {

// List names of the mask kinds 0..5, and of a clone stamp.
std::string QXMaskKindName(std::uint32_t kind);
inline constexpr const char* QXCloneStampName = "仿制图章";
// Combine names by "combine" number.
inline constexpr std::array<const char*, 3> QXMaskCombineNames = {"相加", "减去", "相交"};

// One parameter row.
struct QXMaskRowInfo {
    const char* name;
    double sliderMin;
    double sliderMax;
    double displayFactor;  // shown = stored x factor (180/pi for the angle, 360 for hues)
    std::uint32_t kindMask;  // bit k: shown for kind k
    bool hiddenForStamps;
};
inline constexpr std::size_t QXMaskRowCount = 18;
const std::array<QXMaskRowInfo, QXMaskRowCount>& QXMaskRows();
// Whether row `row` is shown for a mask of the kind (a clone stamp or not).
bool QXMaskRowShown(std::size_t row, std::uint32_t kind, bool cloneStamp);
// The stored field of a row in the record, and setting it.
float QXMaskRowValue(const QXMaskParameters& parameters, std::size_t row);
void QXSetMaskRowValue(QXMaskParameters& parameters, std::size_t row, float value);
// Rows whose geometry keyframes carry (0..7; for a clone stamp only 2 and 3).
bool QXMaskRowKeyed(std::size_t row, bool cloneStamp);

// The tracking buttons in creation order.
struct QXMaskTrackingInfo {
    const char* title;
    std::int64_t direction;  // the button's tag
    const char* accessibilityLabel;
    int slot;  // layout slot: row slot / 2, column slot % 2
};
const std::array<QXMaskTrackingInfo, 6>& QXMaskTrackingButtons();
// Tracking buttons, their title and clear are shown for ellipses, rectangles and pens.
inline bool QXMaskKindTracks(std::uint32_t kind) { return kind <= QXMaskKindPen; }

// What the layout depends on besides the size.
struct QXMaskPanelShape {
    std::vector<bool> rowShown = std::vector<bool>(QXMaskRowCount, false);
    bool penButtons = false;
    bool trackingButtons = false;
};

// Frames of every control of the panel; rows hidden by the shape keep no frame.
struct QXMaskRowFrames {
    ns::Rect label;
    ns::Rect field;
    ns::Rect slider;
};
struct QXMaskPanelFrames {
    ns::Rect eye, list, add, remove, combine, invert, canvas;
    std::optional<ns::Rect> redraw, finish, cancel;
    std::array<std::optional<QXMaskRowFrames>, QXMaskRowCount> rows{};
    std::optional<ns::Rect> trackingTitle, clear;
    std::array<std::optional<ns::Rect>, 6> trackingSlots{};  // by layout slot
    ns::Rect status;
};

// In an inspector card (width W).
QXMaskPanelFrames QXMaskPanelCardLayout(double width, const QXMaskPanelShape& shape);
// The width the workspace layout's header takes on one line.
inline constexpr double QXMaskPanelWorkspaceHeaderWidth = 530;
// In the workspace's mask page (W x H). `shownWidth` is how much of the page the
// workspace shows at rest (none: all of it): a narrower one puts combine, invert and
// canvas on a second header line, and a block that would straddle its edge starts
// past it.
QXMaskPanelFrames QXMaskPanelWorkspaceLayout(ns::Size size, const QXMaskPanelShape& shape,
                                             double shownWidth = HUGE_VAL);
// Rows per column of the workspace layout: floor((H - 48) / 44), at least 1.
std::int64_t QXMaskPanelWorkspaceRowsPerColumn(double height);
// The workspace page's content width: 16 points past its rightmost block, at least 536.
double QXMaskPanelWorkspaceContentWidth(ns::Size size, const QXMaskPanelShape& shape, double shownWidth = HUGE_VAL);
// The card's content height after a refresh of a mask of the kind with `shownRows`
// rows: 136 + 58 (rows + 1), + 184 for kinds that track, + 84 for a pen.
double QXMaskPanelCardContentHeight(std::size_t shownRows, std::uint32_t kind);

}  // namespace qx
