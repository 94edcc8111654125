// SPDX-License-Identifier: Apache-2.0
// ns::BezierPath: paths of lines and cubic curves, filled, stroked or used as a clip in
// the current graphics context.
//
// Rounded rectangles clamp each radius to half the rectangle's side; ovals and arcs are
// made of cubic segments of at most a quarter turn. Arc angles are in degrees,
// counter-clockwise in user space (clockwise on screen in a flipped view). A line or
// curve without a current point starts a subpath at its own first point.
#pragma once

#include "appkit/NSGeometry.h"

#include <cstddef>
#include <vector>

namespace ns {

enum class LineCapStyle { Butt = 0, Round = 1, Square = 2 };
enum class LineJoinStyle { Miter = 0, Round = 1, Bevel = 2 };
enum class WindingRule { NonZero = 0, EvenOdd = 1 };

class BezierPath {
public:
    enum class ElementType { MoveTo = 0, LineTo = 1, CurveTo = 2, ClosePath = 3 };
    struct Element {
        ElementType type = ElementType::MoveTo;
        // MoveTo/LineTo: points[0]; CurveTo: control 1, control 2, end point.
        Point points[3];
    };

    BezierPath() = default;
    static BezierPath bezierPathWithRect(const Rect& rect);
    static BezierPath bezierPathWithOvalInRect(const Rect& rect);
    static BezierPath bezierPathWithRoundedRect(const Rect& rect, double xRadius, double yRadius);

    // Immediate drawing in the current context with the default line width of 1.
    static void fillRect(const Rect& rect);
    static void strokeRect(const Rect& rect);
    static void clipRect(const Rect& rect);
    static void strokeLineFromPoint(Point from, Point to);

    void moveToPoint(Point p);
    void lineToPoint(Point p);
    void curveToPoint(Point end, Point controlPoint1, Point controlPoint2);
    void relativeMoveToPoint(Point delta);
    void relativeLineToPoint(Point delta);
    void closePath();
    void removeAllPoints();

    void appendBezierPathWithRect(const Rect& rect);
    void appendBezierPathWithOvalInRect(const Rect& rect);
    void appendBezierPathWithRoundedRect(const Rect& rect, double xRadius, double yRadius);
    // Lines to the arc's start from the current point (a move when the path is empty).
    void appendBezierPathWithArcWithCenter(Point center, double radius, double startAngle, double endAngle,
                                           bool clockwise = false);
    // A polyline through the points (a move to the first).
    void appendBezierPathWithPoints(const Point* points, std::size_t count);
    void appendBezierPath(const BezierPath& path);

    bool isEmpty() const { return m_elements.empty(); }
    std::size_t elementCount() const { return m_elements.size(); }
    const Element& elementAtIndex(std::size_t i) const { return m_elements[i]; }
    const std::vector<Element>& elements() const { return m_elements; }
    // The current point (zero when the path is empty).
    Point currentPoint() const;
    // The tight bounds of the path's curves; the zero rectangle for an empty path.
    Rect bounds() const;
    // The bounds of every point, control points included.
    Rect controlPointBounds() const;

    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width) { m_lineWidth = width; }
    LineCapStyle lineCapStyle() const { return m_cap; }
    void setLineCapStyle(LineCapStyle cap) { m_cap = cap; }
    LineJoinStyle lineJoinStyle() const { return m_join; }
    void setLineJoinStyle(LineJoinStyle join) { m_join = join; }
    double miterLimit() const { return m_miterLimit; }
    void setMiterLimit(double limit) { m_miterLimit = limit; }
    WindingRule windingRule() const { return m_winding; }
    void setWindingRule(WindingRule rule) { m_winding = rule; }
    // An empty pattern draws solid lines.
    void setLineDash(const double* pattern, std::size_t count, double phase);
    const std::vector<double>& lineDashPattern() const { return m_dash; }
    double lineDashPhase() const { return m_dashPhase; }

    void transformUsingAffineTransform(const AffineTransform& transform);

    // Inside by the path's winding rule (the edge counts as inside).
    bool containsPoint(Point p) const;

    // Fill and stroke in the current context's fill and stroke colours.
    void fill() const;
    void stroke() const;
    // Intersects the current clip with the path; setClip replaces it.
    void addClip() const;
    void setClip() const;

private:
    std::vector<Element> m_elements;
    double m_lineWidth = 1;
    LineCapStyle m_cap = LineCapStyle::Butt;
    LineJoinStyle m_join = LineJoinStyle::Miter;
    double m_miterLimit = 10;
    WindingRule m_winding = WindingRule::NonZero;
    std::vector<double> m_dash;
    double m_dashPhase = 0;
    Point m_subpathStart;
};

}  // namespace ns
