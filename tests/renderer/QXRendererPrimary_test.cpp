// SPDX-License-Identifier: Apache-2.0
// The primary colour-space render (mode 4) and the unified render (mode 5),
// entered through the dispatcher: against a CPU composition of the colour-space
// and grade maths on a 64 x 48 frame with negatives, highlights and partial
// alphas; the order of their passes, recorded from the dispatches (the managed
// kernels are swapped for recording copies of themselves); the bit-exact cases
// (primary off or removed renders as the unmanaged render, a neutral frame with a
// code output hands the host's texture on); and the refusals, which leave the
// destination untouched whatever allocation fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <utility>


#include "colormanagement/QXCMReference.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXPrimaryBlend.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer.h"

#include "QXManagedFrames.h"
#include "QXTestSupport.h"

namespace {

using qx::testing::kFramePixels;
using qx::testing::ManagedFrame;

constexpr const char* kCodeOutputFinishing =
    "当前是 Log／线性码值输出。SDR 修饰工具需要显示输出，请选择 Gamma 输出，或关闭这些工具并保存完整预设。";

// Ids of the gamut and transfer lists.
constexpr std::int32_t kAP1 = 2, kDWG = 16, kDisplayP3 = 20, kRec709 = 22, kRec2020 = 23, kSGamut3Cine = 27;
constexpr std::int32_t kIntermediate = 10, kLinear = 20, kSLog3 = 28, kGamma24 = 1002;

// ---- Recorded dispatches ----------------------------------------------------------------------
// Each managed kernel of the paths is replaced, in the device entry's kernel cache,
// by a copy of itself whose binding check also notes the dispatch (and, for a
// colour-space transform, its record): the check runs once per dispatch.

struct Dispatch {
    std::string name;
    CSTParams cst{};
    bool operator==(const Dispatch& o) const {
        return name == o.name && std::memcmp(&cst, &o.cst, sizeof cst) == 0;
    }
};

std::ostream& operator<<(std::ostream& out, const Dispatch& d) {
    out << d.name;
    if (d.name == "qxPrimaryCST" || d.name == "qxUnifiedHostCodes")
        out << "{" << d.cst.sourceGamut << "," << d.cst.sourceTransfer << "->" << d.cst.targetGamut << ","
            << d.cst.targetTransfer << "," << d.cst.displayFlags << "}";
    return out;
}

Dispatch cstOf(std::int32_t sg, std::int32_t st, std::int32_t tg, std::int32_t tt, std::int32_t flags = 0) {
    return Dispatch{"qxPrimaryCST", CSTParams{sg, st, tg, tt, flags}};
}
Dispatch named(const char* name) { return Dispatch{name, {}}; }

// A tool of the unified path's display list run from linear AP1: into Rec.709
// Gamma 2.4, the bridged input and reference, the tool, the way back.
std::vector<Dispatch> displayToolFromLinearAP1() {
    const Dispatch into = cstOf(2, 20, 22, 1002);
    return {into, named("qxUnifiedBridgeIn"), into, named("qxUnifiedBridgeIn"), named("qxUnifiedBridgeOut"),
            cstOf(22, 1002, 2, 20)};
}

std::vector<Dispatch> joined(std::initializer_list<std::vector<Dispatch>> parts) {
    std::vector<Dispatch> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr const char* kRecorded[] = {"qxManagedCarrier",   "qxPrimaryCST",      "qxPrimaryGrade",
                                     "qxPrimaryBlend",     "qxUnifiedBlend",    "qxUnifiedExposure",
                                     "qxUnifiedBridgeIn",  "qxUnifiedBridgeOut", "qxPrimaryCodeOutput",
                                     "qxManagedPrint",     "qxUnifiedHostCodes"};
constexpr std::size_t kRecordedCount = std::size(kRecorded);

std::mutex g_logMutex;
std::vector<Dispatch> g_log;
mtl::FunctionExport g_exports[kRecordedCount];

template <std::size_t I> bool recordingValidate(const mtl::ArgumentTable& table, char* why, std::size_t length) {
    if (!mtl::registeredFunction(kRecorded[I])->validate(table, why, length)) return false;
    Dispatch d{kRecorded[I], {}};
    // A CST, or the first transform of a host-codes block.
    if ((d.name == "qxPrimaryCST" || d.name == "qxUnifiedHostCodes") && table.buffers[0].length >= sizeof d.cst)
        std::memcpy(&d.cst, table.buffers[0].bytes, sizeof d.cst);
    std::lock_guard<std::mutex> hold(g_logMutex);
    g_log.push_back(d);
    return true;
}

template <std::size_t... I> void makeRecordingExports(std::index_sequence<I...>) {
    ((g_exports[I] = *mtl::registeredFunction(kRecorded[I]), g_exports[I].validate = &recordingValidate<I>), ...);
}

// The film's chain passes, recorded the same way: whether each met a tone mapping
// that follows the film.
std::vector<std::uint32_t> g_filmToneFollow;
mtl::FunctionExport g_filmChain;

bool recordingFilmChain(const mtl::ArgumentTable& table, char* why, std::size_t length) {
    if (!mtl::registeredFunction("qxFilmChain")->validate(table, why, length)) return false;
    QXFilmChainRecord record{};
    if (table.buffers[1].length >= sizeof record) std::memcpy(&record, table.buffers[1].bytes, sizeof record);
    std::lock_guard<std::mutex> hold(g_logMutex);
    g_filmToneFollow.push_back(record.toneFollow.on);
    return true;
}

// ---- States and records -----------------------------------------------------------------------

ns::Value primaryState() { return QXPrimaryColorDefaults(); }
ns::Value unifiedState() { return QXUnifiedColorDefaults(); }

QXUniforms neutralPrimary() { return qx::testing::neutralPrimaryUniforms(); }

// S-Log3 / S-Gamut3.Cine in, a grade in linear AP1, Rec.709 Gamma 2.4 out with
// display tone mapping.
QXUniforms gradedPrimary() {
    QXUniforms u = neutralPrimary();
    u.inputSectionEnabled = 1;
    u.cm.inputEnabled = 1;
    u.cm.inputGamut = kSGamut3Cine, u.cm.inputTransfer = kSLog3;
    u.cm.exposure = 0.5f, u.cm.contrast = 0.2f, u.cm.saturation = 1.2f;
    u.cm.outputEnabled = 1;
    u.cm.outputGamut = kRec709, u.cm.outputTransfer = kGamma24;
    u.cm.toneMapping = 1;
    return u;
}

std::string keyAtOffset(std::size_t offset) {
    for (const QXDescriptor& d : QXDescriptors())
        if (d.offset == std::int32_t(offset)) return d.key;
    ADD_FAILURE() << "no descriptor at " << offset;
    return {};
}

// A document with one layer of `type` after `anchor`, with these values.
ns::Value withLayer(ns::Value document, const char* type, const char* anchor, const ns::Dictionary& values,
                    const ns::Value& paths = ns::Value()) {
    const ns::Value layer = QXInsertTool(document, type, anchor);
    EXPECT_FALSE(layer.isNil()) << type;
    ns::Dictionary edited = document.mutableDictionary();
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& l : layers)
        if (l["id"] == layer["id"]) {
            ns::Dictionary d = l.mutableDictionary();
            d["values"] = ns::Value(values);
            if (!paths.isNil()) d["paths"] = paths;
            l = ns::Value(std::move(d));
        }
    edited["layers"] = ns::Value(std::move(layers));
    return ns::Value(std::move(edited));
}

ns::Value withEntry(const ns::Value& document, const char* key, ns::Value value) {
    ns::Dictionary edited = document.mutableDictionary();
    edited[key] = std::move(value);
    return ns::Value(std::move(edited));
}

ns::Value removing(ns::Value document, std::initializer_list<const char*> types) {
    for (const char* type : types) EXPECT_TRUE(QXSetBaseToolRemoved(document, type, true)) << type;
    return document;
}

// ---- CPU composition --------------------------------------------------------------------------

// The frame's pixels through the carrier (the host's linear light back to sRGB code
// values) and `steps` (each edits one pixel's straight colour), premultiplied
// again, as halves.
template <class Steps>
std::vector<std::uint16_t> composed(Steps&& steps, const std::vector<std::uint16_t>& source = qx::testing::sourceHalves()) {
    std::vector<std::uint16_t> out(source.size());
    for (std::size_t i = 0; i < kFramePixels; ++i) {
        float p[4];
        for (int c = 0; c < 4; ++c) p[c] = mtl::floatFromHalf(source[4 * i + c]);
        for (int c = 0; c < 3; ++c) p[c] = p[3] > 0.0f ? qxcm::reference::srgbEncode(p[c] / p[3]) : 0.0f;
        steps(p);
        for (int c = 0; c < 3; ++c) p[c] = p[3] > 0.0f ? p[c] * p[3] : p[c];
        for (int c = 0; c < 4; ++c) out[4 * i + c] = mtl::halfFromFloat(p[c]);
    }
    return out;
}

// The grade of `cm` as the paths hand it to qxPrimaryGrade: the input transform's
// flags off, the Linear bridge, the flag word given.
QXCMRenderBlock gradeBlock(const QXCMSettings& cm, std::uint32_t flags) {
    QXCMRenderBlock b = QXCMRender(cm);
    b.input.displayFlags = 0;
    QXCMRenderUseLinearBridge(b);
    b.flags = flags;
    return b;
}

// Kernels and the reference run the same maths, the reference in scalar form; both
// round once into halves at the end.
void expectFrame(const std::vector<std::uint16_t>& actual, const std::vector<std::uint16_t>& expected, const char* what) {
    qx::testing::expectHalvesClose(actual, expected, what, 1e-3f, 1e-4f);
}

class QXRendererPrimary : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        makeRecordingExports(std::make_index_sequence<kRecordedCount>{});
        g_filmChain = *mtl::registeredFunction("qxFilmChain");
        g_filmChain.validate = &recordingFilmChain;
    }

    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        mtl::faults::reset();
        qx::Error error;
        std::lock_guard<std::recursive_mutex> guard(m_renderer.renderLock());
        m_entry = m_renderer.device(0, &error);
        ASSERT_TRUE(m_entry) << error.localizedDescription;
        for (std::size_t i = 0; i < kRecordedCount; ++i) {
            auto pipeline = m_entry->device->newComputePipelineState(
                std::make_shared<mtl::Function>(&g_exports[i], nullptr), &error);
            ASSERT_TRUE(pipeline) << error.localizedDescription;
            m_entry->managedKernels[kRecorded[i]] = pipeline;
        }
        auto filmChain = m_entry->device->newComputePipelineState(std::make_shared<mtl::Function>(&g_filmChain, nullptr),
                                                                  &error);
        ASSERT_TRUE(filmChain) << error.localizedDescription;
        m_entry->kernels["qxFilmChain"] = filmChain;
    }
    void TearDown() override {
        mtl::faults::reset();
    }

    struct Frame {
        bool ok = false;
        qx::Error error;
        std::vector<std::uint16_t> halves;
        std::vector<Dispatch> log;
        std::vector<std::uint32_t> filmToneFollow;  // of each film chain pass
    };

    // One frame through the top render entry; colour management nil renders unmanaged.
    Frame render(const ns::Value& cm, const QXUniforms& u, const ns::Value& tools = QXInitialToolDocument(),
                 const ns::Value& paths = ns::Value(ns::Dictionary{})) {
        ManagedFrame tiles(m_entry->device->registryID());
        if (!m_source.empty())
            tiles.in->replaceRegion(mtl::Region::make2D(0, 0, qx::testing::kFrameWidth, qx::testing::kFrameHeight), 0,
                                    m_source.data(), qx::testing::kFrameWidth * 8);
        {
            std::lock_guard<std::mutex> hold(g_logMutex);
            g_log.clear();
            g_filmToneFollow.clear();
        }
        // Allocations are counted, and failed, from here: the frame's own textures exist.
        const std::uint64_t before = mtl::faults::counters().allocations;
        if (m_failAllocation) mtl::faults::failAllocation(m_failAllocation);
        Frame frame;
        frame.ok = m_renderer.renderSource(tiles.source, tiles.destination, u, paths, ns::Value::data(ns::Bytes{}), tools,
                                           cm, 0, &frame.error);
        EXPECT_FALSE(m_renderer.managedFinishing());
        m_allocations = mtl::faults::counters().allocations - before;
        if (m_failAllocation) mtl::faults::reset();
        frame.halves = tiles.result();
        std::lock_guard<std::mutex> hold(g_logMutex);
        frame.log = g_log;
        frame.filmToneFollow = g_filmToneFollow;
        return frame;
    }

    // An opaque frame of w x h straight RGB floats through the top render entry in
    // mode 5, on RGBA32Float tiles; the RGB the host receives.
    std::vector<float> unifiedFrame(std::size_t w, std::size_t h, const std::vector<float>& rgb, const QXUniforms& u,
                                    const ns::Value& document = QXInitialToolDocument()) {
        auto src = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
        auto dst = qx::testing::makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
        std::vector<float> rgba(w * h * 4, 1.0f);
        for (std::size_t i = 0; i < w * h; ++i) std::copy_n(&rgb[3 * i], 3, &rgba[4 * i]);
        const auto region = mtl::Region::make2D(0, 0, w, h);
        src->replaceRegion(region, 0, rgba.data(), w * 16);
        QXExportTile source(src, m_entry->device->registryID()), destination(dst, m_entry->device->registryID());
        source.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
        destination.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderSource(source, destination, u, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), document, unifiedState(), 0, &error))
            << error.localizedDescription;
        dst->getBytes(rgba.data(), w * 16, region, 0);
        std::vector<float> out(w * h * 3);
        for (std::size_t i = 0; i < w * h; ++i) std::copy_n(&rgba[4 * i], 3, &out[3 * i]);
        return out;
    }

    // A 2-point .cube that halves every channel, in a temporary folder.
    std::string writeCube() {
        const std::string path = m_folder / "half.cube";
        qx::testing::writeCubeFile(path, 2, [](const float* in, float* out) {
            for (int c = 0; c < 3; ++c) out[c] = in[c] * 0.5f;
        });
        return path;
    }

    static std::vector<Dispatch> only(const std::vector<Dispatch>& log, std::initializer_list<const char*> names) {
        std::vector<Dispatch> kept;
        for (const Dispatch& d : log)
            for (const char* name : names)
                if (d.name == name) kept.push_back(d);
        return kept;
    }
    static std::size_t count(const std::vector<Dispatch>& log, const char* name) {
        return std::size_t(std::count_if(log.begin(), log.end(), [&](const Dispatch& d) { return d.name == name; }));
    }

    QXRenderer m_renderer;
    QXDeviceEntryRef m_entry;
    qxtest::TemporaryFolder m_folder{"qx-primary"};
    std::uint64_t m_failAllocation = 0;  // the allocation of the next render that fails (0: none)
    std::uint64_t m_allocations = 0;     // allocations of the latest render
    std::vector<std::uint16_t> m_source;  // the frame's halves in place of sourceHalves, when set
};

// ---- Mode 4 -------------------------------------------------------------------------------------

// With the primary tool off or removed the frame is the unmanaged render's, bit for
// bit, and nothing of the managed path runs.
TEST_F(QXRendererPrimary, PrimaryOffOrRemovedRendersAsTheUnmanagedRender) {
    QXUniforms u = gradedPrimary();
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 0.4f;
    const ns::Value removed = removing(QXInitialToolDocument(), {"primary"});
    QXUniforms off = u;
    off.primarySectionEnabled = 0;
    struct Case {
        const char* name;
        QXUniforms uniforms;
        ns::Value document;
    } cases[] = {{"switched off", off, QXInitialToolDocument()}, {"removed", u, removed}};
    for (const Case& c : cases) {
        const Frame unmanaged = render(ns::Value(), c.uniforms, c.document);
        ASSERT_TRUE(unmanaged.ok) << unmanaged.error.localizedDescription;
        const Frame managed = render(primaryState(), c.uniforms, c.document);
        ASSERT_TRUE(managed.ok) << c.name << ": " << managed.error.localizedDescription;
        EXPECT_EQ(managed.halves, unmanaged.halves) << c.name;
        EXPECT_TRUE(managed.log.empty()) << c.name << ": " << managed.log.size() << " managed dispatches";
    }
}

// Everything neutral with a code output (no output transform): the carrier runs,
// then the host's own texture goes to the destination unchanged.
TEST_F(QXRendererPrimary, NeutralCodeOutputCopiesTheSource) {
    const Frame f = render(primaryState(), neutralPrimary());
    ASSERT_TRUE(f.ok) << f.error.localizedDescription;
    EXPECT_EQ(f.log, (std::vector<Dispatch>{named("qxManagedCarrier")}));
    EXPECT_EQ(f.halves, qx::testing::sourceHalves());

    // A grade leaves the code values to qxPrimaryCodeOutput.
    QXUniforms graded = neutralPrimary();
    graded.cm.exposure = 1;
    const Frame g = render(primaryState(), graded);
    ASSERT_TRUE(g.ok) << g.error.localizedDescription;
    EXPECT_EQ(g.log, (std::vector<Dispatch>{named("qxManagedCarrier"), named("qxPrimaryGrade"),
                                            named("qxPrimaryCodeOutput")}));
}

// Input transform, base grade, a primary layer that only converts (its own input
// transform from DaVinci Wide Gamut), output transform with tone mapping, then
// linear Rec.709 for the destination: against the composition of the maths.
TEST_F(QXRendererPrimary, ModeFourMatchesTheComposedMaths) {
    const QXUniforms u = gradedPrimary();
    const std::string inputSwitch = keyAtOffset(offsetof(QXUniforms, inputSectionEnabled));
    const ns::Value document = withLayer(QXInitialToolDocument(), "primary", "base:primary",
                                         ns::Dictionary{{inputSwitch, ns::Value(1)},
                                                        {"cminputEnabled", ns::Value(1)},
                                                        {"cminputGamut", ns::Value(kDWG)},
                                                        {"cminputTransfer", ns::Value(kLinear)},
                                                        {"cmworkingGamut", ns::Value(kAP1)},
                                                        {"cmworkingTransfer", ns::Value(kLinear)},
                                                        {"cmoutputEnabled", ns::Value(0)}});
    const Frame f = render(primaryState(), u, document);
    ASSERT_TRUE(f.ok) << f.error.localizedDescription;
    EXPECT_EQ(only(f.log, {"qxPrimaryCST", "qxPrimaryGrade"}),
              (std::vector<Dispatch>{cstOf(kSGamut3Cine, kSLog3, kAP1, kLinear), named("qxPrimaryGrade"),
                                     named("qxPrimaryGrade"), cstOf(kAP1, kLinear, kRec709, kGamma24, 1),
                                     cstOf(kRec709, kGamma24, kRec709, kLinear)}));

    const QXUniforms layer = QXToolUniforms(document["layers"][0]);
    const CSTParams none{kAP1, kLinear, kAP1, kLinear, 0};
    const QXCMRenderBlock base = gradeBlock(u.cm, QXCMRenderBasisEnabled);
    const QXCMRenderBlock own = gradeBlock(layer.cm, QXCMRenderInputEnabled);
    EXPECT_EQ(base.bridge, QXCMRenderBridge);  // Linear grades through transfer 10
    expectFrame(f.halves, composed([&](float* p) {
                    qx::primary::referenceInputCST(CSTParams{kSGamut3Cine, kSLog3, kAP1, kLinear, 0}, p);
                    qx::primary::referencePrimaryGrade(base, none, p);
                    qx::primary::referencePrimaryGrade(own, none, p);
                    qx::primary::referenceCST(QXCMRender(u.cm).output, p);
                    qx::primary::referenceCST(CSTParams{kRec709, kGamma24, kRec709, kLinear, 0}, p);
                }),
                "mode 4");
}

// Display output while exporting a LUT: the code values of the output space, with
// no turn through linear Rec.709. Finishing tools then run in linear Rec.709 and
// the result goes back into the output's code values.
TEST_F(QXRendererPrimary, ExportHandsOnTheOutputCodeValues) {
    m_renderer.setExporting(true);
    const Frame f = render(primaryState(), gradedPrimary());
    ASSERT_TRUE(f.ok) << f.error.localizedDescription;
    EXPECT_EQ(f.log, (std::vector<Dispatch>{named("qxManagedCarrier"), cstOf(kSGamut3Cine, kSLog3, kAP1, kLinear),
                                            named("qxPrimaryGrade"), cstOf(kAP1, kLinear, kRec709, kGamma24, 1),
                                            named("qxPrimaryCodeOutput")}));

    QXUniforms finishing = gradedPrimary();
    finishing.baseSectionEnabled = 1, finishing.exposureEnabled = 1, finishing.exposure = 0.4f;
    const Frame g = render(primaryState(), finishing);
    m_renderer.setExporting(false);
    ASSERT_TRUE(g.ok) << g.error.localizedDescription;
    EXPECT_EQ(only(g.log, {"qxPrimaryCST", "qxPrimaryCodeOutput"}),
              (std::vector<Dispatch>{cstOf(kSGamut3Cine, kSLog3, kAP1, kLinear),
                                     cstOf(kAP1, kLinear, kRec709, kGamma24, 1),
                                     cstOf(kRec709, kGamma24, kRec709, kLinear), cstOf(kRec709, kLinear, kRec709, kGamma24),
                                     named("qxPrimaryCodeOutput")}));
    EXPECT_NE(g.halves, f.halves);
}

// ---- Mode 5 -------------------------------------------------------------------------------------

// Input transform, the base primary grade, the base exposure in linear light (the
// base tool is then neutral and the native renderer does not run), the skin tool
// with its default protection limited to faces (none in the frame: it changes no
// pixel, translucent ones included), the output transform, linear Rec.709: against
// the composition of the maths. Base tools
// removed from the document are skipped however far their values are from
// neutral, while the colour-management rows (input and output transforms) keep
// applying.
TEST_F(QXRendererPrimary, ModeFiveMatchesTheComposedMaths) {
    QXUniforms u = gradedPrimary();
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 0.6f;
    const CSTParams none{kAP1, kLinear, kAP1, kLinear, 0};
    const float gain = std::exp2(0.6f);
    const Dispatch input = cstOf(kSGamut3Cine, kSLog3, kAP1, kLinear);
    const Dispatch output = cstOf(kAP1, kLinear, kRec709, kGamma24, 1);
    const Dispatch display = cstOf(kRec709, kGamma24, kRec709, kLinear);
    struct Case {
        const char* name;
        ns::Value document;
        std::vector<Dispatch> log;
        bool graded;
    } cases[] = {
        {"all tools", QXInitialToolDocument(),
         joined({{named("qxManagedCarrier"), input, named("qxPrimaryGrade"), named("qxUnifiedExposure")},
                 displayToolFromLinearAP1(), {output, display}}),
         true},
        {"primary and base removed", removing(QXInitialToolDocument(), {"primary", "base"}),
         joined({{named("qxManagedCarrier"), input}, displayToolFromLinearAP1(), {output, display}}),
         false},
    };
    for (const Case& c : cases) {
        const Frame f = render(unifiedState(), u, c.document);
        ASSERT_TRUE(f.ok) << c.name << ": " << f.error.localizedDescription;
        EXPECT_EQ(f.log, c.log) << c.name;
        expectFrame(f.halves, composed([&](float* p) {
                        qx::primary::referenceInputCST(CSTParams{kSGamut3Cine, kSLog3, kAP1, kLinear, 0}, p);
                        if (c.graded) {
                            qx::primary::referencePrimaryGrade(gradeBlock(u.cm, QXCMRenderBasisEnabled), none, p);
                            for (int i = 0; i < 3; ++i) p[i] *= gain;
                        }
                        // The skin tool's space and back (the tool itself changes nothing).
                        qx::primary::referenceCST(CSTParams{2, 20, 22, 1002, 0}, p);
                        qx::primary::referenceCST(CSTParams{22, 1002, 2, 20, 0}, p);
                        qx::primary::referenceCST(QXCMRender(u.cm).output, p);
                        qx::primary::referenceCST(CSTParams{kRec709, kGamma24, kRec709, kLinear, 0}, p);
                    }),
                    c.name);
    }
}

// A log code far above its curve's top decodes past the half range. The unified
// path takes the host's frame into the working space held to the half range,
// the decoded light and the converted result alike (NaN as 0), as the base
// pass's pre-pass hands it on: a single channel of light held at 65504 that
// AP0's matrix spreads past 65504 into AP1 is held again, before the exposure
// (a gain in linear light, which nothing holds in between) halves it.
TEST_F(QXRendererPrimary, ModeFiveHoldsTheInputTransformsLight) {
    QXUniforms u = neutralPrimary();
    u.inputSectionEnabled = 1, u.cm.inputEnabled = 1;
    u.cm.inputGamut = 1, u.cm.inputTransfer = kSLog3;  // ACES AP0, S-Log3 codes
    u.cm.outputEnabled = 1, u.cm.outputGamut = kRec709, u.cm.outputTransfer = kGamma24;
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = -1;
    // Host light 6 is S-Log3 code 2.2 after the carrier, past 1.9e6 decoded.
    const float colours[][3] = {{6.0f, 0.1f, 0.2f}, {0.1f, 6.0f, 0.2f}, {0.2f, 0.1f, 6.0f},
                                {6.0f, 6.0f, 0.1f}, {6.0f, 6.0f, 6.0f}, {0.3f, 0.5f, 0.1f}};
    std::vector<float> light;
    for (std::size_t i = 0; i < kFramePixels; ++i) {
        const float* c = colours[i % std::size(colours)];
        const float a = i % 3 == 0 ? 0.5f : 1.0f;
        light.insert(light.end(), {c[0] * a, c[1] * a, c[2] * a, a});
    }
    m_source.resize(light.size());
    mtl::convertFloatToHalf(light.data(), m_source.data(), light.size());
    const Frame f = render(unifiedState(), u);
    ASSERT_TRUE(f.ok) << f.error.localizedDescription;
    EXPECT_EQ(only(f.log, {"qxPrimaryCST", "qxUnifiedExposure"}).front(), cstOf(1, kSLog3, kAP1, kLinear));
    EXPECT_EQ(count(f.log, "qxUnifiedExposure"), 1u);
    expectFrame(f.halves, composed(
                              [&](float* p) {
                                  qx::primary::referenceInputCST(CSTParams{1, kSLog3, kAP1, kLinear, 0}, p);
                                  for (int c = 0; c < 3; ++c) p[c] *= 0.5f;
                                  // The skin tool's space and back (the tool itself changes nothing).
                                  qx::primary::referenceCST(CSTParams{2, 20, 22, 1002, 0}, p);
                                  qx::primary::referenceCST(CSTParams{22, 1002, 2, 20, 0}, p);
                                  qx::primary::referenceCST(CSTParams{kAP1, kLinear, kRec709, kGamma24, 0}, p);
                                  qx::primary::referenceCST(CSTParams{kRec709, kGamma24, kRec709, kLinear, 0}, p);
                              },
                              m_source),
                "mode 5");
}

// The order: a look layer runs in Rec.709 Gamma 2.4 before the output transform, a
// curve layer placed after the output runs in the output space; each tool's
// reference is the working-space frame in the tool's space.
TEST_F(QXRendererPrimary, ModeFiveRunsToolsInTheirOrderAndSpaces) {
    QXUniforms u = neutralPrimary();
    u.cm.outputEnabled = 1;
    u.cm.outputGamut = kDWG, u.cm.outputTransfer = kIntermediate;
    ns::Value document = withLayer(QXInitialToolDocument(), "look", "base:look", ns::Dictionary{},
                                   ns::Value(ns::Dictionary{{"look0", ns::Value(writeCube())}}));
    document = withLayer(document, "curve", "base:curve", ns::Dictionary{{"curveY5", ns::Value(30)}});
    document = withEntry(document, "outputAfter", ns::Value("base:curve"));

    const Frame f = render(unifiedState(), u, document);
    ASSERT_TRUE(f.ok) << f.error.localizedDescription;
    EXPECT_EQ(f.log, joined({{named("qxManagedCarrier")},
                             // the look layer, then the base skin tool, in Rec.709 Gamma 2.4
                             displayToolFromLinearAP1(), displayToolFromLinearAP1(),
                             // output
                             {cstOf(kAP1, kLinear, kDWG, kIntermediate),
                              // the curve layer in the output space
                              named("qxUnifiedBridgeIn"), cstOf(kAP1, kLinear, kDWG, kIntermediate),
                              named("qxUnifiedBridgeIn"), named("qxUnifiedBridgeOut"),
                              cstOf(kDWG, kIntermediate, kRec709, kLinear)}}));
}

// With tone mapping on, a film glow placed before the output transform meets the
// display tone mapping that follows it (its glow keeps each channel's mapped
// value); placed after it, nothing follows the film: its glow is the plain glow,
// as with tone mapping off.
TEST_F(QXRendererPrimary, ModeFiveFilmGlowFollowsOnlyATransformStillAhead) {
    QXUniforms u = neutralPrimary();
    u.cm.outputEnabled = 1, u.cm.outputGamut = kRec709, u.cm.outputTransfer = kGamma24;
    const ns::Dictionary glow{{"filmHalation", ns::Value(1)}, {"filmScatter", ns::Value(20)},
                              {"filmBoost", ns::Value(2)}, {"filmTransmission", ns::Value(40)}};
    const ns::Value before = withLayer(QXInitialToolDocument(), "film", "base:film", glow);
    const ns::Value after = withEntry(before, "outputAfter", ns::Value("base:film"));
    const struct {
        const char* name;
        ns::Value document;
        float toneMapping;
        std::uint32_t follows;
    } cases[] = {
        {"before the output, tone mapping on", before, 1, 1},
        {"after the output, tone mapping on", after, 1, 0},
        {"after the output, tone mapping off", after, 0, 0},
    };
    for (const auto& c : cases) {
        u.cm.toneMapping = c.toneMapping;
        const Frame f = render(unifiedState(), u, c.document);
        ASSERT_TRUE(f.ok) << c.name << ": " << f.error.localizedDescription;
        ASSERT_FALSE(f.filmToneFollow.empty()) << c.name;
        for (const std::uint32_t follows : f.filmToneFollow) EXPECT_EQ(follows, c.follows) << c.name;
    }
}

// Dehaze keeps a flat field's light as the other paths do. A field is its own
// dark level and cannot be told from a veil: one whose Gamma 2.4 code is below
// 0.5 (light up to 0.189) loses 2.4 log2(1 + 0.19 k) stops of what the host
// receives at strength k (0.314 at +50, 0.602 at +100), a brighter one less. In
// mode 5 that holds only where dehaze runs on Gamma 2.4 codes of the light the
// host receives: with the record's defaults (a camera input, the output's display
// tone mapping after the base tool), with that tone mapping off (on the DaVinci
// Intermediate working codes a 0.18 field lost 0.505 stop at +50), with the
// base tool after that output transform (its input then in the output's
// space), with a Rec.2020 output and with no output transform (on linear AP1 working
// values a dark field lost 0.131 stop). A field the camera input takes below
// black keeps its light.
TEST_F(QXRendererPrimary, ModeFiveDehazeKeepsFlatFieldsAsTheOtherPaths) {
    QXUniforms defaults;
    QXDefaultUniforms(&defaults);
    defaults.primarySectionEnabled = 1;
    QXUniforms untoned = defaults;
    untoned.cm.toneMapping = 0;
    QXUniforms wide = neutralPrimary();
    wide.cm.outputEnabled = 1, wide.cm.toneMapping = 1;
    wide.cm.outputGamut = 23, wide.cm.outputTransfer = kGamma24;
    const ns::Value document = QXInitialToolDocument();
    const ns::Value outputFirst = withEntry(document, "outputAfter", ns::Value("base:primary"));
    const struct {
        const char* name;
        QXUniforms u;
        ns::Value document;
    } records[] = {{"defaults", defaults, document},
                   {"defaults without tone mapping", untoned, document},
                   {"defaults without tone mapping, the base tool after the output", untoned, outputFirst},
                   {"Rec.2020 output", wide, document},
                   {"no output", neutralPrimary(), document}};
    // The host's value of a 16 x 16 field of `level` (its centre, green).
    auto field = [&](float level, const QXUniforms& u, const ns::Value& tools) {
        return double(unifiedFrame(16, 16, std::vector<float>(16 * 16 * 3, level), u, tools)[(8 * 16 + 8) * 3 + 1]);
    };
    for (const auto& record : records)
        for (const float level : {0.0005f, 0.01f, 0.05f, 0.18f, 0.6f}) {
            const double plain = field(level, record.u, record.document);
            for (const float amount : {50.0f, 100.0f}) {
                QXUniforms u = record.u;
                u.baseSectionEnabled = 1, u.dehazeEnabled = 1, u.dehaze = amount;
                const double stops = std::log2(plain / field(level, u, record.document));
                const double dark = 2.4 * std::log2(1.0 + 0.19 * amount / 100.0);
                SCOPED_TRACE(testing::Message() << record.name << ", field " << level << ", dehaze " << amount << ": "
                                                << plain << " loses " << stops << " stop");
                if (plain > 0.0 && plain <= 0.18) {
                    EXPECT_NEAR(stops, dark, 0.003);
                } else {
                    EXPECT_GE(stops, -1e-4);
                    EXPECT_LE(stops, dark + 0.003);
                }
            }
        }
}

// Dehaze's input goes into host codes from the space it is in, its reference
// (the frame before every tool) from the working space: with the base tool
// before the output transform (whose tone mapping then lies ahead of both),
// and after it, where the input is in the output's space and the reference
// still in the working space.
TEST_F(QXRendererPrimary, ModeFiveDehazeTakesItsReferenceFromTheWorkingSpace) {
    QXUniforms u = neutralPrimary();
    u.cm.outputEnabled = 1, u.cm.toneMapping = 1;
    u.cm.outputGamut = kRec709, u.cm.outputTransfer = kGamma24;
    u.baseSectionEnabled = 1, u.dehazeEnabled = 1, u.dehaze = 50;
    const std::int32_t wg = QXCMRoundedID(u.cm.workingGamut), wt = QXCMRoundedID(u.cm.workingTransfer);
    auto way = [](std::int32_t gamut, std::int32_t transfer, std::int32_t toned) {
        return Dispatch{"qxUnifiedHostCodes", QXUnifiedHostCodes(gamut, transfer, toned).in.first};
    };
    const ns::Value document = QXInitialToolDocument();
    const Frame before = render(unifiedState(), u, document);
    ASSERT_TRUE(before.ok) << before.error.localizedDescription;
    EXPECT_EQ(only(before.log, {"qxUnifiedHostCodes"}),
              (std::vector<Dispatch>{way(wg, wt, kRec709), way(wg, wt, kRec709)}));
    const Frame after = render(unifiedState(), u, withEntry(document, "outputAfter", ns::Value("base:primary")));
    ASSERT_TRUE(after.ok) << after.error.localizedDescription;
    EXPECT_EQ(only(after.log, {"qxUnifiedHostCodes"}),
              (std::vector<Dispatch>{way(kRec709, kGamma24, -1), way(wg, wt, -1)}));
}

// The host receives Rec.709 whatever the output gamut, and dehaze's effect follows
// what it receives: on a sky with 120 saturated patches (the record's camera
// input, the output's display tone mapping on, 960 x 540), +50 moves the host's
// luma by the same mean with a Rec.709, Display P3, Rec.2020 or S-Gamut3.Cine
// output, within 0.03 stop over the frame and over the patches, and by the same
// amount per pixel (within 0.03 stop at the 99th percentile). A dark channel
// taken in the output gamut read a saturated colour as hazier the wider that
// gamut (its smallest channel higher there): the patches moved by -0.148, -0.177
// and -0.219 stop against -0.114, up to 0.198 stop apart per pixel.
TEST_F(QXRendererPrimary, ModeFiveDehazeIsTheSameForEveryOutputGamut) {
    constexpr std::size_t kW = 960, kH = 540, kColumns = 15, kRows = 8, kSide = 40;
    // Scene light in linear Rec.709, as a camera in S-Gamut3.Cine / S-Log3 records
    // it, handed over as the host carries code values (sRGB-decoded).
    std::vector<float> scene(kW * kH * 3);
    std::vector<bool> patch(kW * kH, false);
    for (std::size_t y = 0; y < kH; ++y) {
        const float f = float(y) / float(kH - 1);
        for (std::size_t x = 0; x < kW; ++x) {
            float* p = &scene[(y * kW + x) * 3];
            p[0] = 0.20f + 0.20f * f, p[1] = 0.28f + 0.20f * f, p[2] = 0.50f + 0.15f * f;
        }
    }
    for (std::size_t i = 0; i < kColumns * kRows; ++i) {
        // Hues round the circle, saturation 0.9, levels 0.08 ... 0.53.
        const float hue = float(i) / float(kColumns * kRows) * 6.0f;
        const float level = 0.08f + 0.05f * float((i * 7) % 10), saturation = 0.9f;
        float rgb[3];
        for (int c = 0; c < 3; ++c) {
            // HSV: k = (n + hue) mod 6 with n = 5, 3, 1 for red, green, blue.
            const float k = std::fmod(hue + float(5 - 2 * c), 6.0f);
            const float pure = 1.0f - std::clamp(std::min(k, 4.0f - k), 0.0f, 1.0f);
            rgb[c] = level * (1.0f - saturation + saturation * pure);
        }
        const std::size_t x0 = (i % kColumns) * (kW / kColumns) + 12, y0 = (i / kColumns) * (kH / kRows) + 13;
        for (std::size_t y = y0; y < y0 + kSide; ++y)
            for (std::size_t x = x0; x < x0 + kSide; ++x) {
                std::copy(rgb, rgb + 3, &scene[(y * kW + x) * 3]);
                patch[y * kW + x] = true;
            }
    }
    std::vector<float> host(scene.size());
    for (std::size_t i = 0; i < kW * kH; ++i) {
        float p[4] = {scene[3 * i], scene[3 * i + 1], scene[3 * i + 2], 1.0f};
        qx::primary::referenceCST(CSTParams{kRec709, kLinear, kSGamut3Cine, kSLog3, 0}, p);
        for (int c = 0; c < 3; ++c) host[3 * i + c] = qxcm::reference::srgbDecode(p[c]);
    }

    QXUniforms plain;
    QXDefaultUniforms(&plain);
    plain.primarySectionEnabled = 1;
    plain.cm.toneMapping = 1;
    QXUniforms dehazed = plain;
    dehazed.baseSectionEnabled = 1, dehazed.dehazeEnabled = 1, dehazed.dehaze = 50;
    // Each pixel's move in stops of the luma the host receives.
    auto moves = [&](std::int32_t gamut) {
        QXUniforms a = plain, b = dehazed;
        a.cm.outputGamut = b.cm.outputGamut = float(gamut);
        const std::vector<float> before = unifiedFrame(kW, kH, host, a), after = unifiedFrame(kW, kH, host, b);
        std::vector<double> stops(kW * kH);
        for (std::size_t i = 0; i < kW * kH; ++i) {
            auto luma = [&](const std::vector<float>& v) {
                return 0.2126 * v[3 * i] + 0.7152 * v[3 * i + 1] + 0.0722 * v[3 * i + 2];
            };
            stops[i] = std::log2(luma(after) / luma(before));
        }
        return stops;
    };
    auto means = [&](const std::vector<double>& stops) {
        double all = 0, patches = 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < stops.size(); ++i) {
            all += stops[i];
            if (patch[i]) patches += stops[i], ++n;
        }
        return std::pair<double, double>{all / double(stops.size()), patches / double(n)};
    };
    const std::vector<double> rec709Moves = moves(kRec709);
    const auto rec709 = means(rec709Moves);
    EXPECT_LT(rec709.second, -0.01) << "dehaze moves the patches";
    for (const std::int32_t gamut : {kDisplayP3, kRec2020, kSGamut3Cine}) {
        const std::vector<double> stops = moves(gamut);
        const auto m = means(stops);
        // Per pixel: the 99th percentile of the difference from the Rec.709 output's move.
        std::vector<double> apart(stops.size());
        for (std::size_t i = 0; i < stops.size(); ++i) apart[i] = std::fabs(stops[i] - rec709Moves[i]);
        const auto p99 = apart.begin() + std::ptrdiff_t(apart.size() * 99 / 100);
        std::nth_element(apart.begin(), p99, apart.end());
        SCOPED_TRACE(testing::Message() << "output gamut " << gamut << ": frame " << m.first << " (Rec.709 "
                                        << rec709.first << "), patches " << m.second << " (Rec.709 " << rec709.second
                                        << ") stop, 99th percentile apart " << *p99);
        EXPECT_NEAR(m.first, rec709.first, 0.03);
        EXPECT_NEAR(m.second, rec709.second, 0.03);
        EXPECT_LE(*p99, 0.03);
    }
}

// The HSL tool grades the 0..1 cube; in a linear working domain whatever a channel
// holds beyond the cube goes round it: a super-white blue and a negative red
// survive an HSL adjustment that changes the frame.
TEST_F(QXRendererPrimary, ModeFiveCarriesTheResidualRoundTheHSLTool) {
    QXUniforms u = neutralPrimary();
    u.cm.configured = 1;
    u.inputSectionEnabled = 1, u.cm.inputEnabled = 1;
    u.cm.inputGamut = kRec709, u.cm.inputTransfer = kLinear;
    u.cm.workingGamut = kRec709, u.cm.workingTransfer = kLinear;
    u.cm.outputEnabled = 1, u.cm.outputGamut = kRec709, u.cm.outputTransfer = kLinear;
    QXUniforms hsl = u;
    hsl.hslHueA.x = 20, hsl.hslHueB.x = 20, hsl.hslSatA.x = 40;

    // Code values red -0.04, green 0.18 ... 0.81 across a row, blue 4.0, opaque.
    using qx::testing::kFrameHeight;
    using qx::testing::kFrameWidth;
    std::vector<std::uint16_t> frame(kFramePixels * 4);
    for (std::size_t i = 0; i < kFramePixels; ++i) {
        const float green = 0.18f + float(i % kFrameWidth) * 0.63f / float(kFrameWidth - 1);
        frame[4 * i] = mtl::halfFromFloat(qxcm::reference::srgbDecode(-0.04f));
        frame[4 * i + 1] = mtl::halfFromFloat(qxcm::reference::srgbDecode(green));
        frame[4 * i + 2] = mtl::halfFromFloat(qxcm::reference::srgbDecode(4.0f));
        frame[4 * i + 3] = mtl::halfFromFloat(1.0f);
    }
    auto renderFrame = [&](const QXUniforms& uniforms) {
        ManagedFrame tiles(m_entry->device->registryID());
        tiles.in->replaceRegion(mtl::Region::make2D(0, 0, kFrameWidth, kFrameHeight), 0, frame.data(), kFrameWidth * 8);
        qx::Error error;
        EXPECT_TRUE(m_renderer.renderSource(tiles.source, tiles.destination, uniforms, ns::Value(ns::Dictionary{}),
                                            ns::Value::data(ns::Bytes{}), QXInitialToolDocument(), unifiedState(), 0,
                                            &error))
            << error.localizedDescription;
        return tiles.result();
    };
    const auto neutral = renderFrame(u), graded = renderFrame(hsl);
    // The tool's own result lies in the cube: a red below 0 is the residual's.
    bool changed = false;
    float lowestRed = 1.0f;
    for (std::size_t i = 0; i < kFramePixels; ++i) {
        ASSERT_NEAR(mtl::floatFromHalf(neutral[4 * i + 2]), 4.0f, 0.01f) << i;
        ASSERT_GT(mtl::floatFromHalf(graded[4 * i + 2]), 2.9f) << i;
        lowestRed = std::min(lowestRed, mtl::floatFromHalf(graded[4 * i]));
        for (int c = 0; c < 3; ++c) changed |= graded[4 * i + c] != neutral[4 * i + c];
    }
    EXPECT_LT(lowestRed, -0.01f);
    EXPECT_TRUE(changed) << "the HSL adjustment left the frame as it was";
}

// ---- Refusals -----------------------------------------------------------------------------------

// Finishing tools with a code output are refused; a kernel that cannot be built and
// every allocation that fails end the render with an error. None of them writes the
// destination.
TEST_F(QXRendererPrimary, RefusalsLeaveTheDestinationUntouched) {
    QXUniforms finishing = neutralPrimary();
    finishing.cm.exposure = 1;
    finishing.baseSectionEnabled = 1, finishing.exposureEnabled = 1, finishing.exposure = 0.4f;
    const Frame refused = render(primaryState(), finishing);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.is(QXRendererErrorDomain, 1));
    EXPECT_EQ(refused.error.localizedDescription, kCodeOutputFinishing);
    EXPECT_EQ(refused.halves, qx::testing::untouchedHalves());

    m_entry->managedKernels.erase("qxPrimaryGrade");
    mtl::faults::failPipeline("qxPrimaryGrade");
    const Frame noKernel = render(primaryState(), gradedPrimary());
    EXPECT_FALSE(noKernel.ok);
    EXPECT_FALSE(noKernel.error.localizedDescription.empty());
    EXPECT_EQ(noKernel.halves, qx::testing::untouchedHalves());
    mtl::faults::reset();
    SetUp();

    // Both paths with a layer and masks, every allocation failing in turn.
    QXUniforms u = gradedPrimary();
    u.baseSectionEnabled = 1, u.exposureEnabled = 1, u.exposure = 0.6f;
    const ns::Value document = withLayer(QXInitialToolDocument(), "curve", "base:curve",
                                         ns::Dictionary{{"curveY5", ns::Value(30)}});
    for (const ns::Value& state : {primaryState(), unifiedState()}) {
        ASSERT_TRUE(render(state, u, document).ok);
        const std::uint64_t allocations = m_allocations;
        ASSERT_GT(allocations, 3u);
        std::uint64_t refusals = 0;
        for (m_failAllocation = 1; m_failAllocation <= allocations; ++m_failAllocation) {
            const Frame f = render(state, u, document);
            if (f.ok) continue;  // an allocation of a cache that a later step makes again
            ++refusals;
            EXPECT_FALSE(f.error.localizedDescription.empty()) << m_failAllocation;
            EXPECT_EQ(f.halves, qx::testing::untouchedHalves()) << m_failAllocation;
        }
        m_failAllocation = 0;
        EXPECT_GT(refusals, allocations / 2);
    }
}

}  // namespace
