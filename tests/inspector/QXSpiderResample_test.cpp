// SPDX-License-Identifier: Apache-2.0
// Spider mesh resampling and the legacy grade mirror: neutral meshes stay neutral,
// linear displacement fields are reproduced exactly (bilinear interpolation's own
// oracle), pins move only onto coinciding nodes, round trips through a finer spoke
// count are exact, and the legacy record keeps every field it does not own.
#include "inspector/QXSpiderResample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using qx::SpiderMesh;

// Every used node displaced by (dx, dy); pins as given by the neutral mesh.
SpiderMesh shifted(int hues, int points, float dx, float dy) {
    SpiderMesh m = qx::neutralMesh(hues, points);
    // Nodes are stored spoke by spoke and the centre comes last, so the bound is inclusive; with
    // `<` the centre would stay behind.
    for (int i = 0; i <= m.centre(); ++i) {
        m.x[i] += dx;
        m.y[i] += dy;
    }
    return m;
}

TEST(QXSpiderResample, NeutralStaysNeutralAtEveryResolution) {
    // The target counts below are all in this list, so the 150 conversions cover refining,
    // coarsening and equal counts.
    const int counts[] = {6, 8, 12, 16, 24};
    for (int h0 : counts)
        for (int p0 : counts)
            for (int h1 : {6, 12, 24})
                for (int p1 : {6, 16}) {
                    const SpiderMesh r = qx::resampleMesh(qx::neutralMesh(h0, p0), h1, p1);
                    const SpiderMesh n = qx::neutralMesh(h1, p1);
                    // A byte comparison also covers the pins and the slots beyond centre(), so a
                    // resampled mesh may leave no stray values in unused nodes.
                    EXPECT_EQ(std::memcmp(&r, &n, sizeof r), 0) << h0 << "x" << p0 << " -> " << h1 << "x" << p1;
                }
}

TEST(QXSpiderResample, SameCountsReturnTheMeshUnchanged) {
    SpiderMesh m = shifted(8, 8, 0.03f, -0.01f);
    // With 7 rings, index 3 is spoke 0, ring 3: an inner node the neutral mesh leaves free, so a
    // rebuilt pin set would differ from a copied one.
    m.pins[3] = 1;
    const SpiderMesh r = qx::resampleMesh(m, 8, 8);
    EXPECT_EQ(std::memcmp(&r, &m, sizeof r), 0);
}

TEST(QXSpiderResample, UniformDisplacementIsKeptEverywhere) {
    const SpiderMesh m = shifted(6, 6, 0.0625f, -0.125f);
    // An invalid mesh is replaced by a neutral one, which would lose the displacement and make the
    // checks below misleading.
    ASSERT_TRUE(qx::validMesh(m));
    // 8 and 16 are not multiples of 6, so most of their spokes fall between old ones and get
    // interpolated values.
    for (auto [h, p] : {std::pair{12, 8}, {24, 24}, {8, 6}, {16, 12}}) {
        const SpiderMesh r = qx::resampleMesh(m, h, p);
        const SpiderMesh n = qx::neutralMesh(h, p);
        ASSERT_EQ(r.hues, h);
        ASSERT_EQ(r.rings, p - 1);
        for (int i = 0; i <= r.centre(); ++i) {
            // Displacement is measured from the neutral mesh of the new size, because the nodes
            // themselves sit elsewhere than in the 6 by 6 mesh.
            EXPECT_NEAR(r.x[i] - n.x[i], 0.0625, 1e-6) << i;
            EXPECT_NEAR(r.y[i] - n.y[i], -0.125, 1e-6) << i;
        }
        EXPECT_TRUE(qx::validMesh(r));
    }
}

TEST(QXSpiderResample, PinsMoveOnlyOntoCoincidingNodes) {
    SpiderMesh m = qx::neutralMesh(6, 6);
    m.pins[1 * 5 + 2] = 1;  // spoke 1, ring 2
    const SpiderMesh r = qx::resampleMesh(m, 12, 6);
    EXPECT_EQ(r.pins[2 * 5 + 2], 1);  // spoke 2 of the new mesh is old spoke 1
    // Odd spokes lie halfway between two old ones. They get the outer ring's pin but no share of
    // the carried one.
    for (int spoke = 1; spoke < 12; spoke += 2)
        for (int ring = 0; ring < 5; ++ring) EXPECT_EQ(r.pins[spoke * 5 + ring], ring == 4 ? 1 : 0) << spoke;
    int pinned = 0;
    for (int i = 0; i < r.centre(); ++i) pinned += r.pins[i];
    EXPECT_EQ(pinned, 12 + 1);  // the outer ring and the carried pin
    EXPECT_EQ(r.pins[r.centre()], 1);
}

TEST(QXSpiderResample, RoundTripThroughDoubleSpokesIsExact) {
    SpiderMesh m = qx::neutralMesh(6, 8);
    // Bit 17 is spoke 2, ring 3, since 8 points give 7 rings.
    const qx::SpiderSelection one = qx::SpiderSelection().set(2 * 7 + 3);
    m = qx::moveMesh(m, one, 0.04, -0.03);
    ASSERT_TRUE(qx::validMesh(m));
    // Old spoke k becomes spoke 2k and the rings stay put, so the way back reads only carried
    // nodes and drops the interpolated ones. The tolerance is for float rounding.
    const SpiderMesh back = qx::resampleMesh(qx::resampleMesh(m, 12, 8), 6, 8);
    for (int i = 0; i <= m.centre(); ++i) {
        EXPECT_NEAR(back.x[i], m.x[i], 2e-7) << i;
        EXPECT_NEAR(back.y[i], m.y[i], 2e-7) << i;
        EXPECT_EQ(back.pins[i], m.pins[i]) << i;
    }
}

TEST(QXSpiderResample, BadInputGivesNeutralMeshes) {
    SpiderMesh broken = qx::neutralMesh(6, 6);
    // One NaN coordinate discards the whole mesh, yet the result still has the requested size.
    broken.x[0] = NAN;
    const SpiderMesh r = qx::resampleMesh(broken, 12, 12);
    const SpiderMesh n = qx::neutralMesh(12, 12);
    EXPECT_EQ(std::memcmp(&r, &n, sizeof r), 0);
    SpiderMesh wild{};
    // The product of these counts overflows a 32-bit int, so they have to be rejected before any
    // node index is derived from them.
    wild.hues = 1 << 30;
    wild.rings = -7;
    const SpiderMesh w = qx::resampleMesh(wild, 8, 8);
    const SpiderMesh n8 = qx::neutralMesh(8, 8);
    EXPECT_EQ(std::memcmp(&w, &n8, sizeof w), 0);
}

TEST(QXSpiderLegacyGrade, MirrorsTheMeshAndKeepsOtherFields) {
    qx::QXGrade grade = qx::neutralLegacyGrade();
    grade.exposure = 1.5f;
    grade.channelMixer[8] = -2;
    // Neither 0 nor 1, so turning the flag into a plain boolean would show.
    grade.spiderEnabled = 7;

    const qx::QXGrade neutral = qx::meshLegacyGrade(grade, qx::neutralMesh(6, 6));
    const qx::QXGrade reference = qx::neutralLegacyGrade();
    for (int i = 0; i < qx::kLegacySpiderNodes; ++i) {
        EXPECT_NEAR(neutral.spiderX[i], reference.spiderX[i], 1e-6) << i;
        EXPECT_NEAR(neutral.spiderY[i], reference.spiderY[i], 1e-6) << i;
    }
    EXPECT_EQ(neutral.exposure, 1.5f);
    EXPECT_EQ(neutral.channelMixer[8], -2);
    EXPECT_EQ(neutral.spiderEnabled, 7);

    // 16 spokes by 6 points is the legacy layout, 16 * 5 + 1 = 81 nodes, so the coordinates must
    // arrive bit for bit.
    const SpiderMesh legacy = shifted(16, 6, 0.01f, 0.02f);
    const qx::QXGrade copied = qx::meshLegacyGrade(grade, legacy);
    EXPECT_EQ(std::memcmp(copied.spiderX, legacy.x, sizeof copied.spiderX), 0);
    EXPECT_EQ(std::memcmp(copied.spiderY, legacy.y, sizeof copied.spiderY), 0);

    // This one is resampled both ways at once: 8 spokes up to 16, 7 rings down to 5.
    const qx::QXGrade moved = qx::meshLegacyGrade(grade, shifted(8, 8, -0.05f, 0.05f));
    for (int i = 0; i < qx::kLegacySpiderNodes; ++i) {
        EXPECT_NEAR(moved.spiderX[i] - reference.spiderX[i], -0.05, 1e-6) << i;
        EXPECT_NEAR(moved.spiderY[i] - reference.spiderY[i], 0.05, 1e-6) << i;
    }
}

}  // namespace
