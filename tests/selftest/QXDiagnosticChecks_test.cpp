// SPDX-License-Identifier: Apache-2.0
// Faults planted in the subject of a check group fail the matching self-test check
// with its details, and a required check stops the group there. A kernel fault is a
// registered function put in place of one of the renderer's kernels.
#include "selftest/QXDiagnosticChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QXTestSupport.h"
#include "effect/QXToolState.h"
#include "effect/QXColorTables.h"
#include "foundation/NSFileManager.h"
#include "metal/MTLDevice.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "renderer/QXPrimaryMath.h"
#include "renderer/QXRenderer.h"
#include "renderer/kernels/QXFilmMath.h"
#include "renderer/kernels/QXMaskWeights.h"
#include "selftest/QXDiagnosticFrames.h"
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

// ---- Planted kernel faults -----------------------------------------------------------

// A lens repair that forgets its warp: the source copied texel for texel, with the
// renderer's bindings.
void qxTestLensWithoutWarp(mtl::texture2d<float, mtl::access::read> source,
                           mtl::texture2d<float, mtl::access::write> destination, const QXUniforms&, const float&,
                           mtl::uint2 gid) {
    destination.write(source.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxTestLensWithoutWarp)

// A mask blend that reads its masks upside down: each pixel takes one minus its
// weight, so a region mask grades everything but its region.
void qxTestToolBlendInverted(mtl::pixels<mtl::access::read> before, mtl::pixels<mtl::access::read> after,
                             mtl::pixels<mtl::access::write> output, const QXToolMaskEntry* masks,
                             const QXMaskHeader& header, const mtl::ArgumentTable& table, mtl::RowSpan span) {
    using namespace qx::maskweights;
    const std::size_t count = std::min<std::size_t>(header.count, table.buffers[0].length / sizeof(QXToolMaskEntry));
    const MaskWeights weights(masks, count, header, output.get_width(), output.get_height(), span.y);
    mtl::rows::forEachBlock(span, [&](mtl::uint x, mtl::uint n) {
        const mtl::rows::Pixels8 b = before.load(x, span.y, n), a = after.load(x, span.y, n);
        StageColours colours{{&b, &b, &a}, {}};
        mtl::rows::f32x8 w;
        weights.weigh(x, colours, w);
        mtl::rows::Pixels8 out;
        mixByWeight<true>(b, a, 1.0f - w, out);
        output.store(out, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxTestToolBlendInverted)

// Grain hashed on the texture's own rows, the `flip` binding ignored: a bottom-up
// tile gets the noise of the rows it stores rather than of the rows it shows.
void qxTestFilmNoiseInTextureRows(mtl::pixels<mtl::access::write> output, const std::uint32_t& key,
                                  const std::uint32_t&, mtl::RowSpan span) {
    const qxfilm::u32x8 lanes = {0, 1, 2, 3, 4, 5, 6, 7};
    mtl::rows::forEachBlock(span, [&](mtl::uint x, mtl::uint n) {
        qxfilm::u32x8 counter;
        qxfilm::noiseCounter(lanes + x, qxfilm::u32x8{} + span.y, key, counter);
        mtl::rows::f32x8 g[4];
        qxfilm::gaussians(counter, g);
        output.store(mtl::rows::Pixels8{g[0], g[1], g[2], g[3]}, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxTestFilmNoiseInTextureRows)

// The renderer a group under test renders with, found in (or made into) its context.
using Subject = QXRenderer& (*)(Context&);

// The suite's group of that name.
const Group& suiteGroup(std::string_view name) {
    for (const qx::diagnostics::Group& group : qx::diagnostics::defaultGroups())
        if (name == group.name) return group.run;
    throw std::out_of_range("no check group " + std::string(name));
}

// Runs the Metal group, which makes the GPU fixture every render group shares, then
// `group` with the kernel `kernel` of the renderer `subject` gives replaced by the
// registered function `replacement` (the renderer left intact when it is null). The
// renderer's device entry is built first so the planted pipeline is the one its
// passes find in the kernel table. Fails the test when a required check stops the run.
void runPlanted(Recorder& run, const Group& group, Subject subject, const char* kernel, const char* replacement,
                bool managed = false) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    const std::string stopped = runGroups(run, {suiteGroup("Metal"), [&](Context& context) {
        const auto& device = context.fixture<qx::diagnostics::QXDiagnosticGPU>().device;
        QXRenderer& renderer = subject(context);
        qx::Error error;
        QXDeviceEntryRef entry = renderer.device(device->registryID(), &error);
        ASSERT_NE(entry, nullptr) << error.localizedDescription;
        if (replacement) {
            const mtl::Library planted({mtl::registeredFunction(replacement)}, nullptr);
            auto pipeline = device->newComputePipelineState(planted.newFunction(replacement), &error);
            ASSERT_NE(pipeline, nullptr) << error.localizedDescription;
            // The colour-managed kernels are built on first use, which keeps a planted one.
            auto& kernels = managed ? entry->managedKernels : entry->kernels;
            ASSERT_TRUE(managed || kernels.count(kernel)) << kernel;
            kernels[kernel] = pipeline;
        }
        group(context);
    }});
    EXPECT_EQ(stopped, "") << (run.results().empty() ? ns::Value() : run.results().back().at("error")).string();
}

// The lens checks run on a renderer of their own.
struct LensRenderer {
    QXRenderer renderer;
};
QXRenderer& lensRenderer(Context& context) { return context.fixture<LensRenderer>().renderer; }
void lensChecks(Context& context) { qx::diagnostics::QXDiagnosticsLensWith(context, lensRenderer(context)); }

// The film groups render on the film fixture's renderer, made here before they ask.
QXRenderer& filmRenderer(Context& context) {
    qx::diagnostics::FilmFixture& film = context.fixture<qx::diagnostics::FilmFixture>();
    if (!film.renderer) film.renderer = std::make_unique<QXRenderer>();
    return *film.renderer;
}

// The other groups render on the GPU fixture's main renderer.
QXRenderer& mainRenderer(Context& context) { return *context.fixture<qx::diagnostics::QXDiagnosticGPU>().renderer; }

struct PlantedFault {
    Group group;
    Subject subject;
    const char* kernel;
    const char* replacement;
    // The check the fault fails, and its detail that measures the fault (above `least`).
    const char* failing;
    const char* detail;
    double least;
    // Checks of the group that the fault must leave passing.
    std::vector<const char*> passing;
};

TEST(QXDiagnosticChecks, APlantedKernelFaultFailsItsCheckWithTheMeasuredDetail) {
    const PlantedFault faults[] = {
        {lensChecks, lensRenderer, "qxLensRepair", "qxTestLensWithoutWarp",
         "lens-gpu-matches-independent-inverse-radial-oracle", "maximumError", 0.003,
         {"lens-neutral-is-identity-with-existing-prefix", "lens-spatial-correction-is-refused-by-cube-export"}},
        {suiteGroup("ToolMasks"), mainRenderer, "qxToolBlend", "qxTestToolBlendInverted",
         "primary-mask-blends-cst-only-in-selected-region", "maximumError", 0.003,
         {"mask-type-2-independent-cpu-coverage", "per-tool-mask-affects-only-own-region",
          "disabled-mask-restores-unmasked-tool", "cube-export-refuses-spatial-mask-with-clear-error"}},
        {suiteGroup("FilmStages"), filmRenderer, "qxFilmNoise", "qxTestFilmNoiseInTextureRows",
         "grain-canonical-coordinates-survive-texture-origin", "maxAbsoluteError", 0.0,
         {"film-stage-3-finite-active-alpha", "grain-identical-frozen-frame-is-bit-exact", "grain-frame-changes-noise",
          "film-stage-3-zero-is-exact", "film-stage-3-eye-preserves-old-frame"}},
    };
    for (const PlantedFault& fault : faults) {
        SCOPED_TRACE(fault.replacement);
        Recorder intact(nullptr);
        runPlanted(intact, fault.group, fault.subject, fault.kernel, nullptr);
        EXPECT_TRUE(intact.pass());
        ASSERT_NE(result(intact, fault.failing), nullptr);

        Recorder run(nullptr);
        runPlanted(run, fault.group, fault.subject, fault.kernel, fault.replacement);
        EXPECT_FALSE(run.pass());
        const ns::Dictionary* check = result(run, fault.failing);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(check->at("pass"), ns::Value(false));
        EXPECT_GT(check->at(fault.detail).doubleValue(), fault.least);
        for (const char* name : fault.passing) {
            ASSERT_NE(result(run, name), nullptr) << name;
            EXPECT_EQ(result(run, name)->at("pass"), ns::Value(true)) << name;
        }
    }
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

// The primary and unified path checks run on a renderer of their own.
struct PrimaryRenderer {
    QXRenderer renderer;
};
QXRenderer& primaryRenderer(Context& context) { return context.fixture<PrimaryRenderer>().renderer; }
void primaryChecks(Context& context) {
    qx::diagnostics::QXDiagnosticsPrimaryPathsWith(context, primaryRenderer(context));
}

// Those checks with the primary family's colour-space kernel swapped for another
// registered function (none: the renderer's own).
void runPrimaryChecks(Recorder& run, const char* cstKernel) {
    runPlanted(run, primaryChecks, primaryRenderer, "qxPrimaryCST", cstKernel, true);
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

// ---- A pixel that is not a number -------------------------------------------------------

// The renderer's own frame with one component of one pixel made not a number, in its
// first render only.
class OnePixelNaNRenderer : public QXRenderer {
public:
    explicit OnePixelNaNRenderer(std::size_t channel) : m_channel(channel) {}
    bool renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                      const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                      const ns::Value& colorManagement, std::int64_t hostPrimaries, qx::Error* error) override {
        const bool rendered = QXRenderer::renderSource(source, destination, uniforms, paths, spider, tools,
                                                       colorManagement, hostPrimaries, error);
        if (rendered && !m_planted) {
            m_planted = true;
            QXDeviceEntryRef entry = device(destination.deviceRegistryID(), nullptr);
            const auto texture = entry ? destination.metalTextureForDevice(*entry->device) : nullptr;
            if (!texture) return false;
            std::uint16_t pixel[4];
            texture->getBytes(pixel, sizeof pixel, mtl::Region::make2D(20, 10, 1, 1), 0);
            pixel[m_channel] = 0x7E00;  // a half-float NaN
            texture->replaceRegion(mtl::Region::make2D(20, 10, 1, 1), 0, pixel, sizeof pixel);
        }
        return rendered;
    }

private:
    std::size_t m_channel;
    bool m_planted = false;
};

// The level check measures its error only where it is a number: one NaN pixel must
// fail it by itself, in a colour component or in the alpha.
TEST(QXDiagnosticChecks, ANonFinitePixelFailsTheLevelRotationCheck) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    const char* const check = "level-metal-inverse-rotation-and-full-corner-coverage";
    {
        Recorder intact(nullptr);
        QXRenderer renderer;
        EXPECT_EQ(runGroups(intact, {suiteGroup("Metal"), [&](Context& context) {
                                         qx::diagnostics::QXDiagnosticsLevelRotationWith(context, renderer);
                                     }}),
                  "");
        ASSERT_NE(result(intact, check), nullptr);
        EXPECT_EQ(result(intact, check)->at("pass"), ns::Value(true));
        EXPECT_EQ(result(intact, check)->at("nonfinitePixels"), ns::Value(0));
    }
    for (const std::size_t channel : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(channel);
        Recorder run(nullptr);
        OnePixelNaNRenderer renderer(channel);
        EXPECT_EQ(runGroups(run, {suiteGroup("Metal"), [&](Context& context) {
                                      qx::diagnostics::QXDiagnosticsLevelRotationWith(context, renderer);
                                  }}),
                  "");
        const ns::Dictionary* verdict = result(run, check);
        ASSERT_NE(verdict, nullptr);
        EXPECT_EQ(verdict->at("pass"), ns::Value(false));
        EXPECT_EQ(verdict->at("nonfinitePixels"), ns::Value(1));
        // The other pixels still measure as the intact render does.
        EXPECT_LT(verdict->at("maximumError").doubleValue(), 0.002);
        EXPECT_EQ(verdict->at("minimumAlpha"), ns::Value(1.0));
    }
}

// The histogram checks judge the CPU reference the canvas histogram is held to; on
// the reference itself all five pass.
TEST(QXDiagnosticChecks, TheHistogramChecksPassOnTheReference) {
    Recorder run(nullptr);
    EXPECT_EQ(runGroups(run, {suiteGroup("Histogram")}), "");
    EXPECT_EQ(run.results().size(), 5u);
    EXPECT_TRUE(run.pass());
}

}  // namespace

namespace {

// The viewer bridge's gestures against the in-memory hosts: all 34 checks pass.
TEST(QXDiagnosticChecks, TheViewerBridgeChecksPass) {
    Recorder run(nullptr);
    EXPECT_EQ(runGroups(run, {suiteGroup("ViewerBridge")}), "");
    EXPECT_EQ(run.results().size(), 34u);
    for (const ns::Dictionary& result : run.results()) {
        EXPECT_TRUE(result.at("pass").boolValue()) << result.at("name").string() << " " << ns::Value(result).description();
    }
}

}  // namespace
