// SPDX-License-Identifier: Apache-2.0
// ns::Event: one mouse, key or wheel event as the views receive it, with AppKit's
// type numbers and modifier bits, so that the numbers the callers log and compare
// (event type 10, Command 1 << 20) mean what they mean on the platform.
//
// Events are plain values made by the factories below, in the platform's argument
// order (the graphics-context argument, always nil, is left out). Nothing is inferred
// from timing: the click count is what the caller gives.
#pragma once

#include <cstdint>
#include <string>

#include "appkit/NSGeometry.h"

namespace ns {

enum class EventType : std::uint32_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    MouseEntered = 8,
    MouseExited = 9,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
};

using EventModifierFlags = std::uint64_t;
inline constexpr EventModifierFlags EventModifierFlagCapsLock = 1ull << 16;
inline constexpr EventModifierFlags EventModifierFlagShift = 1ull << 17;
inline constexpr EventModifierFlags EventModifierFlagControl = 1ull << 18;
inline constexpr EventModifierFlags EventModifierFlagOption = 1ull << 19;
inline constexpr EventModifierFlags EventModifierFlagCommand = 1ull << 20;
// The key that sets the Command flag on this platform, as texts name it: the display
// gives Ctrl that role (NSDisplay.h), so hints and menus say "Ctrl" where the
// platform's own texts show ⌘.
inline constexpr const char* EventCommandKeyName = "Ctrl";
// The bits that tell one key equivalent from another.
inline constexpr EventModifierFlags EventModifierFlagDeviceIndependentFlagsMask = 0xffff0000ull;

// Virtual key codes of the keys the views act on.
inline constexpr std::uint16_t KeyCodeReturn = 36;
inline constexpr std::uint16_t KeyCodeTab = 48;
inline constexpr std::uint16_t KeyCodeDelete = 51;
inline constexpr std::uint16_t KeyCodeEscape = 53;

class Event {
public:
    Event() = default;

    // Mouse down, up, dragged, moved, entered or exited.
    static Event mouseEvent(EventType type, Point location, EventModifierFlags modifierFlags, double timestamp,
                            std::int64_t windowNumber, std::int64_t eventNumber, std::int64_t clickCount,
                            float pressure);
    // Key down or up; characters are UTF-8.
    static Event keyEvent(EventType type, Point location, EventModifierFlags modifierFlags, double timestamp,
                          std::int64_t windowNumber, std::string characters,
                          std::string charactersIgnoringModifiers, bool isARepeat, std::uint16_t keyCode);
    // A wheel event with precise deltas in points (positive y scrolls toward the top).
    static Event scrollWheelEvent(Point location, EventModifierFlags modifierFlags, double timestamp,
                                  std::int64_t windowNumber, double scrollingDeltaX, double scrollingDeltaY);

    EventType type() const { return m_type; }
    // In the window's base coordinates (origin bottom left, y up).
    Point locationInWindow() const { return m_location; }
    EventModifierFlags modifierFlags() const { return m_modifierFlags; }
    double timestamp() const { return m_timestamp; }
    std::int64_t windowNumber() const { return m_windowNumber; }
    std::int64_t eventNumber() const { return m_eventNumber; }
    std::int64_t clickCount() const { return m_clickCount; }
    float pressure() const { return m_pressure; }
    const std::string& characters() const { return m_characters; }
    const std::string& charactersIgnoringModifiers() const { return m_charactersIgnoringModifiers; }
    bool isARepeat() const { return m_isARepeat; }
    std::uint16_t keyCode() const { return m_keyCode; }
    double scrollingDeltaX() const { return m_deltaX; }
    double scrollingDeltaY() const { return m_deltaY; }
    bool hasPreciseScrollingDeltas() const { return m_type == EventType::ScrollWheel; }

    bool isMouseEvent() const;

    // Where the pointer is on the screen: the last mouse event a window dispatched
    // (tests may set it). Menus that pop up "at the mouse" use it.
    static Point mouseLocation();
    static void setMouseLocation(Point location);
    bool isKeyEvent() const { return m_type == EventType::KeyDown || m_type == EventType::KeyUp; }

private:
    EventType m_type = EventType::MouseMoved;
    Point m_location;
    EventModifierFlags m_modifierFlags = 0;
    double m_timestamp = 0;
    std::int64_t m_windowNumber = 0;
    std::int64_t m_eventNumber = 0;
    std::int64_t m_clickCount = 0;
    float m_pressure = 0;
    std::string m_characters;
    std::string m_charactersIgnoringModifiers;
    bool m_isARepeat = false;
    std::uint16_t m_keyCode = 0;
    double m_deltaX = 0;
    double m_deltaY = 0;
};

}  // namespace ns
