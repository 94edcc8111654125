// SPDX-License-Identifier: Apache-2.0
// Headless windows: geometry, content view, focus, closing and event routing.
#include "appkit/NSWindow.h"

#include <algorithm>
#include <atomic>

#include "appkit/NSApplication.h"
#include "appkit/NSMenu.h"
#include "appkit/NSPopover.h"
#include "appkit/NSView.h"
#include "foundation/NSNotificationCenter.h"

namespace ns {

namespace {

// The display windows are shown on; none in tests.
WindowServer* gWindowServer = nullptr;
// fetch_add returns the value before the increment, so the first window gets number 1 and the next
// 2; a number is not handed out again when its window goes away.
std::atomic<std::int64_t> g_nextWindowNumber{1};

// A full-size content view covers the title bar area, so such a window counts as having no bar and
// its frame equals its content rectangle.
bool hasTitleBar(WindowStyleMask style) {
    return (style & WindowStyleMaskTitled) && !(style & WindowStyleMaskFullSizeContentView);
}
}  // namespace

Screen& Screen::main() {
    static Screen screen;
    return screen;
}

// The frame is worked out from the style argument through the static overload, and must be set
// before setContentView runs, which sizes the view from it.
Window::Window(Rect contentRect, WindowStyleMask style, BackingStoreType backing, bool /*defer*/)
    : m_frame(frameRectForContentRect(contentRect, style)),
      m_style(style),
      m_backing(backing),
      m_number(g_nextWindowNumber.fetch_add(1)),
      m_backingScale(Screen::main().backingScaleFactor()) {
    Application::shared().addWindow(this);
    setContentView(std::make_shared<View>(Rect{{0, 0}, contentRect.size}));
}

// The server and the parent hear of the end while the window's members are still intact. Views are
// shared and may outlive the window, so their pointers back to it are cleared last.
Window::~Window() {
    if (gWindowServer) gWindowServer->windowWillDisappear(*this);
    if (m_parent) m_parent->removeChildWindow(this);
    // Loops over a copy, because removeChildWindow erases from m_children.
    for (Window* child : std::vector(m_children)) removeChildWindow(child);
    Application::shared().removeWindow(this);
    if (m_contentView) m_contentView->setWindowRecursively(nullptr);
}

// The origin is the bottom left corner, so a bar on top adds height and leaves the origin alone:
// content 400 x 300 at (10, 20) gives a frame of 400 x 328 at (10, 20).
Rect Window::frameRectForContentRect(const Rect& contentRect, WindowStyleMask style) {
    if (!hasTitleBar(style)) return contentRect;
    return {contentRect.origin, {contentRect.size.width, contentRect.size.height + WindowTitleBarHeight}};
}

Rect Window::contentRectForFrameRect(const Rect& frameRect, WindowStyleMask style) {
    if (!hasTitleBar(style)) return frameRect;
    return {frameRect.origin, {frameRect.size.width, frameRect.size.height - WindowTitleBarHeight}};
}

// Size and origin are compared separately, so one call can report a resize and then a move, and an
// unchanged frame reports nothing. The new frame and the content view's size are in place before
// observers and the delegate run.
void Window::setFrame(const Rect& frame, bool /*display*/) {
    const Rect old = m_frame;
    m_frame = frame;
    if (!(old.size == frame.size)) {
        contentSizeChanged();
        NotificationCenter::defaultCenter().post(WindowDidResizeNotification, this);
        if (m_delegate) m_delegate->windowDidResize(*this);
    }
    if (!(old.origin == frame.origin)) {
        NotificationCenter::defaultCenter().post(WindowDidMoveNotification, this);
        if (m_delegate) m_delegate->windowDidMove(*this);
    }
}

void Window::setFrameOrigin(Point origin) { setFrame({origin, m_frame.size}); }

void Window::setContentSize(Size size) {
    const Rect content = contentRectForFrameRect(m_frame);
    // The top edge stays where it is, as a window grows downward on screen.
    const Rect newContent{content.origin.x, content.maxY() - size.height, size.width, size.height};
    // For a titled frame of 400 x 328 at (100, 100) the content's top is 400; asking for 500 x 200
    // puts the content at y 200 and the frame's top stays at 428.
    setFrame(frameRectForContentRect(newContent));
}

// The content rectangle is held fixed and the frame changes around it, so the content view needs
// no new size. No resize notification is posted, even when the frame's height changes.
void Window::setStyleMask(WindowStyleMask style) {
    const Rect content = contentRectForFrameRect(m_frame);
    m_style = style;
    m_frame = frameRectForContentRect(content);
}

void Window::contentSizeChanged() {
    if (m_contentView) m_contentView->setFrameSize(contentRectForFrameRect(m_frame).size);
}

void Window::setContentView(const std::shared_ptr<View>& view) {
    if (view == m_contentView) return;
    if (m_contentView) {
        // Focus and mouse tracking are dropped before the old view loses its window, so
        // m_firstResponder does not go on pointing into a tree that has left.
        viewWillLeave(m_contentView.get());
        m_contentView->setWindowRecursively(nullptr);
    }
    m_contentView = view;
    // Null is allowed and leaves the window without content, which is why the other methods test
    // m_contentView.
    if (!view) return;
    if (view->superview()) view->removeFromSuperview();
    view->setFrame({{0, 0}, contentRectForFrameRect(m_frame).size});
    view->setWindowRecursively(this);
}

// Keeps a window in at most one parent's list: adding it again does nothing, and a child of
// another window is unlinked there first. The pointers do not own the child.
void Window::addChildWindow(Window* child) {
    if (!child || child == this || child->m_parent == this) return;
    if (child->m_parent) child->m_parent->removeChildWindow(child);
    child->m_parent = this;
    m_children.push_back(child);
}

void Window::removeChildWindow(Window* child) {
    const auto it = std::find(m_children.begin(), m_children.end(), child);
    // A window that is not a child of this one keeps its own parent link.
    if (it == m_children.end()) return;
    m_children.erase(it);
    child->m_parent = nullptr;
}

// The pointer is not owned, and windows call through it even from their destructor, so the server
// must outlive its installation here.
void SetWindowServer(WindowServer* server) { gWindowServer = server; }
WindowServer* CurrentWindowServer() { return gWindowServer; }

void Window::orderFront() {
    m_visible = true;
    if (gWindowServer) gWindowServer->windowDidOrderIn(*this);
}

void Window::orderOut() {
    m_visible = false;
    if (gWindowServer) gWindowServer->windowDidOrderOut(*this);
}

void Window::makeKeyAndOrderFront() {
    // A window that declines key status is still ordered in; the key window stays as it was.
    if (canBecomeKeyWindow()) Application::shared().m_keyWindow = this;
    orderFront();
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }

void Window::performClose() {
    if (m_delegate && !m_delegate->windowShouldClose(*this)) return;
    close();
}

// Does not ask windowShouldClose; performClose does that. The delegate and observers run while the
// window is still visible and possibly key. The object is not destroyed, so it can be ordered in
// again.
void Window::close() {
    if (m_delegate) m_delegate->windowWillClose(*this);
    NotificationCenter::defaultCenter().post(WindowWillCloseNotification, this);
    if (Application::shared().m_keyWindow == this) Application::shared().m_keyWindow = nullptr;
    orderOut();
}

Rect Window::convertRectToScreen(const Rect& rect) const {
    return OffsetRect(rect, m_frame.origin.x, m_frame.origin.y);
}

Rect Window::convertRectFromScreen(const Rect& rect) const {
    return OffsetRect(rect, -m_frame.origin.x, -m_frame.origin.y);
}

Point Window::convertPointToScreen(Point p) const { return {p.x + m_frame.origin.x, p.y + m_frame.origin.y}; }

Point Window::convertPointFromScreen(Point p) const { return {p.x - m_frame.origin.x, p.y - m_frame.origin.y}; }

bool Window::makeFirstResponder(Responder* responder) {
    // The window as its own first responder is stored as null, which firstResponder() turns back
    // into the window.
    if (responder == this) responder = nullptr;
    if (responder == m_firstResponder) return true;
    // A refusal to resign leaves the focus where it was.
    if (m_firstResponder && !m_firstResponder->resignFirstResponder()) return false;
    // Cleared before the new responder is asked, so that if it refuses, the window itself is left
    // as first responder.
    m_firstResponder = nullptr;
    if (responder && !responder->becomeFirstResponder()) return false;
    m_firstResponder = responder;
    return true;
}

void Window::viewWillLeave(View* view) {
    if (auto* focused = dynamic_cast<View*>(m_firstResponder); focused && focused->isDescendantOf(view)) {
        // The answer is ignored, since a view that leaves cannot keep the focus.
        m_firstResponder->resignFirstResponder();
        m_firstResponder = nullptr;
    }
    if (auto tracked = m_mouseView.lock(); tracked && tracked->isDescendantOf(view)) m_mouseView.reset();
    if (auto tracked = m_rightMouseView.lock(); tracked && tracked->isDescendantOf(view)) m_rightMouseView.reset();
}

void Window::layoutIfNeeded() {
    if (m_contentView) m_contentView->layoutSubtreeIfNeeded();
}

void Window::sendEvent(const Event& event) {
    const CurrentEventScope current(event);
    if (event.isMouseEvent()) Event::setMouseLocation(convertPointToScreen(event.locationInWindow()));
    // Shared pointers to the content view and the hit view keep both alive while handlers run,
    // even if a handler replaces the content or removes the view.
    const std::shared_ptr<View> content = m_contentView;
    const auto hitView = [&]() -> std::shared_ptr<View> {
        if (!content) return nullptr;
        View* hit = content->hitTest(event.locationInWindow());
        return hit ? hit->sharedFromThis() : nullptr;
    };
    switch (event.type()) {
    case EventType::LeftMouseDown: {
        Popover::noteMouseDown(*this);
        const std::shared_ptr<View> view = hitView();
        // Stored even when null, so after a press that hits no view the drags and the mouse up go
        // nowhere, not to the view of an earlier press.
        m_mouseView = view;
        if (!view) return;
        // Focus moves before the view gets the click, and the click is delivered even if the focus
        // change is refused.
        if (view->acceptsFirstResponder()) makeFirstResponder(view.get());
        view->mouseDown(event);
        return;
    }
    case EventType::LeftMouseDragged:
    case EventType::LeftMouseUp: {
        const std::shared_ptr<View> view = m_mouseView.lock();
        // Tracking ends before the handler runs; the locked pointer still delivers this last
        // event.
        if (event.type() == EventType::LeftMouseUp) m_mouseView.reset();
        if (!view) return;
        if (event.type() == EventType::LeftMouseDragged) {
            view->mouseDragged(event);
        } else {
            view->mouseUp(event);
        }
        return;
    }
    case EventType::RightMouseDown: {
        const std::shared_ptr<View> view = hitView();
        // Tracked apart from the left button, so presses of both can overlap without mixing up
        // their targets.
        m_rightMouseView = view;
        if (view) view->rightMouseDown(event);
        return;
    }
    case EventType::RightMouseDragged:
    case EventType::RightMouseUp: {
        const std::shared_ptr<View> view = m_rightMouseView.lock();
        if (event.type() == EventType::RightMouseUp) m_rightMouseView.reset();
        if (!view) return;
        if (event.type() == EventType::RightMouseDragged) {
            view->rightMouseDragged(event);
        } else {
            view->rightMouseUp(event);
        }
        return;
    }
    case EventType::MouseMoved:
        // Moves go to the first responder, not to the view under the pointer, and only when the
        // window accepts them.
        if (m_acceptsMouseMoved) firstResponder()->mouseMoved(event);
        return;
    case EventType::ScrollWheel:
        if (const std::shared_ptr<View> view = hitView()) view->scrollWheel(event);
        return;
    case EventType::KeyDown:
        // Command keys are key equivalents before they are typing.
        if ((event.modifierFlags() & EventModifierFlagCommand) && performKeyEquivalent(event)) return;
        // A Command key that no key equivalent took still arrives here.
        firstResponder()->keyDown(event);
        return;
    case EventType::KeyUp:
        firstResponder()->keyUp(event);
        return;
    default:
        return;
    }
}

void Window::selectNextKeyView() { selectKeyView(1); }
void Window::selectPreviousKeyView() { selectKeyView(-1); }

// Gathers the visible views that can take focus, sorts them into reading order and moves by step,
// which is 1 or -1, from the current one.
void Window::selectKeyView(int step) {
    if (!m_contentView) return;
    struct Candidate {
        View* view;
        Rect frame;  // window coordinates
    };
    std::vector<Candidate> loop;
    std::vector<View*> pending{m_contentView.get()};
    while (!pending.empty()) {
        View* view = pending.back();
        pending.pop_back();
        // Skips the whole subtree, as the subviews are never pushed.
        if (view->isHidden()) continue;
        if (view->canBecomeKeyView()) loop.push_back({view, view->convertRectToView(view->bounds(), nullptr)});
        const auto& subviews = view->subviews();
        // Pushed in reverse so that the first subview is popped first; the stable sort then keeps
        // tree order for views with equal top and left edges.
        for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) pending.push_back(it->get());
    }
    if (loop.empty()) return;
    // Reading order: higher tops first (y grows upward), then further left.
    std::stable_sort(loop.begin(), loop.end(), [](const Candidate& a, const Candidate& b) {
        if (a.frame.maxY() != b.frame.maxY()) return a.frame.maxY() > b.frame.maxY();
        return a.frame.origin.x < b.frame.origin.x;
    });
    const auto current = std::find_if(loop.begin(), loop.end(),
                                      [&](const Candidate& c) { return c.view == m_firstResponder; });
    const auto count = static_cast<std::ptrdiff_t>(loop.size());
    // With no current view in the loop, going forward starts at the first and going back at the
    // last.
    std::ptrdiff_t index = step > 0 ? 0 : count - 1;
    // Adding count keeps the remainder from going negative: of 3 views, stepping back from index 0
    // gives (0 - 1 + 3) % 3 = 2.
    if (current != loop.end()) index = ((current - loop.begin()) + step + count) % count;
    View* previous = dynamic_cast<View*>(m_firstResponder);
    View* next = loop[static_cast<std::size_t>(index)].view;
    if (!makeFirstResponder(next)) return;
    if (previous) previous->setNeedsDisplay(true);
    next->scrollRectToVisible(next->bounds());
    next->setNeedsDisplay(true);
}

void Window::keyDown(const Event& event) {
    // Shift is left out of the mask because it only chooses the direction; Tab with Command,
    // Control or Option does not move the focus.
    const EventModifierFlags pressed = event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagControl |
                                                                EventModifierFlagOption);
    if ((event.characters() == "\t" || event.keyCode() == KeyCodeTab) && !pressed) {
        if (event.modifierFlags() & EventModifierFlagShift)
            selectPreviousKeyView();
        else
            selectNextKeyView();
        return;
    }
    // sendEvent has already tried Command keys as key equivalents, so they are not tried a second
    // time here.
    if (!(event.modifierFlags() & EventModifierFlagCommand) && performKeyEquivalent(event)) return;
    Responder::keyDown(event);
}

// The view tree comes first, so a view that takes the key keeps it from the main menu.
bool Window::performKeyEquivalent(const Event& event) {
    if (m_contentView && m_contentView->performKeyEquivalent(event)) return true;
    Menu* menu = Application::shared().mainMenu();
    return menu && menu->performKeyEquivalent(event);
}

}  // namespace ns
