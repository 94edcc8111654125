// SPDX-License-Identifier: Apache-2.0
// The tool-mask panel's tables and its two layouts.
#include "inspector/QXToolMaskPanelLayout.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qx {

namespace {

constexpr std::uint32_t kinds(std::initializer_list<std::uint32_t> list) {
    std::uint32_t mask = 0;
    for (std::uint32_t k : list) mask |= 1u << k;
    return mask;
}

constexpr double kDegrees = 180.0 / std::numbers::pi;

const std::array<QXMaskRowInfo, QXMaskRowCount> kRows = {{
    {"强度", 0, 1, 1, kinds({0, 1, 2, 3, 4, 5}), false},
    {"羽化", 0, 1, 1, kinds({0, 1, 2}), false},
    {"中心 X", -1, 2, 1, kinds({0, 1, 2, 3}), false},
    {"中心 Y", -1, 2, 1, kinds({0, 1, 2, 3}), false},
    {"宽度", 0.001, 2, 1, kinds({0, 1, 2, 3}), false},
    {"高度", 0.001, 2, 1, kinds({0, 1, 2, 3}), false},
    {"旋转", -180, 180, kDegrees, kinds({0, 1, 2, 3}), true},
    {"渐变宽度", 0.001, 2, 1, kinds({3}), false},
    {"色相中心", 0, 360, 360, kinds({4}), false},
    {"色相范围", 0, 180, 360, kinds({4}), false},
    {"色相柔边", 0, 180, 360, kinds({4}), false},
    {"饱和度下限", 0, 1, 1, kinds({4}), false},
    {"饱和度上限", 0, 1, 1, kinds({4}), false},
    {"亮度下限", 0, 1, 1, kinds({4}), false},
    {"亮度上限", 0, 1, 1, kinds({4}), false},
    {"输入黑", 0, 0.99, 1, kinds({4, 5}), false},
    {"输入白", 0.01, 2, 1, kinds({4, 5}), false},
    {"输入伽马", 0.01, 4, 1, kinds({4, 5}), false},
}};

// Row -> field of the record; one table so that reading and writing cannot drift.
float* rowField(QXMaskParameters& p, std::size_t row) {
    switch (row) {
        case 0: return &p.strength;
        case 1: return &p.feather;
        case 2: return &p.centerX;
        case 3: return &p.centerY;
        case 4: return &p.width;
        case 5: return &p.height;
        case 6: return &p.angle;
        case 7: return &p.gradientWidth;
        case 8: return &p.hueCenterTurns;
        case 9: return &p.hueCoreHalfWidth;
        case 10: return &p.hueSoftWidth;
        case 11: return &p.saturationRange.low;
        case 12: return &p.saturationRange.high;
        case 13: return &p.lightnessRange.low;
        case 14: return &p.lightnessRange.high;
        case 15: return &p.inputBlack;
        case 16: return &p.inputWhite;
        case 17: return &p.inputGamma;
        default: return nullptr;
    }
}

const std::array<QXMaskTrackingInfo, 6> kTracking = {{
    {"反向单帧", -2, "反向跟踪一帧", 0},
    {"反向跟踪", -1, "反向蒙版跟踪", 2},
    {"双向跟踪", 0, "双向蒙版跟踪", 4},
    {"正向跟踪", 1, "正向蒙版跟踪", 3},
    {"正向单帧", 2, "正向跟踪一帧", 1},
    {"取消跟踪", 9, "取消蒙版跟踪", 5},
}};

bool rowShown(const QXMaskPanelShape& shape, std::size_t row) {
    return row < shape.rowShown.size() && shape.rowShown[row];
}

}  // namespace

std::string QXMaskKindName(std::uint32_t kind) {
    static const char* const names[] = {"椭圆", "矩形", "钢笔", "线性渐变", "HSL 选区", "亮度选区"};
    return kind < 6 ? names[kind] : std::string();
}

const std::array<QXMaskRowInfo, QXMaskRowCount>& QXMaskRows() { return kRows; }

bool QXMaskRowShown(std::size_t row, std::uint32_t kind, bool cloneStamp) {
    if (row >= QXMaskRowCount || kind > 31) return false;
    const QXMaskRowInfo& info = kRows[row];
    if (cloneStamp && info.hiddenForStamps) return false;
    return (info.kindMask >> kind) & 1u;
}

float QXMaskRowValue(const QXMaskParameters& parameters, std::size_t row) {
    QXMaskParameters copy = parameters;
    const float* field = rowField(copy, row);
    return field ? *field : 0.0f;
}

void QXSetMaskRowValue(QXMaskParameters& parameters, std::size_t row, float value) {
    if (float* field = rowField(parameters, row)) *field = value;
}

bool QXMaskRowKeyed(std::size_t row, bool cloneStamp) {
    return cloneStamp ? (row == 2 || row == 3) : row <= 7;
}

const std::array<QXMaskTrackingInfo, 6>& QXMaskTrackingButtons() { return kTracking; }

QXMaskPanelFrames QXMaskPanelCardLayout(double W, const QXMaskPanelShape& shape) {
    QXMaskPanelFrames f;
    const double h = (W - 8) / 2;
    const double c = std::min(std::max(0.45 * W, 90.0), 112.0);
    f.eye = {0, 4, 32, 34};
    f.list = {38, 4, std::max(W - 114, 60.0), 34};
    f.add = {W - 70, 4, 32, 34};
    f.remove = {W - 32, 4, 32, 34};
    f.combine = {0, 46, c, 34};
    f.invert = {c + 12, 49, std::max(W - c - 12, 70.0), 28};
    f.canvas = {0, 88, W, 36};

    double y = 136;
    if (shape.penButtons) {
        f.redraw = ns::Rect{0, 136, h, 34};
        f.finish = ns::Rect{h + 8, 136, h, 34};
        f.cancel = ns::Rect{0, 176, W, 34};
        y = 220;
    }
    for (std::size_t row = 0; row < QXMaskRowCount; ++row) {
        if (!rowShown(shape, row)) continue;
        f.rows[row] = QXMaskRowFrames{
            {2, y + 6, std::max(W - 100, 60.0), 22},
            {W - 90, y, 88, 32},
            {0, y + 32, W, 24},
        };
        y += 58;
    }
    if (shape.trackingButtons) {
        f.trackingTitle = ns::Rect{2, y + 2, W - 4, 20};
        for (int s = 0; s < 6; ++s) {
            f.trackingSlots[static_cast<std::size_t>(s)] = ns::Rect{(h + 8) * (s % 2), y + 28 + (s / 2) * 38.0, h, 34};
        }
        f.clear = ns::Rect{0, y + 142, W, 34};
        y += 184;
    }
    f.status = {2, y + 2, W - 4, 52};
    return f;
}

std::int64_t QXMaskPanelWorkspaceRowsPerColumn(double height) {
    const double r = std::floor((height - 48) / 44);
    return std::isfinite(r) && r >= 1 ? static_cast<std::int64_t>(std::min(r, 1e6)) : 1;
}

QXMaskPanelFrames QXMaskPanelWorkspaceLayout(ns::Size size, const QXMaskPanelShape& shape, double shownWidth) {
    QXMaskPanelFrames f;
    const double H = size.height;
    const double V = std::isfinite(shownWidth) && shownWidth > 0 ? shownWidth : HUGE_VAL;
    // A block that would straddle the shown edge starts past it instead, so the part
    // shown at rest never holds half a control; the rest is reached by scrolling. A
    // page too narrow for the block itself (the dividers dragged to their limits)
    // keeps it where it is.
    const auto place = [V](double x, double width) { return x < V && x + width > V && width + 16 <= V ? V + 8 : x; };

    f.eye = {8, 4, 26, 28};
    f.list = {38, 4, 132, 28};
    f.add = {174, 4, 26, 28};
    f.remove = {204, 4, 26, 28};
    // One header line needs 530 points; a narrower page takes combine, invert and
    // canvas to a second line and everything below moves down by it.
    double top = 42;
    if (V >= QXMaskPanelWorkspaceHeaderWidth) {
        f.combine = {242, 4, 92, 28};
        f.invert = {344, 6, 68, 24};
        f.canvas = {422, 4, 100, 28};
    } else {
        double x = place(8, 92);
        f.combine = {x, 38, 92, 28};
        x = place(x + 102, 68);
        f.invert = {x, 40, 68, 24};
        x = place(x + 78, 100);
        f.canvas = {x, 38, 100, 28};
        top += 34;
    }

    const std::int64_t r = QXMaskPanelWorkspaceRowsPerColumn(H - (top - 42));
    double column = place(8, 174);
    std::int64_t k = 0;
    for (std::size_t row = 0; row < QXMaskRowCount; ++row) {
        if (!rowShown(shape, row)) continue;
        if (k > 0 && k % r == 0) column = place(column + 184, 174);
        const double y = static_cast<double>(k % r) * 44 + top;
        f.rows[row] = QXMaskRowFrames{{column, y + 3, 100, 18}, {column + 108, y, 66, 22}, {column, y + 23, 174, 18}};
        ++k;
    }
    // The side column follows the last row column (or stands in for the first when no
    // row is shown).
    const double x0 = place(k > 0 ? column + 192 : 16, 200);
    double y = top;
    if (shape.penButtons) {
        f.redraw = ns::Rect{x0, top, 200, 25};
        f.finish = ns::Rect{x0, top + 29, 97, 25};
        f.cancel = ns::Rect{x0 + 103, top + 29, 97, 25};
        y = top + 62;
    }
    // When the tracking block moves beside the pen buttons, the side column's own
    // free place (under the pen buttons) takes the status; the place beside would be
    // the tracking block's.
    std::optional<double> sideStatusY;
    if (shape.trackingButtons) {
        double tx = x0;
        if (y + 135 > H - 4) {
            sideStatusY = y;
            tx = place(x0 + 216, 200);
            y = top;
        }
        f.trackingTitle = ns::Rect{tx, y, 200, 18};
        for (int s = 0; s < 6; ++s) {
            f.trackingSlots[static_cast<std::size_t>(s)] = ns::Rect{tx + 103.0 * (s % 2), y + 20 + (s / 2) * 28.0, 97, 25};
        }
        f.clear = ns::Rect{tx, y + 107, 200, 25};
        y += 135;
    }
    ns::Point origin = H < y + 32 ? ns::Point{place(x0 + 216, 200), top} : ns::Point{x0, y};
    if (sideStatusY) origin = {x0, *sideStatusY};
    f.status = {origin.x, origin.y, 200, std::min(std::max(H - origin.y - 4, 26.0), 54.0)};
    return f;
}

double QXMaskPanelWorkspaceContentWidth(ns::Size size, const QXMaskPanelShape& shape, double shownWidth) {
    // The page ends 16 points after its rightmost block: the side column, the tracking
    // block or the status when either moved beside it, or a control paged past the
    // shown edge.
    const QXMaskPanelFrames f = QXMaskPanelWorkspaceLayout(size, shape, shownWidth);
    double right = std::max({f.canvas.maxX(), f.status.maxX(), f.combine.maxX(), f.invert.maxX()});
    for (const auto& row : f.rows)
        if (row) right = std::max(right, row->slider.maxX());
    for (const auto& r : {f.redraw, f.cancel, f.trackingTitle, f.clear})
        if (r) right = std::max(right, r->maxX());
    return std::max(right + 16, 536.0);
}

double QXMaskPanelCardContentHeight(std::size_t shownRows, std::uint32_t kind) {
    return 136 + 58.0 * static_cast<double>(shownRows + 1) + (kind < 3 ? 184 : 0) + (kind == QXMaskKindPen ? 84 : 0);
}

}  // namespace qx
