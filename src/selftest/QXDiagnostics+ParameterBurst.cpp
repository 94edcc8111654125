// SPDX-License-Identifier: Apache-2.0
// Self-test check that a burst of parameter changes reaches the views as one
// deferred model change: nothing is posted while the host is still calling, one
// post once the main queue has run.
#include "effect/QXModel.h"
#include "foundation/NSNotificationCenter.h"
#include "selftest/QXDiagnosticEffect.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

void QXDiagnosticsParameterBurst(Context& context) {
    std::unique_ptr<QXDiagnosticEffect> fixture = QXDiagnosticEffect::make(0.1);
    int count = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(
        center, center.addObserver(QXModelChanged, &fixture->canvas, [&count](const ns::Notification&) { ++count; }));
    int afterBurst = -1;
    if (fixture->effect) {
        for (int i = 0; i < 100; ++i) fixture->effect->parameterChanged(2003, ns::Time::zero(), nullptr);
        afterBurst = count;
        Context::pause(0.1, 0.005);
    }
    observer.reset();
    context.record("inspector-parameter-burst-coalesces-to-one-deferred-refresh", afterBurst == 0 && count == 1,
                   {{"afterBurst", ns::Value(afterBurst)}, {"afterWait", ns::Value(count)}});
}

}  // namespace qx::diagnostics
