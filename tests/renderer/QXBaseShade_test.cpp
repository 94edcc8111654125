// SPDX-License-Identifier: Apache-2.0
// The base pass's spider warp on blocks as the row loop hands them over: four
// full blocks, a pair and a single block, in the portable form and the AVX2 one.
// The warp leaves a group of blocks alone when no lane lies in a cell a moved
// node touches, so the groups below set lane by lane which lanes do; every pixel
// must come out as it does warped alone, and as the CPU statement of the warp
// has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metal/MTLCPUFeatures.h"
#include "renderer/QXSpiderMesh.h"
#include "renderer/kernels/QXBaseShade.h"
#include "selftest/QXSpiderReference.h"

namespace {

using mtl::rows::Pixels8;
namespace shade = qx::base;

// An 8 x 7 mesh with one node dragged: spoke 2, ring position 4. Only pixels of
// hue in [1/8, 3/8) and saturation in [3/7, 5/7) lie in a cell that node touches.
struct Mesh {
    int hues = 8, rings = 7;
    std::vector<float> samples;
    std::vector<unsigned char> record;
    shade::SpiderMesh warp;
    Mesh() {
        qx::SpiderMesh mesh = qx::neutralMesh(hues, rings + 1);
        mesh.x[2 * rings + 3] += 0.06f;
        mesh.y[2 * rings + 3] -= 0.05f;
        samples = qx::meshSamples(mesh);
        record.resize(QXSpiderWarpBytes(hues, rings));
        QXSpiderWarpWrite(samples.data(), hues, rings, record.data());
        warp = shade::spiderMesh(record.data());
    }
};

std::array<float, 3> hsv(float hue, float saturation, float value) {
    std::array<float, 3> rgb{};
    const float k[3] = {5.0f, 3.0f, 1.0f};
    for (int c = 0; c < 3; ++c) {
        const float t = std::fmod(k[c] + hue * 6.0f, 6.0f);
        rgb[std::size_t(c)] = value - value * saturation * std::clamp(std::min(t, 4.0f - t), 0.0f, 1.0f);
    }
    return rgb;
}

// Four blocks whose lanes in `reached` (bit i of entry j: lane i of block j) lie in
// the dragged node's cells; the others lie elsewhere: black, grey, NaN,
// components beyond 0..1 and other colours in turn, from the `first` of them.
std::array<Pixels8, 4> blocks(const std::array<unsigned, 4>& reached, unsigned first, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::array<Pixels8, 4> out{};
    unsigned other = first;
    for (std::size_t j = 0; j < 4; ++j)
        for (int i = 0; i < 8; ++i) {
            std::array<float, 3> rgb;
            if (reached[j] >> i & 1u) {
                rgb = hsv(0.14f + 0.22f * unit(rng), 0.45f + 0.24f * unit(rng), 0.2f + 0.9f * unit(rng));
            } else {
                switch (other++ % 6) {
                case 0: rgb = {0.0f, 0.0f, 0.0f}; break;
                case 1: rgb.fill(unit(rng)); break;
                case 2: rgb = {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.2f}; break;
                case 3: rgb = {1.4f, -0.2f, 0.3f}; break;
                default: rgb = hsv(0.4f + 0.55f * unit(rng), unit(rng), 0.1f + unit(rng)); break;
                }
            }
            out[j].r[i] = rgb[0], out[j].g[i] = rgb[1], out[j].b[i] = rgb[2], out[j].a[i] = 1.0f;
        }
    return out;
}

std::array<std::uint32_t, 4> bits(const Pixels8& p, int lane) {
    return {std::bit_cast<std::uint32_t>(p.r[lane]), std::bit_cast<std::uint32_t>(p.g[lane]),
            std::bit_cast<std::uint32_t>(p.b[lane]), std::bit_cast<std::uint32_t>(p.a[lane])};
}

TEST(QXBaseShade, SpiderWarpOfEveryGroupingGivesEachPixelItsOwnBits) {
    const Mesh mesh;
    std::vector<bool> forms = {false};
    if (mtl::cpu::has(mtl::cpu::kRowKernelFeatures)) forms.push_back(true);
    // Reached lanes per block: none; one, in the last lane of a block or the
    // middle of another; every one; all but one; mixed sets; then random sets.
    std::vector<std::array<unsigned, 4>> groups = {{0, 0, 0, 0},         {0, 0x80, 0, 0},
                                                   {0, 0, 0x10, 0},      {255, 255, 255, 255},
                                                   {255, 255, 255, 127}, {0x81, 0x5a, 255, 0},
                                                   {0xf0, 0x0f, 0xaa, 0x55}, {255, 255, 0x01, 0}};
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) groups.push_back({unsigned(rng() & 255), unsigned(rng() & 255),
                                                   unsigned(rng() & rng() & 255), unsigned(rng() | rng())});
    int moved = 0;
    for (const auto& reached : groups)
        for (unsigned first = 0; first < 6; ++first) {
            const std::array<Pixels8, 4> in = blocks(reached, first, rng);
            for (const bool fast : forms) {
                SCOPED_TRACE(std::string(fast ? "AVX2" : "portable") + " form, reached " + std::to_string(reached[0]) +
                             " " + std::to_string(reached[1]) + " " + std::to_string(reached[2]) + " " +
                             std::to_string(reached[3]) + ", others from " + std::to_string(first));
                std::array<Pixels8, 4> four = in, pair = in;
                shade::formsFor(fast).spiderFour({&four[0], &four[1], &four[2], &four[3]}, mesh.warp, 1.0f);
                shade::formsFor(fast).spiderPair(pair[0], 8, pair[1], 8, mesh.warp, 1.0f);
                for (std::size_t j = 0; j < 4; ++j)
                    for (int i = 0; i < 8; ++i) {
                        Pixels8 alone{};
                        alone.r[0] = in[j].r[i], alone.g[0] = in[j].g[i], alone.b[0] = in[j].b[i];
                        alone.a[0] = in[j].a[i];
                        shade::kPortableForms.spider(alone, 1, mesh.warp, 1.0f);
                        ASSERT_EQ(bits(four[j], i), bits(alone, 0)) << "four blocks: block " << j << " lane " << i;
                        if (j < 2) {
                            ASSERT_EQ(bits(pair[j], i), bits(alone, 0)) << "pair: block " << j << " lane " << i;
                        }
                        const std::array<float, 3> before = {in[j].r[i], in[j].g[i], in[j].b[i]};
                        const std::array<float, 3> after = {alone.r[0], alone.g[0], alone.b[0]};
                        const std::array<float, 3> expected =
                            qxVariableSpider(before, mesh.hues, mesh.rings, mesh.samples);
                        for (std::size_t c = 0; c < 3; ++c) {
                            if (std::isnan(expected[c])) {
                                ASSERT_TRUE(std::isnan(after[c])) << "block " << j << " lane " << i;
                            } else {
                                ASSERT_NEAR(after[c], expected[c], 2e-4f)
                                    << "block " << j << " lane " << i << " channel " << c;
                            }
                        }
                        moved += !fast && (reached[j] >> i & 1u) && after != before;
                    }
            }
        }
    EXPECT_GT(moved, 500);  // the dragged node moves most of the colours in its cells
}

}  // namespace
