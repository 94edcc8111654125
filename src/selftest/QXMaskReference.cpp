// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXMaskReference.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Clamp to [0, 1], then the cubic smoothstep.
float ramp(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Assembling the word from single bytes makes the result independent of the host's byte order and
// of the alignment of the node data.
float readFloat(const std::uint8_t* bytes) {
    std::uint32_t word = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                         std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    return std::bit_cast<float>(word);
}

// 65504 is the largest finite half float. An infinity becomes 0, not the nearest limit, so it
// counts as a black component rather than an extremely bright one.
float sanitise(float c) {
    if (!std::isfinite(c)) return 0.0f;
    return std::clamp(c, -65504.0f, 65504.0f);
}

// Full weight inside [low, high], smooth falloffs of softLow below and softHigh above;
// a zero soft width is a hard edge that keeps the bound itself.
float window(float value, const QXMaskRange& range) {
    float lower = 1.0f;
    if (value < range.low) {
        const float edge = range.low - range.softLow;
        // With low 0.4 and softLow 0.2, a value of 0.3 has its edge at 0.2 and gets ramp(0.5) =
        // 0.5. The comparison also catches a soft width too small to move the bound in single
        // precision, which would otherwise divide by zero.
        lower = range.low <= edge ? 0.0f : ramp((value - edge) / (range.low - edge));
    }
    float upper = 1.0f;
    if (value > range.high) {
        const float edge = range.high + range.softHigh;
        upper = edge <= range.high ? 0.0f : 1.0f - ramp((value - range.high) / (edge - range.high));
    }
    return lower * upper;
}

// Flag 16 takes effect only in version 2 parameters; with another version the bit is ignored and
// the feather runs inward from the outline.
bool outwardFeather(const QXMaskParameters& parameters) {
    return parameters.version == 2 && (parameters.flags & 16u) != 0;
}

}  // namespace

QXMaskPath qxFlattenMaskNodes(std::span<const std::uint8_t> nodes) {
    QXMaskPath path{};
    // Integer division drops a trailing partial record, so the node reads below stay inside the
    // span.
    const std::size_t n = nodes.size() / 24;
    if (n < 3 || n > 32) return path;
    // The cap keeps the total at or below 256 points, the largest count qxMaskPathDistance
    // accepts: 10 nodes give 24 steps and 240 points, 32 nodes give 8 steps and 256.
    const int steps = std::min(256 / int(n), 24);
    auto node = [&](std::size_t i, int field) { return readFloat(nodes.data() + i * 24 + field * 4); };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t next = (i + 1) % n;
        const float p0x = node(i, 0), p0y = node(i, 1);
        const float p1x = node(i, 4), p1y = node(i, 5);
        const float p2x = node(next, 2), p2y = node(next, 3);
        const float p3x = node(next, 0), p3y = node(next, 1);
        const bool straight = p1x == p0x && p1y == p0y && p2x == p3x && p2y == p3y;
        const int pieces = straight ? 1 : steps;
        for (int k = 0; k < pieces; ++k) {
            // t stops short of 1 because the edge's end point is the next edge's start; emitting
            // it here too would duplicate each anchor.
            const float t = float(k) / float(pieces);
            const float s = 1.0f - t;
            const float b0 = s * s * s, b1 = 3.0f * t * s * s, b2 = 3.0f * t * t * s, b3 = t * t * t;
            path.x[std::size_t(path.count)] = b0 * p0x + b1 * p1x + b2 * p2x + b3 * p3x;
            path.y[std::size_t(path.count)] = b0 * p0y + b1 * p1y + b2 * p2y + b3 * p3y;
            ++path.count;
        }
    }
    return path;
}

QXMaskHSL qxMaskHSL(const std::array<float, 3>& rgb) {
    const float r = sanitise(rgb[0]), g = sanitise(rgb[1]), b = sanitise(rgb[2]);
    const float mx = std::max({r, g, b});
    const float mn = std::min({r, g, b});
    // Only a negative component shifts the colour; a positive minimum stays, so colours already in
    // the unit cube pass through unchanged.
    const float lo = std::min(mn, 0.0f);
    float range = mx - lo;
    // For (2, 0.5, -0.5) lo is -0.5 and range 2.5, giving (1, 0.4, 0) with chroma 1. The floor of
    // 1 stops dim colours from being stretched and keeps the divisions defined.
    if (range < 1.0f) range = 1.0f;
    const float nr = (r - lo) / range, ng = (g - lo) / range, nb = (b - lo) / range;

    const float nmax = std::max({nr, ng, nb});
    const float nmin = std::min({nr, ng, nb});
    const float delta = nmax - nmin;
    QXMaskHSL hsl{0.0f, 0.0f, (nmax + nmin) * 0.5f, (mx - mn) / range};
    // Greys skip this block and keep hue 0 and saturation 0, since their hue would come from
    // dividing by almost nothing.
    if (delta > 1e-8f) {
        float sixths;
        if (nmax == nr) {
            sixths = (ng - nb) / delta;
        } else if (nmax == ng) {
            sixths = (nb - nr) / delta + 2.0f;
        } else {
            sixths = (nr - ng) / delta + 4.0f;
        }
        hsl.hue = sixths / 6.0f;
        // Hue turns negative when red is largest and blue exceeds green: (1, 0, 0.5) gives -0.5
        // sixths, or -0.083 turns, which wraps to 0.917.
        if (hsl.hue < 0.0f) hsl.hue += 1.0f;
        const float denominator = hsl.lightness < 0.5f ? nmax + nmin : 2.0f - nmax - nmin;
        hsl.saturation = denominator > 1e-8f ? std::clamp(delta / denominator, 0.0f, 1.0f) : 0.0f;
    }
    return hsl;
}

float qxMaskHSLWeight(const std::array<float, 3>& rgb, const QXMaskParameters& parameters) {
    if ((parameters.flags & (2u | 4u | 8u)) == 0) return 1.0f;
    const QXMaskHSL hsl = qxMaskHSL(rgb);
    float weight = 1.0f;
    if (parameters.flags & 2u) {
        float d = hsl.hue - parameters.hueCenterTurns;
        // Wraps the difference to the shorter way round the circle: hue 0.95 against centre 0.05
        // gives 0.9, then -0.1, so the distance is 0.1 turns.
        d -= std::floor(d + 0.5f);
        const float a = std::fabs(d);
        const float core = parameters.hueCoreHalfWidth;
        // No hue lies more than half a turn from the centre, so the falloff is made to end there
        // at the latest.
        const float outer = std::min(core + parameters.hueSoftWidth, 0.5f);
        float hue;
        if (core >= 0.5f || a <= core) {
            hue = 1.0f;
        } else {
            hue = outer <= core ? 0.0f : 1.0f - ramp((a - core) / (outer - core));
        }
        const float low = parameters.neutralChromaLow, high = parameters.neutralChromaHigh;
        // Hue means little for near-neutral colours, so the hue factor is faded out at low chroma.
        // Bounds that are equal or reversed become a hard step at high, which also avoids a zero
        // or negative divisor.
        const float gate = high <= low ? (hsl.chroma >= high ? 1.0f : 0.0f) : ramp((hsl.chroma - low) / (high - low));
        weight *= hue * gate;
    }
    if (parameters.flags & 4u) weight *= window(hsl.saturation, parameters.saturationRange);
    if (parameters.flags & 8u) weight *= window(hsl.lightness, parameters.lightnessRange);
    return weight;
}

QXMaskPathDistance qxMaskPathDistance(float px, float py, const QXMaskPath& path, float sx, float sy) {
    QXMaskPathDistance result{false, INFINITY};
    if (path.count < 3 || path.count > 256) return result;
    const std::size_t count = std::size_t(path.count);
    // The squared start value limits the reported distance to 1e5, even when no edge yields a
    // comparable number.
    float best = 1e10f;
    // j trails i by one and starts at the last vertex, so the first pass handles the closing edge.
    for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
        const float xi = path.x[i], yi = path.y[i], xj = path.x[j], yj = path.y[j];
        // An endpoint exactly on the scan line counts as below it, so a vertex on the
        // line is crossed once, not twice.
        if ((yj > py) != (yi > py)) {
            const float xc = (py - yj) * (xi - xj) / (yi - yj) + xj;
            if (px < xc) result.inside = !result.inside;
        }
        // Scaling applies to the distance alone; the crossing test above works in the path's own
        // units, where positive scales would not change its answer.
        const float ex = sx * (xi - xj), ey = sy * (yi - yj);
        const float qx = sx * (px - xj), qy = sy * (py - yj);
        const float length2 = ex * ex + ey * ey;
        // An edge of almost no length is treated as its vertex j, which avoids dividing by zero.
        // Otherwise t is clamped so that the nearest point stays on the segment.
        const float t = length2 <= 1e-12f ? 0.0f : std::clamp((qx * ex + qy * ey) / length2, 0.0f, 1.0f);
        const float dx = qx - t * ex, dy = qy - t * ey;
        best = std::min(best, dx * dx + dy * dy);
    }
    result.distance = std::sqrt(best);
    return result;
}

float qxMaskShapeWeight(float x, float y, const QXMaskParameters& parameters, const QXMaskPath& path) {
    // Rotation happens in a square-pixel frame measured in image heights.
    const float dx = (x - parameters.centerX) * parameters.imageAspect;
    const float dy = y - parameters.centerY;
    const float s = std::sin(parameters.angle), c = std::cos(parameters.angle);
    const float u = dx * c + dy * s;
    const float feather = parameters.feather;

    if (parameters.kind == QXMaskKindLinearGradient) {
        // A zero width is a hard edge through the centre that includes the line itself; otherwise
        // the ramp spans half the width on either side, with 0.5 on the line.
        if (parameters.gradientWidth == 0.0f) return u >= 0.0f ? 1.0f : 0.0f;
        return ramp(u / std::max(parameters.gradientWidth, 1e-12f) + 0.5f);
    }

    const float v = dy * c - dx * s;
    // W and H are both in image heights, as u and v are; the tiny floor keeps the divisions by
    // them defined when a size is zero.
    const float W = std::max(parameters.imageAspect * parameters.width, 1e-12f);
    const float H = std::max(parameters.height, 1e-12f);

    if (parameters.kind == QXMaskKindEllipse) {
        // r is the radius relative to the outline, so it is 1 on the ellipse whatever its
        // proportions.
        const float lu = u / (W * 0.5f), lv = v / (H * 0.5f);
        const float r = std::sqrt(lu * lu + lv * lv);
        if (feather == 0.0f) return r <= 1.0f ? 1.0f : 0.0f;
        if (outwardFeather(parameters)) {
            // The outward falloff leaves the whole ellipse at full weight: with feather 0.5, r =
            // 1.25 gives 0.5 and r = 1.5 gives 0. The next test handles a feather so small that
            // adding 1 rounds it away.
            const float outer = feather + 1.0f;
            if (outer <= 1.0f) return r >= outer ? 0.0f : 1.0f;
            return 1.0f - ramp((r - 1.0f) / (outer - 1.0f));
        }
        // The inward falloff reaches 0 on the outline: with feather 0.5, full weight holds up to r
        // = 0.5 and r = 0.75 gives 0.5.
        const float inner = 1.0f - feather;
        if (inner >= 1.0f) return r >= 1.0f ? 0.0f : 1.0f;
        return 1.0f - ramp((r - inner) / (1.0f - inner));
    }

    const float m = std::min(W, H);
    if (parameters.kind == QXMaskKindRectangle) {
        const float ix = W * 0.5f - std::fabs(u);
        const float iy = H * 0.5f - std::fabs(v);
        if (outwardFeather(parameters)) {
            if (feather == 0.0f) return ix >= 0.0f && iy >= 0.0f ? 1.0f : 0.0f;
            // o is the negative inset where the outward falloff ends. With m = 0.4 and feather 0.5
            // it is -0.1, so a point 0.05 outside the nearest side gets ramp(0.5) = 0.5.
            const float o = m * (feather * -0.5f);
            const float q = std::min(ix, iy);
            if (o >= 0.0f) return q >= 0.0f ? 1.0f : 0.0f;
            return ramp((q - o) / (0.0f - o));
        }
        if (ix < 0.0f || iy < 0.0f) return 0.0f;
        if (feather == 0.0f) return 1.0f;
        const float half = feather * 0.5f;
        // The inset is measured in shorter sides, so a feather of 1 reaches full weight only at
        // half the shorter side. With m = 0.4 and feather 0.5, a point 0.05 inside has d = 0.125
        // against half = 0.25 and gets 0.5.
        const float d = std::min(ix, iy) / m;
        if (half <= 0.0f) return d >= half ? 1.0f : 0.0f;
        return ramp(d / half);
    }

    // Pen path: the polygon lives in box units; distances are in shorter sides.
    const QXMaskPathDistance hit = qxMaskPathDistance(u / W, v / H, path, W / m, H / m);
    // A pen path has no outward falloff: points outside weigh 0 whatever flag 16 says.
    if (!hit.inside) return 0.0f;
    if (feather == 0.0f) return 1.0f;
    const float half = feather * 0.5f;
    if (half <= 0.0f) return hit.distance >= half ? 1.0f : 0.0f;
    return ramp(std::min(hit.distance / half, 1.0f));
}
