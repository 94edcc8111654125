// SPDX-License-Identifier: Apache-2.0
// Events as a user would make them, built for a view: the location is a point of the
// view converted to window coordinates (convertPoint to the null view), the window
// number is the view's window's (0 outside a window), timestamp 0, event number 0,
// pressure 1 for presses and drags and 0 for releases, click count 1 unless given.
//
// The `deliver` helpers send an event through the view's window (hit testing, drag
// capture, first responder) when it has one, else straight to the view's handler.
#pragma once

#include <cstdint>
#include <string>

#include "appkit/NSEvent.h"
#include "appkit/NSView.h"

namespace ns::testing {

Event mouseEvent(EventType type, const View& view, Point pointInView, std::int64_t clickCount = 1,
                 EventModifierFlags modifiers = 0);
Event mouseDown(const View& view, Point pointInView, std::int64_t clickCount = 1, EventModifierFlags modifiers = 0);
Event mouseDragged(const View& view, Point pointInView, EventModifierFlags modifiers = 0);
Event mouseUp(const View& view, Point pointInView, EventModifierFlags modifiers = 0);
Event rightMouseDown(const View& view, Point pointInView, EventModifierFlags modifiers = 0);
Event scrollWheel(const View& view, Point pointInView, double deltaX, double deltaY);

// A key down (or up) with the same characters with and without modifiers.
Event keyDown(std::string characters, std::uint16_t keyCode, EventModifierFlags modifiers = 0,
              std::int64_t windowNumber = 0);
Event keyUp(std::string characters, std::uint16_t keyCode, EventModifierFlags modifiers = 0,
            std::int64_t windowNumber = 0);
Event escapeKey(std::int64_t windowNumber = 0);
Event returnKey(std::int64_t windowNumber = 0);
Event tabKey(std::int64_t windowNumber = 0);
Event deleteKey(std::int64_t windowNumber = 0);

// Sends through the view's window when it has one, else to the view itself.
void deliver(View& view, const Event& event);
// Press and release at one point.
void click(View& view, Point pointInView, std::int64_t clickCount = 1, EventModifierFlags modifiers = 0);
// Press at `from`, `steps` drags evenly spaced toward `to` (the last at `to`), release
// at `to`.
void drag(View& view, Point from, Point to, int steps = 1, EventModifierFlags modifiers = 0);
// Types each character of a UTF-8 string as a key down through the view's window (or
// to the view).
void typeText(View& view, std::string_view text);

}  // namespace ns::testing
