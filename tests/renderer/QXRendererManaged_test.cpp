// SPDX-License-Identifier: Apache-2.0
// The colour-managed render of a version-2 state, called directly: modes 1 to 3
// against the colour-conversion references of the colour-management core (OpenColorIO's
// CPU processor and the CPU profile conversion) on a 64 x 48 frame with values out
// of range, the primary grade against its CPU reference, masks, print, the refusals
// (no host space, HDR with finishing tools, no input LUT, an exception of the core),
// the finishing selection and the bound of "managedProfiles".
//
// Every distinct transform compiles a program on first use, so the cases share a few:
// 2:4, 4:10 (mode 1) and 109:4, 4:4:1:1 (modes 2 and 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <sstream>


#include "colormanagement/QXCMReference.h"
#include "colormanagement/QXColorProfile.h"
#include "colormanagement/QXColorTransform.h"
#include "colorsync/CGColorSpace.h"
#include "effect/QXColorTables.h"
#include "effect/QXManagedColor.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLCPUFeatureLimit.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer+PrimaryRender.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXToolMask.h"

#include "QXManagedFrames.h"
#include "QXTestSupport.h"
#include "RendererTestSupport.h"

namespace qx_renderer_managed_test {

namespace {

using qxtest::defaults;
using qx::testing::sourceHalves;
constexpr std::size_t kWidth = qx::testing::kFrameWidth, kHeight = qx::testing::kFrameHeight,
                      kPixels = qx::testing::kFramePixels;
constexpr const char* kNoHostSpace = "宿主未提供明确颜色空间，无法使用新版管理。可切回旧版兼容。";
constexpr const char* kHDRFinishing =
    "HDR 输出或跟随 Rec.2020 宿主时，目前支持一级调色与印片。请关闭 SDR 修饰工具；需要这些工具时，请明确选择 SDR 输出。";
constexpr const char* kNoInputLUT = "请选择输入 LUT，并指定 LUT 输出空间。";

// The GPU runs OpenColorIO's generated programs in single precision with the fast
// maths header; the references run OpenColorIO's CPU processor. Both end in halves:
// they agree to a few half steps (relative), or absolutely near zero.
constexpr float kRelativeTolerance = 4e-3f;
constexpr float kAbsoluteTolerance = 2e-4f;

// The initial tool document with a hard-edged rectangle over the frame's left half
// as the base masks of `type`.
ns::Value leftHalfMasked(const char* type) {
    ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.centerX = 0.25f, p.centerY = 0.5f, p.width = 0.5f, p.height = 2.0f, p.feather = 0.0f, p.angle = 0.0f;
    mask["parameters"] = QXMaskParametersData(p);
    ns::Dictionary document = QXInitialToolDocument().mutableDictionary();
    document["baseMasks"] = ns::Value(ns::Dictionary{{type, ns::Value(ns::Array{ns::Value(std::move(mask))})}});
    return ns::Value(std::move(document));
}

// A frame rendered with leftHalfMasked: the whole stage's frame left of the mask's
// edge, the frame without the stage right of it (the edge's columns are blended);
// the stage changed much of the frame.
void expectLeftHalfOnly(const std::vector<std::uint16_t>& masked, const std::vector<std::uint16_t>& whole,
                        const std::vector<std::uint16_t>& plain) {
    int differing = 0;
    for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x)
            for (std::size_t c = 0; c < 4; ++c) {
                const std::size_t i = (y * kWidth + x) * 4 + c;
                if (x < 28) {
                    EXPECT_EQ(masked[i], whole[i]) << x << "," << y;
                } else if (x >= 36) {
                    EXPECT_EQ(masked[i], plain[i]) << x << "," << y;
                }
                differing += whole[i] != plain[i];
            }
    EXPECT_GT(differing, 1000);
}

// The initial tool document with one skin layer (strength 80) anchored at
// `anchor`; "tail" anchors it nowhere, so that it runs last.
ns::Value skinLayerAt(const std::string& anchor) {
    ns::Value tools = QXInitialToolDocument();
    EXPECT_FALSE(QXInsertTool(tools, "skin", anchor == "tail" ? "base:lens" : anchor).isNil()) << anchor;
    ns::Dictionary edited = tools.mutableDictionary();
    ns::Array layers = tools["layers"].mutableArray();
    ns::Dictionary skin = layers.at(0).mutableDictionary();
    ns::Dictionary values = skin["values"].mutableDictionary();
    values["skinStrength"] = ns::Value(80);
    skin["values"] = ns::Value(std::move(values));
    if (anchor == "tail") skin.erase("after");
    layers[0] = ns::Value(std::move(skin));
    edited["layers"] = ns::Value(std::move(layers));
    tools = ns::Value(std::move(edited));
    EXPECT_EQ(QXToolRootAnchor(tools, tools["layers"][0]["id"].string()), anchor);
    return tools;
}

std::vector<QXCompositeRGBA> asPixels(const std::vector<std::uint16_t>& halves) {
    std::vector<QXCompositeRGBA> p(halves.size() / 4);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = {mtl::floatFromHalf(halves[4 * i]), mtl::floatFromHalf(halves[4 * i + 1]),
                mtl::floatFromHalf(halves[4 * i + 2]), mtl::floatFromHalf(halves[4 * i + 3])};
    return p;
}

std::vector<std::uint16_t> asHalves(const std::vector<QXCompositeRGBA>& pixels) {
    std::vector<std::uint16_t> h(pixels.size() * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const float v[4] = {pixels[i].r, pixels[i].g, pixels[i].b, pixels[i].a};
        for (int c = 0; c < 4; ++c) h[4 * i + c] = mtl::halfFromFloat(v[c]);
    }
    return h;
}

void expectClose(const std::vector<std::uint16_t>& actual, const std::vector<std::uint16_t>& expected,
                 const char* what) {
    qx::testing::expectHalvesClose(actual, expected, what, kRelativeTolerance, kAbsoluteTolerance);
}

ns::Value state(int mode, int input = int(qxcm::Space::SLog3SGamut3Cine), int output = 1) {
    return ns::Value(ns::Dictionary{{"version", ns::Value(2)},
                                    {"mode", ns::Value(mode)},
                                    {"input", ns::Value(input)},
                                    {"output", ns::Value(output)},
                                    {"gamutCompression", ns::Value(true)}});
}


QXUniforms graded() {
    QXUniforms u = defaults();
    u.primarySectionEnabled = 1;
    u.cm.basisEnabled = 1;
    u.cm.mix = 1;
    u.cm.exposure = 0.7f;
    u.cm.contrast = 0.3f;
    u.cm.saturation = 1.3f;
    return u;
}

// Applies the managed grade of `u` to ACEScct pixels as the CPU reference does.
void gradeReference(const QXUniforms& u, std::vector<QXCompositeRGBA>& pixels) {
    QXUniforms forced = u;
    forced.cm.inputTransfer = 1, forced.cm.inputGamut = 2, forced.cm.workingTransfer = 1, forced.cm.workingGamut = 2;
    forced.cm.outputEnabled = 0, forced.cm.outputTransfer = 1, forced.cm.outputGamut = 2, forced.cm.toneMapping = 0;
    const QXCMRenderBlock block = QXCMRender(forced.cm);
    for (QXCompositeRGBA& p : pixels) {
        float rgba[4] = {p.r, p.g, p.b, p.a};
        qx::primary::referenceManagedBasis(block.grade, forced.cm.mix, rgba);
        p = {rgba[0], rgba[1], rgba[2], rgba[3]};
    }
}

// Mode 1 on the CPU: the source space (extended linear sRGB) into ACEScg by the
// profile, ACEScg -> ACEScct, the grade, ACEScct -> linear Rec.709 by OpenColorIO.
std::vector<std::uint16_t> modeOneReference(const std::vector<std::uint16_t>& source, const QXUniforms* grade) {
    const auto linear = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
    const auto acescg = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceACESCGLinear);
    qx::Error error;
    auto profile = QXColorProfile::initWithSource(linear, acescg, &error);
    EXPECT_TRUE(profile) << error.localizedDescription;
    auto pixels = *profile->convertPixels(asPixels(source), 1, std::uint64_t(1) << 30, nullptr, &error);
    qxcm::Transform::convert(qxcm::Space::ACEScg, qxcm::Space::ACEScct).apply(pixels, qxcm::Alpha::Premultiplied);
    if (grade) gradeReference(*grade, pixels);
    qxcm::Transform::convert(qxcm::Space::ACEScct, qxcm::Space::LinearRec709).apply(pixels, qxcm::Alpha::Premultiplied);
    return asHalves(pixels);
}

// The test's input LUT: an affine map of the code values, which trilinear filtering
// reproduces exactly at any lattice size.
void lutOf(const float in[3], float out[3]) {
    out[0] = 0.1f + 0.8f * in[0];
    out[1] = 0.05f + 0.7f * in[1] + 0.2f * in[0];
    out[2] = 0.9f * in[2];
}

class QXRendererManaged : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        // Generated programs compile once for all build trees that share the test cache.
        mtl::RuntimeCompiler::shared().setCacheDirectory(QX_TEST_PROGRAM_CACHE);
        mtl::faults::reset();
        qx::Error error;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        m_entry = m_renderer.device(0, &error);
        ASSERT_TRUE(m_entry) << error.localizedDescription;
        mtl::faults::resetCounters();
    }
    void TearDown() override {
        mtl::faults::reset();
    }

    struct Frame {
        bool ok = false;
        qx::Error error;
        std::vector<std::uint16_t> halves;  // the destination after the render
    };

    // Renders the source halves into a destination pre-filled with 0.5.
    Frame render(const ns::Value& cm, const QXUniforms& u, const ns::Value& tools = QXInitialToolDocument(),
                 const ns::Value& paths = ns::Value(ns::Dictionary{}), std::int64_t primaries = 0,
                 bool sourceWithoutSpace = false) {
        qx::testing::ManagedFrame tiles(m_entry->device->registryID());
        QXExportTile &src = tiles.source, &dst = tiles.destination;
        if (sourceWithoutSpace) src.inheritColorSpace(nullptr);
        Frame frame;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        frame.ok = m_renderer.renderManagedSource(src, dst, u, paths, ns::Value::data(ns::Bytes{}), tools, cm, primaries,
                                                  &frame.error);
        EXPECT_FALSE(m_renderer.managedFinishing());
        frame.halves = tiles.result();
        return frame;
    }

    // A 17-point .cube of lutOf in a temporary folder.
    std::string writeCube() {
        const std::string path = m_folder / "input.cube";
        qx::testing::writeCubeFile(path, 17, lutOf);
        return path;
    }

    QXRenderer m_renderer;
    QXDeviceEntryRef m_entry;
    qxtest::TemporaryFolder m_folder{"qx-managed"};
};

// Mode 1 without a grade and with one: the conversions and the grade against the CPU
// references; a neutral grade never dispatches the grade kernel, and the grade is
// dispatched once when it changes anything.
TEST_F(QXRendererManaged, ModeOneMatchesTheReferences) {
    const auto source = sourceHalves();
    const Frame neutral = render(state(1), defaults());
    ASSERT_TRUE(neutral.ok) << neutral.error.localizedDescription;
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBasis"), 0u);
    expectClose(neutral.halves, modeOneReference(source, nullptr), "mode 1");

    QXUniforms zeroMix = graded();
    zeroMix.cm.mix = 0;
    ASSERT_TRUE(render(state(1), zeroMix).ok);
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBasis"), 0u);

    const QXUniforms u = graded();
    const Frame gradedFrame = render(state(1), u);
    ASSERT_TRUE(gradedFrame.ok) << gradedFrame.error.localizedDescription;
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBasis"), 1u);
    expectClose(gradedFrame.halves, modeOneReference(source, &u), "mode 1 graded");
    EXPECT_NE(gradedFrame.halves, neutral.halves);
}

// Mode 2 against the core's references of the input and output stages; mode 3 the
// same with the input LUT applied to the code values first.
TEST_F(QXRendererManaged, ModesTwoAndThreeMatchTheReferences) {
    const auto source = sourceHalves();
    std::optional<qx::Error> failed;
    const Frame two = render(state(2), defaults());
    ASSERT_TRUE(two.ok) << two.error.localizedDescription;
    const auto working = qxcm::reference::convertSourceToWorking(source, state(2));
    expectClose(two.halves, qxcm::reference::convertWorkingToOutput(working, 1, kPixels * 4, failed), "mode 2");
    EXPECT_FALSE(failed);

    const std::string cube = writeCube();
    const Frame three = render(state(3), defaults(), QXInitialToolDocument(), ns::Value(ns::Dictionary{{"input", cube}}));
    ASSERT_TRUE(three.ok) << three.error.localizedDescription;
    std::vector<QXCompositeRGBA> pixels = asPixels(source);
    for (QXCompositeRGBA& p : pixels) {
        const float a = p.a;
        float code[3] = {p.r / a, p.g / a, p.b / a}, looked[3];
        for (float& c : code) c = std::clamp(qxcm::reference::srgbEncode(c), 0.0f, 1.0f);
        lutOf(code, looked);
        p = {looked[0] * a, looked[1] * a, looked[2] * a, a};
    }
    qxcm::Transform::convert(qxcm::Space::SLog3SGamut3Cine, qxcm::Space::ACEScct).apply(pixels, qxcm::Alpha::Premultiplied);
    expectClose(three.halves, qxcm::reference::convertWorkingToOutput(pixels, 1, kPixels * 4, failed), "mode 3");
    EXPECT_NE(three.halves, two.halves);
}

// Refusals leave the destination as it was; the host-space refusal comes before any
// GPU work.
TEST_F(QXRendererManaged, RefusalsLeaveTheDestinationUntouched) {
    const std::vector<std::uint16_t> untouched(kPixels * 4, mtl::halfFromFloat(0.5f));
    QXUniforms finishing = defaults();
    finishing.baseSectionEnabled = 1, finishing.exposureEnabled = 1, finishing.exposure = 0.5f;
    struct Case {
        const char* name;
        ns::Value cm;
        QXUniforms uniforms;
        std::int64_t primaries;
        bool noSpace;
        const char* message;
    } cases[] = {
        {"mode 1 without a host space", state(1), defaults(), -1, true, kNoHostSpace},
        {"finishing tools with a Rec.2020 host", state(1), finishing, 1, false, kHDRFinishing},
        {"mode 3 without an input LUT", state(3), defaults(), 0, false, kNoInputLUT},
        // The core's exception becomes the render's error.
        {"an unknown input space", state(2, 999), defaults(), 0, false, "Unknown color space"},
    };
    for (const Case& c : cases) {
        mtl::faults::resetCounters();
        const Frame f = render(c.cm, c.uniforms, QXInitialToolDocument(), ns::Value(ns::Dictionary{}), c.primaries,
                               c.noSpace);
        EXPECT_FALSE(f.ok) << c.name;
        EXPECT_TRUE(f.error.is(QXRendererErrorDomain, 1)) << c.name << ": " << f.error.domain;
        EXPECT_NE(f.error.localizedDescription.find(c.message), std::string::npos)
            << c.name << ": " << f.error.localizedDescription;
        EXPECT_EQ(f.halves, untouched) << c.name;
        if (c.noSpace) {
            EXPECT_EQ(mtl::faults::counters().commandBuffers, 0u) << c.name;
        }
    }
    // Host primaries 0 stand in for the missing space: the render proceeds.
    EXPECT_TRUE(render(state(1), defaults(), QXInitialToolDocument(), ns::Value(ns::Dictionary{}), 0, true).ok);
}

// Finishing tools in SDR run in the display domain: the frame differs from the
// render without them.
TEST_F(QXRendererManaged, FinishingToolsRunInTheDisplayDomain) {
    QXUniforms finishing = defaults();
    finishing.baseSectionEnabled = 1, finishing.exposureEnabled = 1, finishing.exposure = 0.5f;
    const Frame plain = render(state(1), defaults());
    const Frame finished = render(state(1), finishing);
    ASSERT_TRUE(finished.ok) << finished.error.localizedDescription;
    EXPECT_NE(finished.halves, plain.halves);
}

// The finishing render works on float frames that go on through the destination
// conversion, but holds the light a grade gives back to the half range, as it
// would on the host's half frame: an exposure that takes grey light of 30000 past
// 65504 gives, in a float destination, the frame the destination conversion makes
// of 65504 (premultiplied by each pixel's alpha).
TEST_F(QXRendererManaged, FinishingHoldsGradedLightToTheHalfRange) {
    constexpr std::size_t w = 16, h = 4;
    const auto region = mtl::Region::make2D(0, 0, w, h);
    auto floatFrame = [&](float level) {
        auto t = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
        std::vector<float> texels(w * h * 4);
        for (std::size_t i = 0; i < w * h; ++i) {
            const float a = i % 2 ? 1.0f : 0.5f;
            texels[4 * i] = texels[4 * i + 1] = texels[4 * i + 2] = level * a;
            texels[4 * i + 3] = a;
        }
        t->replaceRegion(region, 0, texels.data(), w * 16);
        return t;
    };
    auto in = floatFrame(30000.0f), out = floatFrame(0.0f);
    const std::uint64_t registry = m_entry->device->registryID();
    QXExportTile source(in, registry), destination(out, registry);
    source.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
    destination.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
    QXUniforms u = defaults();
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 4;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    qx::Error error;
    ASSERT_TRUE(m_renderer.renderManagedSource(source, destination, u, ns::Value(ns::Dictionary{}),
                                               ns::Value::data(ns::Bytes{}), QXInitialToolDocument(), state(1), 0, &error))
        << error.localizedDescription;

    auto held = floatFrame(65504.0f), expected = floatFrame(0.0f);
    const auto profile = QXColorProfile::initWithSource(cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB),
                                                        QXManagedTileSpace(&destination, 0), &error);
    ASSERT_TRUE(m_renderer.managedProfile(profile, held, expected, *m_entry, &error)) << error.localizedDescription;
    std::vector<float> got(w * h * 4), want(w * h * 4);
    out->getBytes(got.data(), w * 16, region, 0);
    expected->getBytes(want.data(), w * 16, region, 0);
    ASSERT_GT(want[0], 30000.0f);
    EXPECT_EQ(got, want);
}

// A graded managed frame with film (halation, bloom, diffused grain, print) and a
// finishing tool, rendered again: the second frame takes every texture and filter
// plane from the pool, none fresh from the system, though the pool keeps no more
// than one frame had live at once; the picture is the same.
TEST_F(QXRendererManaged, ASecondFrameTakesNoFreshStorage) {
    QXUniforms u = defaults();
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 0.5f;
    u.film.halationEnabled = 1, u.film.scatter = 8;
    u.film.bloomEnabled = 1, u.film.diffusion = 30, u.film.intensity = 50;
    u.film.grainEnabled = 1, u.film.grainAmount = 0.5f, u.film.grainSize = 3;
    u.filmPrint.x = 1, u.filmPrint.y = 1;
    mtl::TextureStorage::trimPool();
    const Frame first = render(state(2), u);
    ASSERT_TRUE(first.ok) << first.error.localizedDescription;
    const std::uint64_t fresh = mtl::TextureStorage::freshBytes();
    const Frame second = render(state(2), u);
    ASSERT_TRUE(second.ok) << second.error.localizedDescription;
    EXPECT_EQ(mtl::TextureStorage::freshBytes(), fresh);
    EXPECT_EQ(second.halves, first.halves);
}

// The managed path hands its image to the finishing render and takes the result
// back: none of its own frame-sized textures lives through the finishing tools, so
// a managed frame with film peaks no higher than the finishing render alone does on
// a host frame (before, its two float frames sat under the film's peak).
TEST_F(QXRendererManaged, FinishingHoldsNoTextureOfTheManagedPath) {
    QXUniforms u = defaults();
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 0.5f;
    u.film.halationEnabled = 1, u.film.scatter = 8;
    u.film.bloomEnabled = 1, u.film.diffusion = 30, u.film.intensity = 50;
    u.film.grainEnabled = 1, u.film.grainAmount = 0.5f, u.film.grainSize = 3;
    const QXUniforms finishing = QXManagedFinishingUniforms(u);
    const ns::Value tools = QXInitialToolDocument();
    const ns::Value noPaths(ns::Dictionary{}), noSpider = ns::Value::data(ns::Bytes{});
    qx::testing::ManagedFrame tiles(m_entry->device->registryID());
    auto peakOf = [&](auto render) -> std::size_t {
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        qx::Error error;
        EXPECT_TRUE(render(error)) << error.localizedDescription;  // warm: kernels, tables, face analysis
        mtl::TextureStorage::resetPeak();
        const std::size_t before = mtl::TextureStorage::liveBytes();
        EXPECT_TRUE(render(error)) << error.localizedDescription;
        return mtl::TextureStorage::peakLiveBytes() - before;
    };
    const std::size_t managed = peakOf([&](qx::Error& error) {
        return m_renderer.renderManagedSource(tiles.source, tiles.destination, u, noPaths, noSpider, tools, state(2), 0,
                                              &error);
    });
    const std::size_t alone = peakOf([&](qx::Error& error) {
        return m_renderer.renderSource(tiles.source, tiles.destination, finishing, noPaths, noSpider, tools, &error);
    });
    ASSERT_GT(alone, 0u);
    EXPECT_LE(managed, alone);
}

// A skin layer after the film or at the tail reads the frame the finishing render
// began with (skin protection compares with it), so that frame stays until the
// layer has run.
TEST_F(QXRendererManaged, LateLayersStillReadTheFinishingInput) {
    QXUniforms u = defaults();
    u.film.grainEnabled = 1, u.film.grainAmount = 0.5f, u.film.grainSize = 3;
    for (const char* anchor : {"base:film", "tail"}) {
        const ns::Value tools = skinLayerAt(anchor);
        mtl::faults::resetCounters();
        const Frame withLayer = render(state(2), u, tools);
        EXPECT_TRUE(withLayer.ok) << anchor << ": " << withLayer.error.localizedDescription;
        EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxToolSkin"), 1u) << anchor;
    }
}

// With the mixer or the film as the finishing render's last step and a destination
// in the display domain's space, lined up with the frame and of half floats, that
// step writes the destination itself: no delivery copy, and the halves the copy
// gives a float destination (the film's halves widened). The lens last, a layer
// after the film or a float destination leave the delivery to the copy. Whichever
// command buffer fails, the destination stays as it was.
TEST_F(QXRendererManaged, TheLastFinishingStepWritesTheDestination) {
    QXUniforms grain = defaults();
    grain.film.grainEnabled = 1, grain.film.grainAmount = 0.5f, grain.film.grainSize = 3;
    QXUniforms lens = grain;
    lens.lensSectionEnabled = 1, lens.lensStrength = 0.3f;
    QXUniforms mixer = defaults();
    mixer.mixerSectionEnabled = 1, mixer.mixerMix = 1, mixer.mixerRed = {0.8f, 0.25f, -0.05f, 0};
    const std::uint64_t registry = m_entry->device->registryID();
    // The render into a destination of `format`, as halves, and its delivery copies.
    const auto renderInto = [&](mtl::PixelFormat format, const QXUniforms& u, const ns::Value& tools,
                                std::vector<std::uint16_t>& halves) -> std::uint64_t {
        qx::testing::ManagedFrame tiles(registry);
        auto target = qx::testing::makeFrameTexture(kWidth, kHeight, format);
        QXExportTile destination(target, registry);
        destination.setBounds(tiles.destination.tilePixelBounds(), tiles.destination.imageOrigin());
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        qx::Error error;
        mtl::faults::resetCounters();
        EXPECT_TRUE(m_renderer.renderManagedSource(tiles.source, destination, u, ns::Value(ns::Dictionary{}),
                                                   ns::Value::data(ns::Bytes{}), tools, state(2), 0, &error))
            << error.localizedDescription;
        const std::uint64_t copies = mtl::faults::counters().dispatchesOf("qxManagedCopy");
        halves.resize(kPixels * 4);
        if (format == mtl::PixelFormat::RGBA16Float) {
            target->getBytes(halves.data(), kWidth * 8, mtl::Region::make2D(0, 0, kWidth, kHeight), 0);
        } else {
            std::vector<float> floats(kPixels * 4);
            target->getBytes(floats.data(), kWidth * 16, mtl::Region::make2D(0, 0, kWidth, kHeight), 0);
            for (std::size_t i = 0; i < floats.size(); ++i) halves[i] = mtl::halfFromFloat(floats[i]);
        }
        return copies;
    };
    struct Case {
        const char* name;
        QXUniforms uniforms;
        ns::Value tools;
        std::uint64_t copies;  // into the half-float destination
    } cases[] = {
        {"film last", grain, QXInitialToolDocument(), 0},
        {"mixer last", mixer, QXInitialToolDocument(), 0},
        {"lens after the film", lens, QXInitialToolDocument(), 1},
        {"a layer after the film", grain, skinLayerAt("base:film"), 1},
        {"a layer at the tail", grain, skinLayerAt("tail"), 1},
    };
    for (const Case& c : cases) {
        std::vector<std::uint16_t> direct, widened;
        EXPECT_EQ(renderInto(mtl::PixelFormat::RGBA16Float, c.uniforms, c.tools, direct), c.copies) << c.name;
        EXPECT_EQ(renderInto(mtl::PixelFormat::RGBA32Float, c.uniforms, c.tools, widened), 1u) << c.name;
        EXPECT_EQ(direct, widened) << c.name;
    }

    const std::vector<std::uint16_t> untouched(kPixels * 4, mtl::halfFromFloat(0.5f));
    int failures = 0;
    for (std::uint64_t nth = 1;; ++nth) {
        mtl::faults::failCommandBuffer(nth);
        const Frame f = render(state(2), grain);
        mtl::faults::reset();
        if (f.ok) break;
        ++failures;
        EXPECT_EQ(f.halves, untouched) << "command buffer " << nth;
    }
    EXPECT_GT(failures, 3);
}

// The final copy of a managed path: between aligned tiles a row copy, elsewhere
// the draw; either way the destination holds what the draw writes, bit for bit
// (float texels rounded to halves, NaN included), and a finite value beyond the
// half range comes out as the largest half, not as an infinity.
TEST_F(QXRendererManaged, DeliveryWritesWhatTheDrawWrites) {
    constexpr std::size_t w = 13, h = 7;
    auto source = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
    std::vector<float> values(w * h * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float(std::sin(double(i) * 12.9898) * 3.0) + (i % 11 == 0 ? 1.0f + 0x1p-11f : 0.0f);
    values[5] = 70000.0f, values[6] = -1e-8f, values[9] = std::numeric_limits<float>::quiet_NaN();
    source->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, values.data(), w * 16);
    const std::uint64_t registry = m_entry->device->registryID();
    struct Case {
        const char* name;
        fx::ImageOrigin from, to;
        fx::Rect toBounds;
        std::uint64_t draws;
    } cases[] = {
        {"aligned", fx::kImageOriginTopLeft, fx::kImageOriginTopLeft, fx::Rect{0, 0, int(w), int(h)}, 0},
        {"rows flipped", fx::kImageOriginBottomLeft, fx::kImageOriginTopLeft, fx::Rect{0, 0, int(w), int(h)}, 1},
        {"moved", fx::kImageOriginTopLeft, fx::kImageOriginTopLeft, fx::Rect{2, 1, int(w) + 2, int(h) + 1}, 1},
    };
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    for (const Case& c : cases) {
        QXExportTile from(source, registry);
        from.setBounds(fx::Rect{0, 0, int(w), int(h)}, c.from);
        std::vector<std::uint16_t> results[2];
        for (int drawn = 0; drawn < 2; ++drawn) {
            auto target = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA16Float);
            QXExportTile to(target, registry);
            to.setBounds(c.toBounds, c.to);
            qx::Error error;
            mtl::faults::resetCounters();
            if (drawn) {
                QXFinishingScope finishing(m_renderer);
                ASSERT_TRUE(m_renderer.copyTile(from, to, *m_entry, &error)) << c.name;
            } else {
                ASSERT_TRUE(QXDeliverManaged(m_renderer, from, to, *m_entry, &error)) << c.name;
                EXPECT_EQ(mtl::faults::counters().draws, c.draws) << c.name;
            }
            results[drawn].resize(w * h * 4);
            target->getBytes(results[drawn].data(), w * 8, mtl::Region::make2D(0, 0, w, h), 0);
        }
        EXPECT_EQ(results[0], results[1]) << c.name;
        EXPECT_EQ(std::count_if(results[0].begin(), results[0].end(),
                                [](std::uint16_t v) { return (v & 0x7fff) == 0x7c00; }),
                  0)
            << c.name;
    }
}

// A hard-edged mask over the left half confines the base grade: the left keeps the
// graded frame, the right the ungraded one, exactly.
TEST_F(QXRendererManaged, MasksConfineThePrimaryGrade) {
    const Frame plain = render(state(1), defaults());
    const Frame whole = render(state(1), graded());
    const Frame masked = render(state(1), graded(), leftHalfMasked("primary"));
    ASSERT_TRUE(masked.ok) << masked.error.localizedDescription;
    expectLeftHalfOnly(masked.halves, whole.halves, plain.halves);
}

// The print runs for looks 1 to 8 with strength and mix above 0, and not otherwise.
TEST_F(QXRendererManaged, PrintRunsOnlyWhenActive) {
    struct Case {
        float look, strength, mix;
        std::uint64_t dispatches;
    } cases[] = {{8, 1, 1, 1}, {9, 1, 1, 0}, {0.5f, 1, 1, 0}, {3, 0, 1, 0}, {3, 1, 0, 0}};
    const Frame plain = render(state(1), defaults());
    for (const Case& c : cases) {
        QXUniforms u = defaults();
        u.film.enabled = 1, u.film.mix = c.mix, u.filmPrint.x = c.look, u.filmPrint.y = c.strength;
        mtl::faults::resetCounters();
        const Frame f = render(state(1), u);
        ASSERT_TRUE(f.ok) << c.look << ": " << f.error.localizedDescription;
        EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedPrint"), c.dispatches) << c.look;
        EXPECT_EQ(f.halves != plain.halves, c.dispatches == 1) << c.look;
    }
}

// An unmasked print writes over its input: it makes no texture of its own (the
// frame with the print takes as many as the one without). A masked print keeps
// its input for the blend: the mask confines the print to its rectangle, the rest
// of the frame as it was before the print.
TEST_F(QXRendererManaged, OnlyAMaskedPrintKeepsItsInput) {
    QXUniforms printed = defaults();
    printed.film.enabled = 1, printed.film.mix = 1, printed.filmPrint.x = 8, printed.filmPrint.y = 1;
    const auto allocationsOf = [&](const QXUniforms& u, const ns::Value& tools, Frame& frame) {
        mtl::faults::resetCounters();
        frame = render(state(1), u, tools);
        EXPECT_TRUE(frame.ok) << frame.error.localizedDescription;
        return mtl::faults::counters().allocations;
    };
    Frame plain, whole, masked;
    const std::uint64_t without = allocationsOf(defaults(), QXInitialToolDocument(), plain);
    EXPECT_EQ(allocationsOf(printed, QXInitialToolDocument(), whole), without);
    EXPECT_GT(allocationsOf(printed, leftHalfMasked("film"), masked), without);
    expectLeftHalfOnly(masked.halves, whole.halves, plain.halves);
}

// The print on ACEScct pixels against a plain model of it: the straight colour looked
// up tetrahedrally in a curved 5-point LUT (where trilinear filtering would differ),
// each channel mixed with the lookup in linear light, premultiplied again; alpha and
// transparent pixels untouched. On the renderer's lattice (RGBA32Float, looked up
// eight pixels at once) over frames whose rows end in every partial block, on a
// lattice of halves (looked up one pixel at a time), and at full strength from
// colours up to the top of the half range (the mix must not lose a dark lookup to
// the rounding of a bright colour). Within 2e-6 of double precision.
TEST_F(QXRendererManaged, PrintMixesATetrahedralLookupInLinearLight) {
    constexpr int n = 5;
    const auto curve = [](const double in[3], double out[3]) {
        out[0] = 0.1 + 0.8 * in[0] * in[0] + 0.1 * in[1] * in[2];
        out[1] = 0.05 + 0.9 * in[1] * in[0] + 0.05 * in[2];
        out[2] = 0.2 + 0.6 * std::sqrt(in[2] * in[1] + 0.01 * in[0]);
    };
    const std::string path = m_folder / "print.cube";
    {
        std::ofstream f(path);
        f << "LUT_3D_SIZE " << n << "\n";
        for (int b = 0; b < n; ++b)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r) {
                    const double in[3] = {r / double(n - 1), g / double(n - 1), b / double(n - 1)};
                    double o[3];
                    curve(in, o);
                    f << o[0] << " " << o[1] << " " << o[2] << "\n";
                }
    }
    // The lattice as the kernel reads it: the .cube's floats, or those as halves.
    const auto lattice = [&](bool halves, int r, int g, int b, double out[3]) {
        const double in[3] = {r / double(n - 1), g / double(n - 1), b / double(n - 1)};
        curve(in, out);
        for (int c = 0; c < 3; ++c)
            out[c] = halves ? double(mtl::floatFromHalf(mtl::halfFromFloat(float(out[c])))) : double(float(out[c]));
    };
    const auto decode = [](double v) {
        return v <= 0.155251145 ? (v - 0.072905533) / 10.540237 : std::exp2(17.52 * v - 9.72);
    };
    const auto encode = [](double h) {
        return h <= 0.0078125 ? h * 10.540237 + 0.072905533 : (std::log2(h) + 9.72) / 17.52;
    };

    qx::Error error;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    auto look = m_renderer.lut(path, *m_entry, &error);
    ASSERT_TRUE(look) << error.localizedDescription;
    ASSERT_EQ(look->pixelFormat(), mtl::PixelFormat::RGBA32Float);
    mtl::TextureDescriptor hd;
    hd.textureType = mtl::TextureType::Type3D;
    hd.pixelFormat = mtl::PixelFormat::RGBA16Float;
    hd.width = hd.height = hd.depth = n;
    hd.usage = mtl::TextureUsageShaderRead;
    auto halfLook = m_entry->device->newTexture(hd);
    {
        std::vector<std::uint16_t> texels(n * n * n * 4);
        for (int b = 0, i = 0; b < n; ++b)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r, ++i) {
                    double v[3];
                    lattice(true, r, g, b, v);
                    for (int c = 0; c < 3; ++c) texels[4 * i + c] = mtl::halfFromFloat(float(v[c]));
                    texels[4 * i + 3] = mtl::halfFromFloat(1.0f);
                }
        halfLook->replaceRegion(mtl::Region::make3D(0, 0, 0, n, n, n), 0, texels.data(), n * 8, n * n * 8);
    }

    struct Case {
        std::size_t width, height;
        bool halves;
        double strength;
        bool opaque;  // every alpha 1: whole blocks without a division by alpha
    } cases[] = {{kWidth, kHeight, false, 0.48, false}, {1, 3, false, 0.48, false}, {2, 2, false, 0.48, false},
                 {3, 2, false, 0.48, false},          {5, 2, false, 0.48, false}, {7, 2, false, 0.48, false},
                 {8, 2, false, 0.48, false},          {9, 2, false, 0.48, false}, {15, 3, false, 0.48, false},
                 {kWidth, kHeight, true, 0.48, false}, {kWidth, kHeight, false, 0.48, true},
                 {9, 2, true, 0.48, true},
                 // The whole print: the result is the lookup, however far the colour lay from it.
                 {kWidth, kHeight, false, 1.0, false}};
    for (const Case& k : cases) {
        const std::size_t count = k.width * k.height;
        std::vector<float> pixels(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            // Every pixel of a narrow frame differs from its neighbours in each channel.
            const std::size_t j = k.width < 16 ? i * 37 + 5 : i;
            const float a = k.opaque ? 1.0f : (j % 9 == 0 ? 0.0f : (j % 3 == 0 ? 0.5f : 1.0f));
            pixels[4 * i] = a * (-0.05f + 1.45f * float(j % 64) / 63.0f);  // up to the half range
            pixels[4 * i + 1] = a * float((j * 7) % 48) / 47.0f;
            pixels[4 * i + 2] = a * (0.02f + 0.9f * float((j * 13) % 31) / 30.0f);
            pixels[4 * i + 3] = a;
        }
        auto in = qx::testing::makeFrameTexture(k.width, k.height, mtl::PixelFormat::RGBA32Float);
        auto out = qx::testing::makeFrameTexture(k.width, k.height, mtl::PixelFormat::RGBA32Float);
        const auto region = mtl::Region::make2D(0, 0, k.width, k.height);
        in->replaceRegion(region, 0, pixels.data(), k.width * 16);
        const double strength = k.strength;
        const float s = float(strength);
        ASSERT_TRUE(m_renderer.managedDispatch("qxManagedPrint", {in, k.halves ? halfLook : look, out}, &s, sizeof s,
                                               nullptr, 0, *m_entry, &error))
            << error.localizedDescription;
        std::vector<float> result(count * 4);
        out->getBytes(result.data(), k.width * 16, region, 0);
        {
            // The portable instantiation gives the same bits as the AVX2 one.
            const mtl::cpu::FeatureLimit portable(0u);
            ASSERT_TRUE(m_renderer.managedDispatch("qxManagedPrint", {in, k.halves ? halfLook : look, out}, &s,
                                                   sizeof s, nullptr, 0, *m_entry, &error));
            std::vector<float> again(count * 4);
            out->getBytes(again.data(), k.width * 16, region, 0);
            ASSERT_EQ(std::memcmp(again.data(), result.data(), again.size() * sizeof(float)), 0) << k.width;
        }

        double worst = 0, moved = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const float* p = &pixels[4 * i];
            const float* r = &result[4 * i];
            ASSERT_EQ(r[3], p[3]) << k.width << ": " << i;
            if (p[3] == 0.0f) {
                for (int c = 0; c < 3; ++c) ASSERT_EQ(r[c], p[c]) << k.width << ": " << i;
                continue;
            }
            double x[3], f[3];
            int cell[3];
            for (int c = 0; c < 3; ++c) {
                x[c] = double(p[c]) / p[3];
                const double t = std::clamp(x[c], 0.0, 1.0) * (n - 1);
                cell[c] = std::min(int(t), n - 2);
                f[c] = t - cell[c];
            }
            int axes[3] = {0, 1, 2};
            std::stable_sort(axes, axes + 3, [&](int a, int b) { return f[a] > f[b]; });
            const double w[4] = {1 - f[axes[0]], f[axes[0]] - f[axes[1]], f[axes[1]] - f[axes[2]], f[axes[2]]};
            double y[3] = {0, 0, 0};
            for (int step = 0; step < 4; ++step) {
                if (step > 0) ++cell[axes[step - 1]];
                double v[3];
                lattice(k.halves, cell[0], cell[1], cell[2], v);
                for (int c = 0; c < 3; ++c) y[c] += w[step] * v[c];
            }
            for (int c = 0; c < 3; ++c) {
                const double expected = encode(decode(x[c]) + strength * (decode(y[c]) - decode(x[c]))) * p[3];
                worst = std::max(worst, std::fabs(r[c] - expected));
                moved = std::max(moved, std::fabs(double(r[c]) - p[c]));
            }
        }
        EXPECT_LT(worst, 2e-6) << k.width << " x " << k.height << (k.halves ? " halves " : " ") << strength;
        EXPECT_GT(moved, 0.05) << k.width << " x " << k.height;  // the LUT does move the colours
    }
}

// The print takes each pixel alone: a block whose every lane lies above the
// break takes the shortest path, and the same pixels beside one that sends the
// block another way (below the break, a power of the difference beyond exp2's
// holds, a ratio of 0 for log2, NaN, beyond the half range, transparency) come
// out with the same bits; the portable instantiation gives the AVX2 one's bits.
TEST_F(QXRendererManaged, APrintedPixelDoesNotDependOnItsBlock) {
    const std::string path = m_folder / "print.cube";
    qx::testing::writeCubeFile(path, 9, [](const float in[3], float out[3]) {
        out[0] = 0.16f + 0.8f * in[0] * in[1];
        out[1] = 0.2f + 0.7f * in[1];
        out[2] = 0.9f - 0.6f * in[2] * in[0];
    });
    qx::Error error;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    auto look = m_renderer.lut(path, *m_entry, &error);
    ASSERT_TRUE(look) << error.localizedDescription;
    const float odd[][4] = {{0.1f, 0.5f, 0.5f, 1.0f},  {20.0f, 0.5f, 0.5f, 1.0f},
                            {10.5f, 10.5f, 10.5f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f, 1.0f},
                            {0.0f, 0.0f, 0.0f, 0.0f},  {0.3f, 0.35f, 0.4f, 0.5f},
                            {1e30f, 0.5f, 0.5f, 1.0f}};
    constexpr std::size_t kBlocks = 64, kOdd = std::size(odd), w = 8 * kBlocks, h = 1 + kOdd;
    std::vector<float> pixels(w * h * 4);
    for (std::size_t x = 0; x < w; ++x)
        for (std::size_t y = 0; y < h; ++y) {
            float* p = &pixels[(y * w + x) * 4];
            p[0] = 0.16f + 0.84f * float((x * 37) % 101) / 100.0f;  // above the break (0.155)
            p[1] = 0.16f + 1.2f * float((x * 11) % 67) / 66.0f;
            p[2] = 0.2f + 0.6f * float((x * 5) % 29) / 28.0f;
            p[3] = 1.0f;
            if (y > 0 && x % 8 == 3) std::copy(odd[y - 1], odd[y - 1] + 4, p);
        }
    auto in = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
    auto out = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
    const auto region = mtl::Region::make2D(0, 0, w, h);
    in->replaceRegion(region, 0, pixels.data(), w * 16);
    for (const float strength : {0.8f, 1.0f}) {
        ASSERT_TRUE(m_renderer.managedDispatch("qxManagedPrint", {in, look, out}, &strength, sizeof strength, nullptr,
                                               0, *m_entry, &error))
            << error.localizedDescription;
        std::vector<float> result(w * h * 4);
        out->getBytes(result.data(), w * 16, region, 0);
        {
            const mtl::cpu::FeatureLimit portable(0u);
            ASSERT_TRUE(m_renderer.managedDispatch("qxManagedPrint", {in, look, out}, &strength, sizeof strength,
                                                   nullptr, 0, *m_entry, &error));
            std::vector<float> again(w * h * 4);
            out->getBytes(again.data(), w * 16, region, 0);
            EXPECT_EQ(std::memcmp(again.data(), result.data(), again.size() * sizeof(float)), 0) << strength;
        }
        for (std::size_t y = 1; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                if (x % 8 == 3) continue;
                EXPECT_EQ(std::memcmp(&result[(y * w + x) * 4], &result[x * 4], 16), 0)
                    << strength << ": pixel " << x << " beside odd pixel " << y - 1;
            }
    }
}

// The carrier's sRGB encoding of straight colour against double precision, through
// the knee, highlights up to the half range, negatives and non-finite values, for
// every alpha and every partial block: within 2e-6 relative (or 1e-7 absolute near
// zero), NaN to NaN, infinity to infinity, alpha and transparent pixels kept.
TEST_F(QXRendererManaged, CarrierEncodesStraightColourAsSRGB) {
    const float values[] = {-0.5f,   -0.0031308f, 0.0f,    1e-4f,   0.0031308f, 0.0031309f, 0.004f,  0.0181f,
                            0.05f,   0.18f,       0.2140f, 0.5f,    0.7777f,    0.99999f,   1.0f,    1.5f,
                            3.1f,    17.0f,       255.5f,  4096.0f, 65504.0f,   1e-30f,     2e-3f,   0.9f,
                            0.33f,   0.66f,       1e-6f,   0.031f};
    const float alphas[] = {1.0f, 0.5f, 0.0f, 0.125f};
    const auto encode = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
    qx::Error error;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    const std::uint32_t identity = 0;
    for (const std::size_t width : {std::size_t(9), std::size_t(31)}) {
        const std::size_t count = width * 4;
        std::vector<float> pixels(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            const float a = alphas[(i / 3) % 4];
            for (int c = 0; c < 3; ++c) pixels[4 * i + c] = values[(i + 11 * std::size_t(c)) % std::size(values)] * a;
            pixels[4 * i + 3] = a;
        }
        pixels[4 * 2 + 1] = std::numeric_limits<float>::quiet_NaN();
        pixels[4 * 5 + 2] = std::numeric_limits<float>::infinity();
        auto in = qx::testing::makeFrameTexture(width, 4, mtl::PixelFormat::RGBA32Float);
        auto out = qx::testing::makeFrameTexture(width, 4, mtl::PixelFormat::RGBA32Float);
        const auto region = mtl::Region::make2D(0, 0, width, 4);
        in->replaceRegion(region, 0, pixels.data(), width * 16);
        ASSERT_TRUE(m_renderer.managedDispatch("qxManagedCarrier", {in, out, m_entry->identity}, &identity,
                                               sizeof identity, nullptr, 0, *m_entry, &error))
            << error.localizedDescription;
        std::vector<float> result(count * 4);
        out->getBytes(result.data(), width * 16, region, 0);
        double worst = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const float* p = &pixels[4 * i];
            const float* r = &result[4 * i];
            ASSERT_EQ(r[3], p[3]) << i;
            for (int c = 0; c < 3; ++c) {
                if (p[3] == 0.0f) {
                    EXPECT_EQ(r[c], 0.0f) << i;  // no colour where nothing covers
                    continue;
                }
                if (std::isnan(p[c])) {
                    EXPECT_TRUE(std::isnan(r[c])) << i;
                    continue;
                }
                if (std::isinf(p[c])) {
                    EXPECT_EQ(r[c], std::numeric_limits<float>::infinity()) << i;
                    continue;
                }
                const double expected = encode(double(p[c]) / p[3]) * p[3];
                const double relative = std::fabs(r[c] - expected) / std::max(std::fabs(expected), 0.05);
                worst = std::max(worst, relative);
                EXPECT_LT(relative, 2e-6) << i << " channel " << c << ": " << p[c] / p[3];
            }
        }
        EXPECT_GT(worst, 0.0);  // the figures above were compared, not skipped
    }
}

// Above the knee the carrier's encoding must hold everywhere, not only at chosen
// values: four values in each 1/64 of an octave from the knee to the half range
// (the grain at which a fast encoding may change its pieces), opaque and half
// covered, against double precision; the portable instantiation gives the same
// bits as the AVX2 one.
TEST_F(QXRendererManaged, CarrierEncodingHoldsInEverySliceAboveTheKnee) {
    std::vector<float> values;
    for (std::uint32_t bits = std::bit_cast<std::uint32_t>(0.0031309f); bits < 0x477f'e000u; bits += 1u << 15)
        values.push_back(std::bit_cast<float>(bits + 0x5a5u));
    const std::size_t width = 256, height = (2 * values.size() + width - 1) / width, count = width * height;
    std::vector<float> pixels(count * 4, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const float a = i < values.size() ? 1.0f : 0.5f;
        for (int c = 0; c < 3; ++c) pixels[4 * i + c] = values[(i + 97 * std::size_t(c)) % values.size()] * a;
        pixels[4 * i + 3] = i < 2 * values.size() ? a : 0.0f;
    }
    qx::Error error;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    const std::uint32_t identity = 0;
    auto in = qx::testing::makeFrameTexture(width, height, mtl::PixelFormat::RGBA32Float);
    auto out = qx::testing::makeFrameTexture(width, height, mtl::PixelFormat::RGBA32Float);
    const auto region = mtl::Region::make2D(0, 0, width, height);
    in->replaceRegion(region, 0, pixels.data(), width * 16);
    std::vector<float> result(count * 4), portable(count * 4);
    ASSERT_TRUE(m_renderer.managedDispatch("qxManagedCarrier", {in, out, m_entry->identity}, &identity,
                                           sizeof identity, nullptr, 0, *m_entry, &error))
        << error.localizedDescription;
    out->getBytes(result.data(), width * 16, region, 0);
    {
        const mtl::cpu::FeatureLimit limit(0u);
        ASSERT_TRUE(m_renderer.managedDispatch("qxManagedCarrier", {in, out, m_entry->identity}, &identity,
                                               sizeof identity, nullptr, 0, *m_entry, &error));
        out->getBytes(portable.data(), width * 16, region, 0);
    }
    ASSERT_EQ(std::memcmp(portable.data(), result.data(), result.size() * sizeof(float)), 0);
    double worst[2] = {0, 0};  // opaque, half covered
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = &pixels[4 * i];
        const float* r = &result[4 * i];
        ASSERT_EQ(r[3], p[3]) << i;
        if (p[3] == 0.0f) continue;
        for (int c = 0; c < 3; ++c) {
            const double v = double(p[c]) / p[3];
            const double expected = (1.055 * std::pow(v, 1 / 2.4) - 0.055) * p[3];
            const double relative = std::fabs(r[c] - expected) / std::fabs(expected);
            double& w = worst[p[3] == 1.0f ? 0 : 1];
            w = std::max(w, relative);
            ASSERT_LT(relative, 2e-6) << i << " channel " << c << ": " << v;
        }
    }
    // Opaque pixels take neither the division nor the product: the table's own bound.
    EXPECT_LT(worst[0], 2.5e-7);
    std::printf("largest relative error, opaque %.3g, half covered %.3g\n", worst[0], worst[1]);
}

// A document with layers of the given types after "base:primary", each with the
// values and masks given.
struct LayerSetup {
    const char* type;
    ns::Dictionary values;
    ns::Value masks;
};
ns::Value documentWith(const std::vector<LayerSetup>& setups) {
    ns::Value d = QXInitialToolDocument();
    for (const LayerSetup& wanted : setups) EXPECT_FALSE(QXInsertTool(d, wanted.type, "base:primary").isNil());
    ns::Dictionary edited = d.mutableDictionary();
    ns::Array layers = d["layers"].mutableArray();
    for (ns::Value& layer : layers)
        for (const LayerSetup& wanted : setups)
            if (layer["type"] == ns::Value(wanted.type)) {
                ns::Dictionary l = layer.mutableDictionary();
                l["values"] = ns::Value(wanted.values);
                if (!wanted.masks.isNil()) l["masks"] = wanted.masks;
                layer = ns::Value(std::move(l));
            }
    edited["layers"] = ns::Value(std::move(layers));
    return ns::Value(std::move(edited));
}

// A primary layer grades in ACEScct exactly as the same grade of the base tool (an
// empty mask list confines nothing), and a film layer's print runs there too; both
// are then off for the finishing render, which does not run.
TEST_F(QXRendererManaged, PrimaryAndFilmLayersRunInTheWorkingSpace) {
    const Frame base = render(state(1), graded());
    const ns::Dictionary grade{{"cmexposure", ns::Value(0.7)}, {"cmcontrast", ns::Value(0.3)},
                               {"cmsaturation", ns::Value(1.3)}};
    mtl::faults::resetCounters();
    const Frame layer = render(state(1), defaults(), documentWith({{"primary", grade, ns::Value(ns::Array{})}}));
    ASSERT_TRUE(layer.ok) << layer.error.localizedDescription;
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBasis"), 1u);
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBlend"), 0u);
    EXPECT_EQ(layer.halves, base.halves);

    QXUniforms print = defaults();
    print.film.enabled = 1, print.film.mix = 1, print.filmPrint.x = 8, print.filmPrint.y = 1;
    const Frame basePrint = render(state(1), print);
    const ns::Dictionary film{{"filmPrintLook", ns::Value(8)}, {"filmPrintStrength", ns::Value(1)}};
    mtl::faults::resetCounters();
    const Frame filmLayer = render(state(1), defaults(), documentWith({{"film", film, ns::Value()}}));
    ASSERT_TRUE(filmLayer.ok) << filmLayer.error.localizedDescription;
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedPrint"), 1u);
    // The copies in and out alone (the way out a row copy between aligned tiles):
    // no finishing pass.
    EXPECT_EQ(mtl::faults::counters().draws, 0u);
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedCopy"), 2u);
    EXPECT_EQ(filmLayer.halves, basePrint.halves);
}

// Defaults and primary-only documents leave nothing to finish; a base slider or a
// non-neutral layer is a finishing tool.
TEST_F(QXRendererManaged, ActiveFinishingCountsWhatStillChanges) {
    const ns::Value paths(ns::Dictionary{});
    const ns::Value noSpider = ns::Value::data(ns::Bytes{});
    EXPECT_TRUE(QXManagedActiveFinishing(defaults(), paths, noSpider, QXInitialToolDocument()).empty());
    QXUniforms exposure = defaults();
    exposure.baseSectionEnabled = 1, exposure.exposureEnabled = 1, exposure.exposure = 0.5f;
    // Skin protection guards the base grade, so it finishes too.
    EXPECT_EQ(QXManagedActiveFinishing(exposure, paths, noSpider, QXInitialToolDocument()),
              (std::vector<std::string>{"base", "skin"}));
    QXUniforms withoutGrade = defaults();
    withoutGrade.primarySectionEnabled = 1, withoutGrade.cm.exposure = 2;
    EXPECT_TRUE(QXManagedActiveFinishing(withoutGrade, paths, noSpider, QXInitialToolDocument()).empty());
}

// A Rec.709 output stops at the display's light: what the output's codes
// decoded by the display profile give, within float rounding of the power and
// its inverse (1e-6 relative, 1e-9 absolute near black), so at most one half
// step apart once stored as halves. ACEScct colours from below black to far
// above white, every alpha of the frame.
TEST_F(QXRendererManaged, RecSevenOhNineOutputStopsAtTheDisplaysLight) {
    constexpr std::size_t w = 64, h = 48;
    auto in = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float),
         codes = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float),
         decoded = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float),
         light = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
    std::vector<float> texels(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        const float v = -0.1f + 1.7f * float(i) / float(w * h), a = 0.25f * float(1 + i % 4);
        const float straight[3] = {v, 0.55f + 0.45f * std::sin(7.0f * v), 0.8f - 0.6f * v};
        for (int c = 0; c < 3; ++c) texels[4 * i + c] = straight[c] * a;
        texels[4 * i + 3] = a;
    }
    in->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, texels.data(), w * 16);
    constexpr std::uint32_t kACEScct = std::uint32_t(qxcm::Space::ACEScct);
    qx::Error error;
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    ASSERT_TRUE(m_renderer.managedConvert(kACEScct, kACEScct, 1, true, 0.0, in, codes, *m_entry, &error))
        << error.localizedDescription;
    const auto profile = QXColorProfile::initWithDisplayOutput(
        1, cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB), &error);
    ASSERT_TRUE(m_renderer.managedProfile(profile, codes, decoded, *m_entry, &error)) << error.localizedDescription;
    ASSERT_EQ(QXCMSOutputLinearSRGBPower(qxcm::Output::Rec709), 2.4);
    ASSERT_TRUE(m_renderer.managedConvert(kACEScct, kACEScct, 1, true, 2.4, in, light, *m_entry, &error))
        << error.localizedDescription;
    std::vector<float> expected(texels.size()), actual(texels.size());
    decoded->getBytes(expected.data(), w * 16, mtl::Region::make2D(0, 0, w, h), 0);
    light->getBytes(actual.data(), w * 16, mtl::Region::make2D(0, 0, w, h), 0);
    int halfSteps = 0;
    for (std::size_t k = 0; k < texels.size(); ++k) {
        ASSERT_NEAR(actual[k], expected[k], 1e-6 * std::fabs(expected[k]) + 1e-9) << k;
        halfSteps = std::max(halfSteps, std::abs(int(mtl::halfFromFloat(actual[k])) - int(mtl::halfFromFloat(expected[k]))));
    }
    EXPECT_LE(halfSteps, 1);
}

// "managedProfiles" keeps at most 16 converters: the 17th distinct profile empties it.
TEST_F(QXRendererManaged, SeventeenthProfileEmptiesTheConverters) {
    auto in = qx::testing::makeFrameTexture(8, 8, mtl::PixelFormat::RGBA32Float),
         out = qx::testing::makeFrameTexture(8, 8, mtl::PixelFormat::RGBA32Float);
    const auto target = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedLinearSRGB);
    const double white[3] = {0.9505, 1.0, 1.089}, black[3] = {0, 0, 0};
    const double matrix[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
    std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
    for (int k = 1; k <= 17; ++k) {
        const double gamma[3] = {1.0 + 0.05 * k, 1.0 + 0.05 * k, 1.0 + 0.05 * k};
        qx::Error error;
        auto profile = QXColorProfile::initWithSource(cg::CGColorSpaceCreateCalibratedRGB(white, black, gamma, matrix),
                                                      target, &error);
        ASSERT_TRUE(profile) << error.localizedDescription;
        ASSERT_TRUE(m_renderer.managedProfile(profile, in, out, *m_entry, &error)) << error.localizedDescription;
        EXPECT_EQ(m_entry->managedProfiles.size(), k <= 16 ? std::size_t(k) : 1u) << k;
        // A profile seen before reuses its converter.
        ASSERT_TRUE(m_renderer.managedProfile(profile, in, out, *m_entry, &error));
        EXPECT_EQ(m_entry->managedProfiles.size(), k <= 16 ? std::size_t(k) : 1u) << k;
    }
    qx::Error untouched(QXRendererErrorDomain, 7, "kept");
    EXPECT_FALSE(m_renderer.managedProfile(nullptr, in, out, *m_entry, &untouched));
    EXPECT_EQ(untouched.code, 7);
}

// Colour-management settings switched through a session: a seeded random walk
// over version-2 states (modes 1 to 3, inputs, outputs, gamut compression, a
// grade or none) on half and float frames with alphas up to 16, all through one
// renderer. Each frame renders, and equals the same state rendered by a fresh
// renderer on a second device, whose conversions and profile converters are
// pipelines of their own: each program is loaded again for that device, and the
// fresh renderers' loads end while the walk's loads of the same programs live.
TEST_F(QXRendererManaged, ASequenceOfStatesRendersEachAsAFreshRendererDoes) {
    constexpr std::size_t w = 24, h = 16;
    auto second = mtl::Device::make("Reference GPU", 4243);
    mtl::DeviceListOverride devices({mtl::CreateSystemDefaultDevice(), second});
    const std::string cube = writeCube();
    const ns::Value paths(ns::Dictionary{{"input", ns::Value(cube)}});
    // Few spaces, so that few programs compile: the walk meets each state many times.
    const std::int64_t inputs[] = {3, 109, 110};
    const std::int64_t outputs[] = {1, 4};
    const float alphas[] = {0.0f, 0.25f, 0.5f, 1.0f, 2.0f, 16.0f};
    std::mt19937 rng(84);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };

    struct Rendered {
        bool ok;
        qx::Error error;
        std::vector<std::uint8_t> bytes;
    };
    auto renderOn = [&](QXRenderer& renderer, std::uint64_t registry, const ns::Value& cm, const QXUniforms& u,
                        mtl::PixelFormat from, mtl::PixelFormat to, const std::vector<float>& pixels) {
        const auto& device = registry == second->registryID() ? second : m_entry->device;
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(from, w, h);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        auto in = device->newTexture(d);
        d.pixelFormat = to;
        auto out = device->newTexture(d);
        const auto region = mtl::Region::make2D(0, 0, w, h);
        if (from == mtl::PixelFormat::RGBA16Float) {
            std::vector<std::uint16_t> halves(pixels.size());
            mtl::convertFloatToHalf(pixels.data(), halves.data(), pixels.size());
            in->replaceRegion(region, 0, halves.data(), w * 8);
        } else {
            in->replaceRegion(region, 0, pixels.data(), w * 16);
        }
        QXExportTile src(in, registry), dst(out, registry);
        src.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
        dst.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
        Rendered r;
        {
            std::lock_guard<std::recursive_mutex> guard(renderer.renderLock());
            r.ok = renderer.renderManagedSource(src, dst, u, paths, ns::Value::data(ns::Bytes{}), QXInitialToolDocument(),
                                                cm, 0, &r.error);
        }
        const std::size_t texel = to == mtl::PixelFormat::RGBA16Float ? 8 : 16;
        r.bytes.resize(w * h * texel);
        out->getBytes(r.bytes.data(), w * texel, region, 0);
        return r;
    };

    for (int step = 0; step < 96; ++step) {
        const std::int64_t mode = 1 + std::int64_t(pick(3)), input = inputs[pick(std::size(inputs))],
                           output = outputs[pick(std::size(outputs))];
        const bool gamut = pick(2) == 1;
        const ns::Value cm(ns::Dictionary{{"version", ns::Value(2)},
                                          {"engine", ns::Value("OpenColorIO-2.5.2")},
                                          {"config", ns::Value("studio-config-v2.2.0_aces-v1.3_ocio-v2.4")},
                                          {"mode", ns::Value(mode)},
                                          {"input", ns::Value(input)},
                                          {"output", ns::Value(output)},
                                          {"gamutCompression", ns::Value(gamut)}});
        ASSERT_TRUE(QXManagedColorValid(cm, nullptr));
        const QXUniforms u = pick(2) ? graded() : defaults();
        const mtl::PixelFormat formats[] = {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float};
        const mtl::PixelFormat from = formats[pick(2)], to = formats[pick(2)];
        std::vector<float> pixels(w * h * 4);
        for (std::size_t i = 0; i < w * h; ++i) {
            const float a = alphas[pick(std::size(alphas))];
            for (int c = 0; c < 3; ++c) pixels[4 * i + c] = (float(pick(1000)) / 100.0f - 0.5f) * (a > 0 ? a : 1.0f);
            pixels[4 * i + 3] = a;
        }
        std::ostringstream what;
        what << "step " << step << ": mode " << mode << ", input " << input << ", output " << output << ", gamut "
             << gamut << (from == mtl::PixelFormat::RGBA16Float ? ", half" : ", float") << " source"
             << (to == mtl::PixelFormat::RGBA16Float ? ", half" : ", float") << " target";
        const Rendered sequence = renderOn(m_renderer, m_entry->device->registryID(), cm, u, from, to, pixels);
        ASSERT_TRUE(sequence.ok) << what.str() << ": " << sequence.error.localizedDescription;
        QXRenderer fresh;
        const Rendered alone = renderOn(fresh, second->registryID(), cm, u, from, to, pixels);
        ASSERT_TRUE(alone.ok) << what.str() << ": " << alone.error.localizedDescription;
        ASSERT_EQ(sequence.bytes, alone.bytes) << what.str();
    }
}

}  // namespace

}  // namespace qx_renderer_managed_test
