// SPDX-License-Identifier: Apache-2.0
// The render entry, the tool layer stack and the clone stamps: how the stages are
// cut around anchored layers (as a plan, and as the draws the GPU runs), what an
// empty or inert document leaves of the plain render, the order of the pre-passes,
// the stamp records against Python's struct, a stamp's copy of a checkerboard, the
// level rotation against OpenCV's warpAffine, and injected allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "MTLTestSupport.h"
#include "QXTestSupport.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXCloneStamp.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXSpiderMesh.h"
#include "renderer/QXToolStack.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"
#include "RendererTestSupport.h"

namespace {

using qxtest::kLibrary;
constexpr int kW = 64, kH = 48;

// ---- The plan -----------------------------------------------------------------------------

std::string planText(const std::set<std::string>& keys, bool split) {
    std::ostringstream out;
    for (const QXToolStackStep& s :
         QXToolStackPlan([&](std::string_view key) { return keys.count(std::string(key)) != 0; }, split)) {
        if (out.tellp() > 0) out << ' ';
        switch (s.kind) {
            case QXToolStackStep::Kind::Segment: out << s.first << '-' << s.last; break;
            case QXToolStackStep::Kind::Layers: out << '[' << s.key << ']'; break;
            case QXToolStackStep::Kind::BeginBranch: out << (s.branch == 1 ? "| bw:" : "| colour:"); break;
            case QXToolStackStep::Kind::Mix: out << "| mix"; break;
        }
    }
    return out.str();
}

TEST(QXToolStackPlan, CutsTheStagesWhereLayersAreAnchored) {
    const struct {
        std::set<std::string> keys;
        bool split;
        const char* plan;
    } cases[] = {
        {{}, false, "0-5 6-11"},
        {{"base:curve"}, false, "0-3 [base:curve] 4-5 6-11"},
        {{"base:primary"}, false, "0-0 [base:primary] 1-5 6-11"},
        {{"base:balance"}, false, "0-5 [base:balance] 6-11"},
        {{"base:skin", "base:hsl"}, false, "0-5 6-6 [base:hsl] 7-11 [base:skin]"},
        // Keys that are no stage (finishing tools, spider, tail) never cut.
        {{"base:mixer", "base:spider", "tail"}, false, "0-5 6-11"},
        // The black-and-white mix at 0.4 with a look layer: the stages end at 8, both
        // branches render 9 to 11 with the look layer inside, then the mix.
        {{"base:look"}, true, "0-5 6-8 | bw: 9-10 [base:look] 11-11 | colour: 9-10 [base:look] 11-11 | mix"},
        {{"base:blackwhite", "base:look", "base:skin", "base:base"},
         true,
         "0-5 6-8 [base:base] | bw: 9-9 [base:blackwhite] 10-10 [base:look] 11-11 | colour: 9-9 [base:blackwhite] "
         "10-10 [base:look] 11-11 | mix [base:skin]"},
    };
    for (const auto& c : cases) EXPECT_EQ(planText(c.keys, c.split), c.plan);
}

// ---- GPU fixture ------------------------------------------------------------------------------

class QXRendererTools : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        m_renderer.setShaderLibraryPath(kLibrary);
        qx::Error error;
        m_entry = m_renderer.device(0, &error);
        ASSERT_NE(m_entry, nullptr) << error.localizedDescription;
        QXDefaultUniforms(&m_uniforms);
        mtl::faults::reset();
        mtl::faults::resetCounters();
    }
    void TearDown() override { mtl::faults::reset(); }

    std::shared_ptr<QXExportTile> tile(const std::vector<float>& rgba = {}, int w = kW, int h = kH,
                                       mtl::PixelFormat format = mtl::PixelFormat::RGBA16Float,
                                       fx::ImageOrigin origin = fx::kImageOriginTopLeft) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, std::size_t(w), std::size_t(h));
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        auto t = m_entry->device->newTexture(d);
        qxtest::upload(*t, rgba.empty() ? std::vector<float>(std::size_t(w * h * 4), 0.25f) : rgba);
        auto result = std::make_shared<QXExportTile>(t, m_entry->device->registryID());
        result->setBounds(fx::Rect{0, 0, w, h}, origin);
        return result;
    }
    static std::vector<float> pixels(const QXExportTile& t) { return qxtest::download(*t.texture()); }

    // Renders through the top entry; the destination's read-back, empty on failure.
    std::vector<std::uint16_t> render(const QXExportTile& source, const ns::Value& tools, const QXUniforms& u,
                                      qx::Error* error = nullptr, const ns::Value& colorManagement = {},
                                      const ns::Value& paths = ns::Value(ns::Dictionary{}),
                                      const ns::Value& spider = ns::Value::data(ns::Bytes())) {
        auto destination = tile();
        qx::Error failure;
        const bool ok =
            m_renderer.renderSource(source, *destination, u, paths, spider, tools, colorManagement, -1, &failure);
        if (error) *error = failure;
        EXPECT_TRUE(ok || error) << failure.localizedDescription;
        return ok ? qx::diagnostics::read(*destination, *m_entry->device) : std::vector<std::uint16_t>{};
    }

    // The initial tool document's stack rendered twice: the most texel storage
    // held at once in the second render beyond what was live before it, per
    // pixel, and its frame.
    std::pair<double, std::vector<std::uint16_t>> measuredStack(const QXExportTile& source, const QXUniforms& u) {
        const std::size_t w = source.texture()->width(), h = source.texture()->height();
        const ns::Value tools = QXInitialToolDocument();
        auto destination = tile({}, int(w), int(h));
        auto frame = [&] {
            qx::Error error;
            EXPECT_TRUE(m_renderer.renderSource(source, *destination, u, ns::Value(ns::Dictionary{}),
                                                ns::Value::data(ns::Bytes()), tools, ns::Value(), -1, &error))
                << error.localizedDescription;
        };
        frame();  // warm: kernels, tables
        mtl::TextureStorage::resetPeak();
        const std::size_t before = mtl::TextureStorage::liveBytes();
        frame();
        EXPECT_EQ(mtl::TextureStorage::liveBytes(), before);
        return {double(mtl::TextureStorage::peakLiveBytes() - before) / double(w * h),
                qx::diagnostics::read(*destination, *m_entry->device)};
    }
    // The whole pass and the film rendered one after the other into tiles of their own.
    std::vector<std::uint16_t> passThenFilm(const QXExportTile& source, const QXUniforms& u) {
        const int w = int(source.texture()->width()), h = int(source.texture()->height());
        auto pass = tile({}, w, h), film = tile({}, w, h);
        qx::Error error;
        const ns::Value noPaths(ns::Dictionary{}), noSpider = ns::Value::data(ns::Bytes());
        EXPECT_TRUE(m_renderer.renderLegacy(source, *pass, u, noPaths, noSpider, ns::Value(ns::Dictionary{}), &error))
            << error.localizedDescription;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        EXPECT_TRUE(m_renderer.renderFilmTool("film", *pass, *film, u, ns::Value(ns::Array{}), *m_entry, &error))
            << error.localizedDescription;
        return qx::diagnostics::read(*film, *m_entry->device);
    }

    QXRenderer m_renderer;
    QXDeviceEntryRef m_entry;
    QXUniforms m_uniforms{};
};

// A colourful premultiplied frame: hues around the frame, alpha steps.
std::vector<float> colourFrame(bool opaque = false, int w = kW, int h = kH) {
    std::vector<float> rgba(std::size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &rgba[std::size_t((y * w + x) * 4)];
            const float t = float(x) / float(w) * 6.2831853f;
            const float a = opaque ? 1.0f : 0.5f + 0.5f * float((x + y) % 3) / 2.0f;
            p[0] = a * (0.5f + 0.4f * std::cos(t));
            p[1] = a * (0.45f + 0.35f * std::cos(t - 2.1f) * float(y) / float(h));
            p[2] = a * (0.4f + 0.3f * std::cos(t + 2.1f));
            p[3] = a;
        }
    return rgba;
}

ns::Value withValues(ns::Value layer, ns::Dictionary values) {
    ns::Dictionary d = layer.mutableDictionary();
    ns::Dictionary v = layer["values"].mutableDictionary();
    for (auto& [key, value] : values) v[key] = value;
    d["values"] = ns::Value(std::move(v));
    return ns::Value(std::move(d));
}

ns::Value withKey(ns::Value dictionary, const char* key, ns::Value value) {
    ns::Dictionary d = dictionary.mutableDictionary();
    d[key] = std::move(value);
    return ns::Value(std::move(d));
}

// A document with one layer of `type` after `anchor` carrying `values` (and `masks`).
ns::Value documentWith(const char* type, const char* anchor, ns::Dictionary values, ns::Value masks = {}) {
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    // A tail layer is one without "after".
    const bool tail = std::string_view(anchor) == "tail";
    ns::Value layer = QXInsertTool(document, type, tail ? "base:primary" : anchor);
    EXPECT_FALSE(layer.isNil()) << type << " after " << anchor;
    ns::Value edited = withValues(layer, std::move(values));
    if (tail) {
        ns::Dictionary d = edited.mutableDictionary();
        d.erase("after");
        edited = ns::Value(std::move(d));
    }
    if (!masks.isNil()) edited = withKey(edited, "masks", masks);
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& l : layers)
        if (l["id"] == layer["id"]) l = edited;
    return withKey(document, "layers", ns::Value(std::move(layers)));
}

ns::Value zeroStrengthMask() {
    ns::Dictionary mask = QXNewMask(QXMaskKindRectangle).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.strength = 0.0f;
    mask["parameters"] = QXMaskParametersData(p);
    return ns::Value(ns::Array{ns::Value(std::move(mask))});
}

// ---- Empty and inert documents ------------------------------------------------------------

TEST_F(QXRendererTools, EmptyDocumentRendersExactlyAsTheRenderWithoutTools) {
    auto source = tile(colourFrame());
    m_uniforms.exposure = 0.4f;
    m_uniforms.saturation = 20.0f;
    const auto plain = render(*source, ns::Value(), m_uniforms);
    ASSERT_FALSE(plain.empty());
    const ns::Value neutralLayer = documentWith("hsl", "base:curve", {});
    for (const ns::Value& tools : {QXInitialToolDocument(), neutralLayer}) {
        const auto frame = render(*source, tools, m_uniforms);
        EXPECT_EQ(frame, plain);
    }
    // And the same as the base pass alone.
    auto direct = tile();
    qx::Error error;
    ASSERT_TRUE(m_renderer.renderLegacy(*source, *direct, m_uniforms, ns::Value(ns::Dictionary{}),
                                        ns::Value::data(ns::Bytes()), ns::Value(ns::Dictionary{}), &error));
    EXPECT_EQ(qx::diagnostics::read(*direct, *m_entry->device), plain);
}

// A document started from the colour-space-transform tool renders without the
// transform's basis grade whatever the record holds, straight and under level
// rotation: exactly the frame of the same document with the basis switched off.
TEST_F(QXRendererTools, CSTStarterRendersWithoutTheBasisGrade) {
    auto source = tile(colourFrame());
    m_uniforms.primarySectionEnabled = 1.0f;
    m_uniforms.cm.basisEnabled = 1.0f;
    m_uniforms.cm.mix = 1.0f;
    m_uniforms.cm.exposure = 1.0f;
    m_uniforms.cm.saturation = 1.4f;
    QXUniforms basisOff = m_uniforms;
    basisOff.cm.basisEnabled = 0.0f;
    const ns::Value starter = QXInitialToolDocument("cst");
    ASSERT_EQ(starter["starterTool"], ns::Value("cst"));
    ns::Dictionary plain = starter.mutableDictionary();
    plain.erase("starterTool");
    for (const double rotation : {0.0, 0.3}) {
        SCOPED_TRACE(rotation);
        const ns::Value cst = withKey(starter, "levelRotation", ns::Value(rotation));
        const ns::Value other = withKey(ns::Value(plain), "levelRotation", ns::Value(rotation));
        const auto withStarter = render(*source, cst, m_uniforms);
        ASSERT_FALSE(withStarter.empty());
        EXPECT_EQ(withStarter, render(*source, other, basisOff));
        EXPECT_GT(qx::diagnostics::difference(withStarter, render(*source, other, m_uniforms)).changedComponents, 100u);
    }
}

// A layer whose only mask has strength 0 is copied past: wherever it is anchored,
// the cut stages (and the black-and-white branches) give the frame of the whole
// pass within half-float rounding, alpha exactly. Draws and blends follow the plan.
// The frame is opaque: every pass un-premultiplies its input while the base pass
// gives straight colour, so a translucent frame is divided by alpha again at each
// cut (an open question of the base pass).
TEST_F(QXRendererTools, InertAnchoredLayerLeavesTheFrameAtEveryAnchor) {
    auto source = tile(colourFrame(true));
    m_uniforms.exposure = 0.3f;
    m_uniforms.blackWhiteSectionEnabled = 1.0f;
    m_uniforms.cm.blackWhiteMix = 0.4f;
    const auto plain = render(*source, ns::Value(), m_uniforms);
    ASSERT_FALSE(plain.empty());
    const struct {
        const char* anchor;
        std::uint64_t draws;   // segments, copied layers and the final copy
        std::uint64_t blends;  // the black-and-white mix
    } cases[] = {
        {"base:primary", 3 + 1 + 1, 0},  // 0-0 1-5 6-11
        {"base:curve", 3 + 1 + 1, 0},    // 0-3 4-5 6-11
        {"base:hsl", 3 + 1 + 1, 0},      // 0-5 6-6 7-11
        {"base:skin", 2 + 1 + 1, 0},     // 0-5 6-11
        {"base:blackwhite", 6 + 2 + 1, 1},  // 0-5 6-8, two branches of 9-9 11-11, mix
        {"base:look", 6 + 2 + 1, 1},
        {"base:mixer", 2 + 1 + 1, 0},
        {"tail", 1 + 1 + 1, 0},  // one whole pass
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor);
        const ns::Value tools = documentWith("hsl", c.anchor, {{"hsl0_0", ns::Value(32)}}, zeroStrengthMask());
        mtl::faults::resetCounters();
        const auto frame = render(*source, tools, m_uniforms);
        ASSERT_EQ(frame.size(), plain.size());
        EXPECT_EQ(mtl::faults::counters().draws, c.draws);
        EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBlend"), c.blends);
        const qx::diagnostics::Difference d = qx::diagnostics::difference(plain, frame);
        EXPECT_LT(d.maxAbsoluteError, 0.006);
        EXPECT_EQ(d.nonfiniteComponents, 0u);
        for (std::size_t i = 3; i < plain.size(); i += 4)
            ASSERT_EQ(mtl::floatFromHalf(plain[i]), mtl::floatFromHalf(frame[i])) << i;
    }
}

// A black-and-white mix between 0 and 1 cut by a layer inside it runs as two
// branches (the stage at full strength, and without it) through the look and skin
// stages, mixed linearly by the mix record's weight before the spider; the whole
// pass gives the same frame within half-float rounding, alpha exactly, on
// translucent pixels, with skin protection, a look LUT (which does not commute
// with the mix) and the spider warp after the mix.
TEST_F(QXRendererTools, BlackWhiteMixCutInsideItMatchesTheWholePass) {
    auto source = tile(colourFrame());
    m_uniforms.blackWhiteSectionEnabled = 1.0f;
    m_uniforms.cm.blackWhiteMix = 0.4f;
    m_uniforms.blackWhiteTint = {30, 20};
    m_uniforms.skinProtection = {1, 85, 28, 0};
    m_uniforms.saturation = 35;
    m_uniforms.spiderMix = 0.8f;
    m_uniforms.postLUTStrength = 0.9f;
    // A look that bends each channel (so a mix before it differs from one after it).
    qxtest::TemporaryFolder folder("qx-bw-split");
    const std::string cube = folder.file("look.cube");
    {
        std::ofstream out(cube);
        out << "LUT_3D_SIZE 9\n";
        for (int b = 0; b < 9; ++b)
            for (int g = 0; g < 9; ++g)
                for (int r = 0; r < 9; ++r)
                    out << std::pow(r / 8.0, 2.0) << ' ' << std::sqrt(g / 8.0) << ' ' << 0.2 + 0.6 * b / 8.0 << '\n';
    }
    qx::SpiderMesh dragged = qx::defaultMesh();
    qx::SpiderSelection selection;
    selection.set(0);
    dragged = qx::moveMesh(dragged, selection, 0.04, 0.05);
    const ns::Value mesh = ns::Value::data(qx::meshData(dragged));
    for (const bool look : {false, true})
        for (const bool spider : {false, true}) {
            QXUniforms u = m_uniforms;
            u.lookSectionEnabled = look ? 1.0f : 0.0f;
            u.spiderSectionEnabled = spider ? 1.0f : 0.0f;
            const ns::Value paths(look ? ns::Dictionary{{"look0", ns::Value(cube)}} : ns::Dictionary{});
            const auto plain = render(*source, ns::Value(), u, nullptr, {}, paths, mesh);
            ASSERT_FALSE(plain.empty());
            for (const char* anchor : {"base:blackwhite", "base:look"}) {
                SCOPED_TRACE(std::string(anchor) + (look ? ", look LUT" : "") + (spider ? ", spider" : ""));
                const ns::Value tools = documentWith("hsl", anchor, {{"hsl0_0", ns::Value(32)}}, zeroStrengthMask());
                mtl::faults::resetCounters();
                const auto frame = render(*source, tools, u, nullptr, {}, paths, mesh);
                ASSERT_EQ(frame.size(), plain.size());
                EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBlend"), 1u);
                const qx::diagnostics::Difference d = qx::diagnostics::difference(plain, frame);
                EXPECT_LT(d.maxAbsoluteError, 0.002);
                EXPECT_EQ(d.nonfiniteComponents, 0u);
                for (std::size_t i = 3; i < plain.size(); i += 4)
                    ASSERT_EQ(mtl::floatFromHalf(plain[i]), mtl::floatFromHalf(frame[i])) << i;
            }
        }
}

// The image goes from one segment of cut stages to the next (and through the layers
// between them) in 32-bit floats: a strongly graded frame with negative and
// out-of-gamut colours, where OKLab's cube roots under a strong saturation amplify
// any rounding (half-float work tiles moved it by up to 0.13), comes out of the cut
// stack as from the whole pass to the last step of the half target, wherever the
// inert layer sits.
TEST_F(QXRendererTools, CutStagesKeepStronglyGradedNegativeColours) {
    std::vector<float> rgba(std::size_t(kW * kH * 4));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = &rgba[std::size_t((y * kW + x) * 4)];
            p[0] = -0.4f + 1.8f * float(x) / kW;
            p[1] = -0.3f + 1.5f * float(y) / kH;
            p[2] = 0.2f - 0.5f * float((x * 7 + y * 3) % 13) / 12.0f;
            p[3] = 1.0f;
        }
    auto source = tile(rgba);
    m_uniforms.exposure = 1.2f;
    m_uniforms.contrast = 60;
    m_uniforms.saturation = 60;
    m_uniforms.vibrance = 40;
    m_uniforms.highlights = -50;
    m_uniforms.shadows = 40;
    m_uniforms.levelsGamma = {1.3f, 1, 1, 1};
    const auto plain = render(*source, ns::Value(), m_uniforms);
    ASSERT_FALSE(plain.empty());
    for (const char* anchor : {"base:primary", "base:curve", "base:hsl", "base:skin"}) {
        SCOPED_TRACE(anchor);
        const ns::Value tools = documentWith("hsl", anchor, {{"hsl0_0", ns::Value(32)}}, zeroStrengthMask());
        const auto frame = render(*source, tools, m_uniforms);
        const qx::diagnostics::Difference d = qx::diagnostics::difference(plain, frame);
        // Each segment takes the host's light into the stages' code values and back,
        // which floats do not invert exactly: the cut render may differ from the
        // whole one by the half target's last step (at most 2^-10 below 2), no more.
        EXPECT_LE(d.maxAbsoluteError, 0.0009765625);
        EXPECT_EQ(d.nonfiniteComponents, 0u);
    }
}

TEST_F(QXRendererTools, IdentityMixerIsSkippedWhileItsLayersRender) {
    auto source = tile(colourFrame());
    m_uniforms.mixerSectionEnabled = 1.0f;
    m_uniforms.mixerMix = 1.0f;
    m_uniforms.mixerRed = {1, 0, 0, 0};
    m_uniforms.mixerGreen = {0, 1, 0, 0};
    m_uniforms.mixerBlue = {0, 0, 1, 0};
    const auto plain = render(*source, ns::Value(), m_uniforms);
    const ns::Value tools = documentWith("hsl", "base:mixer", {{"hsl0_0", ns::Value(60)}, {"hsl1_0", ns::Value(-80)}});
    mtl::faults::resetCounters();
    const auto frame = render(*source, tools, m_uniforms);
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxFilmPoint"), 0u);
    EXPECT_GT(qx::diagnostics::difference(plain, frame).changedComponents, 20u);

    // A mixer that moves colour is rendered.
    m_uniforms.mixerRed = {0.5f, 0.5f, 0, 0};
    mtl::faults::resetCounters();
    EXPECT_FALSE(render(*source, tools, m_uniforms).empty());
    EXPECT_GE(mtl::faults::counters().dispatchesOf("qxFilmPoint"), 1u);
}

// ---- Pre-passes and paths ---------------------------------------------------------------------

// A schema-3 document with one clone stamp among its shared masks.
ns::Value stampDocument(ns::Value document) {
    ns::Dictionary stamp = QXNewMask(QXMaskKindEllipse).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(stamp["parameters"]);
    p.centerX = 0.25f, p.centerY = 0.5f, p.width = 0.2f, p.height = 0.2f, p.feather = 0.0f, p.strength = 1.0f;
    stamp["parameters"] = QXMaskParametersData(p);
    stamp["stampSource"] = ns::Value(ns::Array{ns::Value(0.75), ns::Value(0.5), ns::Value(0.2), ns::Value(0.2)});
    document = withKey(document, "schema", ns::Value(3));
    return withKey(document, "sharedMasks", ns::Value(ns::Array{ns::Value(std::move(stamp))}));
}

TEST_F(QXRendererTools, PrePassesRunMosaicThenStampsThenThePath) {
    auto source = tile(colourFrame());
    // One layer of each type the stack renders in its own way or through the base pass.
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    const struct {
        const char* type;
        const char* anchor;
        ns::Dictionary values;
    } layers[] = {
        {"base", "base:primary", {{"exposure", ns::Value(0.5)}}},
        {"primaries", "base:curve", {{"primary0_0", ns::Value(10)}}},
        {"curve", "base:levels", {{"curveY3", ns::Value(20)}}},
        {"hsl", "base:hsl", {{"hsl0_0", ns::Value(32)}}},
        {"grading", "base:grading", {{"grade0_0", ns::Value(20)}}},
        {"balance", "base:balance", {{"balance0_0", ns::Value(20)}}},
        {"skin", "base:skin", {{"skinStrength", ns::Value(80)}}},
        {"mixer", "base:mixer", {{"mixer01", ns::Value(0.3)}}},
        {"film", "base:film", {{"filmSubtractive", ns::Value(1)}, {"filmGammaAll", ns::Value(2)}}},
        {"lens", "base:lens", {{"lensStrength", ns::Value(20)}}},
    };
    for (const auto& l : layers) {
        ns::Value layer = QXInsertTool(document, l.type, l.anchor);
        ASSERT_FALSE(layer.isNil()) << l.type;
        ns::Array list = document["layers"].mutableArray();
        for (ns::Value& v : list)
            if (v["id"] == layer["id"]) {
                v = withValues(v, l.values);
                EXPECT_FALSE(QXToolIsNeutral(v)) << l.type;
            }
        document = withKey(document, "layers", ns::Value(std::move(list)));
    }
    const ns::Value stamped = stampDocument(document);
    ASSERT_TRUE(QXValidToolDocument(stamped));

    // The mosaic comes first: its failure ends the frame before any stamp.
    const ns::Value mosaic = withKey(stamped, "mosaic", ns::Value(ns::Dictionary{{"enabled", ns::Value(true)}}));
    qx::Error error;
    EXPECT_TRUE(render(*source, mosaic, m_uniforms, &error).empty());
    EXPECT_EQ(error.localizedDescription.rfind("局部马赛克", 0), 0u) << error.localizedDescription;
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxCloneStamps"), 0u);

    // Then the stamps, once, then the stack with every layer.
    mtl::faults::resetCounters();
    const auto frame = render(*source, stamped, m_uniforms, &error);
    ASSERT_FALSE(frame.empty()) << error.localizedDescription;
    const mtl::Counters n = mtl::faults::counters();
    EXPECT_EQ(n.dispatchesOf("qxCloneStamps"), 1u);
    EXPECT_EQ(n.dispatchesOf("qxToolSkin"), 1u);
    EXPECT_EQ(n.dispatchesOf("qxLensRepair"), 1u);
    EXPECT_GE(n.dispatchesOf("qxFilmPoint"), 1u);  // the mixer layer
    EXPECT_GE(n.dispatchesOf("qxFilmChain"), 1u);  // the film layer
    const qx::diagnostics::Difference d = qx::diagnostics::difference(render(*source, ns::Value(), m_uniforms), frame);
    EXPECT_EQ(d.nonfiniteComponents, 0u);
    EXPECT_GT(d.changedComponents, 100u);

    // Colour management: a value that is no dictionary is refused; an empty one is unmanaged.
    EXPECT_TRUE(render(*source, ns::Value(), m_uniforms, &error, ns::Value("on")).empty());
    EXPECT_EQ(error.localizedDescription, "色彩管理状态无效。");
    EXPECT_EQ(render(*source, ns::Value(), m_uniforms, &error, ns::Value(ns::Dictionary{})),
              render(*source, ns::Value(), m_uniforms));
}

TEST_F(QXRendererTools, InvalidDocumentsAreRefusedWithTheirMessages) {
    auto source = tile(colourFrame());
    const ns::Value broken(ns::Dictionary{{"schema", ns::Value(1)}, {"layers", ns::Value("no")}});
    qx::Error error;
    EXPECT_TRUE(render(*source, broken, m_uniforms, &error).empty());
    EXPECT_EQ(error.localizedDescription, "工具或蒙版数据损坏，未更改原工程");
    EXPECT_TRUE(render(*source, withKey(broken, "levelRotation", ns::Value(0.2)), m_uniforms, &error).empty());
    EXPECT_EQ(error.localizedDescription, "水平校正数据无效");
    EXPECT_TRUE(render(*source, withKey(broken, "sharedMasks", ns::Value(ns::Array{})), m_uniforms, &error).empty());
    EXPECT_EQ(error.localizedDescription, "调色层或蒙版数据无效。");
}

// A tile over another's texture that reports other image and tile rectangles.
struct Reframed final : fx::ImageTile {
    const QXExportTile& whole;
    fx::Rect image, bounds;
    Reframed(const QXExportTile& w, fx::Rect i, fx::Rect b) : whole(w), image(i), bounds(b) {}
    fx::Rect imagePixelBounds() const override { return image; }
    fx::Rect tilePixelBounds() const override { return bounds; }
    fx::ImageOrigin imageOrigin() const override { return whole.imageOrigin(); }
    double pixelAspect() const override { return 1.0; }
    fx::ColorSpaceRef colorSpace() const override { return nullptr; }
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    fx::TextureRef metalTextureForDevice(const mtl::Device& d) const override { return whole.metalTextureForDevice(d); }
    std::uint64_t deviceRegistryID() const override { return whole.deviceRegistryID(); }
};

// ---- Clone stamps ----------------------------------------------------------------------------

ns::Value stampMask(float cx, float cy, float w, float h, float strength, std::vector<double> from,
                    std::vector<double> scale = {}, bool enabled = true) {
    ns::Dictionary m = QXNewMask(QXMaskKindEllipse).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(m["parameters"]);
    p.centerX = cx, p.centerY = cy, p.width = w, p.height = h, p.strength = strength;
    p.feather = 0.125f, p.inputBlack = 0.0625f, p.inputWhite = 0.875f, p.inputGamma = 1.5f;
    m["parameters"] = QXMaskParametersData(p);
    ns::Array a;
    for (double v : from) a.emplace_back(v);
    m["stampSource"] = ns::Value(std::move(a));
    if (!scale.empty()) m["stampSamplingScale"] = ns::Value(ns::Array{ns::Value(scale[0]), ns::Value(scale[1])});
    m["enabled"] = ns::Value(enabled);
    return ns::Value(std::move(m));
}

// A stamp with a hard edge, full strength and neutral input levels: every pixel
// inside copies, every pixel outside stays.
ns::Value hardStamp(float cx, float cy, float w, float h, std::vector<double> from) {
    ns::Dictionary m = stampMask(cx, cy, w, h, 1.0f, std::move(from)).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(m["parameters"]);
    p.feather = 0.0f, p.inputBlack = 0.0f, p.inputWhite = 1.0f, p.inputGamma = 1.0f;
    m["parameters"] = QXMaskParametersData(p);
    return ns::Value(std::move(m));
}

TEST(QXCloneStampRecords, MatchPythonStructForTwoStampsInMaskOrder) {
    const ns::Value masks(ns::Array{
        stampMask(0.25f, 0.5f, 0.2f, 0.4f, 0.75f, {0.7, 0.3, 0.2, 0.4}, {2.0, 0.5}),
        stampMask(0.5f, 0.5f, 0.1f, 0.1f, 0.0f, {0.1, 0.1, 0.1, 0.1}),                // strength 0: left out
        stampMask(0.5f, 0.5f, 0.1f, 0.1f, 1.0f, {0.1, 0.1, 0.1, 0.1}, {}, false),     // disabled
        QXNewMask(QXMaskKindRectangle),                                                // no stamp
        stampMask(0.625f, 0.125f, 0.5f, 0.25f, 1.0f, {0.375, 0.875, 0.5, 0.25}),
    });
    const std::vector<QXCloneStamp> records = QXCloneStampRecords(masks);
    ASSERT_EQ(records.size(), 2u);
    std::string ours(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(QXCloneStamp));
    ASSERT_EQ(ours.size(), 112u);

    const std::string script =
        "import struct, sys\n"
        "f = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]\n"
        "def rec(cx, cy, sx, sy, scx, scy, w, h, fe, st, ib, iw, ig, has):\n"
        "    return struct.pack('<13fI', cx, cy, sx, sy, scx, scy, 2 / f(w), 2 / f(h), fe, st, ib, iw, ig, has)\n"
        "out = rec(0.25, 0.5, 0.7, 0.3, 2.0, 0.5, 0.2, 0.4, 0.125, 0.75, 0.0625, 0.875, 1.5, 1)\n"
        "out += rec(0.625, 0.125, 0.375, 0.875, 1.0, 1.0, 0.5, 0.25, 0.125, 1.0, 0.0625, 0.875, 1.5, 0)\n"
        "sys.stdout.write(out.hex())\n";
    const std::string hex = qxtest::runCommand(qxtest::python() + " -c \"" + script + "\"");
    std::string expected;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) expected.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(ours, expected);
}

// A checkerboard of 8-pixel cells: a hard-edged stamp centred at (0.25, 0.375)
// with its source at (0.75, 0.375) shows the cells half a frame to the right; everything
// outside the stamp is the source bit for bit. Both row orders.
TEST_F(QXRendererTools, StampCopiesACheckerboardRegion) {
    std::vector<float> board(std::size_t(kW * kH * 4));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = &board[std::size_t((y * kW + x) * 4)];
            const bool on = ((x / 8) + (y / 8)) % 2 == 0;
            p[0] = on ? 0.9f : 0.1f;
            p[1] = float(x) / kW;  // which column was copied
            p[2] = float(y) / kH;
            p[3] = 1.0f;
        }
    for (fx::ImageOrigin origin : {fx::kImageOriginTopLeft, fx::kImageOriginBottomLeft}) {
        SCOPED_TRACE(origin);
        auto source = tile(board, kW, kH, mtl::PixelFormat::RGBA16Float, origin);
        const ns::Value m = hardStamp(0.25f, 0.375f, 0.25f, 0.5f, {0.75, 0.375, 0.25, 0.5});
        qx::Error error;
        auto out = m_renderer.sourceByApplyingStamps(ns::Value(ns::Array{m}), *source,
                                                     m_entry->device->registryID(), &error);
        ASSERT_NE(out, nullptr) << error.localizedDescription;
        ASSERT_NE(out.get(), source.get());
        EXPECT_EQ(out->imageOrigin(), origin);
        const std::vector<float> in = pixels(*source);
        const std::vector<float> result = qxtest::download(*out->metalTextureForDevice(*m_entry->device));
        int inside = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // Normalised image position (v down the image) of this texel.
                const double u = (x + 0.5) / kW, row = (y + 0.5) / kH;
                const double v = origin == fx::kImageOriginBottomLeft ? 1.0 - row : row;
                const double dx = (u - 0.25) / 0.125, dy = (v - 0.375) / 0.25;
                const bool stamped = dx * dx + dy * dy <= 1.0;
                const int sx = stamped ? x + kW / 2 : x;
                inside += stamped;
                for (int k = 0; k < 4; ++k)
                    ASSERT_NEAR(result[std::size_t((y * kW + x) * 4 + k)], in[std::size_t((y * kW + sx) * 4 + k)],
                                stamped ? 1e-3 : 0.0)
                        << x << "," << y;
            }
        EXPECT_GT(inside, 150);
    }
}

// A stamp whose source centre sits on the left edge of the frame: the read at the
// target centre is half outside, and that half shows the pixel under the stamp
// instead of the edge colour repeated; one pixel further the read is wholly inside.
TEST_F(QXRendererTools, StampSourceOffTheFrameFadesIntoTheDestination) {
    std::vector<float> ramp(std::size_t(kW * kH * 4));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = &ramp[std::size_t((y * kW + x) * 4)];
            p[0] = 0.2f + float(x) / 128.0f, p[1] = float(y) / 96.0f, p[2] = 0.5f, p[3] = 1.0f;
        }
    auto source = tile(ramp, kW, kH, mtl::PixelFormat::RGBA32Float, fx::kImageOriginTopLeft);
    const float cx = 48.5f / kW, cy = 24.5f / kH;
    qx::Error error;
    auto out = m_renderer.sourceByApplyingStamps(ns::Value(ns::Array{hardStamp(cx, cy, 0.25f, 0.25f, {0.0, cy, 0.25, 0.25})}), *source,
                                                 m_entry->device->registryID(), &error);
    ASSERT_NE(out, nullptr) << error.localizedDescription;
    const std::vector<float> result = qxtest::download(*out->metalTextureForDevice(*m_entry->device));
    auto at = [&](const std::vector<float>& v, int x, int y, int k) { return v[std::size_t((y * kW + x) * 4 + k)]; };
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(at(result, 48, 24, k), 0.5f * (at(ramp, 0, 24, k) + at(ramp, 48, 24, k)), 1e-6) << k;
        EXPECT_NEAR(at(result, 49, 24, k), 0.5f * (at(ramp, 0, 24, k) + at(ramp, 1, 24, k)), 1e-6) << k;
    }
}

TEST_F(QXRendererTools, StampsLeaveTheSourceOrFailPlainly) {
    auto source = tile(colourFrame());
    qx::Error error;
    const std::uint64_t id = m_entry->device->registryID();
    // No stamp that counts: the same tile, nothing dispatched.
    const ns::Value idle(ns::Array{QXNewMask(QXMaskKindEllipse),
                                   stampMask(0.5f, 0.5f, 0.1f, 0.1f, 0.0f, {0.2, 0.2, 0.1, 0.1})});
    EXPECT_EQ(m_renderer.sourceByApplyingStamps(idle, *source, id, &error).get(), source.get());
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxCloneStamps"), 0u);

    // A host tile that is only part of the image.
    const Reframed part(*source, {0, 0, 128, 96}, {0, 0, 64, 48});
    const ns::Value one(ns::Array{stampMask(0.5f, 0.5f, 0.1f, 0.1f, 1.0f, {0.2, 0.2, 0.1, 0.1})});
    EXPECT_EQ(m_renderer.sourceByApplyingStamps(one, part, id, &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "仿制图章需要宿主提供完整的源画面。");
    // The output texture cannot be made.
    mtl::faults::failAllocation(1);
    EXPECT_EQ(m_renderer.sourceByApplyingStamps(one, *source, id, &error), nullptr);
    EXPECT_EQ(error.localizedDescription, "无法分配仿制图章缓冲区。");
}

// ---- Level rotation ---------------------------------------------------------------------------

TEST_F(QXRendererTools, LevelRotationMatchesWarpAffine) {
    std::vector<float> rgba(std::size_t(kW * kH * 4));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            float* p = &rgba[std::size_t((y * kW + x) * 4)];
            p[0] = 0.5f + 0.4f * std::sin(float(x) * 0.11f + float(y) * 0.05f);
            p[1] = float(x) / kW;
            p[2] = float(y) / kH;
            p[3] = 1.0f;
        }
    auto source = tile(rgba);
    // The half-float source as OpenCV sees it.
    std::vector<float> stored = pixels(*source);
    const cv::Mat input(kH, kW, CV_32FC4, stored.data());
    QXUniforms neutral = QXToolUniforms(ns::Value(ns::Dictionary{{"type", ns::Value("curve")}}));
    neutral.curveSectionEnabled = 0.0f;

    const double r = 0.3;
    const ns::Value tools = withKey(QXInitialToolDocument(), "levelRotation", ns::Value(r));
    const auto frame = render(*source, tools, neutral);
    ASSERT_FALSE(frame.empty());
    const double A = double(kW) / kH, Z = QXCopyRotationZoom(A, r), c = std::cos(r), s = std::sin(r);
    const double mx = 0.5 * kW - 0.5, my = 0.5 * kH - 0.5;
    const cv::Matx23d map(c / Z, s / Z, mx - (c * mx + s * my) / Z, -s / Z, c / Z, my - (c * my - s * mx) / Z);
    cv::Mat expected;
    cv::warpAffine(input, expected, map, input.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    double worst = 0.0;
    for (std::size_t i = 0; i < frame.size(); ++i)
        worst = std::max(worst, std::fabs(double(mtl::floatFromHalf(frame[i])) - expected.ptr<float>()[i]));
    EXPECT_LT(worst, 4e-3);

    // Measuring only, or no angle: straight into the destination.
    const auto straight = render(*source, ns::Value(), neutral);
    EXPECT_EQ(render(*source, withKey(tools, "levelMeasureOnly", ns::Value(true)), neutral), straight);
    EXPECT_EQ(render(*source, withKey(tools, "levelRotation", ns::Value(0.0)), neutral), straight);

    // A host tile that is only part of the image: the intermediate spans the
    // image, and every read outside the host's texture is held at its edge.
    const Reframed part(*source, {-32, -24, 96, 72}, {0, 0, 64, 48});
    auto partOut = tile();
    const Reframed partDestination(*partOut, {-32, -24, 96, 72}, {0, 0, 64, 48});
    qx::Error partError;
    ASSERT_TRUE(m_renderer.renderSource(part, partDestination, neutral, ns::Value(ns::Dictionary{}),
                                        ns::Value::data(ns::Bytes()), tools, ns::Value(), -1, &partError))
        << partError.localizedDescription;
    for (float v : pixels(*partOut)) ASSERT_TRUE(std::isfinite(v));

    // An empty source image cannot be levelled.
    auto destination = tile();
    qx::Error error;
    EXPECT_FALSE(m_renderer.renderSource(Reframed(*source, {10, 0, 10, 48}, {10, 0, 10, 48}), *destination, neutral, ns::Value(ns::Dictionary{}),
                                         ns::Value::data(ns::Bytes()), tools, ns::Value(), -1, &error));
    EXPECT_EQ(error.localizedDescription, "画面尺寸无效");
}

// ---- Allocation failures ----------------------------------------------------------------------

// Every allocation of a frame that uses every kind of work tile fails in turn: the
// frame fails with a message, the destination keeps what it held, and each kind of
// work tile reports its own message.
TEST_F(QXRendererTools, EachFailedAllocationGivesItsMessageAndNoOutput) {
    auto source = tile(colourFrame());
    m_uniforms.blackWhiteSectionEnabled = 1.0f;
    m_uniforms.cm.blackWhiteMix = 0.4f;
    m_uniforms.film.enabled = 1.0f;
    m_uniforms.film.mix = 1.0f;
    m_uniforms.film.vignetteEnabled = 1.0f;
    m_uniforms.film.vignetteIntensity = 0.5f;
    ns::Value skinMask = QXNewMask(QXMaskKindEllipse);
    ns::Value tools = documentWith("hsl", "base:look", {{"hsl0_0", ns::Value(32)}});
    ns::Value layer = QXInsertTool(tools, "skin", "base:lens");
    ASSERT_FALSE(layer.isNil());
    ns::Array layers = tools["layers"].mutableArray();
    for (ns::Value& l : layers)
        if (l["id"] == layer["id"])
            l = withKey(withValues(l, {{"skinStrength", ns::Value(80)}}), "masks", ns::Value(ns::Array{skinMask}));
    tools = withKey(tools, "layers", ns::Value(std::move(layers)));
    ASSERT_TRUE(QXValidToolDocument(tools));

    const std::vector<float> sentinel(std::size_t(kW * kH * 4), 0.5f);
    auto destination = tile(sentinel);
    const std::vector<std::uint16_t> untouched = qx::diagnostics::read(*destination, *m_entry->device);
    auto frame = [&](qx::Error* error) {
        return m_renderer.renderSource(*source, *destination, m_uniforms, ns::Value(ns::Dictionary{}),
                                       ns::Value::data(ns::Bytes()), tools, ns::Value(), -1, error);
    };
    qx::Error error;
    mtl::faults::resetCounters();
    ASSERT_TRUE(frame(&error)) << error.localizedDescription;
    const std::uint64_t allocations = mtl::faults::counters().allocations;
    EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxManagedBlend"), 1u);  // the black-and-white mix
    EXPECT_GE(mtl::faults::counters().dispatchesOf("qxToolBlend"), 1u);     // the skin layer's masks
    const std::set<std::string> expected = {"无法分配原生工具分段缓冲区", "无法分配黑白混合分支缓冲区",
                                            "无法分配黑白混合缓冲区",     "无法分配黑白混合权重",
                                            "无法分配胶片工具缓冲区",     "无法分配新增工具缓冲区",
                                            "无法分配新增工具蒙版缓冲区"};
    // Allocations counted on the device include work other threads do while a frame
    // runs, so the Nth allocation is not always the same one: sweep again (at most
    // three times) until every work tile has failed once. Every failure is checked.
    std::set<std::string> messages;
    for (int sweep = 0; sweep < 3; ++sweep) {
        for (std::uint64_t n = 1; n <= allocations; ++n) {
            qxtest::upload(*destination->texture(), sentinel);
            mtl::faults::reset();
            mtl::faults::failAllocation(n);
            if (frame(&error)) continue;  // an allocation the frame can do without (the preview)
            EXPECT_FALSE(error.localizedDescription.empty()) << n;
            EXPECT_EQ(error.domain, QXRendererErrorDomain) << n;
            ASSERT_EQ(qx::diagnostics::read(*destination, *m_entry->device), untouched) << n;
            messages.insert(error.localizedDescription);
        }
        if (std::includes(messages.begin(), messages.end(), expected.begin(), expected.end())) break;
    }
    for (const std::string& m : expected) EXPECT_EQ(messages.count(m), 1u) << m;
}

// The film as a finishing tool after the whole pass: the pass's half-float work
// tile, held by nothing else, takes the film's result in place. The frame is the
// pass and the film rendered one after the other into tiles of their own, bit for
// bit, and no tile beside the film's stage textures (40 bytes per pixel at
// their most, while the bloom blurs) is made: 8 bytes per pixel less.
TEST_F(QXRendererTools, FilmAfterTheWholePassWritesItsInputTileInPlace) {
    constexpr int w = 320, h = 180;
    auto source = tile(colourFrame(false, w, h), w, h);
    QXUniforms u = m_uniforms;
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 0.4f;
    QXFilmSettings& f = u.film;
    f.enabled = 1, f.mix = 0.9f;
    f.halationEnabled = 1, f.scatter = 8, f.boost = 1.5f, f.dyeTransmission = 30;
    f.bloomEnabled = 1, f.diffusion = 30, f.intensity = 50;
    f.grainEnabled = 1, f.grainAmount = 0.5f, f.grainSize = 3;
    u.filmFrameKey = 9;
    const auto [perPixel, inPlace] = measuredStack(*source, u);
    EXPECT_EQ(inPlace, passThenFilm(*source, u));
    // The pass's tile (8); while the bloom blurs, the film's image and diffused
    // bloom (16), the bloom's planes (12) and its blur's plane (12); pages (below 1).
    EXPECT_GT(perPixel, 8.0 + 16.0 + 12.0 + 12.0);
    EXPECT_LT(perPixel, 8.0 + 16.0 + 12.0 + 12.0 + 1.0);
}

// Dehaze in the pass before a finishing tool: the haze estimate's scratch (the
// sums and the squares' models, 8 bytes per pixel each) goes back as soon as the
// dispatch that last reads it has run, and the stack's tile takes its storage
// only then, just before the draw writes it. The most held at once is the pass's
// two working frames (its un-premultiplied input and the colour-management
// pre-pass), the planes and the scratch, 40 bytes per pixel; the tile beside
// them made 48. The frame is the pass and the film rendered one after the other
// into tiles of their own, bit for bit.
TEST_F(QXRendererTools, DehazeScratchAndTheStackTileAreNeverHeldTogether) {
    constexpr int w = 320, h = 180;
    auto source = tile(colourFrame(false, w, h), w, h);
    QXUniforms u = m_uniforms;
    u.baseSectionEnabled = 1, u.dehaze = 60, u.clarity = 30;
    // A film after the pass (its vignette alone, run in place on the tile), so
    // that the pass writes the stack's tile.
    u.film.enabled = 1, u.film.mix = 1, u.film.vignetteEnabled = 1, u.film.vignetteIntensity = 40;
    const auto [perPixel, frame] = measuredStack(*source, u);
    EXPECT_GT(perPixel, 40.0);
    EXPECT_LT(perPixel, 40.0 + 1.0);  // pages
    EXPECT_EQ(frame, passThenFilm(*source, u));
}

// ---- The self-test's render helpers ---------------------------------------------------------

// Clearing a section's switch matches the default frame only when nothing else of
// the grade is set; the check names its render "-render" and a lane outside the
// block is refused before anything renders.
TEST_F(QXRendererTools, BypassParityComparesWithTheDefaultFrame) {
    auto source = tile(colourFrame());
    auto destination = tile();
    qx::diagnostics::Run run(nullptr);
    qx::diagnostics::render(run, m_renderer, *source, *destination, *m_entry->device, m_uniforms,
                            ns::Value(ns::Dictionary{}), "default");
    const qx::diagnostics::HalfReadback reference = qx::diagnostics::read(*destination, *m_entry->device);
    const qx::diagnostics::BypassBinding bound{run, m_renderer, *source, *destination, *m_entry->device, reference};
    QXUniforms graded = m_uniforms;
    graded.exposure = 1.0f;
    const ns::Value noPaths(ns::Dictionary{});
    qx::diagnostics::recordBypassParity(bound, graded, 80, noPaths, "exposure-off");
    qx::diagnostics::recordBypassParity(bound, graded, 180, noPaths, "hsl-off");
    EXPECT_THROW(qx::diagnostics::recordBypassParity(bound, graded, sizeof(QXUniforms) - 3, noPaths, "outside"),
                 std::out_of_range);
    const auto& r = run.results();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(ns::Value(r[1])["name"].string(), "exposure-off-render");
    EXPECT_EQ(ns::Value(r[2])["name"].string(), "exposure-off");
    EXPECT_TRUE(ns::Value(r[2])["pass"].boolValue());
    EXPECT_EQ(ns::Value(r[2])["maxAbsoluteError"].doubleValue(), 0.0);
    EXPECT_FALSE(ns::Value(r[4])["pass"].boolValue());
    EXPECT_GT(ns::Value(r[4])["maxAbsoluteError"].doubleValue(), 0.0);
    EXPECT_EQ(graded.exposureEnabled, m_uniforms.exposureEnabled) << "the caller's block is left alone";
}

// A valid snapshot renders and reports that no error was described; an invalid
// document is not rendered, fails its required check and stops the run.
TEST_F(QXRendererTools, SnapshotRenderRecordsValidityAndStopsOnFailure) {
    auto source = tile(colourFrame());
    auto destination = tile();
    const ns::Value spider = ns::Value::data(ns::Bytes());
    qx::diagnostics::Run run(nullptr);
    const qx::diagnostics::SnapshotBinding bound{m_renderer, *source, *destination, spider, run, *m_entry->device};
    const auto frame = qx::diagnostics::renderSnapshot(bound, QXToolDocument().document(), ns::Time::zero(), m_uniforms, "ok");
    EXPECT_EQ(frame.size(), std::size_t(kW * kH * 4));
    EXPECT_THROW(qx::diagnostics::renderSnapshot(bound, ns::Value(ns::Dictionary{{"layers", ns::Value(7)}}), ns::Time::zero(),
                                                 m_uniforms, "bad"),
                 qx::diagnostics::DiagnosticException);
    const auto& r = run.results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(ns::Value(r[0])["pass"].boolValue());
    EXPECT_TRUE(ns::Value(r[0])["validSnapshot"].boolValue());
    EXPECT_EQ(ns::Value(r[0])["error"].string(), qx::diagnostics::kNoErrorDescription);
    EXPECT_FALSE(ns::Value(r[1])["pass"].boolValue());
    EXPECT_FALSE(ns::Value(r[1])["validSnapshot"].boolValue());
    EXPECT_EQ(ns::Value(r[1])["error"].string(), qx::diagnostics::kNoErrorDescription);
}

}  // namespace

