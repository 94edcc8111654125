// SPDX-License-Identifier: Apache-2.0
// The host-event driver of the on-screen control.
#include "fxplug/testing/QXOnScreenControlDriver.h"

namespace fx::testing {

std::int64_t QXOnScreenControlDriver::hitTest(double x, double y, const ns::Time& time, std::int64_t activePart) {
    std::int64_t part = 0;
    m_control.hitTestOSC(&part, x, y, activePart, time);
    return part;
}

QXHostEventResult QXOnScreenControlDriver::play(const QXHostEvent& event) {
    QXHostEventResult result;
    switch (event.code) {
    case kHostMouseDown:
        m_part = event.part ? *event.part : hitTest(event.x, event.y, event.time);
        m_control.mouseDown(event.x, event.y, m_part, 0, &result.forceUpdate, event.time);
        break;
    case kHostMouseDragged:
        if (event.part) m_part = *event.part;
        m_control.mouseDragged(event.x, event.y, m_part, 0, &result.forceUpdate, event.time);
        break;
    case kHostMouseUp:
        if (event.part) m_part = *event.part;
        m_control.mouseUp(event.x, event.y, m_part, 0, &result.forceUpdate, event.time);
        break;
    case kHostMouseMoved:
        m_control.mouseMoved(event.x, event.y, event.part ? *event.part : hitTest(event.x, event.y, event.time), 0,
                             &result.forceUpdate, event.time);
        break;
    case kHostKeyDown:
        m_control.keyDown(event.x, event.y, event.key, 0, &result.forceUpdate, &result.handled, event.time);
        break;
    default:
        break;
    }
    result.part = m_part;
    return result;
}

std::vector<QXHostEventResult> QXOnScreenControlDriver::play(const std::vector<QXHostEvent>& events) {
    std::vector<QXHostEventResult> results;
    results.reserve(events.size());
    for (const QXHostEvent& event : events) results.push_back(play(event));
    return results;
}

std::int64_t QXOnScreenControlDriver::click(double x, double y, const ns::Time& time) {
    play(QXHostEvent{kHostMouseDown, x, y, std::nullopt, 0, time});
    play(QXHostEvent{kHostMouseUp, x, y, std::nullopt, 0, time});
    return m_part;
}

std::int64_t QXOnScreenControlDriver::dragFrom(double x0, double y0, double x1, double y1, const ns::Time& time) {
    play(QXHostEvent{kHostMouseDown, x0, y0, std::nullopt, 0, time});
    play(QXHostEvent{kHostMouseDragged, x1, y1, std::nullopt, 0, time});
    play(QXHostEvent{kHostMouseUp, x1, y1, std::nullopt, 0, time});
    return m_part;
}

bool QXOnScreenControlDriver::key(std::uint16_t code, double x, double y, const ns::Time& time) {
    return play(QXHostEvent{kHostKeyDown, x, y, std::nullopt, code, time}).handled;
}

void QXOnScreenControlDriver::draw(const ImageTile& destination, const ns::Time& time, std::int64_t activePart) {
    const Rect bounds = destination.imagePixelBounds();
    m_control.drawOSC(bounds.right - bounds.left, bounds.top - bounds.bottom, activePart, destination, time);
}

}  // namespace fx::testing
