// SPDX-License-Identifier: Apache-2.0
// The base-stage pass: its refusals, neutral parameters giving a copy of the
// source bit for bit, one look LUT against OpenColorIO on the same .cube (as its
// ociochecklut applies it), the colour-table stages against the tables' own CPU
// composition, a sub-tile render against the crop of the full render (both tile
// origins), the spider's switch between a dragged and a neutral mesh, un-premultiplication,
// the preview capture, and the arithmetic stages through the real pass against
// the stage maths' scalar reference (whole and split into segments), tool masks
// limiting their own stages, face entries limiting skin protection, the
// spider warp against its CPU statement at nine mesh sizes, the fragment's
// spider warp alike with its mesh record bound, missing or made for another mesh,
// and the same bits whichever threads shade the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <utility>

#include "QXBaseStageUniforms.h"
#include "QXOCIOLUTOracle.h"
#include "QXSelfTestFrame.h"
#include "QXTestSupport.h"
#include "effect/QXColorTables.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSTime.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLCPUFeatureLimit.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "RendererTestSupport.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStageMath.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXSpiderMesh.h"
#include "selftest/QXMaskReference.h"
#include "selftest/QXSpiderReference.h"

namespace {

using mtl::PixelFormat;

struct Frame {
    std::shared_ptr<mtl::Texture> texture;
    std::shared_ptr<QXExportTile> tile;
};

class QXRendererBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        m_device = mtl::CreateSystemDefaultDevice();
        QXDefaultUniforms(&m_uniforms);
        // Unmanaged: no colour-management pre-pass unless a test asks for one.
        m_uniforms.cm.configured = -1.0f;
    }

    // Runs what the passes queued on the main queue (preview notifications).
    void TearDown() override { ns::RunLoop::main().runUntil(ns::uptime()); }

    // A frame of `format` whose pixels are `rgba` (rows in texture order).
    Frame frame(PixelFormat format, std::size_t width, std::size_t height, const std::vector<float>& rgba,
                fx::Rect bounds, fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, width, height);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        Frame f;
        f.texture = m_device->newTexture(d);
        if (!rgba.empty()) {
            if (format == PixelFormat::RGBA32Float) {
                f.texture->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, rgba.data(), width * 16);
            } else {
                std::vector<std::uint16_t> halves(rgba.size());
                for (std::size_t i = 0; i < rgba.size(); ++i) halves[i] = mtl::halfFromFloat(rgba[i]);
                f.texture->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, halves.data(), width * 8);
            }
        }
        f.tile = std::make_shared<QXExportTile>(f.texture, m_device->registryID());
        f.tile->setBounds(bounds, origin);
        return f;
    }
    Frame frame(PixelFormat format, std::size_t width, std::size_t height, const std::vector<float>& rgba = {}) {
        return frame(format, width, height, rgba, fx::Rect{0, 0, std::int32_t(width), std::int32_t(height)});
    }

    static std::vector<std::uint8_t> bytes(const Frame& f) {
        const std::size_t bpp = mtl::bytesPerPixel(f.texture->pixelFormat());
        std::vector<std::uint8_t> out(f.texture->width() * f.texture->height() * bpp);
        f.texture->getBytes(out.data(), f.texture->width() * bpp,
                            mtl::Region::make2D(0, 0, f.texture->width(), f.texture->height()), 0);
        return out;
    }
    static std::vector<float> floats(const Frame& f) {
        std::vector<float> out(f.texture->width() * f.texture->height() * 4);
        f.texture->getBytes(out.data(), f.texture->width() * 16,
                            mtl::Region::make2D(0, 0, f.texture->width(), f.texture->height()), 0);
        return out;
    }

    // Random RGBA values exact in half precision, alpha 1; some outside 0..1.
    static std::vector<float> noise(std::size_t pixels, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> value(-0.25f, 1.5f);
        std::vector<float> out(pixels * 4);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = i % 4 == 3 ? 1.0f : mtl::floatFromHalf(mtl::halfFromFloat(value(rng)));
        return out;
    }

    bool render(const Frame& source, const Frame& destination, const QXUniforms& u, const ns::Value& paths,
                qx::Error* error, const ns::Value& spider = ns::Value::data(ns::Bytes{})) {
        return m_renderer.renderLegacy(*source.tile, *destination.tile, u, paths, spider, ns::Value(ns::Array{}), error);
    }

    // Every stage of the pass at once: the arithmetic stages, the white-balance,
    // HSL and grading tables, a 9-point look LUT and a dragged spider node.
    struct EveryStage {
        QXUniforms u;
        ns::Value paths, spider;
    };
    EveryStage everyStage() {
        QXUniforms u = qxtest::activeBaseStages(m_uniforms);
        u.temperatureEnabled = u.tintEnabled = 1, u.temperature = 25, u.tint = -30;
        u.hslSectionEnabled = 1, u.hslSatA = {30, 0, -20, 0};
        u.colorGradingSectionEnabled = 1, u.colorGradingGlobal = {40, 30, 10, 0};
        u.lookSectionEnabled = 1, u.postLUTStrength = 0.7f;
        u.spiderSectionEnabled = 1, u.spiderMix = 1;
        qx::SpiderSelection selection;
        selection.set(2);
        return {u, ns::Value(ns::Dictionary{{"look0", ns::Value(writeCube("look.cube", 9))}}),
                ns::Value::data(qx::meshData(qx::moveMesh(qx::defaultMesh(), selection, 0.03, -0.02)))};
    }

    // A frame graded whole against its windows eight pixels wide (one block each,
    // graded alone), bit for bit, under each of `maskSets`: by default 29 x 6
    // pixels of noise (its last pair cut short), else `input` of w x 6.
    void expectPairsEqualBlocksAlone(const QXUniforms& u, const ns::Value& paths, const ns::Value& spider,
                                     const std::vector<ns::Value>& maskSets, std::vector<float> input = {},
                                     std::size_t w = 29) {
        const std::size_t h = 6;
        if (input.empty()) input = noise(w * h, 12);
        Frame src = frame(PixelFormat::RGBA32Float, w, h, input);
        auto pass = [&](const ns::Value& masks, std::int32_t x0, std::int32_t x1) {
            Frame dst = frame(PixelFormat::RGBA32Float, std::size_t(x1 - x0), h, {}, fx::Rect{x0, 0, x1, std::int32_t(h)});
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, paths, spider, masks, &error))
                << error.localizedDescription;
            return floats(dst);
        };
        // In the processor's form and again in the portable one, whose pairs and
        // lookup runs no test would run on a machine with AVX2 otherwise.
        for (const bool portable : {false, true}) {
            SCOPED_TRACE(portable ? "portable form" : "processor's form");
            const mtl::cpu::FeatureLimit limit(portable ? 0u : ~0u);
            for (std::size_t set = 0; set < maskSets.size(); ++set) {
                const std::vector<float> paired = pass(maskSets[set], 0, std::int32_t(w));
                ASSERT_NE(paired, input);
                for (std::size_t x0 = 0; x0 < w; x0 += 8) {
                    const std::size_t x1 = std::min(x0 + 8, w);
                    const std::vector<float> alone = pass(maskSets[set], std::int32_t(x0), std::int32_t(x1));
                    for (std::size_t y = 0; y < h; ++y)
                        EXPECT_EQ(std::memcmp(&alone[y * (x1 - x0) * 4], &paired[(y * w + x0) * 4], (x1 - x0) * 16), 0)
                            << "mask set " << set << ", columns " << x0 << " to " << x1 << ", row " << y;
                }
            }
        }
    }
    static ns::Value ellipseMask() {
        ns::Dictionary mask = QXNewMask(QXMaskKindEllipse).mutableDictionary();
        QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
        p.width = 0.5f, p.height = 0.6f, p.feather = 0.3f;
        mask["parameters"] = QXMaskParametersData(p);
        return ns::Value(ns::Array{ns::Value(std::move(mask))});
    }

    // The fixture's uniforms with a colour-management input pre-pass that changes
    // the frame (its exposure at 0.8).
    QXUniforms withInputPrePass() const {
        QXUniforms u = m_uniforms;
        u.cm.configured = 1.0f;
        u.cm.basisEnabled = 1.0f;
        u.cm.exposure = 0.8f;
        u.cm.mix = 1.0f;
        return u;
    }

    // The whole pass of `source` with `masks` into a new RGBA32Float frame, read back.
    std::vector<float> maskedPass(const Frame& source, const QXUniforms& u, const ns::Value& masks) {
        Frame dst = frame(PixelFormat::RGBA32Float, source.texture->width(), source.texture->height());
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderLegacy(*source.tile, *dst.tile, u, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), masks, &error))
            << error.localizedDescription;
        return floats(dst);
    }

    // Each output channel a sum of functions of one input channel: trilinear and
    // tetrahedral interpolation (OpenColorIO's) then agree between lattice points.
    std::string writeCube(const std::string& name, int n) {
        const std::string path = m_folder.file(name);
        std::ofstream out(path);
        out.precision(9);
        out << "LUT_3D_SIZE " << n << "\n";
        for (int b = 0; b < n; ++b)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r) {
                    const double x = double(r) / (n - 1), y = double(g) / (n - 1), z = double(b) / (n - 1);
                    out << 0.8 * x * x + 0.1 * z << " " << std::sqrt(y) * 0.9 - 0.2 * x << " " << 0.3 + 0.5 * z * z + 0.1 * y << "\n";
                }
        return path;
    }

    QXRenderer m_renderer;
    std::shared_ptr<mtl::Device> m_device;
    QXUniforms m_uniforms;
    qxtest::TemporaryFolder m_folder{"qx-base-pass"};
};

TEST_F(QXRendererBaseTest, RefusesInvalidRangesBlobsAndMissingCameraResources) {
    Frame src = frame(PixelFormat::RGBA16Float, 8, 8, noise(64, 1)), dst = frame(PixelFormat::RGBA16Float, 8, 8);
    const ns::Value none = ns::Value(ns::Dictionary{});
    struct Case {
        std::int64_t first, last;
        const char* message;
    };
    for (const Case& c : {Case{3, 2, "原生工具分段范围无效"}, Case{0, 12, "原生工具分段范围无效"}}) {
        qx::Error error;
        EXPECT_FALSE(m_renderer.renderLegacy(*src.tile, *dst.tile, m_uniforms, none, ns::Value::data(ns::Bytes{}),
                                             ns::Value(ns::Array{}), c.first, c.last, nullptr, nullptr, nullptr, false,
                                             &error));
        EXPECT_EQ(error.localizedDescription, c.message) << c.first << ".." << c.last;
    }
    qx::Error error;
    EXPECT_FALSE(render(src, dst, m_uniforms, none, &error, ns::Value::data(ns::Bytes(4987))));
    EXPECT_EQ(error.localizedDescription, "蜘蛛盘数据无效");

    QXUniforms u = m_uniforms;
    u.inputSectionEnabled = 1.0f;
    u.cm.configured = -1.0f;
    u.inputProfile = 18.0f;
    EXPECT_FALSE(render(src, dst, u, none, &error));
    EXPECT_EQ(error.localizedDescription, "相机输入转换资源缺失");
}

TEST_F(QXRendererBaseTest, NeutralParametersAndSectionsOffCopyTheSourceBitForBit) {
    // Odd sizes: row tails and both triangles of the quad.
    const std::size_t w = 37, h = 11;
    Frame src = frame(PixelFormat::RGBA16Float, w, h, noise(w * h, 2));
    const std::string cube = writeCube("look.cube", 9);
    struct Case {
        const char* name;
        void (*edit)(QXUniforms&);
        bool withLook;
    };
    const Case cases[] = {
        {"defaults", [](QXUniforms&) {}, false},
        {"look section off with a look path", [](QXUniforms& u) { u.lookSectionEnabled = 0.0f; u.postLUTStrength = 1.0f; }, true},
        {"look strength 0", [](QXUniforms& u) { u.lookSectionEnabled = 1.0f; u.postLUTStrength = 0.0f; }, true},
        {"neutral sections switched on", [](QXUniforms& u) {
             u.curveSectionEnabled = u.hslSectionEnabled = u.colorGradingSectionEnabled = 1.0f;
             u.primariesSectionEnabled = u.levelsSectionEnabled = u.colorBalanceSectionEnabled = 1.0f;
             u.colorSectionEnabled = 1.0f;
         }, false},
        {"spider on with a neutral mesh", [](QXUniforms& u) { u.spiderSectionEnabled = 1.0f; u.spiderMix = 1.0f; }, false},
    };
    for (const Case& c : cases) {
        QXUniforms u = m_uniforms;
        c.edit(u);
        Frame dst = frame(PixelFormat::RGBA16Float, w, h);
        const ns::Value paths = c.withLook ? ns::Value(ns::Dictionary{{"look0", ns::Value(cube)}}) : ns::Value(ns::Dictionary{});
        qx::Error error;
        ASSERT_TRUE(render(src, dst, u, paths, &error, ns::Value::data(qx::meshData(qx::defaultMesh()))))
            << c.name << ": " << error.localizedDescription;
        EXPECT_EQ(bytes(dst), bytes(src)) << c.name;
    }
    // A segment over every stage, and one that leaves out black and white.
    for (const bool suppress : {false, true}) {
        Frame dst = frame(PixelFormat::RGBA16Float, w, h);
        std::shared_ptr<fx::ImageTile> captured;
        qx::Error error;
        ASSERT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, m_uniforms, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), ns::Value(ns::Array{}), 0, 11, nullptr,
                                            nullptr, &captured, suppress, &error))
            << error.localizedDescription;
        EXPECT_EQ(bytes(dst), bytes(src));
        ASSERT_NE(captured, nullptr);
        EXPECT_EQ(captured->tilePixelBounds(), src.tile->tilePixelBounds());
    }
}

TEST_F(QXRendererBaseTest, LUTListIsIdentityWhereNoLUTAppliesAndZeroesTheirStrengths) {
    const std::string cube = writeCube("look.cube", 5);
    ns::Dictionary paths;
    for (int i = 0; i < 5; ++i) paths["look" + std::to_string(i)] = ns::Value(cube);
    QXUniforms u = m_uniforms;
    u.lookSectionEnabled = 0.0f;
    u.postLUTStrength = 1.0f;
    u.extraLookSectionEnableds = {1, 1, 1, 1};
    u.extraPostLUTStrengths = {1, 1, 1, 1};
    u.preLUTStrength = 1.0f;
    qx::Error error;
    std::lock_guard<std::recursive_mutex> hold(m_renderer.renderLock());
    QXDeviceEntryRef entry = m_renderer.device(m_device->registryID(), &error);
    ASSERT_NE(entry, nullptr);
    const auto list = m_renderer.textures(ns::Value(paths), &u, *entry, &error);
    ASSERT_EQ(list.size(), 9u) << error.localizedDescription;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(list[std::size_t(i)], entry->identity) << i;
    EXPECT_EQ(u.postLUTStrength, 0.0f);
    EXPECT_EQ(u.preLUTStrength, 0.0f);
    const QXFloat4 zero{0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&u.extraPostLUTStrengths, &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&u.extraLookSectionEnableds, &zero, sizeof zero), 0);

    // With the section on, look0 and the looks whose own switch is on are read.
    u = m_uniforms;
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 1.0f;
    u.extraLookSectionEnableds = {0, 1, 0, 0};
    u.extraPostLUTStrengths = {1, 1, 1, 1};
    const auto looks = m_renderer.textures(ns::Value(paths), &u, *entry, &error);
    ASSERT_EQ(looks.size(), 9u) << error.localizedDescription;
    EXPECT_NE(looks[1], entry->identity);
    EXPECT_EQ(looks[2], entry->identity);
    EXPECT_NE(looks[3], entry->identity);
    EXPECT_EQ(u.postLUTStrength, 1.0f);
    EXPECT_EQ(u.extraPostLUTStrengths.x, 0.0f);
    EXPECT_EQ(u.extraPostLUTStrengths.y, 1.0f);
}

TEST_F(QXRendererBaseTest, LookLUTAgreesWithOpenColorIO) {
    const std::string cube = writeCube("look.cube", 17);
    // 100 colours exact in half precision, inside the LUT's domain.
    std::vector<float> rgba = noise(100, 3);
    for (std::size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgba[i] = mtl::floatFromHalf(mtl::halfFromFloat(std::fabs(std::fmod(rgba[i], 1.0f))));
    Frame src = frame(PixelFormat::RGBA16Float, 10, 10, rgba), dst = frame(PixelFormat::RGBA32Float, 10, 10);
    QXUniforms u = m_uniforms;
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 1.0f;
    u.skinProtection.x = 0.0f;  // on by default, it would hold skin tones back from the look
    qx::Error error;
    ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{{"look0", ns::Value(cube)}}), &error))
        << error.localizedDescription;
    const std::vector<float> out = floats(dst);
    // The look reads the host's light as the stages' code values (the 1/2.4 power)
    // and its output goes back into light.
    std::vector<float> rgb;
    for (std::size_t p = 0; p < 100; ++p)
        for (std::size_t c = 0; c < 3; ++c) rgb.push_back(float(std::pow(double(rgba[4 * p + c]), 1 / 2.4)));
    const std::vector<float> expected = qxtest::ocioApplyLUTFile(cube, rgb);
    for (std::size_t p = 0; p < 100; ++p)
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(out[4 * p + c], std::copysign(std::pow(std::fabs(double(expected[3 * p + c])), 2.4), expected[3 * p + c]),
                        2e-5)
                << "pixel " << p << " channel " << c;
}

TEST_F(QXRendererBaseTest, ColourTableStagesMatchTheTablesComposition) {
    const QXColorTablesLoad& load = QXColorTables::sharedTables();
    ASSERT_TRUE(load.tables) << load.message;
    // Lattice points of the 33-point textures (k / 32 is exact in half precision).
    std::vector<float> rgba;
    std::vector<int> index;
    // The host's light of those code values (the stages read light as the 1/2.4 power).
    std::mt19937 rng(4);
    auto light = [](int k) { return float(std::pow(k / 32.0, 2.4)); };
    for (int i = 0; i < 64; ++i) {
        const int x = int(rng() % 33), y = int(rng() % 33), z = int(rng() % 33);
        rgba.insert(rgba.end(), {light(x), light(y), light(z), 1.0f});
        index.push_back((z * 33 + y) * 33 + x);
    }
    Frame src = frame(PixelFormat::RGBA32Float, 8, 8, rgba);
    const float hue[8] = {0, 30, 0, 0, 0, -40, 0, 0}, sat[8] = {20, 0, 0, 0, 60, 0, 0, 0}, lum[8] = {0, 0, -50, 0, 0, 0, 0, 25};
    struct Case {
        const char* name;
        void (*edit)(QXUniforms&);
        std::vector<float> lattice;
    };
    const Case cases[] = {
        {"white balance", [](QXUniforms& u) { u.colorSectionEnabled = 1; u.temperatureEnabled = u.tintEnabled = 1; u.temperature = 35; u.tint = -60; },
         QXComposeWhiteBalance(*load.tables, 35, -60)},
        {"hsl", [](QXUniforms& u) {
             u.hslSectionEnabled = 1;
             u.hslHueA = {0, 30, 0, 0}; u.hslHueB = {0, -40, 0, 0};
             u.hslSatA = {20, 0, 0, 0}; u.hslSatB = {60, 0, 0, 0};
             u.hslLumA = {0, 0, -50, 0}; u.hslLumB = {0, 0, 0, 25};
         }, QXComposeHSL(*load.tables, hue, sat, lum)},
    };
    for (const Case& c : cases) {
        QXUniforms u = m_uniforms;
        u.skinProtection.x = 0.0f;  // the tables alone: skin protection would pull skin tones back
        c.edit(u);
        Frame dst = frame(PixelFormat::RGBA32Float, 8, 8);
        qx::Error error;
        ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
        const std::vector<float> out = floats(dst);
        for (std::size_t p = 0; p < index.size(); ++p)
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(out[4 * p + ch], std::pow(double(c.lattice[4 * std::size_t(index[p]) + ch]), 2.4), 2e-5)
                    << c.name << " pixel " << p;
    }
}

TEST_F(QXRendererBaseTest, SubTileEqualsTheCropOfTheFullRender) {
    const std::size_t w = 41, h = 29;
    const std::vector<float> rgba = noise(w * h, 5);
    const std::string cube = writeCube("look.cube", 9);
    QXUniforms u = m_uniforms;
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 0.75f;
    const ns::Value paths = ns::Value(ns::Dictionary{{"look0", ns::Value(cube)}});
    const fx::Rect whole{100, 200, 100 + std::int32_t(w), 200 + std::int32_t(h)};
    const fx::Rect part{107, 209, 130, 222};
    const std::size_t pw = std::size_t(part.width()), ph = std::size_t(part.height());
    for (const fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        Frame src = frame(PixelFormat::RGBA16Float, w, h, rgba, whole, origin);
        Frame full = frame(PixelFormat::RGBA16Float, w, h, {}, whole, origin);
        Frame sub = frame(PixelFormat::RGBA16Float, pw, ph, {}, part, origin);
        qx::Error error;
        ASSERT_TRUE(render(src, full, u, paths, &error)) << error.localizedDescription;
        ASSERT_TRUE(render(src, sub, u, paths, &error)) << error.localizedDescription;
        // Row 0 is the top row for a top-left origin, the bottom row otherwise.
        const std::size_t x0 = std::size_t(part.left - whole.left);
        const std::size_t y0 = origin == fx::kImageOriginTopLeft ? std::size_t(whole.top - part.top)
                                                                  : std::size_t(part.bottom - whole.bottom);
        const std::vector<std::uint8_t> a = bytes(full), b = bytes(sub);
        for (std::size_t y = 0; y < ph; ++y)
            ASSERT_EQ(0, std::memcmp(&b[y * pw * 8], &a[((y0 + y) * w + x0) * 8], pw * 8)) << "origin " << origin << " row " << y;
    }
}

TEST_F(QXRendererBaseTest, ADraggedSpiderNodeWarpsAndANeutralMeshIsACopy) {
    qx::SpiderMesh dragged = qx::defaultMesh();
    qx::SpiderSelection selection;
    selection.set(0);  // spoke 0 (red), innermost ring
    dragged = qx::moveMesh(dragged, selection, 0.0, 0.05);
    Frame src = frame(PixelFormat::RGBA16Float, 8, 8, noise(64, 6));
    QXUniforms u = m_uniforms;
    u.spiderSectionEnabled = 1.0f;
    u.spiderMix = 1.0f;
    qx::Error error;
    Frame dst = frame(PixelFormat::RGBA16Float, 8, 8);
    ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error, ns::Value::data(qx::meshData(dragged))));
    EXPECT_NE(bytes(dst), bytes(src));
    // Back to a neutral mesh: the samples are dropped and the frame is a copy again.
    ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error, ns::Value::data(qx::meshData(qx::defaultMesh()))));
    EXPECT_EQ(bytes(dst), bytes(src));
}

}  // namespace

namespace {

TEST_F(QXRendererBaseTest, UnpremultipliesAndCapturesThePreviewOnlyWhenNotExporting) {
    // A 64 x 36 frame: each preview pixel takes the texel under its centre.
    const std::size_t w = 64, h = 36;
    std::vector<float> rgba = noise(w * h, 7);
    for (std::size_t i = 0; i < w * h; ++i) {
        // 0.3 in half precision: the quotients round to half in the working texture.
        const float a = i % 4 == 0 ? 0.5f : (i % 4 == 1 ? 0.0f : (i % 4 == 2 ? 1.0f : 0.3f));
        rgba[4 * i + 3] = a;
        for (int c = 0; c < 3; ++c) rgba[4 * i + std::size_t(c)] = std::fabs(rgba[4 * i + std::size_t(c)]) * (a == 0.0f ? 1.0f : a);
    }
    for (float& v : rgba) v = mtl::floatFromHalf(mtl::halfFromFloat(v));
    Frame src = frame(PixelFormat::RGBA16Float, w, h, rgba), dst = frame(PixelFormat::RGBA32Float, w, h);
    qx::Error error;

    m_renderer.setExporting(true);
    ASSERT_TRUE(render(src, dst, m_uniforms, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
    EXPECT_EQ(m_renderer.preview(), nullptr);
    m_renderer.setExporting(false);
    ASSERT_TRUE(render(src, dst, m_uniforms, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
    const QXPreviewData preview = m_renderer.preview();
    ASSERT_NE(preview, nullptr);

    const std::vector<float> out = floats(dst);
    std::vector<float> previewPixels(QXPreviewWidth * QXPreviewHeight * 4);
    std::memcpy(previewPixels.data(), preview->data(), QXPreviewBytes);
    // Straight in the half-float working texture (which the preview samples),
    // premultiplied again on the way out: a transparent pixel leaves as zeros
    // whatever colour it carried.
    std::vector<float> straight(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        const float a = rgba[4 * i + 3];
        for (int c = 0; c < 3; ++c) {
            const float in = rgba[4 * i + std::size_t(c)];
            straight[4 * i + std::size_t(c)] = mtl::floatFromHalf(mtl::halfFromFloat(a > 0.0f ? in / a : in));
            ASSERT_EQ(out[4 * i + std::size_t(c)], straight[4 * i + std::size_t(c)] * a) << "pixel " << i << " alpha " << a;
        }
        straight[4 * i + 3] = a;
        ASSERT_EQ(out[4 * i + 3], a);
    }
    for (std::size_t py : {std::size_t(0), std::size_t(97), QXPreviewHeight - 1})
        for (std::size_t px : {std::size_t(0), std::size_t(151), QXPreviewWidth - 1}) {
            const std::size_t sx = (2 * px + 1) * w / (2 * QXPreviewWidth), sy = (2 * py + 1) * h / (2 * QXPreviewHeight);
            // The preview holds the draw's input: the straight colour in the stages' code values.
            float code[4];
            for (int c = 0; c < 4; ++c) code[c] = straight[(sy * w + sx) * 4 + std::size_t(c)];
            qx::base::lightToCodes(code[0], code[1], code[2]);
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(previewPixels[(py * QXPreviewWidth + px) * 4 + std::size_t(c)], code[c]) << px << ", " << py;
        }

    // A draw onto its own source keeps a separate working texture; one onto another
    // frame divides in the draw, and so do the whites statistic and the
    // local-contrast planes it reads. Both give the same bits, on half and float
    // sources (only the half working texture rounds the quotients), and on a frame
    // veiled all over, whose brightest straight colours the statistic must see.
    QXUniforms graded = m_uniforms;
    graded.colorSectionEnabled = graded.saturationEnabled = 1.0f;
    graded.saturation = 40.0f;
    std::vector<float> veiled = straight;
    for (std::size_t i = 0; i < veiled.size(); ++i)
        veiled[i] = mtl::floatFromHalf(mtl::halfFromFloat(i % 4 == 3 ? 0.3f : straight[i] * 0.3f));
    for (const PixelFormat format : {PixelFormat::RGBA16Float, PixelFormat::RGBA32Float})
        for (const std::vector<float>* pixels : {&rgba, &veiled})
            for (const QXUniforms& u : {graded, qxtest::activeBaseStages(m_uniforms)}) {
                Frame from = frame(format, w, h, *pixels), inPlace = frame(format, w, h, *pixels);
                Frame apart = frame(format, w, h);
                ASSERT_TRUE(render(from, apart, u, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
                ASSERT_TRUE(render(inPlace, inPlace, u, ns::Value(ns::Dictionary{}), &error))
                    << error.localizedDescription;
                EXPECT_EQ(bytes(apart), bytes(inPlace))
                    << (format == PixelFormat::RGBA16Float ? "half" : "float") << (pixels == &veiled ? ", veiled" : "")
                    << (u.texture != 0.0f ? ", every stage" : ", saturation");
            }
}

std::vector<float> halves(std::vector<float> v) {
    for (float& x : v) x = mtl::floatFromHalf(mtl::halfFromFloat(x));
    return v;
}

// The scene's whites statistic of an RGBA frame (no white balance), as the CPU
// runs the statistic kernel's 256 threads.
float frameWhites(const std::vector<float>& rgba, int w, int h) {
    return qx::base::whitesStatisticOfFrame(w, h, [&](int x, int y) {
        const float* p = &rgba[4 * (std::size_t(y) * std::size_t(w) + std::size_t(x))];
        float r = p[0], g = p[1], b = p[2], l;
        qx::base::lightToCodes(r, g, b);  // the statistic reads the stages' code values
        qx::base::luma(r, g, b, l);
        return l;
    });
}

// Bit for bit on a float target: the fragments run the stage maths' 8-wide
// templates, which perform the scalar reference's IEEE operations in its order;
// on a half target the output is the reference rounded once to half.
TEST_F(QXRendererBaseTest, ArithmeticStagesMatchTheScalarReference) {
    // Odd width: row tails; wider than the haze estimate's squares, which reach past its edges.
    const std::size_t w = 45, h = 37;
    const std::vector<float> input = noise(w * h, 7);
    Frame src = frame(PixelFormat::RGBA16Float, w, h, input);
    const QXUniforms u = qxtest::activeBaseStages(m_uniforms);  // table and LUT stages off: the reference covers all
    const float whites = frameWhites(input, int(w), int(h));
    const qx::base::BaseStagePlan plan = qx::base::makeBaseStagePlan(u, whites);
    std::vector<float> expected = input;
    qx::base::baseStagesOnScalarLanes(plan, 0, 11, {input, {}, {}, false, true}, int(w), int(h), expected);
    ASSERT_NE(expected, input);

    // In the processor's form and in the portable one.
    for (const bool portable : {false, true})
    for (const PixelFormat format : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float}) {
        SCOPED_TRACE(portable ? "portable form" : "processor's form");
        const mtl::cpu::FeatureLimit limit(portable ? 0u : ~0u);
        Frame dst = frame(format, w, h);
        qx::Error error;
        ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
        if (format == PixelFormat::RGBA16Float) {
            // Read back through a float copy of the half target.
            std::vector<std::uint16_t> raw(w * h * 4);
            dst.texture->getBytes(raw.data(), w * 8, mtl::Region::make2D(0, 0, w, h), 0);
            std::vector<float> got(raw.size());
            for (std::size_t i = 0; i < raw.size(); ++i) got[i] = mtl::floatFromHalf(raw[i]);
            EXPECT_EQ(std::memcmp(got.data(), halves(expected).data(), got.size() * 4), 0) << "half target";
        } else {
            const std::vector<float> got = floats(dst);
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * 4), 0) << "float target";
        }
    }

    // Split into segments 0..5 and 6..11 as the tool stack runs them: the second
    // reads its skin reference (the first's output) and the original from the
    // bound textures, and its float input through a float working texture, so the
    // split equals the reference of the whole run.
    Frame mid = frame(PixelFormat::RGBA32Float, w, h);
    Frame dst = frame(PixelFormat::RGBA32Float, w, h);
    qx::Error error;
    ASSERT_TRUE(m_renderer.renderLegacy(*src.tile, *mid.tile, u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}),
                                        ns::Value(ns::Array{}), 0, 5, nullptr, nullptr, nullptr, false, &error))
        << error.localizedDescription;
    ASSERT_TRUE(m_renderer.renderLegacy(*mid.tile, *dst.tile, u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}),
                                        ns::Value(ns::Array{}), 6, 11, mid.tile.get(), src.tile.get(), nullptr, false,
                                        &error))
        << error.localizedDescription;
    std::vector<float> first = input;
    qx::base::baseStagesOnScalarLanes(plan, 0, 5, {input, {}, {}, false, true}, int(w), int(h), first);
    EXPECT_EQ(floats(mid), first);
    std::vector<float> second = first;
    qx::base::baseStagesOnScalarLanes(plan, 6, 11, {input, first, {}, false, true}, int(w), int(h), second);
    const std::vector<float> got = floats(dst);
    EXPECT_EQ(std::memcmp(got.data(), second.data(), got.size() * 4), 0) << "segments";
}

// Texture, clarity and dehaze read planes built before the draw from the original
// reference, not from the segment's own input: a segment 2..2 over a graded
// frame equals the reference run with the original's planes, bit for bit, on a
// frame wider than the haze estimate's squares and the clarity window (edges and
// interior). The frames are tiles of a 1700-pixel picture, whose radii (1.77 and
// 10.6 pixels; 28 for the haze estimate) the tools use: each blur mixes two boxes.
// The planes are built in bands of rows that threads take in chunks: the same
// bits whether a thread walks on from the band above or starts afresh (one band a
// chunk, odd chunks), whether a row is split into pieces along x (a frame too low
// to share out by rows, a single row), whether the frame is built in column
// strips that read past their edges (a frame wider than a strip; one of two
// rows, whose grid has room for fewer strips than its width asks), and from one
// build to the next of another original. The blurs' sums run on from row to row and are taken by pairs along
// a row only where no sum rounds: a float original with a few pixels of +-1e12
// (sums that do round, whose rows must be summed in order) between rows whose
// sums are exact switches between the two ways and back. Dehaze alone has no
// blur and no gain, texture or clarity alone two blurs: each slider set on each
// frame, a frame one pixel wide among them. The haze estimate's passes take
// groups of rows, the last one short, and pieces of rows that read past their
// ends where a frame is too low to share out by groups. The original is lifted
// by 0.3 so that it shows a haze level the graded frame does not.
TEST_F(QXRendererBaseTest, LocalContrastReadsThePlanesOfTheOriginalReference) {
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    const std::size_t chunk = pool.rowsPerChunk();
    struct Case {
        std::size_t w, h, rowsPerChunk;
        bool bright = false;
    };
    struct Sliders {
        float texture, clarity, dehaze;
    };
    for (const Case& c : {Case{70, 40, chunk}, Case{37, 150, chunk}, Case{37, 150, 1}, Case{37, 150, 3},
                          Case{600, 20, chunk}, Case{300, 1, chunk}, Case{1, 70, chunk}, Case{70, 90, chunk, true},
                          Case{37, 150, 3, true}, Case{2100, 40, 3}, Case{3000, 2, chunk}})
        for (const std::uint32_t seed : {11u, 13u})
        for (const Sliders& sliders : {Sliders{0, 70, -20}, Sliders{60, -40, 0}, Sliders{60, -40, 50},
                                       Sliders{0, 0, -30}, Sliders{45, 0, 35}}) {
            const std::size_t w = c.w, h = c.h;
            pool.setRowsPerChunk(c.rowsPerChunk);
            std::vector<float> original = noise(w * h, seed);
            for (std::size_t i = 0; i < original.size(); ++i)
                if (i % 4 != 3) original[i] = mtl::floatFromHalf(mtl::halfFromFloat(original[i] + 0.3f));
            const std::vector<float> graded = noise(w * h, 12);
            // Bright and "negative bright" pixels a few apart, along a row and down
            // a column: sums across them cancel, so a sum taken out of order would
            // keep other bits of the small values between them.
            auto plant = [&](std::size_t x, std::size_t y, float v) {
                if (x < w && y < h)
                    for (std::size_t k = 0; k < 3; ++k) original[4 * (y * w + x) + k] = v;
            };
            if (c.bright)
                for (std::size_t y = 5; y < h; y += 41) {
                    const std::size_t x = (y * 7) % (w - 4);
                    plant(x, y, 1e12f), plant(x + 3, y, -1e12f), plant(x + 1, y + 4, -1e12f);
                }
            Frame orig = frame(c.bright ? PixelFormat::RGBA32Float : PixelFormat::RGBA16Float, w, h, original);
            Frame src = frame(PixelFormat::RGBA16Float, w, h, graded);
            Frame dst = frame(PixelFormat::RGBA32Float, w, h);
            QXUniforms u = m_uniforms;
            u.baseSectionEnabled = 1;
            u.texture = sliders.texture, u.clarity = sliders.clarity, u.dehaze = sliders.dehaze;
            qx::Error error;
            const qxtest::PictureTile part(src.tile, fx::Rect{0, 0, 1700, 900});
            const bool rendered = m_renderer.renderLegacy(part, *dst.tile, u, ns::Value(ns::Dictionary{}),
                                                          ns::Value::data(ns::Bytes{}), ns::Value(ns::Array{}), 2, 2,
                                                          nullptr, orig.tile.get(), nullptr, false, &error);
            pool.setRowsPerChunk(chunk);
            ASSERT_TRUE(rendered) << error.localizedDescription;
            const qx::base::BaseStagePlan plan = qx::base::makeBaseStagePlan(u, 0.5f);
            std::vector<float> expected = graded, fromSource = graded;
            qx::base::ReferenceInputs fromOriginal{original, {}, {}, false, true}, fromGraded{graded, {}, {}, false, true};
            fromOriginal.imageWidth = fromGraded.imageWidth = 1700;
            fromOriginal.imageHeight = fromGraded.imageHeight = 900;
            qx::base::baseStagesOnScalarLanes(plan, 2, 2, fromOriginal, int(w), int(h), expected);
            qx::base::baseStagesOnScalarLanes(plan, 2, 2, fromGraded, int(w), int(h), fromSource);
            ASSERT_NE(expected, fromSource);
            const std::vector<float> got = floats(dst);
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * 4), 0)
                << w << " x " << h << ", " << c.rowsPerChunk << " rows a chunk, seed " << seed << ", texture "
                << sliders.texture << ", clarity " << sliders.clarity << ", dehaze " << sliders.dehaze
                << (c.bright ? ", bright pixels" : "");
        }
}

// The local-contrast planes (8 bytes per pixel) live only as long as the draw
// that reads them: their storage comes from the texture pool and is back in it
// when the pass returns, for the frame's later passes (the film's frames and
// planes) to use, instead of being held by the renderer beside them.
TEST_F(QXRendererBaseTest, LocalContrastPlanesGoBackToThePoolAfterTheDraw) {
    const std::size_t w = 512, h = 256;  // planes of 1 MiB: mapped storage
    Frame src = frame(PixelFormat::RGBA16Float, w, h, noise(w * h, 5));
    Frame dst = frame(PixelFormat::RGBA16Float, w, h);
    QXUniforms u = m_uniforms;
    u.baseSectionEnabled = 1, u.clarity = 40, u.dehaze = 20;
    qx::Error error;
    ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
    const std::vector<std::uint8_t> first = bytes(dst);
    mtl::TextureStorage::resetPeak();
    const std::size_t live = mtl::TextureStorage::liveBytes();
    const std::uint64_t fresh = mtl::TextureStorage::freshBytes();
    ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
    EXPECT_GE(mtl::TextureStorage::peakLiveBytes() - live, w * h * 8);  // pool storage during the draw
    EXPECT_EQ(mtl::TextureStorage::liveBytes(), live);                   // given back after it
    EXPECT_EQ(mtl::TextureStorage::freshBytes(), fresh);                 // the first frame's again
    EXPECT_EQ(bytes(dst), first);
}

// The whites statistic kernel runs when the pass covers the whites adjustment
// and the renderer is not exporting; the tone stage then reads the frame's
// statistic, else the neutral 0.5.
TEST_F(QXRendererBaseTest, WhitesReadTheSceneStatisticExceptWhileExporting) {
    const std::size_t w = 70, h = 66;  // more than the 64 x 64 sample grid on both sides
    std::vector<float> input = noise(w * h, 11);
    for (std::size_t i = 0; i < input.size(); ++i)
        if (i % 4 != 3) input[i] = mtl::floatFromHalf(mtl::halfFromFloat(std::fabs(input[i]) * 0.55f));
    const float scene = frameWhites(input, int(w), int(h));
    ASSERT_NE(scene, 0.5f);
    Frame src = frame(PixelFormat::RGBA16Float, w, h, input);
    QXUniforms u = m_uniforms;
    u.baseSectionEnabled = 1, u.whites = 80, u.whitesEnabled = 1, u.skinProtection.x = 0;
    struct Case {
        const char* name;
        bool exporting;
        int first, last;
        float statistic;
    };
    const Case cases[] = {
        {"whole pass", false, -1, -1, scene},
        {"segment covering the whites", false, 2, 4, scene},
        {"whole pass while exporting", true, -1, -1, 0.5f},
    };
    for (const Case& c : cases) {
        m_renderer.setExporting(c.exporting);
        Frame dst = frame(PixelFormat::RGBA32Float, w, h);
        qx::Error error;
        ASSERT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), ns::Value(ns::Array{}), c.first, c.last,
                                            nullptr, nullptr, nullptr, false, &error))
            << c.name << ": " << error.localizedDescription;
        std::vector<float> expected = input;
        qx::base::baseStagesOnScalarLanes(qx::base::makeBaseStagePlan(u, c.statistic), 0, 11, {input, {}, {}, false, true},
                                      int(w), int(h), expected);
        const std::vector<float> got = floats(dst);
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * 4), 0) << c.name;
    }
    m_renderer.setExporting(false);
}

}  // namespace

namespace {

// A feather-free rectangle mask over the top half of the frame.
ns::Value topHalfMask() {
    ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.centerX = 0.5f, p.centerY = 0.25f, p.width = 2.0f, p.height = 0.5f, p.angle = 0.0f, p.feather = 0.0f;
    mask["parameters"] = QXMaskParametersData(p);
    return ns::Value(std::move(mask));
}

// Rows [first, last) of an RGBA frame `w` wide.
std::vector<float> rowsOf(const std::vector<float>& rgba, std::size_t w, std::size_t first, std::size_t last) {
    return std::vector<float>(rgba.begin() + std::ptrdiff_t(first * w * 4), rgba.begin() + std::ptrdiff_t(last * w * 4));
}

// Each base tool's masks limit its own stages: a top-half rectangle on "base"
// leaves the top half graded exactly as without masks and the bottom half
// exactly as with the base tool's sections off, for both row orders; the same
// masks on "curve" limit only the curves, in a whole pass and in a segment.
// Without any enabled mask the pass is the unmasked one bit for bit.
TEST_F(QXRendererBaseTest, ToolMasksLimitTheirStagesToTheMaskedHalf) {
    const std::size_t w = 40, h = 30;
    const std::vector<float> input = noise(w * h, 11);
    const QXUniforms graded = qxtest::activeBaseStages(m_uniforms);
    QXUniforms baseOff = graded;
    baseOff.baseSectionEnabled = baseOff.colorSectionEnabled = 0;
    QXUniforms curveOff = graded;
    curveOff.curveSectionEnabled = 0;
    const ns::Value none = ns::Value(ns::Dictionary{}), noSpider = ns::Value::data(ns::Bytes{});

    for (const fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        SCOPED_TRACE(origin == fx::kImageOriginTopLeft ? "top-left rows" : "bottom-left rows");
        Frame src = frame(PixelFormat::RGBA32Float, w, h, input, fx::Rect{0, 0, std::int32_t(w), std::int32_t(h)}, origin);
        auto pass = [&](const QXUniforms& u, const ns::Value& masks) {
            Frame dst = frame(PixelFormat::RGBA32Float, w, h, {}, fx::Rect{0, 0, std::int32_t(w), std::int32_t(h)}, origin);
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, none, noSpider, masks, &error))
                << error.localizedDescription;
            return floats(dst);
        };
        // Texture rows of the image's top half.
        const std::size_t topFirst = origin == fx::kImageOriginTopLeft ? 0 : h / 2;
        const std::size_t bottomFirst = h / 2 - topFirst;
        const std::vector<float> full = pass(graded, none);
        for (const auto& [type, off] : {std::pair{"base", baseOff}, std::pair{"curve", curveOff}}) {
            SCOPED_TRACE(type);
            const std::vector<float> limited =
                pass(graded, ns::Value(ns::Dictionary{{type, ns::Value(ns::Array{topHalfMask()})}}));
            const std::vector<float> without = pass(off, none);
            ASSERT_NE(rowsOf(full, w, bottomFirst, bottomFirst + h / 2), rowsOf(without, w, bottomFirst, bottomFirst + h / 2));
            EXPECT_EQ(rowsOf(limited, w, topFirst, topFirst + h / 2), rowsOf(full, w, topFirst, topFirst + h / 2));
            EXPECT_EQ(rowsOf(limited, w, bottomFirst, bottomFirst + h / 2),
                      rowsOf(without, w, bottomFirst, bottomFirst + h / 2));
        }
        // A segment pass (stages 0..5, as the tool stack cuts them) limits its
        // stages the same way.
        auto segment = [&](const QXUniforms& u, const ns::Value& masks) {
            Frame dst = frame(PixelFormat::RGBA32Float, w, h, {}, fx::Rect{0, 0, std::int32_t(w), std::int32_t(h)}, origin);
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, none, noSpider, masks, 0, 5, nullptr, nullptr,
                                                nullptr, false, &error))
                << error.localizedDescription;
            return floats(dst);
        };
        const std::vector<float> segmentFull = segment(graded, none), segmentOff = segment(curveOff, none);
        const std::vector<float> segmentLimited =
            segment(graded, ns::Value(ns::Dictionary{{"curve", ns::Value(ns::Array{topHalfMask()})}}));
        ASSERT_NE(segmentFull, segmentOff);
        EXPECT_EQ(rowsOf(segmentLimited, w, topFirst, topFirst + h / 2), rowsOf(segmentFull, w, topFirst, topFirst + h / 2));
        EXPECT_EQ(rowsOf(segmentLimited, w, bottomFirst, bottomFirst + h / 2),
                  rowsOf(segmentOff, w, bottomFirst, bottomFirst + h / 2));
        ns::Dictionary disabled = topHalfMask().mutableDictionary();
        disabled["enabled"] = ns::Value(false);
        EXPECT_EQ(pass(graded, ns::Value(ns::Dictionary{{"base", ns::Value(ns::Array{ns::Value(disabled)})}})), full);
    }
}

// A draw grades its blocks two at a time and a block without a partner (the last
// of a span) alone. With every kind of stage active (tables, a look LUT, the
// arithmetic stages, the spider), each limited in turn by a feathered ellipse or
// a top-half mask, a frame whose last pair is cut short comes out bit for bit as
// its windows eight pixels wide (one block each, graded alone), with the
// black-and-white stage at full strength and at a partial mix (which, before a
// look LUT, grades two branches through the look and skin steps and mixes
// them); unmasked too at the partial mix. Without masks, the rows a top-half
// look mask covers come out as with it.
TEST_F(QXRendererBaseTest, BlocksGradedInPairsEqualBlocksGradedAlone) {
    const EveryStage every = everyStage();
    QXUniforms u = every.u;
    const ns::Value &spider = every.spider, &paths = every.paths;
    const ns::Value top(ns::Array{topHalfMask()});
    // Tables, the white balance that opens stage 2, stages split from their
    // neighbours by their own masks, the look and the spider, each limited.
    std::vector<ns::Value> maskSets = {
        ns::Value(ns::Dictionary{{"look", ellipseMask()}, {"spider", top}}),
        ns::Value(ns::Dictionary{{"base", ellipseMask()}, {"curve", top}, {"hsl", ellipseMask()}}),
        ns::Value(ns::Dictionary{{"primaries", top}, {"levels", ellipseMask()}, {"grading", top}, {"skin", ellipseMask()}})};
    u.cm.blackWhiteMix = 1.0f;
    expectPairsEqualBlocksAlone(u, paths, spider, maskSets);
    u.cm.blackWhiteMix = 0.35f;
    maskSets.push_back(ns::Value(ns::Dictionary{}));
    const float faceOnlyAsSet = u.skinFaceOnly;
    for (const float faceOnly : {1.0f, 0.0f}) {
        SCOPED_TRACE(faceOnly > 0.0f ? "black-and-white branches, face-only skin protection"
                                     : "black-and-white branches, skin protection on the whole frame");
        u.skinFaceOnly = faceOnly;
        expectPairsEqualBlocksAlone(u, paths, spider, maskSets);
    }
    u.skinFaceOnly = faceOnlyAsSet;
    const std::size_t w = 29, h = 6;
    auto pass = [&](const ns::Value& masks) {
        Frame src = frame(PixelFormat::RGBA32Float, w, h, noise(w * h, 12));
        Frame dst = frame(PixelFormat::RGBA32Float, w, h);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, paths, spider, masks, &error))
            << error.localizedDescription;
        return floats(dst);
    };
    const ns::Value lookOnly(ns::Dictionary{{"look", ns::Value(ns::Array{topHalfMask()})}});
    const std::vector<float> unmasked = pass(ns::Value(ns::Dictionary{})), topOnly = pass(lookOnly);
    ASSERT_NE(rowsOf(unmasked, w, h / 2, h), rowsOf(topOnly, w, h / 2, h));  // the mask holds the look back there
    EXPECT_EQ(std::memcmp(unmasked.data(), topOnly.data(), w * h / 2 * 16), 0);
}

// Table stages that follow each other with nothing between them are looked up
// in one call per pair of blocks; a block graded alone looks each up by itself.
// The tables alone (white balance, HSL, grading, a look at part strength; with
// and without an input LUT at part strength before them, the input LUT parted
// from the white balance by the primaries matrix), with skin protection
// on (its reference, the colour after the white balance, is handed out from
// inside the run after its first one or two lookups) and off, unmasked and with
// the run broken by a masked tool at its end, in its middle and at its start,
// come out bit for bit as blocks graded alone.
TEST_F(QXRendererBaseTest, RunsOfTableStagesEqualTablesLookedUpOneByOne) {
    QXUniforms u = m_uniforms;
    u.colorSectionEnabled = u.temperatureEnabled = u.tintEnabled = 1, u.temperature = 25, u.tint = -30;
    u.hslSectionEnabled = 1, u.hslSatA = {30, 0, -20, 0};
    u.colorGradingSectionEnabled = 1, u.colorGradingGlobal = {40, 30, 10, 0};
    u.lookSectionEnabled = 1, u.postLUTStrength = 0.7f;
    const ns::Value look(writeCube("look.cube", 9)), input(writeCube("input.cube", 5));
    const ns::Value top(ns::Array{topHalfMask()});
    const std::vector<ns::Value> maskSets = {ns::Value(ns::Dictionary{}),
                                             ns::Value(ns::Dictionary{{"look", ellipseMask()}}),
                                             ns::Value(ns::Dictionary{{"grading", top}}),
                                             ns::Value(ns::Dictionary{{"base", ellipseMask()}, {"hsl", top}})};
    for (const bool inputLUT : {false, true}) {
        SCOPED_TRACE(inputLUT ? "input LUT" : "no input LUT");
        u.inputSectionEnabled = inputLUT ? 1.0f : 0.0f, u.preLUTStrength = 0.6f;
        // The matrix between the input LUT and the white balance: two runs, not one.
        u.primariesSectionEnabled = inputLUT ? 1.0f : 0.0f, u.redPrimaryHue = 10;
        u.primariesM0 = {0.9f, 0.05f, 0.02f, 0}, u.primariesM1 = {0.08f, 0.85f, 0.1f, 0};
        u.primariesM2 = {0.02f, 0.1f, 0.88f, 0};
        const ns::Value paths(inputLUT ? ns::Dictionary{{"look0", look}, {"input", input}}
                                       : ns::Dictionary{{"look0", look}});
        for (const float skin : {1.0f, 0.0f}) {
            SCOPED_TRACE(skin > 0.0f ? "skin protection on" : "skin protection off");
            u.skinProtection = {skin, 60, 28, 0};
            u.skinFaceOnly = 0;  // the whole frame: the reference's colour counts, not only its non-finite lanes
            expectPairsEqualBlocksAlone(u, paths, ns::Value::data(ns::Bytes{}), maskSets);
        }
    }
}

// Rows of 61 pixels go as four full blocks, a pair, and a pair whose second block
// holds five pixels. A draw whose grade is lookups alone (the skin step of
// face-only protection without faces at most) looks four blocks up in one call
// per run: the tables and a look with the skin reference handed out after the
// white balance, or taken from the input when no table comes before it, each
// with and without the spider; with full skin protection, or a mask on the look,
// the four go as two pairs and the warp of four. All come out bit for bit as
// blocks graded alone, infinities (whose skin step gives NaN when the reference
// is the input), NaN and -0 among the colours.
TEST_F(QXRendererBaseTest, FourBlocksOfLookupsEqualBlocksGradedAlone) {
    const std::size_t w = 61;
    std::vector<float> input = noise(w * 6, 31);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<std::size_t, float> special[] = {{1, inf}, {6, -inf}, {9, nan}, {20, -0.0f}, {66, inf},
                                                     {101, inf}, {150, -0.0f}, {201, nan}, {250, inf}};
    for (const auto& [at, value] : special) input[at] = value;  // pixels 0, 1, 2, 5, 16, 25, 37, 50, 62: all kinds of block
    const EveryStage every = everyStage();
    QXUniforms tables = m_uniforms;
    tables.colorSectionEnabled = tables.temperatureEnabled = tables.tintEnabled = 1;
    tables.temperature = 25, tables.tint = -30;
    tables.hslSectionEnabled = 1, tables.hslSatA = {30, 0, -20, 0};
    tables.colorGradingSectionEnabled = 1, tables.colorGradingGlobal = {40, 30, 10, 0};
    tables.lookSectionEnabled = 1, tables.postLUTStrength = 0.7f;
    tables.skinProtection = {1, 60, 28, 0}, tables.skinFaceOnly = 1;
    tables.spiderSectionEnabled = 1, tables.spiderMix = 1;
    QXUniforms noWhiteBalance = tables;
    noWhiteBalance.temperature = noWhiteBalance.tint = 0;
    QXUniforms fullSkin = tables;
    fullSkin.skinFaceOnly = 0;
    const ns::Value none = ns::Value::data(ns::Bytes{});
    const struct {
        const char* name;
        const QXUniforms& u;
        const ns::Value& spider;
    } cases[] = {{"tables, look and spider", tables, every.spider},
                 {"tables and look", tables, none},
                 {"no white balance, spider", noWhiteBalance, every.spider},
                 {"no white balance", noWhiteBalance, none},
                 {"full skin protection", fullSkin, every.spider}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectPairsEqualBlocksAlone(c.u, every.paths, c.spider,
                                    {ns::Value(ns::Dictionary{}), ns::Value(ns::Dictionary{{"look", ellipseMask()}})},
                                    input, w);
    }
}

// Each draw's grade is made once and read by every row of the draw, whichever
// thread shades it: every thread with one row a chunk gives the bits of one
// thread with the default chunk, for the whole pass (planes, tables, look and
// spider), the masked pass (masks on the look and the spider, and on stages
// split from their neighbours) and the two segments of a split run, on a frame
// narrow enough that each row is a few blocks.
TEST_F(QXRendererBaseTest, RowsOnManyThreadsGiveTheBitsOfOneThread) {
    const std::size_t w = 45, h = 40;
    const std::vector<float> input = noise(w * h, 17);
    const EveryStage every = everyStage();
    const QXUniforms& u = every.u;
    const ns::Value &spider = every.spider, &paths = every.paths;
    const ns::Value top(ns::Array{topHalfMask()});
    const ns::Value masks(ns::Dictionary{{"look", top}, {"spider", top}, {"levels", top}});
    Frame src = frame(PixelFormat::RGBA32Float, w, h, input);
    // The whole pass, the masked pass, and segments 0..5 then 6..11, each read back.
    auto passes = [&] {
        std::vector<std::vector<float>> out;
        for (const ns::Value& m : {ns::Value(ns::Dictionary{}), masks}) {
            Frame dst = frame(PixelFormat::RGBA32Float, w, h);
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, paths, spider, m, &error))
                << error.localizedDescription;
            out.push_back(floats(dst));
        }
        Frame mid = frame(PixelFormat::RGBA32Float, w, h), dst = frame(PixelFormat::RGBA32Float, w, h);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *mid.tile, u, paths, spider, masks, 0, 5, nullptr, nullptr,
                                            nullptr, false, &error))
            << error.localizedDescription;
        EXPECT_TRUE(m_renderer.renderLegacy(*mid.tile, *dst.tile, u, paths, spider, masks, 6, 11, mid.tile.get(),
                                            src.tile.get(), nullptr, false, &error))
            << error.localizedDescription;
        out.push_back(floats(mid));
        out.push_back(floats(dst));
        return out;
    };
    mtl::ThreadPool& pool = mtl::ThreadPool::shared();
    const std::size_t chunk = pool.rowsPerChunk();
    const unsigned threads = pool.threadCount();
    pool.setThreadCount(1);
    const std::vector<std::vector<float>> one = passes();
    pool.setThreadCount(pool.capacity());
    pool.setRowsPerChunk(1);
    const std::vector<std::vector<float>> many = passes();
    pool.setThreadCount(threads);
    pool.setRowsPerChunk(chunk);
    const char* names[] = {"whole pass", "masked pass", "segment 0..5", "segment 6..11"};
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_NE(one[i], input) << names[i];
        EXPECT_EQ(std::memcmp(one[i].data(), many[i].data(), w * h * 16), 0) << names[i];
    }
}

// The portable form of the whole pass gives the AVX2 form's bits: every stage
// active (the arithmetic stages with the local-contrast planes, an input LUT at
// part strength, the white-balance, HSL and grading tables, a look LUT and the
// spider), for the whole pass, the masked pass (masks on the look, the spider
// and stages split from their neighbours) and the two segments of a split run,
// from float and from half frames (the half views convert with F16C in one form
// and in scalar code in the other), infinities, NaN and -0 among the colours,
// on rows that end in a pair cut short.
TEST_F(QXRendererBaseTest, PortableFormGivesTheBitsOfTheAVX2Form) {
    if (!mtl::cpu::has(mtl::cpu::kRowKernelFeatures)) GTEST_SKIP() << "this processor runs the portable form only";
    const std::size_t w = 45, h = 40;
    std::vector<float> input = noise(w * h, 23);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [at, value] : {std::pair<std::size_t, float>{1, inf}, {6, -inf}, {9, nan}, {20, -0.0f},
                                    {402, inf}, {1001, nan}, {3000, -0.0f}})
        input[at] = value;
    EveryStage every = everyStage();
    QXUniforms u = every.u;
    u.inputSectionEnabled = 1, u.preLUTStrength = 0.6f;
    ns::Dictionary paths = every.paths.dictionary();
    paths["input"] = ns::Value(writeCube("input.cube", 5));
    const ns::Value lutPaths(paths), &spider = every.spider;
    const ns::Value top(ns::Array{topHalfMask()});
    const ns::Value masks(ns::Dictionary{{"look", top}, {"spider", ellipseMask()}, {"levels", top}, {"hsl", ellipseMask()}});
    for (const PixelFormat format : {PixelFormat::RGBA32Float, PixelFormat::RGBA16Float}) {
        SCOPED_TRACE(format == PixelFormat::RGBA32Float ? "float frames" : "half frames");
        Frame src = frame(format, w, h, input);
        auto passes = [&] {
            std::vector<std::vector<std::uint8_t>> out;
            for (const ns::Value& m : {ns::Value(ns::Dictionary{}), masks}) {
                Frame dst = frame(format, w, h);
                qx::Error error;
                EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *dst.tile, u, lutPaths, spider, m, &error))
                    << error.localizedDescription;
                out.push_back(bytes(dst));
            }
            Frame mid = frame(format, w, h), dst = frame(format, w, h);
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderLegacy(*src.tile, *mid.tile, u, lutPaths, spider, masks, 0, 5, nullptr,
                                                nullptr, nullptr, false, &error))
                << error.localizedDescription;
            EXPECT_TRUE(m_renderer.renderLegacy(*mid.tile, *dst.tile, u, lutPaths, spider, masks, 6, 11, mid.tile.get(),
                                                src.tile.get(), nullptr, false, &error))
                << error.localizedDescription;
            out.push_back(bytes(mid));
            out.push_back(bytes(dst));
            return out;
        };
        const std::vector<std::vector<std::uint8_t>> fast = passes();
        std::vector<std::vector<std::uint8_t>> portable;
        {
            const mtl::cpu::FeatureLimit limit(0);
            portable = passes();
        }
        const char* names[] = {"whole pass", "masked pass", "segment 0..5", "segment 6..11"};
        ASSERT_EQ(fast.size(), portable.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            EXPECT_NE(fast[i], bytes(src)) << names[i];
            ASSERT_EQ(fast[i].size(), portable[i].size()) << names[i];
            const std::size_t bpp = fast[i].size() / (w * h);
            std::size_t differing = 0, first = fast[i].size();
            for (std::size_t p = 0; p < w * h; ++p)
                if (std::memcmp(&fast[i][p * bpp], &portable[i][p * bpp], bpp) != 0) {
                    ++differing;
                    first = std::min(first, p);
                }
            EXPECT_EQ(differing, 0u) << names[i] << ": first differing pixel " << first % w << ", " << first / w;
        }
    }
}

// The colour-management input pre-pass belongs to the primary tool: with a
// top-half mask on "primary" it grades the top half exactly as unmasked and
// leaves the bottom half exactly as without the pre-pass.
TEST_F(QXRendererBaseTest, PrimaryMasksLimitTheColourManagementPrePass) {
    const std::size_t w = 24, h = 16;
    Frame src = frame(PixelFormat::RGBA32Float, w, h, noise(w * h, 13));
    QXUniforms u = withInputPrePass();
    ASSERT_FALSE(identityCM(u));
    QXUniforms off = u;
    off.cm.mix = 0.0f;
    auto pass = [&](const QXUniforms& uniforms, const ns::Value& masks) { return maskedPass(src, uniforms, masks); };
    const std::vector<float> full = pass(u, ns::Value(ns::Dictionary{})), without = pass(off, ns::Value(ns::Dictionary{}));
    ASSERT_NE(rowsOf(full, w, h / 2, h), rowsOf(without, w, h / 2, h));
    const std::vector<float> limited = pass(u, ns::Value(ns::Dictionary{{"primary", ns::Value(ns::Array{topHalfMask()})}}));
    EXPECT_EQ(rowsOf(limited, w, 0, h / 2), rowsOf(full, w, 0, h / 2));
    EXPECT_EQ(rowsOf(limited, w, h / 2, h), rowsOf(without, w, h / 2, h));
}

// Everything that reads the pass's input besides the draw (the whites statistic,
// the local-contrast planes, the preview capture) reads it after the
// colour-management input pre-pass: the pass equals the pre-pass alone followed
// by an unmanaged pass over its result, and captures the same preview.
TEST_F(QXRendererBaseTest, ReadersOfTheInputSeeTheColourManagementPrePass) {
    const std::size_t w = 70, h = 66;  // more than the whites statistic's 64 x 64 sample grid
    std::vector<float> input = noise(w * h, 17);
    for (std::size_t i = 0; i < input.size(); ++i)
        if (i % 4 != 3) input[i] = std::fabs(input[i]) * 0.55f;
    Frame src = frame(PixelFormat::RGBA32Float, w, h, input);
    const QXUniforms managed = withInputPrePass();
    ASSERT_FALSE(identityCM(managed));
    auto grade = [](QXUniforms u) {
        u.baseSectionEnabled = 1, u.whites = 80, u.whitesEnabled = 1, u.clarity = 50, u.skinProtection.x = 0;
        return u;
    };
    auto pass = [&](const Frame& from, const QXUniforms& u) {
        Frame dst = frame(PixelFormat::RGBA32Float, w, h);
        m_renderer.invalidatePreview();
        qx::Error error;
        EXPECT_TRUE(render(from, dst, u, ns::Value(ns::Dictionary{}), &error)) << error.localizedDescription;
        const QXPreviewData preview = m_renderer.preview();
        EXPECT_NE(preview, nullptr);
        return std::make_pair(dst, preview ? *preview : ns::Bytes{});
    };
    const auto whole = pass(src, grade(managed));
    const Frame prePassed = pass(src, managed).first;
    const auto after = pass(prePassed, grade(m_uniforms));
    const auto unmanaged = pass(src, grade(m_uniforms));
    ASSERT_NE(bytes(prePassed), bytes(src));
    ASSERT_NE(floats(unmanaged.first), floats(after.first));
    ASSERT_NE(unmanaged.second, after.second);
    EXPECT_EQ(floats(whole.first), floats(after.first));
    EXPECT_EQ(whole.second, after.second);
}

// Face entries for the face-limited skin tests: an ellipse and a contour region
// mark skin, a feature box is cut out; `face` receives each pixel's face weight
// as the mask shapes give it (the largest of ellipse and contour, less the feature).
std::vector<QXToolMaskEntry> faceFixture(std::size_t w, std::size_t h, std::vector<float>& face) {
    auto entry = [&](std::int32_t type, std::uint32_t kind, float cx, float cy, float size, float feather) {
        QXToolMaskEntry e{};
        e.parameters = *QXMaskParametersFromData(QXNewMask(kind)["parameters"]);
        e.parameters.centerX = cx, e.parameters.centerY = cy, e.parameters.width = size, e.parameters.height = size;
        e.parameters.angle = 0.0f, e.parameters.feather = feather;
        e.parameters.imageAspect = float(w) / float(h);
        e.type = type;
        return e;
    };
    const std::vector<QXToolMaskEntry> faces = {entry(QXFaceEllipseType, QXMaskKindEllipse, 0.35f, 0.5f, 0.6f, 0.4f),
                                                entry(QXFaceContourType, QXMaskKindRectangle, 0.8f, 0.3f, 0.2f, 0.0f),
                                                entry(QXFaceFeatureType, QXMaskKindRectangle, 0.35f, 0.45f, 0.15f, 0.0f)};
    face.assign(w * h, 0.0f);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            float cover[3];
            for (int k = 0; k < 3; ++k)
                cover[k] = qxMaskShapeWeight((float(x) + 0.5f) / float(w), (float(y) + 0.5f) / float(h),
                                             faces[std::size_t(k)].parameters, QXMaskPath{});
            face[y * w + x] = std::max(cover[0], cover[1]) * (1.0f - cover[2]);
        }
    return faces;
}

double largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

// Skin protection limited to faces: the face weight of every pixel is the
// largest face-ellipse or contour coverage less the facial features, from the
// renderer's face entries; the pass equals the stage maths' reference fed that
// weight. A frame without face entries has no face to protect: the pass equals
// the one with skin protection off, not an unlimited protection.
TEST_F(QXRendererBaseTest, FaceEntriesLimitSkinProtectionToTheFaces) {
    const std::size_t w = 48, h = 32;
    const std::vector<float> input = noise(w * h, 12);
    Frame src = frame(PixelFormat::RGBA32Float, w, h, input);
    QXUniforms u = qxtest::activeBaseStages(m_uniforms);
    u.texture = u.clarity = u.dehaze = 0;  // keep the reference to the per-pixel stages
    u.skinFaceOnly = 1;
    const float whites = frameWhites(input, int(w), int(h));
    const qx::base::BaseStagePlan plan = qx::base::makeBaseStagePlan(u, whites);
    std::vector<float> face;
    const std::vector<QXToolMaskEntry> faces = faceFixture(w, h, face);
    auto pass = [&](const QXUniforms& uniforms) { return maskedPass(src, uniforms, ns::Value(ns::Array{})); };

    m_renderer.setFaceEntries(faces);
    std::vector<float> expected = input;
    qx::base::baseStagesOnScalarLanes(plan, 0, 11, {input, {}, face, false, true}, int(w), int(h), expected);
    EXPECT_LT(largestDifference(pass(u), expected), 1e-5);

    QXUniforms off = u;
    off.skinProtection.x = 0;
    m_renderer.setFaceEntries({});
    const std::vector<float> unprotected = pass(off);
    EXPECT_EQ(pass(u), unprotected) << "face-only protection without faces";
    // The faces matter: the graded frame with them differs from the unprotected one.
    EXPECT_GT(largestDifference(expected, unprotected), 1e-3);
}

// The unmanaged entry analyses every frame afresh: faces found on an earlier
// frame are dropped, and a frame in which none is found grades exactly as with
// skin protection off.
TEST_F(QXRendererBaseTest, AFrameWithoutFacesDropsEarlierFacesAndProtectsNothing) {
    const std::size_t w = 48, h = 32;
    Frame src = frame(PixelFormat::RGBA32Float, w, h, noise(w * h, 14));
    QXUniforms u = qxtest::activeBaseStages(m_uniforms);
    u.skinFaceOnly = 1;
    QXUniforms off = u;
    off.skinProtection.x = 0;
    auto pass = [&](const QXUniforms& uniforms) {
        Frame dst = frame(PixelFormat::RGBA32Float, w, h);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderSource(*src.tile, *dst.tile, uniforms, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), ns::Value(), &error))
            << error.localizedDescription;
        return floats(dst);
    };
    std::vector<float> face;
    m_renderer.setFaceEntries(faceFixture(w, h, face));  // the faces of an earlier frame
    const std::vector<float> guarded = pass(u);
    EXPECT_TRUE(m_renderer.faceEntries().empty());
    EXPECT_EQ(guarded, pass(off));
}

// The selection preview shows, as grey, the weight the grade uses: limited to
// faces it is the unlimited preview times the face weight (nothing outside the
// faces), and nothing at all without faces; the skin tool's own masks scale it
// (a zero-strength mask leaves nothing, a top-half mask the top half only)
// instead of letting the graded colour through.
TEST_F(QXRendererBaseTest, SkinPreviewShowsTheWeightTheGradeUses) {
    const std::size_t w = 48, h = 32;
    Frame src = frame(PixelFormat::RGBA32Float, w, h, noise(w * h, 15));
    QXUniforms u = qxtest::activeBaseStages(m_uniforms);
    u.skinVisualize = 1;
    u.skinFaceOnly = 0;
    QXUniforms faceOnly = u;
    faceOnly.skinFaceOnly = 1;
    std::vector<float> face;
    const std::vector<QXToolMaskEntry> faces = faceFixture(w, h, face);
    auto preview = [&](const QXUniforms& uniforms, const ns::Value& masks) { return maskedPass(src, uniforms, masks); };
    const ns::Value none(ns::Dictionary{});
    m_renderer.setFaceEntries(faces);
    const std::vector<float> whole = preview(u, none);
    const std::vector<float> limited = preview(faceOnly, none);
    double largest = 0;
    for (std::size_t i = 0; i < w * h; ++i) {
        const float weight = whole[4 * i];
        largest = std::max(largest, double(weight));
        ASSERT_TRUE(weight >= 0.0f && weight <= 1.0f) << "pixel " << i;
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(whole[4 * i + std::size_t(c)], weight) << "pixel " << i;
            EXPECT_NEAR(limited[4 * i + std::size_t(c)], weight * face[i], 1e-5) << "pixel " << i;
        }
    }
    ASSERT_GT(largest, 0.2) << "the frame must hold skin colours";

    m_renderer.setFaceEntries({});
    const std::vector<float> noFaces = preview(faceOnly, none);
    for (std::size_t i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(noFaces[4 * i + std::size_t(c)], 0.0f) << "pixel " << i;

    ns::Dictionary zero = topHalfMask().mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(zero["parameters"]);
    p.strength = 0;
    zero["parameters"] = QXMaskParametersData(p);
    const std::vector<float> zeroed = preview(u, ns::Value(ns::Dictionary{{"skin", ns::Value(ns::Array{ns::Value(zero)})}}));
    for (std::size_t i = 0; i < w * h; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(zeroed[4 * i + std::size_t(c)], 0.0f) << "pixel " << i;
    const std::vector<float> top = preview(u, ns::Value(ns::Dictionary{{"skin", ns::Value(ns::Array{topHalfMask()})}}));
    EXPECT_EQ(rowsOf(top, w, 0, h / 2), rowsOf(whole, w, 0, h / 2));
    for (std::size_t i = w * h / 2; i < w * h; ++i) ASSERT_EQ(top[4 * i], 0.0f) << "pixel " << i;
}

// Blocks whose pixels all lie in mesh cells that no moved node touches are left
// as they came without their node loads. Each 8-pixel block here holds one hue
// (saturations 0 to 1 across it) and the hues change from block to block, so
// pairs mix a block the drag reaches with one it does not. Against the CPU
// statement of the warp, for a dragged centre (every spoke, innermost cells), a
// dragged innermost node of spoke 0 (cells of the last spoke and of the centre)
// and a dragged outer node of the last spoke (outermost cells, saturation 1).
TEST_F(QXRendererBaseTest, SpiderWarpSkipsOnlyCellsNoMovedNodeTouches) {
    const std::size_t w = 48, h = 12;
    const int hues = 6, points = 6, rings = points - 1;
    std::vector<float> input(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const float hue = (float((x / 8 + 5 * y) % 12) + 0.5f) / 12.0f, sat = float(x % 8) / 7.0f, v = 0.75f;
            const float k[3] = {5.0f, 3.0f, 1.0f};
            for (int c = 0; c < 3; ++c) {
                const float t = std::fmod(k[c] + hue * 6.0f, 6.0f);
                const float value = v - v * sat * std::clamp(std::min(t, 4.0f - t), 0.0f, 1.0f);
                input[(y * w + x) * 4 + std::size_t(c)] = mtl::floatFromHalf(mtl::halfFromFloat(value));
            }
            input[(y * w + x) * 4 + 3] = 1.0f;
        }
    Frame src = frame(PixelFormat::RGBA32Float, w, h, input);
    QXUniforms u = m_uniforms;
    u.spiderSectionEnabled = 1.0f;
    u.spiderMix = 1.0f;
    const int centre = hues * rings;
    const struct {
        const char* name;
        int node;
    } cases[] = {{"centre", centre}, {"spoke 0 innermost", 0}, {"last spoke outermost", centre - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::SpiderMesh mesh = qx::neutralMesh(hues, points);
        mesh.x[c.node] += 0.06f;
        mesh.y[c.node] -= 0.05f;
        const std::vector<float> samples = qx::meshSamples(mesh);
        Frame dst = frame(PixelFormat::RGBA32Float, w, h);
        qx::Error error;
        ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error, ns::Value::data(qx::meshData(mesh))))
            << error.localizedDescription;
        const std::vector<float> out = floats(dst);
        int moved = 0, kept = 0;
        for (std::size_t px = 0; px < w * h; ++px) {
            const std::array<float, 3> in = {input[px * 4], input[px * 4 + 1], input[px * 4 + 2]};
            const std::array<float, 3> warped = qxVariableSpider(in, hues, rings, samples);
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(out[px * 4 + std::size_t(k)], warped[std::size_t(k)], 2e-3) << "pixel " << px << " channel " << k;
            moved += std::fabs(warped[0] - in[0]) + std::fabs(warped[1] - in[1]) + std::fabs(warped[2] - in[2]) > 0.01f;
            kept += warped == in;
        }
        EXPECT_GT(moved, 0);
        EXPECT_GT(kept, 0);
    }
}

// A colour whose point the mesh moves exactly onto the disc centre comes out as
// the grey of its value, exactly: pure red sits on spoke 0's outer ring, at
// (0.5, 0) from the centre, and that node is dragged by (-0.5, 0). Nineteen
// pixels: two blocks warped as a pair and a tail of three warped alone.
TEST_F(QXRendererBaseTest, SpiderPointMovedOntoTheCentreGivesItsGrey) {
    const std::size_t w = 19, h = 1;
    std::vector<float> input(w * h * 4);
    for (std::size_t px = 0; px < w * h; ++px) input[px * 4] = input[px * 4 + 3] = 1.0f;
    Frame src = frame(PixelFormat::RGBA32Float, w, h, input);
    qx::SpiderMesh mesh = qx::neutralMesh(6, 6);
    const int outer = mesh.rings - 1;  // spoke 0, outer ring
    mesh.x[outer] -= 0.5f;
    ASSERT_EQ(qx::meshSamples(mesh)[2 * outer], -0.5f);
    QXUniforms u = m_uniforms;
    u.spiderSectionEnabled = 1.0f;
    u.spiderMix = 1.0f;
    Frame dst = frame(PixelFormat::RGBA32Float, w, h);
    qx::Error error;
    ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error, ns::Value::data(qx::meshData(mesh))))
        << error.localizedDescription;
    EXPECT_EQ(qxVariableSpider({1.0f, 0.0f, 0.0f}, 6, mesh.rings, qx::meshSamples(mesh)),
              (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
    const std::vector<float> out = floats(dst);
    for (std::size_t px = 0; px < w * h; ++px)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[px * 4 + std::size_t(k)], 1.0f) << "pixel " << px << " channel " << k;
}

// The spider warp through the pass against the CPU statement of the warp, on the
// self-test's scenario: the 64 x 48 premultiplied fixture, default uniforms, and
// at hue counts 6, 12, 24 by saturation counts 6, 8, 24 a mesh whose node on
// spoke 0, third ring, is dragged by (-0.035, +0.04). Colours are compared
// straight (the pass un-premultiplies and writes straight colour) within 0.003.
TEST_F(QXRendererBaseTest, SpiderWarpMatchesTheReferenceAtNineMeshSizes) {
    const std::size_t w = qxtest::kSelfTestWidth, h = qxtest::kSelfTestHeight;
    const std::vector<float> source = halves(qxtest::selfTestFrame());
    Frame src = frame(PixelFormat::RGBA16Float, w, h, source);
    QXUniforms u = m_uniforms;
    u.spiderSectionEnabled = 1.0f;
    u.spiderMix = 1.0f;
    Frame plain = frame(PixelFormat::RGBA16Float, w, h);
    qx::Error error;
    ASSERT_TRUE(render(src, plain, m_uniforms, ns::Value(ns::Dictionary{}), &error));
    const std::vector<std::uint8_t> plainBytes = bytes(plain);
    auto halfAt = [](const std::vector<std::uint8_t>& raw, std::size_t i) {
        std::uint16_t v;
        std::memcpy(&v, raw.data() + 2 * i, 2);
        return mtl::floatFromHalf(v);
    };

    for (const int hues : {6, 12, 24})
        for (const int points : {6, 8, 24}) {
            SCOPED_TRACE("spider " + std::to_string(hues) + " x " + std::to_string(points));
            qx::SpiderMesh mesh = qx::neutralMesh(hues, points);
            mesh.x[2] += -0.035f;
            mesh.y[2] += 0.04f;
            const std::vector<float> samples = qx::meshSamples(mesh);
            Frame dst = frame(PixelFormat::RGBA16Float, w, h);
            ASSERT_TRUE(render(src, dst, u, ns::Value(ns::Dictionary{}), &error, ns::Value::data(qx::meshData(mesh))))
                << error.localizedDescription;
            const std::vector<std::uint8_t> out = bytes(dst);
            double worst = 0;
            int affected = 0;
            for (std::size_t px = 0; px < w * h; ++px) {
                const float a = source[px * 4 + 3];
                std::array<float, 3> c{};
                for (int k = 0; k < 3; ++k)
                    c[std::size_t(k)] = a > 0.0f ? mtl::floatFromHalf(mtl::halfFromFloat(source[px * 4 + std::size_t(k)] / a))
                                                 : source[px * 4 + std::size_t(k)];
                const std::array<float, 3> warped = qxVariableSpider(c, hues, points - 1, samples);
                for (int k = 0; k < 3; ++k) {
                    // The pass warps straight colour and hands it on premultiplied.
                    const float e = a * (std::isfinite(warped[std::size_t(k)]) ? std::clamp(warped[std::size_t(k)], -65504.0f, 65504.0f) : 0.0f);
                    const float got = halfAt(out, px * 4 + std::size_t(k));
                    ASSERT_TRUE(std::isfinite(got));
                    worst = std::max(worst, double(std::fabs(got - e)));
                    affected += std::fabs(got - halfAt(plainBytes, px * 4 + std::size_t(k))) > 0.001f;
                }
            }
            EXPECT_LT(worst, 0.003);
            EXPECT_GT(affected, 0);
        }
}

}  // namespace

namespace {

// qxFragment drawn directly over a w x h frame (by default 37 x 5: a tail block
// on every row) with the bindings the pass gives it, the spider's warp record
// (buffer 12) as given: none, or the bytes of `record`.
std::vector<std::uint8_t> drawBaseFragment(const std::vector<float>& rgba, const QXUniforms& u,
                                           const std::vector<float>& samples, QXSpiderCounts counts,
                                           const std::vector<unsigned char>& record, std::size_t w = 37,
                                           std::size_t h = 5) {
    auto device = mtl::CreateSystemDefaultDevice();
    qx::Error error;
    auto library = device->newLibrary(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib", &error);
    mtl::RenderPipelineDescriptor pd;
    pd.vertexFunction = library->newFunction("qxVertex");
    pd.fragmentFunction = library->newFunction("qxFragment");
    pd.colorAttachments[0].pixelFormat = PixelFormat::RGBA32Float;
    auto pipeline = device->newRenderPipelineState(pd, &error);
    EXPECT_NE(pipeline, nullptr) << error.localizedDescription;
    auto texture2D = [&](const float* values) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(PixelFormat::RGBA32Float, w, h);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        auto t = device->newTexture(d);
        if (values) t->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, values, w * 16);
        return t;
    };
    auto source = texture2D(rgba.data()), destination = texture2D(nullptr);
    mtl::TextureDescriptor ld;
    ld.textureType = mtl::TextureType::Type3D;
    ld.pixelFormat = PixelFormat::RGBA32Float;
    ld.width = ld.height = ld.depth = 2;
    ld.usage = mtl::TextureUsageShaderRead;
    auto lut = device->newTexture(ld);
    float identity[32];
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 4; ++c) identity[i * 4 + c] = c == 3 ? 1.0f : float((i >> c) & 1);
    lut->replaceRegion(mtl::Region::make3D(0, 0, 0, 2, 2, 2), 0, identity, 2 * 16, 2 * 2 * 16);

    mtl::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = destination;
    pass.colorAttachments[0].storeAction = mtl::StoreAction::Store;
    auto commands = device->newCommandQueue()->commandBuffer();
    auto draw = commands->renderCommandEncoder(pass);
    const float hw = float(w) / 2, hh = float(h) / 2;
    const QXPassVertex vertices[4] = {{hw, -hh, 1, 1}, {-hw, -hh, 0, 1}, {hw, hh, 1, 0}, {-hw, hh, 0, 0}};
    const std::uint32_t size[2] = {std::uint32_t(w), std::uint32_t(h)};
    const float whites = 0.5f;
    const QXBlackWhiteBinding blackWhite;
    draw->setRenderPipelineState(pipeline);
    draw->setViewport(mtl::Viewport{0, 0, double(w), double(h), 0, 1});
    draw->setVertexBytes(vertices, sizeof vertices, 0);
    draw->setVertexBytes(size, sizeof size, 1);
    draw->setFragmentTexture(source, 0);
    for (std::size_t i = 1; i <= std::size_t(QXBaseLUTCount); ++i) draw->setFragmentTexture(lut, i);
    draw->setFragmentBytes(&u, sizeof u, 0);
    draw->setFragmentBytes(&whites, sizeof whites, 1);
    draw->setFragmentBytes(&blackWhite, sizeof blackWhite, 2);
    draw->setFragmentBytes(&u, sizeof u, 3);
    draw->setFragmentBuffer(device->newBuffer(samples.data(), samples.size() * sizeof(float)), 0, 4);
    draw->setFragmentBytes(&counts, sizeof counts, 5);
    if (!record.empty()) draw->setFragmentBuffer(device->newBuffer(record.data(), record.size()), 0, QXSpiderWarpBuffer);
    draw->drawPrimitives(mtl::PrimitiveType::TriangleStrip, 0, 4);
    draw->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
    EXPECT_EQ(commands->status(), mtl::CommandBufferStatus::Completed);
    std::vector<std::uint8_t> out(w * h * 16);
    destination->getBytes(out.data(), w * 16, mtl::Region::make2D(0, 0, w, h), 0);
    return out;
}

// Unmanaged uniforms with every section neutral but the spider, at full mix.
QXUniforms spiderAlone() {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.configured = -1.0f;
    QXBypassNeutralSections(&u);
    u.spiderSectionEnabled = 1.0f;
    u.spiderMix = 1.0f;
    return u;
}

// The warp's record of the mesh is made once per mesh and bound beside the
// samples; a draw without it, or with a record made for another mesh size, makes
// its own from the samples. All three warp every colour alike.
TEST(QXBaseFragment, SpiderWarpRecordBoundOrNotWarpsAlike) {
    const QXUniforms u = spiderAlone();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<float> rgba(37 * 5 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 1.0f : value(rng);

    qx::SpiderMesh mesh = qx::neutralMesh(8, 8);
    mesh.x[3] += 0.05f, mesh.y[3] -= 0.04f;     // spoke 0, fourth ring
    mesh.x[40] -= 0.03f, mesh.y[40] += 0.06f;   // spoke 5, sixth ring
    const std::vector<float> samples = qx::meshSamples(mesh);
    const QXSpiderCounts counts{mesh.hues, mesh.rings};
    auto recordOf = [](const qx::SpiderMesh& m) {
        const std::vector<float> values = qx::meshSamples(m);
        std::vector<unsigned char> record(QXSpiderWarpBytes(m.hues, m.rings));
        QXSpiderWarpWrite(values.data(), m.hues, m.rings, record.data());
        return record;
    };
    // A larger mesh's record, long enough to be read as this mesh's.
    qx::SpiderMesh other = qx::neutralMesh(12, 12);
    other.x[0] += 0.1f;
    const std::vector<std::uint8_t> bound = drawBaseFragment(rgba, u, samples, counts, recordOf(mesh));
    EXPECT_NE(bound, drawBaseFragment(rgba, u, samples, QXSpiderCounts{}, {}));  // the mesh moves colours here
    EXPECT_EQ(bound, drawBaseFragment(rgba, u, samples, counts, {}));
    EXPECT_EQ(bound, drawBaseFragment(rgba, u, samples, counts, recordOf(other)));
}

// A pixel's warp does not depend on the blocks it is warped beside. Rows of 61
// pixels go as four full blocks warped together, a pair, and a pair whose second
// block holds five pixels; the same pixels drawn one to a row go as blocks of a
// single pixel each. Both give the same bits, greys, black and colours beyond 1
// included.
TEST(QXBaseFragment, SpiderWarpOfAPixelDoesNotDependOnItsBlock) {
    const QXUniforms u = spiderAlone();
    const std::size_t w = 61, h = 3;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> value(0.0f, 1.2f);
    std::vector<float> rgba(w * h * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 1.0f : value(rng);
    for (const std::size_t px : {3u, 40u, 70u, 130u}) rgba[px * 4 + 1] = rgba[px * 4 + 2] = rgba[px * 4];  // greys
    for (const std::size_t px : {9u, 100u}) rgba[px * 4] = rgba[px * 4 + 1] = rgba[px * 4 + 2] = 0.0f;

    qx::SpiderMesh mesh = qx::neutralMesh(8, 8);
    mesh.x[3] += 0.05f, mesh.y[3] -= 0.04f;    // spoke 0, fourth ring
    mesh.x[40] -= 0.03f, mesh.y[40] += 0.06f;  // spoke 5, sixth ring
    mesh.x[mesh.centre()] += 0.02f;
    const std::vector<float> samples = qx::meshSamples(mesh);
    const QXSpiderCounts counts{mesh.hues, mesh.rings};
    const std::vector<std::uint8_t> rows = drawBaseFragment(rgba, u, samples, counts, {}, w, h);
    EXPECT_NE(rows, drawBaseFragment(rgba, u, samples, QXSpiderCounts{}, {}, w, h));  // the mesh moves colours
    EXPECT_EQ(rows, drawBaseFragment(rgba, u, samples, counts, {}, 1, w * h));
}

}  // namespace
