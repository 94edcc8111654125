// SPDX-License-Identifier: Apache-2.0
// Rectangle arithmetic, affine transforms and the string forms of the geometry types.
#include "appkit/NSGeometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace ns {

// Does arithmetic on rectangles and 2D transforms as plain values, writes the geometry types as
// text and reads points, sizes and rectangles back. The overlap, union and containment functions
// settle empty rectangles first, then compare or combine minimum and maximum edges and turn them
// back into origin and size. The methods that add a step to a transform all end in concat, where
// the argument order decides which side acts on points first. Text is built by braces and
// appendNumber and read by scanNumbers, which looks only for numbers and ignores the braces.
Rect IntersectionRect(const Rect& a, const Rect& b) {
    if (!IntersectsRect(a, b)) return ZeroRect;
    const double x0 = std::max(a.minX(), b.minX());
    const double y0 = std::max(a.minY(), b.minY());
    const double x1 = std::min(a.maxX(), b.maxX());
    const double y1 = std::min(a.maxY(), b.maxY());
    // IntersectsRect has already shown that x1 > x0 and y1 > y0, so neither side comes out
    // negative: {0, 0, 10, 10} and {5, 5, 10, 10} give {5, 5, 5, 5}.
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect UnionRect(const Rect& a, const Rect& b) {
    const bool aEmpty = a.isEmpty(), bEmpty = b.isEmpty();
    // Empty sides are settled before any edge is compared; otherwise an empty rectangle with a
    // distant origin would stretch the result out to that origin.
    if (aEmpty && bEmpty) return ZeroRect;
    if (aEmpty) return b;
    if (bEmpty) return a;
    const double x0 = std::min(a.minX(), b.minX());
    const double y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX());
    const double y1 = std::max(a.maxY(), b.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

bool IntersectsRect(const Rect& a, const Rect& b) {
    if (a.isEmpty() || b.isEmpty()) return false;
    // The comparisons are strict, so touching is not overlapping: {0, 0, 10, 10} and {10, 0, 5, 5}
    // fail on 10 < 10.
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

bool ContainsRect(const Rect& a, const Rect& b) {
    // Only b needs this test, since a non-empty b cannot fit between the edges of an empty a.
    if (b.isEmpty()) return false;
    return a.minX() <= b.minX() && a.minY() <= b.minY() && b.maxX() <= a.maxX() && b.maxY() <= a.maxY();
}

bool PointInRect(const Point& p, const Rect& r) { return MouseInRect(p, r, true); }

bool MouseInRect(const Point& p, const Rect& r, bool flipped) {
    if (r.isEmpty()) return false;
    if (!(p.x >= r.minX() && p.x < r.maxX())) return false;
    // For edges at y 0 and 10, flipped accepts 0 and rejects 10, unflipped the reverse. Either way
    // a point on the edge shared by two stacked rectangles belongs to just one.
    return flipped ? (p.y >= r.minY() && p.y < r.maxY()) : (p.y > r.minY() && p.y <= r.maxY());
}

Rect IntegralRect(const Rect& r) {
    if (r.isEmpty()) return ZeroRect;
    // Edges are rounded outward, not the size: {0.5, 0, 1, 1} spans 0.5 to 1.5 and becomes {0, 0,
    // 2, 1}.
    const double x0 = std::floor(r.minX()), y0 = std::floor(r.minY());
    const double x1 = std::ceil(r.maxX()), y1 = std::ceil(r.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

void DivideRect(const Rect& r, Rect* slice, Rect* remainder, double amount, RectEdge edge) {
    Rect s = r, rest = r;
    const bool horizontal = edge == RectEdge::MinX || edge == RectEdge::MaxX;
    const double extent = horizontal ? r.width() : r.height();
    // Keeps the cut between 0 and the extent: 30 taken from a width of 20 gives a slice 20 wide
    // and a remainder of width 0. The inner max is needed because std::clamp requires its upper
    // bound not to be below the lower one.
    const double cut = std::clamp(amount, 0.0, std::max(extent, 0.0));
    switch (edge) {
    case RectEdge::MinX:
        s.size.width = cut;
        rest.origin.x += cut;
        rest.size.width -= cut;
        break;
    case RectEdge::MaxX:
        s.origin.x = r.maxX() - cut;
        s.size.width = cut;
        rest.size.width -= cut;
        break;
    case RectEdge::MinY:
        s.size.height = cut;
        rest.origin.y += cut;
        rest.size.height -= cut;
        break;
    case RectEdge::MaxY:
        s.origin.y = r.maxY() - cut;
        s.size.height = cut;
        rest.size.height -= cut;
        break;
    }
    // Both parts are complete in locals by now, so either pointer may be null or point at r
    // itself.
    if (slice) *slice = s;
    if (remainder) *remainder = rest;
}

Rect InsetRectByEdgeInsets(const Rect& r, const EdgeInsets& e, bool flipped) {
    // The origin lies on the minimum y edge, which is the top in flipped coordinates and the
    // bottom otherwise; the height loses both insets either way.
    const double bottomEdgeInset = flipped ? e.top : e.bottom;
    return {r.origin.x + e.left, r.origin.y + bottomEdgeInset, r.size.width - e.left - e.right,
            r.size.height - e.top - e.bottom};
}

// ---- Affine transforms ------------------------------------------------------------

namespace {

// Points go through a, then b.
AffineTransform concat(const AffineTransform& a, const AffineTransform& b) {
    // The translation of a passes through b's linear part before b's own is added: a move by (3,
    // 0) followed by a scale of 2 gives tX = 6.
    return {a.m11 * b.m11 + a.m12 * b.m21,          a.m11 * b.m12 + a.m12 * b.m22,
            a.m21 * b.m11 + a.m22 * b.m21,          a.m21 * b.m12 + a.m22 * b.m22,
            a.tX * b.m11 + a.tY * b.m21 + b.tX,     a.tX * b.m12 + a.tY * b.m22 + b.tY};
}

}  // namespace

AffineTransform AffineTransform::rotationByDegrees(double degrees) {
    // Exact quarter turns, so that a rotation by 90 degrees maps whole numbers to whole
    // numbers instead of leaving 6e-17 in the off-axis terms.
    double c, s;
    const double turns = degrees / 90.0;
    if (turns == std::floor(turns) && std::isfinite(turns)) {
        // fmod keeps the sign, so 4 is added before the final remainder: -90 degrees gives -1 + 4
        // = 3, hence cosine 0 and sine -1. Reducing before the cast also keeps huge angles within
        // the range of long.
        const long q = static_cast<long>(std::fmod(turns, 4.0) + 4) % 4;
        static constexpr double kCos[4] = {1, 0, -1, 0};
        static constexpr double kSin[4] = {0, 1, 0, -1};
        c = kCos[q];
        s = kSin[q];
    } else {
        const double radians = degrees * (M_PI / 180.0);
        c = std::cos(radians);
        s = std::sin(radians);
    }
    return {c, s, -s, c, 0, 0};
}

void AffineTransform::translate(double tx, double ty) { prepend(translation(tx, ty)); }
void AffineTransform::scale(double sx, double sy) { prepend(scaling(sx, sy)); }
void AffineTransform::rotateByDegrees(double degrees) { prepend(rotationByDegrees(degrees)); }
void AffineTransform::append(const AffineTransform& other) { *this = concat(*this, other); }
void AffineTransform::prepend(const AffineTransform& other) { *this = concat(other, *this); }

bool AffineTransform::invert() {
    const double det = m11 * m22 - m12 * m21;
    if (det == 0 || !std::isfinite(det)) return false;
    const double i11 = m22 / det, i12 = -m12 / det, i21 = -m21 / det, i22 = m11 / det;
    // The inverse translation is the old one sent through the inverse linear part and negated: a
    // scale of 2 with tX = 6 gives i11 = 0.5 and itX = -3. Locals hold the results because the
    // assignment replaces the members they are computed from.
    const double itX = -(tX * i11 + tY * i21), itY = -(tX * i12 + tY * i22);
    *this = {i11, i12, i21, i22, itX, itY};
    return true;
}

Rect AffineTransform::transformRect(const Rect& r) const {
    // Rotation or shear can make any corner the extreme one, so all four are mapped: {0, 0, 2, 1}
    // turned by 90 degrees gives the box {-1, 0, 1, 2}.
    const Point corners[4] = {transformPoint({r.minX(), r.minY()}), transformPoint({r.maxX(), r.minY()}),
                              transformPoint({r.minX(), r.maxY()}), transformPoint({r.maxX(), r.maxY()})};
    double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (const Point& c : corners) {
        x0 = std::min(x0, c.x);
        x1 = std::max(x1, c.x);
        y0 = std::min(y0, c.y);
        y1 = std::max(y1, c.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// ---- String forms -----------------------------------------------------------------

namespace {

void appendNumber(std::string& out, double v) {
    if (v == 0) v = 0;  // -0 prints as 0
    char buffer[32];
    // This form picks the shorter of fixed and exponent notation, so 100000 is written as 1e+05;
    // scanNumbers reads both.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

std::string braces(std::initializer_list<double> values) {
    std::string out = "{";
    bool first = true;
    for (double v : values) {
        if (!first) out += ", ";
        first = false;
        appendNumber(out, v);
    }
    out += '}';
    return out;
}

// Reads up to `count` numbers in order, skipping whatever stands between them.
template <std::size_t N>
void scanNumbers(std::string_view s, double (&values)[N]) {
    std::size_t found = 0;
    std::size_t i = 0;
    while (i < s.size() && found < N) {
        const char c = s[i];
        const bool starts = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
        if (!starts) {
            ++i;
            continue;
        }
        std::size_t begin = i;
        if (c == '+') ++begin;  // from_chars takes no plus sign
        double v = 0;
        const auto [end, ec] = std::from_chars(s.data() + begin, s.data() + s.size(), v,
                                               std::chars_format::general);
        if (ec == std::errc() && std::isfinite(v)) {
            values[found++] = v;
            // Scanning resumes right behind the number, so "1-2" yields 1 and then -2.
            i = static_cast<std::size_t>(end - s.data());
        } else if (ec == std::errc()) {
            i = static_cast<std::size_t>(end - s.data());  // "inf", "nan": skipped as text
        } else {
            // A sign or dot with no number behind it, as in "- 5", is passed over by one
            // character, so the loop keeps advancing.
            ++i;
        }
    }
    for (; found < N; ++found) values[found] = 0;
}

}  // namespace

std::string StringFromPoint(const Point& p) { return braces({p.x, p.y}); }
std::string StringFromSize(const Size& s) { return braces({s.width, s.height}); }
std::string StringFromRect(const Rect& r) {
    std::string out = "{";
    out += StringFromPoint(r.origin);
    out += ", ";
    out += StringFromSize(r.size);
    out += '}';
    return out;
}
std::string StringFromEdgeInsets(const EdgeInsets& e) { return braces({e.top, e.left, e.bottom, e.right}); }

Point PointFromString(std::string_view s) {
    double v[2];
    scanNumbers(s, v);
    return {v[0], v[1]};
}
Size SizeFromString(std::string_view s) {
    double v[2];
    scanNumbers(s, v);
    return {v[0], v[1]};
}
Rect RectFromString(std::string_view s) {
    double v[4];
    scanNumbers(s, v);
    return {v[0], v[1], v[2], v[3]};
}

}  // namespace ns
