// SPDX-License-Identifier: Apache-2.0
// The eight generated print looks, read back through the LUT reader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "effect/QXLUTFile.h"

namespace {

const char* const kLooks[] = {"kodak_2383", "kodak_2393", "kodak_2302_bw", "fuji_3510",
                              "fuji_3513",  "fuji_3519",  "fuji_3521",     "agfa_cp30"};

// The EXPECT checks record a failure without stopping, so the caller still gets whatever was read,
// even an empty vector.
std::vector<float> readLook(const std::string& name) {
    std::vector<float> values;
    std::uint32_t side = 0;
    qx::Error error;
    const std::string path = std::string(QX_BUNDLE_DIR) + "/Resources/PrintLooks/" + name + ".qxlut";
    EXPECT_TRUE(QXLUTReadCube(path, values, side, &error)) << name << ": " << error.localizedDescription;
    EXPECT_EQ(side, 65u) << name;
    // 65³ = 274,625 lattice points of four 4-byte floats make 4,394,000 bytes.
    EXPECT_EQ(values.size() * sizeof(float), 4394000u) << name;
    return values;
}

TEST(PrintLooks, EveryLookIsA65CubeAndEveryPairDiffers) {
    std::vector<std::vector<float>> looks;
    for (const char* name : kLooks) looks.push_back(readLook(name));
    for (std::size_t a = 0; a < looks.size(); ++a)
        for (std::size_t b = a + 1; b < looks.size(); ++b) {
            std::size_t differing = 0;
            // Exact comparison float by float, so one lattice point can add up to four to the
            // count.
            for (std::size_t i = 0; i < looks[a].size(); ++i) differing += looks[a][i] != looks[b][i];
            EXPECT_GT(differing, 20u) << kLooks[a] << " and " << kLooks[b];
        }
}

TEST(PrintLooks, NeutralAxisRisesFromBlackAndTheBlackAndWhiteStockIsNeutral) {
    for (const char* name : kLooks) {
        const auto values = readLook(name);
        // An empty table has already failed the size check in readLook; indexing it below would be
        // out of bounds.
        if (values.empty()) continue;
        // Starting below zero lets a first point of exactly 0 pass.
        float previous[3] = {-1, -1, -1};
        for (int k = 0; k < 65; ++k) {
            // Equal indices on all three axes pick the grey diagonal whichever axis runs fastest;
            // k = 1 is point 4,291, at float 17,164.
            const float* p = &values[std::size_t(((k * 65 + k) * 65 + k) * 4)];
            // In steps of 1/64, k = 4 lies at 0.0625 and k = 5 at 0.078, the first point above
            // that limit.
            for (int c = 0; c < 3; ++c) {
                // Points below ACEScct 0.0729 are negative light: all black.
                if (k >= 5) EXPECT_GT(p[c], previous[c]) << name << " step " << k;
                else EXPECT_GE(p[c], previous[c]) << name << " step " << k;
                previous[c] = p[c];
            }
            EXPECT_EQ(p[3], 1.0f);
        }
        if (std::string(name) != "kodak_2302_bw") continue;
        for (std::size_t i = 0; i < values.size(); i += 4) {
            ASSERT_EQ(values[i], values[i + 1]) << i;
            ASSERT_EQ(values[i], values[i + 2]) << i;
        }
    }
}

}  // namespace
