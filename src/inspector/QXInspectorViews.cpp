// SPDX-License-Identifier: Apache-2.0
// The inspector's small views and control factories.
#include "inspector/QXInspectorViews.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSCursor.h"
#include "appkit/NSEvent.h"
#include "appkit/NSGradient.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "inspector/QXTheme.h"

namespace {

// Draws the inspector's small controls, routes their wheel and click events, and lists their
// accessibility children. Containers and the scroll view share one recursive helper that replaces
// non-elements by their children. Drawing methods return early when there is no current graphics
// context, and they take colours from the theme at draw time. State set from outside, such as the
// mask count, workspace mode or swatch, is only stored or flagged for redraw until the next
// drawing pass.
ns::BezierPath rounded(const ns::Rect& rect, double radius) {
    return ns::BezierPath::bezierPathWithRoundedRect(rect, radius, radius);
}

// Views that are not accessibility elements give way to their own children.
void appendUnignored(ns::View* view, std::vector<ns::View*>* out) {
    // Recursion stops at the first element on each branch, whose own children are left for it to
    // report. Order is kept depth first.
    if (view->isAccessibilityElement()) {
        out->push_back(view);
        return;
    }
    for (ns::View* child : view->accessibilityChildren()) appendUnignored(child, out);
}

}  // namespace

std::shared_ptr<QXThemeLabel> QXLabel(const std::optional<std::string>& text, double size) {
    auto label = QXThemeLabel::labelWithString(text.value_or(""));
    label->setFont(ns::Font::systemFontOfSize(size, size == 11 ? ns::FontWeightMedium : ns::FontWeightRegular));
    label->setTextColor(QXThemeColor("slot15"));
    label->setLineBreakMode(ns::LineBreakMode::TruncatingTail);
    return label;
}

std::shared_ptr<QXThemeButton> QXButton(std::string title, ns::ControlAction action) {
    auto button = QXThemeButton::buttonWithTitle(std::move(title), std::move(action));
    button->setBezelStyle(ns::BezelStyle::Rounded);
    button->setFont(ns::Font::systemFontOfSize(11));
    button->setContentTintColor(QXThemeColor("accent"));
    return button;
}

// The returned pointers are borrowed from the view tree and must not be kept after a subview is
// removed.
std::vector<ns::View*> QXAccessibleSubviews(const ns::View& view, bool visibleOnly) {
    const ns::Rect visible = view.visibleRect();
    std::vector<ns::View*> subviews;
    for (const std::shared_ptr<ns::View>& sub : view.subviews()) {
        if (sub->isHidden()) continue;
        // A subview's frame and this view's visible rectangle are both in this view's coordinates,
        // so they compare without conversion.
        if (visibleOnly && !ns::IntersectsRect(sub->frame(), visible)) continue;
        subviews.push_back(sub.get());
    }
    // Smaller y first means top to bottom only in a flipped view. The y values are compared
    // exactly: a view at (100, 10) precedes one at (0, 11). The stable sort keeps subview order
    // for equal origins.
    std::stable_sort(subviews.begin(), subviews.end(), [](const ns::View* a, const ns::View* b) {
        const ns::Point pa = a->frame().origin, pb = b->frame().origin;
        return pa.y != pb.y ? pa.y < pb.y : pa.x < pb.x;
    });
    // Expanding after the sort keeps the children of a non-element together at their parent's
    // place.
    std::vector<ns::View*> out;
    for (ns::View* sub : subviews) appendUnignored(sub, &out);
    return out;
}

// ---- link ---------------------------------------------------------------------------

void QXWebsiteLink::resetCursorRects() { addCursorRect(bounds(), ns::Cursor::pointingHand()); }

// ---- badge --------------------------------------------------------------------------

QXMaskCountBadge::QXMaskCountBadge(ns::Rect frame) : View(frame) {
    setAccessibilityElement(true);
    // Matches the initial count of 0, as setCount may not be called before the first display.
    setHidden(true);
}

void QXMaskCountBadge::setCount(std::uint64_t count) {
    m_count = count;
    // Visibility follows the count on every change, and the redraw is needed because the number is
    // painted, not held by a label.
    setHidden(count == 0);
    setNeedsDisplay(true);
}

ns::Value QXMaskCountBadge::accessibilityValue() const { return ns::Value(std::to_string(m_count) + " 个蒙版"); }

void QXMaskCountBadge::drawRect(const ns::Rect& /*dirtyRect*/) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (m_count == 0 || !ctx) return;
    ctx->saveGraphicsState();
    // The inset is half the 1.2 point stroke, so the outline's outer edge falls on the bounds and
    // is not clipped.
    ns::BezierPath pill = rounded(ns::InsetRect(bounds(), 0.6, 0.6), 6);
    QXThemeColor("field").setFill();
    pill.fill();
    QXThemeColor("accent").setStroke();
    pill.setLineWidth(1.2);
    pill.stroke();
    const ns::TextAttributes attributes =
        QXThemeTextAttributes(ns::Font::monospacedDigitSystemFontOfSize(10.5, ns::FontWeightBold), QXThemeColor("text"));
    const std::string text = std::to_string(m_count);
    const ns::Size size = ns::SizeWithAttributes(text, attributes);
    const ns::Rect b = bounds();
    // Centres the measured text: 12 points of text in a badge 30 wide start 9 points from its left
    // edge.
    ns::DrawAtPoint(text, {b.midX() - size.width / 2, b.midY() - size.height / 2}, attributes);
    ctx->restoreGraphicsState();
}

// ---- flipped container ----------------------------------------------------------------

QXFlippedView::QXFlippedView(ns::Rect frame) : View(frame) {
    setClipsToBounds(true);
    setAccessibilityElement(true);
}

void QXFlippedView::viewDidMoveToWindow() {
    // A layer may be absent, so masking is applied on each window change to whatever layer exists
    // then.
    if (ns::Layer* l = layer()) l->masksToBounds = true;
}

void QXFlippedView::drawRect(const ns::Rect& /*dirtyRect*/) {
    // Containers without the background identifier paint nothing, so what lies behind them shows
    // through.
    if (identifier() != QXInspectorBackgroundIdentifier || !ns::GraphicsContext::currentContext()) return;
    if (QXThemeWorkspaceContext(this)) {
        ns::GraphicsContext::currentContext()->saveGraphicsState();
        ns::Color::colorWithCalibratedWhite(QXThemeIsLight() ? 0.88 : 0.145, 1).setFill();
        ns::RectFill(bounds());
        ns::GraphicsContext::currentContext()->restoreGraphicsState();
    } else {
        QXDrawThemeSurface(ns::BezierPath::bezierPathWithRect(bounds()), false);
    }
}

// ---- scroll view ------------------------------------------------------------------------

QXInspectorScrollView::QXInspectorScrollView(ns::Rect frame) : ScrollView(frame) {}

void QXInspectorScrollView::scrollWheel(const ns::Event& event) {
    const ns::View* document = documentView();
    // The sideways case must be tested first, because the general case below also accepts a view
    // with just a horizontal scroller.
    if (!hasVerticalScroller() && hasHorizontalScroller() && document &&
        document->frame().size.width > contentSize().width) {
        const double dx = event.scrollingDeltaX(), dy = event.scrollingDeltaY();
        // Lets an ordinary vertical wheel move a horizontal strip: with dx 0 and dy -10 the delta
        // is -10, and x goes from 40 to 50.
        const double delta = std::fabs(dx) > std::fabs(dy) ? dx : dy;
        // The furthest x that still fills the viewport: a document 900 wide in a content width of
        // 300 stops at 600.
        const double limit = std::max(document->frame().size.width - contentSize().width, 0.0);
        const double x = std::clamp(contentView()->bounds().origin.x - delta, 0.0, limit);
        contentView()->scrollToPoint({x, 0});
        // Scrolling the clip view directly does not move the scrollers, so they are brought into
        // step here.
        reflectScrolledClipView(*contentView());
        return;
    }
    if (hasVerticalScroller() || hasHorizontalScroller()) {
        ScrollView::scrollWheel(event);
        return;
    }
    // With no scroller at all the event moves up the responder chain, so an enclosing scroll view
    // can act on it.
    if (ns::Responder* next = nextResponder()) next->scrollWheel(event);
}

std::vector<ns::View*> QXInspectorScrollView::accessibilityContents() const {
    if (ns::View* document = documentView()) return {document};
    return {};
}

std::vector<ns::View*> QXInspectorScrollView::accessibilityChildren() const {
    std::vector<ns::View*> children;
    for (ns::View* content : accessibilityContents()) appendUnignored(content, &children);
    for (ns::Scroller* scroller : {verticalScroller(), horizontalScroller()}) {
        // Either scroller can be null, and a hidden one is not reported.
        if (scroller && !scroller->isHidden()) appendUnignored(scroller, &children);
    }
    return children;
}

// ---- card ---------------------------------------------------------------------------------

void QXCard::drawRect(const ns::Rect& /*dirtyRect*/) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    // Returns before any painting, so in workspace mode the card shows what is behind it.
    if (m_workspaceMode || !ctx) return;
    QXDrawSoftControl(false, false, false, ns::InsetRect(bounds(), 3, 3), 12);
    ctx->saveGraphicsState();
    (QXThemeIsLight() ? QXThemeColor("secondary") : ns::Color::colorWithCalibratedWhite(0.52, 1)).setFill();
    // Placed from the card's top left corner, since the view is flipped; the position does not
    // depend on the card's size.
    ns::BezierPath::bezierPathWithOvalInRect({32, 19, 5, 5}).fill();
    ctx->restoreGraphicsState();
}

// ---- header ---------------------------------------------------------------------------------

QXHeader::QXHeader(ns::Rect frame) : Button(frame) {}

void QXHeader::drawRect(const ns::Rect& /*dirtyRect*/) {
    if (!ns::GraphicsContext::currentContext()) return;
    // Held in a named local so that the appearance applies until drawing ends; a temporary would
    // be gone before the first colour is used.
    const ns::ScopedDrawingAppearance appearance(effectiveAppearanceName());
    const ns::Rect b = bounds();
    QXDrawSoftControl(state() == ns::ControlStateValueOn, false, isHighlighted(), ns::InsetRect(b, 2, 3), 7);
    // Leaves 10 points on the left and 9 on the right: a header 200 wide gives the title 181.
    // Below 19 points the width stays at 0 instead of turning negative.
    ns::DrawInRect(title(), {10, 7, std::max(b.size.width - 19, 0.0), 16},
                   QXThemeTextAttributes(font(), QXThemeColor("text")));
}

void QXHeader::mouseDown(const ns::Event& event) {
    // The return applies even when no action is set or the header is disabled, so the second click
    // never reaches the button. A third click has count 3 and is handled as an ordinary press.
    if (event.clickCount() == 2) {
        if (m_doubleClickAction && isEnabled()) m_doubleClickAction(*this);
        return;
    }
    Button::mouseDown(event);
}

// ---- swatch -----------------------------------------------------------------------------------

void QXSwatchButton::drawRect(const ns::Rect& /*dirtyRect*/) {
    ns::GraphicsContext* ctx = ns::GraphicsContext::currentContext();
    if (!ctx) return;
    const ns::ScopedDrawingAppearance appearance(effectiveAppearanceName());
    // The 3 point inset leaves room for the selection ring, whose 2 point stroke reaches 1 point
    // outside the path.
    const ns::Rect inner = ns::InsetRect(bounds(), 3, 3);
    ns::BezierPath tab = rounded(inner, 5);
    ctx->saveGraphicsState();
    // Without a swatch colour set, the tab gets no fill.
    if (m_swatch) {
        m_swatch.setFill();
        tab.fill();
    }
    // Painted over any swatch fill but before the ring, so the selection stays visible on the
    // rainbow.
    if (identifier() == QXCustomColorSwatchIdentifier) {
        ns::Gradient({ns::Color::systemRedColor(), ns::Color::systemYellowColor(), ns::Color::systemGreenColor(),
                      ns::Color::systemCyanColor(), ns::Color::systemBlueColor(), ns::Color::systemPurpleColor()})
            .drawInBezierPath(tab, 45);
        ns::DrawInRect("⌾", ns::InsetRect(inner, 3, 1),
                       QXThemeTextAttributes(ns::Font::boldSystemFontOfSize(16), ns::Color::whiteColor()));
    }
    if (state() == ns::ControlStateValueOn) {
        QXThemeColor("text").setStroke();
        tab.setLineWidth(2);
        tab.stroke();
    }
    ctx->restoreGraphicsState();
}
