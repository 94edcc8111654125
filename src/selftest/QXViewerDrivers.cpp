// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXViewerDrivers.h"

#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

// Stands in for the user's mouse on the viewer controls. A panel drag goes straight to the panel's
// events, while a rail click passes through the target's hit test first; the lookups find areas to
// aim at. After a drag the host's state is read through the probe and published, and the panel is
// prepared last.
void viewerRunLoopWait() { Context::pause(0.06, 0.002); }

void QXViewerPanelDriver::dragViewerPanel(ns::Point from, ns::Point to) const {
    panel->event(QXViewerEvent::MouseDown, from, probe->currentTime());
    panel->event(QXViewerEvent::MouseDragged, to, probe->currentTime());
    viewerRunLoopWait();
    panel->event(QXViewerEvent::MouseUp, to, probe->currentTime());
    viewerRunLoopWait();
    // The uniforms first: the bridge attaches assets only to a snapshot of their time.
    const ns::Time time = probe->currentTime();
    QXUniforms record;
    QXReadUniforms(probe, time, &record);
    bridge->publishUniforms(&record, QXReadTools(probe, time).document(), time);
    bridge->publishAssets(QXReadAssets(probe, time), time);
    panel->prepare({1280, 720}, 1, time);
}

void clickRailPart(const QXViewerControls& rail, QXRailClickTarget& target, std::int64_t part) {
    const QXViewerRailArea* area = nullptr;
    for (const QXViewerRailArea& a : rail.areas()) {
        if (a.part == part) {
            area = &a;
            break;
        }
    }
    // Calling an empty std::function would throw, so a target lacking one of the three gets no
    // event at all.
    if (!area || !target.hitTest || !target.mouseDown || !target.mouseUp) return;
    const double x = area->rect.midX();
    // The rail is laid out from the top down and the target counts upward: with height 400 a
    // midpoint at 30 is sent as y 370.
    const double y = target.height - area->rect.midY();
    const std::int64_t active = target.hitTest(x, y, ns::Time::zero());
    target.mouseDown(x, y, active, &target.forceUpdate, ns::Time::zero());
    target.mouseUp(x, y, active, &target.forceUpdate, ns::Time::zero());
}

const QXViewerRailArea* findArea(const QXViewerControls& rail, const std::string& kind, const std::string& key) {
    for (const QXViewerRailArea& a : rail.areas()) {
        if (a.kind == kind && (key.empty() || a.toolType == key)) return &a;
    }
    return nullptr;
}

const QXViewerPanelArea* findArea(const QXViewerParameterPanel& panel, const std::string& kind,
                                  const std::string& key) {
    for (const QXViewerPanelArea& a : panel.areas()) {
        if (a.kind != kind) continue;
        // The descriptor may be null, so it is tested before its key is read; such an area can
        // still match by its node.
        if (key.empty() || (a.descriptor && a.descriptor->key == key) || a.nodeID == key) return &a;
    }
    return nullptr;
}

}  // namespace qx::diagnostics
