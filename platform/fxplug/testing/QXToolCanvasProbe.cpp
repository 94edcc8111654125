// SPDX-License-Identifier: Apache-2.0
// The fake on-screen-control host.
#include "fxplug/testing/QXToolCanvasProbe.h"

namespace fx::testing {

HostAPI* QXToolCanvasProbe::apiForProtocol(std::string_view protocolName) {
    if (protocolName == OnScreenControlAPI_v4::kProtocolName) return this;
    return QXToolTrackingProbe::apiForProtocol(protocolName);
}

std::optional<ns::Time> QXToolCanvasProbe::startTimeOfInputToFilter() {
    return boundaryTiming ? ns::Time::zero() : ns::Time::invalid();
}

std::optional<ns::Time> QXToolCanvasProbe::durationTimeOfInputToFilter() {
    return boundaryTiming ? ns::Time::make(4, 1) : ns::Time::invalid();
}

std::optional<ns::Time> QXToolCanvasProbe::frameDuration() {
    return boundaryTiming ? ns::Time::make(1, 25) : ns::Time::invalid();
}

bool QXToolCanvasProbe::convertPointFromSpace(DrawingCoordinates, double fromX, double fromY, DrawingCoordinates,
                                              double* toX, double* toY) {
    if (toX) *toX = fromX * 560.0 + 40.0;
    if (toY) *toY = fromY * 315.0 + 55.0;
    return true;
}

std::optional<double> QXToolCanvasProbe::backingScaleFactor() { return backingScale; }

void QXToolCanvasProbe::setCursor(const ns::Cursor*) {}

}  // namespace fx::testing
