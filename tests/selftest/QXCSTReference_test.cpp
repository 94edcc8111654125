// SPDX-License-Identifier: Apache-2.0
// The self-test's colour-space statement against outside oracles: OpenColorIO
// 2.1.2's built-in camera transforms (curves on grey, curves and gamut matrices on
// colours) and display transforms, the makers' tabulated code values for the
// curves OpenColorIO 2.1.2 does not carry, and the tone scale's anchors.
#include "selftest/QXCSTReference.h"

#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace OCIO = OCIO_NAMESPACE;
namespace qxcst_reference_test {

using namespace qx::reference;

namespace {

OCIO::ConstCPUProcessorRcPtr processor(const OCIO::ConstTransformRcPtr& t) {
    return OCIO::Config::CreateRaw()->getProcessor(t)->getDefaultCPUProcessor();
}
OCIO::TransformRcPtr builtin(const char* style, OCIO::TransformDirection d = OCIO::TRANSFORM_DIR_FORWARD) {
    auto t = OCIO::BuiltinTransform::Create();
    t->setStyle(style);
    t->setDirection(d);
    return t;
}

Matrix inverted(const Matrix& m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
            (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}
RGB times(const Matrix& m, const RGB& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

struct Camera {
    const char* style;
    std::int32_t transfer, gamut;
};
// OpenColorIO 2.1.2's camera built-ins (log and gamut to ACES2065-1).
const Camera kCameras[] = {
    {"ARRI_ALEXA-LOGC-EI800-AWG_to_ACES2065-1", 4, 4},
    {"CANON_CLOG2-CGAMUT_to_ACES2065-1", 8, 7},
    {"CANON_CLOG3-CGAMUT_to_ACES2065-1", 9, 7},
    {"PANASONIC_VLOG-VGAMUT_to_ACES2065-1", 22, 21},
    {"RED_LOG3G10-RWG_to_ACES2065-1", 25, 24},
    {"SONY_SLOG3-SGAMUT3_to_ACES2065-1", 28, 26},
    {"SONY_SLOG3-SGAMUT3.CINE_to_ACES2065-1", 28, 27},
};

// OpenColorIO 2.1.2 holds the Canon decodes to codes 0 to 1 (beyond, it returns
// the end values); the published curves continue, so Canon is compared inside.
bool heldToUnit(std::int32_t transfer) { return transfer == 8 || transfer == 9; }

}  // namespace

// Grey through each built-in is the curve alone (the gamut matrices keep neutrals).
TEST(QXCSTReference, CurvesMatchOpenColorIOBuiltinsOnGrey) {
    std::vector<std::pair<std::int32_t, OCIO::ConstCPUProcessorRcPtr>> oracles;
    for (const Camera& c : kCameras) oracles.emplace_back(c.transfer, processor(builtin(c.style)));
    auto acescct = OCIO::GroupTransform::Create();
    acescct->appendTransform(builtin("ACEScct_to_ACES2065-1"));
    acescct->appendTransform(builtin("ACEScg_to_ACES2065-1", OCIO::TRANSFORM_DIR_INVERSE));
    oracles.emplace_back(1, processor(acescct));
    for (const auto& [transfer, cpu] : oracles) {
        double worst = 0;
        for (int i = 0; i <= 200; ++i) {
            const double code = heldToUnit(transfer) ? i / 200.0 : -0.05 + 1.1 * i / 200.0;
            float rgb[3] = {float(code), float(code), float(code)};
            cpu->applyRGB(rgb);
            const double ours = transferDecode(transfer, double(float(code)));
            worst = std::max(worst, std::fabs(ours - rgb[1]) / std::max(1.0, std::fabs(double(rgb[1]))));
            // Encoding inverts the decoding.
            EXPECT_NEAR(transferEncode(transfer, ours), double(float(code)), 1e-9) << transfer << " at " << code;
        }
        EXPECT_LT(worst, 2e-5) << "transfer " << transfer;
    }
}

// White adaptation from D65 to the ACES white by the cone matrix given (von Kries).
Matrix adaptD65ToACES(const Matrix& cone) {
    const RGB d65 = {0.3127 / 0.3290, 1.0, (1.0 - 0.3127 - 0.3290) / 0.3290};
    const RGB aces = {0.32168 / 0.33767, 1.0, (1.0 - 0.32168 - 0.33767) / 0.33767};
    const RGB a = times(cone, d65), b = times(cone, aces);
    const Matrix inverse = inverted(cone);
    Matrix m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[std::size_t(r * 3 + c)] += inverse[std::size_t(r * 3 + k)] * b[std::size_t(k)] / a[std::size_t(k)] * cone[std::size_t(k * 3 + c)];
    return m;
}

// Colours: our curve and our matrix to XYZ (D65), adapted to the ACES white and
// taken to AP0 with the matrix of SMPTE ST 2065-1, against the built-in, for codes
// across each camera's range. The makers' transforms adapt the white by CAT02
// (ARRI, Canon, Sony) or Bradford (Panasonic, RED): each is held to the adaptation
// it uses.
TEST(QXCSTReference, CameraGamutsMatchOpenColorIOBuiltins) {
    const Matrix toAP0 = {1.0498110175, 0.0, -0.0000974845, -0.4959030231, 1.3733130458, 0.0982400361,
                          0.0, 0.0, 0.9912520182};
    const Matrix cat02 = adaptD65ToACES({0.7328, 0.4296, -0.1624, -0.7036, 1.6975, 0.0061, 0.0030, 0.0136, 0.9834});
    const Matrix bradford = adaptD65ToACES({0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296});
    for (const Camera& c : kCameras) {
        const auto cpu = processor(builtin(c.style));
        Matrix toXYZ;
        ASSERT_TRUE(gamutToXYZ(c.gamut, toXYZ));
        const bool byBradford = c.transfer == 22 || c.transfer == 25;
        const Matrix& adapt = byBradford ? bradford : cat02;
        double worst = 0;
        for (int i = 0; i < 343; ++i) {
            const float codes[3] = {0.1f + 0.13f * float(i % 7), 0.1f + 0.13f * float(i / 7 % 7),
                                    0.1f + 0.13f * float(i / 49)};
            float rgb[3] = {codes[0], codes[1], codes[2]};
            cpu->applyRGB(rgb);
            RGB linear;
            for (int k = 0; k < 3; ++k) linear[std::size_t(k)] = transferDecode(c.transfer, codes[k]);
            const RGB ours = times(toAP0, times(adapt, times(toXYZ, linear)));
            const double size = std::max({1.0, std::fabs(ours[0]), std::fabs(ours[1]), std::fabs(ours[2])});
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(ours[std::size_t(k)] - rgb[k]) / size);
        }
        EXPECT_LT(worst, 2e-5) << c.style;
    }
}

// The display built-ins: CIE XYZ (D65) to a display gamut and its power law.
TEST(QXCSTReference, DisplayGamutsAndPowersMatchOpenColorIOBuiltins) {
    const struct {
        const char* style;
        std::int32_t gamut, transfer;
    } displays[] = {
        {"DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709", 22, 1002},
        {"DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.2020", 23, 1002},
        {"DISPLAY - CIE-XYZ-D65_to_G2.2-REC.709", 22, 1001},
        {"DISPLAY - CIE-XYZ-D65_to_G2.6-P3-D65", 20, 1003},
        {"DISPLAY - CIE-XYZ-D65_to_G2.6-P3-DCI-BFD", 19, 1003},
    };
    Matrix rec709;
    ASSERT_TRUE(gamutToXYZ(22, rec709));
    for (const auto& d : displays) {
        const auto cpu = processor(builtin(d.style));
        Matrix toXYZ;
        ASSERT_TRUE(gamutToXYZ(d.gamut, toXYZ));
        const Matrix fromXYZ = inverted(toXYZ);
        double worst = 0;
        for (int i = 0; i < 125; ++i) {
            // Colours inside Rec.709 (inside every display gamut here), as XYZ.
            const RGB colour = {0.02 + 0.2 * (i % 5), 0.02 + 0.2 * (i / 5 % 5), 0.02 + 0.2 * (i / 25)};
            const RGB xyz = times(rec709, colour);
            float rgb[3] = {float(xyz[0]), float(xyz[1]), float(xyz[2])};
            cpu->applyRGB(rgb);
            const RGB display = times(fromXYZ, {double(float(xyz[0])), double(float(xyz[1])), double(float(xyz[2]))});
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::fabs(transferEncode(d.transfer, display[std::size_t(k)]) - rgb[k]));
        }
        EXPECT_LT(worst, 2e-5) << d.style;
    }
}

// The curves OpenColorIO 2.1.2 lacks, at the code values their documents tabulate.
TEST(QXCSTReference, CurvesHitTheirPublishedCodeValues) {
    const double tenBit = 0.5 / 1023.0;
    const struct {
        std::int32_t id;
        double linear, code, tolerance;
    } points[] = {
        {2, 0.18, 0.4882725, 1e-6},        {5, 0.18, 0.2783958, 1e-6},          {5, 0.0, 95.0 / 1023.0, 1e-9},
        {6, 0.18, 0.3835616, 1e-6},        {6, 0.0, 0.09246575342465753, 1e-9}, {7, 0.18, 0.3433897, 1e-6},
        {10, 0.18, 0.3360433, 1e-6},       {10, 0.0, 0.0, 1e-12},              {11, 0.0, 0.0929, 1e-9},
        {14, 0.18, 470.0 / 1023.0, tenBit}, {14, 0.9, 705.0 / 1023.0, tenBit}, {14, 0.0, 95.0 / 1023.0, tenBit},
        {15, 0.18, 400.0 / 1023.0, tenBit}, {15, 0.9, 570.0 / 1023.0, tenBit}, {19, 0.0, 0.09, 1e-12},
        {21, 0.18, 0.3636677, 1e-6},       {22, 0.18, 433.0 / 1023.0, tenBit}, {27, 0.18, 0.3395325, 1e-6},
        {28, 0.18, 420.0 / 1023.0, 1e-9},  {28, 0.9, 598.0 / 1023.0, tenBit},  {20, 0.18, 0.18, 0.0},
        {99, -3.5, -3.5, 0.0},             {1002, 0.18, std::pow(0.18, 1 / 2.4), 1e-15},
    };
    for (const auto& p : points) {
        EXPECT_NEAR(transferEncode(p.id, p.linear), p.code, p.tolerance) << "transfer " << p.id << " at " << p.linear;
        EXPECT_NEAR(transferDecode(p.id, transferEncode(p.id, p.linear)), p.linear, 1e-12) << "transfer " << p.id;
    }
    // Ids without a formula of their own use the curve that stands in for them.
    const std::pair<std::int32_t, std::int32_t> standIns[] = {{3, 2}, {12, 11}, {16, 15}, {29, 10}, {30, 10}, {23, 10}};
    for (const auto& [id, standIn] : standIns)
        EXPECT_EQ(transferEncode(id, 0.3), transferEncode(standIn, 0.3)) << id;
}

// Scene 0.18 shows at 0.1 and scene 128 at 1.0; the inverse undoes the forward
// scale, also below the floor where the factor is constant.
TEST(QXCSTReference, ToneScaleHoldsItsAnchorsAndInverts) {
    EXPECT_NEAR(displayToneScale({0.18, 0.09, 0.0}, false)[0], 0.1, 1e-5);
    EXPECT_NEAR(displayToneScale({1.0, 128.0, 3.0}, false)[1], 1.0, 1e-12);
    EXPECT_NEAR(displayToneScale({1.0, 1.0, 1.0}, false)[0], 0.458, 5e-4);
    for (const double m : {1e-5, 1e-3, 0.18, 1.0, 20.0, 500.0}) {
        const RGB colour = {m, m * 0.5, -m * 0.1};
        const RGB back = displayToneScale(displayToneScale(colour, false), true);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[std::size_t(k)], colour[std::size_t(k)], 1e-9 * std::max(1.0, m)) << m;
    }
    // Display values at or above the curve's limit come back at the largest half.
    EXPECT_EQ(displayToneScale({2.0, 0.0, 0.0}, true)[0], 65504.0);
}

}  // namespace qxcst_reference_test
