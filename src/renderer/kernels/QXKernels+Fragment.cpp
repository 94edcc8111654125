// SPDX-License-Identifier: Apache-2.0
// The base-stage pass's fragment functions (its vertices go through the copy
// kernels' qxVertex). One draw applies every stage of a segment in one walk over
// the frame: the fragments are in row form (eight pixels at a time, bindings and
// the stage plan resolved once per span),
// and each stage the plan leaves out costs one branch per block.
//
// Bindings (fragment): texture 0 the prepared input; 1..9 the LUT list (input,
// look0..look4, HSL, white balance, grading); 10 and 11 (segment passes) the
// skin reference and the original; buffer 0 the uniforms, 1 the whites
// statistic, 2 the black-and-white record, 3 the uniforms without black and
// white, 4 the spider samples, 5 their counts, 6 and 7 (masked and segment) the
// mask buffer and header, 8 (segment) the stage range.
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"

namespace {

using namespace mtl;
using rows::f32x8;
using rows::Pixels8;

struct QXMaskHeaderBinding {
    unsigned char bytes[36];
};

int texelIndex(float c, int size) {
    const float f = std::floor(c * float(size));
    return f != f || f < 0.0f ? 0 : (f >= float(size) ? size - 1 : int(f));
}

// Where a span reads its source: when the texture coordinate steps one texel per
// pixel along the row (every draw of the pass: the destination is the source or
// a window of it), the span reads one run of neighbours from (x, y) on.
struct SourceRun {
    bool straight = false;
    int x = 0, y = 0;
};

SourceRun sourceRun(const FragmentRow& row, const pixels<access::read>& src) {
    const int w = int(src.get_width()), h = int(src.get_height());
    const SpanSetup& s = row.setup;
    SourceRun run;
    if (s.u[2] != 0.0 || s.v[1] != 0.0 || std::fabs(s.u[1] * double(w) - 1.0) > 1e-9) return run;
    run.x = texelIndex(row.u(row.x0), w);
    run.y = texelIndex(row.v(row.x0), h);
    const int last = texelIndex(row.u(row.x1 - 1), w);
    run.straight = last - run.x == int(row.x1 - 1 - row.x0) && last < w;
    return run;
}

// The source pixels under [x, x + n) of the row: one block load on a straight
// run, else the texel under each pixel's texture coordinate (clamped to the
// texture), gathered pixel by pixel.
void loadSource(const FragmentRow& row, const pixels<access::read>& src, const SourceRun& run, uint x, uint n,
                Pixels8& p) {
    if (run.straight) {
        p = src.load(uint(run.x) + (x - row.x0), uint(run.y), n);
        return;
    }
    const int w = int(src.get_width()), h = int(src.get_height());
    p = Pixels8{};
    for (uint i = 0; i < n; ++i) {
        const Pixels8 one = src.load(uint(texelIndex(row.u(x + i), w)), uint(texelIndex(row.v(x + i), h)), 1);
        p.r[i] = one.r[0];
        p.g[i] = one.g[0];
        p.b[i] = one.b[0];
        p.a[i] = one.a[0];
    }
}

// A lattice lookup of the colour (held to 0..1, lattice points at texel
// centres), mixed with the colour by `strength`; strength 1 takes the lookup.
void lookup(const texture3d<float>& lut, Pixels8& p, float strength) {
    const rows::Lattice3D lattice(lut);
    const float n = float(lut.get_width());
    auto coordinate = [n](const f32x8& c, f32x8& v) {
        v = c;
        rows::saturate(v);
        v = (v * (n - 1.0f) + 0.5f) / n;
    };
    Pixels8 out;
    coordinate(p.r, out.r);
    coordinate(p.g, out.g);
    coordinate(p.b, out.b);
    lattice.sample(out.r, out.g, out.b, out);
    if (strength == 1.0f) {
        p.r = out.r, p.g = out.g, p.b = out.b;
    } else {
        p.r = p.r + (out.r - p.r) * strength;
        p.g = p.g + (out.g - p.g) * strength;
        p.b = p.b + (out.b - p.b) * strength;
    }
}

void primaries(const QXUniforms& u, Pixels8& p) {
    const QXFloat4 &m0 = u.primariesM0, &m1 = u.primariesM1, &m2 = u.primariesM2;
    const f32x8 r = p.r, g = p.g, b = p.b;
    p.r = m0.x * r + m1.x * g + m2.x * b;
    p.g = m0.y * r + m1.y * g + m2.y * b;
    p.b = m0.z * r + m1.z * g + m2.z * b;
}

void spider(Pixels8& p, uint n, const float* samples, const QXSpiderCounts& counts, float mix) {
    for (uint i = 0; i < n; ++i) {
        float c[3] = {p.r[i], p.g[i], p.b[i]};
        qxbase::spiderWarp(c, samples, counts.hues, counts.rings);
        if (mix < 1.0f) {
            c[0] = p.r[i] + (c[0] - p.r[i]) * mix;
            c[1] = p.g[i] + (c[1] - p.g[i]) * mix;
            c[2] = p.b[i] + (c[2] - p.b[i]) * mix;
        }
        p.r[i] = c[0], p.g[i] = c[1], p.b[i] = c[2];
    }
}

using LUTList = const texture3d<float>* const[QXBaseLUTCount];

// The stages of `plan` on one block, in stage order. The arithmetic stages
// (exposure to skin) join here at their places in the order.
void gradeBlock(const QXBaseStagePlan& plan, const QXUniforms& u, LUTList& luts, Pixels8& p, uint n,
                const float* samples, const QXSpiderCounts& counts) {
    if (plan.inputLUT) lookup(*luts[0], p, plan.inputStrength);
    if (plan.primaries) primaries(u, p);
    if (plan.whiteBalance) lookup(*luts[7], p, 1.0f);
    if (plan.hsl) lookup(*luts[6], p, 1.0f);
    if (plan.grading) lookup(*luts[8], p, 1.0f);
    for (int i = 0; i < 5; ++i)
        if (plan.look[i]) lookup(*luts[1 + i], p, plan.lookStrength[i]);
    if (plan.spider) spider(p, n, samples, counts, plan.spiderMix);
}

template <class Blend>
void shade(const FragmentRow& row, const pixels<access::read>& src, LUTList& luts, const QXUniforms& u, int first,
           int last, const float* samples, const QXSpiderCounts& counts, Blend&& blend) {
    const bool spiderBound = counts.hues > 0 && counts.rings > 0 && samples;
    const QXBaseStagePlan plan = qxbase::plan(u, first, last, spiderBound);
    const SourceRun run = sourceRun(row, src);
    rows::forEachBlock(row.span(), [&](uint x, uint n) {
        Pixels8 p;
        loadSource(row, src, run, x, n, p);
        const Pixels8 before = p;
        gradeBlock(plan, u, luts, p, n, samples, counts);
        blend(before, p);
        row.store(p, x, n);
    });
}

void qxFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading, const QXUniforms& u,
                const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                const float* samples, const QXSpiderCounts& counts) {
    (void)whites, (void)blackWhite, (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    shade(row, src, luts, u, -1, -1, samples, counts, [](const Pixels8&, Pixels8&) {});
}

// The masked whole pass. The mask weights and the blend through them come with
// the masked blend kernels: `blendThroughMasks` is where they join; until then
// the pass refuses masked draws before encoding (no mask buffer is built).
void blendThroughMasks(const unsigned char* masks, const QXMaskHeaderBinding& header, const Pixels8& before,
                       Pixels8& after) {
    (void)masks, (void)header, (void)before, (void)after;
}

void qxMaskedFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                      texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                      texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                      const QXUniforms& u, const float& whites, const QXBlackWhiteBinding& blackWhite,
                      const QXUniforms& withoutBlackWhite, const float* samples, const QXSpiderCounts& counts,
                      const unsigned char* masks, const QXMaskHeaderBinding& header) {
    (void)whites, (void)blackWhite, (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    shade(row, src, luts, u, -1, -1, samples, counts,
          [&](const Pixels8& before, Pixels8& after) { blendThroughMasks(masks, header, before, after); });
}

void qxSegmentFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                       texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                       texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                       pixels<access::read> skinReference, pixels<access::read> original, const QXUniforms& u,
                       const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                       const float* samples, const QXSpiderCounts& counts, const unsigned char* masks,
                       const QXMaskHeaderBinding& header, const QXSegmentBinding& segment) {
    (void)whites, (void)blackWhite, (void)withoutBlackWhite, (void)skinReference, (void)original;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    const QXUniforms& record = segment.suppressBlackWhite ? withoutBlackWhite : u;
    shade(row, src, luts, record, segment.stageFirst, segment.stageLast, samples, counts,
          [&](const Pixels8& before, Pixels8& after) { blendThroughMasks(masks, header, before, after); });
}

}  // namespace

QX_REGISTER_FUNCTION(qxFragment)
QX_REGISTER_FUNCTION(qxMaskedFragment)
QX_REGISTER_FUNCTION(qxSegmentFragment)
