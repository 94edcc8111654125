// SPDX-License-Identifier: Apache-2.0
// Transforms on the CPU: the configuration against the makers' published curves,
// output transforms against OpenColorIO's built-ins chained independently here, the
// ACEScc curve edges, alpha handling, non-finite scrubbing and block boundaries.
#include "colormanagement/QXColorTransform.h"

#include "colormanagement/QXCMConfig.h"
#include "colormanagement/QXColorTransformImpl.h"
#include "colormanagement/QXColorSpaces.h"
#include "colorsync/CGColorMath.h"
#include "ColorManagementTestSupport.h"
#include "QXTestSupport.h"

#include <OpenColorIO/OpenColorIO.h>
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using qxtest::kNaN;
using qxtest::kInf;
using qxtest::kKeyPrefix;
using qxtest::messageOf;
namespace OCIO = OCIO_NAMESPACE;
using qxcm::Alpha;
using qxcm::Output;
using qxcm::Space;
using qxcm::Transform;


QXCompositeRGBA grey(float v) { return {v, v, v, 1.0f}; }

QXCompositeRGBA applied(const Transform& t, QXCompositeRGBA p, Alpha alpha = Alpha::Straight) {
    t.apply(std::span<QXCompositeRGBA>(&p, 1), alpha);
    return p;
}

// 18% grey (scene-linear ACEScg) in each log encoding, from the makers' formulas.
struct GreyCase {
    Space space;
    double code;         // the maker's formula at 0.18
    double published;    // the 18% grey code value the maker or standard publishes
    const char* source;
};

double log10d(double v) { return std::log10(v); }

std::vector<GreyCase> greyCases() {
    const double x = 0.18;
    // ARRI LogC4: a, b, c as ARRI publishes them for LogC4.
    const double a4 = (std::ldexp(1.0, 18) - 16.0) / 117.45, b4 = (1023.0 - 95.0) / 1023.0, c4 = 95.0 / 1023.0;
    return {
        {Space::ACEScct, (std::log2(x) + 9.72) / 17.52, 0.4135884, "ACEScct (S-2016-001)"},
        {Space::ACEScc, (std::log2(x) + 9.72) / 17.52, 0.4135884, "ACEScc (S-2014-003)"},
        {Space::SLog3SGamut3, 420.0 / 1023.0, 0.4105572, "S-Log3: 18% at code 420 of 1023"},
        {Space::SLog3SGamut3Cine, 420.0 / 1023.0, 0.4105572, "S-Log3"},
        {Space::SLog3VeniceSGamut3, 420.0 / 1023.0, 0.4105572, "S-Log3"},
        {Space::SLog3VeniceSGamut3Cine, 420.0 / 1023.0, 0.4105572, "S-Log3"},
        {Space::ARRILogC3EI800, 0.247190 * log10d(5.555556 * x + 0.052272) + 0.385537, 0.3910068, "LogC3 EI800"},
        {Space::ARRILogC4, (std::log2(a4 * x + 64.0) - 6.0) / 14.0 * b4 + c4, 0.2783958, "LogC4"},
        {Space::VLogVGamut, 0.241514 * log10d(x + 0.00873) + 0.598206, 0.4233114, "V-Log"},
        {Space::Log3G10REDWideGamutRGB, 0.224282 * log10d((x + 0.01) * 155.975327 + 1.0), 1.0 / 3.0,
         "Log3G10: 18% at one third"},
        {Space::BMDFilmWideGamutGen5, 0.08692876065491224 * std::log(x + 0.005494072432257808) + 0.5300133392291939,
         0.3835616, "Blackmagic Film Gen 5"},
        {Space::DaVinciIntermediateWideGamut, (std::log2(x + 0.0075) + 7.0) * 0.07329248,
         0.3360433, "DaVinci Intermediate"},
        {Space::AppleLog, 0.08550479 * std::log2(x + 0.00964052) + 0.69336945, 0.4882725, "Apple Log"},
        // Canon Log 2 / 3 take reflection / 0.9; the code value is Canon's normalised
        // output as it stands (39.2% and 34.3% for 18% grey in Canon's tables).
        {Space::CanonLog2CinemaGamutD55, 0.24136077 * log10d(x / 0.9 * 87.09937546 + 1.0) + 0.092864125,
         0.3982547, "Canon Log 2"},
        {Space::CanonLog3CinemaGamutD55, 0.36726845 * log10d(x / 0.9 * 14.98325 + 1.0) + 0.12240537,
         0.3433894, "Canon Log 3"},
    };
}

TEST(QXColorTransform, EighteenPercentGreyMatchesPublishedCurves) {
    for (const GreyCase& c : greyCases()) {
        // The formula as written here against the figure published with it, so a
        // wrong digit in a constant shows up.
        EXPECT_NEAR(c.code, c.published, 1e-6) << c.source;
        const Transform encode = Transform::convert(Space::ACEScg, c.space);
        const QXCompositeRGBA code = applied(encode, grey(0.18f));
        for (float v : {code.r, code.g, code.b}) EXPECT_NEAR(v, c.code, 2e-4) << c.source;
        const QXCompositeRGBA back = applied(Transform::convert(c.space, Space::ACEScg), code);
        for (float v : {back.r, back.g, back.b}) EXPECT_NEAR(v, 0.18, 2e-4) << c.source;
    }
}



TEST(QXColorTransform, KeysStagesAndFlags) {
    const Transform same = Transform::convert(Space::SRGB, Space::SRGB);
    EXPECT_TRUE(same.isIdentity());
    EXPECT_EQ(same.key(), kKeyPrefix + "identity");
    EXPECT_TRUE(same.impl().processors.empty());

    const Transform fromCC = Transform::convert(Space::ACEScc, Space::ACEScg);
    EXPECT_EQ(fromCC.key(), kKeyPrefix + "space:3:2");
    EXPECT_TRUE(fromCC.impl().acesccInput);
    EXPECT_FALSE(fromCC.impl().acesccOutput);
    EXPECT_FALSE(fromCC.isIdentity());
    ASSERT_EQ(fromCC.impl().cpuProcessors.size(), 2u);
    for (const auto& cpu : fromCC.impl().cpuProcessors) EXPECT_TRUE(cpu->isNoOp());
    // Only the ACEScc decode acts.
    const QXCompositeRGBA decoded = applied(fromCC, {0.5f, 0.0f, -0.4f, 1.0f});
    EXPECT_EQ(decoded.r, qxcm::acesccDecode(0.5f));
    EXPECT_EQ(decoded.g, qxcm::acesccDecode(0.0f));
    EXPECT_EQ(decoded.b, qxcm::acesccDecode(-0.4f));

    const Transform toCCT = Transform::convert(Space::ACEScg, Space::ACEScct);
    ASSERT_EQ(toCCT.impl().processors.size(), 2u);
    EXPECT_TRUE(toCCT.impl().cpuProcessors[0]->isNoOp());
    EXPECT_FALSE(toCCT.impl().cpuProcessors[1]->isNoOp());

    EXPECT_EQ(messageOf<std::invalid_argument>([] { Transform::display(Space::ACEScg, static_cast<Output>(11), false); }),
              "Unknown output transform ID");
    EXPECT_EQ(messageOf<std::invalid_argument>([] { Transform::convert(static_cast<Space>(99), Space::ACEScg); }),
              "Unknown color space ID");
    const Transform out = Transform::display(Space::ACEScc, Output::Rec709, true);
    EXPECT_EQ(out.key(), kKeyPrefix + "display:3:1:1");
    EXPECT_TRUE(out.impl().acesccInput);
    EXPECT_EQ(Transform::display(Space::ACEScct, Output::P3D65Cinema, false).key(), kKeyPrefix + "display:4:10:0");
}

// The output transforms, rebuilt here from OpenColorIO's built-ins without the
// configuration, so that a wrong wiring (display, view, look or reference) shows.
struct OutputChain {
    Output output;
    const char* view;     // built-in ACES output style
    const char* display;  // built-in display style, or null for Display P3
};

const OutputChain kChains[] = {
    {Output::Rec709, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0",
     "DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709"},
    {Output::SRGB, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0", "DISPLAY - CIE-XYZ-D65_to_sRGB"},
    {Output::DisplayP3, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0", nullptr},
    {Output::Rec709D60Sim, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO-D60sim-D65_1.0",
     "DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709"},
    {Output::Rec2020SDR, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0",
     "DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.2020"},
    {Output::Rec2020PQ1000, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - HDR-VIDEO-1000nit-15nit-REC2020lim_1.1",
     "DISPLAY - CIE-XYZ-D65_to_REC.2100-PQ"},
    {Output::Rec2020HLG1000, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - HDR-VIDEO-1000nit-15nit-REC2020lim_1.1",
     "DISPLAY - CIE-XYZ-D65_to_REC.2100-HLG-1000nit"},
    {Output::P3D60Cinema, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-CINEMA_1.0",
     "DISPLAY - CIE-XYZ-D65_to_G2.6-P3-D60-BFD"},
    {Output::P3DCICinema, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-CINEMA-D60sim-DCI_1.0",
     "DISPLAY - CIE-XYZ-D65_to_G2.6-P3-DCI-BFD"},
    {Output::P3D65Cinema, "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-CINEMA_1.0",
     "DISPLAY - CIE-XYZ-D65_to_G2.6-P3-D65"},
};

OCIO::TransformRcPtr builtin(const char* style) {
    auto t = OCIO::BuiltinTransform::Create();
    t->setStyle(style);
    return t;
}

float srgbEncode(double v) { return static_cast<float>(v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055); }

std::vector<QXCompositeRGBA> referenceOutput(const OutputChain& chain, bool compression, std::vector<QXCompositeRGBA> px) {
    auto group = OCIO::GroupTransform::Create();
    group->appendTransform(builtin("ACEScg_to_ACES2065-1"));
    if (compression) group->appendTransform(builtin("ACES-LMT - ACES 1.3 Reference Gamut Compression"));
    group->appendTransform(builtin(chain.view));
    if (chain.display) group->appendTransform(builtin(chain.display));
    auto cpu = OCIO::Config::CreateRaw()->getProcessor(group)->getDefaultCPUProcessor();
    OCIO::PackedImageDesc desc(px.data(), static_cast<long>(px.size()), 1, 4);
    cpu->apply(desc);
    if (!chain.display) {
        // XYZ (D65) to Display P3 (published matrix), sRGB curve mirrored at 0.
        const double m[9] = {2.4934969, -0.9313836, -0.4027108, -0.8294890, 1.7626641,
                             0.0236247, 0.0358458,  -0.0761724, 0.9568845};
        for (auto& p : px) {
            const double x = p.r, y = p.g, z = p.b;
            const double rgb[3] = {m[0] * x + m[1] * y + m[2] * z, m[3] * x + m[4] * y + m[5] * z,
                                   m[6] * x + m[7] * y + m[8] * z};
            float* out[3] = {&p.r, &p.g, &p.b};
            for (int c = 0; c < 3; ++c) *out[c] = std::copysign(srgbEncode(std::fabs(rgb[c])), rgb[c]);
        }
    }
    return px;
}

TEST(QXColorTransform, OutputTransformsMatchOpenColorIOBuiltins) {
    const std::vector<QXCompositeRGBA> scene = {
        grey(0.0f), grey(0.18f), grey(1.0f), grey(8.0f),         {0.9f, 0.05f, 0.02f, 1.0f},
        {0.02f, 0.6f, 0.1f, 1.0f}, {0.05f, 0.03f, 0.7f, 1.0f}, {-0.02f, 0.3f, 0.5f, 1.0f},
    };
    for (const OutputChain& chain : kChains) {
        for (bool compression : {false, true}) {
            const auto expected = referenceOutput(chain, compression, scene);
            std::vector<QXCompositeRGBA> actual = scene;
            Transform::display(Space::ACEScg, chain.output, compression).apply(actual, Alpha::Straight);
            for (std::size_t i = 0; i < scene.size(); ++i) {
                EXPECT_NEAR(actual[i].r, expected[i].r, 2e-4) << static_cast<int>(chain.output) << " px " << i;
                EXPECT_NEAR(actual[i].g, expected[i].g, 2e-4) << static_cast<int>(chain.output) << " px " << i;
                EXPECT_NEAR(actual[i].b, expected[i].b, 2e-4) << static_cast<int>(chain.output) << " px " << i;
            }
        }
    }
}

// The display's light is its codes decoded: max(0, c)^gamma of the display
// transform's codes c, within float rounding of the power and its inverse
// (the codes carry that rounding: 2.4 x half a float step, and the decoding
// half a step more), for every output whose transform ends in a pure power;
// the others refuse.
TEST(QXColorTransform, DisplayLightIsTheDecodedDisplayCodes) {
    std::vector<QXCompositeRGBA> scene;
    for (int i = 0; i <= 4000; ++i) {
        const float v = -0.1f + 1.6f * float(i) / 4000.0f;  // ACEScct codes, black to far above white
        scene.push_back({v, v * 0.93f + 0.02f, 0.7f - v * 0.4f, 1.0f});
        scene.push_back({v, v, v, 1.0f});
    }
    const std::pair<Output, double> powers[] = {{Output::Rec709, 2.4},     {Output::Rec709D60Sim, 2.4},
                                                {Output::Rec2020SDR, 2.4}, {Output::P3D60Cinema, 2.6},
                                                {Output::P3D65Cinema, 2.6}};
    double worst = 0.0;
    for (const auto& [output, gamma] : powers) {
        for (bool compression : {false, true}) {
            std::vector<QXCompositeRGBA> codes = scene, light = scene;
            Transform::display(Space::ACEScct, output, compression).apply(codes, Alpha::Straight);
            const Transform t = Transform::displayLight(Space::ACEScct, output, compression, gamma);
            EXPECT_NE(t.key(), Transform::display(Space::ACEScct, output, compression).key());
            t.apply(light, Alpha::Straight);
            for (std::size_t i = 0; i < scene.size(); ++i) {
                const float c[3] = {codes[i].r, codes[i].g, codes[i].b}, l[3] = {light[i].r, light[i].g, light[i].b};
                for (int k = 0; k < 3; ++k) {
                    const double decoded = std::pow(std::max(double(c[k]), 0.0), gamma);
                    ASSERT_GE(l[k], 0.0f) << static_cast<int>(output) << " px " << i;
                    const double deviation = std::fabs(double(l[k]) - decoded) / std::max(decoded, 1e-6);
                    worst = std::max(worst, deviation);
                    ASSERT_LE(deviation, 1e-6) << static_cast<int>(output) << " px " << i << " channel " << k << ": "
                                               << l[k] << " against " << decoded;
                }
                EXPECT_EQ(light[i].a, 1.0f);
            }
        }
    }
    std::printf("display light: largest relative deviation %.3g\n", worst);
    for (Output output : {Output::SRGB, Output::DisplayP3, Output::Rec2020PQ1000, Output::Rec2020HLG1000,
                          Output::P3DCICinema}) {
        EXPECT_THROW(Transform::displayLight(Space::ACEScct, output, true, 2.4), std::invalid_argument)
            << static_cast<int>(output);
    }
    EXPECT_THROW(Transform::displayLight(Space::ACEScct, Output::Rec709, true, 2.6), std::invalid_argument);
}

// A neutral code value of every input space is neutral in ACEScg, and ACEScg's 18%
// grey is neutral in every input space: each space's matrix and white agree with the
// reference's white.
TEST(QXColorTransform, EveryInputSpaceKeepsGreyNeutral) {
    ASSERT_EQ(qxcm::spaces().size(), 21u);
    for (const qxcm::SpaceInfo& space : qxcm::spaces()) {
        const QXCompositeRGBA code = applied(Transform::convert(Space::ACEScg, space.id), grey(0.18f));
        EXPECT_NEAR(code.g, code.r, 1e-6) << space.colorSpace;
        EXPECT_NEAR(code.b, code.r, 1e-6) << space.colorSpace;
        const QXCompositeRGBA back = applied(Transform::convert(space.id, Space::ACEScg), grey(code.r));
        EXPECT_NEAR(back.g, back.r, 1e-6) << space.colorSpace;
        EXPECT_NEAR(back.b, back.r, 1e-6) << space.colorSpace;
        EXPECT_NEAR(back.r, 0.18, 2e-4) << space.colorSpace;
    }
}

// Camera primaries against the makers' published matrices, computed here from the
// published figures: ARRI's matrix to AP0; Blackmagic's matrices to XYZ, whose white
// is brought to D65 and on to AP0 through OpenColorIO's Bradford built-in. Code
// values come from the makers' curves at linear values above each curve's toe.
TEST(QXColorTransform, HandWrittenCameraSpacesFollowTheMakersPublishedMatrices) {
    const double a4 = (std::ldexp(1.0, 18) - 16.0) / 117.45, b4 = (1023.0 - 95.0) / 1023.0, c4 = 95.0 / 1023.0;
    struct Case {
        Space space;
        std::function<double(double)> encode;
        double matrix[9];
        bool toXYZ;
        cg::Chromaticity white;
    };
    const Case cases[] = {
        // ARRI's LogC4 curve document: AWG4 to AP0.
        {Space::ARRILogC4, [&](double x) { return (std::log2(a4 * x + 64.0) - 6.0) / 14.0 * b4 + c4; },
         {0.750957362824734131, 0.144422786709757084, 0.104619850465508965, 0.000821837079380207,
          1.007397584885003194, -0.008219421964383583, -0.000499952143533471, -0.000854177231436971,
          1.001354129374970370},
         false, cg::kD65},
        // "Blackmagic Generation 5 Color Science": Wide Gamut to XYZ, white (0.3127170, 0.3290312).
        {Space::BMDFilmWideGamutGen5,
         [](double x) { return 0.08692876065491224 * std::log(x + 0.005494072432257808) + 0.5300133392291939; },
         {0.606530, 0.220408, 0.123479, 0.267989, 0.832731, -0.100720, -0.029442, -0.086611, 1.204861}, true,
         cg::Chromaticity{0.3127170, 0.3290312}},
        // "DaVinci Resolve 17 Wide Gamut Intermediate": Wide Gamut to XYZ, D65.
        {Space::DaVinciIntermediateWideGamut, [](double x) { return (std::log2(x + 0.0075) + 7.0) * 0.07329248; },
         {0.70062239, 0.14877482, 0.10105872, 0.27411851, 0.87363190, -0.14775041, -0.09896291, -0.13789533,
          1.32591599},
         true, cg::kD65},
    };
    const double linear[][3] = {{0.8, 0.05, 0.02}, {0.03, 0.6, 0.04}, {0.02, 0.03, 0.7}, {0.18, 0.18, 0.18}};
    auto xyzToAP0 = OCIO::Config::CreateRaw()->getProcessor(builtin("UTILITY - ACES-AP0_to_CIE-XYZ-D65_BFD"),
                                                            OCIO::TRANSFORM_DIR_INVERSE)
                        ->getDefaultCPUProcessor();
    for (const Case& c : cases) {
        const cg::Matrix3 adapt = cg::bradford(cg::whiteXYZ(c.white), cg::whiteXYZ(cg::kD65));
        for (const auto& rgb : linear) {
            double out[3];
            for (int r = 0; r < 3; ++r) out[r] = c.matrix[3 * r] * rgb[0] + c.matrix[3 * r + 1] * rgb[1] + c.matrix[3 * r + 2] * rgb[2];
            float expected[3] = {float(out[0]), float(out[1]), float(out[2])};
            if (c.toXYZ) {
                const cg::Vector3 d65 = cg::multiply(adapt, cg::Vector3{out[0], out[1], out[2]});
                for (int i = 0; i < 3; ++i) expected[i] = float(d65[i]);
                xyzToAP0->applyRGB(expected);
            }
            QXCompositeRGBA code{float(c.encode(rgb[0])), float(c.encode(rgb[1])), float(c.encode(rgb[2])), 1.0f};
            const QXCompositeRGBA aces = applied(Transform::convert(c.space, Space::ACES2065_1), code);
            const float actual[3] = {aces.r, aces.g, aces.b};
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(actual[i], expected[i], 2e-5 + 1e-4 * std::fabs(expected[i]))
                    << static_cast<int>(c.space) << " (" << rgb[0] << ", " << rgb[1] << ", " << rgb[2] << ") channel " << i;
        }
    }
}

TEST(QXColorTransform, Rec2020ToRec709MatchesBT2087) {
    // ITU-R BT.2087 linear-light conversion matrix, Rec.2020 to Rec.709.
    const double m[3][3] = {{1.6605, -0.5876, -0.0728}, {-0.1246, 1.1329, -0.0083}, {-0.0182, -0.1006, 1.1187}};
    const Transform t = Transform::convert(Space::LinearRec2020, Space::LinearRec709);
    for (int c = 0; c < 3; ++c) {
        QXCompositeRGBA p{c == 0 ? 1.0f : 0.0f, c == 1 ? 1.0f : 0.0f, c == 2 ? 1.0f : 0.0f, 1.0f};
        p = applied(t, p);
        EXPECT_NEAR(p.r, m[0][c], 1e-3);
        EXPECT_NEAR(p.g, m[1][c], 1e-3);
        EXPECT_NEAR(p.b, m[2][c], 1e-3);
    }
}

TEST(QXColorTransform, EncodedRec709SpacesFollowTheirCurves) {
    const QXCompositeRGBA srgb = applied(Transform::convert(Space::LinearRec709, Space::SRGB), {0.0031308f, 0.18f, 1.0f, 1.0f});
    EXPECT_NEAR(srgb.r, 0.04045, 1e-5);
    EXPECT_NEAR(srgb.g, srgbEncode(0.18), 1e-5);
    EXPECT_NEAR(srgb.b, 1.0, 1e-5);
    const QXCompositeRGBA g22 = applied(Transform::convert(Space::LinearRec709, Space::Gamma22Rec709), grey(0.18f));
    EXPECT_NEAR(g22.r, std::pow(0.18, 1 / 2.2), 1e-5);
}

TEST(QXColorTransform, AcesccCurveEdges) {
    const float kBreak = -0.30136988f;
    ASSERT_EQ(kBreak, static_cast<float>((9.72 - 15.0) / 17.52));
    const float below = std::nextafter(kBreak, -1.0f);
    EXPECT_FLOAT_EQ(qxcm::acesccDecode(below),
                    static_cast<float>((std::exp2(17.52 * double(below) - 9.72) - std::exp2(-16.0)) * 2.0));
    EXPECT_FLOAT_EQ(qxcm::acesccDecode(kBreak), static_cast<float>(std::exp2(17.52 * double(kBreak) - 9.72)));
    const float top = static_cast<float>((std::log2(65504.0) + 9.72) / 17.52);
    EXPECT_EQ(qxcm::acesccDecode(std::nextafter(top, 2.0f)), 65504.0f);
    EXPECT_EQ(qxcm::acesccDecode(2.0f), 65504.0f);

    EXPECT_EQ(qxcm::acesccEncode(0.0f), -0.35844749f);
    EXPECT_EQ(qxcm::acesccEncode(-3.0f), -0.35844749f);
    const float knee = std::ldexp(1.0f, -15);
    EXPECT_FLOAT_EQ(qxcm::acesccEncode(knee), static_cast<float>((-15.0 + 9.72) / 17.52));
    const float under = std::nextafter(knee, 0.0f);
    EXPECT_FLOAT_EQ(qxcm::acesccEncode(under),
                    static_cast<float>((std::log2(std::exp2(-16.0) + double(under) * 0.5) + 9.72) / 17.52));
    // ACEScc round trip through the program's own curve.
    const QXCompositeRGBA cc = applied(Transform::convert(Space::ACEScg, Space::ACEScc), grey(0.18f));
    EXPECT_NEAR(cc.r, 0.4135884, 1e-6);
    EXPECT_NEAR(applied(Transform::convert(Space::ACEScc, Space::ACEScg), cc).r, 0.18, 1e-6);
}

TEST(QXColorTransform, AlphaAndNonFiniteValues) {
    EXPECT_EQ(messageOf<std::invalid_argument>([] {
                  QXCompositeRGBA p = grey(0.5f);
                  Transform::identity().apply(std::span<QXCompositeRGBA>(&p, 1), static_cast<Alpha>(2));
              }),
              "Unknown alpha representation");

    const QXCompositeRGBA odd{kNaN, kInf, -kInf, kNaN};
    const QXCompositeRGBA same = applied(Transform::identity(), odd);
    EXPECT_TRUE(std::isnan(same.r));
    EXPECT_EQ(same.g, kInf);
    EXPECT_TRUE(std::isnan(same.a));

    const Transform t = Transform::convert(Space::ACEScg, Space::SLog3SGamut3Cine);
    const Transform toLinear = Transform::convert(Space::ACEScct, Space::ACEScg);
    for (Alpha alpha : {Alpha::Straight, Alpha::Premultiplied}) {
        const QXCompositeRGBA scrubbed = applied(toLinear, odd, alpha);
        EXPECT_EQ(scrubbed.a, 0.0f);
        for (float v : {scrubbed.r, scrubbed.g, scrubbed.b}) EXPECT_TRUE(std::isfinite(v));
    }
    // ACEScct's code 0 decodes to a finite value; NaN/inf inputs are read as 0 first.
    const QXCompositeRGBA nanIn = applied(toLinear, {kNaN, kNaN, kNaN, 1.0f});
    const QXCompositeRGBA zeroIn = applied(toLinear, {0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(nanIn.r, zeroIn.r);

    const QXCompositeRGBA clear = applied(t, {0.3f, 0.2f, 0.1f, 0.0f}, Alpha::Premultiplied);
    EXPECT_EQ(clear.r, 0.0f);
    EXPECT_EQ(clear.g, 0.0f);
    EXPECT_EQ(clear.b, 0.0f);
    EXPECT_EQ(clear.a, 0.0f);

    // Alpha 1e-6: divided by the 1e-5 floor, converted, multiplied by 1e-6.
    const QXCompositeRGBA tiny = applied(t, {1e-6f, 1e-6f, 1e-6f, 1e-6f}, Alpha::Premultiplied);
    const QXCompositeRGBA straight = applied(t, grey(1e-6f / 1e-5f));
    EXPECT_FLOAT_EQ(tiny.r, straight.r * 1e-6f);
    EXPECT_EQ(tiny.a, 1e-6f);

    const QXCompositeRGBA half = applied(t, {0.09f, 0.09f, 0.09f, 0.5f}, Alpha::Straight);
    EXPECT_EQ(half.a, 0.5f);
    // Colour converted as if opaque: S-Log3 of 0.09.
    EXPECT_NEAR(half.r, (420.0 + std::log10(0.10 / 0.19) * 261.5) / 1023.0, 2e-4);
}

TEST(QXColorTransform, BlocksDoNotChangeResults) {
    std::vector<QXCompositeRGBA> pixels(4097);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const float v = static_cast<float>(i) / 512.0f - 1.0f;
        pixels[i] = {v, v * 0.5f, 1.0f - v, 0.25f + 0.5f * static_cast<float>(i % 3)};
    }
    const Transform t = Transform::display(Space::ACEScct, Output::SRGB, true);
    std::vector<QXCompositeRGBA> whole = pixels, first(pixels.begin(), pixels.begin() + 4096),
                                 last(pixels.begin() + 4096, pixels.end());
    t.apply(whole, Alpha::Premultiplied);
    t.apply(first, Alpha::Premultiplied);
    t.apply(last, Alpha::Premultiplied);
    for (std::size_t i = 0; i < 4096; ++i) EXPECT_EQ(std::memcmp(&whole[i], &first[i], 16), 0) << i;
    EXPECT_EQ(std::memcmp(&whole[4096], &last[0], 16), 0);
}

TEST(QXColorTransform, OneTransformServesManyThreads) {
    const Transform t = Transform::convert(Space::AppleLog, Space::ACEScct);
    std::vector<QXCompositeRGBA> source(10000);
    for (std::size_t i = 0; i < source.size(); ++i) {
        const float v = static_cast<float>(i) / 10000.0f;
        source[i] = {v, 1.0f - v, 0.5f, 0.5f};
    }
    std::vector<QXCompositeRGBA> expected = source;
    t.apply(expected, Alpha::Premultiplied);
    std::vector<std::vector<QXCompositeRGBA>> results(4, source);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&] { t.apply(r, Alpha::Premultiplied); });
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(std::memcmp(r.data(), expected.data(), expected.size() * 16), 0);
}

TEST(QXColorTransform, ConfigurationEdgesOfOpenColorIO21) {
    // OpenColorIO 2.1's PQ display encode clamps negative light to code 0 and its
    // HLG display encode clamps to [0, 1]; later releases mirror negatives instead.
    const auto config = qxcm::detail::config();
    auto pq = config->getProcessor("CIE-XYZ-D65", "Rec.2100-PQ - Display")->getDefaultCPUProcessor();
    auto hlg = config->getProcessor("CIE-XYZ-D65", "Rec.2100-HLG - Display")->getDefaultCPUProcessor();
    float negative[3] = {-0.5f * 0.9504559f, -0.5f, -0.5f * 1.0890578f};  // -0.5 x D65 white
    float zero[3] = {0.0f, 0.0f, 0.0f};
    pq->applyRGB(negative);
    pq->applyRGB(zero);
    EXPECT_NEAR(negative[0], zero[0], 1e-9);  // no negative code, no mirror
    float bright[3] = {0.9504559f * 50.0f, 50.0f, 1.0890578f * 50.0f};
    hlg->applyRGB(bright);
    EXPECT_EQ(bright[1], 1.0f);
    float dark[3] = {-0.1f * 0.9504559f, -0.1f, -0.1f * 1.0890578f};
    hlg->applyRGB(dark);
    EXPECT_EQ(dark[1], 0.0f);
    // PQ at published points: 100 cd/m2 (1.0 in nits/100) -> 0.508078, 1000 -> 0.751827.
    auto curve = OCIO::Config::CreateRaw()->getProcessor(builtin("CURVE - LINEAR_to_ST-2084"))->getDefaultCPUProcessor();
    float points[3] = {1.0f, 10.0f, 100.0f};
    curve->applyRGB(points);
    EXPECT_NEAR(points[0], 0.5080784, 1e-5);
    EXPECT_NEAR(points[1], 0.7518271, 1e-5);
    EXPECT_NEAR(points[2], 1.0, 1e-5);
}

TEST(QXColorTransform, ConfigurationStartRetriesAfterAFailure) {
    std::atomic<int> calls{0};
    qxcm::detail::LazyConfig lazy([&]() -> OCIO::ConstConfigRcPtr {
        if (calls++ == 0) throw OCIO::Exception("first start fails");
        return qxcm::detail::createBuiltinConfig("studio-config-v2.2.0_aces-v1.3_ocio-v2.4");
    });
    EXPECT_THROW(lazy.get(), OCIO::Exception);
    std::vector<std::thread> threads;
    std::vector<OCIO::ConstConfigRcPtr> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = lazy.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 2);
    for (const auto& c : seen) EXPECT_EQ(c.get(), seen[0].get());
}

TEST(QXColorTransform, ConfigurationIsNamedAndUnknownNamesFail) {
    EXPECT_STREQ(qxcm::detail::config()->getName(), "studio-config-v2.2.0_aces-v1.3_ocio-v2.4");
    EXPECT_EQ(qxcm::detail::config().get(), qxcm::detail::config().get());
    EXPECT_THROW(qxcm::detail::createBuiltinConfig("cg-config-v1.0.0"), OCIO::Exception);
}

}  // namespace
