// SPDX-License-Identifier: Apache-2.0
// Print-film emulation kernels: the per-pixel film stages and channel mixer
// (qxFilmPoint), the film's pointwise parts with the print look and the film mix
// in one pass (qxFilmChain) and the grain noise. The glows' own kernels (the
// bloom's pre-blur and bright source, the light the halation blurs) and their
// blur are in QXKernels+FilmGlow.cpp; the glow parts both files add are in
// QXFilmGlowParts.h. All are row kernels over RGBA16Float or RGBA32Float
// textures; alpha passes through every stage unchanged, and every result is held
// to the finite half-float range (NaN as 0), so no stage can put a non-finite
// value into the image.
//
// Images are linear Rec.709 light (in a colour-managed path's finishing: the
// display domain, extended linear Rec.709), except in the unified path, which
// hands the film, one of its display tools, Rec.709 Gamma 2.4 code values: there
// (a pass's code-values flag) the halation and the bloom work in the light those
// codes encode, so that the bloom's threshold and both glows measure light as on
// every other path, and the glow they add is light added (DisplayLight).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "effect/QXUniforms.h"
#include "metal/MPSImageFilters.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "colormanagement/QXPrimarySpaces.h"
#include "renderer/QXFilm.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/kernels/QXFilmGlowParts.h"
#include "renderer/kernels/QXFilmMath.h"
#include "renderer/kernels/QXStraightColour.h"

namespace {

using namespace mtl;
using rows::f32x8;
using rows::Pixels8;
using rows::i32x8;
using qxfilm::u32x8;
using qx::kernels::anySet;
using namespace qxfilm::glow;

// ---- Stage 0: channel mixer --------------------------------------------------------
// out = M in (rows mixerRed, mixerGreen, mixerBlue); "preserve luminance" rescales
// out to the input's Rec.709 luminance, "preserve saturation" rescales out's
// distance from its luminance by the input's spread (max - min) over out's; then
// mixed with the input by mixerMix.
void mixer(const QXUniforms& u, const Pixels8& in, Pixels8& out) {
    const QXFloat4 &mr = u.mixerRed, &mg = u.mixerGreen, &mb = u.mixerBlue;
    out.r = mr.x * in.r + mr.y * in.g + mr.z * in.b;
    out.g = mg.x * in.r + mg.y * in.g + mg.z * in.b;
    out.b = mb.x * in.r + mb.y * in.g + mb.z * in.b;
    out.a = in.a;
    if (u.mixerPreserveLuma > 0.5f) {
        f32x8 yi, yo;
        luma(in, yi);
        luma(out, yo);
        const f32x8 k = ((yo > 1e-6f) | (yo < -1e-6f)) ? yi / yo : QX_SPLAT(1.0f);
        out.r *= k;
        out.g *= k;
        out.b *= k;
    }
    if (u.mixerPreserveSaturation > 0.5f) {
        const f32x8 si = QX_MAX(QX_MAX(in.r, in.g), in.b) - QX_MIN(QX_MIN(in.r, in.g), in.b);
        const f32x8 so = QX_MAX(QX_MAX(out.r, out.g), out.b) - QX_MIN(QX_MIN(out.r, out.g), out.b);
        f32x8 yo;
        luma(out, yo);
        const f32x8 k = so > 1e-6f ? si / so : QX_SPLAT(1.0f);
        out.r = yo + (out.r - yo) * k;
        out.g = yo + (out.g - yo) * k;
        out.b = yo + (out.b - yo) * k;
    }
    if (u.mixerMix < 1.0f) {
        out.r = in.r + u.mixerMix * (out.r - in.r);
        out.g = in.g + u.mixerMix * (out.g - in.g);
        out.b = in.b + u.mixerMix * (out.b - in.b);
    }
}

// ---- Stage 1: subtractive density ----------------------------------------------------
// Each channel as a dye density, in base-2 units: L = log2 v (the positive part,
// from 2^-24). The dye's gamma scales it: L' = L x gammaAll x gamma (cyan on red,
// magenta on green, yellow on blue). `density` moves every channel away from a
// reference by d x (L' - ref): ref is the brightest channel (mode 1, "maximum")
// or the mean of the three (mode 2, "average"), so a neutral keeps its value and
// colours gain (d > 0) or lose dye. v' = 2^L', held below 2^15.99. In a managed
// finishing the negative part of each channel (wide-gamut colour) is added back
// untouched; elsewhere it is dropped as noise.
//
// The result needs no more of the hold to the finite half range than its floor
// at -65504 in a managed finishing: 2^L' lies in [0, 2^15.99] and is never NaN,
// and the negative part added back is never NaN (min(NaN, 0) is 0 here) and
// below -65504 only where the input is -inf. So the chain holds it with that
// floor alone (subtractiveHeld) and gets the same bits as the full hold.
void subtractive(const QXFilmSettings& f, bool managed, const Pixels8& in, Pixels8& out) {
    const float gain[3] = {f.gammaAll * f.gammaCyan, f.gammaAll * f.gammaMagenta, f.gammaAll * f.gammaYellow};
    const f32x8* channels[3] = {&in.r, &in.g, &in.b};
    f32x8 l[3];
    const f32x8 inf = QX_SPLAT(__builtin_inff());
    for (int c = 0; c < 3; ++c) {
        // At least 2^-24 (NaN too), a normal value: of log2's special cases only
        // +inf remains.
        const f32x8 v = QX_MAX(*channels[c], QX_SPLAT(5.9604645e-8f));
        qxfilm::log2Normal(v, l[c]);
        l[c] = v == inf ? inf : l[c];
        l[c] = l[c] * gain[c];
    }
    const f32x8 ref = f.densityMode < 1.5f ? QX_MAX(QX_MAX(l[0], l[1]), l[2]) : (l[0] + l[1] + l[2]) * (1.0f / 3.0f);
    f32x8* outs[3] = {&out.r, &out.g, &out.b};
    for (int c = 0; c < 3; ++c) {
        f32x8 e = QX_MIN(l[c] + f.density * (l[c] - ref), QX_SPLAT(15.99f));
        // e is at most 15.99 and never NaN (the hold maps NaN to 15.99): the fast
        // exp2's operations without its upper clamp and NaN pass, so its bits.
        e = QX_MAX(e, QX_SPLAT(-200.0f));
        const f32x8 n = (e + 12582912.0f) - 12582912.0f;  // rounded: 1.5 x 2^23 shift
        mtl::fast::detail::expCore((e - n) * 0.693147181f, n, *outs[c]);
        if (managed) *outs[c] += QX_MIN(*channels[c], f32x8{});
    }
    out.a = in.a;
}
// subtractive, held to the finite half range as finiteColour would hold it.
void subtractiveHeld(const QXFilmSettings& f, bool managed, const Pixels8& in, Pixels8& out) {
    subtractive(f, managed, in, out);
    if (!managed) return;
    out.r = QX_MAX(out.r, QX_SPLAT(-65504.0f));
    out.g = QX_MAX(out.g, QX_SPLAT(-65504.0f));
    out.b = QX_MAX(out.b, QX_SPLAT(-65504.0f));
}

// ---- Stage 4: grain ---------------------------------------------------------------------
// The noise holds three standard normal values per pixel (diffused noise is
// scaled back to unit deviation by `gain`, per pixel: see GrainGains). Colour
// variation c = grainColor mixes each channel's own value with the red one:
// n = n_r + c (n_ch - n_r). Grain shows most in the midtones: a deviation in
// luminance of w = 4 Y (1 - Y) (1 + response (1 - 2 Y)) x amount x 0.08 x n, Y the
// pixel's luminance held to 0..1, w at least 0 (response > 0 favours shadows).
//
// The deviation is applied as a ratio, each channel moving by the same share of
// its own light: t = (w / Y) n, out = in (1 + limit(t)). On a grey that is the
// deviation w n itself, and with one noise for all channels (c = 0) a colour's
// luminance moves by w n as a grey's does while its chromaticity stays; a small
// channel beside a large one (the blue of a saturated red) no longer takes the
// whole luminance deviation, which drove it below zero. limit is odd (so the
// grain's mean stays the pixel's: the noise is symmetric), the identity up to
// |t| = 0.75 (a 0.18 grey at amount 1 has t of deviation 0.26: beyond 2.9 of
// them) and beyond rolls off towards 1 with a continuous slope, so 1 + limit(t)
// never falls below 0 and no channel's light turns negative.
constexpr float kGrainScale = 0.08f;
constexpr float kGrainKnee = 0.75f;
// limit(t) = t for |t| <= k, else sign(t) (k + (1 - k) (|t| - k) / (|t| + 1 - 2 k)).
// `avx`: the processor has AVX (the views' f16c): the test for a lane beyond the
// knee is then one instruction, where a loop over the lanes took eight extracts.
inline void grainLimit(bool avx, f32x8& t) {
    const f32x8 a = QX_MAX(t, -t);
    const i32x8 beyond = a > kGrainKnee;
    if (!anySet(beyond, avx)) return;
    const f32x8 rolled = kGrainKnee + (1.0f - kGrainKnee) * (a - kGrainKnee) / (a + (1.0f - 2.0f * kGrainKnee));
    const f32x8 limited = t < 0.0f ? -rolled : rolled;
    t = a > kGrainKnee ? limited : t;
}
void grain(const QXFilmSettings& f, bool avx, const f32x8& gain, const Pixels8& in, const Pixels8& noise, Pixels8& out) {
    f32x8 y;
    luma(in, y);
    f32x8 held = y;
    clamp01(held);
    // w / Y, without the division: 0 where Y is not above 0 (no grain, as w is 0 there).
    f32x8 r = 4.0f * (1.0f - held) * (1.0f + f.grainResponse * (1.0f - 2.0f * held));
    r = y > 0.0f ? QX_MAX(r, f32x8{}) : f32x8{};
    r = r * (f.grainAmount * kGrainScale) * gain;
    const float c = f.grainColor;
    const f32x8& nr = noise.r;
    f32x8 t[3] = {r * nr, r * (nr + c * (noise.g - nr)), r * (nr + c * (noise.b - nr))};
    for (f32x8& v : t) grainLimit(avx, v);
    out.r = in.r + in.r * t[0];
    out.g = in.g + in.g * t[1];
    out.b = in.b + in.b * t[2];
    out.a = in.a;
}

// The diffusion blur's weights along one axis: the blur's sampled kernel (the
// recursive filter of larger sigmas as the Gaussian sampled out to 4 s),
// normalised.
std::vector<double> diffusionTaps(float grainSize) {
    const double s = QXFilmGrainSigma(grainSize);
    const int direct = mtl::MPSGaussianDirectRadius(float(s));
    const int r = direct > 0 ? direct : std::max(1, int(std::ceil(4.0 * s)));
    std::vector<double> w(std::size_t(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += w[std::size_t(i + r)] = std::exp(-0.5 * i * i / (s * s));
    for (double& v : w) v /= sum;
    return w;
}

// The gain that scales the diffused noise back to unit deviation, per pixel. The
// blur of unit white noise leaves a deviation of sqrt(sum_j K(x, j)^2), K the
// blur's weights; it is separable, so the gain is a column's factor times a
// row's. Inside the frame every tap lands on a sample of its own and the factor
// is 1 / sqrt(sum w_i^2); within the kernel's reach of an edge the blur clamps,
// the taps past it landing on the edge sample, whose weights add up before they
// are squared: the deviation there is larger, and the factor is taken for each
// such position from its own weights. Raw noise (a grain size of 1) has gain 1.
class GrainGains {
public:
    GrainGains(float grainSize, std::size_t width, std::size_t height) : m_size(grainSize) {
        const bool diffused = grainSize > 1.0f;
        const std::vector<double> taps = diffused ? diffusionTaps(grainSize) : std::vector<double>{1.0};
        axis(taps, width, m_columns);
        axis(taps, height, m_rows);
        m_columns.resize(width + rows::kBlock, 1.0f);  // blocks may read past the row's end
    }
    bool matches(float grainSize, std::size_t width, std::size_t height) const {
        return m_size == grainSize && m_columns.size() == width + rows::kBlock && m_rows.size() == height;
    }
    // The gains of pixels x .. x + 7 of row y.
    void block(uint x, uint y, f32x8& gain) const {
        std::memcpy(&gain, m_columns.data() + x, sizeof gain);
        gain *= m_rows[y];
    }
private:
    // 1 / sqrt(sum_j K(x, j)^2) for each x of a line of n samples.
    static void axis(const std::vector<double>& taps, std::size_t n, std::vector<float>& out) {
        const long r = long(taps.size() / 2), last = long(n) - 1;
        double interior = 0;
        for (double w : taps) interior += w * w;
        out.assign(n, float(1.0 / std::sqrt(interior)));
        auto at = [&](long x) {
            // Taps in order land on non-decreasing samples: weights landing on one add up.
            double squares = 0, run = 0;
            long sample = -1;
            for (long i = -r; i <= r; ++i) {
                const long j = std::clamp(x + i, 0L, last);
                if (j != sample) squares += run * run, run = 0, sample = j;
                run += taps[std::size_t(i + r)];
            }
            squares += run * run;
            out[std::size_t(x)] = float(1.0 / std::sqrt(squares));
        };
        for (long x = 0; x < std::min(r, long(n)); ++x) at(x);
        for (long x = std::max(long(n) - r, r); x < long(n); ++x) at(x);
    }

    float m_size;
    std::vector<float> m_columns, m_rows;
};

// The gains of a frame, made once per thread and grain size and reused for its rows.
const GrainGains& grainGains(float grainSize, std::size_t width, std::size_t height) {
    thread_local std::unique_ptr<GrainGains> gains;
    if (!gains || !gains->matches(grainSize, width, height)) gains = std::make_unique<GrainGains>(grainSize, width, height);
    return *gains;
}

void qxFilmPoint(pixels<access::read> current, pixels<access::read> second, pixels<access::write> output,
                 const QXUniforms& u, const QXFilmStageRecord& record, RowSpan span) {
    const QXFilmSettings& f = u.film;
    const bool managed = record.managedFinishing != 0;
    const bool avx = output.view.f16c;
    const GrainGains* gains =
        record.stage == QXFilmStageGrain ? &grainGains(f.grainSize, output.get_width(), output.get_height()) : nullptr;
    rows::forEachBlock(span, [&](uint x, uint n) {
        const Pixels8 in = current.load(x, span.y, n);
        Pixels8 out = in;
        f32x8 gain = QX_SPLAT(1.0f);
        if (gains) gains->block(x, span.y, gain);
        switch (record.stage) {
        case QXFilmStageMixer: mixer(u, in, out); break;
        case QXFilmStageSubtractive: subtractive(f, managed, in, out); break;
        case QXFilmStageHalation: {
            f32x8 blurred;
            luma(second.load(x, span.y, n), blurred);
            halation(HalationGlow(f), in, blurred, out);
            break;
        }
        case QXFilmStageBloom: bloom(f, in, second.load(x, span.y, n), out); break;
        case QXFilmStageGrain: grain(f, avx, gain, in, second.load(x, span.y, n), out); break;
        case QXFilmStageVignette: {
            const Pixels8 v = second.load(x, span.y, n);
            out.r = v.r;
            out.g = v.g;
            out.b = v.b;
            break;
        }
        default: break;
        }
        finiteColour(out);
        output.store(out, x, span.y, n);
    });
}

// ---- Grain noise --------------------------------------------------------------------------

// Four standard normal values per pixel from a counter-based hash of the pixel's
// position in image orientation (rows counted from the top; `flip` 1 when the
// texture's rows run bottom up) and the frame key. A pure function of (x, y, key):
// the same for any split of the work, any thread count and any texture origin.
void qxFilmNoise(pixels<access::write> output, const std::uint32_t& key, const std::uint32_t& flip, RowSpan span) {
    const std::uint32_t y = flip ? output.get_height() - 1 - span.y : span.y;
    const std::uint32_t row = qxfilm::rowSeed(y, key);
    const u32x8 lanes = {0, 1, 2, 3, 4, 5, 6, 7};
    rows::forEachBlock(span, [&](uint x, uint n) {
        u32x8 counter;
        qxfilm::rowCounter(lanes + x, row, counter);
        f32x8 g[4];
        qxfilm::gaussians(counter, g);
        output.store(Pixels8{g[0], g[1], g[2], g[3]}, x, span.y, n);
    });
}

// ---- Print and mix --------------------------------------------------------------------------

// The print look: linear Rec.709 to AP1 to ACEScct, the 65-point lattice (domain
// 0..1 across its points, red fastest), back to linear Rec.709, mixed with the
// input by strength (filmPrint lane 1, held to 0..1).
class PrintLook {
public:
    PrintLook(const texture3d<float>& look, const QXUniforms& u)
        : m_lattice(look),
          m_scale((float(look.get_width()) - 1.0f) / float(look.get_width())),
          m_offset(0.5f / float(look.get_width())),
          m_strength(u.filmPrint.y < 1.0f ? (u.filmPrint.y > 0.0f ? u.filmPrint.y : 0.0f) : 1.0f) {}

    void apply(const Pixels8& in, Pixels8& out) const {
        f32x8 r = in.r, g = in.g, b = in.b;
        qxfilm::multiply(qxfilm::kRec709ToAP1, r, g, b);
        qxfilm::linearToACEScct(r);
        qxfilm::linearToACEScct(g);
        qxfilm::linearToACEScct(b);
        clamp01(r);
        clamp01(g);
        clamp01(b);
        // The colour is held to 0..1 (no NaN) and the lattice spans 0..1 from its
        // first point to its last: the lookup straight at c (size - 1).
        Pixels8 p;
        Pixels8* const looked[1] = {&p};
        const f32x8 colour[1][3] = {{r, g, b}};
        m_lattice.sampleUnitBlocks<1>(colour, looked);
        qxfilm::acescctToLinear(p.r);
        qxfilm::acescctToLinear(p.g);
        qxfilm::acescctToLinear(p.b);
        qxfilm::multiply(qxfilm::kAP1ToRec709, p.r, p.g, p.b);
        out = Pixels8{in.r + m_strength * (p.r - in.r), in.g + m_strength * (p.g - in.g), in.b + m_strength * (p.b - in.b),
                      in.a};
        finiteColour(out);
    }

private:
    rows::Lattice3D m_lattice;
    float m_scale, m_offset, m_strength;
};

// ---- The film's pointwise parts in one pass ----------------------------------------------------

// The vignette of the Core Image vignette effect: d the distance of a pixel's
// centre from the frame's centre, v = smoothstep over [inner, outer] (a hard edge
// at inner when outer <= inner), factor max(0, 1 - intensity v). The centre is the
// frame's, so in units of half a pixel every offset is an integer: q = 4 d^2 =
// (2 x + 1 - W)^2 + (2 y + 1 - H)^2 (W, H twice the centre) is exact in 32 bits
// for any texture (sides up to 16384). The hard edge and the blocks inside the
// inner radius are decided on q exactly; the ramp takes d = sqrt(q) / 2 in
// float, which moves the ramp's position by at most 1.5 x 2^-24 d over its width
// (3.3e-6 of the factor on a 23-pixel ramp at 588 pixels; see the film tests).
class Vignette {
public:
    Vignette(const QXFilmChainRecord& r, uint y)
        : m_hard(!(r.vignetteOuter > r.vignetteInner)),
          m_twiceX(int(std::lround(2.0 * r.vignetteCenterX))),
          m_inner(float(r.vignetteInner)),
          m_scale(m_hard ? 0.0f : float(1.0 / (r.vignetteOuter - r.vignetteInner))),
          m_intensity(float(r.vignetteIntensity)) {
        const int dy = 2 * int(y) + 1 - int(std::lround(2.0 * r.vignetteCenterY));
        m_rowSquare = dy * dy;
        // q <= 4 inner^2 exactly when d <= inner; none when the inner radius is negative.
        const double limit = r.vignetteInner < 0.0 ? -1.0 : std::floor(4.0 * r.vignetteInner * r.vignetteInner);
        m_innerSquare = limit > 2147483647.0 ? 2147483647 : int(limit);
    }

    // Pixels x .. x + 7 all lie within the inner radius (factor exactly 1). The
    // distance grows towards the block's ends, so they decide.
    bool inside(uint x) const {
        const int a = 2 * int(x) + 1 - m_twiceX, b = 2 * int(x + 7) + 1 - m_twiceX;
        return a * a + m_rowSquare <= m_innerSquare && b * b + m_rowSquare <= m_innerSquare;
    }

    void factor(uint x, f32x8& k) const {
        const i32x8 lanes = {1, 3, 5, 7, 9, 11, 13, 15};
        const i32x8 dx = lanes + (2 * int(x) - m_twiceX);
        const i32x8 q = dx * dx + m_rowSquare;
        f32x8 v;
        if (m_hard) {
            v = q > m_innerSquare ? QX_SPLAT(1.0f) : f32x8{};
        } else {
            const f32x8 qf = __builtin_convertvector(q, f32x8);
            f32x8 d = {};
            for (int j = 0; j < 8; ++j) d[j] = __builtin_sqrtf(qf[j]);
            f32x8 s = (0.5f * d - m_inner) * m_scale;
            clamp01(s);
            v = s * s * (3.0f - 2.0f * s);
        }
        k = 1.0f - m_intensity * v;
        k = QX_MAX(k, f32x8{});
    }

private:
    bool m_hard;
    int m_twiceX, m_rowSquare = 0, m_innerSquare = 0;
    float m_inner, m_scale, m_intensity;
};

// The film's pointwise parts named in record.parts, in their order (see
// QXFilmChainPart), each followed by the hold to the finite half range as its own
// pass would: the image is rounded to half once, at the end, instead of after
// every part. Textures an absent part would read are bound to the current image
// (the look to any 3D texture).
void qxFilmChain(pixels<access::read> current, texture2d<float, access::read> halationBlur, pixels<access::read> bloomDiffused,
                 pixels<access::read> grainNoise, texture3d<float> look, pixels<access::read> source,
                 pixels<access::write> output, const QXUniforms& u, const QXFilmChainRecord& record, RowSpan span) {
    const QXFilmSettings& f = u.film;
    const std::uint32_t parts = record.parts;
    const bool managed = record.managedFinishing != 0;
    const bool avx = output.view.f16c;
    const GrainGains* gains =
        parts & QXFilmChainGrain ? &grainGains(f.grainSize, output.get_width(), output.get_height()) : nullptr;
    const PrintLook print(look, u);
    const Vignette vignette(record, span.y);
    const float mix = record.mix;
    const HalationGlow glow(f);
    const DisplayLight light(record.codeValues != 0, record.toneFollow, avx);
    // The span's blocks go through one part at a time, each part a loop of its
    // own over a row of blocks in working storage: a loop with one part's
    // arithmetic keeps that part's constants in registers, where one loop with
    // every part reloaded them for each block. Each value takes the same
    // operations in the same order either way.
    thread_local std::vector<Pixels8> working;
    const std::size_t blocks = (span.x1 - span.x0 + rows::kBlock - 1) / rows::kBlock;
    if (working.size() < blocks) working.resize(blocks);
    Pixels8* const block = working.data();
    auto each = [&](auto&& body) {
        std::size_t i = 0;
        rows::forEachBlock(span, [&](uint x, uint n) { body(block[i++], x, n); });
    };
    each([&](Pixels8& p, uint x, uint n) { p = current.load(x, span.y, n); });
    if (parts & QXFilmChainSubtractive)
        each([&](Pixels8& p, uint, uint) {
            Pixels8 out;
            subtractiveHeld(f, managed, p, out);
            p = out;
        });
    // A glow's loop on light holds none of the code values' arithmetic.
    auto glowLoop = [&](auto&& part) {
        if (light.on())
            each([&](Pixels8& p, uint x, uint n) {
                Pixels8 out;
                part(light, p, x, n, out);
                p = out;
            });
        else
            each([&](Pixels8& p, uint x, uint n) {
                Pixels8 out;
                part(DisplayLight(false), p, x, n, out);
                p = out;
            });
    };
    // The halation's blur is the plane of the blurred luminance (none bound, no halation).
    if (const float* const blurred = parts & QXFilmChainHalation
                                         ? planeRow(halationBlur.view, current.get_width(), current.get_height(), span.y)
                                         : nullptr)
        glowLoop([&](const DisplayLight& l, const Pixels8& p, uint x, uint n, Pixels8& out) {
            f32x8 y;
            loadFloats(blurred + x, n, y);
            halationPart(glow, l, p, y, out);
        });
    if (parts & QXFilmChainBloom)
        glowLoop([&](const DisplayLight& l, const Pixels8& p, uint x, uint n, Pixels8& out) {
            bloomPart(f, l, p, bloomDiffused.load(x, span.y, n), out);
        });
    if (parts & QXFilmChainGrain)
        each([&](Pixels8& p, uint x, uint n) {
            Pixels8 out;
            f32x8 gain;
            gains->block(x, span.y, gain);
            grain(f, avx, gain, p, grainNoise.load(x, span.y, n), out);
            finiteColour(out);
            p = out;
        });
    // The vignette's factor lies in [0, 1] for an intensity of 0 or more: then a
    // pixel already held by a part before it stays within the finite half range
    // and its hold changes no bit.
    const bool vignetteHolds = !(parts & (QXFilmChainVignette - 1u)) || !(record.vignetteIntensity >= 0.0);
    if (parts & QXFilmChainVignette)
        each([&](Pixels8& p, uint x, uint) {
            if (!vignette.inside(x)) {
                f32x8 k;
                vignette.factor(x, k);
                p.r *= k;
                p.g *= k;
                p.b *= k;
            }
            if (vignetteHolds) finiteColour(p);
        });
    if (parts & QXFilmChainPrint)
        each([&](Pixels8& p, uint, uint) {
            Pixels8 out;
            print.apply(p, out);
            p = out;
        });
    if (parts & QXFilmChainMix)
        each([&](Pixels8& p, uint x, uint n) {
            const Pixels8 s = source.load(x, span.y, n);
            p = Pixels8{s.r + mix * (p.r - s.r), s.g + mix * (p.g - s.g), s.b + mix * (p.b - s.b), s.a + mix * (p.a - s.a)};
        });
    each([&](Pixels8& p, uint x, uint n) { output.store(p, x, span.y, n); });
}

}  // namespace

QX_REGISTER_KERNEL(qxFilmPoint, qxFilmPoint)
QX_REGISTER_KERNEL(qxFilmNoise, qxFilmNoise)
QX_REGISTER_KERNEL(qxFilmChain, qxFilmChain)
