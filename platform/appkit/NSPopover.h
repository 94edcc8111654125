// SPDX-License-Identifier: Apache-2.0
// ns::Popover: a content view controller shown next to a rectangle of a view.
//
// Showing makes a borderless panel of the content size (the popover's own size, else
// the controller's preferred size, else its view's size), attaches it as a child of
// the positioning view's window and places it beside the rectangle on the preferred
// edge. The panel is a model like every window here and is never ordered in.
//
// Closing: `performClose` asks the delegate, `close` does not; either way the panel
// leaves its parent, and the delegate hears did-close exactly once per showing. The
// user dragging the popover off into a window of its own is scripted with `detach`:
// when the delegate agrees, the panel becomes a titled, closable and resizable panel
// of the same content, no longer a child, and the popover stays shown (detached)
// until that window closes or the popover is closed. Closing the detached window
// closes the popover.
//
// Behaviour: a transient popover closes at a mouse down in any other window; a
// semi-transient one only at a mouse down in the window of its positioning view;
// an application-defined one only when told. A detached popover never closes so.
#pragma once

#include <cstdint>
#include <memory>

#include "appkit/NSGeometry.h"
#include "foundation/NSNotificationCenter.h"

namespace ns {

class Panel;
class Popover;
class View;
class ViewController;
class Window;

enum class PopoverBehavior { ApplicationDefined = 0, Transient = 1, Semitransient = 2 };

class PopoverDelegate {
public:
    virtual ~PopoverDelegate() = default;
    virtual bool popoverShouldDetach(Popover& /*popover*/) { return false; }
    virtual void popoverDidDetach(Popover& /*popover*/) {}
    virtual bool popoverShouldClose(Popover& /*popover*/) { return true; }
    virtual void popoverDidClose(Popover& /*popover*/) {}
};

class Popover {
public:
    Popover();
    ~Popover();
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;

    const std::shared_ptr<ViewController>& contentViewController() const { return m_controller; }
    void setContentViewController(std::shared_ptr<ViewController> controller) { m_controller = std::move(controller); }
    Size contentSize() const { return m_contentSize; }
    void setContentSize(Size size);
    PopoverBehavior behavior() const { return m_behavior; }
    void setBehavior(PopoverBehavior behavior) { m_behavior = behavior; }
    bool animates() const { return m_animates; }
    void setAnimates(bool on) { m_animates = on; }
    PopoverDelegate* delegate() const { return m_delegate; }
    void setDelegate(PopoverDelegate* delegate) { m_delegate = delegate; }

    // Nothing without a content controller or when the view is in no window; a shown
    // popover moves to the new place.
    void showRelativeToRect(const Rect& rect, View* view, RectEdge preferredEdge);
    bool isShown() const { return m_shown; }
    bool isDetached() const { return m_detached; }
    // The panel the content lives in while shown (null before the first showing).
    Panel* window() const { return m_panel.get(); }
    View* positioningView() const { return m_positioningView.lock().get(); }

    void performClose();
    void close();
    // The user drags the popover off; false when it is not shown, already detached,
    // or the delegate refuses.
    bool detach();

    // Window event routing tells shown popovers about mouse downs (see the file
    // comment).
    static void noteMouseDown(const Window& window);

private:
    Rect frameFor(const Rect& rect, View& view, RectEdge edge, Size size) const;
    void finishClose();

    std::shared_ptr<ViewController> m_controller;
    Size m_contentSize;
    PopoverBehavior m_behavior = PopoverBehavior::ApplicationDefined;
    bool m_animates = true;
    PopoverDelegate* m_delegate = nullptr;
    std::unique_ptr<Panel> m_panel;
    std::weak_ptr<View> m_positioningView;
    std::int64_t m_positioningWindow = 0;  // its number: windows are compared, never reached
    ScopedObserver m_panelClosing;
    bool m_shown = false;
    bool m_detached = false;
};

}  // namespace ns
