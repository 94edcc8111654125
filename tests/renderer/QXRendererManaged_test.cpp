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
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "colormanagement/QXCMReference.h"
#include "colormanagement/QXColorProfile.h"
#include "colormanagement/QXColorTransform.h"
#include "colorsync/CGColorSpace.h"
#include "effect/QXColorTables.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXToolMask.h"

namespace {

constexpr std::size_t kWidth = 64, kHeight = 48, kPixels = kWidth * kHeight;
constexpr const char* kNoHostSpace = "宿主未提供明确颜色空间，无法使用新版管理。可切回旧版兼容。";
constexpr const char* kHDRFinishing =
    "HDR 输出或跟随 Rec.2020 宿主时，目前支持一级调色与印片。请关闭 SDR 修饰工具；需要这些工具时，请明确选择 SDR 输出。";
constexpr const char* kNoInputLUT = "请选择输入 LUT，并指定 LUT 输出空间。";

// The GPU runs OpenColorIO's generated programs in single precision with the fast
// maths header; the references run OpenColorIO's CPU processor. Both end in halves:
// they agree to a few half steps (relative), or absolutely near zero.
constexpr float kRelativeTolerance = 4e-3f;
constexpr float kAbsoluteTolerance = 2e-4f;

std::shared_ptr<mtl::Texture> makeTexture(std::size_t w, std::size_t h, mtl::PixelFormat format) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, w, h);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    return mtl::CreateSystemDefaultDevice()->newTexture(d);
}

// Premultiplied RGBA halves: gradients through negative values and highlights up to
// 6, alphas 0, 0.25, 0.5, 0.75 and 1.
std::vector<std::uint16_t> sourceHalves() {
    std::vector<float> v(kPixels * 4);
    for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x) {
            float* p = &v[(y * kWidth + x) * 4];
            const float a = float((x + 2 * y) % 5) * 0.25f;
            p[0] = (float(x) / float(kWidth - 1) * 1.4f - 0.2f) * a;
            p[1] = (float(y) / float(kHeight - 1)) * a;
            p[2] = (float((x * 3 + y * 5) % 17) / 16.0f) * a;
            if ((x / 8 + y / 8) % 5 == 0) p[0] = p[1] = p[2] = 6.0f * a;
            if ((x + y) % 11 == 0) p[1] = -0.05f * a;
            p[3] = a;
        }
    std::vector<std::uint16_t> h(v.size());
    mtl::convertFloatToHalf(v.data(), h.data(), v.size());
    return h;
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
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0.0f;
    int failures = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float a = mtl::floatFromHalf(actual[i]), e = mtl::floatFromHalf(expected[i]);
        ASSERT_TRUE(std::isfinite(a)) << what << " value " << i;
        const float error = std::fabs(a - e);
        const float allowed = std::max(kAbsoluteTolerance, kRelativeTolerance * std::fabs(e));
        worst = std::max(worst, error / std::max(std::fabs(e), 1e-3f));
        if (error > allowed && ++failures <= 5)
            ADD_FAILURE() << what << " pixel " << i / 4 << " channel " << i % 4 << ": " << a << " vs " << e;
    }
    EXPECT_EQ(failures, 0) << what << " (worst relative error " << worst << ")";
}

ns::Value state(int mode, int input = int(qxcm::Space::SLog3SGamut3Cine), int output = 1) {
    return ns::Value(ns::Dictionary{{"version", ns::Value(2)},
                                    {"mode", ns::Value(mode)},
                                    {"input", ns::Value(input)},
                                    {"output", ns::Value(output)},
                                    {"gamutCompression", ns::Value(true)}});
}

QXUniforms defaults() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    return u;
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
        // Generated programs compile once per build tree.
        mtl::RuntimeCompiler::shared().setCacheDirectory(std::string(QX_BUNDLE_DIR) + "/../test-metal-programs");
        mtl::faults::reset();
        qx::Error error;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        m_entry = m_renderer.device(0, &error);
        ASSERT_TRUE(m_entry) << error.localizedDescription;
        mtl::faults::resetCounters();
    }
    void TearDown() override {
        mtl::faults::reset();
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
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
        const auto source = sourceHalves();
        auto in = makeTexture(kWidth, kHeight, mtl::PixelFormat::RGBA16Float);
        auto out = makeTexture(kWidth, kHeight, mtl::PixelFormat::RGBA16Float);
        const auto region = mtl::Region::make2D(0, 0, kWidth, kHeight);
        in->replaceRegion(region, 0, source.data(), kWidth * 8);
        const std::vector<std::uint16_t> fill(kPixels * 4, mtl::halfFromFloat(0.5f));
        out->replaceRegion(region, 0, fill.data(), kWidth * 8);
        const std::uint64_t registry = m_entry->device->registryID();
        QXExportTile src(in, registry), dst(out, registry);
        src.setBounds(fx::Rect{0, 0, int(kWidth), int(kHeight)}, fx::kImageOriginTopLeft);
        dst.setBounds(fx::Rect{0, 0, int(kWidth), int(kHeight)}, fx::kImageOriginTopLeft);
        if (sourceWithoutSpace) src.inheritColorSpace(nullptr);
        Frame frame;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        frame.ok = m_renderer.renderManagedSource(src, dst, u, paths, ns::Value::data(ns::Bytes{}), tools, cm, primaries,
                                                  &frame.error);
        EXPECT_FALSE(m_renderer.managedFinishing());
        frame.halves.resize(kPixels * 4);
        out->getBytes(frame.halves.data(), kWidth * 8, region, 0);
        return frame;
    }

    // A 17-point .cube of lutOf in a temporary folder.
    std::string writeCube() {
        m_folder = std::filesystem::temp_directory_path() / ("qx-managed-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
        const std::string path = (m_folder / "input.cube").string();
        std::ofstream f(path);
        const int n = 17;
        f << "LUT_3D_SIZE " << n << "\n";
        for (int b = 0; b < n; ++b)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r) {
                    const float in[3] = {float(r) / (n - 1), float(g) / (n - 1), float(b) / (n - 1)};
                    float o[3];
                    lutOf(in, o);
                    f << o[0] << " " << o[1] << " " << o[2] << "\n";
                }
        return path;
    }

    QXRenderer m_renderer;
    QXDeviceEntryRef m_entry;
    std::filesystem::path m_folder;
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

// A hard-edged mask over the left half confines the base grade: the left keeps the
// graded frame, the right the ungraded one, exactly.
TEST_F(QXRendererManaged, MasksConfineThePrimaryGrade) {
    ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.centerX = 0.25f, p.centerY = 0.5f, p.width = 0.5f, p.height = 2.0f, p.feather = 0.0f, p.angle = 0.0f;
    mask["parameters"] = QXMaskParametersData(p);
    ns::Dictionary document = QXInitialToolDocument().mutableDictionary();
    document["baseMasks"] = ns::Value(ns::Dictionary{{"primary", ns::Value(ns::Array{ns::Value(std::move(mask))})}});
    const Frame plain = render(state(1), defaults());
    const Frame whole = render(state(1), graded());
    const Frame masked = render(state(1), graded(), ns::Value(std::move(document)));
    ASSERT_TRUE(masked.ok) << masked.error.localizedDescription;
    int differing = 0;
    for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x)
            for (std::size_t c = 0; c < 4; ++c) {
                const std::size_t i = (y * kWidth + x) * 4 + c;
                if (x < 28) {
                    EXPECT_EQ(masked.halves[i], whole.halves[i]) << x << "," << y;
                } else if (x >= 36) {
                    EXPECT_EQ(masked.halves[i], plain.halves[i]) << x << "," << y;
                }
                differing += whole.halves[i] != plain.halves[i];
            }
    EXPECT_GT(differing, 1000);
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
    EXPECT_EQ(mtl::faults::counters().draws, 1u);  // the final copy alone: no finishing pass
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

// "managedProfiles" keeps at most 16 converters: the 17th distinct profile empties it.
TEST_F(QXRendererManaged, SeventeenthProfileEmptiesTheConverters) {
    auto in = makeTexture(8, 8, mtl::PixelFormat::RGBA32Float), out = makeTexture(8, 8, mtl::PixelFormat::RGBA32Float);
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

}  // namespace
