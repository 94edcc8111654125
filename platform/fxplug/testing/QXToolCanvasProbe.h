// SPDX-License-Identifier: Apache-2.0
// QXToolCanvasProbe: the tracking probe plus the on-screen-control host and the
// clip's input timing. Object space maps onto a 560 × 315 image placed at (40, 55)
// of the canvas, whatever spaces are asked for.
#pragma once

#include "fxplug/testing/QXToolTrackingProbe.h"

namespace fx::testing {

class QXToolCanvasProbe : public QXToolTrackingProbe, public OnScreenControlAPI_v4 {
public:
    using QXToolTrackingProbe::QXToolTrackingProbe;

    // Itself for the on-screen-control host; otherwise as the tracking probe.
    HostAPI* apiForProtocol(std::string_view protocolName) override;

    // Zero, 4 s and 1/25 s while `boundaryTiming` is on; the invalid time otherwise.
    std::optional<ns::Time> startTimeOfInputToFilter() override;
    std::optional<ns::Time> durationTimeOfInputToFilter() override;
    std::optional<ns::Time> frameDuration() override;

    // x' = 560 x + 40, y' = 315 y + 55.
    bool convertPointFromSpace(DrawingCoordinates fromSpace, double fromX, double fromY,
                               DrawingCoordinates toSpace, double* toX, double* toY) override;
    std::optional<double> backingScaleFactor() override;
    void setCursor(const ns::Cursor* cursor) override;

    bool boundaryTiming = false;
    // What `backingScaleFactor` answers (a Retina viewer: 2).
    double backingScale = 1.0;
};

}  // namespace fx::testing
