// SPDX-License-Identifier: Apache-2.0
// Event builders and delivery helpers for tests and the self-test.
#include "appkit/testing/NSEventBuilders.h"

#include "appkit/NSWindow.h"

namespace ns::testing {

namespace {

// Builds input events from points in a view's own coordinates and sends them on as if a user had
// made them. Clicks, drags and typed text are composed from the single-event builders, and each of
// their events goes out in order through one delivery function. That function hands the event to
// the view's window, or calls the view's handler directly when it has none. Nothing is remembered
// between calls, so a caller that builds single events must pair presses with releases itself.
std::int64_t windowNumberOf(const View& view) { return view.window() ? view.window()->windowNumber() : 0; }

// Any type not listed gets 1, so a further kind of release event has to be added here to report 0.
float pressureFor(EventType type) {
    return type == EventType::LeftMouseUp || type == EventType::RightMouseUp || type == EventType::MouseMoved
               ? 0.0f
               : 1.0f;
}

// The path for a view without a window. There is no hit testing, so the handler runs even for a
// point outside the view, and a type without a case is dropped silently.
void dispatch(View& view, const Event& event) {
    switch (event.type()) {
    case EventType::LeftMouseDown: view.mouseDown(event); break;
    case EventType::LeftMouseDragged: view.mouseDragged(event); break;
    case EventType::LeftMouseUp: view.mouseUp(event); break;
    case EventType::RightMouseDown: view.rightMouseDown(event); break;
    case EventType::RightMouseDragged: view.rightMouseDragged(event); break;
    case EventType::RightMouseUp: view.rightMouseUp(event); break;
    case EventType::MouseMoved: view.mouseMoved(event); break;
    case EventType::ScrollWheel: view.scrollWheel(event); break;
    case EventType::KeyDown: view.keyDown(event); break;
    case EventType::KeyUp: view.keyUp(event); break;
    default: break;
    }
}

}  // namespace

Event mouseEvent(EventType type, const View& view, Point pointInView, std::int64_t clickCount,
                 EventModifierFlags modifiers) {
    return Event::mouseEvent(type, view.convertPointToView(pointInView, nullptr), modifiers, 0, windowNumberOf(view), 0,
                             clickCount, pressureFor(type));
}

Event mouseDown(const View& view, Point p, std::int64_t clickCount, EventModifierFlags modifiers) {
    return mouseEvent(EventType::LeftMouseDown, view, p, clickCount, modifiers);
}

Event mouseDragged(const View& view, Point p, EventModifierFlags modifiers) {
    return mouseEvent(EventType::LeftMouseDragged, view, p, 1, modifiers);
}

Event mouseUp(const View& view, Point p, EventModifierFlags modifiers) {
    return mouseEvent(EventType::LeftMouseUp, view, p, 1, modifiers);
}

Event rightMouseDown(const View& view, Point p, EventModifierFlags modifiers) {
    return mouseEvent(EventType::RightMouseDown, view, p, 1, modifiers);
}

Event scrollWheel(const View& view, Point p, double deltaX, double deltaY) {
    return Event::scrollWheelEvent(view.convertPointToView(p, nullptr), 0, 0, windowNumberOf(view), deltaX, deltaY);
}

Event keyDown(std::string characters, std::uint16_t keyCode, EventModifierFlags modifiers, std::int64_t windowNumber) {
    // Copied before the call because C++ does not fix the order in which arguments are evaluated:
    // a copy made beside the move could read an emptied string.
    std::string ignoring = characters;
    return Event::keyEvent(EventType::KeyDown, {}, modifiers, 0, windowNumber, std::move(characters),
                           std::move(ignoring), false, keyCode);
}

Event keyUp(std::string characters, std::uint16_t keyCode, EventModifierFlags modifiers, std::int64_t windowNumber) {
    std::string ignoring = characters;
    return Event::keyEvent(EventType::KeyUp, {}, modifiers, 0, windowNumber, std::move(characters), std::move(ignoring),
                           false, keyCode);
}

Event escapeKey(std::int64_t windowNumber) { return keyDown("\x1b", KeyCodeEscape, 0, windowNumber); }
Event returnKey(std::int64_t windowNumber) { return keyDown("\r", KeyCodeReturn, 0, windowNumber); }
Event tabKey(std::int64_t windowNumber) { return keyDown("\t", KeyCodeTab, 0, windowNumber); }
Event deleteKey(std::int64_t windowNumber) { return keyDown("\x7f", KeyCodeDelete, 0, windowNumber); }

void deliver(View& view, const Event& event) {
    if (Window* window = view.window()) {
        // The window does its own routing, so the view that handles the event may be a different
        // one from the view passed in.
        window->sendEvent(event);
    } else {
        dispatch(view, event);
    }
}

void click(View& view, Point p, std::int64_t clickCount, EventModifierFlags modifiers) {
    deliver(view, mouseDown(view, p, clickCount, modifiers));
    // Built with mouseEvent because mouseUp fixes the click count at 1. A count of 2 puts 2 on
    // both the press and the release, but still sends only one pair.
    deliver(view, mouseEvent(EventType::LeftMouseUp, view, p, clickCount, modifiers));
}

void drag(View& view, Point from, Point to, int steps, EventModifierFlags modifiers) {
    deliver(view, mouseDown(view, from, 1, modifiers));
    // Zero or negative steps become 1, which keeps the division below valid and sends at least one
    // drag.
    if (steps < 1) steps = 1;
    for (int i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        // From x = 0 to x = 10 in 4 steps, the drags land at 2.5, 5, 7.5 and 10. The last takes
        // the end point itself, so rounding cannot leave it slightly off.
        const Point p = i == steps ? to : Point{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t};
        deliver(view, mouseDragged(view, p, modifiers));
    }
    deliver(view, mouseUp(view, to, modifiers));
}

void typeText(View& view, std::string_view text) {
    // Read once, so all the events carry this number even if a handler moves the view to another
    // window midway.
    const std::int64_t number = windowNumberOf(view);
    for (std::size_t i = 0; i < text.size();) {
        // Continuation bytes have the form 10xxxxxx and are gathered behind their lead byte: "é"
        // is C3 A9, so n becomes 2 and one key down carries both bytes. Starting at 1 ensures
        // progress on malformed text too. A combining mark is a code point of its own and gets its
        // own event.
        std::size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        deliver(view, keyDown(std::string(text.substr(i, n)), 0, 0, number));
        i += n;
    }
}

}  // namespace ns::testing
