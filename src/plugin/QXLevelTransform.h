// SPDX-License-Identifier: Apache-2.0
// QXLevelTransform: how the horizon level shows the source in the viewer. The
// picture is rotated about its centre by the stored angle and zoomed just enough
// that the rotated image still covers the frame; the viewer maps its own display
// coordinates back to the source through it and draws source points through the
// inverse. All coordinates are normalised (0..1) with y growing downwards.
#pragma once

#include <algorithm>
#include <cmath>

#include "appkit/NSGeometry.h"

struct QXLevelTransform {
    double aspect = 1;  // image width / height
    double cosine = 1;  // of the effective rotation
    double sine = 0;
    double zoom = 1;    // >= 1

    // The transform of a rotation on an image of that aspect: the zoom that keeps
    // the frame covered is |sin| * max(a, 1/a) + |cos|, never below 1.
    static QXLevelTransform make(double aspect, double angle) {
        QXLevelTransform t;
        t.aspect = aspect;
        t.cosine = std::cos(angle);
        t.sine = std::sin(angle);
        t.zoom = std::max(std::fabs(t.sine) * std::max(aspect, 1.0 / aspect) + std::fabs(t.cosine), 1.0);
        return t;
    }

    // Display UV to source UV.
    ns::Point toSource(ns::Point p) const {
        const double x = (p.x - 0.5) * aspect / zoom;
        const double y = (p.y - 0.5) / zoom;
        return {(cosine * x + sine * y) / aspect + 0.5, -sine * x + cosine * y + 0.5};
    }
    // Source UV to display UV (the inverse of toSource).
    ns::Point toDisplay(ns::Point u) const {
        const double x = (u.x - 0.5) * aspect * zoom;
        const double y = (u.y - 0.5) * zoom;
        return {(cosine * x - sine * y) / aspect + 0.5, sine * x + cosine * y + 0.5};
    }
};
