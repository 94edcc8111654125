// SPDX-License-Identifier: Apache-2.0
// Self-test checks of base-module deletion that need no inspector or renderer: a
// parameter reset that cannot query keyframes leaves the author's values alone, and
// the document's list of removed base modules refuses duplicates and unknown names.
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSValuePath.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

void QXDiagnosticsDeletedTools(Context& context) {
    const ns::Time zero = ns::Time::zero();
    {
        fx::testing::QXDiagnosticManager host;
        QXCreateParameters(&host, nullptr);
        host.keyframeQueryFailure = true;
        auto* setting = host.api<fx::ParameterSettingAPI_v6>();
        auto* retrieval = host.api<fx::ParameterRetrievalAPI_v6>();
        setting->setFloatValue(2, QXFirstUniformParameterID, zero);
        qx::Error error;
        const bool reset = QXResetToolParameters(&host, QXBaseToolDescriptors("base"), zero, &error);
        const bool errorGiven = !error.domain.empty();
        double exposure = 0;
        const bool read = retrieval->getFloatValue(&exposure, QXFirstUniformParameterID, zero);
        context.record("keyframe-query-failure-leaves-author-parameters-unchanged",
                       !reset && errorGiven && read && exposure == 2);
    }
    const ns::Value initial = QXInitialToolDocument();
    context.record("removed-base-document-rejects-duplicates",
                   !QXValidToolDocument(ns::replacingValue(
                       initial, {"removedBase"}, ns::Value(ns::Array{ns::Value("hsl"), ns::Value("hsl")}))));
    context.record("removed-base-document-rejects-unknown-modules",
                   !QXValidToolDocument(
                       ns::replacingValue(initial, {"removedBase"}, ns::Value(ns::Array{ns::Value("unknown")}))));
}

}  // namespace qx::diagnostics
