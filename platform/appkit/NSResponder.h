// SPDX-License-Identifier: Apache-2.0
// ns::Responder: the base of views, windows and the application. An event handler
// that a subclass does not override hands the event to the next responder, so that
// unhandled key, wheel and right-mouse events climb from a view through its
// superviews to the window; what reaches the end of the chain is refused
// (`noResponderFor`, which beeps for a key down as the platform does).
#pragma once

#include "appkit/NSEvent.h"

namespace ns {

class Responder {
public:
    Responder() = default;
    virtual ~Responder() = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Views answer their superview (the content view answers its window); a window
    // answers nothing unless set.
    virtual Responder* nextResponder() const { return m_nextResponder; }
    void setNextResponder(Responder* responder) { m_nextResponder = responder; }

    virtual bool acceptsFirstResponder() const { return false; }
    // Asked by the window when focus arrives or leaves; false refuses the change.
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }

    virtual void mouseDown(const Event& event) { forward(&Responder::mouseDown, event); }
    virtual void mouseDragged(const Event& event) { forward(&Responder::mouseDragged, event); }
    virtual void mouseUp(const Event& event) { forward(&Responder::mouseUp, event); }
    virtual void mouseMoved(const Event& event) { forward(&Responder::mouseMoved, event); }
    virtual void rightMouseDown(const Event& event) { forward(&Responder::rightMouseDown, event); }
    virtual void rightMouseDragged(const Event& event) { forward(&Responder::rightMouseDragged, event); }
    virtual void rightMouseUp(const Event& event) { forward(&Responder::rightMouseUp, event); }
    virtual void scrollWheel(const Event& event) { forward(&Responder::scrollWheel, event); }
    virtual void keyDown(const Event& event) { forward(&Responder::keyDown, event); }
    virtual void keyUp(const Event& event) { forward(&Responder::keyUp, event); }
    // True when the receiver handled the key as a key equivalent.
    virtual bool performKeyEquivalent(const Event& /*event*/) { return false; }

    // The end of the chain: a key down beeps, anything else is dropped.
    virtual void noResponderFor(EventType type);

private:
    void forward(void (Responder::*handler)(const Event&), const Event& event) {
        if (Responder* next = nextResponder()) {
            (next->*handler)(event);
        } else {
            noResponderFor(event.type());
        }
    }

    Responder* m_nextResponder = nullptr;
};

}  // namespace ns
