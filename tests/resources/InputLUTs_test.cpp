// SPDX-License-Identifier: Apache-2.0
// The generated camera input LUTs, read back through the LUT reader: one per entry
// of the camera input list, each a real transform, each within 0.005 of the direct
// transform it samples; and the direct transforms' camera half against
// OpenColorIO's own built-in camera transforms where it has them.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "QXCameraInputs.h"
#include "colormanagement/QXCMConfig.h"
#include "effect/QXLUTFile.h"

namespace {

namespace OCIO = OCIO_NAMESPACE;

// Entries 1 to 17 of the camera input list.
const char* const kNames[] = {
    "apple_log_to_rec709",
    "arri_logc3_to_rec709",
    "arri_logc4_to_rec709",
    "blackmagic_film_gen5_to_rec709",
    "canon_clog_bt709_to_rec709",
    "canon_clog2_cinema_gamut_to_rec709",
    "canon_clog3_cinema_gamut_to_rec709",
    "dji_dlog_to_rec709",
    "dji_dlog_m_to_rec709",
    "fujifilm_flog_to_rec709",
    "fujifilm_flog2_to_rec709",
    "nikon_nlog_to_rec709",
    "panasonic_vlog_vgamut_to_rec709",
    "red_log3g10_rwg_to_rec709",
    "sony_slog2_sgamut_to_rec709",
    "sony_slog3_sgamut3cine_to_rec709",
    "sony_hlg_bt2020_to_rec709",
};

struct Table {
    std::vector<float> values;
    std::uint32_t side = 0;
};

Table readTable(const std::string& name) {
    Table t;
    qx::Error error;
    const std::string path = std::string(QX_BUNDLE_DIR) + "/Resources/InputLUTs/" + name + ".qxlut";
    EXPECT_TRUE(QXLUTReadCube(path, t.values, t.side, &error)) << name << ": " << error.localizedDescription;
    return t;
}

TEST(InputLUTs, EveryCameraEntryLoadsAndTransformsATestLattice) {
    ASSERT_EQ(qxres::cameraInputs().size(), std::size(kNames));
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        EXPECT_STREQ(qxres::cameraInputs()[i].name, kNames[i]);
        const Table t = readTable(kNames[i]);
        ASSERT_TRUE(t.side == 33 || t.side == 65) << kNames[i] << " side " << t.side;
        // A 9³ lattice of camera code values: a real camera transform moves far more
        // than 100 of its 2,187 components.
        int changed = 0;
        for (int b = 0; b < 9; ++b)
            for (int g = 0; g < 9; ++g)
                for (int r = 0; r < 9; ++r) {
                    const float in[3] = {r / 8.0f, g / 8.0f, b / 8.0f};
                    float out[3];
                    QXLUTSample(t.values.data(), t.side, in, out);
                    for (int c = 0; c < 3; ++c) changed += std::fabs(out[c] - in[c]) > 1e-3f;
                }
        EXPECT_GT(changed, 100) << kNames[i];
    }
}

TEST(InputLUTs, LatticeSizeFollowsTheDenseRandomCheckAndHoldsTheDirectTransform) {
    for (const qxres::CameraInput& input : qxres::cameraInputs()) {
        const Table t = readTable(input.name);
        ASSERT_FALSE(t.values.empty()) << input.name;
        const qxres::CameraInputTransform transform(input);
        // 33 points exactly when the 33-point lattice passes the dense random check.
        const std::vector<float> coarse = qxres::sampleLattice(transform, 33);
        const float coarseError =
            qxres::largestLatticeError(transform, coarse.data(), 33, qxres::kLatticeCheckSamples);
        EXPECT_EQ(t.side, coarseError < qxres::kLatticeTolerance ? 33u : 65u) << input.name << " " << coarseError;
        // The file holds the direct transform at its lattice points (a stale file, a
        // swapped axis or another camera's table fails here).
        const std::vector<float> direct = qxres::sampleLattice(transform, int(t.side));
        ASSERT_EQ(direct.size(), t.values.size()) << input.name;
        float largest = 0;
        for (std::size_t i = 0; i < direct.size(); ++i) largest = std::max(largest, std::fabs(direct[i] - t.values[i]));
        EXPECT_LT(largest, 1e-6f) << input.name;
        // Between the points: a 65-point table is never worse than the 33-point one.
        const float error = qxres::largestLatticeError(transform, t.values.data(), int(t.side), qxres::kLatticeCheckSamples);
        EXPECT_LE(error, std::max(coarseError, qxres::kLatticeTolerance)) << input.name;
    }
}

TEST(InputLUTs, CameraHalfAgreesWithOpenColorIOBuiltins) {
    // OpenColorIO's built-in camera transforms use the makers' own matrices to ACES
    // (CAT02-adapted, Canon's for daylight) where ours adapt with Bradford; through
    // the same look and view the two agree closely on colours a camera records
    // (near the neutral axis). Far out of gamut the display clip's infinite slope
    // of the 1/2.4 power magnifies any matrix difference, so those are left out.
    struct Case {
        std::size_t entry;
        const char* builtin;
    };
    const Case cases[] = {
        {1, "ARRI_ALEXA-LOGC-EI800-AWG_to_ACES2065-1"},
        {5, "CANON_CLOG2-CGAMUT_to_ACES2065-1"},
        {6, "CANON_CLOG3-CGAMUT_to_ACES2065-1"},
        {12, "PANASONIC_VLOG-VGAMUT_to_ACES2065-1"},
        {13, "RED_LOG3G10-RWG_to_ACES2065-1"},
        {15, "SONY_SLOG3-SGAMUT3.CINE_to_ACES2065-1"},
    };
    const OCIO::ConstConfigRcPtr config = qxcm::detail::config();
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(0.25f, 0.75f);
    std::uniform_real_distribution<float> offset(-0.04f, 0.04f);
    for (const Case& c : cases) {
        const qxres::CameraInput& input = qxres::cameraInputs()[c.entry];
        auto group = OCIO::GroupTransform::Create();
        auto camera = OCIO::BuiltinTransform::Create();
        camera->setStyle(c.builtin);
        group->appendTransform(camera);
        group->appendTransform(qxres::acesToRec709Display());
        const auto oracle = config->getProcessor(group)->getDefaultCPUProcessor();
        const qxres::CameraInputTransform ours(input);
        // The neutral axis checks the curve alone; near it the gamut comes in.
        float neutral = 0, nearNeutral = 0;
        for (int n = 0; n < 2000; ++n) {
            const float grey = level(random);
            const bool onAxis = n % 2 == 0;
            std::array<float, 3> rgb{grey, grey, grey};
            if (!onAxis)
                for (float& v : rgb) v += offset(random);
            const std::array<float, 3> got = ours.apply(rgb);
            oracle->applyRGB(rgb.data());
            float& worst = onAxis ? neutral : nearNeutral;
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(got[k] - rgb[k]));
        }
        EXPECT_LT(neutral, 0.003f) << input.name;
        EXPECT_LT(nearNeutral, 0.02f) << input.name;
    }
}

}  // namespace
