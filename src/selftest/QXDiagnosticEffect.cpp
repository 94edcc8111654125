// SPDX-License-Identifier: Apache-2.0
// The effect fixture of the viewer-side check groups.
#include "selftest/QXDiagnosticEffect.h"

#include "effect/QXParameters.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

// Creates the parameters, then the effect on the canvas, and moves the effect into the fixture
// only at the end, so a failed stage returns a non-null fixture whose effect is null, without the
// wait.
std::unique_ptr<QXDiagnosticEffect> QXDiagnosticEffect::make(double wait) {
    auto fixture = std::make_unique<QXDiagnosticEffect>();
    if (!QXCreateParameters(&fixture->host, nullptr)) return fixture;
    auto effect = std::make_unique<QXPlugIn>(&fixture->canvas);
    effect->scheduleToolCanvasRegistration();
    ns::Bytes state;
    if (!effect->pluginState(&state, ns::Time::zero(), 0, nullptr)) return fixture;
    Context::pause(wait, 0.005);
    fixture->effect = std::move(effect);
    return fixture;
}

}  // namespace qx::diagnostics
