// SPDX-License-Identifier: Apache-2.0
// How well text reads in a raster: the highest WCAG contrast ratio between the pixels
// of a rectangle and a background pixel, for probes of titles drawn by the views.
#pragma once

#include <algorithm>
#include <cmath>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGeometry.h"

namespace qxtest {

// The highest WCAG contrast ratio (1 … 21) between a pixel of the rectangle (flipped
// view points, one pixel per point) and the pixel at `background`.
inline double inkContrast(const ns::BitmapImageRep& bitmap, const ns::Rect& rect, ns::Point background) {
    // Relative luminance of an sRGB pixel, as WCAG 2 defines it.
    const auto luminance = [&](int x, int y) {
        const ns::RGBA c = bitmap.colorAt(x, y).colorUsingSRGB().rgba();
        const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
    };
    const double back = luminance(static_cast<int>(background.x), static_cast<int>(background.y));
    const int x0 = std::max(static_cast<int>(rect.minX()), 0);
    const int x1 = std::min(static_cast<int>(rect.maxX()), bitmap.pixelsWide());
    const int y0 = std::max(static_cast<int>(rect.minY()), 0);
    const int y1 = std::min(static_cast<int>(rect.maxY()), bitmap.pixelsHigh());
    double best = 1;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double l = luminance(x, y);
            best = std::max(best, (std::max(l, back) + 0.05) / (std::min(l, back) + 0.05));
        }
    return best;
}

}  // namespace qxtest
