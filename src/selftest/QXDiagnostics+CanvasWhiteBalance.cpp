// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the viewer's white-balance pick: a pick whose frame the host
// no longer shows writes nothing, and a pick at the shown frame writes the solver's
// temperature and tint as one undoable gesture.
#include <cmath>
#include <map>

#include "effect/QXColorTables.h"
#include "effect/QXParameters.h"
#include "foundation/NSNotificationCenter.h"
#include "selftest/QXDiagnosticEffect.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

namespace {

const QXSampledColor kPickColor{0.82, 0.64, 0.52, 1};

// Posts the pick for a host time as the viewer's sampler does, then pumps the main
// run loop for 0.06 s in steps of 0.002 s.
void pickCanvasWhiteBalance(QXDiagnosticEffect& fixture, const ns::Time& time) {
    ns::NotificationCenter::defaultCenter().post(
        QXWhiteBalanceColor, &fixture.canvas,
        ns::Value(ns::Dictionary{{"time", time.dictionary()}, {"color", QXColorValue(kPickColor)}}));
    Context::pause(0.06, 0.002);
}

}  // namespace

void QXDiagnosticsCanvasWhiteBalance(Context& context) {
    std::unique_ptr<QXDiagnosticEffect> fixture = QXDiagnosticEffect::make(0.1);
    const bool ready = fixture->effect != nullptr;

    std::map<fx::ParameterID, double> before;
    std::int32_t undoBefore = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(fixture->host.lock);
        before = fixture->host.values;
        undoBefore = fixture->host.undoStarts;
    }
    if (ready) pickCanvasWhiteBalance(*fixture, ns::Time::make(1, 24));
    bool unchanged = false;
    {
        std::lock_guard<std::recursive_mutex> hold(fixture->host.lock);
        unchanged = fixture->host.values == before && fixture->host.undoStarts == undoBefore;
    }
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.holds("unchanged", unchanged);
        context.record("canvas-white-balance-cannot-write-after-the-playhead-moves", held, compared.details());
    }

    float temperature = 0;
    float tint = 0;
    const bool solved = QXColorTables::neutralizeColor(
        {float(kPickColor.red), float(kPickColor.green), float(kPickColor.blue)}, &temperature, &tint);
    if (ready) pickCanvasWhiteBalance(*fixture, ns::Time::zero());
    QXUniforms record;
    QXReadUniforms(&fixture->host, ns::Time::zero(), &record);
    std::int32_t undoStarts = 0;
    std::int32_t undoEnds = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(fixture->host.lock);
        undoStarts = fixture->host.undoStarts;
        undoEnds = fixture->host.undoEnds;
    }
    const bool written = std::fabs(record.temperature - temperature) <= 1e-4 && std::fabs(record.tint - tint) <= 1e-4;
    const bool oneUndo = undoStarts == undoBefore + 1 && undoEnds == undoStarts;
    context.record("canvas-white-balance-uses-existing-solver-and-one-undo", ready && solved && written && oneUndo,
                   {{"temperature", ns::Value(double(record.temperature))},
                    {"tint", ns::Value(double(record.tint))},
                    {"expectedTemperature", ns::Value(double(temperature))},
                    {"expectedTint", ns::Value(double(tint))},
                    {"undoGroups", ns::Value(undoStarts - undoBefore)}});
}

}  // namespace qx::diagnostics
