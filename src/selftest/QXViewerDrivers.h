// SPDX-License-Identifier: Apache-2.0
// Gesture drivers of the viewer checks: they press, drag and release on the in-viewer
// rail and its parameter panels the way the on-screen control forwards the host's
// mouse events, and republish the host's state as the effect's render path would.
// None of them records a check; the callers read back what they leave behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "appkit/NSGeometry.h"
#include "foundation/NSTime.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "viewer/QXViewerControls.h"
#include "plugin/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterPanel.h"

namespace qx::diagnostics {

// Runs the main run loop for 0.06 s in steps of 0.002 s.
void viewerRunLoopWait();

// Bound once to the panel, the probe whose current time is read at every call, and
// the bridge the host's state is published to.
struct QXViewerPanelDriver {
    QXViewerParameterPanel*& panel;
    fx::testing::QXToolCanvasProbe*& probe;
    QXViewerParameterBridge*& bridge;

    // Press at `from`, one drag step and the release at `to` (a run-loop wait after
    // each of the last two), then the uniforms, the tool document and the assets read
    // from the probe at its time are published and the panel is prepared for
    // 1280 x 720 points at scale 1.
    void dragViewerPanel(ns::Point from, ns::Point to) const;
};

// The on-screen control's host entry points, in the host's coordinates (origin at the
// bottom left, y up) over a canvas `height` points high.
struct QXRailClickTarget {
    std::function<std::int64_t(double x, double y, const ns::Time& time)> hitTest;
    std::function<void(double x, double y, std::int64_t activePart, bool* forceUpdate, const ns::Time& time)>
        mouseDown;
    std::function<void(double x, double y, std::int64_t activePart, bool* forceUpdate, const ns::Time& time)> mouseUp;
    double height = 400;
    bool forceUpdate = false;
};

// Clicks the first rail area of that part, as the rail last laid it out, through the
// control's hit test, press and release at time zero; the press and release carry
// the part the hit test reported. Nothing is sent when the rail has no such area.
void clickRailPart(const QXViewerControls& rail, QXRailClickTarget& target, std::int64_t part);

// The first area of the kind (and, when given, whose descriptor key, tool type or
// node is `key`), or null.
const QXViewerRailArea* findArea(const QXViewerControls& rail, const std::string& kind, const std::string& key = {});
const QXViewerPanelArea* findArea(const QXViewerParameterPanel& panel, const std::string& kind,
                                  const std::string& key = {});

}  // namespace qx::diagnostics
