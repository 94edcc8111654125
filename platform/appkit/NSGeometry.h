// SPDX-License-Identifier: Apache-2.0
// Geometry of the view layer: points, sizes, rectangles, edge insets and affine
// transforms, all in double and never rounded (views place themselves at fractional
// positions and the checks compare exact frames).
//
// Rectangle rules are AppKit's: a rectangle with zero or negative width or height is
// empty; an empty rectangle contains no point and intersects nothing; the union
// ignores an empty side; the intersection of disjoint rectangles (edges touching
// included) is the zero rectangle; insets may be negative and grow the rectangle.
// Point containment is half-open: the minimum edges are inside, the maximum edges are
// not (in flipped coordinates; unflipped, the vertical test is the mirror image).
#pragma once

#include <string>
#include <string_view>

namespace ns {

struct Point {
    double x = 0;
    double y = 0;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    constexpr Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

    constexpr double minX() const { return origin.x; }
    constexpr double minY() const { return origin.y; }
    constexpr double maxX() const { return origin.x + size.width; }
    constexpr double maxY() const { return origin.y + size.height; }
    constexpr double midX() const { return origin.x + size.width * 0.5; }
    constexpr double midY() const { return origin.y + size.height * 0.5; }
    constexpr double width() const { return size.width; }
    constexpr double height() const { return size.height; }
    // Zero or negative width or height (NaN counts as empty too).
    constexpr bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }

    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr Point ZeroPoint{};
inline constexpr Size ZeroSize{};
inline constexpr Rect ZeroRect{};

constexpr Point MakePoint(double x, double y) { return {x, y}; }
constexpr Size MakeSize(double w, double h) { return {w, h}; }
constexpr Rect MakeRect(double x, double y, double w, double h) { return {x, y, w, h}; }

// Moves every edge inward by dx / dy (outward when negative).
constexpr Rect InsetRect(const Rect& r, double dx, double dy) {
    return {r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy};
}
constexpr Rect OffsetRect(const Rect& r, double dx, double dy) {
    return {r.origin.x + dx, r.origin.y + dy, r.size.width, r.size.height};
}
// The zero rectangle unless both are non-empty and overlap with positive area.
Rect IntersectionRect(const Rect& a, const Rect& b);
// The smallest rectangle holding both; an empty side is ignored, two empty sides give
// the zero rectangle.
Rect UnionRect(const Rect& a, const Rect& b);
// Both non-empty and overlapping with positive area.
bool IntersectsRect(const Rect& a, const Rect& b);
// b non-empty and wholly inside a (shared edges allowed).
bool ContainsRect(const Rect& a, const Rect& b);
// Half-open containment for flipped coordinates: [minX, maxX) x [minY, maxY).
bool PointInRect(const Point& p, const Rect& r);
// The mouse test: flipped as PointInRect; unflipped counts (minY, maxY] as inside, so
// that the same on-screen pixel row is inside either way.
bool MouseInRect(const Point& p, const Rect& r, bool flipped);
// The smallest rectangle with whole-number edges holding r; an empty r gives the zero
// rectangle.
Rect IntegralRect(const Rect& r);
// Splits r into the slice of `amount` from the given edge and the remainder.
enum class RectEdge { MinX = 0, MinY = 1, MaxX = 2, MaxY = 3 };
void DivideRect(const Rect& r, Rect* slice, Rect* remainder, double amount, RectEdge edge);

struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    friend constexpr bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};
constexpr EdgeInsets EdgeInsetsMake(double top, double left, double bottom, double right) {
    return {top, left, bottom, right};
}
inline constexpr EdgeInsets EdgeInsetsZero{};
// Applies insets to a rectangle in flipped coordinates when `flipped` (top = min y),
// unflipped otherwise (top = max y).
Rect InsetRectByEdgeInsets(const Rect& r, const EdgeInsets& insets, bool flipped);

// x' = m11 x + m21 y + tX, y' = m12 x + m22 y + tY (the platform's row-vector form).
struct AffineTransform {
    double m11 = 1, m12 = 0, m21 = 0, m22 = 1, tX = 0, tY = 0;

    static constexpr AffineTransform identity() { return {}; }
    static constexpr AffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
    static constexpr AffineTransform scaling(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform rotationByDegrees(double degrees);

    constexpr bool isIdentity() const { return *this == AffineTransform{}; }
    // The transforms below each apply their step first, then this transform, as the
    // platform's translateXBy:yBy:, scaleBy: and rotateByDegrees: do.
    void translate(double tx, double ty);
    void scale(double sx, double sy);
    void rotateByDegrees(double degrees);
    // this, then other (points go through this first).
    void append(const AffineTransform& other);
    // other, then this.
    void prepend(const AffineTransform& other);
    // False (and the transform unchanged) when singular.
    bool invert();

    constexpr Point transformPoint(Point p) const {
        return {m11 * p.x + m21 * p.y + tX, m12 * p.x + m22 * p.y + tY};
    }
    // Sizes move as vectors: no translation.
    constexpr Size transformSize(Size s) const {
        return {m11 * s.width + m21 * s.height, m12 * s.width + m22 * s.height};
    }
    // The bounding box of the four transformed corners.
    Rect transformRect(const Rect& r) const;

    friend constexpr bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// "{x, y}", "{w, h}", "{{x, y}, {w, h}}", "{top, left, bottom, right}": every number
// written with the shortest digits that read back to the same double.
std::string StringFromPoint(const Point& p);
std::string StringFromSize(const Size& s);
std::string StringFromRect(const Rect& r);
std::string StringFromEdgeInsets(const EdgeInsets& e);
// Lenient, as the platform reads them: numbers are taken in order wherever they stand,
// anything between them is skipped, and missing numbers are zero ("{1,2}" as a rect
// is {{1, 2}, {0, 0}}; garbage gives zeros).
Point PointFromString(std::string_view s);
Size SizeFromString(std::string_view s);
Rect RectFromString(std::string_view s);

}  // namespace ns
