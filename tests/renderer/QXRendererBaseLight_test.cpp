// SPDX-License-Identifier: Apache-2.0
// The base stages on the host's linear light: the pass takes the host's values
// into its stages' code values and back, so that each control does what its name
// says on a linear frame. Exposure doubles light per stop (in every colour
// management mode alike), contrast pivots at linear mid grey without a step,
// saturation scales OKLab chroma with the hue kept, the S-Log3 camera input LUT
// puts S-Log3 mid grey where OpenColorIO's built-in transform puts it, and what
// no stage moves comes back bit for bit.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "colormanagement/QXCMConfig.h"
#include "effect/QXColorTables.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXBaseStagePlans.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXBaseStageReference.h"

#include "QXCameraInputs.h"
#include "QXManagedFrames.h"

namespace qxlight {

namespace OCIO = OCIO_NAMESPACE;
using mtl::PixelFormat;

class QXRendererBaseLight : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        QXDefaultUniforms(&m_uniforms);
        m_uniforms.cm.configured = -1.0f;
        m_uniforms.skinProtection.x = 0.0f;  // the controls alone
    }

    // Straight RGB colours (alpha 1) through the unmanaged entry, on a float frame one row high.
    std::vector<float> grade(const std::vector<float>& rgb, const QXUniforms& u,
                             const ns::Value& paths = ns::Value(ns::Dictionary{})) {
        const std::size_t w = rgb.size() / 3;
        std::vector<float> rgba;
        for (std::size_t i = 0; i < w; ++i) rgba.insert(rgba.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 1.0f});
        auto in = qx::testing::makeFrameTexture(w, 1, PixelFormat::RGBA32Float);
        auto out = qx::testing::makeFrameTexture(w, 1, PixelFormat::RGBA32Float);
        in->replaceRegion(mtl::Region::make2D(0, 0, w, 1), 0, rgba.data(), w * 16);
        QXExportTile source(in, in->device()->registryID()), destination(out, in->device()->registryID());
        source.setBounds(fx::Rect{0, 0, std::int32_t(w), 1}, fx::kImageOriginTopLeft);
        destination.setBounds(fx::Rect{0, 0, std::int32_t(w), 1}, fx::kImageOriginTopLeft);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderSource(source, destination, u, paths, ns::Value::data(ns::Bytes{}), ns::Value(),
                                            &error))
            << error.localizedDescription;
        std::vector<float> got(w * 4);
        out->getBytes(got.data(), w * 16, mtl::Region::make2D(0, 0, w, 1), 0);
        std::vector<float> result;
        for (std::size_t i = 0; i < w; ++i) result.insert(result.end(), {got[4 * i], got[4 * i + 1], got[4 * i + 2]});
        return result;
    }

    // Greys of linear light from 2^from to 2^to, `perStop` a stop.
    static std::vector<float> greyRamp(int from, int to, int perStop) {
        std::vector<float> rgb;
        for (int k = from * perStop; k <= to * perStop; ++k) {
            const float v = float(std::exp2(double(k) / perStop));
            rgb.insert(rgb.end(), {v, v, v});
        }
        return rgb;
    }

    QXRenderer m_renderer;
    QXUniforms m_uniforms;
};

TEST_F(QXRendererBaseLight, ExposureMultipliesLightByTwoToItsStops) {
    const std::vector<float> ramp = greyRamp(-10, 1, 8);
    for (const float stops : {1.0f, -1.0f, 2.5f, -4.0f}) {
        QXUniforms u = m_uniforms;
        u.exposure = stops;
        const std::vector<float> out = grade(ramp, u);
        const double factor = std::exp2(double(stops));
        for (std::size_t i = 0; i < ramp.size(); ++i)
            ASSERT_NEAR(out[i] / ramp[i], factor, 1e-3 * factor) << "exposure " << stops << " at " << ramp[i];
    }
}

// Contrast turns stops about linear 0.18 and keeps 0.18 itself; along a ramp of
// linear light from 2^-26 (deep below where the shaping gives way to a plain gain)
// to 4 in eighth stops and along a linear ramp, the output rises and no step is
// more than twice a neighbour's.
TEST_F(QXRendererBaseLight, ContrastPivotsAtLinearMidGreyWithoutSteps) {
    std::vector<float> linear;
    for (int k = 0; k <= 2048; ++k) linear.insert(linear.end(), 3, float(k) / 1024.0f);
    for (const float contrast : {30.0f, -30.0f}) {
        QXUniforms u = m_uniforms;
        u.contrast = contrast;
        const std::vector<float> grey = grade({0.18f, 0.18f, 0.18f}, u);
        EXPECT_NEAR(grey[0], 0.18f, 0.18f * 1e-5f) << "contrast " << contrast;
        for (const std::vector<float>& in : {linear, greyRamp(-26, 2, 8)}) {
            const std::vector<float> out = grade(in, u);
            std::vector<double> steps;
            for (std::size_t i = 3; i < out.size(); i += 3) steps.push_back(double(out[i]) - double(out[i - 3]));
            for (std::size_t i = 0; i < steps.size(); ++i) {
                ASSERT_GE(steps[i], 0.0) << "contrast " << contrast << " at " << in[3 * i];
                const double before = i > 0 ? steps[i - 1] : steps[i], after = i + 1 < steps.size() ? steps[i + 1] : steps[i];
                ASSERT_LE(steps[i], 2.0 * std::max(before, after) + 1e-12)
                    << "contrast " << contrast << " between " << in[3 * i] << " and " << in[3 * i + 3];
            }
        }
    }
}

// Saturation -20 and +20 on a chart of linear colours of every hue: OKLab chroma
// (the published matrices) scaled by 0.8 and 1.2 within 1 %, the hue within 0.5°.
TEST_F(QXRendererBaseLight, SaturationScalesOKLabChromaAndKeepsTheHue) {
    std::vector<float> chart;
    for (int h = 0; h < 24; ++h)
        for (const double level : {0.08, 0.2, 0.45}) {
            const double a = h * 2 * M_PI / 24;
            for (int c = 0; c < 3; ++c) chart.push_back(float(level * (1 + 0.45 * std::cos(a - c * 2 * M_PI / 3))));
        }
    for (const float saturation : {-20.0f, 20.0f}) {
        QXUniforms u = m_uniforms;
        u.saturation = saturation;
        const std::vector<float> out = grade(chart, u);
        const double factor = 1 + saturation / 100.0;
        for (std::size_t i = 0; i < chart.size(); i += 3) {
            const auto before = qx::reference::linearToOKLab({chart[i], chart[i + 1], chart[i + 2]});
            const auto after = qx::reference::linearToOKLab({out[i], out[i + 1], out[i + 2]});
            const double c0 = std::hypot(before[1], before[2]), c1 = std::hypot(after[1], after[2]);
            EXPECT_NEAR(c1 / c0, factor, 0.01 * factor) << "saturation " << saturation << " colour " << i / 3;
            double turn = std::atan2(after[2], after[1]) - std::atan2(before[2], before[1]);
            turn = std::remainder(turn, 2 * M_PI) * 180 / M_PI;
            EXPECT_LT(std::fabs(turn), 0.5) << "saturation " << saturation << " colour " << i / 3;
        }
    }
}

// The bundled S-Log3 / S-Gamut3.Cine input LUT on the host's light of S-Log3
// greys (the file's code values made linear with the sRGB curve, as the host and
// the managed carrier do): the graded light is the display light (BT.1886, the
// 2.4 power) of OpenColorIO's built-in S-Log3 transform through the ACES
// Rec.709 view, mid grey (code 420 / 1023) included, within 0.02 stops.
TEST_F(QXRendererBaseLight, SLog3InputLUTPutsMidGreyWhereItsTransformSays) {
    const float codes[] = {420.0f / 1023.0f, 0.3f, 0.5f, 0.6f};
    auto srgbDecode = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    std::vector<float> host;
    for (const float c : codes) host.insert(host.end(), 3, float(srgbDecode(c)));
    QXUniforms u = m_uniforms;
    u.inputSectionEnabled = 1.0f;
    u.inputProfile = 16.0f;  // "sony_slog3_sgamut3cine_to_rec709"
    u.preLUTStrength = 1.0f;
    const std::vector<float> out = grade(host, u);

    auto camera = OCIO::BuiltinTransform::Create();
    camera->setStyle("SONY_SLOG3-SGAMUT3.CINE_to_ACES2065-1");
    auto group = OCIO::GroupTransform::Create();
    group->appendTransform(camera);
    group->appendTransform(qxres::acesToRec709Display());  // the look and view the LUTs are made with
    const auto oracle = qxcm::detail::config()->getProcessor(group)->getDefaultCPUProcessor();
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        float display[3] = {codes[i], codes[i], codes[i]};
        oracle->applyRGB(display);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(std::log2(out[3 * i + c] / std::pow(double(display[c]), 2.4)), 0.0, 0.02)
                << "S-Log3 code " << codes[i] << " channel " << c;
    }
}

// A channel no stage moves comes back as the host gave it: a levels gamma on
// blue alone leaves red and green bit for bit, negatives, infinities and NaN
// among them, and a grade whose stages are all neutral is the identity.
TEST_F(QXRendererBaseLight, WhatNoStageMovesComesBackBitForBit) {
    std::vector<float> rgb;
    const float odd[] = {0.0f, -0.0f, 1e-30f, -0.02f, 0.18f, 1.0f, 37.5f, INFINITY, -INFINITY, NAN};
    for (const float r : odd)
        for (const float g : odd) rgb.insert(rgb.end(), {r, g, 0.3f});
    QXUniforms u = m_uniforms;
    u.levelsSectionEnabled = 1.0f;
    u.levelsGamma.w = 1.4f;  // blue's own row
    const std::vector<float> out = grade(rgb, u);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        EXPECT_EQ(std::memcmp(&out[i], &rgb[i], 2 * sizeof(float)), 0) << "pixel " << i / 3;
        EXPECT_NE(out[i + 2], rgb[i + 2]) << "pixel " << i / 3;
    }
    const std::vector<float> neutral = grade(rgb, m_uniforms);
    EXPECT_EQ(std::memcmp(neutral.data(), rgb.data(), rgb.size() * sizeof(float)), 0);
}

// The colour tables (white balance, HSL, grading) on linear greys from -0.02 to
// 8 and a chart with super-whites and negative channels: each pixel is the
// table's lookup at its code held to 0..1 plus what the hold took off
// (qx::reference::colourTable on the tables' own composition, in double), so
// that light beyond the lattice keeps its level and takes the change of the
// lattice's edge. Temperature +-1 moves grey 8 by no more stops than grey 1,
// temperature +-30 and the wheels leave grey 8 above 4, a change of the blues
// alone leaves every grey, and a negative channel stays negative where the
// stage moves it little or not at all.
TEST_F(QXRendererBaseLight, ColourTablesKeepLightOutsideTheirLattice) {
    const QXColorTablesLoad& load = QXColorTables::sharedTables();
    ASSERT_TRUE(load.tables) << load.message;
    const float greys[] = {-0.02f, 0.001f, 0.05f, 0.18f, 0.5f, 1.0f, 1.5f, 3.0f, 8.0f};
    constexpr std::size_t kGreys = std::size(greys), kGreyOne = 5, kGreyEight = 8;
    std::vector<float> rgb;
    for (const float v : greys) rgb.insert(rgb.end(), {v, v, v});
    for (const float v : {3.0f, 1.5f, 0.4f, 0.2f, 2.5f, 6.0f, -0.05f, 0.9f, 0.3f, 1.2f, -0.01f, 0.05f, 5.0f, 5.0f, 0.9f})
        rgb.push_back(v);
    const float none[8] = {}, blues[8] = {0, 0, 0, 0, 0, -100, 0, 0};
    // Midtones, shadows, highlights and global (hue, saturation, lightness), blending and balance.
    auto grading = [&](auto edit) {
        float v[14] = {};
        v[12] = m_uniforms.colorGradingBlending, v[13] = m_uniforms.colorGradingBalance;
        edit(v);
        return QXComposeGrading(*load.tables, v);
    };
    struct Case {
        const char* name;
        std::function<void(QXUniforms&)> edit;
        std::vector<float> lattice;
        enum { plain, fewerStops, keepsHalf, greysStay } check;
        bool keepsNegatives;
    };
    auto temperature = [&](float t) {
        return [t](QXUniforms& u) { u.temperatureEnabled = 1, u.temperature = t; };
    };
    const Case cases[] = {
        {"temperature +1", temperature(1), QXComposeWhiteBalance(*load.tables, 1, 0), Case::fewerStops, true},
        {"temperature -1", temperature(-1), QXComposeWhiteBalance(*load.tables, -1, 0), Case::fewerStops, true},
        {"temperature +30", temperature(30), QXComposeWhiteBalance(*load.tables, 30, 0), Case::keepsHalf, false},
        {"temperature -30", temperature(-30), QXComposeWhiteBalance(*load.tables, -30, 0), Case::keepsHalf, false},
        {"HSL blue saturation -100", [](QXUniforms& u) { u.hslSectionEnabled = 1, u.hslSatB.y = -100; },
         QXComposeHSL(*load.tables, none, blues, none), Case::greysStay, true},
        {"highlights wheel 40, 60",
         [](QXUniforms& u) { u.colorGradingSectionEnabled = 1, u.colorGradingHueSatB = {40, 60, 0, 0}; },
         grading([](float* v) { v[6] = 40, v[7] = 60; }), Case::keepsHalf, true},
        {"shadows wheel 220, 60",
         [](QXUniforms& u) { u.colorGradingSectionEnabled = 1, u.colorGradingHueSatA = {0, 0, 220, 60}; },
         grading([](float* v) { v[3] = 220, v[4] = 60; }), Case::keepsHalf, false},
        {"global lightness +50", [](QXUniforms& u) { u.colorGradingSectionEnabled = 1, u.colorGradingGlobal.z = 50; },
         grading([](float* v) { v[11] = 50; }), Case::keepsHalf, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QXUniforms u = m_uniforms;
        c.edit(u);
        const std::vector<float> out = grade(rgb, u);
        for (std::size_t i = 0; i < rgb.size(); i += 3) {
            const qx::reference::Colour code = {qx::reference::encode(rgb[i]), qx::reference::encode(rgb[i + 1]),
                                                qx::reference::encode(rgb[i + 2])};
            const qx::reference::Colour looked = qx::reference::colourTable(c.lattice, code);
            for (int ch = 0; ch < 3; ++ch) {
                const double want = qx::reference::decode(looked[std::size_t(ch)]);
                EXPECT_NEAR(out[i + std::size_t(ch)], want, 3e-5 * std::max(1.0, std::fabs(want)))
                    << "pixel " << i / 3 << " channel " << ch << " from " << rgb[i + std::size_t(ch)];
                if (c.keepsNegatives && rgb[i + std::size_t(ch)] < 0.0f) {
                    EXPECT_LT(out[i + std::size_t(ch)], 0.0f) << "pixel " << i / 3 << " channel " << ch;
                }
            }
        }
        for (int ch = 0; ch < 3; ++ch) {
            const double one = out[3 * kGreyOne + std::size_t(ch)], eight = out[3 * kGreyEight + std::size_t(ch)];
            if (c.check == Case::fewerStops) {
                EXPECT_LE(std::fabs(std::log2(eight / 8.0)), std::fabs(std::log2(one)) + 1e-6) << "channel " << ch;
            }
            if (c.check == Case::keepsHalf) {
                EXPECT_GT(eight, 4.0) << "channel " << ch;
            }
        }
        if (c.check != Case::greysStay) continue;
        for (std::size_t g = 0; g < kGreys; ++g)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(qx::reference::encode(out[3 * g + std::size_t(ch)]), qx::reference::encode(greys[g]), 1.0 / 255)
                    << "grey " << greys[g] << " channel " << ch;
    }
}

// Saturation on a colour with an infinite or NaN channel keeps that channel in
// its place: the finite channels stay finite (as they came), whichever channel
// (red, green and blue, blue alone) is not finite.
TEST_F(QXRendererBaseLight, SaturationKeepsANonFiniteChannelInItsChannel) {
    const std::vector<float> rgb = {INFINITY, 0.2f, 0.3f, 0.2f,      NAN,  NAN,  0.4f, -INFINITY, 0.1f,
                                    0.3f,     0.2f, NAN,  0.6f,      0.1f, -INFINITY, 0.3f, 0.5f,  0.1f};
    constexpr std::size_t kFinite = 15;  // the last colour
    for (const float saturation : {-20.0f, 20.0f}) {
        QXUniforms u = m_uniforms;
        u.saturation = saturation;
        const std::vector<float> out = grade(rgb, u);
        for (std::size_t i = 0; i < kFinite; ++i) {
            if (std::isnan(rgb[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << "saturation " << saturation << " value " << i;
            } else {
                EXPECT_EQ(out[i], rgb[i]) << "saturation " << saturation << " value " << i;
            }
        }
        EXPECT_NE(out[kFinite], rgb[kFinite]) << "saturation " << saturation << ": a finite colour still moves";
    }
}

// Above code 1 a curve moves every value by its top end's move, so that a point
// below it never turns super-whites the other way: lowering the master point at
// 0.75 (white held) leaves 2 and 4 where they are, raising the one at 0.5 does
// not darken 4, and lowering the white point lowers them by as much as white;
// the pass follows the reference (in double) on a ramp through 1 to 8.
TEST_F(QXRendererBaseLight, CurvesAboveOneMoveWithTheirTopEnd) {
    std::vector<float> ramp;
    for (const float v : {0.5f, 0.9f, 0.999f, 1.0f, 1.001f, 1.5f, 2.0f, 4.0f, 8.0f}) ramp.insert(ramp.end(), 3, v);
    struct Case {
        const char* name;
        float darks, lights, highlights;
    };
    const Case cases[] = {{"0.75 lowered by 10", 0, -10, 0},
                          {"0.5 raised by 10", 10, 0, 0},
                          {"white lowered by 20 and 0.5 raised by 10", 10, 0, -20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QXUniforms u = m_uniforms;
        u.curveSectionEnabled = 1;
        u.curveX = {0.25f, 0.5f, 0.75f, 1.0f};
        u.curveExtraX = {-1, -1, -1, -1};
        u.curveShadows = 0, u.curveDarks = c.darks, u.curveLights = c.lights, u.curveHighlights = c.highlights;
        const std::vector<float> out = grade(ramp, u);
        const qx::base::CurvesPlan plan = qx::base::makeCurvesPlan(u);
        const double top = double(c.highlights) / 100;  // the white point's move, in code
        for (std::size_t i = 0; i < ramp.size(); i += 3) {
            const double code = qx::reference::encode(ramp[i]);
            const double want = qx::reference::decode(qx::reference::curve(plan.master, code));
            EXPECT_NEAR(out[i], want, 2e-5 * std::max(1.0, want)) << "at " << ramp[i];
            if (ramp[i] < 1.0f) continue;
            EXPECT_NEAR(qx::reference::encode(out[i]), code + top, 1e-5) << "at " << ramp[i];
            if (top == 0) {
                EXPECT_EQ(out[i], ramp[i]) << "at " << ramp[i];
            }
        }
        // Continuous at 1: 0.999, 1 and 1.001 within a step of a smooth curve.
        EXPECT_NEAR(out[3 * 4], out[3 * 3], 0.005) << "just above 1";
        EXPECT_NEAR(out[3 * 2], out[3 * 3], 0.005) << "just below 1";
    }
}

// The same preset gives the same exposure factor in every mode: unmanaged, the
// primary path's finishing render (mode 4, in linear Rec.709) and the unified
// path's linear gain (mode 5), each against the same mode without exposure.
TEST_F(QXRendererBaseLight, ExposureFactorIsTheSameInEveryMode) {
    QXUniforms managed = qx::testing::neutralPrimaryUniforms();
    managed.skinProtection.x = 0.0f;
    managed.cm.outputEnabled = 1;
    managed.cm.outputGamut = 22, managed.cm.outputTransfer = 1002;  // Rec.709 Gamma 2.4
    struct Mode {
        const char* name;
        ns::Value state;
        QXUniforms uniforms;
    };
    const Mode modes[] = {{"unmanaged", ns::Value(), m_uniforms},
                          {"mode 4", QXPrimaryColorDefaults(), managed},
                          {"mode 5", QXUnifiedColorDefaults(), managed}};
    for (const Mode& mode : modes) {
        auto run = [&](float exposure) {
            qx::testing::ManagedFrame tiles(mtl::CreateSystemDefaultDevice()->registryID());
            QXUniforms u = mode.uniforms;
            u.exposure = exposure;
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderSource(tiles.source, tiles.destination, u, ns::Value(ns::Dictionary{}),
                                                ns::Value::data(ns::Bytes{}), QXInitialToolDocument(), mode.state, 0,
                                                &error))
                << mode.name << ": " << error.localizedDescription;
            return tiles.result();
        };
        const std::vector<std::uint16_t> plain = run(0.0f), exposed = run(1.0f);
        int compared = 0;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            const float before = mtl::floatFromHalf(plain[i]), after = mtl::floatFromHalf(exposed[i]);
            if (i % 4 == 3 || !(before > 0.01f && before < 0.4f)) continue;
            ++compared;
            ASSERT_NEAR(after / before, 2.0, 2e-3 * 2.0) << mode.name << " value " << i;
        }
        EXPECT_GT(compared, 500) << mode.name;
    }
}

}  // namespace qxlight
