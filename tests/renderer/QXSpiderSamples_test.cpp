// SPDX-License-Identifier: Apache-2.0
// The spider stage's mesh samples: exact zeros for every neutral mesh, node order
// with the centre last, and a dragged node's offset in its own pair only.
#include "renderer/QXSpiderMesh.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

namespace {

constexpr int kHues[] = {6, 8, 12, 16, 24};
constexpr int kRings[] = {5, 7, 11, 15, 23};

TEST(QXSpiderSamples, NeutralMeshOfEverySizeGivesZeroBits) {
    for (int hues : kHues)
        for (int rings : kRings) {
            const qx::SpiderMesh mesh = qx::neutralMesh(hues, rings + 1);
            const std::vector<float> samples = qx::meshSamples(mesh);
            ASSERT_EQ(samples.size(), 2u * hues * rings + 2) << hues << "x" << rings;
            // Bit patterns, so that a -0 or a rounding residue of 1e-8 fails too.
            for (std::size_t i = 0; i < samples.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(samples[i]), 0u) << hues << "x" << rings << " float " << i;
        }
}

TEST(QXSpiderSamples, DraggedNodesLandInTheirOwnPair) {
    // Spoke 2, ring 1 of an 8 x 7 mesh is node 2 * 7 + 1; the centre is node 56.
    qx::SpiderMesh mesh = qx::neutralMesh(8, 8);
    const int node = 2 * 7 + 1;
    const float x = mesh.x[node] + 0.125f;
    const float y = mesh.y[node] - 0.25f;
    mesh.x[node] = x;
    mesh.y[node] = y;
    mesh.x[56] = 0.75f;
    mesh.y[56] = 0.375f;
    const std::vector<float> samples = qx::meshSamples(mesh);
    ASSERT_EQ(samples.size(), 2u * 57);
    const qx::SpiderPoint neutral = qx::neutralPosition(8, 7, 2, 1);
    for (int i = 0; i < 57; ++i) {
        const float sx = samples[2 * i], sy = samples[2 * i + 1];
        if (i == node) {
            EXPECT_EQ(sx, x - neutral.x);
            EXPECT_EQ(sy, y - neutral.y);
            EXPECT_NEAR(sx, 0.125f, 1e-7f);
            EXPECT_NEAR(sy, -0.25f, 1e-7f);
        } else if (i == 56) {
            EXPECT_EQ(sx, 0.25f);
            EXPECT_EQ(sy, -0.125f);
        } else {
            EXPECT_TRUE(sx == 0 && sy == 0) << "node " << i;
        }
    }
}

TEST(QXSpiderSamples, LinkedMoveOfAnOuterNodeSpreadsAlongItsSpoke) {
    // Moving the outermost node of spoke 0 on a 6 x 5 mesh moves its rings by
    // 1/5 .. 5/5 of the move; the other spokes and the centre stay at zero.
    qx::SpiderSelection selection;
    selection.set(4);
    const qx::SpiderMesh moved = qx::moveMesh(qx::neutralMesh(6, 6), selection, 0.1, 0.0);
    const std::vector<float> samples = qx::meshSamples(moved);
    ASSERT_EQ(samples.size(), 62u);
    for (int i = 0; i < 31; ++i) {
        const float expected = i < 5 ? 0.02f * float(i + 1) : 0.0f;
        EXPECT_NEAR(samples[2 * i], expected, 1e-6f) << "node " << i;
        EXPECT_EQ(samples[2 * i + 1], 0.0f) << "node " << i;
        if (i >= 5) {
            EXPECT_EQ(samples[2 * i], 0.0f) << "node " << i;
        }
    }
}

TEST(QXSpiderSamples, RecordWithUnallowedCountsHasNoSamples) {
    qx::SpiderMesh mesh = qx::neutralMesh(24, 24);
    mesh.hues = 25;
    EXPECT_TRUE(qx::meshSamples(mesh).empty());
    mesh = qx::neutralMesh(24, 24);
    mesh.rings = 0;
    EXPECT_TRUE(qx::meshSamples(mesh).empty());
}

}  // namespace
