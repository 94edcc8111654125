// SPDX-License-Identifier: Apache-2.0
// The base pass's fast lanes (the 8-wide row form and the scalar lanes the CPU
// checks run) held to the plain statement of each arithmetic stage, on colours
// that reach every branch: negatives, zeros, values above 1, ±inf and NaN.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "metal/MTLRowKernel.h"
#include "renderer/QXBaseStageMath.h"
#include "selftest/QXBaseStageReference.h"

namespace {

using qx::reference::Colour;
using f32x8 = mtl::rows::f32x8;

// How far a lane may lie from the plain statement: 5e-5 of the result, and of 1
// where the result is smaller (about a twentieth of half precision's step at 1,
// the precision the pass writes). Near 0 the display encoding's steep slope
// turns float's rounding in linear light into code errors no relative bound
// holds, hence the floor.
constexpr double kLaneTolerance = 5e-5;
constexpr double kToleranceFloor = 1.0;

QXUniforms everyStage() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.baseSectionEnabled = u.colorSectionEnabled = 1;
    u.curveSectionEnabled = u.levelsSectionEnabled = u.colorBalanceSectionEnabled = u.blackWhiteSectionEnabled = 1;
    u.exposure = 0.5f, u.contrast = 30, u.highlights = -40, u.shadows = 30, u.whites = 20, u.blacks = -10;
    u.saturation = 15, u.vibrance = 30, u.texture = 20, u.clarity = 30, u.dehaze = 15;
    u.curveX = {0.25f, 0.5f, 0.75f, -1}, u.curveShadows = 5, u.curveLights = 4;
    u.redCurveX = {0.3f, -1}, u.redCurveShadows = 6;
    u.levelsInputBlack = {8, 0, 0, 0}, u.levelsGamma = {1.1f, 1, 1, 0.8f}, u.levelsOutputWhite = {250, 255, 255, 255};
    u.colorBalanceMidtones = {10, -5, 8, 0}, u.colorBalanceShadows = {-4, 6, 0, 0};
    u.colorBalanceHighlights = {0, 3, -7, 0};
    u.cm.blackWhiteMix = 0.3f;
    u.skinProtection = {1, 60, 28, 0};
    return u;
}

// The variations that change a stage's branches: dehaze both ways, saturation
// down (no gamut hold), luminance preserved, black and white at full strength,
// skin limited to faces.
std::vector<std::pair<std::string, qx::base::BaseStagePlan>> plans() {
    std::vector<std::pair<std::string, qx::base::BaseStagePlan>> out;
    out.emplace_back("every stage", qx::base::makeBaseStagePlan(everyStage(), 0.6f));
    QXUniforms u = everyStage();
    u.dehaze = -40, u.saturation = -30, u.vibrance = -20, u.colorBalancePreserveLuminosity = 1;
    u.contrast = -25, u.highlights = 35, u.shadows = -20, u.exposure = -1.5f;
    u.cm.blackWhiteMix = 1;
    u.skinFaceOnly = 1;
    out.emplace_back("the other way", qx::base::makeBaseStagePlan(u, 0.9f));
    return out;
}

// Colours over every region of each stage, then the edge values in each channel.
std::vector<Colour> colours() {
    const double levels[] = {-0.6, -0.01, -0.0, 0.0, 1e-4, 0.004, 0.03, 0.18, 0.42, 0.77, 1.0, 1.6, 30};
    std::vector<Colour> out;
    for (double r : levels)
        for (double g : levels)
            for (double b : {0.0, 0.05, 0.5, 0.95, 1.3, -0.2}) out.push_back({r, g, b});
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), INFINITY, -INFINITY};
    for (double s : specials)
        for (int c = 0; c < 3; ++c) {
            Colour v = {0.3, 0.6, 0.1};
            v[c] = s;
            out.push_back(v);
        }
    return out;
}

// One lane result against the plain one: where the plain result is no finite
// float, the lane's is no finite float either (NaN or an infinity); elsewhere it
// lies within the tolerance.
::testing::AssertionResult near(double plain, float lane) {
    const float expected = float(plain);
    if (!std::isfinite(expected)) {
        if (!std::isfinite(lane)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "plain " << plain << ", lane " << lane;
    }
    const double bound = kLaneTolerance * std::max(std::fabs(plain), kToleranceFloor);
    if (std::isfinite(lane) && std::fabs(double(lane) - plain) <= bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "plain " << plain << ", lane " << lane << " (bound " << bound << ")";
}

// The lanes' stages first..last on `in`, eight colours at a time, and the scalar
// lanes on each; the lift and haze and the skin reference as the plain stages take them.
struct LaneRun {
    std::vector<std::array<float, 3>> wide, scalar;
};
LaneRun runLanes(const qx::base::BaseStagePlan& plan, int first, int last, const std::vector<Colour>& in,
                 float gain, float haze, const std::vector<Colour>* reference, float face) {
    LaneRun out;
    out.wide.resize(in.size());
    out.scalar.resize(in.size());
    for (std::size_t at = 0; at < in.size(); at += 8) {
        f32x8 r{}, g{}, b{}, ref[3] = {};
        for (std::size_t i = 0; i < 8 && at + i < in.size(); ++i) {
            r[i] = float(in[at + i][0]), g[i] = float(in[at + i][1]), b[i] = float(in[at + i][2]);
            if (reference)
                for (int c = 0; c < 3; ++c) ref[c][i] = float((*reference)[at + i][c]);
        }
        const qx::base::LocalSample<f32x8> sample{f32x8{} + gain, f32x8{} + haze};
        const f32x8 faces = f32x8{} + face;
        qx::base::applyStages<f32x8>(plan, first, last, &sample, reference ? ref : nullptr, faces, false, r, g, b);
        for (std::size_t i = 0; i < 8 && at + i < in.size(); ++i) out.wide[at + i] = {r[i], g[i], b[i]};
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
        float r = float(in[i][0]), g = float(in[i][1]), b = float(in[i][2]);
        float ref[3] = {};
        if (reference)
            for (int c = 0; c < 3; ++c) ref[c] = float((*reference)[i][c]);
        const qx::base::LocalSample<float> sample{gain, haze};
        qx::base::applyStages<float>(plan, first, last, &sample, reference ? ref : nullptr, face, false, r, g, b);
        out.scalar[i] = {r, g, b};
    }
    return out;
}

// Each arithmetic stage alone, then the whole chain 2..11, under each plan: the
// 8-wide and scalar lanes within the tolerance of the plain statement.
TEST(QXBaseStageReference, FastLanesKeepToThePlainStages) {
    const std::vector<Colour> in = colours();
    // Inputs as the lanes read them (floats): the plain stages start from the same values.
    std::vector<Colour> asFloats;
    for (const Colour& c : in) asFloats.push_back({double(float(c[0])), double(float(c[1])), double(float(c[2]))});
    const QXBaseStage arithmetic[] = {QXBaseStage::tone,    QXBaseStage::curves,     QXBaseStage::levels,
                                      QXBaseStage::balance, QXBaseStage::chroma,     QXBaseStage::blackWhite,
                                      QXBaseStage::skin};
    std::vector<std::pair<int, int>> ranges;
    for (QXBaseStage s : arithmetic) ranges.push_back({QXStageIndex(s), QXStageIndex(s)});
    ranges.push_back({QXStageIndex(QXBaseStage::tone), QXStageIndex(QXBaseStage::skin)});
    for (const auto& [name, plan] : plans()) {
        // The local contrast's values at one pixel: its gain and haze from the plain statement.
        const float gain = float(qx::reference::localGain(plan.local, 0.4, 0.37, 0.45, 0.3, 0.5, 0.1, 0.9));
        const float haze = float(qx::reference::localHaze(plan.local, 0.3));
        const float face = 0.7f;
        for (const auto& [first, last] : ranges) {
            for (const bool withReference : {false, true}) {
                if (withReference && last != QXStageIndex(QXBaseStage::skin)) continue;
                // A skin reference of its own: the colours in another order.
                std::vector<Colour> reference(asFloats.rbegin(), asFloats.rend());
                const LaneRun lanes = runLanes(plan, first, last, in, gain, haze, withReference ? &reference : nullptr,
                                               face);
                qx::reference::StageInputs inputs;
                inputs.gain = gain, inputs.haze = haze, inputs.face = face;
                for (std::size_t i = 0; i < in.size(); ++i) {
                    inputs.skinReference = withReference ? &reference[i] : nullptr;
                    const Colour plain = qx::reference::stages(plan, first, last, inputs, asFloats[i]);
                    for (int c = 0; c < 3; ++c) {
                        SCOPED_TRACE(name + ", stages " + std::to_string(first) + ".." + std::to_string(last) +
                                     ", colour " + std::to_string(i) + " (" + std::to_string(asFloats[i][0]) + ", " +
                                     std::to_string(asFloats[i][1]) + ", " + std::to_string(asFloats[i][2]) +
                                     "), channel " + std::to_string(c));
                        ASSERT_TRUE(near(plain[c], lanes.wide[i][c]));
                        ASSERT_TRUE(near(plain[c], lanes.scalar[i][c]));
                    }
                }
            }
        }
    }
}

// The local-contrast planes' gain and haze value, lane against plain, over
// luminances, blurs, channel ranges and dark channels in and out of 0..1 (NaN
// included), with blurs of fractional radii.
TEST(QXBaseStageReference, LocalGainAndHazeKeepToThePlainStatement) {
    const double values[] = {-0.3, 0.0, 0.02, 0.2, 0.5, 0.8, 1.0, 1.4, std::numeric_limits<double>::quiet_NaN()};
    qx::base::LocalRadii radii;
    radii.textureFraction = 0.25f, radii.clarityFraction = 0.5f;
    for (const auto& [name, plan] : plans()) {
        for (double l : values)
            for (double d : values) {
                SCOPED_TRACE(name + ", luma " + std::to_string(l) + ", dark " + std::to_string(d));
                // The boxes either side of each fractional radius, and the blur they make.
                const float blurs[qx::base::kLocalBlurs] = {float(l) * 0.9f, float(l) * 0.8f, float(l) * 1.1f,
                                                            float(l) * 1.3f};
                const double texture = double(blurs[0]) + (double(blurs[1]) - double(blurs[0])) * 0.25;
                const double clarity = double(blurs[2]) + (double(blurs[3]) - double(blurs[2])) * 0.5;
                // The pixel's own range around its luminance, the range around it a little wider.
                const float ownLow = float(l) * 0.8f, ownHigh = float(l) * 1.2f;
                const float nearLow = float(l) * 0.7f, nearHigh = float(l) * 1.25f;
                float gain, haze;
                qx::base::localGain(plan.local, radii, float(l), blurs, ownLow, ownHigh, nearLow, nearHigh, gain);
                qx::base::localHaze(plan.local, float(d), haze);
                EXPECT_TRUE(near(qx::reference::localGain(plan.local, float(l), texture, clarity, ownLow, ownHigh,
                                                          nearLow, nearHigh),
                                 gain));
                EXPECT_TRUE(near(qx::reference::localHaze(plan.local, float(d)), haze));
            }
    }
}

// The plain statement itself against published values: OKLab of the sRGB
// primaries' white and red (Ottosson's table), and the display coding's round trip.
TEST(QXBaseStageReference, PlainStatementKeepsPublishedValues) {
    const Colour white = qx::reference::linearToOKLab({1, 1, 1});
    EXPECT_NEAR(white[0], 1.0, 1e-4);
    EXPECT_NEAR(white[1], 0.0, 1e-4);
    EXPECT_NEAR(white[2], 0.0, 1e-4);
    const Colour red = qx::reference::linearToOKLab({1, 0, 0});
    EXPECT_NEAR(red[0], 0.627955, 1e-5);
    EXPECT_NEAR(red[1], 0.224863, 1e-5);
    EXPECT_NEAR(red[2], 0.125846, 1e-5);
    for (double v : {-0.7, 0.0, 0.18, 1.0, 3.5}) {
        EXPECT_NEAR(qx::reference::encode(qx::reference::decode(v)), v, 1e-12);
        const Colour back = qx::reference::okLabToLinear(qx::reference::linearToOKLab({v, 0.2, 0.4}));
        EXPECT_NEAR(back[0], v, 1e-6);
    }
}

}  // namespace
