// SPDX-License-Identifier: Apache-2.0
// Hit-testing helpers the tool overlay's units share.
#pragma once

#include <cmath>
#include <vector>

#include "appkit/NSGeometry.h"
#include "foundation/NSValue.h"

namespace qx::osc {

inline double distance(ns::Point a, ns::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

inline bool contains(const ns::Rect& r, ns::Point p) {
    return p.x >= r.minX() && p.x <= r.maxX() && p.y >= r.minY() && p.y <= r.maxY();
}

// The point of `bounds` nearest to `point` that keeps at least `margin` away from the
// inside of every rectangle of `covers` (on a grown rectangle's edge is clear). The
// nearest clear point lies on an edge of a grown rectangle or of the bounds, at the
// point's own x or y or where two edges cross, so those points are all that is
// searched. The point itself when it is clear; unchanged when nothing is.
inline ns::Point nearestClearPoint(ns::Point point, const ns::Rect& bounds, const std::vector<ns::Rect>& covers,
                                   double margin) {
    std::vector<ns::Rect> grown;
    std::vector<double> xs{point.x, bounds.minX(), bounds.maxX()}, ys{point.y, bounds.minY(), bounds.maxY()};
    for (const ns::Rect& r : covers) {
        if (r.isEmpty()) continue;
        grown.push_back(ns::Rect{r.minX() - margin, r.minY() - margin, r.width() + 2 * margin, r.height() + 2 * margin});
        xs.push_back(grown.back().minX());
        xs.push_back(grown.back().maxX());
        ys.push_back(grown.back().minY());
        ys.push_back(grown.back().maxY());
    }
    const auto clear = [&](ns::Point p) {
        if (!contains(bounds, p)) return false;
        for (const ns::Rect& r : grown)
            if (p.x > r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y < r.maxY()) return false;
        return true;
    };
    if (clear(point)) return point;
    ns::Point best = point;
    double nearest = INFINITY;
    for (const double x : xs)
        for (const double y : ys)
            if (const double d = distance(point, ns::Point{x, y}); d < nearest && clear(ns::Point{x, y})) {
                nearest = d;
                best = ns::Point{x, y};
            }
    return best;
}

// Whether `value` is an array of four finite numbers.
inline bool fourNumbers(const ns::Value& value) {
    if (!value.isArray() || value.count() != 4) return false;
    for (const ns::Value& v : value.array())
        if (!v.isNumber() || !std::isfinite(v.doubleValue())) return false;
    return true;
}

}  // namespace qx::osc
