// SPDX-License-Identifier: Apache-2.0
// Hit-testing helpers the tool overlay's units share.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "appkit/NSGeometry.h"
#include "foundation/NSValue.h"

namespace qx::osc {

inline double distance(ns::Point a, ns::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

inline bool contains(const ns::Rect& r, ns::Point p) {
    return p.x >= r.minX() && p.x <= r.maxX() && p.y >= r.minY() && p.y <= r.maxY();
}

// The part of `bounds` where a point keeps at least `margin` away from the inside of
// every rectangle of `covers` (on a grown rectangle's edge is clear): where a handle
// may end so that its whole drawn circle is clear of them. The nearest clear point to
// another lies on an edge of a grown rectangle or of the bounds, at the point's own x
// or y, or where two edges cross; on a circle, where the circle crosses an edge. Those
// points are all that is searched.
class ClearArea {
public:
    ClearArea(const ns::Rect& bounds, const std::vector<ns::Rect>& covers, double margin)
        : m_bounds(bounds), m_xs{bounds.minX(), bounds.maxX()}, m_ys{bounds.minY(), bounds.maxY()} {
        for (const ns::Rect& r : covers) {
            if (r.isEmpty()) continue;
            m_grown.push_back(
                ns::Rect{r.minX() - margin, r.minY() - margin, r.width() + 2 * margin, r.height() + 2 * margin});
            m_xs.push_back(m_grown.back().minX());
            m_xs.push_back(m_grown.back().maxX());
            m_ys.push_back(m_grown.back().minY());
            m_ys.push_back(m_grown.back().maxY());
        }
    }

    bool clear(ns::Point p) const {
        if (!contains(m_bounds, p)) return false;
        for (const ns::Rect& r : m_grown)
            if (p.x > r.minX() && p.x < r.maxX() && p.y > r.minY() && p.y < r.maxY()) return false;
        return true;
    }

    // The clear point nearest to `point` held to the bounds; the held point itself when
    // it is clear, and when nothing is.
    ns::Point nearest(ns::Point point) const {
        const ns::Point held{std::clamp(point.x, m_bounds.minX(), m_bounds.maxX()),
                             std::clamp(point.y, m_bounds.minY(), m_bounds.maxY())};
        std::vector<ns::Point> candidates;
        for (const double x : m_xs) candidates.push_back({x, held.y});
        for (const double y : m_ys) candidates.push_back({held.x, y});
        for (const double x : m_xs)
            for (const double y : m_ys) candidates.push_back({x, y});
        return nearestOf(held, candidates).value_or(held);
    }

    // The clear point of the circle nearest to where the ray from its centre through
    // `point` meets it; none when the point is the centre or no point of it is clear.
    std::optional<ns::Point> nearestOnCircle(ns::Point point, ns::Point centre, double radius) const {
        const double away = distance(point, centre);
        if (!(radius > 0) || !(away > 0)) return std::nullopt;
        const ns::Point on{centre.x + (point.x - centre.x) * radius / away,
                           centre.y + (point.y - centre.y) * radius / away};
        std::vector<ns::Point> candidates;
        for (const double x : m_xs) {
            if (std::fabs(x - centre.x) > radius) continue;
            const double dy = std::sqrt(radius * radius - (x - centre.x) * (x - centre.x));
            candidates.push_back({x, centre.y - dy});
            candidates.push_back({x, centre.y + dy});
        }
        for (const double y : m_ys) {
            if (std::fabs(y - centre.y) > radius) continue;
            const double dx = std::sqrt(radius * radius - (y - centre.y) * (y - centre.y));
            candidates.push_back({centre.x - dx, y});
            candidates.push_back({centre.x + dx, y});
        }
        return nearestOf(on, candidates);
    }

private:
    // `point` when it is clear, else the clear candidate nearest to it.
    std::optional<ns::Point> nearestOf(ns::Point point, const std::vector<ns::Point>& candidates) const {
        if (clear(point)) return point;
        std::optional<ns::Point> best;
        for (const ns::Point& c : candidates)
            if (clear(c) && (!best || distance(point, c) < distance(point, *best))) best = c;
        return best;
    }

    ns::Rect m_bounds;
    std::vector<ns::Rect> m_grown;
    std::vector<double> m_xs, m_ys;  // the edges of the bounds and of the grown rectangles
};

// Whether `value` is an array of four finite numbers.
inline bool fourNumbers(const ns::Value& value) {
    if (!value.isArray() || value.count() != 4) return false;
    for (const ns::Value& v : value.array())
        if (!v.isNumber() || !std::isfinite(v.doubleValue())) return false;
    return true;
}

}  // namespace qx::osc
