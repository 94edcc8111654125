// SPDX-License-Identifier: Apache-2.0
// The spider warp reference against hand-worked cases (HSV through Python's colorsys,
// the disc blend worked in double precision) and its exact pass-through cases.
#include "selftest/QXSpiderReference.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "renderer/QXSpiderMesh.h"

namespace qx_spider_reference_test {

namespace {

using Colour = std::array<float, 3>;

constexpr float kInf = std::numeric_limits<float>::infinity();

bool sameBits(const Colour& a, const Colour& b) {
    for (int c = 0; c < 3; ++c)
        if (std::bit_cast<std::uint32_t>(a[c]) != std::bit_cast<std::uint32_t>(b[c])) return false;
    return true;
}

// Samples of a 6 x 5 mesh: every node (centre included) displaced by (dx, dy).
std::vector<float> uniformSamples(float dx, float dy) {
    std::vector<float> s;
    for (int i = 0; i <= 30; ++i) s.insert(s.end(), {dx, dy});
    return s;
}

// Samples of a 6 x 5 mesh with only node `node` displaced.
std::vector<float> oneNode(int node, float dx, float dy) {
    std::vector<float> s(62, 0.0f);
    s[2 * node] = dx;
    s[2 * node + 1] = dy;
    return s;
}

TEST(QXSpiderReference, HandWorkedWarps) {
    // The self-test's dragged-node scenario: spoke 0, third ring, moved on the mesh.
    qx::SpiderMesh dragged = qx::neutralMesh(6, 6);
    dragged.x[2] += -0.035f;
    dragged.y[2] += 0.04f;
    const std::vector<float> draggedSamples = qx::meshSamples(dragged);
    const std::vector<float> shifted = uniformSamples(0.02f, -0.01f);
    // Spoke 0 on the outer ring pushed tangentially; a hue of 0.95 lies in the cell
    // between the last spoke and spoke 0.
    const std::vector<float> spoke0Outer = oneNode(4, 0.0f, 0.05f);
    const std::vector<float> centreUp = oneNode(30, 0.0f, 0.05f);
    const std::vector<float> toCentre = oneNode(4, -0.5f, 0.0f);
    struct Case {
        const char* name;
        const std::vector<float>& samples;
        Colour in;
        Colour out;
    };
    const Case cases[] = {
        {"red, all shifted", shifted, {1, 0, 0}, {1, -0.0401923f, -0.0210925f}},
        {"grey, all shifted", shifted, {0.5f, 0.5f, 0.5f}, {0.5f, 0.4776393f, 0.4875395f}},
        {"azure, all shifted", shifted, {0.25f, 0.5f, 0.75f}, {0.2676679f, 0.4820901f, 0.75f}},
        {"negative green reads the outer ring", shifted, {1, -0.1f, 0.2f}, {1, -0.1440418f, 0.1755332f}},
        {"pink, dragged node", draggedSamples, {1, 0.4f, 0.4f}, {1, 0.5406772f, 0.4639963f}},
        {"pink cell away from the node", draggedSamples, {1, 0.2f, 0.2f}, {1, 0.2f, 0.2f}},
        {"hue 0.95 reads spoke 0", spoke0Outer, {0.8f, 0, 0.24f}, {0.8f, 0.0154950f, 0.1999486f}},
        {"grey, centre dragged up", centreUp, {0.5f, 0.5f, 0.5f}, {0.475f, 0.5f, 0.45f}},
        {"red pulled onto the centre", toCentre, {1, 0, 0}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const Colour got = qxVariableSpider(c.in, 6, 5, c.samples);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.out[k], 2e-6f) << c.name << " channel " << k;
    }
}

TEST(QXSpiderReference, ExactPassThroughs) {
    const std::vector<float> shifted = uniformSamples(0.02f, -0.01f);
    const Colour untouched[] = {
        {0, 0, 0},         {1e-9f, 5e-9f, 0},  {-1, -2, -0.5f},  // black, near black, all negative
        {kInf, 0, 0},      {1, -kInf, 0},      {kInf, kInf, kInf},
        {0.3f, kInf, 0.2f},
    };
    for (const Colour& c : untouched) EXPECT_TRUE(sameBits(qxVariableSpider(c, 6, 5, shifted), c)) << c[0];

    // Every node but the centre dragged: a grey reads only the centre and stays.
    std::vector<float> allButCentre = shifted;
    allButCentre[60] = allButCentre[61] = 0.0f;
    const Colour grey{0.4f, 0.4f, 0.4f};
    EXPECT_TRUE(sameBits(qxVariableSpider(grey, 6, 5, allButCentre), grey));

    // Saturation 1 reads only the outer ring: the ring inside it may move freely.
    std::vector<float> ring3(62, 0.0f);
    for (int spoke = 0; spoke < 6; ++spoke) ring3[2 * (spoke * 5 + 3)] = 0.1f;
    const Colour red{1, 0, 0};
    EXPECT_TRUE(sameBits(qxVariableSpider(red, 6, 5, ring3), red));
    EXPECT_FALSE(sameBits(qxVariableSpider({1, 0.1f, 0.1f}, 6, 5, ring3), Colour{1, 0.1f, 0.1f}));
}

TEST(QXSpiderReference, HueRoundingUpToOneReadsSpokeZero) {
    // (1, 0, 1e-9) has hue -1.7e-10 + 1, which rounds to exactly 1: hue position 6
    // must wrap to spoke 0 and move the colour as pure red moves.
    const std::vector<float> spoke0 = oneNode(4, 0.0f, 0.05f);
    const Colour nearRed = qxVariableSpider({1, 0, 1e-9f}, 6, 5, spoke0);
    const Colour red = qxVariableSpider({1, 0, 0}, 6, 5, spoke0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(nearRed[k], red[k], 1e-6f) << k;
    EXPECT_GT(red[1], 0.01f);
}

TEST(QXSpiderReference, NeutralMeshOfEverySizeKeepsEveryColourBitForBit) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> component(-0.5f, 4.0f);
    for (int hues : {6, 8, 12, 16, 24})
        for (int rings : {5, 7, 11, 15, 23}) {
            const std::vector<float> samples = qx::meshSamples(qx::neutralMesh(hues, rings + 1));
            for (int n = 0; n < 200; ++n) {
                const Colour c{component(random), component(random), component(random)};
                ASSERT_TRUE(sameBits(qxVariableSpider(c, hues, rings, samples), c)) << hues << "x" << rings;
            }
        }
}

}  // namespace

}  // namespace qx_spider_reference_test
