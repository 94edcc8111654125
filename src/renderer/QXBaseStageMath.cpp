// SPDX-License-Identifier: Apache-2.0
// Plans of the base stages, their constant tables and their scalar reference
// (see QXBaseStageMath.h); the local planes' arithmetic is QXBaseStageMath+Planes.cpp.
#include "renderer/QXBaseStageMath.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "metal/MTLCPUFeatures.h"

namespace qx::base {

namespace {

bool on(float lane) { return lane > 0.5f; }

// x in every lane, -0 included (x + 0 would make it +0); written through `out`,
// as 8-wide values never return by value.
void splat(float x, f32x8& out) { out = f32x8{x, x, x, x, x, x, x, x}; }

// A code-value RGB colour of hue `degrees` at HSV saturation s and value v. Total
// on any hue: one that is not finite is red (0 degrees), and the sector is kept
// in 0..5 also where -tiny + 360 rounds to 360, so the table is never read
// outside its rows.
std::array<double, 3> hsvColour(double degrees, double s, double v) {
    double h = std::isfinite(degrees) ? std::fmod(degrees, 360.0) : 0.0;
    if (h < 0) h += 360.0;
    const double c = v * s, x = c * (1 - std::fabs(std::fmod(h / 60.0, 2.0) - 1)), m = v - c;
    const int sector = std::clamp(int(h / 60.0), 0, 5);
    static constexpr int kPattern[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
    const double parts[3] = {c, x, 0};
    return {parts[kPattern[sector][0]] + m, parts[kPattern[sector][1]] + m, parts[kPattern[sector][2]] + m};
}

}  // namespace

// Every lane of a field of kStagePow1 (a macro: 8-wide values are never
// returned by value from a function, whose ABI would differ with AVX).
#define QX_SPLAT(T, field)                                                                                         \
    T {                                                                                                            \
        kStagePow1.field, kStagePow1.field, kStagePow1.field, kStagePow1.field, kStagePow1.field, kStagePow1.field, \
            kStagePow1.field, kStagePow1.field                                                                     \
    }
// Each field named where it is set: the designated order must be the struct's.
#define QX_SPLAT_F(field) .field = QX_SPLAT(f32x8, field)
#define QX_SPLAT_I(field) .field = QX_SPLAT(mtl::fast::i32x8, field)
alignas(32) const StagePowConstants8 kStagePow8 = {
    QX_SPLAT_F(subnormal), QX_SPLAT_F(subnormalScale), QX_SPLAT_F(one), QX_SPLAT_F(log2c7), QX_SPLAT_F(log2c5),
    QX_SPLAT_F(log2c3), QX_SPLAT_F(log2c1), QX_SPLAT_F(minusInf), QX_SPLAT_F(low), QX_SPLAT_F(high),
    QX_SPLAT_F(roundShift), QX_SPLAT_F(ln2), QX_SPLAT_F(exp2c5), QX_SPLAT_F(exp2c4), QX_SPLAT_F(exp2c3),
    QX_SPLAT_F(exp2c2), QX_SPLAT_F(minusThird), QX_SPLAT_F(fourThirds), QX_SPLAT_F(cbrtScale), QX_SPLAT_F(cbrtUnscale),
    QX_SPLAT_F(minusFifth), QX_SPLAT_F(sixFifths), QX_SPLAT_F(decodeFloor), QX_SPLAT_F(infinity),
    QX_SPLAT_I(lowMantissaBits), QX_SPLAT_I(exponentField), QX_SPLAT_I(subnormalShift), QX_SPLAT_I(bias),
    QX_SPLAT_I(magnitude), QX_SPLAT_I(cbrtSeed), QX_SPLAT_I(fifthRootSeed)};
#undef QX_SPLAT_F
#undef QX_SPLAT_I
#undef QX_SPLAT
#define QX_SPLAT_TONE(field) \
    f32x8 { kTone1.field, kTone1.field, kTone1.field, kTone1.field, kTone1.field, kTone1.field, kTone1.field, kTone1.field }
alignas(32) const ToneConstants<f32x8> kTone8 = {
    QX_SPLAT_TONE(gamma),    QX_SPLAT_TONE(inverseGamma), QX_SPLAT_TONE(log2Grey),    QX_SPLAT_TONE(lowStops),
    QX_SPLAT_TONE(topStart), QX_SPLAT_TONE(topScale),     QX_SPLAT_TONE(bottomStart), QX_SPLAT_TONE(bottomScale),
    QX_SPLAT_TONE(three),    QX_SPLAT_TONE(minusTwo),          QX_SPLAT_TONE(one),         QX_SPLAT_TONE(zero),
    mtl::fast::i32x8{} + kTone1.sign};
#undef QX_SPLAT_TONE

namespace {
OKLabConstants<f32x8> splatOKLab() {
    OKLabConstants<f32x8> k;
    auto splat = [](const auto& from, auto& to) {
        for (std::size_t i = 0; i < std::size(from); ++i) to[i] = f32x8{} + from[i];  // no weight is -0
    };
    splat(kOKLab1.toLMS, k.toLMS);
    splat(kOKLab1.toLab, k.toLab);
    splat(kOKLab1.fromLab, k.fromLab);
    splat(kOKLab1.toLinear, k.toLinear);
    return k;
}
}  // namespace
alignas(32) const OKLabConstants<f32x8> kOKLab8 = splatOKLab();

TonePlan makeTonePlan(const QXUniforms& u, float whitesStatistic) {
    TonePlan p;
    if (!on(u.baseSectionEnabled)) return p;
    auto active = [](float value, float enabled) { return value != 0.0f && on(enabled) && std::isfinite(value); };
    if (active(u.exposure, u.exposureEnabled)) {
        p.exposure = true;
    }
    const double ev = p.exposure ? double(std::clamp(u.exposure, -5.0f, 5.0f)) : 0.0;
    p.codeGain = float(std::exp2(ev / double(kDisplayGamma)));
    p.stopOffset = float(ev - std::log2(0.18));
    if (active(u.contrast, u.contrastEnabled)) {
        p.logShape = true;
        p.contrastSlope = float(std::exp2(double(u.contrast) / 100.0 * 0.585));  // 2/3 .. 3/2
    }
    if (active(u.highlights, u.highlightsEnabled)) {
        p.logShape = true;
        p.highlightStops = u.highlights / 100.0f;  // at most one stop: the window's slope keeps it monotone
    }
    if (active(u.shadows, u.shadowsEnabled)) {
        p.logShape = true;
        p.shadowStops = u.shadows / 100.0f;
    }
    if (active(u.whites, u.whitesEnabled)) {
        p.whites = true;
        const double white = std::isfinite(whitesStatistic) ? std::clamp(double(whitesStatistic), 0.25, 1.0) : 0.5;
        // At the 0.5 of "no statistic" a full slider adds a quarter at white; a
        // dimmer scene white lifts more. Held where the curve stays monotone.
        p.whiteAmount = float(std::clamp(double(u.whites) / 100.0 * 0.25 * 0.5 / white, -0.3, 0.5));
    }
    if (active(u.blacks, u.blacksEnabled)) {
        p.blacks = true;
        p.blackAmount = u.blacks / 100.0f * 0.1f;
    }
    p.terms = {p.contrastSlope != 1.0f, p.highlightStops != 0.0f, p.shadowStops != 0.0f};
    p.everyTerm = p.terms.contrast && p.terms.highlights && p.terms.shadows;
    p.neutral = !(p.exposure || p.logShape || p.whites || p.blacks);
    // At the limit e = kLowStops both windows are shut (the highlights' opens at
    // +0.5 stops, the shadows' is fully open below -3): the shaped stops there are
    // e x slope + the shadows' shift.
    const double low = double(kLowStops);
    const double shapedLow = low * double(p.contrastSlope) + double(p.shadowStops);
    p.lowGain = p.logShape ? float(std::exp2((shapedLow - low + double(p.stopOffset) + double(kLog2Grey)) /
                                             double(kDisplayGamma)))
                           : p.codeGain;
    splat(p.lowGain, p.wide.lowGain);
    splat(p.codeGain, p.wide.codeGain);
    splat(p.stopOffset, p.wide.stopOffset);
    splat(p.contrastSlope, p.wide.contrastSlope);
    splat(p.highlightStops, p.wide.highlightStops);
    splat(p.shadowStops, p.wide.shadowStops);
    splat(p.whiteAmount, p.wide.whiteAmount);
    splat(p.blackAmount, p.wide.blackAmount);
    return p;
}

CurvePlan makeCurvePlan(std::span<const float> xs, std::span<const float> offsets) {
    struct Knot {
        double x, y;
    };
    std::vector<Knot> knots{{0, 0}, {1, 1}};
    std::vector<Knot> inner;
    for (std::size_t i = 0; i < xs.size() && i < offsets.size(); ++i) {
        const double x = xs[i], off = offsets[i];
        if (!(x >= 0) || !std::isfinite(x) || !std::isfinite(off)) continue;  // a free slot
        const double cx = std::min(x, 1.0), y = std::clamp(cx + off * 0.01, 0.0, 1.0);
        if (cx <= 0) knots.front().y = y;
        else if (cx >= 1) knots.back().y = y;
        else inner.push_back({cx, y});
    }
    std::stable_sort(inner.begin(), inner.end(), [](const Knot& a, const Knot& b) { return a.x < b.x; });
    std::vector<Knot> all{knots.front()};
    for (const Knot& k : inner)
        if (k.x - all.back().x >= 1e-4 && 1.0 - k.x >= 1e-4) all.push_back(k);
    all.push_back(knots.back());

    CurvePlan p;
    p.neutral = std::all_of(all.begin(), all.end(), [](const Knot& k) { return k.y == k.x; });
    if (p.neutral) return p;
    const std::size_t n = all.size();
    std::vector<double> d(n - 1), m(n);
    for (std::size_t k = 0; k + 1 < n; ++k) d[k] = (all[k + 1].y - all[k].y) / (all[k + 1].x - all[k].x);
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (std::size_t k = 1; k + 1 < n; ++k) m[k] = d[k - 1] * d[k] <= 0 ? 0.0 : (d[k - 1] + d[k]) / 2;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (d[k] == 0) {
            m[k] = m[k + 1] = 0;
            continue;
        }
        const double a = m[k] / d[k], b = m[k + 1] / d[k], s = a * a + b * b;
        if (s > 9) {
            const double t = 3 / std::sqrt(s);
            m[k] = t * a * d[k];
            m[k + 1] = t * b * d[k];
        }
    }
    // Span 0: the line below 0; spans 1 .. n-1: the cubic segments; span n: the line above 1.
    p.spans = int(n) + 1;
    p.x[0] = float(all[0].x), p.y[0] = float(all[0].y), p.m[0] = float(m[0]);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double h = all[k + 1].x - all[k].x;
        p.x[k + 1] = float(all[k].x);
        p.y[k + 1] = float(all[k].y);
        p.m[k + 1] = float(m[k]);
        p.c2[k + 1] = float((3 * d[k] - 2 * m[k] - m[k + 1]) / h);
        p.c3[k + 1] = float((m[k] + m[k + 1] - 2 * d[k]) / (h * h));
    }
    p.x[n] = float(all[n - 1].x), p.y[n] = float(all[n - 1].y), p.m[n] = 1.0f;
    p.endTangent = float(m[n - 1]);
    for (int k = p.spans; k < 12; ++k) p.x[k] = std::numeric_limits<float>::quiet_NaN();
    return p;
}

CurvesPlan makeCurvesPlan(const QXUniforms& u) {
    CurvesPlan p;
    if (!on(u.curveSectionEnabled)) return p;
    const float masterX[8] = {u.curveX.x,      u.curveX.y,      u.curveX.z,      u.curveX.w,
                              u.curveExtraX.x, u.curveExtraX.y, u.curveExtraX.z, u.curveExtraX.w};
    const float masterY[8] = {u.curveShadows, u.curveDarks,    u.curveLights,   u.curveHighlights,
                              u.curveExtra.x, u.curveExtra.y, u.curveExtra.z, u.curveExtra.w};
    p.master = makeCurvePlan(masterX, masterY);
    const QXFloat2 fixedX[3] = {u.redCurveX, u.greenCurveX, u.blueCurveX};
    const float fixedY[3][2] = {{u.redCurveShadows, u.redCurveHighlights},
                                {u.greenCurveShadows, u.greenCurveHighlights},
                                {u.blueCurveShadows, u.blueCurveHighlights}};
    const QXFloat4 extraX[3] = {u.redCurveExtraX, u.greenCurveExtraX, u.blueCurveExtraX};
    const QXFloat4 extraY[3] = {u.redCurveExtra, u.greenCurveExtra, u.blueCurveExtra};
    for (int c = 0; c < 3; ++c) {
        const float xs[6] = {fixedX[c].x, fixedX[c].y, extraX[c].x, extraX[c].y, extraX[c].z, extraX[c].w};
        const float ys[6] = {fixedY[c][0], fixedY[c][1], extraY[c].x, extraY[c].y, extraY[c].z, extraY[c].w};
        p.channel[c] = makeCurvePlan(xs, ys);
    }
    p.neutral = p.master.neutral && p.channel[0].neutral && p.channel[1].neutral && p.channel[2].neutral;
    return p;
}

LevelsPlan makeLevelsPlan(const QXUniforms& u) {
    LevelsPlan p;
    if (!on(u.levelsSectionEnabled)) return p;
    auto lane = [&](int i) {
        auto at = [i](const QXFloat4& v) { return i == 0 ? v.x : i == 1 ? v.y : i == 2 ? v.z : v.w; };
        const float ib = at(u.levelsInputBlack), gamma = at(u.levelsGamma), iw = at(u.levelsInputWhite);
        const float ob = at(u.levelsOutputBlack), ow = at(u.levelsOutputWhite);
        LevelsLane l;
        l.neutral = ib == 0.0f && gamma == 1.0f && iw == 255.0f && ob == 0.0f && ow == 255.0f;
        if (l.neutral) return l;
        l.inBlack = ib / 255.0f;
        l.inScale = float(255.0 / std::max(double(iw) - double(ib), 1.0));  // an inverted range is held at one step
        l.inverseGamma = float(1.0 / std::clamp(double(gamma), 0.1, 10.0));
        l.outBlack = ob / 255.0f;
        l.outRange = (ow - ob) / 255.0f;
        l.inputAtRest = !std::signbit(l.inBlack) && l.inBlack == 0.0f && l.inScale == 1.0f;
        l.outputAtRest = !std::signbit(l.outBlack) && l.outBlack == 0.0f && l.outRange == 1.0f;
        l.gamma = l.inverseGamma != 1.0f;
        const bool blackPlusZero = !std::signbit(l.inBlack) && l.inBlack == 0.0f;
        l.signedZero = l.inputAtRest || blackPlusZero || !(l.inScale >= 1.0f);
        splat(l.inBlack, l.wide.inBlack);
        splat(l.inScale, l.wide.inScale);
        splat(l.inverseGamma, l.wide.inverseGamma);
        splat(l.outBlack, l.wide.outBlack);
        splat(l.outRange, l.wide.outRange);
        return l;
    };
    p.master = lane(0);
    for (int c = 0; c < 3; ++c) p.channel[c] = lane(c + 1);
    p.neutral = p.master.neutral && p.channel[0].neutral && p.channel[1].neutral && p.channel[2].neutral;
    return p;
}

BalancePlan makeBalancePlan(const QXUniforms& u) {
    BalancePlan p;
    if (!on(u.colorBalanceSectionEnabled)) return p;
    const QXFloat4* regions[3] = {&u.colorBalanceShadows, &u.colorBalanceMidtones, &u.colorBalanceHighlights};
    float* targets[3] = {p.shadows, p.midtones, p.highlights};
    bool any = false;
    for (int r = 0; r < 3; ++r) {
        const float v[3] = {regions[r]->x, regions[r]->y, regions[r]->z};
        for (int c = 0; c < 3; ++c) {
            targets[r][c] = v[c] * 0.001f;  // +-100 moves a region's colour by +-0.1
            any = any || v[c] != 0.0f;
        }
    }
    p.preserveLuma = on(u.colorBalancePreserveLuminosity);
    p.neutral = !any;
    for (int r = 0; r < 3; ++r) {
        const float* offsets = targets[r];
        p.moves[r] = offsets[0] != 0.0f || offsets[1] != 0.0f || offsets[2] != 0.0f;
    }
    if (!p.moves[0] && !p.moves[1] && !p.moves[2]) {
        // Every offset rounded to a zero: the full chain, which is rare enough.
        p.moves[0] = p.moves[1] = p.moves[2] = true;
    } else {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3 && !p.moves[r]; ++c)
                if (!std::signbit(targets[r][c])) p.rest[c] = 0.0f, p.restored = true;
    }
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) splat(targets[r][c], p.wide.offsets[r][c]);
        splat(p.rest[c], p.wide.rest[c]);
    }
    return p;
}

ChromaPlan makeChromaPlan(const QXUniforms& u) {
    ChromaPlan p;
    if (!on(u.colorSectionEnabled)) return p;
    if (on(u.saturationEnabled) && u.saturation != 0.0f) p.saturation = 1.0f + std::clamp(u.saturation, -100.0f, 100.0f) / 100.0f;
    if (on(u.vibranceEnabled) && u.vibrance != 0.0f) p.vibrance = std::clamp(u.vibrance, -100.0f, 100.0f) / 100.0f;
    p.neutral = p.saturation == 1.0f && p.vibrance == 0.0f;
    splat(p.saturation, p.wide.saturation);
    splat(p.vibrance, p.wide.vibrance);
    return p;
}

BlackWhitePlan makeBlackWhitePlan(const QXUniforms& u, float blackWhiteMix) {
    BlackWhitePlan p;
    const float mix = std::isfinite(blackWhiteMix) ? std::clamp(blackWhiteMix, 0.0f, 1.0f) : 0.0f;
    if (!on(u.blackWhiteSectionEnabled) || mix == 0.0f) return p;
    const float w[6] = {u.blackWhiteMixA.x, u.blackWhiteMixA.y, u.blackWhiteMixA.z,
                        u.blackWhiteMixA.w, u.blackWhiteMixB.x, u.blackWhiteMixB.y};
    for (int i = 0; i < 6; ++i) p.weights[i] = w[i] / 100.0f;
    const double sat = std::clamp(double(u.blackWhiteTint.y), 0.0, 100.0) / 100.0;
    if (sat > 0) {
        const std::array<double, 3> c = hsvColour(u.blackWhiteTint.x, 1, 1);
        const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
        for (int i = 0; i < 3; ++i) p.tint[i] = float((c[i] - y) * sat * 0.3);
    }
    p.mix = mix;
    p.neutral = false;
    for (int i = 0; i < 6; ++i) splat(0.0f + p.weights[i], p.wide.weights[i]);
    for (int c = 0; c < 3; ++c) splat(p.tint[c], p.wide.tint[c]);
    return p;
}

LocalContrastPlan makeLocalContrastPlan(const QXUniforms& u) {
    LocalContrastPlan p;
    if (!on(u.baseSectionEnabled)) return p;
    if (on(u.textureEnabled)) p.texture = std::clamp(u.texture, -100.0f, 100.0f) / 100.0f;
    if (on(u.clarityEnabled)) p.clarity = std::clamp(u.clarity, -100.0f, 100.0f) / 100.0f;
    if (on(u.dehazeEnabled)) p.dehaze = std::clamp(u.dehaze, -100.0f, 100.0f) / 100.0f;
    p.neutral = p.texture == 0.0f && p.clarity == 0.0f && p.dehaze == 0.0f;
    return p;
}

SkinPlan makeSkinPlan(const QXUniforms& u) {
    SkinPlan p;
    // The skin line: a typical skin colour of the chosen hue in OKLab.
    std::array<double, 3> c = hsvColour(std::clamp(double(u.skinProtection.z), 0.0, 60.0), 0.45, 0.8);
    for (double& v : c) v = std::pow(v, double(kDisplayGamma));
    double L = c[0], a = c[1], b = c[2];
    linearToOKLab(L, a, b);
    const double chroma = std::hypot(a, b);
    p.axis[0] = float(a / chroma);
    p.axis[1] = float(b / chroma);
    p.centre = float(chroma);
    p.alongRadius = float(std::max(0.8 * chroma, 0.04));
    p.acrossRadius = 0.035f;
    p.inverseAlong = 1.0f / p.alongRadius;
    p.inverseAcross = 1.0f / p.acrossRadius;
    p.faceOnly = on(u.skinFaceOnly);
    const float strength = std::isfinite(u.skinProtection.y) ? std::clamp(u.skinProtection.y, 0.0f, 100.0f) : 0.0f;
    p.strength = strength / 100.0f;
    splat(p.strength, p.wide.strength);
    splat(p.axis[0], p.wide.axis[0]);
    splat(p.axis[1], p.wide.axis[1]);
    splat(p.centre, p.wide.centre);
    splat(p.inverseAlong, p.wide.inverseAlong);
    splat(p.inverseAcross, p.wide.inverseAcross);
    p.neutral = !on(u.skinProtection.x) || p.strength == 0.0f;
    return p;
}

BaseStagePlan makeBaseStagePlan(const QXUniforms& u, float whitesStatistic) {
    BaseStagePlan p;
    p.tone = makeTonePlan(u, whitesStatistic);
    p.curves = makeCurvesPlan(u);
    p.levels = makeLevelsPlan(u);
    p.balance = makeBalancePlan(u);
    p.chroma = makeChromaPlan(u);
    p.blackWhite = makeBlackWhitePlan(u, u.cm.blackWhiteMix);
    p.local = makeLocalContrastPlan(u);
    p.skin = makeSkinPlan(u);
    return p;
}

float whitesStatistic(std::span<const float> lumas) {
    int n = 0;
    for (float l : lumas) n += std::isfinite(l) ? 1 : 0;
    float result = 0.5f;
    for (int i = 0; i < kWhitesThreads; ++i) {
        const float t0 = float(i) / kWhitesThreads, t1 = float(i + 1) / kWhitesThreads;
        int above = 0, aboveNext = 0;
        for (float l : lumas) {
            if (!std::isfinite(l)) continue;
            above += l >= t0 ? 1 : 0;
            aboveNext += l >= t1 ? 1 : 0;
        }
        const float r = whitesThreadResult(i, above, aboveNext, n);
        if (r >= 0) result = r;
    }
    return result;
}

LocalRadii localRadii(const LocalContrastPlan& p, int imageWidth, int imageHeight) {
    LocalRadii r;
    const float side = float(std::max({imageWidth, imageHeight, 0})) / kRadiusReferenceSide;
    // A box of radius n has the variance n (n + 1) / 3, and the mix of the boxes
    // n and n + 1 by f the variance between theirs in proportion: in units of 3 x
    // the variance, v = n (n + 1) + 2 f (n + 1). A tool of radius R at the
    // reference size blurs with R's box there (v = R (R + 1)); at a radius r
    // elsewhere its blur takes v = r^2 (R + 1) / R, the variance that shrinks with
    // the picture as a blur does, so that a picture half as large has its smooth
    // shapes drawn out as much (a mix by the radius's own fraction gave a variance
    // that fell with the radius, not with its square: a clarity half as wide on a
    // half-size picture drew out a fifth more of them). Below a pixel or so a
    // blur cannot shrink so: what is left of it is the weight the box gives the
    // neighbours, and a picture's finest detail, its own pixels, follows that
    // weight. So below r = 2R / (R + 1), where the two meet, v = 2r: the
    // neighbours' weight f = r, as the finest detail of a reduced render shows.
    auto split = [&](float reference, std::uint32_t& whole, float& fraction) {
        const double R = reference, radius = R * double(side);
        const double v = radius < 2.0 * R / (R + 1.0) ? 2.0 * radius : radius * radius * (R + 1.0) / R;
        double n = std::floor((std::sqrt(1.0 + 4.0 * v) - 1.0) / 2.0);
        if ((n + 1.0) * (n + 2.0) <= v) n += 1.0;  // the root's rounding
        if (n > 0.0 && n * (n + 1.0) > v) n -= 1.0;
        whole = std::uint32_t(n);
        fraction = float((v - n * (n + 1.0)) / (2.0 * (n + 1.0)));
    };
    if (p.texture != 0.0f) split(kTextureRadius, r.texture, r.textureFraction);
    if (p.clarity != 0.0f) split(kClarityRadius, r.clarity, r.clarityFraction);
    // Texture's range reaches twice its radius: a window of whole pixels no
    // wider than its blur would cover more of a smaller picture.
    if (p.texture != 0.0f) r.hold = std::uint32_t(std::ceil(2.0f * kTextureRadius * side));
    if (p.texture != 0.0f) r.hold = std::max(r.hold, r.texture + 1);
    if (p.clarity != 0.0f) r.hold = std::max(r.hold, r.clarity + 1);
    return r;
}

int hazeRadius(int imageWidth, int imageHeight) {
    const double side = double(std::max({imageWidth, imageHeight, 0})) / kRadiusReferenceSide;
    return std::max(1, int(std::lround(double(kHazeRadius) * side)));
}

LocalPlanesSetup makeLocalPlanesSetup(const LocalContrastPlan& p, int width, int height, int imageWidth,
                                      int imageHeight) {
    LocalPlanesSetup s;
    s.width = std::uint32_t(std::max(width, 0));
    s.height = std::uint32_t(std::max(height, 0));
    s.small = p.texture != 0.0f ? 1 : 0;
    s.middle = p.clarity != 0.0f ? 1 : 0;
    s.dark = p.dehaze != 0.0f ? 1 : 0;
    const int pictureWidth = imageWidth > 0 ? imageWidth : width, pictureHeight = imageHeight > 0 ? imageHeight : height;
    s.radii = localRadii(p, pictureWidth, pictureHeight);
    if (s.dark) s.hazeRadius = std::uint32_t(hazeRadius(pictureWidth, pictureHeight));
    s.plan = p;
    return s;
}

LocalReference makeLocalReference(const LocalContrastPlan& plan, std::span<const float> rgba, int width, int height,
                                  int imageWidth, int imageHeight) {
    LocalReference ref;
    ref.width = width;
    ref.height = height;
    const LocalPlanesSetup s = makeLocalPlanesSetup(plan, width, height, imageWidth, imageHeight);
    ref.radii = s.radii;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    ref.luma.resize(count);
    ref.ownLow.resize(count);
    ref.ownHigh.resize(count);
    std::vector<float> minChannel(count), rows(count), rowsHigh(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2];
        ref.luma[i] = planeLuma(r, g, b);
        minChannel[i] = planeDark(r, g, b);
        planeRange(r, g, b, ref.ownLow[i], ref.ownHigh[i]);
    }
    auto blur = [&](int radius) {
        std::vector<float> out(count);
        for (int y = 0; y < height; ++y)
            boxAlong(&ref.luma[std::size_t(y) * width], width, 0, width, radius, &rows[std::size_t(y) * width]);
        for (int y = 0; y < height; ++y)
            boxAcross(rows.data(), std::size_t(width), height, y, 0, width, radius, &out[std::size_t(y) * width]);
        return out;
    };
    const int radii[kLocalBlurs] = {int(s.radii.texture), int(s.radii.texture) + 1, int(s.radii.clarity),
                                    int(s.radii.clarity) + 1};
    for (int k = 0; k < kLocalBlurs; ++k)
        ref.blurs[k] = (k < 2 ? s.small : s.middle) ? blur(radii[k]) : ref.luma;
    // The range around each pixel: along the rows, then down the hold's rows either side of it.
    const int hold = int(s.radii.hold);
    ref.nearLow.resize(count);
    ref.nearHigh.resize(count);
    for (int y = 0; y < height; ++y) {
        const std::size_t at = std::size_t(y) * width;
        rangeAlong(&ref.ownLow[at], &ref.ownHigh[at], width, 0, width, hold, &rows[at], &rowsHigh[at]);
    }
    std::vector<const float*> lows, highs;
    for (int y = 0; y < height; ++y) {
        const RangeRows range = rangeRows(y, height, hold);
        lows.clear(), highs.clear();
        for (int row = range.first; row <= range.last; ++row) {
            lows.push_back(&rows[std::size_t(row) * width]);
            highs.push_back(&rowsHigh[std::size_t(row) * width]);
        }
        const std::size_t at = std::size_t(y) * width;
        rangeAcrossLines(lows.data(), highs.data(), int(lows.size()), width, &ref.nearLow[at], &ref.nearHigh[at]);
    }
    // The haze estimate, one window at a time, in two rounds: first each
    // square's model from the dark values' whole steps and their squares,
    // then each pixel's estimate from the models' whole steps of a and b over
    // the squares that cover it. Each round sums along each row in 64-bit
    // integers, rounded to float, then those sums down the square (rows
    // clamped to the frame) in double, which holds each exactly.
    if (s.dark) {
        const int reach = int(s.hazeRadius);
        // The sums over every square of two planes of whole numbers.
        auto squareSums = [&](const std::vector<std::int64_t>& first, const std::vector<std::int64_t>& second,
                              std::vector<double>& firstSums, std::vector<double>& secondSums) {
            std::vector<float> along(count), alongSecond(count);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    std::int64_t sum = 0, sumSecond = 0;
                    for (int k = x - reach; k <= x + reach; ++k) {
                        const std::size_t at = std::size_t(y) * width + std::size_t(std::clamp(k, 0, width - 1));
                        sum += first[at];
                        sumSecond += second[at];
                    }
                    along[std::size_t(y) * width + x] = float(sum);
                    alongSecond[std::size_t(y) * width + x] = float(sumSecond);
                }
            firstSums.assign(count, 0.0), secondSums.assign(count, 0.0);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    for (int k = y - reach; k <= y + reach; ++k) {
                        const std::size_t at = std::size_t(std::clamp(k, 0, height - 1)) * width + x;
                        firstSums[std::size_t(y) * width + x] += double(along[at]);
                        secondSums[std::size_t(y) * width + x] += double(alongSecond[at]);
                    }
        };
        std::vector<std::int64_t> steps(count), stepSquares(count);
        for (std::size_t i = 0; i < count; ++i) {
            steps[i] = darkSteps(minChannel[i]);
            stepSquares[i] = steps[i] * steps[i];
        }
        std::vector<double> sums, squares;
        squareSums(steps, stepSquares, sums, squares);
        std::vector<std::int64_t> aSteps(count), bSteps(count);
        for (std::size_t i = 0; i < count; ++i) {
            float mean, meanSquare, a, b;
            hazeMoments(sums[i], squares[i], reach, mean, meanSquare);
            hazeModel(mean, meanSquare, a, b);
            aSteps[i] = std::int64_t(a), bSteps[i] = std::int64_t(b);
        }
        std::vector<double> aSums, bSums;
        squareSums(aSteps, bSteps, aSums, bSums);
        ref.dark.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            hazeEstimate(squareMean(aSums[i], reach, kHazeCoefficientSteps),
                         squareMean(bSums[i], reach, kHazeCoefficientSteps), minChannel[i], ref.dark[i]);
    } else {
        ref.dark.assign(count, 0.0f);
    }
    return ref;
}

void baseStagesOnScalarLanes(const BaseStagePlan& plan, int first, int last, const ReferenceInputs& in, int width,
                         int height, std::span<float> rgba) {
    const std::size_t count = std::size_t(width) * std::size_t(height);
    first = std::max(first, 0);
    last = std::min(last, 11);
    auto covers = [&](int stage) { return first <= stage && stage <= last; };
    // The code values of an RGBA frame of light (colour only).
    auto codes = [](std::span<const float> frame) {
        std::vector<float> out(frame.begin(), frame.end());
        for (std::size_t i = 0; i + 3 < out.size(); i += 4) lightToCodes(out[i], out[i + 1], out[i + 2]);
        return out;
    };
    const std::vector<float> original = in.light ? codes(in.original) : std::vector<float>{};
    const std::vector<float> skinCodes = in.light ? codes(in.skinReference) : std::vector<float>{};
    const std::span<const float> originalIn = in.light ? std::span<const float>(original) : in.original;
    const std::span<const float> skinIn = in.light ? std::span<const float>(skinCodes) : in.skinReference;
    // The frame as it came and as it went in: a channel the stages leave exactly
    // as they received it returns as it came.
    const std::vector<float> lightIn = in.light ? std::vector<float>(rgba.begin(), rgba.end()) : std::vector<float>{};
    if (in.light)
        for (std::size_t i = 0; i < count; ++i) lightToCodes(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
    const std::vector<float> codesIn = in.light ? std::vector<float>(rgba.begin(), rgba.end()) : std::vector<float>{};
    auto toLight = [&](std::size_t i, float* c) {
        float l[3] = {c[0], c[1], c[2]};
        codesToLight(l[0], l[1], l[2]);
        for (int k = 0; k < 3; ++k) c[k] = c[k] == codesIn[4 * i + std::size_t(k)] ? lightIn[4 * i + std::size_t(k)] : l[k];
    };
    // The skin preview is a weight, not a colour: it leaves as the stage made it.
    const bool preview = in.visualizeSkin && covers(QXStageIndex(QXBaseStage::skin));
    LocalReference local;
    if (covers(2) && !plan.local.neutral)
        local = makeLocalReference(plan.local, originalIn.empty() ? std::span<const float>(rgba) : originalIn, width,
                                   height, in.imageWidth, in.imageHeight);
    // On light a partial black-and-white mix is made from its two branches.
    const bool branches = in.light && !preview && !plan.blackWhite.neutral && plan.blackWhite.mix < 1.0f &&
                          covers(QXStageIndex(QXBaseStage::blackWhite));
    BaseStagePlan colour = plan, blackWhite = plan;
    colour.blackWhite.neutral = true;
    blackWhite.blackWhite.mix = 1.0f;
    for (std::size_t i = 0; i < count; ++i) {
        float* px = &rgba[4 * i];
        LocalSample<float> sample{};
        if (!local.luma.empty()) {
            const float blurs[kLocalBlurs] = {local.blurs[0][i], local.blurs[1][i], local.blurs[2][i],
                                              local.blurs[3][i]};
            localGain(plan.local, local.radii, local.luma[i], blurs, local.ownLow[i], local.ownHigh[i],
                      local.nearLow[i], local.nearHigh[i], sample.gain);
            localHaze(plan.local, local.dark[i], sample.haze);
        }
        const float* skinRef = skinIn.empty() ? nullptr : &skinIn[4 * i];
        const float face = in.face.empty() ? 0.0f : in.face[i];
        const LocalSample<float>* at = local.luma.empty() ? nullptr : &sample;
        if (!branches) {
            applyStages(plan, first, last, at, skinRef, face, in.visualizeSkin, px[0], px[1], px[2]);
            if (in.light && !preview) toLight(i, px);
            continue;
        }
        float mixed[3] = {px[0], px[1], px[2]};
        applyStages(colour, first, last, at, skinRef, face, in.visualizeSkin, px[0], px[1], px[2]);
        applyStages(blackWhite, first, last, at, skinRef, face, in.visualizeSkin, mixed[0], mixed[1], mixed[2]);
        toLight(i, px);
        toLight(i, mixed);
        for (int c = 0; c < 3; ++c) px[c] = px[c] + plan.blackWhite.mix * (mixed[c] - px[c]);
    }
}

}  // namespace qx::base
