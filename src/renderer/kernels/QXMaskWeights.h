// SPDX-License-Identifier: Apache-2.0
// The weight of a mask buffer, 8 pixels at a time: shapes, colour qualifiers,
// levels and the way the entries of one buffer combine. Every blend kernel that
// honours a tool's masks (qxToolBlend and the colour-managed blends) reads its
// weight here, so a mask covers the same pixels whichever blend applies it.
//
// Header-only on purpose: row kernels are flattened into their AVX2 and portable
// forms, and only code the compiler can see is flattened with them.
#pragma once

#include <cmath>
#include <cstddef>

#include "metal/MTLFastMath.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXToolMask.h"

namespace qx::maskweights {

using namespace mtl;
using rows::f32x8;
using rows::i32x8;

constexpr float kHalfMax = 65504.0f;

// Lane selects on comparison masks (GCC's vector conditional). 8-wide values never
// leave a helper by value (see MTLRowKernel.h): helpers work in place.
inline const f32x8 kZero = {};
inline const f32x8 kOne = kZero + 1.0f;

// Clamp to [0, 1] (NaN to 0), then t^2 (3 - 2t).
inline void smooth(f32x8& t) {
    rows::saturate(t);
    t = t * t * (3.0f - 2.0f * t);
}

inline void sqrtInPlace(f32x8& x) {
    for (uint i = 0; i < rows::kBlock; ++i) x[i] = std::sqrt(x[i]);
}

// a = min(a, b), a = max(a, b), lane by lane.
inline void lower(f32x8& a, const f32x8& b) { a = b < a ? b : a; }
inline void raise(f32x8& a, const f32x8& b) { a = b > a ? b : a; }

// Non-finite to 0, then held to the half-float range.
inline void sanitise(f32x8& c) {
    const i32x8 finite = (c - c) == f32x8{};
    c = finite ? c : f32x8{};
    lower(c, kZero + kHalfMax);
    raise(c, kZero - kHalfMax);
}

// sRGB transfer functions (the linear segment takes every value at or below its knee,
// negatives included, so pow only ever sees positive bases).
inline void srgbEncode(f32x8& v) {
    f32x8 p;
    fast::pow(v, kZero + 1.0f / 2.4f, p);
    v = v <= 0.0031308f ? v * 12.92f : 1.055f * p - 0.055f;
}
inline void srgbDecode(f32x8& v) {
    f32x8 p;
    fast::pow((v + 0.055f) / 1.055f, kZero + 2.4f, p);
    v = v <= 0.04045f ? v / 12.92f : p;
}

struct Colour8 {
    f32x8 r, g, b;
};

// The window of a value over a range: full inside [low, high], smooth falloffs of
// softLow below and softHigh above; a zero soft width keeps the bound itself.
inline void window(const f32x8& value, const QXMaskRange& range, f32x8& out) {
    f32x8 lower = kOne;
    const float lowEdge = range.low - range.softLow;
    if (range.low <= lowEdge) {
        lower = value < range.low ? f32x8{} : lower;
    } else {
        f32x8 t = (value - lowEdge) / (range.low - lowEdge);
        smooth(t);
        lower = value < range.low ? t : lower;
    }
    f32x8 upper = kOne;
    const float highEdge = range.high + range.softHigh;
    if (highEdge <= range.high) {
        upper = value > range.high ? f32x8{} : upper;
    } else {
        f32x8 t = (value - range.high) / (highEdge - range.high);
        smooth(t);
        upper = value > range.high ? 1.0f - t : upper;
    }
    out = lower * upper;
}

// The colour qualifier on an encoded colour: hue (flags 2, with its neutral-chroma
// gate), saturation (4) and lightness (8) windows, multiplied; 1 with none enabled.
// Taken by reference: a 32-byte vector passed by value changes ABI between GCC
// versions and draws a note at every instantiation.
inline void hslWeight(const Colour8& encoded, const QXMaskParameters& p, f32x8& out) {
    out = kOne;
    if ((p.flags & (2u | 4u | 8u)) == 0) return;
    Colour8 c = encoded;
    sanitise(c.r);
    sanitise(c.g);
    sanitise(c.b);
    f32x8 mx = c.r, mn = c.r;
    raise(mx, c.g);
    raise(mx, c.b);
    lower(mn, c.g);
    lower(mn, c.b);
    f32x8 lo = mn;
    lower(lo, kZero);
    f32x8 range = mx - lo;
    range = range < 1.0f ? kOne : range;
    const f32x8 nr = (c.r - lo) / range, ng = (c.g - lo) / range, nb = (c.b - lo) / range;
    f32x8 nmax = nr, nmin = nr;
    raise(nmax, ng);
    raise(nmax, nb);
    lower(nmin, ng);
    lower(nmin, nb);
    const f32x8 delta = nmax - nmin;
    const f32x8 lightness = (nmax + nmin) * 0.5f;
    const i32x8 chromatic = delta > 1e-8f;

    if (p.flags & 2u) {
        // Hue in sixths; red wins a tie, then green.
        const f32x8 sixths = nmax == nr ? (ng - nb) / delta : (nmax == ng ? (nb - nr) / delta + 2.0f : (nr - ng) / delta + 4.0f);
        f32x8 hue = sixths / 6.0f;
        hue = hue < 0.0f ? hue + 1.0f : hue;
        hue = chromatic ? hue : f32x8{};
        f32x8 d = hue - p.hueCenterTurns;
        f32x8 wrap = d + 0.5f;
        rows::floorInPlace(wrap);
        d = d - wrap;
        const f32x8 a = d < 0.0f ? -d : d;
        const float core = p.hueCoreHalfWidth;
        const float outer = std::fmin(core + p.hueSoftWidth, 0.5f);
        f32x8 hueTerm;
        if (core >= 0.5f) {
            hueTerm = kOne;
        } else if (outer <= core) {
            hueTerm = a <= core ? kOne : f32x8{};
        } else {
            f32x8 t = (a - core) / (outer - core);
            smooth(t);
            hueTerm = a <= core ? kOne : 1.0f - t;
        }
        const f32x8 chroma = (mx - mn) / range;
        const float low = p.neutralChromaLow, high = p.neutralChromaHigh;
        f32x8 gate;
        if (high <= low) {
            gate = chroma >= high ? kOne : f32x8{};
        } else {
            gate = (chroma - low) / (high - low);
            smooth(gate);
        }
        out = out * (hueTerm * gate);
    }
    if (p.flags & 4u) {
        const f32x8 denominator = lightness < 0.5f ? nmax + nmin : 2.0f - nmax - nmin;
        f32x8 saturation = delta / denominator;
        rows::saturate(saturation);
        saturation = chromatic && denominator > 1e-8f ? saturation : f32x8{};
        f32x8 w;
        window(saturation, p.saturationRange, w);
        out = out * w;
    }
    if (p.flags & 8u) {
        f32x8 w;
        window(lightness, p.lightnessRange, w);
        out = out * w;
    }
}

// What one entry needs per pixel, computed once per row.
struct EntryFrame {
    float sine, cosine;
    float W, H, m;              // box sides in image heights, the shorter one
    float minX, maxX, minY, maxY;  // path bounds in box units
};

inline EntryFrame frameOf(const QXToolMaskEntry& e) {
    const QXMaskParameters& p = e.parameters;
    EntryFrame f{};
    f.sine = std::sin(p.angle);
    f.cosine = std::cos(p.angle);
    f.W = std::fmax(p.imageAspect * p.width, 1e-12f);
    f.H = std::fmax(p.height, 1e-12f);
    f.m = std::fmin(f.W, f.H);
    if (p.kind == QXMaskKindPen && e.path.count >= 3 && e.path.count <= 256) {
        f.minX = f.maxX = e.path.x[0];
        f.minY = f.maxY = e.path.y[0];
        for (int i = 1; i < e.path.count; ++i) {
            f.minX = std::fmin(f.minX, e.path.x[std::size_t(i)]);
            f.maxX = std::fmax(f.maxX, e.path.x[std::size_t(i)]);
            f.minY = std::fmin(f.minY, e.path.y[std::size_t(i)]);
            f.maxY = std::fmax(f.maxY, e.path.y[std::size_t(i)]);
        }
    }
    return f;
}

// The inward feather of the rectangle and the pen path: 0 outside, and inside a
// ramp from 0 on the outline to full at a depth of feather / 2 (depth in shorter
// box sides); a zero feather is a hard edge.
inline void innerFeather(const i32x8& inside, const f32x8& depth, float feather, f32x8& out) {
    if (feather == 0.0f) {
        out = inside ? kOne : kZero;
        return;
    }
    const float half = feather * 0.5f;
    f32x8 b;
    if (half <= 0.0f) {
        b = depth >= half ? kOne : kZero;
    } else {
        b = depth / half;
        smooth(b);
    }
    out = inside ? b : kZero;
}

// Coverage of the pen path at box-frame points (pu, pv): even-odd inside test and
// the nearest edge distance in units of the shorter box side.
inline void pathCoverage(const QXToolMaskEntry& e, const EntryFrame& f, const f32x8& pu, const f32x8& pv, f32x8& out) {
    out = f32x8{};
    const QXMaskPath& path = e.path;
    if (path.count < 3 || path.count > 256) return;
    // The path costs nothing outside its bounding box: no edge straddles a point
    // above or below it, and a point beside it crosses an even number of edges.
    const i32x8 inBox = pu >= f.minX && pu <= f.maxX && pv >= f.minY && pv < f.maxY;
    bool any = false;
    for (uint i = 0; i < rows::kBlock; ++i) any |= inBox[i] != 0;
    if (!any) return;

    const float sx = f.W / f.m, sy = f.H / f.m;
    // A hard edge needs no distance to the outline, and a soft one only the
    // distances below the feather's depth (deeper points are fully covered): an
    // edge whose bounds lie farther than that from every lane of the block is
    // passed over. The margin keeps rounding from ever deciding a pass-over.
    const float feather = e.parameters.feather;
    const bool soft = feather != 0.0f;
    const float reach = feather * 0.5f * 1.0001f;
    const bool bounded = soft && reach > 0.0f;
    float uLow = pu[0], uHigh = pu[0], vLow = pv[0], vHigh = pv[0];
    for (uint k = 1; k < rows::kBlock; ++k) {
        uLow = pu[k] < uLow ? pu[k] : uLow;
        uHigh = pu[k] > uHigh ? pu[k] : uHigh;
        vLow = pv[k] < vLow ? pv[k] : vLow;
        vHigh = pv[k] > vHigh ? pv[k] : vHigh;
    }
    i32x8 inside = {};
    f32x8 best = kZero + 1e10f;
    const std::size_t count = std::size_t(path.count);
    for (std::size_t i = 0, j = count - 1; i < count; j = i++) {
        const float xi = path.x[i], yi = path.y[i], xj = path.x[j], yj = path.y[j];
        const float left = xi < xj ? xi : xj, right = xi < xj ? xj : xi;
        const float low = yi < yj ? yi : yj, high = yi < yj ? yj : yi;
        // The edge straddles a lane's scan line when low <= v < high (an endpoint
        // exactly on the line counts as below it); most edges straddle no lane's,
        // and their crossing is never computed.
        if (vHigh >= low && vLow < high) {
            const i32x8 straddles = (pv < yj) != (pv < yi);
            const f32x8 xc = (pv - yj) * (xi - xj) / (yi - yj) + xj;
            inside ^= straddles & (pu < xc);
        }
        if (!soft) continue;
        // Beside the edge's bounds by more than the reach, along x or along y.
        if (bounded && (sx * (left - uHigh) >= reach || sx * (uLow - right) >= reach || sy * (low - vHigh) >= reach ||
                        sy * (vLow - high) >= reach))
            continue;
        const float ex = sx * (xi - xj), ey = sy * (yi - yj);
        const f32x8 qx = sx * (pu - xj), qy = sy * (pv - yj);
        const float length2 = ex * ex + ey * ey;
        f32x8 t = f32x8{};
        if (!(length2 <= 1e-12f)) {
            t = (qx * ex + qy * ey) / length2;
            lower(t, kOne);
            raise(t, kZero);
        }
        const f32x8 dx = qx - t * ex, dy = qy - t * ey;
        lower(best, dx * dx + dy * dy);
    }
    f32x8 distance = best;
    sqrtInPlace(distance);
    innerFeather(inside != 0 && inBox != 0, distance, feather, out);
}

// The base value of a shape mask (kinds 0..3) at normalised image points (x, y).
inline void shapeCoverage(const QXToolMaskEntry& e, const EntryFrame& f, const f32x8& x, const f32x8& y, f32x8& out) {
    const QXMaskParameters& p = e.parameters;
    const f32x8 dx = (x - p.centerX) * p.imageAspect, dy = y - p.centerY;
    const f32x8 u = dx * f.cosine + dy * f.sine;
    const float feather = p.feather;
    const bool outward = p.version == 2 && (p.flags & 16u) != 0;

    if (p.kind == QXMaskKindLinearGradient) {
        if (p.gradientWidth == 0.0f) {
            out = u >= 0.0f ? kOne : f32x8{};
        } else {
            out = u / std::fmax(p.gradientWidth, 1e-12f) + 0.5f;
            smooth(out);
        }
        return;
    }
    const f32x8 v = dy * f.cosine - dx * f.sine;

    if (p.kind == QXMaskKindEllipse) {
        const f32x8 lu = u / (f.W * 0.5f), lv = v / (f.H * 0.5f);
        f32x8 r = lu * lu + lv * lv;
        sqrtInPlace(r);
        if (feather == 0.0f) {
            out = r <= 1.0f ? kOne : f32x8{};
            return;
        }
        // Outward: full inside the outline, fading to r = 1 + feather; inward:
        // fading from r = 1 - feather to 0 on the outline.
        const float start = outward ? 1.0f : 1.0f - feather;
        const float end = outward ? feather + 1.0f : 1.0f;
        if (end <= start) {
            out = r >= end ? f32x8{} : kOne;
            return;
        }
        f32x8 t = (r - start) / (end - start);
        smooth(t);
        out = 1.0f - t;
        return;
    }

    if (p.kind == QXMaskKindRectangle) {
        const f32x8 ix = f.W * 0.5f - (u < 0.0f ? -u : u);
        const f32x8 iy = f.H * 0.5f - (v < 0.0f ? -v : v);
        f32x8 q = ix;
        lower(q, iy);
        const i32x8 inside = ix >= 0.0f && iy >= 0.0f;
        if (outward) {
            const float o = f.m * (feather * -0.5f);
            if (feather == 0.0f) {
                out = inside ? kOne : f32x8{};
            } else if (o >= 0.0f) {
                out = q >= 0.0f ? kOne : f32x8{};
            } else {
                out = (q - o) / (0.0f - o);
                smooth(out);
            }
            return;
        }
        innerFeather(inside, q / f.m, feather, out);
        return;
    }

    pathCoverage(e, f, u / f.W, v / f.H, out);
}

// The mask's levels, invert and strength on its base value.
inline void applyLevels(const QXMaskParameters& p, f32x8& b) {
    f32x8 t = (b - p.inputBlack) / (p.inputWhite - p.inputBlack);
    rows::saturate(t);
    if (p.inputGamma != 1.0f) {
        f32x8 g;
        fast::pow(t, kZero + 1.0f / p.inputGamma, g);
        t = t > 0.0f && t < 1.0f ? g : t;
    }
    f32x8 v = p.outputBlack + t * (p.outputWhite - p.outputBlack);
    if (p.flags & 1u) v = 1.0f - v;
    b = p.strength * v;
    rows::saturate(b);
}

// The colours a block's qualifiers read, sRGB-encoded, by sourceStage: 0 the pass
// input (before), 1 the original reference, 2 the pass output (after). Encoded on
// first use only.
struct StageColours {
    const rows::Pixels8* stages[3];
    Colour8 encoded[3];
    bool ready[3] = {false, false, false};

    const Colour8& at(std::uint32_t stage) {
        const std::uint32_t s = stage < 3 ? stage : 0;
        if (!ready[s]) {
            encoded[s] = Colour8{stages[s]->r, stages[s]->g, stages[s]->b};
            srgbEncode(encoded[s].r);
            srgbEncode(encoded[s].g);
            srgbEncode(encoded[s].b);
            ready[s] = true;
        }
        return encoded[s];
    }
};

inline void entryWeight(const QXToolMaskEntry& e, const EntryFrame& f, const f32x8& x, const f32x8& y, StageColours& colours,
                 f32x8& w) {
    const QXMaskParameters& p = e.parameters;
    if ((p.version != 1 && p.version != 2) || p.kind > QXMaskKindLuminance) {
        w = f32x8{};
        return;
    }
    if (p.kind == QXMaskKindHSL) {
        hslWeight(colours.at(p.sourceStage), p, w);
    } else if (p.kind == QXMaskKindLuminance) {
        Colour8 c = colours.at(p.sourceStage);
        sanitise(c.r);
        sanitise(c.g);
        sanitise(c.b);
        w = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
    } else {
        shapeCoverage(e, f, x, y, w);
    }
    applyLevels(p, w);
}

// How the masks of one buffer combine, and which take part. An entry takes part when
// its type equals header word 5 (negative words select face entries), face entries
// only while word 6 is 1. The first taking part sets the weight (a subtracting first
// mask cuts into full coverage: 1 - w); each later one intersects (code 2: c * w),
// subtracts (code 1: c * (1 - w)) or adds (any other code: 1 - (1 - c)(1 - w)). No
// entry taking part gives weight 1: the buffer does not limit the blend. Word 7
// multiplies by the faces' region, the union of the face ellipse and contour entries
// (none while word 6 is 0). Word 8 makes the output show the weight.
struct Combiner {
    f32x8 weight = f32x8{};
    bool any = false;

    void add(const f32x8& w, std::int32_t code) {
        const f32x8 one = kOne;
        if (!any) {
            weight = code == QXMaskCombineSubtract ? one - w : w;
            any = true;
        } else if (code == QXMaskCombineIntersect) {
            weight = weight * w;
        } else if (code == QXMaskCombineSubtract) {
            weight = weight * (one - w);
        } else {
            weight = one - (one - weight) * (one - w);
        }
    }
};

// The mix of `b` and `a` by w per colour channel, in the sRGB encoding when
// `Encoded` (the tool blends) or on the values as they are; alpha mixes linearly.
// Lanes at w <= 0 keep b and lanes at w >= 1 take a exactly; blocks with no
// partial lane skip the transfer functions, which would be selected away.
template <bool Encoded>
inline void mixByWeight(const rows::Pixels8& b, const rows::Pixels8& a, const f32x8& w, rows::Pixels8& out) {
    const i32x8 none = w <= 0.0f, full = w >= 1.0f;
    bool partial = false;
    for (uint i = 0; i < rows::kBlock; ++i) partial |= !none[i] && !full[i];
    f32x8* const channels[3] = {&out.r, &out.g, &out.b};
    const f32x8* const from[3] = {&b.r, &b.g, &b.b};
    const f32x8* const to[3] = {&a.r, &a.g, &a.b};
    for (int c = 0; c < 3; ++c) {
        f32x8 mixed = *from[c];
        if (partial && Encoded) {
            f32x8 ea = *to[c];
            srgbEncode(mixed);
            srgbEncode(ea);
            mixed = mixed + w * (ea - mixed);
            srgbDecode(mixed);
        } else if (partial) {
            mixed = mixed + w * (*to[c] - mixed);
        }
        *channels[c] = none ? *from[c] : (full ? *to[c] : mixed);
    }
    out.a = none ? b.a : (full ? a.a : b.a + w * (a.a - b.a));
}

inline constexpr uint kMaxFrames = 256;

// The weight of the entries a mask header selects, for the blocks of one row.
// Entry frames are computed once, when the row starts.
class MaskWeights {
public:
    // `count` entries at `masks` (already held to the buffer's length); `width` and
    // `height` the output's size, `row` the row of the span.
    MaskWeights(const QXToolMaskEntry* masks, std::size_t count, const QXMaskHeader& header, uint width, uint height,
                uint row)
        : m_masks(masks), m_count(count), m_header(header), m_width(width) {
        m_y = header.originV + (float(row) + 0.5f) / float(height) * header.extentV;
        for (uint i = 0; i < rows::kBlock; ++i) m_lane[i] = float(i) + 0.5f;
        for (std::size_t k = 0; k < count && k < kMaxFrames; ++k) m_frames[k] = frameOf(masks[k]);
    }

    // The weight in [0, 1] of the block at x; the qualifiers read `colours`.
    void weigh(uint x, StageColours& colours, f32x8& w) const {
        const f32x8 px = m_header.originU + (float(x) + m_lane) / float(m_width) * m_header.extentU;
        const f32x8 py = kZero + m_y;
        const bool faces = m_header.faces == 1;
        const bool region = m_header.faceRegion == 1;
        Combiner masked, faceRegion;
        for (std::size_t k = 0; k < m_count; ++k) {
            const QXToolMaskEntry& e = m_masks[k];
            const bool face = QXIsFaceType(e.type);
            if (face && !faces) continue;
            const bool selected = e.type == m_header.type;
            const bool inRegion = region && (e.type == QXFaceEllipseType || e.type == QXFaceContourType);
            if (!selected && !inRegion) continue;
            f32x8 entry;
            entryWeight(e, k < kMaxFrames ? m_frames[k] : frameOf(e), px, py, colours, entry);
            if (selected) masked.add(entry, e.combine);
            if (inRegion) faceRegion.add(entry, 0);
        }
        w = masked.any ? masked.weight : kOne;
        if (region) w = w * faceRegion.weight;
        rows::saturate(w);
    }

private:
    const QXToolMaskEntry* m_masks;
    std::size_t m_count;
    const QXMaskHeader& m_header;
    uint m_width;
    float m_y;
    f32x8 m_lane;
    EntryFrame m_frames[kMaxFrames];
};

}  // namespace qx::maskweights
