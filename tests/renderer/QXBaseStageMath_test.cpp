// SPDX-License-Identifier: Apache-2.0
// The base stages' maths: neutral settings as an exact identity, the 8-wide form
// bit for bit against the scalar reference on a frame of edge values, the
// directions a colourist checks first, skin protection limited to faces, the
// whites statistic's thread form, and a split render against a whole one.
#include "renderer/QXBaseStageMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "QXBaseStageUniforms.h"
#include "effect/QXUniforms.h"
#include "metal/MTLCPUFeatureLimit.h"
#include "metal/MTLCPUFeatures.h"
#include "selftest/QXSegmentReference.h"

namespace qx_base_stage_math_test {

using namespace qx::base;

namespace {

constexpr int kW = 64, kH = 48;

QXUniforms neutralUniforms() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.baseSectionEnabled = u.colorSectionEnabled = 1;
    u.curveSectionEnabled = u.levelsSectionEnabled = u.colorBalanceSectionEnabled = u.blackWhiteSectionEnabled = 1;
    u.skinProtection = {1, 0, 28, 0};
    return u;
}

// Every stage away from neutral.
QXUniforms activeUniforms() { return qxtest::activeBaseStages(neutralUniforms()); }

// A 64 x 48 frame of ramps and colours with edge values sprinkled in: negatives,
// values above 1, zeros, signed zeros, subnormals, infinities and NaN.
std::vector<float> edgeFrame() {
    std::vector<float> f(std::size_t(kW) * kH * 4);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> colour(-0.1f, 1.3f);
    const float edges[] = {0.0f, -0.0f, 1.0f, -0.25f, 4.0f, 1e-40f, 1e-7f, 65504.0f,
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 0.18f};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = (i % 4 == 3) ? 0.75f : colour(rng);
    for (std::size_t i = 0; i < 4 * std::size(edges); ++i) f[i * 37 % f.size()] = edges[i % std::size(edges)];
    return f;
}

// The edge frame with its non-finite values replaced (a split render is judged on finite frames).
std::vector<float> finiteFrame() {
    std::vector<float> f = edgeFrame();
    for (float& v : f) v = std::isfinite(v) ? v : 1.5f;
    return f;
}

ReferenceInputs inputs(std::span<const float> original, std::span<const float> skinReference = {},
                       std::span<const float> face = {}, bool visualize = false) {
    ReferenceInputs in;
    in.original = original;
    in.skinReference = skinReference;
    in.face = face;
    in.visualizeSkin = visualize;
    return in;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
// Bit for bit, except that a NaN matches any NaN: the processor's scalar and
// vector units give the default NaN different signs, and no half-float output
// keeps a NaN's sign or payload meaningful.
bool sameBitsOrBothNaN(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(a[i] != a[i] && b[i] != b[i])) return false;
    return true;
}

// `specials`, then a walk over every binade with both signs (subnormals
// included), padded to whole 8-wide blocks.
std::vector<float> binadeWalk(std::initializer_list<float> specials) {
    std::vector<float> values(specials);
    for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x1003f) {
        float x;
        std::memcpy(&x, &bits, 4);
        values.push_back(x);
        values.push_back(-x);
    }
    while (values.size() % 8) values.push_back(0.5f);
    return values;
}

float decode(float v) { return std::copysign(std::pow(std::fabs(v), 2.4f), v); }
float encode(float v) { return std::copysign(std::pow(std::fabs(v), 1 / 2.4f), v); }

// One colour through the given stages (no spatial input).
std::array<float, 3> graded(const BaseStagePlan& p, int first, int last, std::array<float, 3> c) {
    float face = 1;
    applyStages<float>(p, first, last, nullptr, nullptr, face, false, c[0], c[1], c[2]);
    return c;
}

float okChroma(std::array<float, 3> c) {
    for (float& v : c) v = decode(v);
    linearToOKLab(c[0], c[1], c[2]);
    return std::hypot(c[1], c[2]);
}

}  // namespace

TEST(QXBaseStageMath, NeutralStagesAreExactIdentity) {
    struct Case {
        const char* name;
        void (*set)(QXUniforms&);
    };
    // Each a stage switched on at its neutral value, or an active slider whose own switch is off.
    const Case cases[] = {
        {"all defaults", [](QXUniforms&) {}},
        {"exposure off", [](QXUniforms& u) { u.exposure = 2, u.exposureEnabled = 0; }},
        {"base section off", [](QXUniforms& u) { u.contrast = 50, u.texture = 40, u.baseSectionEnabled = 0; }},
        {"saturation off", [](QXUniforms& u) { u.saturation = 50, u.saturationEnabled = 0; }},
        {"curve on the diagonal", [](QXUniforms& u) { u.curveX = {0.25f, 0.5f, 0.75f, 1}, u.redCurveX = {0.4f, 0}; }},
        {"levels at defaults", [](QXUniforms&) {}},
        {"balance section off", [](QXUniforms& u) { u.colorBalanceShadows = {50, 0, 0, 0}, u.colorBalanceSectionEnabled = 0; }},
        {"black-and-white mix 0", [](QXUniforms& u) { u.cm.blackWhiteMix = 0; }},
        {"skin strength 0", [](QXUniforms& u) { u.skinProtection = {1, 0, 28, 0}; }},
        {"skin section off", [](QXUniforms& u) { u.skinProtection = {0, 80, 28, 0}; }},
    };
    const std::vector<float> frame = edgeFrame();
    for (const Case& c : cases) {
        QXUniforms u = neutralUniforms();
        c.set(u);
        const BaseStagePlan plan = makeBaseStagePlan(u, 0.5f);
        std::vector<float> out = frame;
        baseStagesOnScalarLanes(plan, 0, 11, inputs(frame), kW, kH, out);
        EXPECT_TRUE(sameBits(frame, out)) << c.name;
    }
    QXUniforms u = neutralUniforms();
    const BaseStagePlan plan = makeBaseStagePlan(u, 0.5f);
    EXPECT_TRUE(plan.tone.neutral && plan.curves.neutral && plan.levels.neutral && plan.balance.neutral &&
                plan.chroma.neutral && plan.blackWhite.neutral && plan.local.neutral && plan.skin.neutral);
}

TEST(QXBaseStageMath, EightWideMatchesScalarBitForBit) {
    const std::vector<float> frame = edgeFrame();
    const QXUniforms u = activeUniforms();
    const BaseStagePlan plan = makeBaseStagePlan(u, 0.62f);
    const LocalReference local = makeLocalReference(plan.local, frame, kW, kH);
    std::vector<float> face(std::size_t(kW) * kH);
    for (std::size_t i = 0; i < face.size(); ++i) face[i] = float(i % 5) / 4.0f;

    for (const bool visualize : {false, true}) {
        std::vector<float> scalar = frame;
        baseStagesOnScalarLanes(plan, 0, 11, inputs(frame, {}, face, visualize), kW,
                            kH, scalar);
        std::vector<float> wide = frame;
        for (std::size_t p0 = 0; p0 < face.size(); p0 += 8) {
            f32x8 r, g, b, f, luma, blurs[kLocalBlurs], ownLow, ownHigh, nearLow, nearHigh, dark;
            for (int k = 0; k < 8; ++k) {
                const std::size_t i = p0 + k;
                r[k] = wide[4 * i], g[k] = wide[4 * i + 1], b[k] = wide[4 * i + 2], f[k] = face[i];
                luma[k] = local.luma[i], dark[k] = local.dark[i];
                for (int j = 0; j < kLocalBlurs; ++j) blurs[j][k] = local.blurs[j][i];
                ownLow[k] = local.ownLow[i], ownHigh[k] = local.ownHigh[i];
                nearLow[k] = local.nearLow[i], nearHigh[k] = local.nearHigh[i];
            }
            LocalSample<f32x8> s;
            localGain(plan.local, local.radii, luma, blurs, ownLow, ownHigh, nearLow, nearHigh, s.gain);
            localHaze(plan.local, dark, s.haze);
            applyStages(plan, 0, 11, &s, static_cast<const f32x8*>(nullptr), f, visualize, r, g, b);
            for (int k = 0; k < 8; ++k) {
                const std::size_t i = p0 + k;
                wide[4 * i] = r[k], wide[4 * i + 1] = g[k], wide[4 * i + 2] = b[k];
            }
        }
        EXPECT_TRUE(sameBitsOrBothNaN(scalar, wide)) << "visualize " << visualize;

        EXPECT_FALSE(sameBits(scalar, frame));
    }
}

// The stages' own log2/exp2 against the C library's pow in double: every power
// the stages take (the display encoding both ways, the OKLab cube root, levels
// gammas at their limits) within 1e-5 relative where the result is a normal
// float (half precision needs 4.9e-4); 0, infinity and NaN as pow gives them;
// 8-wide equal to scalar bit for bit, subnormal inputs included.
TEST(QXBaseStageMath, StagePowersAgreeWithPow) {
    std::vector<float> bases = {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                                1e-40f, 1e-38f, 1.0f, 2.0f};
    for (double x = 1e-7; x < 70.0; x *= 1.0137) bases.push_back(float(x));
    for (const float e : {2.4f, 1.0f / 2.4f, 1.0f / 3.0f, 0.1f, 10.0f}) {
        for (const float b : bases) {
            float got = b;
            powNonNegative(got, e);
            const double want = std::pow(double(b), double(e));
            if (std::isnan(b)) {
                EXPECT_TRUE(std::isnan(got));
            } else if (b == 0.0f || std::isinf(b)) {
                EXPECT_EQ(got, float(want)) << b << "^" << e;
            } else if (std::fabs(want) >= 1.2e-38 && want < 3e38) {
                EXPECT_NEAR(got / want, 1.0, 1e-5) << b << "^" << e;
            }
        }
        for (std::size_t i = 0; i + 8 <= bases.size(); i += 8) {
            f32x8 wide;
            for (int k = 0; k < 8; ++k) wide[k] = bases[i + k];
            powNonNegative(wide, e);
            for (int k = 0; k < 8; ++k) {
                float one = bases[i + k];
                powNonNegative(one, e);
                const float lane = wide[k];
                EXPECT_TRUE(std::memcmp(&one, &lane, 4) == 0 || (one != one && lane != lane)) << bases[i + k];
            }
        }
    }
}

// log2 splits x into m 2^e with m in (sqrt(1/2), sqrt(2)): the floats on either
// side of that split, at the ends of the normal range and in the subnormals
// give the bits the stages have always had (both the full log2 and the steps
// without subnormal scaling), scalar and 8-wide. Either choice of side at the
// split is accurate; only these bits tell them apart.
TEST(QXBaseStageMath, StageLog2KeepsItsBitsAtTheMantissaSplit) {
    struct Case {
        std::uint32_t x, log2, normalSteps;
    };
    const Case cases[] = {
        {0x3fb504f3u, 0x3efffffeu, 0x3efffffeu},  // the float below sqrt(2): m kept
        {0x3fb504f4u, 0x3f000002u, 0x3f000002u},  // the float above: m halved
        {0x3f3504f3u, 0xbf000001u, 0xbf000001u},  // below sqrt(1/2): m doubled
        {0x3f3504f4u, 0xbefffffdu, 0xbefffffdu},  // above: m kept
        {0x003504f3u, 0xc2fe8b09u, 0xc2fd0000u},  // subnormals on either side
        {0x003504f4u, 0xc2fe8b09u, 0xc2fd0000u},
        {0x00000001u, 0xc3150000u, 0xc2fe0000u},  // the smallest subnormal
        {0x007fffffu, 0xc2fc0000u, 0xc2fc0000u},  // the largest subnormal
        {0x00800000u, 0xc2fc0000u, 0xc2fc0000u},  // the smallest normal
        {0x7f7fffffu, 0x43000000u, 0x43000000u},  // the largest float
    };
    for (const Case& c : cases) {
        const float x = std::bit_cast<float>(c.x);
        float full = x, steps;
        stageLog2(full);
        stageLog2Steps<false>(x, steps);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(full), c.log2) << x;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(steps), c.normalSteps) << x;
    }
    // Eight-wide: the first eight cases and the last eight.
    for (const std::size_t from : {std::size_t(0), std::size(cases) - 8}) {
        f32x8 in, full, steps;
        for (int k = 0; k < 8; ++k) in[k] = std::bit_cast<float>(cases[from + k].x);
        full = in;
        stageLog2(full);
        stageLog2Steps<false>(in, steps);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(float(full[k])), cases[from + k].log2) << in[k];
            EXPECT_EQ(std::bit_cast<std::uint32_t>(float(steps[k])), cases[from + k].normalSteps) << in[k];
        }
    }
}

// The OKLab cube root against the C library's in double: within 5e-7 relative
// (the bound its notes give) on a walk over every binade (subnormals and both signs included), 0 to +0,
// infinities and NaN through; 8-wide equal to scalar bit for bit.
TEST(QXBaseStageMath, StageCubeRootAgreesWithCbrt) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values =
        binadeWalk({0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1.0f, -8.0f, 27.0f,
                    std::numeric_limits<float>::denorm_min(), 1.17549435e-38f, std::numeric_limits<float>::max()});
    for (std::size_t i = 0; i < values.size(); i += 8) {
        f32x8 wide;
        for (int k = 0; k < 8; ++k) wide[k] = values[i + k];
        stageCbrt(wide);
        for (int k = 0; k < 8; ++k) {
            const float x = values[i + k];
            float got = x;
            stageCbrt(got);
            const float lane = wide[k];
            EXPECT_TRUE(std::memcmp(&got, &lane, 4) == 0 || (got != got && lane != lane)) << x;
            if (x != x) {
                EXPECT_TRUE(got != got);
            } else if (x == 0.0f) {
                EXPECT_TRUE(got == 0.0f && !std::signbit(got)) << x;
            } else if (std::isinf(x)) {
                EXPECT_EQ(got, x);
            } else {
                EXPECT_NEAR(double(got) / std::cbrt(double(x)), 1.0, 5e-7) << x;
            }
        }
    }
}

// The display decoding and encoding (the chroma and skin stages' conversions)
// against the C library's pow in double: within the bounds their notes give
// (8e-7 and 7e-7 relative) on a walk over every binade and both signs where the power is a normal float (decoding gives
// 0 below its floor, where the power is at most float's smallest normal); 0 to
// +0, infinities through, NaN stays NaN; 8-wide equal to scalar bit for bit.
TEST(QXBaseStageMath, DisplayCodingAgreesWithPow) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // The decoding floor lies between the two floats about 1.5700925e-16.
    const std::vector<float> values =
        binadeWalk({0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 0.18f, 1e-7f,
                    1.57009243e-16f, 1.57009256e-16f, std::numeric_limits<float>::denorm_min(), 1.17549435e-38f,
                    std::numeric_limits<float>::max()});
    struct Coding {
        const char* name;
        double power, bound;
        void (*one)(float&);
        void (*wide)(f32x8&);
    };
    const Coding codings[] = {{"toLinear", 2.4, 8e-7, toLinear<float>, toLinear<f32x8>},
                              {"toCode", 5.0 / 12.0, 7e-7, toCode<float>, toCode<f32x8>}};
    for (const Coding& c : codings) {
        for (std::size_t i = 0; i < values.size(); i += 8) {
            f32x8 wide;
            for (int k = 0; k < 8; ++k) wide[k] = values[i + k];
            c.wide(wide);
            for (int k = 0; k < 8; ++k) {
                const float x = values[i + k];
                float got = x;
                c.one(got);
                const float lane = wide[k];
                EXPECT_TRUE(std::memcmp(&got, &lane, 4) == 0 || (got != got && lane != lane)) << c.name << " " << x;
                const double want = std::copysign(std::pow(std::fabs(double(x)), c.power), double(x));
                if (x != x) {
                    EXPECT_TRUE(got != got) << c.name;
                } else if (x == 0.0f) {
                    EXPECT_TRUE(got == 0.0f && !std::signbit(got)) << c.name << " " << x;
                } else if (std::isinf(x) || std::fabs(want) > 3.4028234e38) {
                    EXPECT_EQ(got, x < 0 ? -inf : inf) << c.name << " " << x;
                } else if (std::fabs(want) >= 1.17549435e-38) {
                    EXPECT_NEAR(double(got) / want, 1.0, c.bound) << c.name << " " << x;
                } else {
                    EXPECT_EQ(got, 0.0f) << c.name << " " << x;
                }
            }
        }
    }
}

TEST(QXBaseStageMath, ToneDirections) {
    const float grey = encode(0.18f);
    {  // exposure +1 doubles linear grey
        QXUniforms u = neutralUniforms();
        u.exposure = 1;
        const auto c = graded(makeBaseStagePlan(u, 0.5f), 2, 2, {grey, grey, grey});
        EXPECT_NEAR(decode(c[0]), 0.36f, 0.36f * 2e-5f);
    }
    for (const float contrast : {-100.0f, 60.0f}) {  // contrast keeps the pivot and spreads the rest
        QXUniforms u = neutralUniforms();
        u.contrast = contrast;
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        EXPECT_NEAR(decode(graded(p, 2, 2, {grey, grey, grey})[0]), 0.18f, 0.18f * 2e-5f);
        const float bright = graded(p, 2, 2, {0.8f, 0.8f, 0.8f})[0], dark = graded(p, 2, 2, {0.1f, 0.1f, 0.1f})[0];
        EXPECT_EQ(bright > 0.8f, contrast > 0);
        EXPECT_EQ(dark < 0.1f, contrast > 0);
    }
    {  // highlights move only the top region, shadows only the bottom
        QXUniforms u = neutralUniforms();
        u.highlights = -100;
        const BaseStagePlan hi = makeBaseStagePlan(u, 0.5f);
        u = neutralUniforms();
        u.shadows = 100;
        const BaseStagePlan lo = makeBaseStagePlan(u, 0.5f);
        for (const float linear : {0.002f, 0.01f, 0.05f, 0.18f, 0.25f}) {
            const float v = encode(linear);
            EXPECT_NEAR(graded(hi, 2, 2, {v, v, v})[0], v, 2e-6f) << linear;
        }
        for (const float linear : {0.18f, 0.5f, 1.0f, 4.0f}) {
            const float v = encode(linear);
            EXPECT_NEAR(graded(lo, 2, 2, {v, v, v})[0], v, 2e-6f) << linear;
        }
        EXPECT_LT(graded(hi, 2, 2, {1, 1, 1})[0], 0.9f);
        EXPECT_GT(graded(lo, 2, 2, {encode(0.01f), 0, 0})[0], encode(0.01f) * 1.1f);
        // Monotone across the whole range at the strongest settings.
        float previous = -1;
        for (int i = 0; i <= 400; ++i) {
            const float v = i / 200.0f, out = graded(hi, 2, 2, {v, v, v})[0];
            EXPECT_GE(out, previous) << v;
            previous = out;
        }
    }
    {  // whites lift the top end more in a dim scene; blacks move the black point
        QXUniforms u = neutralUniforms();
        u.whites = 100;
        const float normal = graded(makeBaseStagePlan(u, 0.5f), 2, 2, {1, 1, 1})[0];
        const float dim = graded(makeBaseStagePlan(u, 0.3f), 2, 2, {1, 1, 1})[0];
        EXPECT_FLOAT_EQ(normal, 1.25f);
        EXPECT_GT(dim, normal);
        EXPECT_FLOAT_EQ(graded(makeBaseStagePlan(u, 0.5f), 2, 2, {0, 0, 0})[0], 0.0f);
        u = neutralUniforms();
        u.blacks = -100;
        EXPECT_FLOAT_EQ(graded(makeBaseStagePlan(u, 0.5f), 2, 2, {0, 0, 0})[0], -0.1f);
        EXPECT_FLOAT_EQ(graded(makeBaseStagePlan(u, 0.5f), 2, 2, {1, 1, 1})[0], 1.0f);
    }
}

// A contrast, highlights or shadows slider at rest is skipped for the whole draw:
// the tone must keep the bits of the full chain with every term applied (a slope
// of 1, zero shifts, a shift of -0 from a slider too small to move a stop), on
// the edge frame's values and scalar as 8-wide. The chain is written here with
// the plain log2 and exp2 (0 to -inf, infinities and NaN through) and the plan's
// numbers as floats, the 8-wide form reading its own copies of them.
TEST(QXBaseStageMath, ToneSlidersAtRestKeepTheFullChainsBits) {
    auto fullChain = [](const TonePlan& p, float v) {
        float mag = v < 0.0f ? -v : v;
        stageLog2(mag);
        const float e = mag * kDisplayGamma + p.stopOffset;
        float shaped = e * p.contrastSlope, top, bottom;
        smoothstep(e, 0.5f, 2.5f, top);
        smoothstep(e, -3.0f, -0.5f, bottom);
        shaped = shaped + p.highlightStops * top;
        shaped = shaped + p.shadowStops * (1.0f - bottom);
        shaped = (shaped + kLog2Grey) * (1.0f / kDisplayGamma);
        stageExp2(shaped);
        const float kept = v < 0.0f ? -shaped : shaped;
        v = e > kLowStops ? kept : v * p.lowGain;
        float c, d;
        clamped01(v, c);
        if (p.whites) v = v + p.whiteAmount * v * c * c;
        clamped01(v, d);
        d = 1.0f - d;
        if (p.blacks) v = v + p.blackAmount * d * d;
        return v;
    };
    struct Case {
        const char* name;
        float exposure, contrast, highlights, shadows, whites = 0, blacks = 0;
    };
    const Case cases[] = {
        {"contrast alone", 0, 30, 0, 0},
        {"highlights alone", 0, 0, -40, 0},
        {"shadows alone", 0, 0, 0, 30},
        {"exposure and contrast", 1.5f, -60, 0, 0},
        {"highlights and shadows", 0, 0, 50, -70},
        {"a shift of -0", -0.5f, 0, -1e-44f, 0},
        {"every slider", 0.7f, 35, -60, 45, 30, -25},
        {"a whites amount of -0", 0, 30, 0, 0, -1e-44f, 0},
    };
    std::vector<float> values;  // the edge frame's colour components
    const std::vector<float> frame = edgeFrame();
    for (std::size_t i = 0; i < frame.size(); ++i)
        if (i % 4 != 3) values.push_back(frame[i]);
    values.resize(values.size() / 8 * 8);
    for (const Case& c : cases) {
        QXUniforms u = neutralUniforms();
        u.exposure = c.exposure, u.contrast = c.contrast, u.highlights = c.highlights, u.shadows = c.shadows;
        u.whites = c.whites, u.blacks = c.blacks;
        const TonePlan p = makeTonePlan(u, 0.5f);
        ASSERT_TRUE(p.logShape) << c.name;
        std::vector<float> expected, scalar, wide;
        for (const float v : values) {
            expected.push_back(fullChain(p, v));
            float r = v, g = v, b = v;
            applyTone(p, r, g, b);
            scalar.push_back(r);
        }
        for (std::size_t i = 0; i < values.size(); i += 8) {
            f32x8 r, g, b;
            std::memcpy(&r, &values[i], sizeof r);
            g = r, b = r;
            applyTone(p, r, g, b);
            for (int j = 0; j < 8; ++j) wide.push_back(b[j]);
        }
        EXPECT_TRUE(sameBitsOrBothNaN(expected, scalar)) << c.name;
        EXPECT_TRUE(sameBitsOrBothNaN(expected, wide)) << c.name;
    }
}

// The edge frame's colour components, whole 8-wide blocks of them.
std::vector<float> edgeComponents() {
    std::vector<float> values;
    const std::vector<float> frame = edgeFrame();
    for (std::size_t i = 0; i < frame.size(); ++i)
        if (i % 4 != 3) values.push_back(frame[i]);
    values.resize(values.size() / 8 * 8);
    return values;
}

// One channel step run on `values` (whole 8-wide blocks) one at a time and eight
// at a time against `chain`, value for value: the same bits both ways.
template <class Chain, class Step>
void expectChainsBits(const std::vector<float>& values, Chain chain, Step step, const char* name) {
    std::vector<float> expected, scalar, wide;
    for (const float v : values) {
        expected.push_back(chain(v));
        float one = v;
        step(one);
        scalar.push_back(one);
    }
    for (std::size_t i = 0; i < values.size(); i += 8) {
        f32x8 eight;
        std::memcpy(&eight, &values[i], sizeof eight);
        step(eight);
        for (int j = 0; j < 8; ++j) wide.push_back(eight[j]);
    }
    EXPECT_TRUE(sameBitsOrBothNaN(expected, scalar)) << name;
    EXPECT_TRUE(sameBitsOrBothNaN(expected, wide)) << name;
}

TEST(QXBaseStageMath, LevelsSidesAtRestKeepTheFullChainsBits) {
    auto fullChain = [](const LevelsLane& p, float v) {
        float t = (v - p.inBlack) * p.inScale;
        if (p.inverseGamma != 1.0f) {
            float g = t > 0.0f ? t : 0.0f;
            powNonNegative(g, p.inverseGamma);
            t = t > 0.0f ? g : t;
        }
        return p.outBlack + t * p.outRange;
    };
    struct Case {
        const char* name;
        float inBlack, gamma, inWhite, outBlack, outWhite;
    };
    const Case cases[] = {
        {"gamma alone", 0, 1.1f, 255, 0, 255},
        {"input black and gamma", 8, 1.1f, 255, 0, 255},
        {"input white alone", 0, 1, 200, 0, 255},
        {"output white alone", 0, 1, 255, 0, 230},
        {"output black alone", 0, 1, 255, 12, 255},
        {"input black -0", -0.0f, 1.3f, 255, -0.0f, 240},
        {"output black -0", 0, 0.8f, 255, -0.0f, 255},
        // Black 2^-148 and scale 0.255: 2^-149 - black rounds to -0 on scaling.
        {"input black near 0 with a scale below 1/2", 7.1e-43f, 1, 1000, 0, 255},
    };
    std::vector<float> values = edgeComponents();
    const float tiny = std::numeric_limits<float>::denorm_min();
    values.insert(values.end(), {tiny, -tiny, 2 * tiny, 3 * tiny, 0.0f, -0.0f, 0.5f, -0.5f});
    for (const Case& c : cases) {
        QXUniforms u = neutralUniforms();
        u.levelsSectionEnabled = 1;
        u.levelsInputBlack = {c.inBlack, 0, 0, 0}, u.levelsGamma = {c.gamma, 1, 1, 1};
        u.levelsInputWhite = {c.inWhite, 255, 255, 255};
        u.levelsOutputBlack = {c.outBlack, 0, 0, 0}, u.levelsOutputWhite = {c.outWhite, 255, 255, 255};
        const LevelsPlan p = makeLevelsPlan(u);
        ASSERT_FALSE(p.master.neutral) << c.name;
        // The master row on all three channels: green and blue stand for them.
        expectChainsBits(
            values, [&](float v) { return fullChain(p.master, v); },
            [&](auto& v) {
                auto r = v, b = v;
                applyLevels(p, r, v, b);
            },
            c.name);
    }
}

TEST(QXBaseStageMath, CurvesOfEverySpanCountKeepTheSearchsBits) {
    // The plain search: the last span starting at or below v, then its cubic.
    auto searched = [](const CurvePlan& p, float v) {
        int s = 0;
        for (int k = 1; k < p.spans; ++k) s = v >= p.x[k] ? k : s;
        const float d = v - p.x[s];
        const float out = p.y[s] + d * (p.m[s] + d * (p.c2[s] + d * p.c3[s]));
        return v == v ? out : v;
    };
    struct Case {
        const char* name;
        std::vector<float> xs, offsets;
        int spans;
    };
    const Case cases[] = {
        {"white point alone", {1.0f}, {-20}, 3},
        {"black point alone", {0.0f}, {15}, 3},
        {"one point", {0.5f}, {10}, 4},
        {"two points", {0.3f, 0.7f}, {-8, 6}, 5},
        {"three points", {0.25f, 0.5f, 0.75f}, {5, 0, 4}, 6},
        {"four points, a flat run", {0.2f, 0.4f, 0.6f, 0.8f}, {10, 0, -10, -30}, 7},
        {"five points", {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}, {3, -4, 6, -2, 1}, 8},
        {"six points", {0.1f, 0.25f, 0.4f, 0.55f, 0.7f, 0.85f}, {3, -4, 6, -2, 1, 5}, 9},
        {"eight points", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, {1, 2, 3, 4, 5, 6, 7, 8}, 11},
    };
    for (const Case& c : cases) {
        const CurvePlan p = makeCurvePlan(c.xs, c.offsets);
        ASSERT_FALSE(p.neutral) << c.name;
        ASSERT_EQ(p.spans, c.spans) << c.name;
        std::vector<float> values = edgeComponents();  // and each span's start and its neighbours
        for (int k = 0; k < p.spans; ++k)
            for (const float v : {p.x[k], std::nextafter(p.x[k], -1.0f), std::nextafter(p.x[k], 2.0f)})
                values.push_back(v);
        values.resize((values.size() + 7) / 8 * 8, 2.0f);
        expectChainsBits(
            values, [&](float v) { return searched(p, v); }, [&](auto& v) { applyCurve(p, v); }, c.name);
        // As the master curve, on each of three channels that differ (the spans
        // of all three are counted in one pass).
        CurvesPlan all;
        all.neutral = false, all.master = p;
        for (int channel = 0; channel < 3; ++channel)
            expectChainsBits(
                values, [&](float v) { return searched(p, v); },
                [&](auto& v) {
                    using F = std::remove_reference_t<decltype(v)>;
                    F rgb[3] = {v * 0.5f - 0.1f, 1.0f - v, v + 0.3f};
                    rgb[channel] = v;
                    applyCurves(all, rgb[0], rgb[1], rgb[2]);
                    v = rgb[channel];
                },
                c.name);
    }
}

// Balance regions whose offsets are all zero are left out for the whole draw:
// the stage must keep the bits of the full chain with every region's term
// added, on the edge frame's colours and on colours whose luminance puts a
// weight at exactly 0 (so that a -0 term meets a -0 channel), scalar as 8-wide.
TEST(QXBaseStageMath, BalanceRegionsAtRestKeepTheFullChainsBits) {
    auto fullChain = [](const BalancePlan& p, std::array<float, 3> c) {
        float y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        y = y > 0.0f ? (y < 1.0f ? y : 1.0f) : 0.0f;
        const float ws = (1.0f - y) * (1.0f - y), wh = y * y, wm = 2.0f * y * (1.0f - y);
        float d[3];
        for (int i = 0; i < 3; ++i) d[i] = ws * p.shadows[i] + wm * p.midtones[i] + wh * p.highlights[i];
        if (p.preserveLuma) {
            const float shift = 0.2126f * d[0] + 0.7152f * d[1] + 0.0722f * d[2];
            for (float& v : d) v = v - shift;
        }
        for (int i = 0; i < 3; ++i) c[i] = c[i] + d[i];
        return c;
    };
    struct Case {
        const char* name;
        QXFloat4 shadows, midtones, highlights;
        bool preserveLuma;
    };
    const float z = -0.0f, tiny = 1e-44f;  // tiny x 0.001 rounds to a zero
    const Case cases[] = {
        {"midtones alone", {0, 0, 0, 0}, {10, -5, 8, 0}, {0, 0, 0, 0}, false},
        {"shadows alone, luminance kept", {20, -10, 5, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, true},
        {"highlights alone, one channel 0", {0, 0, 0, 0}, {0, 0, 0, 0}, {-7, 0, 3, 0}, false},
        {"shadows and highlights", {4, 0, -6, 0}, {0, 0, 0, 0}, {-3, 9, 0, 0}, false},
        {"-0 and +0 at rest", {z, z, z, 0}, {10, -5, 8, 0}, {z, 0, z, 0}, false},
        {"every region at -0 but one", {z, z, z, 0}, {z, z, z, 0}, {-12, 0, 7, 0}, true},
        {"offsets too small to count", {tiny, -tiny, 0, 0}, {-tiny, -tiny, -tiny, 0}, {0, -tiny, 0, 0}, false},
        {"every region moving", {3, -2, 1, 0}, {-4, 5, -6, 0}, {7, -8, 9, 0}, true},
    };
    std::vector<std::array<float, 3>> colours;
    const std::vector<float> components = edgeComponents();
    for (std::size_t i = 0; i + 3 <= components.size(); i += 3)
        colours.push_back({components[i], components[i + 1], components[i + 2]});
    for (const float v : {0.0f, -0.0f, 1.0f, 2.0f, -1.0f})
        colours.push_back({v, v, v}), colours.push_back({-0.0f, v, -0.0f});
    colours.resize((colours.size() + 7) / 8 * 8, {-0.0f, -0.0f, -0.0f});
    for (const Case& c : cases) {
        QXUniforms u = neutralUniforms();
        u.colorBalanceShadows = c.shadows, u.colorBalanceMidtones = c.midtones, u.colorBalanceHighlights = c.highlights;
        u.colorBalancePreserveLuminosity = c.preserveLuma ? 1 : 0;
        const BalancePlan p = makeBalancePlan(u);
        ASSERT_FALSE(p.neutral) << c.name;
        std::vector<float> expected, scalar, wide;
        for (const auto& colour : colours) {
            const auto want = fullChain(p, colour);
            expected.insert(expected.end(), want.begin(), want.end());
            auto got = colour;
            applyBalance(p, got[0], got[1], got[2]);
            scalar.insert(scalar.end(), got.begin(), got.end());
        }
        for (std::size_t i = 0; i < colours.size(); i += 8) {
            f32x8 rgb[3];
            for (int j = 0; j < 8; ++j)
                for (int ch = 0; ch < 3; ++ch) rgb[ch][j] = colours[i + j][ch];
            applyBalance(p, rgb[0], rgb[1], rgb[2]);
            for (int j = 0; j < 8; ++j)
                for (int ch = 0; ch < 3; ++ch) wide.push_back(rgb[ch][j]);
        }
        EXPECT_TRUE(sameBitsOrBothNaN(expected, scalar)) << c.name;
        EXPECT_TRUE(sameBitsOrBothNaN(expected, wide)) << c.name;
    }
}

TEST(QXBaseStageMath, OKLabPublishedValues) {
    // The sRGB primaries and white in OKLab as CSS Color 4 lists them, and back.
    struct Case {
        float rgb[3], lab[3];
    };
    const Case cases[] = {{{1, 0, 0}, {0.62796f, 0.22486f, 0.12585f}},
                          {{0, 1, 0}, {0.86644f, -0.23389f, 0.17950f}},
                          {{0, 0, 1}, {0.45201f, -0.03246f, -0.31153f}},
                          {{1, 1, 1}, {1.0f, 0.0f, 0.0f}}};
    for (const Case& c : cases) {
        float x = c.rgb[0], y = c.rgb[1], z = c.rgb[2];
        linearToOKLab(x, y, z);
        EXPECT_NEAR(x, c.lab[0], 2e-4f);
        EXPECT_NEAR(y, c.lab[1], 2e-4f);
        EXPECT_NEAR(z, c.lab[2], 2e-4f);
        okLabToLinear(x, y, z);
        EXPECT_NEAR(x, c.rgb[0], 5e-4f);
        EXPECT_NEAR(y, c.rgb[1], 5e-4f);
        EXPECT_NEAR(z, c.rgb[2], 5e-4f);
    }
}

TEST(QXBaseStageMath, VibranceFavoursDullColoursAndSparesSkin) {
    QXUniforms u = neutralUniforms();
    u.vibrance = 80;
    const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
    const std::array<float, 3> dull = {0.52f, 0.5f, 0.46f}, rich = {0.9f, 0.2f, 0.1f}, teal = {0.3f, 0.55f, 0.6f};
    const float dullGain = okChroma(graded(p, 8, 8, dull)) / okChroma(dull);
    const float richGain = okChroma(graded(p, 8, 8, rich)) / okChroma(rich);
    EXPECT_GT(dullGain, 1.3f);
    EXPECT_LT(richGain, 1.05f);
    EXPECT_GT(dullGain, richGain);
    // A skin colour of the same chroma as a teal gains less.
    const std::array<float, 3> skin = {0.78f, 0.6f, 0.5f};
    EXPECT_LT(okChroma(graded(p, 8, 8, skin)) / okChroma(skin), okChroma(graded(p, 8, 8, teal)) / okChroma(teal));
    // Saturation -100 leaves grey of the same OKLab lightness.
    u = neutralUniforms();
    u.saturation = -100;
    EXPECT_LT(okChroma(graded(makeBaseStagePlan(u, 0.5f), 8, 8, rich)), 1e-5f);
}

// Saturation and vibrance against the same grade worked out in double with the
// C library's powers and cube roots: the published matrices, a and b scaled by
// the factor (vibrance's from the chroma and the skin weight of the colour), back,
// and held inside the gamut. Compared in linear light, where the error does not blow up as the
// encoding's slope does near 0, within a step well inside half precision's
// relative to the colour's size; scalar and 8-wide give the same bits.
TEST(QXBaseStageMath, SaturationAndVibranceAgreeWithADoubleReference) {
    auto decodeD = [](double v) { return std::copysign(std::pow(std::fabs(v), 2.4), v); };
    auto reference = [&](const BaseStagePlan& p, const std::array<float, 3>& c) {
        std::array<double, 3> lin{};
        for (int i = 0; i < 3; ++i) lin[i] = decodeD(c[i]);
        double l = 0.4122214708 * lin[0] + 0.5363325363 * lin[1] + 0.0514459929 * lin[2];
        double m = 0.2119034982 * lin[0] + 0.6806995451 * lin[1] + 0.1073969566 * lin[2];
        double s = 0.0883024619 * lin[0] + 0.2817188376 * lin[1] + 0.6299787005 * lin[2];
        l = std::cbrt(l), m = std::cbrt(m), s = std::cbrt(s);
        const double L = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
        double A = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s;
        double B = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s;
        double factor = p.chroma.saturation;
        if (p.chroma.vibrance != 0.0f) {
            const double dull = std::clamp(1.0 - std::hypot(A, B) / 0.2, 0.0, 1.0);
            double skin;
            skinWeight(p.skin, L, A, B, skin);
            factor *= 1.0 + p.chroma.vibrance * dull * (1.0 - 0.8 * skin);
        }
        A *= factor, B *= factor;
        l = L + 0.3963377774 * A + 0.2158037573 * B;
        m = L - 0.1055613458 * A - 0.0638541728 * B;
        s = L - 0.0894841775 * A - 1.2914855480 * B;
        l = l * l * l, m = m * m * m, s = s * s * s;
        std::array<double, 3> out{4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s,
                                  -1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s,
                                  -0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s};
        // Growing chroma stops short of the gamut's floor (a channel at 0, or where
        // it stands below 0): eased by s = reach (1 - reach / 4) of the way below
        // reach 2, reach being the least of each channel's (room + 4 rise) /
        // (drop + a quarter of the largest channel move).
        double size = 0;
        for (int i = 0; i < 3; ++i) size = std::max(size, std::fabs(lin[i] - out[i]));
        double reach = 2;
        for (int i = 0; i < 3; ++i) {
            const double fall = lin[i] - out[i];
            if (size > 0)
                reach = std::min(reach, (std::max(lin[i], 0.0) + 4 * std::max(-fall, 0.0)) /
                                            (std::max(fall, 0.0) + size / 4));
        }
        if (factor == 1) return lin;  // nothing scaled: the colour as it came
        const double eased = factor > 1 ? reach * (1 - reach / 4) : 1;
        for (int i = 0; i < 3; ++i)
            out[i] = std::max(lin[i] + eased * (out[i] - lin[i]), std::min(lin[i], 0.0));
        return out;
    };
    struct Case {
        float saturation, vibrance;
    };
    const Case cases[] = {{15, 0}, {-60, 0}, {-100, 0}, {0, 60}, {20, 40}, {100, -100}, {-30, 100}};
    std::vector<std::array<float, 3>> colours;
    const std::vector<float> frame = edgeFrame();
    for (std::size_t i = 0; i < frame.size(); i += 4)
        if (std::isfinite(frame[i]) && std::isfinite(frame[i + 1]) && std::isfinite(frame[i + 2]) &&
            std::fabs(frame[i]) < 100 && std::fabs(frame[i + 1]) < 100 && std::fabs(frame[i + 2]) < 100)
            colours.push_back({frame[i], frame[i + 1], frame[i + 2]});
    colours.resize(colours.size() / 8 * 8);
    for (const Case& c : cases) {
        QXUniforms u = neutralUniforms();
        u.saturation = c.saturation, u.vibrance = c.vibrance;
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        ASSERT_FALSE(p.chroma.neutral);
        double worst = 0;
        for (std::size_t i = 0; i < colours.size(); i += 8) {
            f32x8 r, g, b;
            for (int k = 0; k < 8; ++k) r[k] = colours[i + k][0], g[k] = colours[i + k][1], b[k] = colours[i + k][2];
            applyChroma(p.chroma, p.skin, r, g, b);
            for (int k = 0; k < 8; ++k) {
                const std::array<float, 3> got = graded(p, 8, 8, colours[i + k]);
                const float lane[3] = {r[k], g[k], b[k]};
                EXPECT_EQ(std::memcmp(got.data(), lane, sizeof lane), 0) << c.saturation << " " << c.vibrance;
                const std::array<double, 3> want = reference(p, colours[i + k]);
                const double size = std::max({1.0, std::fabs(want[0]), std::fabs(want[1]), std::fabs(want[2])});
                for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(decodeD(got[j]) - want[j]) / size);
            }
        }
        EXPECT_LT(worst, 2e-5) << "saturation " << c.saturation << " vibrance " << c.vibrance;
    }
}

// Code-value colours inside the gamut close to its edge: hue sweeps at high HSV
// saturation (the smallest channel near 0) and random colours with one small
// channel, as a photo's saturated greens, skies and reds give them.
std::vector<std::array<float, 3>> nearEdgeColours() {
    std::vector<std::array<float, 3>> colours;
    for (int h = 0; h < 360; h += 2)
        for (const float s : {0.7f, 0.85f, 0.95f, 1.0f})
            for (const float v : {0.25f, 0.5f, 0.75f, 1.0f}) {
                const float c = v * s, x = c * (1 - std::fabs(std::fmod(h / 60.0f, 2.0f) - 1)), m = v - c;
                const int sector = h / 60;
                const float parts[6][3] = {{c, x, 0}, {x, c, 0}, {0, c, x}, {0, x, c}, {x, 0, c}, {c, 0, x}};
                colours.push_back({parts[sector][0] + m, parts[sector][1] + m, parts[sector][2] + m});
            }
    std::mt19937 rng(47);
    std::uniform_real_distribution<float> any(0.0f, 1.0f), small(0.0f, 0.25f);
    for (int i = 0; i < 4000; ++i) {
        std::array<float, 3> c = {any(rng), any(rng), any(rng)};
        c[std::size_t(i % 3)] = small(rng);
        colours.push_back(c);
    }
    colours.push_back({0.174f, 0.763f, 0.408f});
    return colours;
}

// The chroma stage keeps colours inside the gamut inside it: no channel of an
// in-gamut colour goes below 0, and small slider moves move a displayed channel
// little. Unheld, saturation +5 sent (0.174, 0.763, 0.408) to red -0.052 and moved
// a code by up to 0.52 over such colours; vibrance +10 by 0.45. Held, no code
// moves by more than 0.11 (saturation +5) or 0.09 (vibrance +10): what remains is
// the channel near 0 that the chroma scale itself lowers, where the display
// power is steep.
TEST(QXBaseStageMath, ChromaChangesKeepInGamutColoursInGamut) {
    const struct {
        float saturation, vibrance;
        float bound;  // largest move of a code value; 0: no bound (large moves)
    } cases[] = {{5, 0, 0.11f}, {0, 10, 0.09f}, {25, 0, 0}, {100, 0, 0}, {0, 100, 0}, {-40, 100, 0}, {-60, 0, 0}};
    const std::vector<std::array<float, 3>> colours = nearEdgeColours();
    for (const auto& c : cases) {
        QXUniforms u = neutralUniforms();
        u.saturation = c.saturation, u.vibrance = c.vibrance;
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        float lowest = 1, largestMove = 0;
        for (const auto& colour : colours) {
            const std::array<float, 3> out = graded(p, 8, 8, colour);
            for (int k = 0; k < 3; ++k) {
                lowest = std::min(lowest, out[std::size_t(k)]);
                largestMove = std::max(largestMove, std::fabs(out[std::size_t(k)] - colour[std::size_t(k)]));
            }
        }
        EXPECT_GE(lowest, 0.0f) << "saturation " << c.saturation << " vibrance " << c.vibrance;
        if (c.bound > 0) {
            EXPECT_LE(largestMove, c.bound) << "saturation " << c.saturation << " vibrance " << c.vibrance;
        }
    }
    // The example colour moves a little, its hue kept.
    QXUniforms u = neutralUniforms();
    u.saturation = 5;
    const std::array<float, 3> example = graded(makeBaseStagePlan(u, 0.5f), 8, 8, {0.174f, 0.763f, 0.408f});
    EXPECT_GT(example[0], 0.0f);
    EXPECT_LT(example[0], 0.174f);
    EXPECT_GT(example[1], 0.763f - 1e-3f);
    EXPECT_LT(example[2], 0.408f);
}

// Sweeps of one channel from well inside the gamut down to its edge at 0, across
// the knee where the hold starts and the point where the unheld change would
// leave the gamut: the stage is continuous, no step of the output larger than a
// fixed multiple of the input's step. Unheld, a step of 6e-5 made a jump of 0.24.
TEST(QXBaseStageMath, ChromaStageIsContinuousAcrossTheGamutEdge) {
    constexpr float kStep = 1.0f / 8192.0f;
    constexpr float kMultiple = 20.0f;
    const struct {
        float saturation, vibrance;
    } cases[] = {{5, 0}, {0, 10}, {50, 0}, {100, 0}, {0, 100}, {-50, 0}};
    const std::array<float, 3> bases[] = {{0.174f, 0.763f, 0.408f}, {0.9f, 0.3f, 0.5f}, {0.4f, 0.6f, 0.95f}};
    for (const auto& c : cases) {
        QXUniforms u = neutralUniforms();
        u.saturation = c.saturation, u.vibrance = c.vibrance;
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        for (const auto& base : bases)
            for (int channel = 0; channel < 3; ++channel) {
                if (base[std::size_t(channel)] > 0.5f) continue;  // sweep the small channels
                std::array<float, 3> colour = base;
                colour[std::size_t(channel)] = 0.35f;
                std::array<float, 3> previous = graded(p, 8, 8, colour);
                float largest = 0;
                for (int i = 1; colour[std::size_t(channel)] > 0.0f; ++i) {
                    colour[std::size_t(channel)] = 0.35f - float(i) * kStep;
                    const std::array<float, 3> out = graded(p, 8, 8, colour);
                    for (int k = 0; k < 3; ++k)
                        largest = std::max(largest, std::fabs(out[std::size_t(k)] - previous[std::size_t(k)]));
                    previous = out;
                }
                EXPECT_LE(largest, kMultiple * kStep)
                    << "saturation " << c.saturation << " vibrance " << c.vibrance << " channel " << channel;
            }
    }
}

namespace chromafaces {

// OKLab hue (degrees) and chroma of a code colour.
std::array<double, 2> hueAndChroma(std::array<float, 3> c) {
    for (float& v : c) v = decode(v);
    linearToOKLab(c[0], c[1], c[2]);
    return {std::atan2(double(c[2]), double(c[1])) * 180 / M_PI, std::hypot(double(c[1]), double(c[2]))};
}

}  // namespace chromafaces

// Along the faces of the gamut, where a channel is exactly 0, the hold depends
// continuously on that channel's change: sweeps of (0, g, 1), (r, 0, 1) and
// (1, g, 0) in code steps of 1e-5 move no code by more than 20 steps (at +5 a
// step near g = 0.211 moved one by 0.045, the hold freezing the colour or
// ignoring the channel by the sign of a tiny change), and (0, 0.414, 1) under
// saturation +90 .. +100 in steps of 0.01 moves no code by more than 0.01 (it
// jumped by 0.24 at +99.52). On every colour of the sweeps a chroma increase
// never lowers OKLab chroma (beyond float rounding), turns the hue by at most
// 0.02° at +5 and 0.5° at +30 and with vibrance +10, and leaves no channel below 0.
TEST(QXBaseStageMath, ChromaHoldIsContinuousOnTheGamutFaces) {
    using Colour = std::array<float, 3>;
    const struct {
        float saturation, vibrance;
        double hue;  // the largest turn of the hue, degrees
    } cases[] = {{5, 0, 0.02}, {30, 0, 0.5}, {0, 10, 0.5}};
    const struct {
        const char* name;
        Colour (*at)(float);
    } faces[] = {{"(0, g, 1)", [](float g) { return Colour{0, g, 1}; }},
                 {"(r, 0, 1)", [](float r) { return Colour{r, 0, 1}; }},
                 {"(1, g, 0)", [](float g) { return Colour{1, g, 0}; }}};
    constexpr int kSteps = 100000;
    for (const auto& c : cases) {
        QXUniforms u = neutralUniforms();
        u.saturation = c.saturation, u.vibrance = c.vibrance;
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        for (const auto& face : faces) {
            SCOPED_TRACE(std::string(face.name) + " saturation " + std::to_string(c.saturation) + " vibrance " +
                         std::to_string(c.vibrance));
            Colour previous = graded(p, 8, 8, face.at(0.0f));
            double largest = 0, turn = 0, lost = 0;
            float lowest = 0;
            for (int i = 1; i <= kSteps; ++i) {
                const Colour in = face.at(float(i) * 1e-5f);
                const Colour out = graded(p, 8, 8, in);
                for (int k = 0; k < 3; ++k) {
                    largest = std::max(largest, double(std::fabs(out[std::size_t(k)] - previous[std::size_t(k)])));
                    lowest = std::min(lowest, out[std::size_t(k)]);
                }
                previous = out;
                const auto before = chromafaces::hueAndChroma(in), after = chromafaces::hueAndChroma(out);
                lost = std::max(lost, before[1] - after[1]);
                if (before[1] > 1e-4) turn = std::max(turn, std::fabs(std::remainder(after[0] - before[0], 360.0)));
            }
            EXPECT_LE(largest, 20 * 1e-5);
            EXPECT_LE(lost, 1e-5);
            EXPECT_LE(turn, c.hue);
            EXPECT_GE(lowest, 0.0f);
        }
    }
    Colour previous{};
    double largest = 0;
    for (int i = 0; i <= 1000; ++i) {
        QXUniforms u = neutralUniforms();
        u.saturation = 90.0f + float(i) * 0.01f;
        const Colour out = graded(makeBaseStagePlan(u, 0.5f), 8, 8, {0, 0.414f, 1});
        if (i > 0)
            for (int k = 0; k < 3; ++k)
                largest = std::max(largest, double(std::fabs(out[std::size_t(k)] - previous[std::size_t(k)])));
        previous = out;
    }
    EXPECT_LE(largest, 0.01);
}

TEST(QXBaseStageMath, CurvesLevelsBalanceBlackWhite) {
    {  // a curve passes through its points and never folds back (a plain cubic would overshoot here)
        const float xs[] = {0.2f, 0.25f, 0.6f}, offsets[] = {30, 30, 0};
        const CurvePlan c = makeCurvePlan(xs, offsets);
        ASSERT_FALSE(c.neutral);
        for (int i = 0; i < 3; ++i) {
            float v = xs[i];
            applyCurve(c, v);
            EXPECT_NEAR(v, xs[i] + offsets[i] * 0.01f, 1e-6f);
        }
        float previous = -10;
        for (int i = -50; i <= 250; ++i) {
            float v = i / 200.0f;
            applyCurve(c, v);
            EXPECT_GE(v, previous) << i;
            previous = v;
        }
        float above = 1.5f;
        applyCurve(c, above);
        EXPECT_NEAR(above, 1.5f, 1e-5f);  // the end slope is 1 here: headroom kept
    }
    {  // levels: the input black point maps to 0, input white to output white
        QXUniforms u = neutralUniforms();
        u.levelsInputBlack = {25.5f, 0, 0, 0}, u.levelsInputWhite = {229.5f, 255, 255, 255};
        u.levelsOutputWhite = {255, 127.5f, 255, 255};
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        EXPECT_NEAR(graded(p, 4, 4, {0.1f, 0.5f, 0.9f})[0], 0.0f, 1e-6f);
        EXPECT_NEAR(graded(p, 4, 4, {0.9f, 0.9f, 0.9f})[0], 0.5f, 1e-6f);
        EXPECT_NEAR(graded(p, 4, 4, {0.9f, 0.9f, 0.9f})[1], 1.0f, 1e-6f);
    }
    {  // balance with preserved luminosity moves colour, not luminance
        QXUniforms u = neutralUniforms();
        u.colorBalanceMidtones = {60, 0, -40, 0}, u.colorBalancePreserveLuminosity = 1;
        const auto c = graded(makeBaseStagePlan(u, 0.5f), 5, 5, {0.5f, 0.5f, 0.5f});
        EXPECT_GT(c[0], 0.5f);
        EXPECT_NEAR(0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2], 0.5f, 1e-6f);
    }
    {  // black-and-white: grey stays grey, pure red weighs by the red slider, full mix
        QXUniforms u = neutralUniforms();
        u.cm.blackWhiteMix = 1;
        const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
        EXPECT_EQ(graded(p, 9, 9, {0.3f, 0.3f, 0.3f}), (std::array<float, 3>{0.3f, 0.3f, 0.3f}));
        const auto red = graded(p, 9, 9, {1, 0, 0}), yellow = graded(p, 9, 9, {1, 1, 0});
        EXPECT_FLOAT_EQ(red[0], u.blackWhiteMixA.x / 100);
        EXPECT_FLOAT_EQ(red[1], red[0]);
        EXPECT_FLOAT_EQ(yellow[2], u.blackWhiteMixA.y / 100);
    }
}

// Black-and-white in every channel order, each slider at its own value: the
// largest channel weighs by its primary slider, the two largest by the secondary
// between them (red and green yellow, green and blue cyan, blue and red magenta).
// grey = low + (middle - low) x secondary + (high - middle) x primary, in the
// scalar and the 8-wide form.
TEST(QXBaseStageMath, BlackWhiteWeighsEachChannelOrderByItsOwnSliders) {
    QXUniforms u = neutralUniforms();
    u.cm.blackWhiteMix = 1;
    u.blackWhiteMixA = {12, 27, 41, 58};  // red, yellow, green, cyan
    u.blackWhiteMixB = {73, 89};          // blue, magenta
    const BaseStagePlan p = makeBaseStagePlan(u, 0.5f);
    const float high = 0.9f, middle = 0.5f, low = 0.2f;
    struct Case {
        std::array<float, 3> rgb;
        float primary, secondary;  // slider values
    };
    const Case cases[] = {
        {{high, middle, low}, 12, 27},  // red, then green: yellow
        {{high, low, middle}, 12, 89},  // red, then blue: magenta
        {{middle, high, low}, 41, 27},  // green, then red: yellow
        {{low, high, middle}, 41, 58},  // green, then blue: cyan
        {{middle, low, high}, 73, 89},  // blue, then red: magenta
        {{low, middle, high}, 73, 58},  // blue, then green: cyan
    };
    f32x8 r{}, g{}, b{};
    for (std::size_t i = 0; i < std::size(cases); ++i) r[i] = cases[i].rgb[0], g[i] = cases[i].rgb[1], b[i] = cases[i].rgb[2];
    applyBlackWhite(p.blackWhite, r, g, b);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const double grey = low + (middle - low) * c.secondary / 100.0 + (high - middle) * c.primary / 100.0;
        const auto out = graded(p, 9, 9, c.rgb);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[ch], grey, 1e-6) << "order " << i << " channel " << ch;
        EXPECT_EQ(r[i], out[0]) << "order " << i;
        EXPECT_EQ(g[i], out[1]) << "order " << i;
        EXPECT_EQ(b[i], out[2]) << "order " << i;
    }
}

TEST(QXBaseStageMath, SkinProtectionLimitedToFaces) {
    // A graded frame of one skin colour; the face weight covers the left half.
    QXUniforms u = neutralUniforms();
    u.saturation = 60, u.skinProtection = {1, 80, 28, 0}, u.skinFaceOnly = 1;
    const std::array<float, 3> skin = {0.8f, 0.6f, 0.48f};
    std::vector<float> frame(std::size_t(kW) * kH * 4), face(std::size_t(kW) * kH);
    for (std::size_t i = 0; i < face.size(); ++i) {
        std::copy(skin.begin(), skin.end(), &frame[4 * i]);
        frame[4 * i + 3] = 1;
        faceWeight(float((i % kW) < kW / 2), 0.0f, 0.0f, face[i]);
    }
    auto render = [&](float strength) {
        QXUniforms v = u;
        v.skinProtection.y = strength;
        std::vector<float> out = frame;
        baseStagesOnScalarLanes(makeBaseStagePlan(v, 0.5f), 0, 11, inputs(frame, {}, face), kW, kH, out);
        return out;
    };
    const std::vector<float> off = render(0), on = render(80);
    auto change = [&](int x) {
        const std::size_t i = 4 * std::size_t(10 * kW + x);
        return std::max({std::fabs(on[i] - off[i]), std::fabs(on[i + 1] - off[i + 1]), std::fabs(on[i + 2] - off[i + 2])});
    };
    EXPECT_GT(change(5), 0.005f);   // the face is protected
    EXPECT_LT(change(50), 0.002f);  // the same hue outside it is graded as usual
    // Facial features (eyes, lips) are taken out of the face.
    float weight = -1;
    faceWeight(1.0f, 0.0f, 1.0f, weight);
    EXPECT_EQ(weight, 0.0f);
    faceWeight(0.0f, 0.5f, 0.0f, weight);
    EXPECT_EQ(weight, 0.5f);
}

TEST(QXBaseStageMath, BlackWhiteMixCommutesWithSkinProtection) {
    // A split render may defer the black-and-white mixture until after the skin
    // stage: skin protection is affine in the graded colour (its weight comes from
    // the reference), so mixing before or after it gives the same colour.
    QXUniforms u = neutralUniforms();
    u.cm.blackWhiteMix = 0.35f, u.skinProtection = {1, 70, 28, 0};
    const BaseStagePlan mixed = makeBaseStagePlan(u, 0.5f);
    u.cm.blackWhiteMix = 1;
    const BaseStagePlan full = makeBaseStagePlan(u, 0.5f);
    for (const std::array<float, 3> colour : {std::array<float, 3>{0.8f, 0.6f, 0.48f}, {0.2f, 0.5f, 0.9f}, {1.3f, 0.4f, -0.06f}}) {
        const float one = 1;
        std::array<float, 3> early = colour, grey = colour, plain = colour;
        applyBlackWhite(mixed.blackWhite, early[0], early[1], early[2]);
        applySkin<float>(mixed.skin, colour[0], colour[1], colour[2], nullptr, one, false, early[0], early[1], early[2]);
        applyBlackWhite(full.blackWhite, grey[0], grey[1], grey[2]);
        applySkin<float>(full.skin, colour[0], colour[1], colour[2], nullptr, one, false, grey[0], grey[1], grey[2]);
        applySkin<float>(full.skin, colour[0], colour[1], colour[2], nullptr, one, false, plain[0], plain[1], plain[2]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(early[c], plain[c] + (grey[c] - plain[c]) * 0.35f, 1e-6f);
    }
}

TEST(QXBaseStageMath, WhitesStatisticThreadForm) {
    std::vector<float> lumas(4096);
    for (std::size_t i = 0; i < lumas.size(); ++i) lumas[i] = float(i) / float(lumas.size());  // uniform 0 .. 1
    EXPECT_NEAR(whitesStatistic(lumas), 0.995f, 1.0f / 256);
    // Exactly one thread writes.
    int writers = 0;
    for (int i = 0; i < kWhitesThreads; ++i) {
        int above = 0, next = 0;
        for (float l : lumas) above += l >= float(i) / 256, next += l >= float(i + 1) / 256;
        writers += whitesThreadResult(i, above, next, int(lumas.size())) >= 0;
    }
    EXPECT_EQ(writers, 1);
    EXPECT_EQ(whitesStatistic({}), 0.5f);  // nothing measured: "none"
    // The frame form samples a grid of the frame: a horizontal ramp gives its top
    // half-percent; an empty frame leaves "none".
    const float ramp = whitesStatisticOfFrame(1920, 1080, [](int x, int) { return float(x) / 1920.0f; });
    EXPECT_NEAR(ramp, 0.995f, 1.5f / 256);
    EXPECT_EQ(whitesStatisticOfFrame(0, 0, [](int, int) { return 1.0f; }), 0.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> bright = {nan, 3.0f, 2.0f};
    EXPECT_EQ(whitesStatistic(bright), 1.0f);  // HDR whites sit in the top step
}

// The kernel's group form takes every thread's counts from one histogram: it
// must leave what the threads counting on their own leave, on samples lying
// exactly on the thresholds, just below them, outside 0 .. 1 and not finite,
// and with fewer threads than the statistic has steps.
TEST(QXBaseStageMath, WhitesGroupFormMatchesThreadsCountingAlone) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto alone = [](const std::vector<float>& lumas, int threads) {
        float result = -1;
        for (int i = 0; i < threads; ++i) {
            const float r = whitesThreadOver(i, lumas);
            if (r >= 0) result = r;
        }
        return result;
    };
    std::vector<float> onSteps, belowSteps, uniform(4096);
    for (int i = 0; i <= kWhitesThreads; ++i) {
        onSteps.push_back(float(i) / kWhitesThreads);
        belowSteps.push_back(std::nextafter(float(i) / kWhitesThreads, -inf));
    }
    for (std::size_t i = 0; i < uniform.size(); ++i) uniform[i] = float(i) / float(uniform.size());
    std::vector<float> topStep(400, 0.2f), tiny(400, 0.0f);
    for (int i = 0; i < 3; ++i) topStep[std::size_t(i)] = 255.0f / 256;  // exactly on the last step
    tiny[0] = 1e-40f, tiny[1] = -0.0f, tiny[2] = 1.0f / 256;            // subnormal, -0, first step
    const struct {
        const char* name;
        std::vector<float> lumas;
    } cases[] = {
        {"on the steps", onSteps},
        {"just below the steps", belowSteps},
        {"uniform", uniform},
        {"three samples on the last step", topStep},
        {"subnormal and signed zero", tiny},
        {"black", std::vector<float>(300, 0.0f)},
        {"outside 0..1 and not finite", {nan, -0.5f, 3.0f, inf, -inf, 2.0f, 0.5f}},
        {"nothing finite", {nan, inf}},
        {"empty", {}},
    };
    for (const auto& c : cases)
        for (int threads : {kWhitesThreads, 200, 1}) {
            const float group = whitesGroupOver(c.lumas, threads), own = alone(c.lumas, threads);
            EXPECT_EQ(group, own) << c.name << ", " << threads << " threads";
        }
}

// The box sums eight positions at a time against one sum per position: clamped
// edges, lines shorter than the window, pieces of a line, radii of both blurs.
TEST(QXBaseStageMath, BoxSumsMatchOneSumPerPosition) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-0.5f, 2.0f);
    auto direct = [](auto&& at, int n, int i, int radius) {
        double s = 0;
        for (int k = -radius; k <= radius; ++k) s += at(std::clamp(i + k, 0, n - 1));
        return float(s * (1.0 / (2 * radius + 1)));
    };
    struct Case {
        int n, i0, i1, radius;
    };
    // Both forms of the eight-wide runs (the processor's and the portable one,
    // forced through the CPU-feature dispatch), over float terms and over a line
    // held as doubles.
    for (const bool portable : {false, true})
    for (const Case& c : {Case{3, 0, 3, 12}, Case{37, 0, 37, 2}, Case{100, 0, 100, 12}, Case{100, 5, 61, 12},
                          Case{64, 17, 26, 2}, Case{29, 0, 29, 12}, Case{120, 3, 117, 40}}) {
        const mtl::cpu::FeatureLimit limit(portable ? 0u : ~0u);
        if (portable) {
            ASSERT_EQ(detail::boxRuns(), &detail::boxRunsPortable<float>);
        }
        std::vector<float> plane(std::size_t(c.n) * std::size_t(c.n));
        for (float& v : plane) v = value(rng);
        std::vector<float> along(std::size_t(c.i1 - c.i0)), across(along.size()), wide(along.size());
        for (int y : {0, c.n / 2, c.n - 1}) {
            const float* line = &plane[std::size_t(y) * std::size_t(c.n)];
            const std::vector<double> doubles(line, line + c.n);
            boxAlong(line, c.n, c.i0, c.i1, c.radius, along.data());
            boxAlong(doubles.data(), c.n, c.i0, c.i1, c.radius, wide.data());
            boxAcross(plane.data(), std::size_t(c.n), c.n, y, c.i0, c.i1, c.radius, across.data());
            EXPECT_EQ(wide, along) << c.n << " " << c.radius << ", " << y;
            for (int i = c.i0; i < c.i1; ++i) {
                const float a = direct([&](int k) { return line[k]; }, c.n, i, c.radius);
                const float b = direct([&](int k) { return plane[std::size_t(k) * std::size_t(c.n) + std::size_t(i)]; },
                                       c.n, y, c.radius);
                ASSERT_EQ(along[std::size_t(i - c.i0)], a) << c.n << " " << c.radius << " at " << i << ", " << y;
                ASSERT_EQ(across[std::size_t(i - c.i0)], b) << c.n << " " << c.radius << " at " << i << ", " << y;
            }
        }
    }
}

// Where sumsAreExact holds, sums by doubling carry the in-order sums' bits: lines
// whose values span the widest exponent spread a 25-term sum allows (full
// mantissas at the top, single low bits at the bottom), both radii, pieces of a
// line and clamped edges. The spread counts a subnormal at the weight of its
// last bit and passes zeros and signs over.
TEST(QXBaseStageMath, ExactSumsMatchTheInOrderSums) {
    struct Spread {
        std::vector<float> values;
        int low, high;
    };
    const float subnormal = std::numeric_limits<float>::denorm_min();
    for (const Spread& c : {Spread{{0.0f, -0.0f}, 255, 0}, Spread{{1.0f, -0.0f, -2.0f}, 127, 128},
                            Spread{{subnormal, 0.5f}, 1, 126}, Spread{{-3.0e38f, 1e-30f}, 27, 254}}) {
        const ExponentSpread s = exponentSpread(c.values.data(), int(c.values.size()));
        EXPECT_EQ(s.low, c.low) << c.values[0];
        EXPECT_EQ(s.high, c.high) << c.values[0];
    }
    // 25 terms take five bits above the widest value: 29 - 5 exponents apart at most.
    EXPECT_TRUE(sumsAreExact(ExponentSpread{100, 124}, 25));
    EXPECT_FALSE(sumsAreExact(ExponentSpread{100, 125}, 25));
    EXPECT_TRUE(sumsAreExact(ExponentSpread{100, 126}, 6));
    EXPECT_FALSE(sumsAreExact(ExponentSpread{100, 127}, 6));
    EXPECT_TRUE(sumsAreExact(ExponentSpread{}, 1000));

    std::mt19937 rng(3);
    std::uniform_int_distribution<std::uint32_t> mantissa(0, (1u << 23) - 1), pick(0, 3);
    struct Case {
        int n, i0, i1, radius;
    };
    for (const Case& c : {Case{100, 0, 100, 12}, Case{100, 5, 61, 12}, Case{64, 0, 64, 2}, Case{64, 17, 26, 2},
                          Case{30, 0, 30, 12}, Case{300, 40, 260, 12}}) {
        const int top = 140, bottom = top - 24;
        std::vector<double> line(std::size_t(c.n));
        std::vector<float> values(line.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Mostly full mantissas at the top exponent, some lone low bits.
            const std::uint32_t bits = std::uint32_t(pick(rng) == 0 ? bottom : top) << 23 | mantissa(rng) | 1u;
            std::memcpy(&values[i], &bits, sizeof bits);
            if (pick(rng) == 0) values[i] = -values[i];
            line[i] = values[i];
        }
        const ExponentSpread s = exponentSpread(values.data(), c.n);
        ASSERT_EQ(s.high - s.low, 24);
        ASSERT_TRUE(sumsAreExact(s, 2 * c.radius + 1));
        std::vector<float> exact(std::size_t(c.i1 - c.i0)), ordered(exact.size());
        boxAlongExact(line.data(), c.n, c.i0, c.i1, c.radius, exact.data());
        boxAlong(line.data(), c.n, c.i0, c.i1, c.radius, ordered.data());
        EXPECT_EQ(std::memcmp(exact.data(), ordered.data(), exact.size() * sizeof(float)), 0)
            << c.n << " " << c.radius << " [" << c.i0 << ", " << c.i1 << ")";
    }
    // Both radii of one line at once, on lines long enough that their windows go
    // in several stretches of starts, each summed from levels of its own; the
    // stretches' joins fall at other places for each radius.
    for (const Case& c : {Case{1300, 0, 1300, 0}, Case{3840, 0, 3840, 0}, Case{1100, 333, 1085, 0}}) {
        std::vector<double> line(std::size_t(c.n));
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::uint32_t bits = std::uint32_t(pick(rng) == 0 ? 116 : 140) << 23 | mantissa(rng) | 1u;
            float v;
            std::memcpy(&v, &bits, sizeof bits);
            line[i] = pick(rng) == 0 ? -v : v;
        }
        const int radii[2] = {2, 12};
        std::vector<float> exact[2], ordered[2];
        float* outs[2];
        for (int k = 0; k < 2; ++k) {
            exact[k].resize(std::size_t(c.i1 - c.i0)), ordered[k].resize(exact[k].size());
            outs[k] = exact[k].data();
            boxAlong(line.data(), c.n, c.i0, c.i1, radii[k], ordered[k].data());
        }
        boxAlongExact(line.data(), c.n, c.i0, c.i1, 2, radii, outs);
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(std::memcmp(exact[k].data(), ordered[k].data(), exact[k].size() * sizeof(float)), 0)
                << c.n << " " << radii[k] << " [" << c.i0 << ", " << c.i1 << ")";
    }
    // Sums carried from window to window: each step adds four values and takes
    // off four, so 2 radius + 9 of them must sum exactly (exponents 23 apart for
    // the widest radius here). The texture's and clarity's pairs of radii at
    // once; lines whose windows leave a tail of one to three starts, fewer than
    // four starts, several stretches.
    for (const Case& c : {Case{100, 0, 100, 0}, Case{100, 5, 62, 0}, Case{64, 17, 26, 0}, Case{64, 20, 23, 0},
                          Case{3840, 0, 3840, 0}, Case{1100, 333, 1085, 0}}) {
        std::vector<double> line(std::size_t(c.n));
        std::vector<float> values(line.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::uint32_t bits = std::uint32_t(pick(rng) == 0 ? 117 : 140) << 23 | mantissa(rng) | 1u;
            std::memcpy(&values[i], &bits, sizeof bits);
            if (pick(rng) == 0) values[i] = -values[i];
            line[i] = values[i];
        }
        const int radii[4] = {2, 3, 12, 13};
        ASSERT_TRUE(sumsAreExact(exponentSpread(values.data(), c.n), 2 * 13 + 9));
        std::vector<float> carried[4], ordered[4];
        float* outs[4];
        for (int k = 0; k < 4; ++k) {
            carried[k].resize(std::size_t(c.i1 - c.i0)), ordered[k].resize(carried[k].size());
            outs[k] = carried[k].data();
            boxAlong(line.data(), c.n, c.i0, c.i1, radii[k], ordered[k].data());
        }
        boxAlongCarried(line.data(), c.n, c.i0, c.i1, 4, radii, outs);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(std::memcmp(carried[k].data(), ordered[k].data(), carried[k].size() * sizeof(float)), 0)
                << c.n << " " << radii[k] << " [" << c.i0 << ", " << c.i1 << ")";
    }
}

// The haze estimate's window sums, along a line and down the rows of a plane in
// groups, equal a plain sum of each clamped window (whole steps of the dark
// values in 64-bit integers, the row sums rounded to float, their sums down in
// double); so do the sums of each square's model (its a and b in whole steps)
// over the squares that cover a pixel, and the estimate is the guided filter's
// mean model taken from them: in
// the processor's form and the portable one; radii of 1 to wider than the
// frame; pieces of a line and of a plane's columns whose windows reach past
// their ends (read from the frame), tails of fewer than eight, row groups that
// end at the frame's last row; dark values of 0 and 1 among them.
TEST(QXBaseStageMath, HazeSumsAndEstimateMatchAPlainSumOfEachWindow) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    struct Case {
        int width, height, radius, x0, x1, y0, y1;
    };
    for (const bool portable : {false, true})
        for (const Case& c : {Case{61, 29, 1, 0, 61, 0, 29}, Case{61, 29, 4, 5, 50, 3, 20}, Case{40, 50, 16, 0, 40, 8, 50},
                              Case{33, 17, 40, 3, 30, 0, 17}, Case{200, 9, 7, 100, 107, 0, 9}, Case{1, 12, 3, 0, 1, 2, 11}}) {
            const mtl::cpu::FeatureLimit limit(portable ? 0u : ~0u);
            const std::string what = std::string(portable ? "portable" : "processor's") + " form, radius " +
                                     std::to_string(c.radius) + ", " + std::to_string(c.width) + " x " +
                                     std::to_string(c.height);
            const std::size_t w = std::size_t(c.width);
            std::vector<float> plane(w * std::size_t(c.height));
            for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = i % 13 == 0 ? float(i % 2) : value(rng);
            // Sums along: every row, its whole width, as the estimate reads them.
            std::vector<float> sums(plane.size()), squares(plane.size());
            for (int y = 0; y < c.height; ++y) {
                const std::size_t row = std::size_t(y) * w;
                std::vector<float> pieceSums(std::size_t(c.x1 - c.x0)), pieceSquares(pieceSums.size());
                hazeSumsAlong(&plane[row], c.width, c.x0, c.x1, c.radius, pieceSums.data(), pieceSquares.data());
                hazeSumsAlong(&plane[row], c.width, 0, c.width, c.radius, &sums[row], &squares[row]);
                for (int x = 0; x < c.width; ++x) {
                    std::int64_t sum = 0, square = 0;
                    for (int k = x - c.radius; k <= x + c.radius; ++k) {
                        const float d = plane[row + std::size_t(std::clamp(k, 0, c.width - 1))];
                        const std::int64_t steps = std::lround(double(d) * double(kDarkSteps));
                        sum += steps, square += steps * steps;
                    }
                    ASSERT_EQ(sums[row + std::size_t(x)], float(sum)) << what << ", along at " << x << ", " << y;
                    ASSERT_EQ(squares[row + std::size_t(x)], float(square)) << what << ", along at " << x << ", " << y;
                    if (x >= c.x0 && x < c.x1) {
                        ASSERT_EQ(pieceSums[std::size_t(x - c.x0)], float(sum)) << what << ", piece at " << x;
                        ASSERT_EQ(pieceSquares[std::size_t(x - c.x0)], float(square)) << what << ", piece at " << x;
                    }
                }
            }
            // Each square's model: its sums down, its moments, a and b in whole
            // steps; and their plain sums along each row.
            const double n = double(2 * c.radius + 1) * double(2 * c.radius + 1);
            const double step = kDarkSteps, coefficientStep = kHazeCoefficientSteps;
            std::vector<std::int64_t> aSteps(plane.size()), bSteps(plane.size());
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    double sum = 0, square = 0;
                    for (int k = y - c.radius; k <= y + c.radius; ++k) {
                        const std::size_t from = std::size_t(std::clamp(k, 0, c.height - 1)) * w + std::size_t(x);
                        sum += sums[from], square += squares[from];
                    }
                    const float mean = float(sum / (n * step)), meanSquare = float(square / (n * step * step));
                    const float spread = std::max(meanSquare - mean * mean, 0.0f);
                    const float a = spread / (spread + kHazeSpread), rest = 1.0f - a;
                    const float floor = std::max(mean - std::sqrt(spread) * (rest * std::sqrt(rest)), 0.0f);
                    const std::size_t at = std::size_t(y) * w + std::size_t(x);
                    aSteps[at] = std::int64_t(a * kHazeCoefficientSteps + 0.5f);
                    bSteps[at] = std::int64_t(rest * floor * kHazeCoefficientSteps + 0.5f);
                }
            std::vector<float> aSums(plane.size()), bSums(plane.size()), aPiece(plane.size(), -1.0f),
                bPiece(plane.size(), -1.0f);
            hazeModelRows(sums.data(), squares.data(), w, c.height, c.width, 0, c.height, 0, c.width, c.radius,
                          aSums.data(), bSums.data());
            hazeModelRows(sums.data(), squares.data(), w, c.height, c.width, c.y0, c.y1, c.x0, c.x1, c.radius,
                          aPiece.data(), bPiece.data());
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    std::int64_t a = 0, b = 0;
                    for (int k = x - c.radius; k <= x + c.radius; ++k) {
                        const std::size_t from = std::size_t(y) * w + std::size_t(std::clamp(k, 0, c.width - 1));
                        a += aSteps[from], b += bSteps[from];
                    }
                    const std::size_t at = std::size_t(y) * w + std::size_t(x);
                    ASSERT_EQ(aSums[at], float(a)) << what << ", model along at " << x << ", " << y;
                    ASSERT_EQ(bSums[at], float(b)) << what << ", model along at " << x << ", " << y;
                    const bool inPiece = y >= c.y0 && y < c.y1 && x >= c.x0 && x < c.x1;
                    ASSERT_EQ(aPiece[at], inPiece ? float(a) : -1.0f) << what << ", piece at " << x << ", " << y;
                    ASSERT_EQ(bPiece[at], inPiece ? float(b) : -1.0f) << what << ", piece at " << x << ", " << y;
                }
            std::vector<float> estimate = plane;
            hazeEstimateRows(aSums.data(), bSums.data(), w, c.height, c.y0, c.y1, c.x0, c.x1, c.radius,
                             &estimate[std::size_t(c.y0) * w + std::size_t(c.x0)]);
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    const std::size_t at = std::size_t(y) * w + std::size_t(x);
                    if (y < c.y0 || y >= c.y1 || x < c.x0 || x >= c.x1) {
                        ASSERT_EQ(estimate[at], plane[at]) << what << ", outside at " << x << ", " << y;
                        continue;
                    }
                    double a = 0, b = 0;
                    for (int k = y - c.radius; k <= y + c.radius; ++k) {
                        const std::size_t from = std::size_t(std::clamp(k, 0, c.height - 1)) * w + std::size_t(x);
                        a += aSums[from], b += bSums[from];
                    }
                    const float aMean = float(a / (n * coefficientStep)), bMean = float(b / (n * coefficientStep));
                    const float want = std::min(plane[at], aMean * plane[at] + bMean);
                    ASSERT_EQ(estimate[at], want) << what << ", estimate at " << x << ", " << y;
                    ASSERT_LE(estimate[at], plane[at]);
                }
        }
}

TEST(QXBaseStageMath, SplitRenderMatchesWholeRender) {
    const std::vector<float> frame = finiteFrame();
    const BaseStagePlan plan = makeBaseStagePlan(activeUniforms(), 0.5f);
    std::vector<float> whole = frame;
    baseStagesOnScalarLanes(plan, 0, 11, inputs(frame), kW, kH, whole);
    // Split after stage 5 (where an anchored tool layer would sit): the second
    // segment samples the original reference and the skin reference.
    std::vector<float> split = frame;
    baseStagesOnScalarLanes(plan, 0, 5, inputs(frame), kW, kH, split);
    const std::vector<float> skinReference = split;
    baseStagesOnScalarLanes(plan, 6, 11, inputs(frame, skinReference), kW, kH, split);
    const qx::selftest::InertSplitVerdict verdict = qx::selftest::judgeInertSplit(true, true, whole, split);
    EXPECT_TRUE(verdict.pass) << verdict.maxAbsoluteError;
    // A second segment that sampled its own input for the local contrast would not be
    // the same render: the judge sees it.
    std::vector<float> wrong = frame;
    baseStagesOnScalarLanes(plan, 0, 1, inputs(frame), kW, kH, wrong);
    std::vector<float> shifted = wrong;
    for (float& v : shifted) v = v * 1.05f;
    baseStagesOnScalarLanes(plan, 2, 11, inputs(shifted), kW, kH, wrong);
    EXPECT_FALSE(qx::selftest::judgeInertSplit(true, true, whole, wrong).pass);
}

}  // namespace qx_base_stage_math_test
