// SPDX-License-Identifier: Apache-2.0
// Hit-testing helpers the tool overlay's units share.
#pragma once

#include <cmath>

#include "appkit/NSGeometry.h"
#include "foundation/NSValue.h"

namespace qx::osc {

inline double distance(ns::Point a, ns::Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

inline bool contains(const ns::Rect& r, ns::Point p) {
    return p.x >= r.minX() && p.x <= r.maxX() && p.y >= r.minY() && p.y <= r.maxY();
}

// Whether `value` is an array of four finite numbers.
inline bool fourNumbers(const ns::Value& value) {
    if (!value.isArray() || value.count() != 4) return false;
    for (const ns::Value& v : value.array())
        if (!v.isNumber() || !std::isfinite(v.doubleValue())) return false;
    return true;
}

}  // namespace qx::osc
