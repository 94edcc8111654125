// SPDX-License-Identifier: Apache-2.0
// Faults planted in the subject of a check group fail the matching self-test check
// with its details, and a required check stops the group there.
#include "selftest/QXDiagnosticChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "QXTestSupport.h"
#include "effect/QXToolState.h"
#include "effect/QXColorTables.h"
#include "foundation/NSFileManager.h"
#include "metal/MTLDevice.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXFrameCompare.h"

namespace {

using qx::diagnostics::Context;
using qx::diagnostics::DiagnosticException;
using Recorder = qx::diagnostics::Run;

using Group = std::function<void(Context&)>;

// Runs groups in order in one context, as the suite does (later groups reuse the
// fake host the catalogue checks set up); returns the name of the check that stopped
// them, empty when they ran to the end.
std::string runGroups(Recorder& run, const std::vector<Group>& groups) {
    const qxtest::TemporaryFolder folder("qx-diagnostic-checks");
    Context context(run, folder.path());
    try {
        for (const Group& group : groups) group(context);
    } catch (const DiagnosticException& stop) {
        return stop.reason();
    }
    return {};
}

void catalogue(Context& c) { qx::diagnostics::QXDiagnosticsCatalogueOf(c, {}); }

const ns::Dictionary* result(const Recorder& run, const std::string& name) {
    for (const ns::Dictionary& entry : run.results()) {
        if (entry.at("name") == ns::Value(name)) return &entry;
    }
    return nullptr;
}

TEST(QXDiagnosticChecks, TheSystemsOwnSubjectsPass) {
    Recorder run(nullptr);
    EXPECT_EQ(runGroups(run, {catalogue,
                              [](Context& c) { qx::diagnostics::QXDiagnosticsToolDocumentsWith(c, &QXValidToolDocument); }}),
              "");
    EXPECT_TRUE(run.pass());
}

TEST(QXDiagnosticChecks, ACatalogueRowSharingAnOffsetStopsTheRun) {
    std::vector<QXDescriptor> rows(QXDescriptors().begin(), QXDescriptors().end());
    ASSERT_GT(rows.size(), 3u);
    rows[3].offset = rows[2].offset;
    Recorder run(nullptr);
    EXPECT_EQ(runGroups(run, {[&](Context& c) { qx::diagnostics::QXDiagnosticsCatalogueOf(c, {.descriptors = rows}); }}),
              "descriptor-unique-id-offset-key");
    const ns::Dictionary* check = result(run, "descriptor-unique-id-offset-key");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->at("pass"), ns::Value(false));
    EXPECT_EQ(check->at("descriptors"), ns::Value(static_cast<unsigned long>(rows.size())));
    EXPECT_EQ(check->at("uniformBytes"), ns::Value(1344));
    EXPECT_EQ(run.results().size(), 1u);
    EXPECT_FALSE(run.pass());
}

TEST(QXDiagnosticChecks, ARecordDefaultThatDiffersFromItsRowStopsTheRun) {
    QXUniforms defaults{};
    QXDefaultUniforms(&defaults);
    defaults.exposure = 0.25f;
    Recorder run(nullptr);
    EXPECT_EQ(runGroups(run, {[&](Context& c) { qx::diagnostics::QXDiagnosticsCatalogueOf(c, {.defaults = &defaults}); }}),
              "finite-real-model-defaults");
    ASSERT_NE(result(run, "finite-real-model-defaults"), nullptr);
    EXPECT_EQ(result(run, "finite-real-model-defaults")->at("pass"), ns::Value(false));
}

// A validator that forgets the rule that layer identities are unique.
bool validIgnoringDuplicates(const ns::Value& document) {
    const ns::Value& layers = document["layers"];
    if (layers.count() == 2 && layers[0]["id"] == layers[1]["id"]) return true;
    return QXValidToolDocument(document);
}

TEST(QXDiagnosticChecks, AToolDocumentRuleLeftOutFailsItsCheckAndTheRunGoesOn) {
    Recorder run(nullptr);
    EXPECT_EQ(runGroups(run, {catalogue,
                              [](Context& c) { qx::diagnostics::QXDiagnosticsToolDocumentsWith(c, &validIgnoringDuplicates); }}),
              "");
    ASSERT_NE(result(run, "tool-document-rejects-duplicate-identity"), nullptr);
    EXPECT_EQ(result(run, "tool-document-rejects-duplicate-identity")->at("pass"), ns::Value(false));
    EXPECT_EQ(result(run, "tool-document-rejects-nonfinite")->at("pass"), ns::Value(true));
    EXPECT_FALSE(run.pass());
}

// A block builder that grades every working curve in itself, as if each had a grade
// of its own.
QXCMRenderBlock withoutBridge(const QXCMSettings& cm) {
    QXCMRenderBlock block = QXCMRender(cm);
    block.grade.gradeTransfer = QXCMRoundedID(cm.workingTransfer);
    block.bridge = 0;
    block.bridgeIn = block.bridgeOut = CSTParams{};
    return block;
}

// A builder that rounds the exposure gain to half precision on its way to the block.
QXCMRenderBlock coarseExposure(const QXCMSettings& cm) {
    QXCMRenderBlock block = QXCMRender(cm);
    block.grade.exposureGain = float(std::ldexp(std::round(std::ldexp(double(block.grade.exposureGain), 9)), -9));
    return block;
}

TEST(QXDiagnosticChecks, APrimaryBasisFaultFailsOnlyItsOwnCheck) {
    struct Case {
        qx::diagnostics::BasisBlockBuilder build;
        const char* failing;
    };
    const Case cases[] = {
        {&QXCMRender, nullptr},
        {&withoutBridge, "unsupported-basis-curve-adapts-through-intermediate"},
        {&coarseExposure, "basis-raw-controls-use-reference-conversion"},
    };
    const char* names[] = {"working-space-shared-by-primary-and-output", "basis-raw-controls-use-reference-conversion",
                           "unsupported-basis-curve-adapts-through-intermediate"};
    for (const Case& c : cases) {
        Recorder run(nullptr);
        EXPECT_EQ(runGroups(run, {[&](Context& context) { qx::diagnostics::QXDiagnosticsPrimaryBasisOf(context, c.build); }}), "");
        for (const char* name : names) {
            const ns::Dictionary* check = result(run, name);
            ASSERT_NE(check, nullptr) << name;
            const bool failing = c.failing && std::string(c.failing) == name;
            EXPECT_EQ(check->at("pass"), ns::Value(!failing)) << name << (c.failing ? c.failing : "");
        }
    }
}

// ---- A planted kernel fault ------------------------------------------------------------

// A lens repair that forgets its warp: the source copied texel for texel, with the
// renderer's bindings.
void qxTestLensWithoutWarp(mtl::texture2d<float, mtl::access::read> source,
                           mtl::texture2d<float, mtl::access::write> destination, const QXUniforms&, const float&,
                           mtl::uint2 gid) {
    destination.write(source.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxTestLensWithoutWarp)

// A kernel of the device entry to swap for another registered function: in the
// entry's kernels, or `managed` in its colour-managed ones. No function: none swapped.
struct PlantedKernel {
    const char* function = nullptr;
    const char* slot = nullptr;
    bool managed = false;
};

// Runs `group` in a new context on the system device (with the run's two tiles when
// `tiles`) and a renderer whose kernel may be planted; a required check that stops
// the group fails the test.
void runOnPlantedRenderer(Recorder& run, bool tiles, PlantedKernel planted,
                          const std::function<void(Context&, QXRenderer&)>& group) {
    const qxtest::TemporaryFolder folder("qx-diagnostic-planted");
    Context context(run, folder.path());
    qx::diagnostics::QXDiagnosticGPU& gpu = context.fixture<qx::diagnostics::QXDiagnosticGPU>();
    gpu.device = mtl::CreateSystemDefaultDevice();
    if (tiles) {
        using Tile = fx::testing::QXDiagnosticTile;
        constexpr std::size_t width = qx::diagnostics::QXDiagnosticGPU::kWidth;
        constexpr std::size_t height = qx::diagnostics::QXDiagnosticGPU::kHeight;
        gpu.source = Tile::create(gpu.device, width, height);
        gpu.destination = Tile::create(gpu.device, width, height);
        ASSERT_TRUE(gpu.source && gpu.destination);
    }
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    QXRenderer renderer;
    renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
    qx::Error error;
    QXDeviceEntryRef entry = renderer.device(gpu.device->registryID(), &error);
    ASSERT_NE(entry, nullptr) << error.localizedDescription;
    if (planted.function) {
        const mtl::Library library({mtl::registeredFunction(planted.function)}, nullptr);
        auto pipeline = gpu.device->newComputePipelineState(library.newFunction(planted.function), &error);
        ASSERT_NE(pipeline, nullptr) << error.localizedDescription;
        (planted.managed ? entry->managedKernels : entry->kernels)[planted.slot] = pipeline;
    }
    try {
        group(context, renderer);
    } catch (const DiagnosticException& stop) {
        const ns::Value& detail = run.results().back().count("error") ? run.results().back().at("error") : ns::Value();
        FAIL() << "stopped at " << stop.reason() << ": " << (detail.isString() ? detail.string() : std::string());
    }
}

// The lens checks on a renderer whose lens kernel may be swapped for another
// registered function before they run.
void runLensChecks(Recorder& run, const char* lensKernel) {
    runOnPlantedRenderer(run, false, {lensKernel, "qxLensRepair", false},
                         [](Context& context, QXRenderer& renderer) {
                             qx::diagnostics::QXDiagnosticsLensWith(context, renderer);
                         });
}

TEST(QXDiagnosticChecks, ALensKernelWithoutItsWarpFailsTheRadialOracle) {
    Recorder intact(nullptr);
    runLensChecks(intact, nullptr);
    EXPECT_TRUE(intact.pass());

    Recorder run(nullptr);
    runLensChecks(run, "qxTestLensWithoutWarp");
    EXPECT_FALSE(run.pass());
    const ns::Dictionary* oracle = result(run, "lens-gpu-matches-independent-inverse-radial-oracle");
    ASSERT_NE(oracle, nullptr);
    EXPECT_EQ(oracle->at("pass"), ns::Value(false));
    EXPECT_GT(oracle->at("maximumError").doubleValue(), 0.003);
    EXPECT_EQ(result(run, "lens-directions-move-source-in-opposite-directions")->at("pass"), ns::Value(false));
    // The neutral render is still a copy, and the export still refuses.
    EXPECT_EQ(result(run, "lens-neutral-is-identity-with-existing-prefix")->at("pass"), ns::Value(true));
    EXPECT_EQ(result(run, "lens-spatial-correction-is-refused-by-cube-export")->at("pass"), ns::Value(true));
}

// ---- A planted colour-space fault --------------------------------------------------------

// A colour-space transform that detours through display-referred Rec.709: the
// colour meets linear Rec.709 held to 0..1 on its way to the target, so scene
// highlights clip.
void qxTestCSTThroughDisplay709(mtl::pixels<mtl::access::read> src, mtl::pixels<mtl::access::write> dst,
                                const CSTParams& params, mtl::RowSpan span) {
    const qx::primary::CSTPlan in =
        qx::primary::makeCSTPlan(CSTParams{params.sourceGamut, params.sourceTransfer, 22, 20, 0});
    const qx::primary::CSTPlan out =
        qx::primary::makeCSTPlan(CSTParams{22, 20, params.targetGamut, params.targetTransfer, params.displayFlags});
    mtl::rows::forEachBlock(span, [&](mtl::uint x, mtl::uint n) {
        mtl::rows::Pixels8 p = src.load(x, span.y, n);
        const mtl::rows::f32x8 one = mtl::rows::f32x8{} + 1.0f, alpha = p.a > 0.0f ? p.a : one;
        for (mtl::rows::f32x8* c : {&p.r, &p.g, &p.b}) *c = *c / alpha;
        qx::primary::applyCST(in, p.r, p.g, p.b);
        for (mtl::rows::f32x8* c : {&p.r, &p.g, &p.b}) mtl::rows::saturate(*c);
        qx::primary::applyCST(out, p.r, p.g, p.b);
        for (mtl::rows::f32x8* c : {&p.r, &p.g, &p.b}) *c = *c * alpha;
        dst.store(p, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxTestCSTThroughDisplay709)

// The primary and unified path checks with the primary family's colour-space
// kernel swapped for another registered function (none: the renderer's own).
void runPrimaryChecks(Recorder& run, const char* cstKernel) {
    runOnPlantedRenderer(run, true, {cstKernel, "qxPrimaryCST", true}, [](Context& context, QXRenderer& renderer) {
        qx::diagnostics::QXDiagnosticsPrimaryPathsWith(context, renderer);
    });
}

TEST(QXDiagnosticChecks, AColourSpaceTransformThroughDisplay709FailsTheWorkingDomainReference) {
    Recorder intact(nullptr);
    runPrimaryChecks(intact, nullptr);
    EXPECT_TRUE(intact.pass());

    Recorder run(nullptr);
    runPrimaryChecks(run, "qxTestCSTThroughDisplay709");
    EXPECT_FALSE(run.pass());
    const ns::Dictionary* direct = result(run, "primary-input-goes-directly-to-DWG-DI-not-709");
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->at("pass"), ns::Value(false));
    EXPECT_GT(direct->at("maxAbsoluteError").doubleValue(), 0.003);
    EXPECT_EQ(result(run, "primary-ACEScct-is-selectable-not-forced")->at("pass"), ns::Value(false));
    // The renders themselves still succeed, and the state checks hold.
    EXPECT_EQ(result(run, "primary-main-input-grade-output-render")->at("pass"), ns::Value(true));
    EXPECT_EQ(result(run, "primary-v3-secure-state-roundtrip")->at("pass"), ns::Value(true));
}

}  // namespace
