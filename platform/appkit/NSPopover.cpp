// SPDX-License-Identifier: Apache-2.0
// Popovers: the child panel, placement, detaching, closing and transient behaviour.
#include "appkit/NSPopover.h"

#include <algorithm>
#include <vector>

#include "appkit/NSView.h"
#include "appkit/NSViewController.h"
#include "appkit/NSWindow.h"

namespace ns {

namespace {

// The popovers shown now, for the window event routing (main thread only).
std::vector<Popover*>& shownPopovers() {
    // Holds plain pointers and owns nothing, so a popover must be taken out before it is
    // destroyed; finishClose and the destructor both do so.
    static std::vector<Popover*> shown;
    return shown;
}

void forget(Popover* popover) {
    auto& shown = shownPopovers();
    // Does nothing for a popover that is not listed, so the destructor may call it whether or not
    // it was shown.
    shown.erase(std::remove(shown.begin(), shown.end(), popover), shown.end());
}

}  // namespace

Popover::Popover() = default;

Popover::~Popover() {
    // Going away while shown closes silently: the delegate may be gone already.
    forget(this);
    if (m_panel) {
        // The observer captures this, so it goes before the panel is touched; otherwise a closing
        // notification could reach finishClose and the delegate.
        m_panelClosing.reset();
        if (Window* parent = m_panel->parentWindow()) parent->removeChildWindow(m_panel.get());
        m_panel->orderOut();
    }
}

void Popover::setContentSize(Size size) {
    m_contentSize = size;
    // Only the size changes here; the place beside the rectangle is not worked out again until the
    // next showRelativeToRect.
    if (m_shown && m_panel) m_panel->setContentSize(size);
}

Rect Popover::frameFor(const Rect& rect, View& view, RectEdge edge, Size size) const {
    Window& window = *view.window();
    const Rect onScreen = window.convertRectToScreen(view.convertRectToView(rect, nullptr));
    // A flipped view's maximum y is its lower edge on the screen.
    if (view.isFlipped() && (edge == RectEdge::MinY || edge == RectEdge::MaxY)) {
        edge = edge == RectEdge::MinY ? RectEdge::MaxY : RectEdge::MinY;
    }
    // These are the origins that centre the panel on the rectangle. For a rectangle at (100, 200)
    // of 40 by 20 and a panel of 200 by 100, midX is 20 and midY is 160, so MaxX gives the origin
    // (140, 160) and MaxY gives (20, 220).
    const double midX = onScreen.origin.x + onScreen.size.width / 2 - size.width / 2;
    const double midY = onScreen.origin.y + onScreen.size.height / 2 - size.height / 2;
    switch (edge) {
    case RectEdge::MinX: return {onScreen.minX() - size.width, midY, size.width, size.height};
    case RectEdge::MaxX: return {onScreen.maxX(), midY, size.width, size.height};
    case RectEdge::MinY: return {midX, onScreen.minY() - size.height, size.width, size.height};
    case RectEdge::MaxY: return {midX, onScreen.maxY(), size.width, size.height};
    }
    return {};
}

void Popover::showRelativeToRect(const Rect& rect, View* view, RectEdge preferredEdge) {
    if (!m_controller || !view || !view->window()) return;
    View& content = *m_controller->view();
    Size size = m_contentSize;
    // A size counts only when both sides are positive, so 300 by 0 falls through to the next
    // source. The size found is stored, and later showings reuse it without asking the controller
    // again.
    if (!(size.width > 0 && size.height > 0)) size = m_controller->preferredContentSize();
    if (!(size.width > 0 && size.height > 0)) size = content.frame().size;
    m_contentSize = size;
    const Rect frame = frameFor(rect, *view, preferredEdge, size);
    m_positioningView = view->sharedFromThis();
    m_positioningWindow = view->window()->windowNumber();
    if (m_shown) {
        // A detached popover keeps its own frame; only the remembered view and window change.
        if (!m_detached) m_panel->setFrame(frame);
        return;
    }
    // Each showing gets a new panel, and the one left from the previous showing is destroyed here.
    m_panel = std::make_unique<Panel>(frame, WindowStyleMaskBorderless);
    m_panel->setContentView(m_controller->sharedView());
    m_panel->setHidesOnDeactivate(false);
    view->window()->addChildWindow(m_panel.get());
    // Catches a close that starts at the panel itself, such as that of a detached window, and
    // brings the popover's state in line.
    m_panelClosing = ScopedObserver(NotificationCenter::defaultCenter(),
                                    NotificationCenter::defaultCenter().addObserver(
                                        WindowWillCloseNotification, m_panel.get(),
                                        [this](const Notification&) {
                                            if (m_shown) finishClose();
                                        }));
    m_shown = true;
    m_detached = false;
    shownPopovers().push_back(this);
}

bool Popover::detach() {
    if (!m_shown || m_detached) return false;
    // No delegate means consent, but a delegate that does not override popoverShouldDetach
    // refuses.
    if (m_delegate && !m_delegate->popoverShouldDetach(*this)) return false;
    if (Window* parent = m_panel->parentWindow()) parent->removeChildWindow(m_panel.get());
    m_panel->setStyleMask(WindowStyleMaskTitled | WindowStyleMaskClosable | WindowStyleMaskResizable);
    m_detached = true;
    if (m_delegate) m_delegate->popoverDidDetach(*this);
    return true;
}

void Popover::performClose() {
    if (!m_shown) return;
    if (m_delegate && !m_delegate->popoverShouldClose(*this)) return;
    close();
}

void Popover::close() {
    if (!m_shown) return;
    // A detached popover closes its window, whose will-close finishes the close.
    if (m_detached) {
        m_panel->close();
        // The will-close observer has normally run finishClose by now; returning keeps the
        // delegate from hearing did-close twice.
        if (!m_shown) return;
    }
    finishClose();
}

void Popover::finishClose() {
    // The flag drops first, so a close call made from here on returns at once. The panel is
    // ordered out but not destroyed, because this may run inside its own close. The delegate comes
    // last and finds the popover fully closed.
    m_shown = false;
    m_detached = false;
    forget(this);
    m_panelClosing.reset();
    if (Window* parent = m_panel->parentWindow()) parent->removeChildWindow(m_panel.get());
    m_panel->orderOut();
    if (m_delegate) m_delegate->popoverDidClose(*this);
}

void Popover::noteMouseDown(const Window& window) {
    // Walks a copy, because performClose removes entries from the shared list.
    for (Popover* popover : std::vector(shownPopovers())) {
        // A delegate called for an earlier popover may have closed or destroyed this one, so
        // membership is checked before the pointer is used.
        if (std::find(shownPopovers().begin(), shownPopovers().end(), popover) == shownPopovers().end()) continue;
        if (popover->m_detached || &window == popover->m_panel.get()) continue;
        const bool closes = popover->m_behavior == PopoverBehavior::Transient ||
                            (popover->m_behavior == PopoverBehavior::Semitransient &&
                             window.windowNumber() == popover->m_positioningWindow);
        // Goes through performClose, so the delegate can still keep the popover open.
        if (closes) popover->performClose();
    }
}

}  // namespace ns
