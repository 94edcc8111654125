// SPDX-License-Identifier: Apache-2.0
// Event factories.
#include "appkit/NSEvent.h"

#include <utility>

namespace ns {

// Fills a default-built event field by field. The type is stored as given, so the caller must pass
// one of the types isMouseEvent accepts; the key texts, key code and wheel deltas keep their empty
// or zero defaults.
Event Event::mouseEvent(EventType type, Point location, EventModifierFlags modifierFlags, double timestamp,
                        std::int64_t windowNumber, std::int64_t eventNumber, std::int64_t clickCount,
                        float pressure) {
    Event e;
    e.m_type = type;
    e.m_location = location;
    e.m_modifierFlags = modifierFlags;
    e.m_timestamp = timestamp;
    e.m_windowNumber = windowNumber;
    e.m_eventNumber = eventNumber;
    e.m_clickCount = clickCount;
    e.m_pressure = pressure;
    return e;
}

// Click count, event number and pressure stay 0 here, and the type is not checked against
// isKeyEvent.
Event Event::keyEvent(EventType type, Point location, EventModifierFlags modifierFlags, double timestamp,
                      std::int64_t windowNumber, std::string characters, std::string charactersIgnoringModifiers,
                      bool isARepeat, std::uint16_t keyCode) {
    Event e;
    e.m_type = type;
    e.m_location = location;
    e.m_modifierFlags = modifierFlags;
    e.m_timestamp = timestamp;
    e.m_windowNumber = windowNumber;
    // Both strings arrive by value, so moving them spares a second copy.
    e.m_characters = std::move(characters);
    e.m_charactersIgnoringModifiers = std::move(charactersIgnoringModifiers);
    e.m_isARepeat = isARepeat;
    e.m_keyCode = keyCode;
    return e;
}

// Takes no type: it sets ScrollWheel itself, which is also what makes hasPreciseScrollingDeltas
// true.
Event Event::scrollWheelEvent(Point location, EventModifierFlags modifierFlags, double timestamp,
                              std::int64_t windowNumber, double scrollingDeltaX, double scrollingDeltaY) {
    Event e;
    e.m_type = EventType::ScrollWheel;
    e.m_location = location;
    e.m_modifierFlags = modifierFlags;
    e.m_timestamp = timestamp;
    e.m_windowNumber = windowNumber;
    e.m_deltaX = scrollingDeltaX;
    e.m_deltaY = scrollingDeltaY;
    return e;
}

// Wheel events fall to the default and give false although they carry a location; a default-built
// event gives true, since its type starts as MouseMoved.
bool Event::isMouseEvent() const {
    switch (m_type) {
    case EventType::LeftMouseDown:
    case EventType::LeftMouseUp:
    case EventType::RightMouseDown:
    case EventType::RightMouseUp:
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::MouseEntered:
    case EventType::MouseExited:
        return true;
    default:
        return false;
    }
}

}  // namespace ns

namespace ns {

namespace {
// Written and read on the main thread, where events are dispatched.
Point g_mouseLocation;
}  // namespace

Point Event::mouseLocation() { return g_mouseLocation; }

// Making an event does not change this shared value. It is a screen position, so a
// locationInWindow must be converted before it is stored.
void Event::setMouseLocation(Point location) { g_mouseLocation = location; }

}  // namespace ns
