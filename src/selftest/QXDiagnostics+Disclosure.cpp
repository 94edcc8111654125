// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the inspector token the host stores for the effect: it
// survives secure archiving, and a token of the first model schema keeps the legacy
// input and black-and-white behaviour of such projects. Then the primary basis: the
// colour-management block built from the settings shares one working space between
// the primary and the output stage, turns the raw controls into the terms the
// kernels use, and grades through the intermediate curve where the working curve
// has no grade of its own.
#include <cmath>
#include <optional>

#include "effect/QXCustomValues.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXUniforms.h"
#include "foundation/NSPropertyList.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "renderer/QXCMRender.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

// Both token checks share one host, and their order matters: the first reads the token that
// QXCreateParameters stored, the second replaces it with a legacy one. The basis checks that
// follow use no host and work on settings alone.
void QXDiagnosticsDisclosure(Context& context) {
    const ns::Time zero = ns::Time::zero();
    fx::testing::QXDiagnosticManager host;
    QXCreateParameters(&host, nullptr);

    {
        qx::Error error;
        const ns::Value stored = host.custom[QXInspectorParameterID];
        const std::optional<QXInspectorToken> token = QXInspectorToken::unarchive(stored, &error);
        std::optional<QXInspectorToken> restored;
        if (token) {
            // Each step runs only if the one before it gave a result. A failure anywhere leaves
            // restored empty, so the record fails and carries the error text.
            if (const auto bytes = ns::writePropertyList(token->archive(), ns::PropertyListFormat::Binary, &error)) {
                if (const auto read = ns::readPropertyList(*bytes, &error))
                    restored = QXInspectorToken::unarchive(*read, &error);
            }
        }
        context.record("secure-disclosure-archive-roundtrip", token && restored && *restored == *token,
                       {{"error", ns::Value(errorText(error))}});
    }
    {
        QXInspectorToken legacy;
        legacy.setSchema(1);
        // The archive is placed in the host because QXReadUniforms is given only the host and has
        // to find the schema there.
        host.custom[QXInspectorParameterID] = legacy.archive();
        QXUniforms record{};
        QXReadUniforms(&host, zero, &record);
        {
            Comparisons compared;
            // Both fields are compared exactly: a schema 1 token must give -1 for configured and a
            // full black-and-white mix of 1.
            const bool held = compared.same("record.cm.configured == -1.0f", record.cm.configured, -1.0f) &&
                              compared.same("record.cm.blackWhiteMix == 1.0f", record.cm.blackWhiteMix, 1.0f);
            context.record("legacy-inspector-retains-input-and-blackwhite-behavior", held, compared.details());
        }
    }
    // The block builder is passed in as a function, so the same checks can be run on any builder
    // with this signature.
    QXDiagnosticsPrimaryBasisOf(context, &QXCMRender);
}

namespace {

// The raw controls of the reference-conversion checks; every other member keeps
// its default.
QXCMSettings rawControls(const QXCMSettings& defaults) {
    // Works on a copy, so the caller's defaults stay as they are. Positive and negative controls
    // are mixed, which makes a lost or swapped sign show up in the derived terms.
    QXCMSettings cm = defaults;
    cm.exposure = 1.25f;
    cm.balanceStrength = 0.3f;
    cm.contrast = 0.4f;
    cm.hiContrast = -0.2f;
    cm.shadowContrast = 0.3f;
    cm.midtones = 0.6f;
    cm.shadows = -0.4f;
    cm.black = 0.2f;
    return cm;
}

// Strict: a derived term exactly at its tolerance fails.
bool within(float derived, double reference, double tolerance) {
    // The float is widened before the subtraction, so the reference keeps its double precision. A
    // NaN compares false and therefore fails.
    return std::fabs(double(derived) - reference) < tolerance;
}

}  // namespace

void QXDiagnosticsPrimaryBasisOf(Context& context, BasisBlockBuilder build) {
    QXUniforms defaults{};
    QXDefaultUniforms(&defaults);
    {
        // Uses the default settings. The space the input stage converts to must be the one the
        // output stage converts from, in both gamut and transfer; otherwise the output would
        // misread what the primary hands on.
        const QXCMRenderBlock b = build(defaults.cm);
        {
            Comparisons compared;
            const bool held = compared.same("b.input.targetGamut == b.output.sourceGamut",
                                            b.input.targetGamut, b.output.sourceGamut) &&
                              compared.same("b.input.targetTransfer == b.output.sourceTransfer",
                                            b.input.targetTransfer, b.output.sourceTransfer) &&
                              compared.same("b.grade.gradeTransfer == QXCMBridgeTransfer",
                                            b.grade.gradeTransfer, QXCMBridgeTransfer);
            context.record("working-space-shared-by-primary-and-output", held, compared.details());
        }
    }
    // Shared by the next two checks; the second changes only the working transfer and keeps these
    // raw controls.
    QXCMSettings cm = rawControls(defaults.cm);
    {
        const QXCMRenderBlock b = build(cm);
        {
            Comparisons compared;
            // Exposure 1.25 becomes 2 to the power 1.25, or 2.3784142, and contrast 0.4 becomes 2
            // to the power 0.4, or 1.319508. The other expected terms are multiples of their
            // controls: balance 0.3 gives 0.36, shadows -0.4 give -0.6, black 0.2 gives 0.9,
            // highlight contrast -0.2 gives -0.4. Shadow contrast changes sign, from 0.3 to -0.39.
            // Midtones, 0.6 to 0.1998, have the wider tolerance of 1e-5.
            const bool held = compared.holds("within(b.grade.exposureGain, 2.3784142, 1e-6)",
                                             within(b.grade.exposureGain, 2.3784142, 1e-6)) &&
                              compared.holds("within(b.grade.contrastGain, 1.319508, 1e-6)",
                                             within(b.grade.contrastGain, 1.319508, 1e-6)) &&
                              compared.holds("within(b.grade.balanceTerm, 0.36, 1e-6)",
                                             within(b.grade.balanceTerm, 0.36, 1e-6)) &&
                              compared.holds("within(b.grade.midtones, 0.1998, 1e-5)",
                                             within(b.grade.midtones, 0.1998, 1e-5)) &&
                              compared.holds("within(b.grade.shadows, -0.6, 1e-6)",
                                             within(b.grade.shadows, -0.6, 1e-6)) &&
                              compared.holds("within(b.grade.black, 0.9, 1e-6)", within(b.grade.black, 0.9, 1e-6)) &&
                              compared.holds("within(b.grade.shadowContrast, -0.39, 1e-6)",
                                             within(b.grade.shadowContrast, -0.39, 1e-6)) &&
                              compared.holds("within(b.grade.hiContrast, -0.4, 1e-6)",
                                             within(b.grade.hiContrast, -0.4, 1e-6));
            context.record("basis-raw-controls-use-reference-conversion", held, compared.details());
        }
    }
    {
        constexpr std::int32_t unsupported = 30;  // "GoPro GP-Log2 (Official, 0 EV)"
        // The settings hold the transfer as a float while the block holds it as an integer; 30 is
        // exact in both, so the comparisons below can be exact.
        cm.workingTransfer = float(unsupported);
        const QXCMRenderBlock b = build(cm);
        {
            Comparisons compared;
            // The default settings grade through the intermediate curve too, so that alone proves
            // little. The bridge flag and the two ends show the detour: from curve 30 into the
            // intermediate curve for the grade, then back to curve 30.
            const bool held = compared.same("b.grade.gradeTransfer == QXCMBridgeTransfer",
                                            b.grade.gradeTransfer, QXCMBridgeTransfer) &&
                              compared.differ("(b.bridge & QXCMRenderBridge) != 0", (b.bridge & QXCMRenderBridge), 0) &&
                              compared.same("b.bridgeIn.sourceTransfer == unsupported",
                                            b.bridgeIn.sourceTransfer, unsupported) &&
                              compared.same("b.bridgeOut.targetTransfer == unsupported",
                                            b.bridgeOut.targetTransfer, unsupported);
            context.record("unsupported-basis-curve-adapts-through-intermediate", held, compared.details());
        }
    }
}

}  // namespace qx::diagnostics
