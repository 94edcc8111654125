// SPDX-License-Identifier: Apache-2.0
// Self-test check that a burst of parameter changes reaches the views as one
// deferred model change: nothing is posted while the host is still calling, one
// post once the main queue has run, and the effect's own inspector refreshes once.
#include "effect/QXModel.h"
#include "foundation/NSNotificationCenter.h"
#include "inspector/QXInspector.h"
#include "selftest/QXDiagnosticEffect.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

void QXDiagnosticsParameterBurst(Context& context) {
    std::unique_ptr<QXDiagnosticEffect> fixture = QXDiagnosticEffect::make(0.1);
    int count = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(
        center, center.addObserver(QXModelChanged, &fixture->canvas, [&count](const ns::Notification&) { ++count; }));
    int afterBurst = -1;
    std::int64_t refreshesAfterBurst = -1, refreshesAfterWait = -1;
    if (fixture->effect) {
        // The view the host shows for parameter 9000.
        const std::shared_ptr<ns::View> view = fixture->effect->createViewForParameterID(QXInspectorParameterID);
        auto* inspector = dynamic_cast<QXInspector*>(view.get());
        Context::pause(0.05, 0.005);
        const std::uint64_t before = inspector ? inspector->refreshCount() : 0;
        for (int i = 0; i < 100; ++i) fixture->effect->parameterChanged(2003, ns::Time::zero(), nullptr);
        afterBurst = count;
        if (inspector) refreshesAfterBurst = static_cast<std::int64_t>(inspector->refreshCount() - before);
        Context::pause(0.1, 0.005);
        if (inspector) refreshesAfterWait = static_cast<std::int64_t>(inspector->refreshCount() - before);
    }
    observer.reset();
    context.record("inspector-parameter-burst-coalesces-to-one-deferred-refresh",
                   afterBurst == 0 && count == 1 && refreshesAfterBurst == 0 && refreshesAfterWait == 1,
                   {{"afterBurst", ns::Value(afterBurst)},
                    {"afterWait", ns::Value(count)},
                    {"inspectorRefreshesAfterBurst", ns::Value(refreshesAfterBurst)},
                    {"inspectorRefreshesAfterWait", ns::Value(refreshesAfterWait)}});
}

}  // namespace qx::diagnostics
