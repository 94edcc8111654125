// SPDX-License-Identifier: Apache-2.0
// Kernels of the primary colour-space and unified render paths, in row form over
// RGBA16Float or RGBA32Float textures (grid: the output size):
//
//   qxPrimaryBlend      0 before, 1 after, 2 output; buffer 0 mask entries, bytes 1
//                       the 36-byte mask header, bytes 2 QXPrimaryBlendBlock (44)
//   qxUnifiedBlend      as qxPrimaryBlend, 3 the reference image; bytes 2
//                       QXUnifiedBlendBlock (64)
//   qxUnifiedExposure   0 input, 1 output; bytes 0 float gain
//   qxUnifiedBridgeIn   0 input, 1 output
//   qxUnifiedBridgeOut  0 tool-space input, 1 tool result, 2 output
//   qxUnifiedBoundedIn  0 input, 1 output
//   qxUnifiedBoundedOut 0 tool-space input, 1 tool result, 2 output
//   qxUnifiedHostCodes  0 input, 1 output; bytes 0 QXUnifiedCodesBlock (40)
//   qxUnifiedHostCodesBack 0 input, 1 its host codes, 2 tool result, 3 output;
//                       bytes 0 QXUnifiedCodesBlock (40)
//   qxPrimaryCodeOutput 0 input, 1 output
//
// Blends. The images are premultiplied, and the colour-space steps and the grade
// act on their straight colour, so the blends do too. w = the masks' weight
// (QXMaskWeights.h) times the block's mix, held to [0, 1]. Where w is 0 the
// output is the before pixel and where it is 1 the after pixel, bit for bit;
// between, the straight colours of before and after (a transparent pixel's colour
// taken as it stands) go into linear AP1 (toLinear) and mix there as light
// covering the pixel: (Ab Lb + w (Aa La - Ab Lb)) / A with A = Ab + w (Aa - Ab)
// (alphas below 0 count as 0), which is Lb + w (La - Lb) where both alphas agree;
// where A is 0 the straight colours mix as they stand. The mix comes back
// (fromLinear) and is premultiplied by the output alpha b.a + w (a.a - b.a) where
// that is positive. Mask qualifiers read straight linear Rec.709 colours:
// sourceStage 0 the before image and 2 the after image (through linear AP1), 1
// the original: the before image again in the primary blend, the reference image
// through the block's reference transform in the unified blend.
//
// Bridges. The native tool renderer takes finite values within the half-float
// range: bridge-in replaces NaN by 0 and holds the rest to +-65504 (alpha too).
// Bridge-out hands the tool's result back, made safe as bridge-in makes its
// input, except where a channel comes back exactly as bridge-in made it from a
// finite input: there the input itself returns, so values the bridge held
// (highlights above 65504) survive a tool that did not touch them, and an
// untouched image comes back bit for bit.
//
// Bounded bridges, for a tool whose native stages grade the 0..1 cube (lattice
// lookups that hold colour to it): bounded-in is bridge-in with the straight
// colour then held to 0..1 (premultiplied again; a transparent pixel's colour
// held as it stands). Bounded-out adds back, on the tool's straight colour, the
// residual the tool never saw (the straight input minus its held value), so a
// super-white or negative component keeps what lies beyond the cube; where a
// channel comes back exactly as bounded-in made it from a finite input, the
// input itself returns, as with bridge-out. Alpha goes as bridge-out hands it.
//
// Host codes, for a tool that must read the light the host receives (dehaze):
// the straight colour through both transforms of the block, premultiplied again
// and made safe as bridge-in makes its input. The way back returns the input pixel
// itself where the tool left all three colour channels of the codes it was handed
// (from a finite input), so an untouched pixel comes back bit for bit whatever
// the transforms' rounding; elsewhere the tool's colour, made safe, goes through
// both transforms of its block on straight colour. Alpha comes back as bridge-out
// hands it.
//
// Exposure: colour times the gain, alpha untouched (a gain of 1 is exact).
// Code output: the code values handed to the host in the form the carrier took
// them from it. The host carries a camera's code values as sRGB-decoded light,
// so the kernel undoes the carrier's encoding: on straight colour where alpha is
// positive (transparent pixels carry none), v / 12.92 up to 0.04045 (negatives
// included), ((v + 0.055) / 1.055)^2.4 above; premultiplied again. Values are
// made safe for the host as bridge-in makes them (NaN to 0, held to the
// half-float range) before and after.
#include "metal/MTLFastMath.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/kernels/QXMaskWeights.h"

namespace {

using namespace mtl;
using qx::maskweights::f32x8;
using qx::maskweights::i32x8;
namespace primary = qx::primary;
namespace weights = qx::maskweights;

// NaN to 0, then held to the half-float range.
inline void halfSafe(f32x8& c) {
    const f32x8 limit = weights::kZero + weights::kHalfMax;
    c = c == c ? c : f32x8{};
    c = c > limit ? limit : c;
    c = c < -limit ? -limit : c;
}

// The colours the qualifiers read: linear AP1 into linear Rec.709.
inline void toRec709(const primary::CSTPlan& plan, rows::Pixels8& p) { primary::applyCST(plan, p.r, p.g, p.b); }

// The straight colour of a premultiplied pixel; a transparent one's as it stands.
inline rows::Pixels8 straight(const rows::Pixels8& p) {
    const f32x8 divisor = p.a > 0.0f ? p.a : weights::kOne;
    return rows::Pixels8{p.r / divisor, p.g / divisor, p.b / divisor, p.a};
}

// The blend of both kernels; `reference` is null for the primary blend.
void blendRows(const pixels<access::read>& before, const pixels<access::read>& after, const pixels<access::write>& output,
               const pixels<access::read>* reference, const QXToolMaskEntry* masks, const QXMaskHeader& header,
               const CSTParams& toLinear, const CSTParams& fromLinear, const CSTParams& referenceToRec709, float mix,
               const ArgumentTable& table, const RowSpan& span) {
    // Never read past the buffer, whatever the header claims.
    const std::size_t capacity = table.buffers[0].length / sizeof(QXToolMaskEntry);
    const std::size_t count = masks ? (header.count < capacity ? header.count : capacity) : 0;
    const primary::CSTPlan in = primary::makeCSTPlan(toLinear), out = primary::makeCSTPlan(fromLinear);
    const primary::CSTPlan rec709 =
        primary::makeCSTPlan(CSTParams{QXCMGamutAP1, QXCMTransferLinear, QXCMGamutRec709, QXCMTransferLinear, 0});
    const primary::CSTPlan referencePlan = primary::makeCSTPlan(referenceToRec709);
    const weights::MaskWeights maskWeights(masks, count, header, output.get_width(), output.get_height(), span.y);
    const float m = mix == mix ? mix : 0.0f;

    // Without masks a mix of 0 or 1 picks one image whole.
    if (count == 0 && !(m > 0.0f && m < 1.0f)) {
        const pixels<access::read>& whole = m >= 1.0f ? after : before;
        rows::forEachBlock(span, [&](uint x, uint n) { output.store(whole.load(x, span.y, n), x, span.y, n); });
        return;
    }
    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 b = before.load(x, span.y, n);
        const rows::Pixels8 a = after.load(x, span.y, n);
        rows::Pixels8 lb = straight(b), la = straight(a);
        primary::applyCST(in, lb.r, lb.g, lb.b);
        primary::applyCST(in, la.r, la.g, la.b);

        f32x8 w = weights::kZero + m;
        if (count > 0) {
            rows::Pixels8 qb = lb, qa = la, qo;
            toRec709(rec709, qb);
            toRec709(rec709, qa);
            if (reference) {
                qo = straight(reference->load(x, span.y, n));
                primary::applyCST(referencePlan, qo.r, qo.g, qo.b);
            } else {
                qo = qb;
            }
            weights::StageColours colours{{&qb, &qo, &qa}, {}};
            f32x8 coverage;
            maskWeights.weigh(x, colours, coverage);
            w = coverage * m;
        }
        rows::saturate(w);

        const i32x8 none = w <= 0.0f, full = w >= 1.0f;
        bool partial = false;
        for (uint i = 0; i < rows::kBlock; ++i) partial |= !none[i] && !full[i];
        rows::Pixels8 o = b;
        o.a = b.a + w * (a.a - b.a);
        if (partial) {
            const f32x8 cb = b.a > 0.0f ? b.a : weights::kZero, ca = a.a > 0.0f ? a.a : weights::kZero;
            const f32x8 coverage = cb + w * (ca - cb);
            const i32x8 covered = coverage > 0.0f;
            const f32x8 divisor = covered ? coverage : weights::kOne;
            const f32x8 kb = covered ? cb / divisor : weights::kOne, ka = covered ? ca / divisor : weights::kOne;
            o.r = kb * lb.r + w * (ka * la.r - kb * lb.r);
            o.g = kb * lb.g + w * (ka * la.g - kb * lb.g);
            o.b = kb * lb.b + w * (ka * la.b - kb * lb.b);
            primary::applyCST(out, o.r, o.g, o.b);
            const f32x8 alpha = o.a > 0.0f ? o.a : weights::kOne;
            o.r = o.r * alpha, o.g = o.g * alpha, o.b = o.b * alpha;
        }
        o.r = none ? b.r : (full ? a.r : o.r);
        o.g = none ? b.g : (full ? a.g : o.g);
        o.b = none ? b.b : (full ? a.b : o.b);
        o.a = none ? b.a : (full ? a.a : o.a);
        output.store(o, x, span.y, n);
    });
}

void qxPrimaryBlend(pixels<access::read> before, pixels<access::read> after, pixels<access::write> output,
                    const QXToolMaskEntry* masks, const QXMaskHeader& header, const QXPrimaryBlendBlock& block,
                    const ArgumentTable& table, RowSpan span) {
    blendRows(before, after, output, nullptr, masks, header, block.toLinear, block.fromLinear, CSTParams{}, block.mix,
              table, span);
}

void qxUnifiedBlend(pixels<access::read> before, pixels<access::read> after, pixels<access::write> output,
                    pixels<access::read> reference, const QXToolMaskEntry* masks, const QXMaskHeader& header,
                    const QXUnifiedBlendBlock& block, const ArgumentTable& table, RowSpan span) {
    blendRows(before, after, output, &reference, masks, header, block.toLinear, block.fromLinear, block.reference,
              block.mix, table, span);
}

void qxUnifiedExposure(pixels<access::read> src, pixels<access::write> dst, const float& gain, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        p.r = p.r * gain;
        p.g = p.g * gain;
        p.b = p.b * gain;
        dst.store(p, x, span.y, n);
    });
}

inline void halfSafe(rows::Pixels8& p) {
    halfSafe(p.r);
    halfSafe(p.g);
    halfSafe(p.b);
    halfSafe(p.a);
}

void qxUnifiedBridgeIn(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        halfSafe(p);
        dst.store(p, x, span.y, n);
    });
}

// The input where the tool left bridge-in's value of a finite input, else the
// tool's, made safe as bridge-in makes its input (a tool may carry a finite value
// past any float, and the steps after it decode what it hands back).
inline void bridgedBack(const f32x8& input, const f32x8& tool, f32x8& out) {
    f32x8 bridged = input, held = tool;
    halfSafe(bridged);
    halfSafe(held);
    const i32x8 finite = (input - input) == f32x8{};
    out = finite && tool == bridged ? input : held;
}

void qxUnifiedBridgeOut(pixels<access::read> input, pixels<access::read> tool, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 p = input.load(x, span.y, n);
        const rows::Pixels8 t = tool.load(x, span.y, n);
        rows::Pixels8 o;
        bridgedBack(p.r, t.r, o.r);
        bridgedBack(p.g, t.g, o.g);
        bridgedBack(p.b, t.b, o.b);
        bridgedBack(p.a, t.a, o.a);
        dst.store(o, x, span.y, n);
    });
}

// Bridge-in's pixel with its straight colour held to 0..1 (premultiplied again).
inline rows::Pixels8 bounded(const rows::Pixels8& pixel) {
    rows::Pixels8 p = pixel;
    halfSafe(p);
    const i32x8 covered = p.a > 0.0f;
    const f32x8 divisor = covered ? p.a : weights::kOne;
    for (f32x8* c : {&p.r, &p.g, &p.b}) {
        f32x8 v = *c / divisor;
        rows::saturate(v);
        *c = covered ? v * p.a : v;
    }
    return p;
}

void qxUnifiedBoundedIn(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(bounded(src.load(x, span.y, n)), x, span.y, n); });
}

void qxUnifiedBoundedOut(pixels<access::read> input, pixels<access::read> tool, pixels<access::write> dst,
                         RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 p = input.load(x, span.y, n);
        const rows::Pixels8 t = tool.load(x, span.y, n);
        const rows::Pixels8 held = bounded(p);
        rows::Pixels8 safe = p;
        halfSafe(safe);
        const rows::Pixels8 s = straight(safe), h = straight(held), st = straight(t);
        const f32x8 scale = t.a > 0.0f ? t.a : weights::kOne;
        rows::Pixels8 o;
        const f32x8* in[3] = {&p.r, &p.g, &p.b};
        const f32x8* kept[3] = {&held.r, &held.g, &held.b};
        const f32x8* result[3] = {&t.r, &t.g, &t.b};
        const f32x8 residual[3] = {s.r - h.r, s.g - h.g, s.b - h.b};
        const f32x8 graded[3] = {st.r, st.g, st.b};
        f32x8* out[3] = {&o.r, &o.g, &o.b};
        for (int c = 0; c < 3; ++c) {
            const i32x8 finite = (*in[c] - *in[c]) == f32x8{};
            *out[c] = finite && *result[c] == *kept[c] ? *in[c] : (graded[c] + residual[c]) * scale;
        }
        bridgedBack(p.a, t.a, o.a);
        dst.store(o, x, span.y, n);
    });
}

// Both transforms of a host-codes block on the straight colour of `p`, which is
// premultiplied again by the same alpha.
inline void throughBoth(const primary::CSTPlan& first, const primary::CSTPlan& second, rows::Pixels8& p) {
    const f32x8 coverage = p.a > 0.0f ? p.a : weights::kOne;
    p.r = p.r / coverage, p.g = p.g / coverage, p.b = p.b / coverage;
    primary::applyCST(first, p.r, p.g, p.b);
    primary::applyCST(second, p.r, p.g, p.b);
    p.r = p.r * coverage, p.g = p.g * coverage, p.b = p.b * coverage;
}

void qxUnifiedHostCodes(pixels<access::read> src, pixels<access::write> dst, const QXUnifiedCodesBlock& block,
                        RowSpan span) {
    const primary::CSTPlan first = primary::makeCSTPlan(block.first), second = primary::makeCSTPlan(block.second);
    const bool identity = first.identity && second.identity;
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        if (!identity) throughBoth(first, second, p);
        halfSafe(p);
        dst.store(p, x, span.y, n);
    });
}

void qxUnifiedHostCodesBack(pixels<access::read> input, pixels<access::read> codes, pixels<access::read> tool,
                            pixels<access::write> dst, const QXUnifiedCodesBlock& block, RowSpan span) {
    const primary::CSTPlan first = primary::makeCSTPlan(block.first), second = primary::makeCSTPlan(block.second);
    const bool identity = first.identity && second.identity;
    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 p = input.load(x, span.y, n);
        const rows::Pixels8 c = codes.load(x, span.y, n);
        const rows::Pixels8 t = tool.load(x, span.y, n);
        rows::Pixels8 o = t;
        halfSafe(o.r);
        halfSafe(o.g);
        halfSafe(o.b);
        bridgedBack(p.a, t.a, o.a);
        if (!identity) throughBoth(first, second, o);
        const f32x8 zero{};
        const i32x8 finite = (p.r - p.r) == zero && (p.g - p.g) == zero && (p.b - p.b) == zero;
        const i32x8 kept = finite && t.r == c.r && t.g == c.g && t.b == c.b;
        o.r = kept ? p.r : o.r;
        o.g = kept ? p.g : o.g;
        o.b = kept ? p.b : o.b;
        dst.store(o, x, span.y, n);
    });
}

// The inverse of the carrier's sRGB encoding.
inline void srgbDecode(f32x8& v) {
    f32x8 base = (v + 0.055f) / 1.055f, p;
    base = base > 0.0f ? base : weights::kZero + 1.0f;  // pow sees positive bases only
    fast::pow(base, weights::kZero + 2.4f, p);
    v = v <= 0.04045f ? v / 12.92f : p;
}

void qxPrimaryCodeOutput(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        halfSafe(p.a);
        const i32x8 covered = p.a > 0.0f;
        const f32x8 divisor = covered ? p.a : weights::kZero + 1.0f;
        const f32x8 alpha = covered ? p.a : f32x8{};
        for (f32x8* c : {&p.r, &p.g, &p.b}) {
            halfSafe(*c);
            f32x8 v = *c / divisor;
            srgbDecode(v);
            *c = v * alpha;
            halfSafe(*c);
        }
        dst.store(p, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_FUNCTION(qxPrimaryBlend)
QX_REGISTER_FUNCTION(qxUnifiedBlend)
QX_REGISTER_FUNCTION(qxUnifiedExposure)
QX_REGISTER_FUNCTION(qxUnifiedBridgeIn)
QX_REGISTER_FUNCTION(qxUnifiedBridgeOut)
QX_REGISTER_FUNCTION(qxUnifiedBoundedIn)
QX_REGISTER_FUNCTION(qxUnifiedBoundedOut)
QX_REGISTER_FUNCTION(qxUnifiedHostCodes)
QX_REGISTER_FUNCTION(qxUnifiedHostCodesBack)
QX_REGISTER_FUNCTION(qxPrimaryCodeOutput)
