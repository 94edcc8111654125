// SPDX-License-Identifier: Apache-2.0
// The kernels and blocks of the primary colour-space and unified paths: the blend
// blocks against Python's struct writer, both blends against a CPU composition of
// the colour-space maths and the self-test's mask models on a 64 x 48 frame, the
// bit-exact neutral cases, and the exposure, bridge and code-output kernels on
// special values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FoundationTestSupport.h"
#include "MTLTestSupport.h"
#include "QXMaskPrediction.h"
#include "colormanagement/QXCMReference.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "renderer/QXBaseStageMath.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryMath.h"
#include "RendererTestSupport.h"
#include "QXTestSupport.h"

namespace qx_kernels_unified_test {

namespace {

using qxtest::hexFloat;
using qxtest::readFile;
using qxtest::blockBytes;
constexpr std::size_t kW = 64, kH = 48;
constexpr std::int32_t kMaskType = 5;

std::array<float, 3> cst(const CSTParams& k, const float* rgb) {
    float p[4] = {rgb[0], rgb[1], rgb[2], 1.0f};
    qx::primary::referenceCST(k, p);
    return {p[0], p[1], p[2]};
}

// The straight colour of a premultiplied pixel (a transparent one's as it stands).
std::array<float, 3> straight(const float* rgba) {
    const double alpha = rgba[3] > 0.0f ? rgba[3] : 1.0;
    return {float(rgba[0] / alpha), float(rgba[1] / alpha), float(rgba[2] / alpha)};
}

// A mask of `kind` with its defaults, edited by `edit`, as one entry of a mask buffer.
template <class Edit> QXToolMaskEntry entryOf(std::uint32_t kind, Edit edit) {
    QXToolMaskEntry e{};
    e.parameters = *QXMaskParametersFromData(QXNewMask(kind)["parameters"]);
    e.parameters.imageAspect = float(kW) / float(kH);
    edit(e.parameters);
    e.type = kMaskType;
    return e;
}

class QXUnifiedKernels : public testing::Test {
protected:
    void SetUp() override {
        device = mtl::CreateSystemDefaultDevice();
        queue = device->newCommandQueue();
        // Premultiplied code values of S-Log3 (28) and Gamma 2.4 (1002) frames:
        // before, a graded after, and a reference with its own content. Alphas run
        // 0 ... 1; the after image mostly keeps the before's (as a grade does) and
        // is opaque at every third pixel; the reference shares the before's.
        std::mt19937 random(25);
        std::uniform_real_distribution<float> values(0.02f, 0.95f);
        for (auto* image : {&before, &after, &reference}) image->resize(kW * kH * 4);
        for (std::size_t i = 0; i < kW * kH; ++i) {
            float* b = &before[4 * i];
            float* a = &after[4 * i];
            float* r = &reference[4 * i];
            const float alpha = float(i % 5) * 0.25f;
            for (int c = 0; c < 3; ++c) b[c] = values(random);
            a[0] = b[1] * 0.8f + 0.1f;
            a[1] = b[2] * 0.7f;
            a[2] = b[0] * 0.9f + 0.05f;
            for (int c = 0; c < 3; ++c) r[c] = values(random);
            b[3] = r[3] = alpha;
            a[3] = i % 3 == 0 ? 1.0f : alpha;
            for (float* p : {b, a, r})
                for (int c = 0; c < 3; ++c) p[c] *= p[3] > 0.0f ? p[3] : 1.0f;
        }
    }

    std::shared_ptr<mtl::Texture> texture(const std::vector<float>& rgba) {
        auto t = qxtest::makeTexture(mtl::PixelFormat::RGBA32Float, kW, kH);
        qxtest::upload(*t, rgba);
        return t;
    }

    struct Bytes {
        const void* data;
        std::size_t length;
    };
    // One dispatch of 32-bit float textures; `masks` (when given) at buffer 0 and
    // the blocks after it.
    std::vector<float> run(const char* name, const std::vector<const std::vector<float>*>& inputs,
                           const std::vector<QXToolMaskEntry>* masks, std::initializer_list<Bytes> blocks) {
        auto output = qxtest::makeTexture(mtl::PixelFormat::RGBA32Float, kW, kH);
        std::vector<std::shared_ptr<mtl::Texture>> textures;
        for (const auto* input : inputs) textures.push_back(texture(*input));
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(qxtest::pipeline(name));
        // Inputs in order, the output at slot 2 of a blend (before, after, output,
        // reference) and after the inputs otherwise.
        const std::size_t outputSlot = masks ? 2 : textures.size();
        for (std::size_t slot = 0, next = 0; slot <= textures.size(); ++slot)
            enc->setTexture(slot == outputSlot ? output : textures[next++], slot);
        std::size_t index = 0;
        std::shared_ptr<mtl::Buffer> buffer;
        if (masks) {
            const std::size_t length = std::max<std::size_t>(1, masks->size()) * sizeof(QXToolMaskEntry);
            buffer = device->newBuffer(length);
            if (!masks->empty()) std::memcpy(buffer->contents(), masks->data(), masks->size() * sizeof(QXToolMaskEntry));
            enc->setBuffer(buffer, 0, index++);
        }
        for (const Bytes& b : blocks) enc->setBytes(b.data, b.length, index++);
        enc->dispatchThreads(mtl::GridSize{kW, kH, 1}, mtl::GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), mtl::CommandBufferStatus::Completed) << name;
        return qxtest::download(*output);
    }

    static QXMaskHeader headerFor(std::size_t count) {
        return QXMaskHeader{std::uint32_t(count), 0.0f, 0.0f, 1.0f, 1.0f, kMaskType, 1, 0, 0};
    }

    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::vector<float> before, after, reference;
};

bool sameBits(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// Both blocks against an independent writer: ids and the mix at their offsets.
TEST(QXPrimaryBlendBlocks, MatchPythonStructWriter) {
    const std::string writer = std::string(QX_TEST_FIXTURES) + "/renderer/write_primary_blend.py";
    qxtest::TemporaryFolder folder("qx-blend-blocks");
    const std::string primary = folder.file("primary.bin"), unified = folder.file("unified.bin");
    const float mix = 0.3f;
    const std::string command = qxtest::python() + " '" + writer + "' '" + primary + "' 16 28 " + hexFloat(mix) +
                                " -- '" + unified + "' 22 1002 16 28 " + hexFloat(mix);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(blockBytes(QXPrimaryBlend(16, 28, mix)), readFile(primary));
    EXPECT_EQ(blockBytes(QXUnifiedBlend(22, 1002, 16, 28, mix)), readFile(unified));
}

// Each blend against the composition on translucent frames: the straight colours
// of both images into linear AP1 with the CST maths, the self-test's mask weight
// on the qualifier's straight colour in linear Rec.709, the mix of the light that
// covers the pixel (the straight colours' mix where the alphas agree), back, and
// premultiplied by the mixed alpha; within half precision, and before or after
// bit for bit where the weight is 0 or 1.
TEST_F(QXUnifiedKernels, BlendsMatchTheComposition) {
    struct Case {
        const char* name;
        std::vector<QXToolMaskEntry> masks;
        float mix;
    };
    const std::vector<Case> cases = {
        {"feathered ellipse", {entryOf(QXMaskKindEllipse, [](QXMaskParameters& p) {
             p.width = p.height = 0.6f;
             p.feather = 0.4f;
         })}, 0.8f},
        {"lightness of the original", {entryOf(QXMaskKindHSL, [](QXMaskParameters& p) {
             p.flags = 8u;
             p.sourceStage = 1;
             p.lightnessRange = {0.35f, 0.6f, 0.15f, 0.2f};
         })}, 1.0f},
        {"saturation of the after image", {entryOf(QXMaskKindHSL, [](QXMaskParameters& p) {
             p.flags = 4u;
             p.sourceStage = 2;
             p.saturationRange = {0.2f, 0.7f, 0.1f, 0.1f};
         })}, 0.6f},
        {"no masks", {}, 0.45f},
    };
    const std::int32_t wg = 16, wt = 28;  // working space
    const std::int32_t cg = 22, ct = 1002;  // a display tool's space in the unified path
    const CSTParams ap1To709{QXCMGamutAP1, QXCMTransferLinear, QXCMGamutRec709, QXCMTransferLinear, 0};
    for (bool unified : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(unified ? "unified: " : "primary: ") + c.name);
            const QXMaskHeader header = headerFor(c.masks.size());
            const QXPrimaryBlendBlock primary = QXPrimaryBlend(wg, wt, c.mix);
            const QXUnifiedBlendBlock block = QXUnifiedBlend(cg, ct, wg, wt, c.mix);
            const std::vector<float> gpu =
                unified ? run("qxUnifiedBlend", {&before, &after, &reference}, &c.masks,
                              {{&header, sizeof header}, {&block, sizeof block}})
                        : run("qxPrimaryBlend", {&before, &after}, &c.masks, {{&header, sizeof header}, {&primary, sizeof primary}});
            const CSTParams toLinear = unified ? block.toLinear : primary.toLinear;
            const CSTParams fromLinear = unified ? block.fromLinear : primary.fromLinear;
            double worst = 0.0;
            int partial = 0, translucent = 0;
            for (std::size_t i = 0; i < kW * kH; ++i) {
                const std::size_t row = i / kW, column = i % kW;
                const float* b = &before[4 * i];
                const float* a = &after[4 * i];
                const auto lb = cst(toLinear, straight(b).data()), la = cst(toLinear, straight(a).data());
                float w = c.mix;
                if (!c.masks.empty()) {
                    const QXMaskParameters& p = c.masks[0].parameters;
                    std::array<float, 3> seen = p.sourceStage == 2 ? cst(ap1To709, la.data()) : cst(ap1To709, lb.data());
                    if (p.sourceStage == 1 && unified) seen = cst(block.reference, straight(&reference[4 * i]).data());
                    std::array<float, 3> encoded;
                    for (int ch = 0; ch < 3; ++ch) encoded[std::size_t(ch)] = float(qxtest::srgbEncode(seen[std::size_t(ch)]));
                    w *= qxtest::predictedMaskWeight(p, c.masks[0].path, (float(column) + 0.5f) / kW,
                                                     (float(row) + 0.5f) / kH, encoded);
                }
                w = std::clamp(w, 0.0f, 1.0f);
                const float* out = &gpu[4 * i];
                if (w == 0.0f) {
                    ASSERT_TRUE(sameBits(out, b, 4)) << "pixel " << i;
                    continue;
                }
                if (w == 1.0f) {
                    ASSERT_TRUE(sameBits(out, a, 4)) << "pixel " << i;
                    continue;
                }
                ++partial;
                translucent += b[3] > 0.0f && b[3] < 1.0f;
                const double alpha = b[3] + double(w) * (a[3] - b[3]);
                float mixed[3];
                for (int ch = 0; ch < 3; ++ch) {
                    const double pb = double(b[3]) * lb[std::size_t(ch)], pa = double(a[3]) * la[std::size_t(ch)];
                    mixed[ch] = alpha > 0.0 ? float((pb + w * (pa - pb)) / alpha)
                                            : lb[std::size_t(ch)] + w * (la[std::size_t(ch)] - lb[std::size_t(ch)]);
                }
                const auto expected = cst(fromLinear, mixed);
                for (int ch = 0; ch < 3; ++ch) {
                    const double e = expected[std::size_t(ch)] * (alpha > 0.0 ? alpha : 1.0);
                    worst = std::max(worst, std::fabs(out[ch] - e) / std::max(std::fabs(e), 6.1e-5));
                }
                EXPECT_NEAR(out[3], alpha, 4.9e-4) << "pixel " << i;
            }
            EXPECT_GT(partial, 50);
            EXPECT_GT(translucent, 20);
            EXPECT_LE(worst, 4.9e-4);
        }
    }
}

// Mix 0, a mask that covers nothing, and mix 1 without masks leave the before or
// after image bit for bit (special values included).
TEST_F(QXUnifiedKernels, NeutralBlendsAreExact) {
    before[0] = std::nanf("");
    before[5] = INFINITY;
    after[9] = -INFINITY;
    const std::vector<QXToolMaskEntry> none, offFrame = {entryOf(QXMaskKindEllipse, [](QXMaskParameters& p) {
                                                  p.centerX = 3.0f;
                                                  p.feather = 0.0f;
                                              })};
    const struct {
        const std::vector<QXToolMaskEntry>* masks;
        float mix;
        const std::vector<float>* expected;
    } cases[] = {{&none, 0.0f, &before}, {&offFrame, 1.0f, &before}, {&none, 1.0f, &after}, {&none, std::nanf(""), &before}};
    for (const auto& c : cases) {
        const QXMaskHeader header = headerFor(c.masks->size());
        const QXPrimaryBlendBlock primary = QXPrimaryBlend(16, 28, c.mix);
        const QXUnifiedBlendBlock unified = QXUnifiedBlend(16, 28, 2, 1, c.mix);
        const auto p = run("qxPrimaryBlend", {&before, &after}, c.masks, {{&header, sizeof header}, {&primary, sizeof primary}});
        const auto u = run("qxUnifiedBlend", {&before, &after, &reference}, c.masks,
                           {{&header, sizeof header}, {&unified, sizeof unified}});
        EXPECT_TRUE(sameBits(p.data(), c.expected->data(), p.size())) << "mix " << c.mix;
        EXPECT_TRUE(sameBits(u.data(), c.expected->data(), u.size())) << "mix " << c.mix;
    }
}

// The skin tool on translucent frames, as the unified path runs it after a grade:
// with nothing to protect (the input is the original) every pixel comes back bit
// for bit, translucent ones included; on a graded input the straight colour is
// pulled toward the original's straight colour and premultiplied by the input's
// alpha again.
TEST_F(QXUnifiedKernels, SkinToolActsOnStraightColour) {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.skinProtection = {1, 80, 28, 0};
    // Skin tones around (0.8, 0.6, 0.48), premultiplied, alphas 0 ... 1.
    std::vector<float> original(kW * kH * 4), graded(kW * kH * 4);
    for (std::size_t i = 0; i < kW * kH; ++i) {
        const float t = float(i % 17) / 16.0f, alpha = float(i % 5) * 0.25f;
        const float skin[3] = {0.7f + 0.2f * t, 0.52f + 0.12f * t, 0.4f + 0.1f * t};
        for (int c = 0; c < 3; ++c) {
            const float cover = alpha > 0.0f ? alpha : 1.0f;
            original[4 * i + std::size_t(c)] = skin[c] * cover;
            graded[4 * i + std::size_t(c)] = (skin[c] * (c == 0 ? 1.15f : 0.85f)) * cover;
        }
        original[4 * i + 3] = graded[4 * i + 3] = alpha;
    }
    const auto same = run("qxToolSkin", {&original, &original}, nullptr, {{&u, sizeof u}});
    EXPECT_TRUE(sameBits(same.data(), original.data(), same.size()));

    const auto pulled = run("qxToolSkin", {&graded, &original}, nullptr, {{&u, sizeof u}});
    const qx::base::SkinPlan plan = qx::base::makeSkinPlan(u);
    double worst = 0.0;
    int moved = 0;
    for (std::size_t i = 0; i < kW * kH; ++i) {
        const float* g = &graded[4 * i];
        const float alpha = g[3] > 0.0f ? g[3] : 1.0f;
        auto expected = straight(g);
        const auto reference = straight(&original[4 * i]);
        qx::base::applySkin<float>(plan, reference[0], reference[1], reference[2], nullptr, 1.0f, false, expected[0],
                                   expected[1], expected[2]);
        for (int c = 0; c < 3; ++c) {
            const double e = double(expected[std::size_t(c)]) * alpha;
            worst = std::max(worst, std::fabs(pulled[4 * i + std::size_t(c)] - e));
            moved += std::fabs(pulled[4 * i + std::size_t(c)] - g[c]) > 1e-3f;
        }
        EXPECT_EQ(pulled[4 * i + 3], g[3]);
    }
    EXPECT_GT(moved, int(kW * kH));
    EXPECT_LE(worst, 1e-5);
}

// Exposure is a gain on linear light: in linear AP1 (the CST maths) it is the
// product, bit for bit, and a gain of 1 changes nothing, NaN included.
TEST_F(QXUnifiedKernels, ExposureIsALinearGain) {
    std::vector<float> linear = before;
    for (std::size_t i = 0; i < kW * kH; ++i) {
        const auto l = cst(CSTParams{16, 28, 16, 20, 0}, &before[4 * i]);
        std::copy(l.begin(), l.end(), linear.begin() + std::ptrdiff_t(4 * i));
    }
    linear[0] = std::nanf("");
    linear[1] = -INFINITY;
    for (float gain : {1.0f, std::exp2(0.7f), std::exp2(-3.0f)}) {
        const auto out = run("qxUnifiedExposure", {&linear}, nullptr, {{&gain, sizeof gain}});
        std::vector<float> expected = linear;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (i % 4 != 3) expected[i] *= gain;
        EXPECT_TRUE(sameBits(out.data(), expected.data(), out.size())) << gain;
    }
}

// Bridge-in makes values safe for the native renderer; bridge-out returns the
// tool's result, or the input where the tool left the bridged value, so an
// untouched image round-trips bit for bit.
TEST_F(QXUnifiedKernels, Bridges) {
    const float nan = std::nanf("");
    const struct {
        float input, safe;
    } values[] = {{0.25f, 0.25f},       {-0.0f, -0.0f},         {1e-40f, 1e-40f},     {nan, 0.0f},
                  {INFINITY, 65504.0f}, {-INFINITY, -65504.0f}, {1e6f, 65504.0f},     {-7e4f, -65504.0f},
                  {65504.0f, 65504.0f}, {3.5f, 3.5f}};
    std::vector<float> input = before, safe = before;
    for (std::size_t k = 0; k < std::size(values); ++k) {
        input[4 * (7 * k) + k % 4] = values[k].input;
        safe[4 * (7 * k) + k % 4] = values[k].safe;
    }
    EXPECT_TRUE(sameBits(run("qxUnifiedBridgeIn", {&input}, nullptr, {}).data(), safe.data(), safe.size()));

    // Untouched by the tool: every finite input comes back as it was (1e6 too);
    // non-finite inputs come back as the tool left them.
    std::vector<float> expected = input;
    for (std::size_t k = 0; k < std::size(values); ++k)
        if (!std::isfinite(values[k].input)) expected[4 * (7 * k) + k % 4] = values[k].safe;
    auto back = run("qxUnifiedBridgeOut", {&input, &safe}, nullptr, {});
    EXPECT_TRUE(sameBits(back.data(), expected.data(), expected.size()));

    // A tool that changed the image: its result wins wherever it differs.
    std::vector<float> tool = safe;
    for (std::size_t i = 0; i < tool.size(); i += 4) tool[i] = tool[i] * 0.5f + 0.125f;
    back = run("qxUnifiedBridgeOut", {&input, &tool}, nullptr, {});
    for (std::size_t i = 0; i < tool.size(); i += 4) {
        ASSERT_TRUE(sameBits(&back[i], &tool[i], 1) || (tool[i] == safe[i] && sameBits(&back[i], &input[i], 1))) << i;
        ASSERT_TRUE(sameBits(&back[i + 1], &expected[i + 1], 3)) << i;
    }
}

// Bounded bridges hand the tool the straight colour held to 0..1 and add what lay
// beyond it back to the tool's straight result: a super-white, a negative and a
// half-covered pixel keep their residual through a tool that grades them, and an
// untouched image comes back bit for bit.
TEST_F(QXUnifiedKernels, BoundedBridgesCarryTheResidual) {
    const struct {
        float straight[3], alpha, held[3];
    } cases[] = {
        {{-0.04f, 0.3f, 4.0f}, 1.0f, {0.0f, 0.3f, 1.0f}},
        {{2.5f, -1.0f, 0.5f}, 0.5f, {1.0f, 0.0f, 0.5f}},
        {{1.5f, 0.25f, -0.5f}, 0.0f, {1.0f, 0.25f, 0.0f}},  // transparent: colour as it stands
    };
    std::vector<float> input = before, held = before;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const float scale = cases[k].alpha > 0 ? cases[k].alpha : 1.0f;
        for (int c = 0; c < 3; ++c) {
            input[4 * k + c] = cases[k].straight[c] * scale;
            held[4 * k + c] = cases[k].held[c] * scale;
        }
        input[4 * k + 3] = held[4 * k + 3] = cases[k].alpha;
    }
    const auto in = run("qxUnifiedBoundedIn", {&input}, nullptr, {});
    for (std::size_t k = 0; k < std::size(cases); ++k)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(in[4 * k + c], held[4 * k + c], 1e-6f) << k << c;

    EXPECT_TRUE(sameBits(run("qxUnifiedBoundedOut", {&input, &in}, nullptr, {}).data(), input.data(), input.size()));

    // A tool that halves every colour: its straight result plus the residual.
    std::vector<float> tool = in;
    for (std::size_t i = 0; i < tool.size(); ++i)
        if (i % 4 != 3) tool[i] *= 0.5f;
    const auto out = run("qxUnifiedBoundedOut", {&input, &tool}, nullptr, {});
    for (std::size_t k = 0; k < std::size(cases); ++k)
        for (int c = 0; c < 3; ++c) {
            const float scale = cases[k].alpha > 0 ? cases[k].alpha : 1.0f;
            const float residual = cases[k].straight[c] - cases[k].held[c];
            const float expected = cases[k].held[c] == 0.0f ? cases[k].straight[c] * scale  // 0 halved is 0: untouched
                                                            : (cases[k].held[c] * 0.5f + residual) * scale;
            EXPECT_NEAR(out[4 * k + c], expected, 1e-6f) << k << c;
        }
}

// Host codes: the straight colour through both transforms of the way in (here a
// DaVinci Intermediate frame before a display tone mapping into S-Gamut3.Cine, and
// the same frame with none), premultiplied again and made safe as bridge-in makes
// it. The way back returns every pixel whose colour the tool left exactly as it
// was, bit for bit, and takes any other back through the exact inverses: codes the
// tool did not change but that count as changed come back as the input within
// float rounding, a tool's result as the reference composition of the way back.
TEST_F(QXUnifiedKernels, HostCodesAndTheirWayBack) {
    const float nan = std::nanf("");
    std::vector<float> input = before;
    // A highlight in the tone scale's shoulder (some 4,000 times mid grey), a
    // negative channel, NaN and -inf.
    const float special[][4] = {{1.4f, 1.3f, 1.2f, 1.0f}, {-0.05f, 0.3f, 0.6f, 1.0f}, {nan, 0.4f, 0.5f, 1.0f},
                                {0.2f, -INFINITY, 0.5f, 0.5f}};
    for (std::size_t k = 0; k < std::size(special); ++k) std::copy_n(special[k], 4, &input[4 * k]);
    for (const std::int32_t toned : {27, -1}) {
        SCOPED_TRACE(testing::Message() << "toned gamut " << toned);
        const QXUnifiedHostCodesWay way = QXUnifiedHostCodes(16, 10, toned);
        const Bytes in{&way.in, sizeof way.in}, back{&way.back, sizeof way.back};
        const auto codes = run("qxUnifiedHostCodes", {&input}, nullptr, {in});
        // Through both transforms of a block on straight colour; premultiplied again.
        auto through = [](const QXUnifiedCodesBlock& block, const float* rgba, float* out) {
            const float coverage = rgba[3] > 0.0f ? rgba[3] : 1.0f;
            float p[4] = {rgba[0] / coverage, rgba[1] / coverage, rgba[2] / coverage, rgba[3]};
            qx::primary::referenceCST(block.first, p);
            qx::primary::referenceCST(block.second, p);
            for (int c = 0; c < 3; ++c) out[c] = p[c] * coverage;
            out[3] = rgba[3];
        };
        for (std::size_t i = 0; i < kW * kH; ++i) {
            float expected[4];
            through(way.in, &input[4 * i], expected);
            for (int c = 0; c < 4; ++c) {
                const float safe = std::isnan(expected[c]) ? 0.0f : std::clamp(expected[c], -65504.0f, 65504.0f);
                ASSERT_NEAR(codes[4 * i + c], safe, 2e-6f * std::max(1.0f, std::fabs(safe))) << i << " " << c;
            }
        }
        // Untouched: the input, bit for bit, wherever it was finite.
        std::vector<float> expected = input;
        const auto untouched = run("qxUnifiedHostCodesBack", {&input, &codes, &codes}, nullptr, {back});
        for (std::size_t i = 4 * std::size(special); i < expected.size(); ++i)
            ASSERT_EQ(untouched[i], expected[i]) << i;
        EXPECT_TRUE(sameBits(untouched.data(), input.data(), 8));  // the highlight and the negative channel
        for (std::size_t k = 2; k < std::size(special); ++k)
            for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(untouched[4 * k + c])) << k;

        // The same codes taken for changed ones: the way back is the way in's inverse.
        std::vector<float> shifted = codes;
        for (std::size_t i = 0; i < shifted.size(); i += 4) shifted[i] += 1.0f;
        const auto inverse = run("qxUnifiedHostCodesBack", {&input, &shifted, &codes}, nullptr, {back});
        // Within float rounding: the matrices of colours far outside Rec.709 cancel
        // to a few 1e-5 of a code, the tone scale's shoulder a little more.
        for (std::size_t i = 0; i < input.size(); ++i) {
            if (i / 4 >= 2 && i < 4 * std::size(special)) continue;  // NaN and -inf came in
            ASSERT_NEAR(inverse[i], input[i], 1e-4f) << i;
        }

        // A tool's result, whichever one channel it changed: the way back on its
        // straight colour.
        for (int changed = 0; changed < 3; ++changed) {
            std::vector<float> tool = codes;
            for (std::size_t i = 0; i < tool.size(); i += 4) tool[i + std::size_t(changed)] *= 0.75f;
            const auto graded = run("qxUnifiedHostCodesBack", {&input, &codes, &tool}, nullptr, {back});
            for (std::size_t i = std::size(special); i < kW * kH; ++i) {
                float want[4];
                through(way.back, &tool[4 * i], want);
                // A channel of 0 stays 0: the pixel was left as it was.
                if (tool[4 * i + std::size_t(changed)] == codes[4 * i + std::size_t(changed)])
                    std::copy_n(&input[4 * i], 3, want);
                for (int c = 0; c < 4; ++c)
                    ASSERT_NEAR(graded[4 * i + c], want[c], 2e-6f * std::max(1.0f, std::fabs(want[c])))
                        << "channel " << changed << " changed: " << i << " " << c;
            }
        }
    }
}

// Code output undoes the carrier: code values on straight colour sRGB-decoded
// (the reference's formula, with its linear segment for negatives), premultiplied
// again; transparent pixels carry no colour; NaN gives 0 and overflow the
// half-float limit.
TEST_F(QXUnifiedKernels, CodeOutputUndoesTheCarrier) {
    std::vector<float> input = before;  // partial alphas, codes premultiplied
    const struct {
        float code, alpha, expected;
    } special[] = {{-0.04f, 1, -0.04f / 12.92f}, {4.0f, 1, 25.3146634f}, {std::nanf(""), 1, 0},
                   {INFINITY, 1, 65504},         {1e6f, 1, 65504},        {0.5f, 0, 0}};
    for (std::size_t k = 0; k < std::size(special); ++k) {
        input[4 * k] = special[k].code;
        input[4 * k + 3] = special[k].alpha;
    }
    const auto out = run("qxPrimaryCodeOutput", {&input}, nullptr, {});
    for (std::size_t k = 0; k < std::size(special); ++k)
        EXPECT_NEAR(out[4 * k], special[k].expected, std::fabs(special[k].expected) * 1e-5f) << k;
    for (std::size_t i = std::size(special); i < kW * kH; ++i) {
        const float a = input[4 * i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            const float expected = a > 0.0f ? qxcm::reference::srgbDecode(input[4 * i + c] / a) * a : 0.0f;
            ASSERT_NEAR(out[4 * i + c], expected, 1e-5f * std::max(1.0f, std::fabs(expected))) << i << " " << c;
        }
        ASSERT_EQ(out[4 * i + 3], a) << i;
    }
}

}  // namespace

}  // namespace qx_kernels_unified_test
