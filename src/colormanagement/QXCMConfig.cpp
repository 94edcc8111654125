// SPDX-License-Identifier: Apache-2.0
// The colour-management configuration assembled in code.
//
// Scene reference: ACES2065-1. Display reference: CIE XYZ with a D65 white. Camera
// spaces that OpenColorIO 2.1 knows as built-in transforms use them; the others are
// written from their makers' published curves and primaries:
//   ARRI LogC4 (ARRI's published LogC4 curve document): E = (log2(a x + 64) - 6) / 14 * b + c for
//     x >= t, else (x - t) / s, with a = (2^18 - 16) / 117.45, b = (1023 - 95) / 1023,
//     c = 95 / 1023; ARRI Wide Gamut 4 primaries R (0.7347, 0.2653), G (0.1424, 0.8576),
//     B (0.0991, -0.0308), D65 (ARRI's matrix to AP0 is used). 18% grey encodes to
//     0.2783958.
//   Blackmagic Film Gen 5 (Blackmagic Generation 5 Color Science): E = A ln(x + B) + C
//     above 0.005, D x + E below, with A = 0.08692876065491224, B = 0.005494072432257808,
//     C = 0.5300133392291939, D = 8.283605932402494, E = 0.09246575342465753 (E is the
//     continuity value OpenColorIO derives from the others); Blackmagic Wide Gamut Gen 5
//     primaries R (0.7177215, 0.3171181), G (0.2280410, 0.8615690), B (0.1005841,
//     -0.0820452), white (0.3127170, 0.3290312). 18% grey encodes to 0.3835616.
//   DaVinci Intermediate (DaVinci Wide Gamut Intermediate): E = (log2(x + A) + B) C
//     above 0.00262409, M x below, with A = 0.0075, B = 7.0, C = 0.07329248,
//     M = 10.44426855; DaVinci Wide Gamut primaries R (0.8000, 0.3130), G (0.1682,
//     0.9877), B (0.0790, -0.1155), D65. 18% grey encodes to 0.3360433.
//   Apple Log (Apple Log profile): a 65,536-entry half-float-domain 1D table of the
//     published decode (R0 = -0.05641088, Rt = 0.01, c = 47.28711236,
//     beta = 0.00964052, gamma = 0.08550479, delta = 0.69336945), then Rec.2020
//     primaries. 18% grey encodes to 0.4882725.
// Matrices to the reference, chosen per space (each one's source stands beside its
// constants below):
//   - the camera spaces built into OpenColorIO (LogC3, Canon, V-Log, Log3G10, S-Log3)
//     use the makers' own matrices to ACES, which are CAT02-adapted;
//   - where a maker publishes its matrix to ACES (ARRI Wide Gamut 4), it is used as
//     published;
//   - where a maker publishes its matrix to XYZ (Blackmagic Wide Gamut Gen 5,
//     DaVinci Wide Gamut), it is used as published, its white adapted to D65 with
//     Bradford where it is not D65, and taken on to AP0 through OpenColorIO's
//     Bradford-adapted AP0-to-XYZ built-in;
//   - the others (Rec.709, Rec.2020, Apple Log on Rec.2020 primaries), for which only
//     primaries are published, derive RGB to XYZ (D65) by SMPTE RP 177 and take the
//     same Bradford built-in on to AP0, as the studio configuration's matrices are.
// Every input space therefore maps its neutral axis onto the reference's.
#include "colormanagement/QXCMConfig.h"

#include "colormanagement/QXPrimarySpaces.h"

#include "colorsync/CGColorMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace qxcm::detail {
namespace {

using cg::Chromaticity;
using cg::Matrix3;
using cg::Primaries;
using cg::kD65;
using cg::kP3Primaries;
using cg::kRec2020Primaries;
using cg::kRec709Primaries;
using cg::inverse;
using cg::rgbToXYZ;

constexpr const char* kConfigName = "studio-config-v2.2.0_aces-v1.3_ocio-v2.4";
constexpr const char* kXYZD65 = "CIE-XYZ-D65";
constexpr const char* kAP0ToXYZ = "UTILITY - ACES-AP0_to_CIE-XYZ-D65_BFD";

OCIO::TransformRcPtr builtin(const char* style, OCIO::TransformDirection direction = OCIO::TRANSFORM_DIR_FORWARD) {
    auto t = OCIO::BuiltinTransform::Create();
    t->setStyle(style);
    t->setDirection(direction);
    return t;
}

OCIO::TransformRcPtr matrix(const Matrix3& m) {
    auto t = OCIO::MatrixTransform::Create();
    const double m44[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
    t->setMatrix(m44);
    return t;
}

// Linear RGB to ACES2065-1 through CIE XYZ with a D65 white: `toXYZ` takes RGB to
// XYZ relative to `white`, which is adapted to D65 (Bradford) when it differs; AP0
// follows through OpenColorIO's Bradford-adapted built-in.
OCIO::TransformRcPtr xyzToAP0(const Matrix3& toXYZ, Chromaticity white) {
    auto group = OCIO::GroupTransform::Create();
    Matrix3 m = toXYZ;
    if (white.x != kD65.x || white.y != kD65.y) m = cg::multiply(cg::bradford(cg::whiteXYZ(white), cg::whiteXYZ(kD65)), m);
    group->appendTransform(matrix(m));
    group->appendTransform(builtin(kAP0ToXYZ, OCIO::TRANSFORM_DIR_INVERSE));
    return group;
}

// Linear RGB of the given primaries and white (RP 177) to ACES2065-1.
OCIO::TransformRcPtr rgbToAP0(const Primaries& primaries, Chromaticity white) {
    return xyzToAP0(rgbToXYZ(primaries, white), white);
}

OCIO::TransformRcPtr then(OCIO::TransformRcPtr first, OCIO::TransformRcPtr second) {
    auto group = OCIO::GroupTransform::Create();
    group->appendTransform(first);
    group->appendTransform(second);
    return group;
}

// LogCamera transform in the decode direction (code value to linear), from a curve's
// published constants (shared with the primary colour-space maths).
OCIO::TransformRcPtr logCameraDecode(const primary::LogCameraConstants& k) {
    const double breaks[3] = {k.linSideBreak, k.linSideBreak, k.linSideBreak};
    auto t = OCIO::LogCameraTransform::Create(breaks);
    t->setBase(k.base);
    const double ls[3] = {k.logSideSlope, k.logSideSlope, k.logSideSlope};
    const double lo[3] = {k.logSideOffset, k.logSideOffset, k.logSideOffset};
    const double ns[3] = {k.linSideSlope, k.linSideSlope, k.linSideSlope};
    const double no[3] = {k.linSideOffset, k.linSideOffset, k.linSideOffset};
    t->setLogSideSlopeValue(ls);
    t->setLogSideOffsetValue(lo);
    t->setLinSideSlopeValue(ns);
    t->setLinSideOffsetValue(no);
    const double s[3] = {k.linearSlope, k.linearSlope, k.linearSlope};
    t->setLinearSlopeValue(s);
    t->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
    return t;
}

// Apple Log decode sampled at every half-float bit pattern; NaN inputs decode to 0
// and the results are held inside the half range so the table stays finite.
OCIO::TransformRcPtr appleLogTable() {
    auto lut = OCIO::Lut1DTransform::Create();
    lut->setInputHalfDomain(true);
    lut->setLength(65536);
    for (std::uint32_t bits = 0; bits < 65536; ++bits) {
        const std::uint32_t sign = (bits >> 15) & 1u, exponent = (bits >> 10) & 0x1fu, mantissa = bits & 0x3ffu;
        double code;
        if (exponent == 0x1f) {
            code = mantissa ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
        } else if (exponent == 0) {
            code = std::ldexp(static_cast<double>(mantissa), -24);
        } else {
            code = std::ldexp(static_cast<double>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
        }
        if (sign) code = -code;
        double linear = std::isnan(code) ? 0.0 : appleLogDecode(code);
        if (!(linear <= 65504.0)) linear = 65504.0;
        const float v = static_cast<float>(linear);
        lut->setValue(bits, v, v, v);
    }
    return lut;
}

OCIO::ColorSpaceRcPtr sceneSpace(const char* name, const char* family, OCIO::ConstTransformRcPtr toReference) {
    auto cs = OCIO::ColorSpace::Create(OCIO::REFERENCE_SPACE_SCENE);
    cs->setName(name);
    cs->setFamily(family);
    if (toReference) cs->setTransform(toReference, OCIO::COLORSPACE_DIR_TO_REFERENCE);
    return cs;
}

OCIO::ColorSpaceRcPtr displaySpace(const char* name, OCIO::ConstTransformRcPtr fromReference) {
    auto cs = OCIO::ColorSpace::Create(OCIO::REFERENCE_SPACE_DISPLAY);
    cs->setName(name);
    cs->setFamily("Display");
    if (fromReference) cs->setTransform(fromReference, OCIO::COLORSPACE_DIR_FROM_REFERENCE);
    return cs;
}

void addViewTransform(OCIO::ConfigRcPtr& config, const char* name, const char* style) {
    auto vt = OCIO::ViewTransform::Create(OCIO::REFERENCE_SPACE_SCENE);
    vt->setName(name);
    vt->setTransform(builtin(style), OCIO::VIEWTRANSFORM_DIR_FROM_REFERENCE);
    config->addViewTransform(vt);
}

OCIO::ConstConfigRcPtr buildStudioConfig() {
    OCIO::ConfigRcPtr config = OCIO::Config::Create();
    config->setMajorVersion(2);
    config->setMinorVersion(1);
    config->setName(kConfigName);

    // Scene-referred spaces.
    config->addColorSpace(sceneSpace("ACES2065-1", "ACES", nullptr));
    config->addColorSpace(sceneSpace("ACEScg", "ACES", builtin("ACEScg_to_ACES2065-1")));
    config->addColorSpace(sceneSpace("ACEScc", "ACES", builtin("ACEScc_to_ACES2065-1")));
    config->addColorSpace(sceneSpace("ACEScct", "ACES", builtin("ACEScct_to_ACES2065-1")));

    // ITU-R BT.709-6 and BT.2020-2 publish primaries and white, no matrix: RP 177
    // and Bradford. Apple's Apple Log profile names the BT.2020 primaries, likewise.
    const OCIO::TransformRcPtr rec709ToAP0 = rgbToAP0(kRec709Primaries, kD65);
    config->addColorSpace(sceneSpace("Linear Rec.709 (sRGB)", "Utility", rec709ToAP0));
    {
        // Gamma 2.2 with negatives passed through unchanged, as the studio texture space.
        auto gamma = OCIO::ExponentTransform::Create();
        const double v[4] = {2.2, 2.2, 2.2, 1.0};
        gamma->setValue(v);
        gamma->setNegativeStyle(OCIO::NEGATIVE_PASS_THRU);
        config->addColorSpace(sceneSpace("Gamma 2.2 Encoded Rec.709", "Utility", then(gamma, rec709ToAP0)));
    }
    {
        // IEC 61966-2-1 piecewise curve.
        auto srgb = OCIO::ExponentWithLinearTransform::Create();
        const double g[4] = {2.4, 2.4, 2.4, 1.0};
        const double o[4] = {0.055, 0.055, 0.055, 0.0};
        srgb->setGamma(g);
        srgb->setOffset(o);
        config->addColorSpace(sceneSpace("sRGB Encoded Rec.709 (sRGB)", "Utility", then(srgb, rec709ToAP0)));
    }
    config->addColorSpace(sceneSpace("Linear Rec.2020", "Utility", rgbToAP0(kRec2020Primaries, kD65)));

    config->addColorSpace(sceneSpace("Apple Log", "Camera", then(appleLogTable(), rgbToAP0(kRec2020Primaries, kD65))));
    config->addColorSpace(
        sceneSpace("ARRI LogC3 (EI800)", "Camera", builtin("ARRI_ALEXA-LOGC-EI800-AWG_to_ACES2065-1")));
    {
        // ARRI Wide Gamut 4 to ACES AP0 as ARRI publishes it in its LogC4 curve
        // document (ARRI, 2022; CAT02-adapted).
        constexpr Matrix3 awg4ToAP0{0.750957362824734131,  0.144422786709757084,  0.104619850465508965,
                                    0.000821837079380207,  1.007397584885003194,  -0.008219421964383583,
                                    -0.000499952143533471, -0.000854177231436971, 1.001354129374970370};
        config->addColorSpace(
            sceneSpace("ARRI LogC4", "Camera", then(logCameraDecode(primary::arriLogC4Constants()), matrix(awg4ToAP0))));
    }
    {
        // Blackmagic Wide Gamut (Gen 5) to XYZ and its white as Blackmagic publishes
        // them ("Blackmagic Generation 5 Color Science", Blackmagic Design, 2021). The
        // white is not exactly D65, so it is adapted to D65 (Bradford) before the
        // built-in, which assumes D65: grey stays grey.
        constexpr Matrix3 bmdWideGamutGen5ToXYZ{0.606530,  0.220408,  0.123479,   //
                                                0.267989,  0.832731,  -0.100720,  //
                                                -0.029442, -0.086611, 1.204861};
        constexpr Chromaticity bmdWhite{0.3127170, 0.3290312};
        config->addColorSpace(sceneSpace(
            "BMDFilm WideGamut Gen5", "Camera",
            then(logCameraDecode(primary::blackmagicFilmGen5Constants()), xyzToAP0(bmdWideGamutGen5ToXYZ, bmdWhite))));
    }
    config->addColorSpace(
        sceneSpace("CanonLog2 CinemaGamut D55", "Camera", builtin("CANON_CLOG2-CGAMUT_to_ACES2065-1")));
    config->addColorSpace(
        sceneSpace("CanonLog3 CinemaGamut D55", "Camera", builtin("CANON_CLOG3-CGAMUT_to_ACES2065-1")));
    config->addColorSpace(sceneSpace("V-Log V-Gamut", "Camera", builtin("PANASONIC_VLOG-VGAMUT_to_ACES2065-1")));
    config->addColorSpace(sceneSpace("Log3G10 REDWideGamutRGB", "Camera", builtin("RED_LOG3G10-RWG_to_ACES2065-1")));
    config->addColorSpace(sceneSpace("S-Log3 S-Gamut3", "Camera", builtin("SONY_SLOG3-SGAMUT3_to_ACES2065-1")));
    config->addColorSpace(
        sceneSpace("S-Log3 S-Gamut3.Cine", "Camera", builtin("SONY_SLOG3-SGAMUT3.CINE_to_ACES2065-1")));
    config->addColorSpace(
        sceneSpace("S-Log3 Venice S-Gamut3", "Camera", builtin("SONY_SLOG3-SGAMUT3-VENICE_to_ACES2065-1")));
    config->addColorSpace(
        sceneSpace("S-Log3 Venice S-Gamut3.Cine", "Camera", builtin("SONY_SLOG3-SGAMUT3.CINE-VENICE_to_ACES2065-1")));
    {
        // DaVinci Wide Gamut to XYZ (D65 white) as Blackmagic publishes it ("DaVinci
        // Resolve 17 Wide Gamut Intermediate", Blackmagic Design, 2020).
        constexpr Matrix3 davinciWideGamutToXYZ{0.70062239,  0.14877482,  0.10105872,   //
                                                0.27411851,  0.87363190,  -0.14775041,  //
                                                -0.09896291, -0.13789533, 1.32591599};
        config->addColorSpace(sceneSpace(
            "DaVinci Intermediate WideGamut", "Camera",
            then(logCameraDecode(primary::davinciIntermediateConstants()), xyzToAP0(davinciWideGamutToXYZ, kD65))));
    }

    // Display-referred spaces, from CIE XYZ (D65).
    config->addColorSpace(displaySpace(kXYZD65, nullptr));
    config->addColorSpace(displaySpace("sRGB - Display", builtin("DISPLAY - CIE-XYZ-D65_to_sRGB")));
    {
        // Display P3: P3 primaries with a D65 white and the sRGB piecewise curve,
        // mirrored for negative values.
        auto curve = OCIO::ExponentWithLinearTransform::Create();
        const double g[4] = {2.4, 2.4, 2.4, 1.0};
        const double o[4] = {0.055, 0.055, 0.055, 0.0};
        curve->setGamma(g);
        curve->setOffset(o);
        curve->setNegativeStyle(OCIO::NEGATIVE_MIRROR);
        curve->setDirection(OCIO::TRANSFORM_DIR_INVERSE);
        config->addColorSpace(
            displaySpace("Display P3 - Display", then(matrix(inverse(rgbToXYZ(kP3Primaries, kD65))), curve)));
    }
    config->addColorSpace(
        displaySpace("Rec.1886 Rec.709 - Display", builtin("DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709")));
    config->addColorSpace(
        displaySpace("Rec.1886 Rec.2020 - Display", builtin("DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.2020")));
    config->addColorSpace(displaySpace("Rec.2100-PQ - Display", builtin("DISPLAY - CIE-XYZ-D65_to_REC.2100-PQ")));
    config->addColorSpace(
        displaySpace("Rec.2100-HLG - Display", builtin("DISPLAY - CIE-XYZ-D65_to_REC.2100-HLG-1000nit")));
    config->addColorSpace(displaySpace("P3-D60 - Display", builtin("DISPLAY - CIE-XYZ-D65_to_G2.6-P3-D60-BFD")));
    config->addColorSpace(displaySpace("P3-DCI - Display", builtin("DISPLAY - CIE-XYZ-D65_to_G2.6-P3-DCI-BFD")));
    config->addColorSpace(displaySpace("P3-D65 - Display", builtin("DISPLAY - CIE-XYZ-D65_to_G2.6-P3-D65")));

    // ACES output transforms as view transforms (scene reference to display reference).
    addViewTransform(config, "ACES 1.0 - SDR Video", "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0");
    addViewTransform(config, "ACES 1.0 - SDR Video (D60 sim on D65)",
                     "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO-D60sim-D65_1.0");
    addViewTransform(config, "ACES 1.1 - HDR Video (1000 nits & Rec.2020 lim)",
                     "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - HDR-VIDEO-1000nit-15nit-REC2020lim_1.1");
    addViewTransform(config, "ACES 1.0 - SDR Cinema", "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-CINEMA_1.0");
    addViewTransform(config, "ACES 1.0 - SDR Cinema (D60 sim on DCI)",
                     "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-CINEMA-D60sim-DCI_1.0");

    struct DisplayView {
        const char* display;
        const char* view;
    };
    constexpr DisplayView displayViews[] = {
        {"sRGB - Display", "ACES 1.0 - SDR Video"},
        {"Display P3 - Display", "ACES 1.0 - SDR Video"},
        {"Rec.1886 Rec.709 - Display", "ACES 1.0 - SDR Video"},
        {"Rec.1886 Rec.709 - Display", "ACES 1.0 - SDR Video (D60 sim on D65)"},
        {"Rec.1886 Rec.2020 - Display", "ACES 1.0 - SDR Video"},
        {"Rec.2100-PQ - Display", "ACES 1.1 - HDR Video (1000 nits & Rec.2020 lim)"},
        {"Rec.2100-HLG - Display", "ACES 1.1 - HDR Video (1000 nits & Rec.2020 lim)"},
        {"P3-D60 - Display", "ACES 1.0 - SDR Cinema"},
        {"P3-DCI - Display", "ACES 1.0 - SDR Cinema (D60 sim on DCI)"},
        {"P3-D65 - Display", "ACES 1.0 - SDR Cinema"},
    };
    for (const DisplayView& dv : displayViews) {
        config->addDisplayView(dv.display, dv.view, dv.view, dv.display, "", "", "");
    }

    auto look = OCIO::Look::Create();
    look->setName("ACES 1.3 Reference Gamut Compression");
    look->setProcessSpace("ACES2065-1");
    look->setTransform(builtin("ACES-LMT - ACES 1.3 Reference Gamut Compression"));
    config->addLook(look);

    config->setRole(OCIO::ROLE_DEFAULT, "ACES2065-1");
    config->setRole(OCIO::ROLE_SCENE_LINEAR, "ACEScg");
    config->setRole(OCIO::ROLE_REFERENCE, "ACES2065-1");
    config->setRole(OCIO::ROLE_INTERCHANGE_SCENE, "ACES2065-1");
    config->setRole(OCIO::ROLE_INTERCHANGE_DISPLAY, kXYZD65);
    config->setRole(OCIO::ROLE_COLOR_TIMING, "ACEScct");
    config->setRole(OCIO::ROLE_COMPOSITING_LOG, "ACEScct");

    config->validate();
    return config;
}

}  // namespace

double appleLogDecode(double code) noexcept {
    double x = code;
    primary::decode(primary::transferCurve(2), x);
    return x;
}

double appleLogEncode(double linear) noexcept {
    double x = linear;
    primary::encode(primary::transferCurve(2), x);
    return x;
}

OCIO::ConstConfigRcPtr createBuiltinConfig(std::string_view name) {
    if (name != kConfigName) {
        throw OCIO::Exception(("Could not find built-in config '" + std::string(name) + "'.").c_str());
    }
    return buildStudioConfig();
}

OCIO::ConstConfigRcPtr LazyConfig::get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_config) m_config = m_factory();
    return m_config;
}

OCIO::ConstConfigRcPtr config() {
    static LazyConfig shared([] { return createBuiltinConfig(kConfigName); });
    return shared.get();
}

}  // namespace qxcm::detail
