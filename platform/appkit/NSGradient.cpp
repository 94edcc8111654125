// SPDX-License-Identifier: Apache-2.0
// Linear gradients as Cairo patterns: the platform's angle rule for rectangles and
// paths, and padding of either end on its own.
#include "appkit/NSGradient.h"

#include "appkit/NSGraphicsContext+Private.h"

#include <algorithm>
#include <cmath>

namespace ns {

// Holds colours with their locations and paints them as a linear ramp on the current graphics
// context. The rectangle and path methods derive an axis with axisForRect, clip the context and
// leave the painting to drawFromPoint, all between a save and a restore of the graphics state. The
// constructors accept lists that do not fit together, so interpolation and painting check isValid
// before touching them.
Gradient::Gradient(Color start, Color end) : Gradient(std::vector<Color>{std::move(start), std::move(end)}) {}

Gradient::Gradient(std::vector<Color> colors) : m_colors(std::move(colors)) {
    const std::size_t n = m_colors.size();
    // Three colours get 0, 0.5 and 1. A single colour gets 0, which avoids dividing by n - 1 = 0.
    for (std::size_t i = 0; i < n; ++i) m_locations.push_back(n > 1 ? static_cast<double>(i) / (n - 1) : 0);
}

Gradient::Gradient(std::vector<Color> colors, std::vector<double> locations)
    : m_colors(std::move(colors)), m_locations(std::move(locations)) {}

Color Gradient::interpolatedColorAtLocation(double location) const {
    if (!isValid()) return {};
    if (location <= m_locations.front()) return m_colors.front().colorUsingSRGB();
    for (std::size_t i = 1; i < m_colors.size(); ++i) {
        if (location <= m_locations[i]) {
            const double span = m_locations[i] - m_locations[i - 1];
            // The previous stop was already passed, so span is positive for ordinary numbers: 0.75
            // between stops 0.5 and 1 gives 0.5. The fallback of 1 takes the later colour when a
            // location is NaN.
            const double f = span > 0 ? (location - m_locations[i - 1]) / span : 1;
            return m_colors[i - 1].blendedColorWithFraction(f, m_colors[i]);
        }
    }
    return m_colors.back().colorUsingSRGB();
}

void Gradient::axisForRect(const Rect& rect, double angle, Point* start, Point* end) {
    const double radians = angle * (M_PI / 180);
    const double dx = std::cos(radians), dy = std::sin(radians);
    // Half the length of the rectangle's projection onto the axis.
    const double half = (std::fabs(rect.width() * dx) + std::fabs(rect.height() * dy)) / 2;
    // A 100 by 50 rectangle at the origin with an angle of 45 has half = 53.03, so the axis runs
    // from (12.5, -12.5) to (87.5, 62.5). The ends lie outside the rectangle, but their
    // perpendiculars pass through its corners.
    if (start) *start = {rect.midX() - half * dx, rect.midY() - half * dy};
    if (end) *end = {rect.midX() + half * dx, rect.midY() + half * dy};
}

void Gradient::drawFromPoint(Point start, Point end, unsigned options) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || !isValid()) return;
    if (!std::isfinite(start.x) || !std::isfinite(start.y) || !std::isfinite(end.x) || !std::isfinite(end.y)) return;
    for (double location : m_locations)
        if (!std::isfinite(location)) return;
    cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
    for (std::size_t i = 0; i < m_colors.size(); ++i) {
        const RGBA c = m_colors[i].rgba();
        cairo_pattern_add_color_stop_rgba(pattern, std::clamp(m_locations[i], 0.0, 1.0), c.red, c.green, c.blue, c.alpha);
    }
    const bool before = options & GradientDrawsBeforeStartingLocation;
    const bool after = options & GradientDrawsAfterEndingLocation;
    // Cairo's extend mode governs both ends together, so padding one side means padding both here
    // and clipping the other away below.
    cairo_pattern_set_extend(pattern, before || after ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
    const double dx = end.x - start.x, dy = end.y - start.y;
    const double length = std::hypot(dx, dy);
    // Backend::draw may run this callback twice, first on the shadow's plane, so it sets its own
    // clip and source and leaves the Cairo state as it found it.
    ctx->backend().draw([&](cairo_t* cr) {
        cairo_save(cr);
        // Padding on one side only: clip away the half-plane beyond the other end.
        if ((before != after) && length > 0) {
            const double ux = dx / length, uy = dy / length;
            // Far enough to cover the clip, small enough for Cairo's fixed-point range.
            double cx0, cy0, cx1, cy1;
            cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
            // Adds the clip's diagonal, the distance from its centre to start and the axis length,
            // so the kept area reaches past the clip whichever end it begins at.
            const double far = 2 * (std::hypot(cx1 - cx0, cy1 - cy0) +
                                    std::hypot((cx0 + cx1) / 2 - start.x, (cy0 + cy1) / 2 - start.y) + length) + 1;
            const Point edge = before ? end : start;
            const double dir = before ? -1 : 1;  // the side that stays
            cairo_new_path(cr);
            // (-uy, ux) is perpendicular to the axis. The four points form a box with one side
            // through edge, reaching far towards the kept side: for an axis from (0, 0) to (10, 0)
            // padded before only, x runs from 10 - far to 10.
            cairo_move_to(cr, edge.x - uy * far, edge.y + ux * far);
            cairo_line_to(cr, edge.x + uy * far, edge.y - ux * far);
            cairo_line_to(cr, edge.x + uy * far + dir * ux * far, edge.y - ux * far + dir * uy * far);
            cairo_line_to(cr, edge.x - uy * far + dir * ux * far, edge.y + ux * far + dir * uy * far);
            cairo_close_path(cr);
            cairo_clip(cr);
        }
        cairo_set_source(cr, pattern);
        cairo_paint(cr);
        cairo_restore(cr);
    });
    cairo_pattern_destroy(pattern);
}

void Gradient::drawInRect(const Rect& rect, double angle) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || rect.isEmpty()) return;
    Point start, end;
    axisForRect(rect, angle, &start, &end);
    ctx->saveGraphicsState();
    ctx->clipToRect(rect);
    // With both flags set no half-plane is clipped off; the end colours fill whatever the clip
    // rectangle leaves beyond the axis.
    drawFromPoint(start, end, GradientDrawsBeforeStartingLocation | GradientDrawsAfterEndingLocation);
    ctx->restoreGraphicsState();
}

void Gradient::drawInBezierPath(const BezierPath& path, double angle) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || path.isEmpty()) return;
    Point start, end;
    axisForRect(path.bounds(), angle, &start, &end);
    ctx->saveGraphicsState();
    path.addClip();
    drawFromPoint(start, end, GradientDrawsBeforeStartingLocation | GradientDrawsAfterEndingLocation);
    ctx->restoreGraphicsState();
}

}  // namespace ns
