// SPDX-License-Identifier: Apache-2.0
// The film's glows as its pointwise passes add them, shared by the fused chain
// (QXKernels+Film.cpp) and the glows' own kernels (QXKernels+FilmGlow.cpp): the
// 8-wide helpers both use (luminance, the hold to the finite half range), the
// light of Rec.709 Gamma 2.4 code values with its floor under a following tone
// mapping (DisplayLight), and the halation and bloom parts.
#pragma once

#include <cstddef>
#include <cstring>

#include "colormanagement/QXPrimarySpaces.h"
#include "effect/QXUniforms.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXFilm.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/kernels/QXStraightColour.h"

namespace qxfilm::glow {

namespace rows = mtl::rows;
using rows::f32x8;
using rows::i32x8;
using rows::Pixels8;
using qx::kernels::anySet;

constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;  // Rec.709 luminance

// 8-wide values never come back from a function (see MTLRowKernel.h): these
// stay expressions.
#define QX_SPLAT(v) (f32x8{} + (v))
#define QX_MAX(a, b) ((a) > (b) ? (a) : (b))
#define QX_MIN(a, b) ((a) < (b) ? (a) : (b))
inline void luma(const Pixels8& p, f32x8& y) { y = kLumaR * p.r + kLumaG * p.g + kLumaB * p.b; }
inline void clamp01(f32x8& v) { rows::saturate(v); }

// NaN to 0, then held to +-65504 (the largest half).
inline void finite(f32x8& v) {
    v = v == v ? v : f32x8{};
    v = QX_MAX(v, QX_SPLAT(-65504.0f));
    v = QX_MIN(v, QX_SPLAT(65504.0f));
}
inline void finiteColour(Pixels8& p) {
    finite(p.r);
    finite(p.g);
    finite(p.b);
}

// The light of Rec.709 Gamma 2.4 code values and back: the display power law,
// mirrored for negative values, as the colour-space transforms decode and encode
// it. Off (no code values) both are nothing. With a display tone mapping after
// the film (`toneFollow`), it also keeps what a glow adds from lowering any
// channel behind that mapping (keepMapped).
class DisplayLight {
public:
    // `avx`: the processor has AVX (the views' f16c), for keepMapped's test of its lanes.
    explicit DisplayLight(bool codeValues, const QXFilmToneFollow& toneFollow = {}, bool avx = false)
        : m_on(codeValues),
          m_avx(avx),
          m_curve(codeValues ? qxcm::primary::transferCurve(QXCMTransferGamma24).as<float>() : qxcm::primary::Curve<float>{}),
          m_tone(codeValues && toneFollow.on != 0 ? toneFollow : QXFilmToneFollow{}) {}
    bool on() const { return m_on; }
    bool floorInOtherGamut() const { return m_tone.on && m_tone.matrix; }

    // The tone mapping after the film takes a pixel y to y s(m), m the largest
    // channel in the mapping's gamut and s the tone scale's factor, whose product
    // m s(m) rises with m; the host then receives that scaled light back in
    // Rec.709 (and in its own gamut, which holds Rec.709's with no negative
    // weight). A glow that raises m to m' lowers the factor wherever the curve
    // compresses (s(m') < s(m)), and with it every channel it raised less. So
    // the glowing pixel y' is lifted until each channel's mapped value is at
    // least y_j s(m), the value it had without the glow. `lit` the pixel's
    // light, `glowing` with the glow added, both Rec.709.
    //
    // In Rec.709 each channel is taken up to y_j s(m) / s(m'). That floor never
    // passes m' (y_j s(m) / s(m') <= m s(m) / s(m') <= m' s(m') / s(m') = m'),
    // so the largest channel and the factor stay as the glow made them; it adds
    // light only, and only where the curve compresses: where the factor does
    // not fall (the toe, or a glow that leaves the largest channel) the glow
    // keeps its own colour.
    //
    // In another gamut a channel the floor lifts moves the largest one there
    // too, and the factor with it. There the mapped pixel is chosen instead, in
    // Rec.709 where the host measures it: o_j = max(y'_j s(m'), y_j s(m)), which
    // the glow alone gives wherever the curve does not compress; and the light
    // the mapping takes to o is o s^-1, s^-1 the inverse's factor of o's largest
    // channel in the mapping's gamut. Nothing moves where o is the glow's own.
    // As in Rec.709, o's largest channel in the mapping's gamut stays the
    // glow's own, m' s(m'): the lifted light is then no brighter there than the
    // glow made it (near the curve's limit the inverse would take it far past
    // the light the later stages hold). Where each channel's larger value would
    // pass it, o keeps the plain mapped pixel and adds the share of the glow's
    // excess over it that stays within: o = y s(m) + l max(y' s(m') - y s(m), 0)
    // with l <= 1.
    void keepMapped(const Pixels8& lit, Pixels8& glowing) const {
        if (!m_tone.on) return;
        Pixels8 y = lit, g = glowing;
        if (m_tone.matrix) {
            toGamut(y);
            toGamut(g);
        }
        const f32x8 m = QX_MAX(QX_MAX(y.r, y.g), y.b), raised = QX_MAX(QX_MAX(g.r, g.g), g.b);
        const i32x8 rose = raised > m;
        if (!anySet(rose, m_avx)) return;
        f32x8 before, after;
        qx::primary::toneScale(m, before);
        qx::primary::toneScale(raised, after);
        if (!m_tone.matrix) {
            const f32x8 keep = rose ? before / after : QX_SPLAT(1.0f);
            glowing.r += QX_MAX(keep * y.r - g.r, f32x8{});
            glowing.g += QX_MAX(keep * y.g - g.g, f32x8{});
            glowing.b += QX_MAX(keep * y.b - g.b, f32x8{});
            return;
        }
        const Pixels8 plain{before * lit.r, before * lit.g, before * lit.b, f32x8{}};
        const Pixels8 own{after * glowing.r, after * glowing.g, after * glowing.b, f32x8{}};
        const i32x8 lacks = rose & ((plain.r > own.r) | (plain.g > own.g) | (plain.b > own.b));
        if (!anySet(lacks, m_avx)) return;
        Pixels8 excess{QX_MAX(own.r - plain.r, f32x8{}), QX_MAX(own.g - plain.g, f32x8{}),
                       QX_MAX(own.b - plain.b, f32x8{}), f32x8{}};
        Pixels8 reach = excess;
        toGamut(reach);  // what the excess adds to each channel in the mapping's gamut
        // The share l of the excess that keeps every channel there at most the
        // glow's own mapped largest channel m' s(m'), from the plain mapped
        // pixel's channels there (y s(m)).
        const f32x8 ceiling = after * raised;
        f32x8 share = QX_SPLAT(1.0f);
        auto bound = [&](const f32x8& from, const f32x8& adds) {
            const f32x8 room = QX_MAX(ceiling - from, f32x8{});
            share = adds * share > room ? room / adds : share;
        };
        const Pixels8 there{before * y.r, before * y.g, before * y.b, f32x8{}};
        bound(there.r, reach.r);
        bound(there.g, reach.g);
        bound(there.b, reach.b);
        const Pixels8 o{plain.r + share * excess.r, plain.g + share * excess.g, plain.b + share * excess.b, f32x8{}};
        f32x8 back;
        qx::primary::inverseToneScale(QX_MAX(QX_MAX(there.r + share * reach.r, there.g + share * reach.g),
                                             there.b + share * reach.b),
                                      back);
        glowing.r = lacks ? o.r * back : glowing.r;
        glowing.g = lacks ? o.g * back : glowing.g;
        glowing.b = lacks ? o.b * back : glowing.b;
    }
    void toLight(Pixels8& p) const {
        if (!m_on) return;
        qxcm::primary::decode(m_curve, p.r);
        qxcm::primary::decode(m_curve, p.g);
        qxcm::primary::decode(m_curve, p.b);
    }
    void toCodes(Pixels8& p) const {
        if (!m_on) return;
        qxcm::primary::encode(m_curve, p.r);
        qxcm::primary::encode(m_curve, p.g);
        qxcm::primary::encode(m_curve, p.b);
    }

private:
    static void multiply(const float (&m)[9], Pixels8& p) {
        const f32x8 r = m[0] * p.r + m[1] * p.g + m[2] * p.b;
        const f32x8 g = m[3] * p.r + m[4] * p.g + m[5] * p.b;
        const f32x8 b = m[6] * p.r + m[7] * p.g + m[8] * p.b;
        p.r = r, p.g = g, p.b = b;
    }
    void toGamut(Pixels8& p) const { multiply(m_tone.toGamut, p); }

    bool m_on, m_avx;
    qxcm::primary::Curve<float> m_curve;
    QXFilmToneFollow m_tone;
};

// ---- Float planes ----------------------------------------------------------------------
// Row `row` of a plane; null when the texture is no R32Float plane of an image
// of width x height.
inline float* planeRow(const mtl::TextureView& v, std::size_t width, std::size_t height, std::size_t row) {
    if (v.format != mtl::PixelFormat::R32Float || v.width != width || v.height != height) return nullptr;
    return reinterpret_cast<float*>(v.data + row * v.rowBytes);
}

// Eight floats from `from` into `out`, or the first n of them and zeros.
inline void loadFloats(const float* from, mtl::uint n, f32x8& out) {
    if (n == rows::kBlock) {
        std::memcpy(&out, from, sizeof out);  // a whole block: one load, no call
        return;
    }
    out = f32x8{};
    std::memcpy(&out, from, std::size_t(n) * sizeof(float));
}

// ---- Stage 2: halation ----------------------------------------------------------------
// Light scattered back from the film base shows as a warm glow where the blurred
// image (radius `scatter`) is brighter than the pixel: g = max(Y(blur) - Y(in), 0).
// Strength = boost / 2 + transmission; the glow's tint runs from red towards
// orange as more light passes the dye layers (transmission t = dyeTransmission /
// 100): (1, 0.25 + 0.5 t, 0.05 + 0.25 t).
// The strength and tint are made once per row, not per block: a pass that reads
// the settings through memory its stores might touch makes them again for every
// block otherwise.
struct HalationGlow {
    explicit HalationGlow(const QXFilmSettings& f)
        : t(f.dyeTransmission / 100.0f), strength(0.5f * f.boost + t), green(0.25f + 0.5f * t), blue(0.05f + 0.25f * t) {}
    float t, strength, green, blue;
};
// `yb`: Y(blur), the blur of the luminance (both are linear), which is all of
// the blurred image the halation reads.
inline void halation(const HalationGlow& h, const Pixels8& in, const f32x8& yb, Pixels8& out) {
    f32x8 yi;
    luma(in, yi);
    const f32x8 g = QX_MAX(yb - yi, f32x8{}) * h.strength;
    out.r = in.r + g;
    out.g = in.g + g * h.green;
    out.b = in.b + g * h.blue;
    out.a = in.a;
}

// ---- Stage 3: bloom ---------------------------------------------------------------------
// The diffused bright source is added: out = in + intensity / 100 x bloom.
inline void bloom(const QXFilmSettings& f, const Pixels8& in, const Pixels8& diffused, Pixels8& out) {
    const float k = f.intensity / 100.0f;
    out.r = in.r + k * diffused.r;
    out.g = in.g + k * diffused.g;
    out.b = in.b + k * diffused.b;
    out.a = in.a;
}

// A glow part (halation or bloom) as its own pass makes it, held to the finite
// half range. On code values (`light` on) the glow is added to the light the
// codes encode and the sum encoded again; a channel the glow leaves as it was
// keeps its code as it came, bit for bit.
template <class Glow>
inline void glowPart(const DisplayLight& light, const Pixels8& in, Pixels8& out, Glow&& glow) {
    if (!light.on()) {
        glow(in, out);
        finiteColour(out);
        return;
    }
    Pixels8 lit = in;
    light.toLight(lit);
    finiteColour(lit);
    glow(lit, out);
    finiteColour(out);
    light.keepMapped(lit, out);
    finiteColour(out);
    // Taken: raised by the glow, or, with a floor in another gamut, moved at all
    // (its way back to Rec.709 may lower a channel there).
    const bool moved = light.floorInOtherGamut();
    const i32x8 changed[3] = {moved ? out.r != lit.r : out.r > lit.r, moved ? out.g != lit.g : out.g > lit.g,
                              moved ? out.b != lit.b : out.b > lit.b};
    light.toCodes(out);
    out.r = changed[0] ? out.r : in.r;
    out.g = changed[1] ? out.g : in.g;
    out.b = changed[2] ? out.b : in.b;
    finiteColour(out);
}
inline void halationPart(const HalationGlow& h, const DisplayLight& light, const Pixels8& in, const f32x8& blurredLuma,
                         Pixels8& out) {
    glowPart(light, in, out, [&](const Pixels8& p, Pixels8& o) { halation(h, p, blurredLuma, o); });
}
inline void bloomPart(const QXFilmSettings& f, const DisplayLight& light, const Pixels8& in, const Pixels8& diffused,
                      Pixels8& out) {
    glowPart(light, in, out, [&](const Pixels8& p, Pixels8& o) { bloom(f, p, diffused, o); });
}

}  // namespace qxfilm::glow
