// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the rule by which the scopes pick the frame they show: a host
// time on the clip's exclusive end shows the last visible frame; every other time,
// and every time without a valid positive frame duration, stays as asked.
#include "foundation/NSTime.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXScopeReference.h"

namespace qx::diagnostics {

namespace {

ns::Time t(std::int64_t value, std::int32_t timescale) { return ns::Time::make(value, timescale); }

// A time's value and timescale for a check's details.
ns::Value rational(const ns::Time& time) {
    return ns::Value(ns::Array{ns::Value(static_cast<long long>(time.value)), ns::Value(time.timescale)});
}

bool shows(const ns::Time& time, const ns::Time& start, const ns::Time& frameDuration, const ns::Time& expected) {
    const ns::Time shown = QXScopeDisplayTime(time, start, t(100, 25), frameDuration);
    const bool held = ns::compare(shown, expected) == 0;
    noteComparison("displayTime", held,
                   {{"asked", rational(time)}, {"shown", rational(shown)}, {"expected", rational(expected)}});
    return held;
}

}  // namespace

void QXDiagnosticsScopeTiming(Context& context) {
    const ns::Time zero = ns::Time::zero();
    const ns::Time frame = t(1, 25);
    // 4/1 and 100/25 are the same instant on different timescales.
    context.record("scope-exclusive-clip-end-aligns-to-last-visible-frame", shows(t(4, 1), zero, frame, t(99, 25)));
    context.record("scope-interior-time-is-never-replaced-by-previous-frame", shows(t(50, 25), zero, frame, t(50, 25)));
    context.record("scope-after-end-is-not-silently-clamped", shows(t(101, 25), zero, frame, t(101, 25)));
    {
        Comparisons compared;
        const bool held = compared.holds("shows(t(4, 1), zero, ns::Time::invalid(), t(4, 1))",
                                         shows(t(4, 1), zero, ns::Time::invalid(), t(4, 1))) &&
                          compared.holds("shows(t(4, 1), zero, zero, t(4, 1))", shows(t(4, 1), zero, zero, t(4, 1)));
        context.record("scope-end-alignment-requires-valid-positive-host-frame", held, compared.details());
    }
    // A clip that starts at 2 s in its source ends at 6 s; its last frame starts at 149/25 s.
    context.record("scope-trimmed-input-end-preserves-native-time-origin", shows(t(6, 1), t(2, 1), frame, t(149, 25)));
}

}  // namespace qx::diagnostics
