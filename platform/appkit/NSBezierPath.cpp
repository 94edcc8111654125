// SPDX-License-Identifier: Apache-2.0
// Bézier paths: construction (rectangles, ovals, rounded rectangles, arcs), tight
// bounds, hit testing, and filling, stroking and clipping in the current context.
#include "appkit/NSBezierPath.h"

#include "appkit/NSGraphicsContext+Private.h"

#include <algorithm>
#include <cmath>

namespace ns {

namespace {

// Control-point distance of a cubic quarter circle of radius 1.
constexpr double kQuarterArc = 0.55228474983079339840;

// For t in [0, 1] the weights a to d are not negative and sum to 1, so the result is a weighted
// mean of the four points: t = 0 gives p0 and t = 1 gives p3.
Point cubicAt(Point p0, Point p1, Point p2, Point p3, double t) {
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

// Parameters in (0, 1) where one coordinate of the cubic has a zero derivative.
int cubicExtrema(double p0, double p1, double p2, double p3, double roots[2]) {
    // These are the coefficients of the derivative a·t² + b·t + c. Its common factor 3 is dropped
    // because it does not move the zeros.
    const double a = -p0 + 3 * p1 - 3 * p2 + p3;
    const double b = 2 * (p0 - 2 * p1 + p2);
    const double c = p1 - p0;
    int n = 0;
    auto keep = [&](double t) {
        if (t > 0 && t < 1) roots[n++] = t;
    };
    // Without a t² term the derivative is linear and the quadratic formula would divide by zero.
    // Coordinates 0, 1, 1, 0 give a = 0, b = -2, c = 1 and the single root 0.5. If b vanishes too,
    // the derivative is constant and there is no root to report.
    if (std::fabs(a) < 1e-12) {
        if (std::fabs(b) > 1e-12) keep(-c / b);
        return n;
    }
    const double disc = b * b - 4 * a * c;
    if (disc < 0) return 0;
    const double s = std::sqrt(disc);
    // Two calls at most fill the two slots of roots. Roots at exactly 0 or 1 are dropped because
    // they are end points, which bounds() adds anyway; a double root is stored twice, which merely
    // repeats a point.
    keep((-b + s) / (2 * a));
    keep((-b - s) / (2 * a));
    return n;
}

GraphicsContext::Backend* currentBackend() {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    return ctx ? &ctx->backend() : nullptr;
}

// Points that are all finite: Cairo would draw garbage from the others.
bool drawable(const BezierPath& path) {
    // ClosePath stores its subpath's start in points[0], so it is checked like a move or a line;
    // curves alone use all three slots.
    for (const BezierPath::Element& e : path.elements()) {
        const int n = e.type == BezierPath::ElementType::CurveTo ? 3 : 1;
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(e.points[i].x) || !std::isfinite(e.points[i].y)) return false;
    }
    // An empty path counts as not drawable: fill and stroke then do nothing, while addClip clips
    // everything away.
    return !path.elements().empty();
}

void applyStrokeStyle(cairo_t* cr, const BezierPath& path) {
    const double width = path.lineWidth();
    // A negative, NaN or infinite width is passed to Cairo as 0.
    cairo_set_line_width(cr, std::isfinite(width) && width > 0 ? width : 0);
    switch (path.lineCapStyle()) {
    case LineCapStyle::Butt: cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT); break;
    case LineCapStyle::Round: cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND); break;
    case LineCapStyle::Square: cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE); break;
    }
    switch (path.lineJoinStyle()) {
    case LineJoinStyle::Miter: cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER); break;
    case LineJoinStyle::Round: cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND); break;
    case LineJoinStyle::Bevel: cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL); break;
    }
    // The limit matters for miter joins alone. A miter is 1 / sin(angle / 2) line widths long, so
    // the default of 10 turns corners sharper than about 11.5 degrees into bevels.
    cairo_set_miter_limit(cr, path.miterLimit());
    // A pattern Cairo would refuse (a negative or non-finite length, or nothing but
    // zeros) draws solid, as an empty pattern does.
    const std::vector<double>& dash = path.lineDashPattern();
    double total = 0;
    bool usable = std::isfinite(path.lineDashPhase());
    for (double d : dash) {
        usable = usable && std::isfinite(d) && d >= 0;
        total += d;
    }
    // Lengths {4, 0} total 4 and are used; {0, 0} and {4, -1} fall through to solid. A refused
    // pattern would put the Cairo context into an error state that stops later drawing too. The
    // else branch clears the dash explicitly, since the context keeps the one set before.
    if (usable && total > 0) cairo_set_dash(cr, dash.data(), static_cast<int>(dash.size()), path.lineDashPhase());
    else cairo_set_dash(cr, nullptr, 0, 0);
}

// Shared by filling, clipping and hit testing so that they agree on what is inside. With two
// nested rectangles drawn in the same direction, the inner area has winding number 2: filled under
// NonZero, a hole under EvenOdd.
cairo_fill_rule_t fillRule(const BezierPath& path) {
    return path.windingRule() == WindingRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
}

}  // namespace

void CairoAppendPath(cairo_t* cr, const BezierPath& path) {
    // Whatever path the context held is dropped first, so the result is exactly this path. Cairo
    // applies its current matrix as the points are added, so the matrix must be in place before
    // this call.
    cairo_new_path(cr);
    for (const BezierPath::Element& e : path.elements()) {
        switch (e.type) {
        case BezierPath::ElementType::MoveTo: cairo_move_to(cr, e.points[0].x, e.points[0].y); break;
        case BezierPath::ElementType::LineTo: cairo_line_to(cr, e.points[0].x, e.points[0].y); break;
        case BezierPath::ElementType::CurveTo:
            cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x,
                           e.points[2].y);
            break;
        case BezierPath::ElementType::ClosePath: cairo_close_path(cr); break;
        }
    }
}

// ---- Construction -------------------------------------------------------------------

BezierPath BezierPath::bezierPathWithRect(const Rect& rect) {
    BezierPath p;
    p.appendBezierPathWithRect(rect);
    return p;
}

BezierPath BezierPath::bezierPathWithOvalInRect(const Rect& rect) {
    BezierPath p;
    p.appendBezierPathWithOvalInRect(rect);
    return p;
}

BezierPath BezierPath::bezierPathWithRoundedRect(const Rect& rect, double xRadius, double yRadius) {
    BezierPath p;
    p.appendBezierPathWithRoundedRect(rect, xRadius, yRadius);
    return p;
}

void BezierPath::moveToPoint(Point p) {
    m_elements.push_back({ElementType::MoveTo, {p}});
    // Remembered because closePath needs the start of the subpath after further elements have been
    // added.
    m_subpathStart = p;
}

void BezierPath::lineToPoint(Point p) {
    // On an empty path the line becomes a lone MoveTo, so a second point is needed before there is
    // a segment to stroke.
    if (m_elements.empty()) return moveToPoint(p);
    m_elements.push_back({ElementType::LineTo, {p}});
}

void BezierPath::curveToPoint(Point end, Point cp1, Point cp2) {
    // The curve then starts at its first control point, which keeps the rule that a non-empty path
    // begins with a move.
    if (m_elements.empty()) moveToPoint(cp1);
    m_elements.push_back({ElementType::CurveTo, {cp1, cp2, end}});
}

void BezierPath::relativeMoveToPoint(Point d) {
    const Point c = currentPoint();
    moveToPoint({c.x + d.x, c.y + d.y});
}

void BezierPath::relativeLineToPoint(Point d) {
    const Point c = currentPoint();
    lineToPoint({c.x + d.x, c.y + d.y});
}

void BezierPath::closePath() {
    // Closing an empty or just closed path adds nothing, so repeated calls are harmless.
    if (m_elements.empty() || m_elements.back().type == ElementType::ClosePath) return;
    // Storing the start point lets currentPoint, bounds and the transform treat a close like any
    // other element. After (0, 0), (10, 0), (10, 10) and a close, the current point is (0, 0)
    // again.
    m_elements.push_back({ElementType::ClosePath, {m_subpathStart}});
}

void BezierPath::removeAllPoints() {
    // Line width, cap, join, dash and winding rule survive; the geometry alone is reset.
    m_elements.clear();
    m_subpathStart = {};
}

void BezierPath::appendBezierPathWithRect(const Rect& r) {
    moveToPoint({r.minX(), r.minY()});
    lineToPoint({r.maxX(), r.minY()});
    lineToPoint({r.maxX(), r.maxY()});
    lineToPoint({r.minX(), r.maxY()});
    closePath();
}

void BezierPath::appendBezierPathWithOvalInRect(const Rect& r) {
    const double cx = r.midX(), cy = r.midY();
    const double rx = r.width() / 2, ry = r.height() / 2;
    // Control points lie this far from each quarter's ends along the tangents. A 100 × 50 oval has
    // rx = 50 and ry = 25, hence kx ≈ 27.6 and ky ≈ 13.8.
    const double kx = rx * kQuarterArc, ky = ry * kQuarterArc;
    moveToPoint({cx + rx, cy});
    curveToPoint({cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry});
    curveToPoint({cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky});
    curveToPoint({cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry});
    curveToPoint({cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky});
    closePath();
}

void BezierPath::appendBezierPathWithRoundedRect(const Rect& rect, double xRadius, double yRadius) {
    Rect r = rect;
    // A negative size is turned into the same area with a positive one: x = 20, width = -10
    // becomes x = 10, width = 10. std::clamp below requires an upper bound that is not less than
    // 0.
    if (r.size.width < 0) r = {r.origin.x + r.size.width, r.origin.y, -r.size.width, r.size.height};
    if (r.size.height < 0) r = {r.origin.x, r.origin.y + r.size.height, r.size.width, -r.size.height};
    const double rx = std::clamp(xRadius, 0.0, r.width() / 2);
    const double ry = std::clamp(yRadius, 0.0, r.height() / 2);
    // Written as a negated test so that a NaN radius, which std::clamp passes through, also gives
    // the plain rectangle. One zero radius is enough to make all the corners square.
    if (!(rx > 0) || !(ry > 0)) return appendBezierPathWithRect(r);
    // Here the distance is measured from the corner, not from the curve's end, hence 1 -
    // kQuarterArc. With x1 = 100 and rx = 10 the curve leaves the edge at 90 and its control point
    // sits at about 95.5.
    const double kx = rx * (1 - kQuarterArc), ky = ry * (1 - kQuarterArc);
    const double x0 = r.minX(), x1 = r.maxX(), y0 = r.minY(), y1 = r.maxY();
    moveToPoint({x0 + rx, y0});
    lineToPoint({x1 - rx, y0});
    curveToPoint({x1, y0 + ry}, {x1 - kx, y0}, {x1, y0 + ky});
    lineToPoint({x1, y1 - ry});
    curveToPoint({x1 - rx, y1}, {x1, y1 - ky}, {x1 - kx, y1});
    lineToPoint({x0 + rx, y1});
    curveToPoint({x0, y1 - ry}, {x0 + kx, y1}, {x0, y1 - ky});
    lineToPoint({x0, y0 + ry});
    curveToPoint({x0 + rx, y0}, {x0, y0 + ky}, {x0 + kx, y0});
    closePath();
}

void BezierPath::appendBezierPathWithArcWithCenter(Point c, double radius, double startAngle, double endAngle,
                                                   bool clockwise) {
    // Nothing is appended for such input. An infinite angle could otherwise keep the sweep loops
    // below from ending.
    if (!std::isfinite(startAngle) || !std::isfinite(endAngle) || !std::isfinite(radius)) return;
    // Sweep in degrees: positive counter-clockwise, at most one full turn.
    double sweep = endAngle - startAngle;
    // The end angle is brought to the requested side of the start: 350 to 10 gives -340, then a
    // sweep of 20. Clockwise from 10 to 350 gives 340, then -20. A sweep of 450 is reduced to 90,
    // while exactly 360 stays a full turn.
    if (!clockwise) {
        while (sweep < 0) sweep += 360;
        if (sweep > 360) sweep = std::fmod(sweep, 360);
    } else {
        while (sweep > 0) sweep -= 360;
        if (sweep < -360) sweep = std::fmod(sweep, 360);
    }
    const double toRad = M_PI / 180;
    const Point start{c.x + radius * std::cos(startAngle * toRad), c.y + radius * std::sin(startAngle * toRad)};
    if (m_elements.empty()) moveToPoint(start);
    else lineToPoint(start);
    // A sweep of 100 gives two segments of 50 degrees each. The small subtraction keeps rounding
    // noise just above a multiple of 90 from adding a segment, and the minimum of 1 avoids
    // dividing by zero when the sweep is 0.
    const int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / 90 - 1e-9)));
    const double step = sweep / segments * toRad;
    // For a quarter turn this equals kQuarterArc. It takes the sign of the step, so a clockwise
    // arc gets its control points on the other side without separate code.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double a0 = startAngle * toRad;
    // A zero sweep leaves just the move or line to the start point.
    if (sweep == 0) return;
    for (int i = 0; i < segments; ++i) {
        const double a1 = a0 + step;
        const double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
        // The control points lie on the tangents at the segment's two ends: forward from the
        // start, backward from the end.
        const Point p1{c.x + radius * (c0 - k * s0), c.y + radius * (s0 + k * c0)};
        const Point p2{c.x + radius * (c1 + k * s1), c.y + radius * (s1 - k * c1)};
        const Point p3{c.x + radius * c1, c.y + radius * s1};
        curveToPoint(p3, p1, p2);
        a0 = a1;
    }
}

void BezierPath::appendBezierPathWithPoints(const Point* points, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0) moveToPoint(points[i]);
        else lineToPoint(points[i]);
    }
}

void BezierPath::appendBezierPath(const BezierPath& path) {
    for (const Element& e : path.m_elements) {
        // Keeps a later closePath returning to the start of the last appended subpath. Elements
        // alone are copied; this path's line style, dash and winding rule stay as they were.
        if (e.type == ElementType::MoveTo) m_subpathStart = e.points[0];
        m_elements.push_back(e);
    }
}

void BezierPath::setLineDash(const double* pattern, std::size_t count, double phase) {
    // A null pattern is treated as empty whatever the count. Values are stored unchecked;
    // applyStrokeStyle judges them when the path is stroked.
    m_dash.assign(pattern, pattern + (pattern ? count : 0));
    m_dashPhase = phase;
}

void BezierPath::transformUsingAffineTransform(const AffineTransform& t) {
    for (Element& e : m_elements) {
        const int n = e.type == ElementType::CurveTo ? 3 : 1;
        for (int i = 0; i < n; ++i) e.points[i] = t.transformPoint(e.points[i]);
    }
    // The remembered start must move with the elements, or a later closePath would store a point
    // from before the transform.
    m_subpathStart = t.transformPoint(m_subpathStart);
}

// ---- Queries ----------------------------------------------------------------------

Point BezierPath::currentPoint() const {
    if (m_elements.empty()) return {};
    const Element& e = m_elements.back();
    return e.type == ElementType::CurveTo ? e.points[2] : e.points[0];
}

Rect BezierPath::bounds() const {
    if (m_elements.empty()) return ZeroRect;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    auto add = [&](Point p) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    };
    // Curve elements do not hold their own start, so the end of the preceding element is carried
    // along here.
    Point current{};
    for (const Element& e : m_elements) {
        switch (e.type) {
        case ElementType::MoveTo:
        case ElementType::LineTo:
        case ElementType::ClosePath:
            add(e.points[0]);
            current = e.points[0];
            break;
        case ElementType::CurveTo: {
            const Point p0 = current, p1 = e.points[0], p2 = e.points[1], p3 = e.points[2];
            add(p3);
            double roots[2];
            // A curve reaches its extremes at its ends or where a derivative is zero. From (0, 0)
            // with controls (0, 10) and (10, 10) to (10, 0), y peaks at t = 0.5 with 7.5, so the
            // height is 7.5 where controlPointBounds reports 10.
            int n = cubicExtrema(p0.x, p1.x, p2.x, p3.x, roots);
            for (int i = 0; i < n; ++i) add(cubicAt(p0, p1, p2, p3, roots[i]));
            n = cubicExtrema(p0.y, p1.y, p2.y, p3.y, roots);
            for (int i = 0; i < n; ++i) add(cubicAt(p0, p1, p2, p3, roots[i]));
            current = p3;
            break;
        }
        }
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect BezierPath::controlPointBounds() const {
    if (m_elements.empty()) return ZeroRect;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const Element& e : m_elements) {
        const int n = e.type == ElementType::CurveTo ? 3 : 1;
        for (int i = 0; i < n; ++i) {
            x0 = std::min(x0, e.points[i].x);
            y0 = std::min(y0, e.points[i].y);
            x1 = std::max(x1, e.points[i].x);
            y1 = std::max(y1, e.points[i].y);
        }
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

bool BezierPath::containsPoint(Point p) const {
    if (!drawable(*this) || !std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    // The tiny surface exists just to have a context: cairo_in_fill tests geometry and ignores the
    // surface's size. The new context has an identity matrix, so p and the path share coordinates.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(s);
    CairoAppendPath(cr, *this);
    cairo_set_fill_rule(cr, fillRule(*this));
    const bool inside = cairo_in_fill(cr, p.x, p.y);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return inside;
}

// ---- Drawing ----------------------------------------------------------------------

void BezierPath::fill() const {
    GraphicsContext::Backend* b = currentBackend();
    if (!b || !drawable(*this)) return;
    const Color color = b->state.fill;
    b->draw([&](cairo_t* cr) {
        CairoSetSourceColor(cr, color);
        CairoAppendPath(cr, *this);
        // Set on each fill because the context keeps the rule from earlier use. Cairo treats open
        // subpaths as closed when filling.
        cairo_set_fill_rule(cr, fillRule(*this));
        cairo_fill(cr);
    });
}

void BezierPath::stroke() const {
    GraphicsContext::Backend* b = currentBackend();
    if (!b || !drawable(*this)) return;
    const Color color = b->state.stroke;
    b->draw([&](cairo_t* cr) {
        CairoSetSourceColor(cr, color);
        CairoAppendPath(cr, *this);
        applyStrokeStyle(cr, *this);
        cairo_stroke(cr);
    });
}

void BezierPath::addClip() const {
    GraphicsContext::Backend* b = currentBackend();
    if (!b || b->state.degenerate) return;
    // A path that cannot be drawn clips everything away.
    if (drawable(*this)) CairoAppendPath(b->cr, *this);
    else cairo_new_path(b->cr);
    // Unlike fill and stroke, this works directly on the backend's context, because the clip has
    // to remain there after the call. cairo_clip also consumes the path.
    cairo_set_fill_rule(b->cr, fillRule(*this));
    cairo_clip(b->cr);
}

void BezierPath::setClip() const {
    GraphicsContext::Backend* b = currentBackend();
    // Tested before the reset as well as in addClip; otherwise the old clip could be lost with no
    // new one put in place.
    if (!b || b->state.degenerate) return;
    // cairo_clip can only shrink the clip, so replacing it means removing the old one first.
    cairo_reset_clip(b->cr);
    addClip();
}

void BezierPath::fillRect(const Rect& rect) { bezierPathWithRect(rect).fill(); }
void BezierPath::strokeRect(const Rect& rect) { bezierPathWithRect(rect).stroke(); }
void BezierPath::clipRect(const Rect& rect) { bezierPathWithRect(rect).addClip(); }
void BezierPath::strokeLineFromPoint(Point from, Point to) {
    BezierPath p;
    p.moveToPoint(from);
    p.lineToPoint(to);
    p.stroke();
}

}  // namespace ns
