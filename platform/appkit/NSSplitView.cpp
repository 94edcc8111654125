// SPDX-License-Identifier: Apache-2.0
// Split views: divider positions, proportional resizing and divider drags.
#include "appkit/NSSplitView.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSGraphicsContext.h"
#include "foundation/NSNotificationCenter.h"

namespace ns {

// Lays panes end to end along one axis with a gap for each divider. No divider position is stored:
// a divider starts where the pane before it ends, so the pane frames are the only record. Small
// helpers map both orientations to one axis, which lets the rest of the code ignore direction.
// Drags become setPosition calls and size changes go to the delegate or to adjustSubviews;
// completed layouts end in didResize, which announces them.
SplitView::SplitView(Rect frame) : View(frame) { setAccessibilityElement(true); }

void SplitView::setVertical(bool vertical) {
    m_vertical = vertical;
    // The shares now come from lengths along the new axis. Panes 100 and 300 wide but both 200
    // high become equal when stacked.
    adjustSubviews();
}

void SplitView::setDividerStyle(SplitViewDividerStyle style) {
    m_style = style;
    adjustSubviews();
}

double SplitView::dividerThickness() const { return m_style == SplitViewDividerStyle::Thin ? 1 : 9; }

Rect SplitView::span(double from, double length) const {
    const Rect b = bounds();
    return m_vertical ? Rect{from, b.origin.y, length, b.size.height} : Rect{b.origin.x, from, b.size.width, length};
}

double SplitView::positionOfDividerAtIndex(std::int64_t index) const {
    // There is one divider fewer than panes. A bad index gives 0, which a caller can't tell from a
    // divider that really starts at 0.
    if (index < 0 || index + 1 >= static_cast<std::int64_t>(subviews().size())) return 0;
    const Rect pane = subviews()[static_cast<std::size_t>(index)]->frame();
    return start(pane) + along(pane);
}

Rect SplitView::dividerRect(std::int64_t index) const {
    if (index < 0 || index + 1 >= static_cast<std::int64_t>(subviews().size())) return {};
    return span(positionOfDividerAtIndex(index), dividerThickness());
}

void SplitView::setPosition(double position, std::int64_t dividerIndex) {
    const auto& panes = subviews();
    if (dividerIndex < 0 || dividerIndex + 1 >= static_cast<std::int64_t>(panes.size())) return;
    if (m_delegate) position = m_delegate->constrainSplitPosition(*this, position, dividerIndex);
    View& before = *panes[static_cast<std::size_t>(dividerIndex)];
    View& after = *panes[static_cast<std::size_t>(dividerIndex) + 1];
    const double low = start(before.frame());
    const double end = start(after.frame()) + along(after.frame());  // the pair's far edge stays
    const double d = dividerThickness();
    // Tested after the delegate has answered, so a NaN or infinity from either source leaves the
    // panes untouched; clamp would not stop a NaN.
    if (!std::isfinite(position)) return;
    // With panes at 0 to 100 and 109 to 300 and a 9 point divider, a request for 295 becomes 291,
    // which leaves the second pane empty. The inner max keeps the bounds in the order clamp
    // requires.
    position = std::clamp(position, low, std::max(end - d, low));
    before.setFrame(span(low, position - low));
    after.setFrame(span(position + d, end - position - d));
    didResize();
}

void SplitView::adjustSubviews() {
    const auto& panes = subviews();
    if (panes.empty()) return;
    const double d = dividerThickness();
    const double length = m_vertical ? bounds().size.width : bounds().size.height;
    const double available = std::max(length - d * static_cast<double>(panes.size() - 1), 0.0);
    double total = 0;
    // Summed before any frame changes. The loop below reads each pane's old length just before
    // replacing it, so all shares refer to the old layout: panes of 100 and 300 with 200 available
    // become 50 and 150.
    for (const auto& pane : panes) total += std::max(along(pane->frame()), 0.0);
    double at = m_vertical ? bounds().origin.x : bounds().origin.y;
    for (std::size_t i = 0; i < panes.size(); ++i) {
        // Without lengths to go by, the panes share equally; the last takes the rest
        // so that rounding never leaves a gap at the far edge.
        const double share = total > 0 ? std::max(along(panes[i]->frame()), 0.0) / total
                                       : 1.0 / static_cast<double>(panes.size());
        const double end = (m_vertical ? bounds().origin.x : bounds().origin.y) + length;
        const double size = i + 1 == panes.size() ? std::max(end - at, 0.0) : available * share;
        panes[i]->setFrame(span(at, size));
        at += size + d;
    }
    didResize();
}

void SplitView::resizeSubviewsWithOldSize(Size oldSize) {
    if (m_delegate && m_delegate->resizeSubviewsWithOldSize(*this, oldSize)) {
        // A layout done by the delegate is announced just like one done here; adjustSubviews makes
        // this call itself.
        didResize();
        return;
    }
    adjustSubviews();
}

void SplitView::didResize() {
    setNeedsDisplay(true);
    // The delegate is a plain pointer that is not owned, so it must be cleared before it is
    // destroyed. It hears of the change before the notification's observers.
    if (m_delegate) m_delegate->didResizeSubviews(*this);
    NotificationCenter::defaultCenter().post(SplitViewDidResizeSubviewsNotification, this);
}

void SplitView::drawRect(const Rect& dirtyRect) {
    for (std::int64_t i = 0; i + 1 < static_cast<std::int64_t>(subviews().size()); ++i) {
        const Rect r = IntersectionRect(dividerRect(i), dirtyRect);
        // The dirty rectangle only decides whether to draw; an override still receives the whole
        // divider.
        if (!r.isEmpty()) drawDividerInRect(dividerRect(i));
    }
}

void SplitView::drawDividerInRect(const Rect& rect) {
    (m_dividerColor ? m_dividerColor : Color::separatorColor()).setFill();
    RectFill(IntersectionRect(rect, bounds()));
}

std::int64_t SplitView::dividerAt(double p) const {
    // A thin divider is hard to hit; it takes presses within 3 points of it.
    const double slop = m_style == SplitViewDividerStyle::Thin ? 3 : 0;
    for (std::int64_t i = 0; i + 1 < static_cast<std::int64_t>(subviews().size()); ++i) {
        const Rect r = dividerRect(i);
        // A thin divider at 100 takes 97 up to but not including 104. Where two ranges overlap,
        // the lower index wins.
        if (p >= start(r) - slop && p < start(r) + along(r) + slop) return i;
    }
    return -1;
}

View* SplitView::hitTest(Point point) {
    if (isHidden() || !MouseInRect(point, frame(), superview() && superview()->isFlipped())) return nullptr;
    const Point local = convertPointFromView(point, superview());
    // Asked before the panes, because the margin around a thin divider lies over them and they
    // would otherwise take the press.
    if (dividerAt(pointAlong(local)) >= 0) return this;
    return View::hitTest(point);
}

void SplitView::mouseDown(const Event& event) {
    const double p = pointAlong(convertPointFromView(event.locationInWindow(), nullptr));
    m_dragDivider = dividerAt(p);
    // Remembers where the divider was gripped so that it doesn't jump: pressed at 104 on a divider
    // starting at 100, a drag to 150 puts it at 146.
    if (m_dragDivider >= 0) m_dragOffset = p - positionOfDividerAtIndex(m_dragDivider);
}

void SplitView::mouseDragged(const Event& event) {
    if (m_dragDivider < 0) return;
    // The delegate or an observer may drop the last outside reference during setPosition, which
    // still uses this view afterwards.
    const std::shared_ptr<View> keep = sharedFromThis();
    setPosition(pointAlong(convertPointFromView(event.locationInWindow(), nullptr)) - m_dragOffset, m_dragDivider);
}

void SplitView::mouseUp(const Event& event) {
    if (m_dragDivider < 0) return;
    // The release counts as a last drag step, so it must run before the index is reset.
    mouseDragged(event);
    m_dragDivider = -1;
}

}  // namespace ns
