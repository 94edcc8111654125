// SPDX-License-Identifier: Apache-2.0
// The base-stage pass's fragment functions (its vertices go through the copy
// kernels' qxVertex). One draw applies every stage of a segment in one walk over
// the frame: the fragments are in row form (eight pixels at a time, bindings and
// the stage plan resolved once per span),
// and each stage the plan leaves out costs one branch per block. The table and
// LUT stages are lattice lookups here; the arithmetic stages (tone and local
// contrast, curves, levels, balance, saturation and vibrance, black and white,
// skin protection) run the stage maths' 8-wide templates between them.
//
// Bindings (fragment): texture 0 the prepared input; 1..9 the LUT list (input,
// look0..look4, HSL, white balance, grading); 10 and 11 (segment passes) the
// skin reference and the original; buffer 0 the uniforms, 1 the whites
// statistic, 2 the black-and-white record, 3 the uniforms without black and
// white, 4 the spider samples, 5 their counts, 6 and 7 (masked and segment) the
// mask buffer and header, 8 (segment) the stage range, 9 and 10 (when a
// local-contrast slider is active) the planes built before the draw.
#include <algorithm>
#include <cstring>
#include <optional>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStageMath.h"
#include "renderer/QXLocalContrastPlanes.h"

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

// The texel of `src` under pixel x of the row (what loadSource reads there).
void texelAt(const FragmentRow& row, const pixels<access::read>& src, const SourceRun& run, uint x, int& tx, int& ty) {
    if (run.straight) {
        tx = run.x + int(x - row.x0), ty = run.y;
        return;
    }
    tx = texelIndex(row.u(x), int(src.get_width()));
    ty = texelIndex(row.v(x), int(src.get_height()));
}

// The local-contrast planes the pass built for the draw from the original
// reference (buffer 9, their setup bytes buffer 10; see QXLocalContrastPlanes.h),
// read at the texel under each pixel and held to the planes' extent. A draw
// without them (or with buffers too short for their setup) has no local contrast.
class LocalPlanesView {
public:
    static std::optional<LocalPlanesView> of(const ArgumentTable& t) {
        const BoundBuffer &planes = t.buffers[QXLocalPlanesBuffer], &setup = t.buffers[QXLocalPlanesSetupBuffer];
        if (!planes.bytes || !setup.bytes || setup.length < sizeof(qx::base::LocalPlanesSetup)) return std::nullopt;
        LocalPlanesView v;
        std::memcpy(&v.m_s, setup.bytes, sizeof v.m_s);
        v.m_count = std::size_t(v.m_s.width) * std::size_t(v.m_s.height);
        if (v.m_count == 0 || planes.length / sizeof(float) / qx::base::kLocalPlanes < v.m_count) return std::nullopt;
        v.m_planes = static_cast<const float*>(planes.bytes);
        return v;
    }

    // The view under pixels tx, ty (n of them; `straight`: one run along a row).
    void read(const int (&tx)[8], const int (&ty)[8], uint n, bool straight, qx::base::LocalSample<f32x8>& s) const {
        const int w = int(m_s.width), h = int(m_s.height);
        const float* plane[4] = {m_planes, m_planes + m_count, m_planes + 2 * m_count, m_planes + 3 * m_count};
        f32x8* out[4] = {&s.luma, &s.lumaSmall, &s.lumaMiddle, &s.dark};
        if (straight && n == rows::kBlock && tx[0] >= 0 && tx[0] + 8 <= w && ty[0] >= 0 && ty[0] < h) {
            const std::size_t at = std::size_t(ty[0]) * m_s.width + std::size_t(tx[0]);
            for (int k = 0; k < 4; ++k) std::memcpy(out[k], plane[k] + at, sizeof(f32x8));
            return;
        }
        for (uint i = 0; i < n; ++i) {
            const std::size_t at =
                std::size_t(std::clamp(ty[i], 0, h - 1)) * m_s.width + std::size_t(std::clamp(tx[i], 0, w - 1));
            for (int k = 0; k < 4; ++k) (*out[k])[i] = plane[k][at];
        }
    }

private:
    qx::base::LocalPlanesSetup m_s;
    std::size_t m_count = 0;
    const float* m_planes = nullptr;
};

// What one draw grades with, resolved once per span.
struct Grade {
    QXBaseStagePlan tables;       // the LUT, matrix and table stages
    qx::base::BaseStagePlan math;  // the arithmetic stages
    int first = 0, last = QXBaseStageCount - 1;
    bool visualizeSkin = false;
    const LocalPlanesView* local = nullptr;               // the local-contrast planes, when active
    bool straight = false;                                 // the span reads one run of its source row
    const pixels<access::read>* skinReference = nullptr;  // the colour after stage 5, when it starts before this run
};

// The stages of the draw on one block, in stage order: the table stages here,
// the arithmetic ones through the stage maths at their places between them.
void gradeBlock(const Grade& g, const QXUniforms& u, LUTList& luts, Pixels8& p, uint n, const int (&tx)[8],
                const int (&ty)[8], const float* samples, const QXSpiderCounts& counts) {
    using qx::base::applyStages;
    const QXBaseStagePlan& plan = g.tables;
    const f32x8 noFace = f32x8{} + 1.0f;
    if (plan.inputLUT) lookup(*luts[0], p, plan.inputStrength);
    if (plan.primaries) primaries(u, p);
    if (plan.whiteBalance) lookup(*luts[7], p, 1.0f);
    // 2 to 5: local contrast and tone, curves, levels, balance.
    qx::base::LocalSample<f32x8> local{};
    const bool localOn = g.local != nullptr;
    if (localOn) g.local->read(tx, ty, n, g.straight, local);
    applyStages<f32x8>(g.math, std::max(g.first, 2), std::min(g.last, 5), localOn ? &local : nullptr, nullptr, noFace,
                g.visualizeSkin, p.r, p.g, p.b);
    // The skin stage's reference: this run's colour after stage 5, or the bound
    // reference when the run starts after it.
    f32x8 skin[3] = {p.r, p.g, p.b};
    const pixels<access::read>* ref = g.skinReference;
    if (ref && g.first > 5 && 11 <= g.last && ref->get_width() > 0 && ref->get_height() > 0) {
        // Held to the reference's extent: a reference of another size is read at its edge.
        const int w = int(ref->get_width()), h = int(ref->get_height());
        for (uint i = 0; i < n; ++i) {
            const Pixels8 one = ref->load(uint(std::clamp(tx[i], 0, w - 1)), uint(std::clamp(ty[i], 0, h - 1)), 1);
            skin[0][i] = one.r[0], skin[1][i] = one.g[0], skin[2][i] = one.b[0];
        }
    }
    if (plan.hsl) lookup(*luts[6], p, 1.0f);
    if (plan.grading) lookup(*luts[8], p, 1.0f);
    // 8 and 9: saturation and vibrance, black and white.
    applyStages<f32x8>(g.math, std::max(g.first, 8), std::min(g.last, 9), nullptr, skin, noFace, g.visualizeSkin, p.r, p.g,
                p.b);
    for (int i = 0; i < 5; ++i)
        if (plan.look[i]) lookup(*luts[1 + i], p, plan.lookStrength[i]);
    // 11: skin protection.
    applyStages<f32x8>(g.math, std::max(g.first, 11), g.last, nullptr, skin, noFace, g.visualizeSkin, p.r, p.g, p.b);
    if (plan.spider) spider(p, n, samples, counts, plan.spiderMix);
}

// `first` < 0: every stage. `original` and `skinReference` as in Grade (the
// original null: the draw's own source).
template <class Blend>
void shade(const FragmentRow& row, const pixels<access::read>& src, LUTList& luts, const QXUniforms& u, float whites,
           float blackWhiteMix, int first, int last, const pixels<access::read>* original,
           const pixels<access::read>* skinReference, const float* samples, const QXSpiderCounts& counts,
           const ArgumentTable& table, Blend&& blend) {
    const bool spiderBound = counts.hues > 0 && counts.rings > 0 && samples;
    Grade g;
    g.tables = qxbase::plan(u, first, last, spiderBound);
    g.math = qx::base::makeBaseStagePlan(u, whites);
    g.math.blackWhite = qx::base::makeBlackWhitePlan(u, blackWhiteMix);
    if (first >= 0) g.first = first, g.last = last;
    g.visualizeSkin = u.skinVisualize > 0.5f;
    g.skinReference = skinReference;
    (void)original;  // the planes were built from it before the draw
    std::optional<LocalPlanesView> local;
    if (g.first <= 2 && 2 <= g.last && !g.math.local.neutral && (local = LocalPlanesView::of(table))) g.local = &*local;
    const SourceRun run = sourceRun(row, src);
    g.straight = run.straight;
    rows::forEachBlock(row.span(), [&](uint x, uint n) {
        Pixels8 p;
        loadSource(row, src, run, x, n, p);
        int tx[8] = {}, ty[8] = {};
        for (uint i = 0; i < n; ++i) texelAt(row, src, run, x + i, tx[i], ty[i]);
        const Pixels8 before = p;
        gradeBlock(g, u, luts, p, n, tx, ty, samples, counts);
        blend(before, p);
        // The stages work on straight colour; the pass hands premultiplied colour on,
        // as it received it (a transparent pixel leaves as four zeros).
        p.r = p.r * p.a;
        p.g = p.g * p.a;
        p.b = p.b * p.a;
        row.store(p, x, n);
    });
}

void qxFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading, const QXUniforms& u,
                const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                const float* samples, const QXSpiderCounts& counts, const ArgumentTable& table) {
    (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    shade(row, src, luts, u, whites, blackWhite.mix, -1, -1, nullptr, nullptr, samples, counts, table,
          [](const Pixels8&, Pixels8&) {});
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
                      const unsigned char* masks, const QXMaskHeaderBinding& header, const ArgumentTable& table) {
    (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    shade(row, src, luts, u, whites, blackWhite.mix, -1, -1, nullptr, nullptr, samples, counts, table,
          [&](const Pixels8& before, Pixels8& after) { blendThroughMasks(masks, header, before, after); });
}

void qxSegmentFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                       texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                       texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                       pixels<access::read> skinReference, pixels<access::read> original, const QXUniforms& u,
                       const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                       const float* samples, const QXSpiderCounts& counts, const unsigned char* masks,
                       const QXMaskHeaderBinding& header, const QXSegmentBinding& segment, const ArgumentTable& table) {
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    const QXUniforms& record = segment.suppressBlackWhite ? withoutBlackWhite : u;
    shade(row, src, luts, record, whites, blackWhite.mix, segment.stageFirst, segment.stageLast, &original,
          &skinReference, samples, counts, table,
          [&](const Pixels8& before, Pixels8& after) { blendThroughMasks(masks, header, before, after); });
}

}  // namespace

QX_REGISTER_FUNCTION(qxFragment)
QX_REGISTER_FUNCTION(qxMaskedFragment)
QX_REGISTER_FUNCTION(qxSegmentFragment)
