// SPDX-License-Identifier: Apache-2.0
// Scroll views, clip views and scrollers: tiling, constrained scrolling, reflection
// into the scrollers and the wheel; also View::scrollPoint and its relatives, which
// act on the enclosing clip view.
#include "appkit/NSScrollView.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSGraphicsContext.h"
#include "foundation/NSNotificationCenter.h"

namespace ns {

namespace {

// Scrolls a document by moving the bounds origin of the clip view that holds it. The wheel,
// scrollPoint and scrollRectToVisible all go through ClipView::scrollToPoint, which clamps the
// offset and then has the parent scroll view bring its scrollers into line. Changes to the layout
// run tile first and reflectScrolledClipView second, because the second reads the clip size that
// the first sets. The offset lives only in the clip view's bounds; the scrollers hold values
// derived from it.
double borderWidth(BorderType border) { return border == BorderType::NoBorder ? 0 : 1; }

}  // namespace

// ---------------------------------------------------------------- ClipView

ClipView::ClipView(Rect frame) : View(frame) {
    setClipsToBounds(true);
    setPostsBoundsChangedNotifications(true);
}

// Swaps the document and starts at its frame origin, so an earlier scroll offset is not kept. The
// observer goes before the old document is detached, and the new one is watched only after it has
// become a subview. Null leaves the clip view empty with its bounds as they were.
void ClipView::setDocumentView(std::shared_ptr<View> view) {
    if (view == m_document) return;
    m_documentFrame.reset();
    if (m_document) m_document->removeFromSuperview();
    m_document = std::move(view);
    if (!m_document) return;
    addSubview(m_document);
    // A document that changes size moves the scrollers (and may need the offset clamped).
    m_document->setPostsFrameChangedNotifications(true);
    auto& centre = NotificationCenter::defaultCenter();
    m_documentFrame = ScopedObserver(
        centre, centre.addObserver(ViewFrameDidChangeNotification, m_document.get(), [this](const Notification&) {
            // The parent is looked up at each notification because a clip view can change parents
            // or stand alone; without a scroll view above it nothing is updated.
            if (auto* scroll = dynamic_cast<ScrollView*>(superview())) scroll->reflectScrolledClipView(*this);
        }));
    setBoundsOrigin(constrainBoundsRect({m_document->frame().origin, bounds().size}).origin);
}

// Covers a document taken out by a call other than setDocumentView: the observer and the shared
// reference go together, so documentView() does not go on reporting a view that has left.
void ClipView::willRemoveSubview(View* subview) {
    if (m_document.get() == subview) {
        m_documentFrame.reset();
        m_document.reset();
    }
}

Rect ClipView::documentRect() const { return m_document ? m_document->frame() : ZeroRect; }

Rect ClipView::constrainBoundsRect(const Rect& proposed) const {
    // With no document there is no range to clamp to, so the proposal passes unchanged.
    if (!m_document) return proposed;
    const Rect doc = documentRect();
    const auto clampAxis = [](double origin, double length, double docMin, double docLength) {
        // The outer max keeps the upper limit from falling below docMin, which std::clamp
        // requires. A document from 0 to 1000 in a 300 point clip allows 0 to 700, so 900 becomes
        // 700; a 200 point document gives max(-100, 0) = 0 and stays pinned at 0.
        const double maxOrigin = std::max(docMin + docLength - length, docMin);
        return std::clamp(origin, docMin, maxOrigin);
    };
    return {clampAxis(proposed.origin.x, proposed.size.width, doc.origin.x, doc.size.width),
            clampAxis(proposed.origin.y, proposed.size.height, doc.origin.y, doc.size.height), proposed.size.width,
            proposed.size.height};
}

// Sets the offset before telling the scroll view, since reflectScrolledClipView reads it back from
// the bounds.
void ClipView::scrollToPoint(Point point) {
    setBoundsOrigin(constrainBoundsRect({point, bounds().size}).origin);
    if (auto* scroll = dynamic_cast<ScrollView*>(superview())) scroll->reflectScrolledClipView(*this);
}

Rect ClipView::documentVisibleRect() const {
    if (!m_document) return bounds();
    return convertRectToView(bounds(), m_document.get());
}

void ClipView::drawRect(const Rect& dirtyRect) {
    if (!m_drawsBackground || !m_backgroundColor) return;
    m_backgroundColor.setFill();
    RectFill(IntersectionRect(dirtyRect, bounds()));
}

// ---------------------------------------------------------------- Scroller

void Scroller::drawRect(const Rect& /*dirtyRect*/) {
    // An overlay knob: a translucent bar along the track at the value's position.
    if (!m_enabled || m_proportion >= 1) return;
    const Rect b = bounds();
    const bool vertical = isVertical();
    const double track = vertical ? b.size.height : b.size.width;
    // The knob never gets shorter than 18 points, however long the document: a 200 point track at
    // proportion 0.05 would give 10 and gets 18.
    const double knob = std::max(track * m_proportion, 18.0);
    // The value is spread over the track less the knob, so 1 puts the knob flush with the end.
    // With a track of 200 and a knob of 50, value 0.5 gives offset 75.
    const double offset = (track - knob) * std::clamp(m_value, 0.0, 1.0);
    // The knob starts at the top (vertical) whatever the view's orientation.
    const Rect r = vertical ? Rect{b.origin.x + 3, isFlipped() ? b.origin.y + offset : b.maxY() - offset - knob,
                                   b.size.width - 6, knob}
                            : Rect{b.origin.x + offset, b.origin.y + 3, knob, b.size.height - 6};
    const Color knobColor = IsDarkAppearanceName(CurrentDrawingAppearanceName()) ? Color::colorWithWhite(1, 0.45)
                                                                                  : Color::colorWithWhite(0, 0.45);
    knobColor.setFill();
    RectFillUsingOperation(r, CompositingOperation::SourceOver);
}

// ---------------------------------------------------------------- ScrollView

ScrollView::ScrollView(Rect frame)
    : View(frame),
      m_clip(std::make_shared<ClipView>(Rect{{0, 0}, frame.size})),
      m_vertical(std::make_shared<Scroller>()),
      m_horizontal(std::make_shared<Scroller>()) {
    // Only the clip view becomes a subview here. Both scrollers exist from the start but join the
    // hierarchy when setHasVerticalScroller or setHasHorizontalScroller turns them on, so tile can
    // place them without null checks.
    addSubview(m_clip);
    setAccessibilityElement(true);
    setAccessibilityRole("AXScrollArea");
    m_vertical->setAccessibilityElement(true);
    m_vertical->setAccessibilityRole("AXScrollBar");
    m_horizontal->setAccessibilityElement(true);
    m_horizontal->setAccessibilityRole("AXScrollBar");
    // A virtual call in a constructor runs this class's tile, not a subclass's override.
    tile();
}

void ScrollView::setContentView(std::shared_ptr<ClipView> clip) {
    if (!clip || clip == m_clip) return;
    // Takes a shared reference first, because clearing the old clip view's document drops the one
    // that clip view holds.
    std::shared_ptr<View> document = m_clip->documentView() ? m_clip->documentView()->sharedFromThis() : nullptr;
    m_clip->setDocumentView(nullptr);
    m_clip->removeFromSuperview();
    m_clip = std::move(clip);
    // Below with no sibling puts the clip view behind the other subviews, so overlay scrollers
    // still draw on top of it.
    addSubview(m_clip, WindowOrderingMode::Below, nullptr);
    // A document already in the new clip view stays when the old one had none.
    if (document) m_clip->setDocumentView(document);
    tile();
    reflectScrolledClipView(*m_clip);
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    m_clip->setDocumentView(std::move(view));
    tile();
    reflectScrolledClipView(*m_clip);
}

// Counts the border alone, not the strip of a legacy scroller. The floor at 0 means the reverse
// does not restore tiny sizes: a 1 by 1 frame with a line border gives 0 by 0, which maps back to
// 2 by 2.
Size ScrollView::contentSizeForFrameSize(Size frameSize, BorderType border) {
    const double b = 2 * borderWidth(border);
    return {std::max(frameSize.width - b, 0.0), std::max(frameSize.height - b, 0.0)};
}

Size ScrollView::frameSizeForContentSize(Size contentSize, BorderType border) {
    const double b = 2 * borderWidth(border);
    return {contentSize.width + b, contentSize.height + b};
}

Size ScrollView::contentSize() const { return m_clip->frame().size; }

void ScrollView::setHasVerticalScroller(bool on) {
    if (on == m_hasVertical) return;
    m_hasVertical = on;
    if (on) {
        addSubview(m_vertical);
    } else {
        m_vertical->removeFromSuperview();
    }
    tile();
    reflectScrolledClipView(*m_clip);
}

void ScrollView::setHasHorizontalScroller(bool on) {
    if (on == m_hasHorizontal) return;
    m_hasHorizontal = on;
    if (on) {
        addSubview(m_horizontal);
    } else {
        m_horizontal->removeFromSuperview();
    }
    tile();
    reflectScrolledClipView(*m_clip);
}

void ScrollView::setAutohidesScrollers(bool on) {
    m_autohides = on;
    reflectScrolledClipView(*m_clip);
}

void ScrollView::setScrollerStyle(ScrollerStyle style) {
    m_style = style;
    tile();
    reflectScrolledClipView(*m_clip);
}

void ScrollView::setBorderType(BorderType border) {
    m_border = border;
    tile();
    reflectScrolledClipView(*m_clip);
}

// For 200 by 100 bounds with a 1 point border and both legacy scrollers shown, the inner rectangle
// is 198 by 98 and the clip view gets 183 by 83. The vertical scroller sits at x 184 with height
// 83, the horizontal one at y 84 with width 183, leaving a free 15 by 15 corner.
void ScrollView::tile() {
    const double b = borderWidth(m_border);
    Rect content = InsetRect(bounds(), b, b);
    const double w = Scroller::scrollerWidth();
    // Legacy scrollers take their strip from the content; overlay scrollers float.
    const bool legacy = m_style == ScrollerStyle::Legacy;
    // A hidden scroller claims no strip and does not shorten the other one.
    const bool vertical = m_hasVertical && !m_vertical->isHidden();
    const bool horizontal = m_hasHorizontal && !m_horizontal->isHidden();
    if (legacy && vertical) content.size.width = std::max(content.size.width - w, 0.0);
    if (legacy && horizontal) content.size.height = std::max(content.size.height - w, 0.0);
    m_clip->setFrame(content);
    const Rect inner = InsetRect(bounds(), b, b);
    // The scroll view is flipped: the horizontal scroller lies along the bottom (max y).
    m_vertical->setFrame({inner.maxX() - w, inner.minY(), w, std::max(inner.size.height - (horizontal ? w : 0), 0.0)});
    m_horizontal->setFrame({inner.minX(), inner.maxY() - w, std::max(inner.size.width - (vertical ? w : 0), 0.0), w});
}

void ScrollView::reflectScrolledClipView(ClipView& clip) {
    const Rect constrained = clip.constrainBoundsRect(clip.bounds());
    // Uses setBoundsOrigin because scrollToPoint would call back into this method.
    if (!(constrained.origin == clip.bounds().origin)) clip.setBoundsOrigin(constrained.origin);
    // A clip view other than the scroll view's own is clamped but must not drive these scrollers.
    if (&clip != m_clip.get()) return;
    const Rect doc = clip.documentRect();
    const Rect visible = clip.bounds();
    // With a 1000 point document, 250 visible and an offset of 300, room is 750, the proportion
    // 0.25 and the value 0.4. An empty or fully visible document gives proportion 1, value 0 and a
    // disabled scroller.
    const auto reflect = [&](Scroller& scroller, double docMin, double docLength, double visibleMin,
                             double visibleLength, bool fromTop) {
        const double room = docLength - visibleLength;
        scroller.setKnobProportion(docLength > 0 ? std::min(visibleLength / docLength, 1.0) : 1.0);
        double value = room > 0 ? std::clamp((visibleMin - docMin) / room, 0.0, 1.0) : 0.0;
        // In an unflipped clip view the offset grows from the bottom while the scroller's value
        // counts from the top, so 0.4 turns into 0.6.
        if (!fromTop && room > 0) value = 1 - value;
        scroller.setDoubleValue(value);
        scroller.setEnabled(room > 0);
        if (m_autohides) scroller.setHidden(!(room > 0));
    };
    reflect(*m_vertical, doc.origin.y, doc.size.height, visible.origin.y, visible.size.height, clip.isFlipped());
    reflect(*m_horizontal, doc.origin.x, doc.size.width, visible.origin.x, visible.size.width, true);
}

void ScrollView::setFrameSize(Size size) {
    // The base class goes first because tile lays out from bounds().
    View::setFrameSize(size);
    tile();
    reflectScrolledClipView(*m_clip);
}

bool ScrollView::canScrollVertically() const {
    return m_hasVertical && m_clip->documentView() && m_clip->documentRect().size.height > m_clip->bounds().size.height;
}

bool ScrollView::canScrollHorizontally() const {
    return m_hasHorizontal && m_clip->documentView() && m_clip->documentRect().size.width > m_clip->bounds().size.width;
}

// Moves one axis per event, the one with the larger delta, and a tie goes to vertical. If that
// axis cannot scroll, the event is passed on and the smaller delta is not tried on the other axis.
// An event at the end of the range is still consumed, since scrollToPoint merely clamps it.
void ScrollView::scrollWheel(const Event& event) {
    const double dx = event.scrollingDeltaX();
    const double dy = event.scrollingDeltaY();
    Point origin = m_clip->bounds().origin;
    if (std::fabs(dy) >= std::fabs(dx) && dy != 0 && canScrollVertically()) {
        // A positive delta moves the content down, toward its top.
        origin.y += m_clip->isFlipped() ? -dy : dy;
    } else if (std::fabs(dx) > std::fabs(dy) && canScrollHorizontally()) {
        origin.x -= dx;
    } else {
        View::scrollWheel(event);
        return;
    }
    m_clip->scrollToPoint(origin);
}

// ---------------------------------------------------------------- View scrolling

ScrollView* View::enclosingScrollView() const {
    // The search starts at the superview, so a scroll view never finds itself, and with nested
    // ones the nearest wins.
    for (View* v = superview(); v; v = v->superview()) {
        if (auto* scroll = dynamic_cast<ScrollView*>(v)) return scroll;
    }
    return nullptr;
}

ClipView* View::enclosingClipView() const {
    for (View* v = superview(); v; v = v->superview()) {
        if (auto* clip = dynamic_cast<ClipView*>(v)) return clip;
    }
    return nullptr;
}

void View::scrollPoint(Point point) {
    ClipView* clip = enclosingClipView();
    if (!clip) return;
    clip->scrollToPoint(convertPointToView(point, clip));
}

bool View::scrollRectToVisible(const Rect& rect) {
    ClipView* clip = enclosingClipView();
    if (!clip) return false;
    const Rect target = convertRectToView(rect, clip);
    const Rect visible = clip->bounds();
    // Moves each axis as little as possible. With 0 to 100 visible, a target from 150 to 170 gives
    // 70, just showing its end. One from 150 to 300 does not fit, so min(150, 200) picks its
    // start.
    const auto axis = [](double origin, double length, double tMin, double tLength) {
        if (tMin < origin) return tMin;
        if (tMin + tLength > origin + length) return std::min(tMin, tMin + tLength - length);
        return origin;
    };
    const Point wanted{axis(visible.origin.x, visible.size.width, target.origin.x, target.size.width),
                       axis(visible.origin.y, visible.size.height, target.origin.y, target.size.height)};
    const Point before = visible.origin;
    clip->scrollToPoint(wanted);
    // Compares the offset actually reached, because clamping may have cancelled the move.
    return !(clip->bounds().origin == before);
}

}  // namespace ns
