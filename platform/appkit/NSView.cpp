// SPDX-License-Identifier: Apache-2.0
// Views: geometry, hierarchy, exact coordinate conversion, autoresizing, change
// notifications, layout, hit testing, cursors, appearance and accessibility. The
// display pass is in NSView+Display.cpp.
#include "appkit/NSView.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "appkit/NSApplication.h"
#include "appkit/NSWindow.h"
#include "foundation/NSNotificationCenter.h"

namespace ns {

namespace {

// One step of the mapping between a view's bounds and its frame in the superview's
// space. The scale is exactly 1 when bounds and frame sizes agree, so unscaled views
// convert with additions and subtractions only.
struct Step {
    // Superview units for each unit of bounds: a frame 200 wide over bounds 100 wide gives sx 2. A
    // zero bounds extent takes 1, which avoids dividing by zero.
    double sx, sy;
    bool flip;  // the view's y axis runs opposite to its superview's
    Rect frame, bounds;

    // A root view is compared with an unflipped superview because base space has y up, so a
    // flipped root still gets flip set.
    explicit Step(const View& v)
        : sx(v.bounds().size.width == v.frame().size.width || v.bounds().size.width == 0
                 ? 1.0
                 : v.frame().size.width / v.bounds().size.width),
          sy(v.bounds().size.height == v.frame().size.height || v.bounds().size.height == 0
                 ? 1.0
                 : v.frame().size.height / v.bounds().size.height),
          flip(v.isFlipped() != (v.superview() ? v.superview()->isFlipped() : false)),
          frame(v.frame()),
          bounds(v.bounds()) {}

    // With flip set, y is measured back from the frame's far edge: for a frame at y 10, height
    // 100, and unscaled bounds at 0, a point at y 30 goes to 10 + 100 - 30 = 80.
    Point up(Point p) const {
        const double x = frame.origin.x + (p.x - bounds.origin.x) * sx;
        const double dy = (p.y - bounds.origin.y) * sy;
        const double y = flip ? frame.origin.y + frame.size.height - dy : frame.origin.y + dy;
        return {x, y};
    }
    // The exact inverse of up, undoing its steps in reverse order: in the same example y 80 gives
    // dy 110 - 80 = 30, the point started from. A change to one needs the matching change in the
    // other.
    Point down(Point p) const {
        const double x = (p.x - frame.origin.x) / sx + bounds.origin.x;
        const double dy = flip ? frame.origin.y + frame.size.height - p.y : p.y - frame.origin.y;
        return {x, dy / sy + bounds.origin.y};
    }
};

// The ancestors of v from v itself up to its root.
std::vector<const View*> chain(const View* v) {
    // A null view yields an empty chain, so convert finds no common ancestor for it and goes
    // through base space.
    std::vector<const View*> out;
    for (; v; v = v->superview()) out.push_back(v);
    return out;
}

// A point in `from`'s coordinates (null: base space) to `to`'s, through their lowest
// common ancestor, or through the base space when they share none.
Point convert(Point p, const View* from, const View* to) {
    if (from == to) return p;
    const std::vector<const View*> up = chain(from);
    const std::vector<const View*> down = chain(to);
    const View* common = nullptr;
    // The chain starts at the view itself, so the first entry also found in the other chain is the
    // lowest common ancestor. It may be one of the two views, in which case one of the walks below
    // has no steps.
    for (const View* a : up) {
        if (std::find(down.begin(), down.end(), a) != down.end()) {
            common = a;
            break;
        }
    }
    // The climb stops before the common ancestor, since p is by then in that ancestor's own
    // coordinates. With none in common it also takes the root's step and ends in base space.
    for (const View* a : up) {
        if (a == common) break;
        p = Step(*a).up(p);
    }
    auto stop = common ? std::find(down.begin(), down.end(), common) : down.end();
    // The down chain runs from the target to its root, so it is walked backwards from just before
    // the common ancestor. For [to, A, common] the steps are A, then to.
    for (auto it = std::make_reverse_iterator(stop); it != down.rend(); ++it) p = Step(**it).down(p);
    return p;
}

// A flip swaps which corner has the smaller y, so the corners are sorted again to keep width and
// height from going negative.
Rect rectFromCorners(Point a, Point b) {
    const double x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
    const double y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Two opposite corners are enough because each step only moves, scales or mirrors along the axes;
// a rotation would need all four.
Rect convertRect(const Rect& r, const View* from, const View* to) {
    return rectFromCorners(convert(r.origin, from, to), convert({r.maxX(), r.maxY()}, from, to));
}

// Guards the log below; the functions that read or change it must hold this lock for as long as
// they use the reference.
std::mutex g_accessibilityMutex;
std::vector<AccessibilityNotification>& accessibilityLog() {
    static std::vector<AccessibilityNotification> log;
    return log;
}

}  // namespace

View::View(Rect frame) : m_frame(frame), m_bounds{{0, 0}, frame.size} {}

// Subviews are shared and may outlive this view, so their unowned back pointers are cleared before
// they dangle.
View::~View() {
    for (const std::shared_ptr<View>& sub : m_subviews) sub->m_superview = nullptr;
}

// ---------------------------------------------------------------- geometry

void View::setFrame(Rect frame) {
    const Rect old = m_frame;
    // setFrameSize would post by itself. The raised count holds that back, so a move combined with
    // a resize posts once, after both origin and size are in place. It is a count, not a flag, so
    // that nested setFrame calls do not lift the suppression early.
    ++m_framePostSuppression;
    m_frame.origin = frame.origin;
    setFrameSize(frame.size);
    --m_framePostSuppression;
    if (!(m_frame == old)) postFrameChanged();
}

void View::setFrameOrigin(Point origin) { setFrame({origin, m_frame.size}); }

void View::setFrameSize(Size size) {
    // An unchanged size stops here: nothing is marked for layout or display, and no subview is
    // resized.
    if (size == m_frame.size) return;
    const Size oldFrame = m_frame.size;
    const Size oldBounds = m_bounds.size;
    m_frame.size = size;
    // The bounds keep their scale: unscaled bounds follow the frame exactly.
    m_bounds.size.width = oldBounds.width == oldFrame.width || oldFrame.width == 0
                              ? size.width
                              : size.width * (oldBounds.width / oldFrame.width);
    // Height follows the same rule. A frame of 200 showing bounds of 100, resized to 300, gets
    // bounds of 300 * (100 / 200) = 150, so the scale stays 2.
    m_bounds.size.height = oldBounds.height == oldFrame.height || oldFrame.height == 0
                               ? size.height
                               : size.height * (oldBounds.height / oldFrame.height);
    // Runs before the notification, so observers find the subviews already autoresized.
    sizeChanged(oldFrame, oldBounds);
    if (m_framePostSuppression == 0) postFrameChanged();
}

void View::sizeChanged(Size /*oldFrameSize*/, Size oldBoundsSize) {
    m_needsLayout = true;
    m_needsDisplay = true;
    // Subview frames live in this view's bounds space, so the old bounds size is passed on, not
    // the old frame size.
    if (m_autoresizesSubviews) resizeSubviewsWithOldSize(oldBoundsSize);
}

void View::setBounds(Rect bounds) {
    const Rect old = m_bounds;
    m_bounds = bounds;
    if (!(old == bounds)) postBoundsChanged();
}

void View::setBoundsOrigin(Point origin) { setBounds({origin, m_bounds.size}); }

void View::setBoundsSize(Size size) { setBounds({m_bounds.origin, size}); }

void View::postFrameChanged() {
    if (m_postsFrameChanged) NotificationCenter::defaultCenter().post(ViewFrameDidChangeNotification, this);
}

void View::postBoundsChanged() {
    if (m_postsBoundsChanged) NotificationCenter::defaultCenter().post(ViewBoundsDidChangeNotification, this);
}

// ---------------------------------------------------------------- hierarchy

void View::addSubview(const std::shared_ptr<View>& view) {
    // SIZE_MAX stands for the top; insertSubview clamps it to the end of the list.
    if (view) insertSubview(view, SIZE_MAX);
}

void View::addSubview(const std::shared_ptr<View>& view, WindowOrderingMode place, const View* relativeTo) {
    if (!view) return;
    // The index counts the other subviews only, so moving a view among its siblings
    // and adding a new one agree.
    std::size_t index = place == WindowOrderingMode::Below ? 0 : SIZE_MAX;
    // Example: moving A above C in [A, B, C] skips A, counts B as 0 and C as 1, and gives index 2,
    // the end of [B, C] once A is taken out. If relativeTo is null, not a subview here or the
    // moved view itself, the default stays: the back for Below, the top otherwise.
    std::size_t position = 0;
    for (const std::shared_ptr<View>& sub : m_subviews) {
        if (sub == view) continue;
        if (sub.get() == relativeTo) {
            index = position + (place == WindowOrderingMode::Below ? 0 : 1);
            break;
        }
        ++position;
    }
    insertSubview(view, index);
}

void View::insertSubview(const std::shared_ptr<View>& view, std::size_t index) {
    if (isDescendantOf(view.get())) return;  // itself or an ancestor: would make a cycle
    const std::shared_ptr<View> keep = view;  // the old superview may hold the last reference
    // Computed at each call, because the erase below shortens the list and invalidates iterators
    // taken before it.
    const auto at = [&] {
        return m_subviews.begin() + static_cast<std::ptrdiff_t>(std::min(index, m_subviews.size()));
    };
    if (view->m_superview == this) {
        // Reordering within the same superview changes neither superview nor window, so no hooks
        // run.
        m_subviews.erase(std::find(m_subviews.begin(), m_subviews.end(), view));
        m_subviews.insert(at(), keep);
        return;
    }
    // Removal also clears the view's window, so even a move within one window runs the hooks for
    // leaving it and then for entering it again.
    if (view->m_superview) view->removeFromSuperview();
    view->viewWillMoveToSuperview(this);
    if (view->m_window != m_window) view->setWindowRecursively(m_window);
    m_subviews.insert(at(), keep);
    view->m_superview = this;
    view->viewDidMoveToSuperview();
    didAddSubview(view.get());
}

void View::removeFromSuperview() {
    View* parent = m_superview;
    if (!parent) return;
    const std::shared_ptr<View> keep = shared_from_this();  // alive until the hooks ran
    // The hooks and the window change run while the view is still linked to its superview, so code
    // called from them can still walk up from it.
    parent->willRemoveSubview(this);
    viewWillMoveToSuperview(nullptr);
    if (m_window) setWindowRecursively(nullptr);
    auto& subs = parent->m_subviews;
    // If a hook has already taken the view out, remove finds nothing and the erase does nothing.
    subs.erase(std::remove(subs.begin(), subs.end(), keep), subs.end());
    m_superview = nullptr;
    viewDidMoveToSuperview();
}

void View::setWindowRecursively(Window* window) {
    // Returning here skips the whole subtree, which relies on subviews having the same window as
    // their superview.
    if (m_window == window) return;
    viewWillMoveToWindow(window);
    // The old window is told before the pointer is cleared, and once for each view in the subtree,
    // since the recursion comes through here too.
    if (m_window && !window) m_window->viewWillLeave(this);
    m_window = window;
    // Iterates over a copy, because the hooks may add or remove subviews; the copied pointers also
    // keep each one alive for its turn.
    for (const std::shared_ptr<View>& sub : std::vector<std::shared_ptr<View>>(m_subviews)) {
        sub->setWindowRecursively(window);
    }
    viewDidMoveToWindow();
}

bool View::isDescendantOf(const View* view) const {
    for (const View* v = this; v; v = v->m_superview) {
        if (v == view) return true;
    }
    return false;
}

View* View::viewWithTag(std::int64_t tag) {
    if (this->tag() == tag) return this;
    for (const std::shared_ptr<View>& sub : m_subviews) {
        if (View* found = sub->viewWithTag(tag)) return found;
    }
    return nullptr;
}

void View::setHidden(bool hidden) {
    if (m_hidden == hidden) return;
    m_hidden = hidden;
    // A hidden view gives up focus, as on the platform.
    if (hidden && m_window) m_window->viewWillHide(this);
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->m_superview) {
        if (v->m_hidden) return true;
    }
    return false;
}

// ---------------------------------------------------------------- conversion

Point View::convertPointToView(Point point, const View* view) const { return convert(point, this, view); }
Point View::convertPointFromView(Point point, const View* view) const { return convert(point, view, this); }
Rect View::convertRectToView(const Rect& rect, const View* view) const { return convertRect(rect, this, view); }
Rect View::convertRectFromView(const Rect& rect, const View* view) const { return convertRect(rect, view, this); }

Size View::convertSizeToView(Size size, const View* view) const {
    // Converting a rectangle at the origin makes the offsets cancel and leaves only the scale; a
    // flip cannot turn the height negative.
    const Rect r = convertRect({{0, 0}, size}, this, view);
    return r.size;
}

Size View::convertSizeFromView(Size size, const View* view) const {
    const Rect r = convertRect({{0, 0}, size}, view, this);
    return r.size;
}

AffineTransform View::transformToSuperview() const {
    // The matrix form of Step::up, and the two must agree because drawing uses this one and hit
    // testing uses Step. With flip, frame y 10, height 100, bounds y 20 and scale 1, tY is 130, so
    // y 50 maps to 80, just as up gives 110 - 30.
    const Step s(*this);
    AffineTransform t;
    t.m11 = s.sx;
    t.tX = s.frame.origin.x - s.bounds.origin.x * s.sx;
    if (s.flip) {
        t.m22 = -s.sy;
        t.tY = s.frame.origin.y + s.frame.size.height + s.bounds.origin.y * s.sy;
    } else {
        t.m22 = s.sy;
        t.tY = s.frame.origin.y - s.bounds.origin.y * s.sy;
    }
    return t;
}

AffineTransform View::transformToBase() const {
    AffineTransform t;
    // Order matters: the view's own step comes first, then each ancestor's in turn up to the root.
    for (const View* v = this; v; v = v->m_superview) t.append(v->transformToSuperview());
    return t;
}

// ---------------------------------------------------------------- autoresizing

void View::resizeSubviewsWithOldSize(Size oldSize) {
    for (const std::shared_ptr<View>& sub : std::vector<std::shared_ptr<View>>(m_subviews)) {
        sub->resizeWithOldSuperviewSize(oldSize);
    }
}

void View::setPinnedInset(std::optional<double> inset) {
    m_pinnedInset = inset;
    // The pinned branch ignores the old size, so the current one is passed. Inserting a view does
    // not apply a stored inset, so a view pinned before it is added keeps its frame until
    // something resizes it.
    if (inset && m_superview) resizeWithOldSuperviewSize(m_superview->bounds().size);
}

double View::heightForWidth(double width) const {
    std::optional<double> pinned;
    for (const std::shared_ptr<View>& sub : m_subviews) {
        if (!sub->m_pinnedInset || sub->m_hidden) continue;
        const double inset = *sub->m_pinnedInset;
        // Example: at width 200 with inset 10 the subview is measured at 180; if it needs 50, this
        // view needs 70. The largest such height wins.
        const double height = sub->heightForWidth(std::max(width - 2 * inset, 0.0)) + 2 * inset;
        pinned = std::max(pinned.value_or(height), height);
    }
    return pinned ? *pinned : fittingSize().height;
}

void View::resizeWithOldSuperviewSize(Size oldSize) {
    // The frame is computed afresh from the superview's bounds, origin included, so repeated
    // resizes build up no error. Bounds smaller than the two insets give a size of 0.
    if (m_superview && m_pinnedInset) {
        const Rect b = m_superview->bounds();
        const double i = *m_pinnedInset;
        setFrame({b.origin.x + i, b.origin.y + i, std::max(b.size.width - 2 * i, 0.0),
                  std::max(b.size.height - 2 * i, 0.0)});
        return;
    }
    if (!m_superview || m_autoresizingMask == ViewNotSizable) return;
    const Size now = m_superview->bounds().size;
    Rect f = m_frame;
    // The change is split evenly among the flexible parts of each axis; a lone
    // flexible margin on the far side absorbs it without moving the view.
    const auto axis = [](double delta, bool minFlexible, bool sizeFlexible, bool maxFlexible, double& origin,
                         double& length) {
        // Example: a superview growing from 100 to 130 with a flexible lower margin and size has 2
        // parts, so origin and length each gain 15.
        const int parts = int(minFlexible) + int(sizeFlexible) + int(maxFlexible);
        if (parts == 0 || delta == 0) return;
        const double share = delta / parts;
        if (minFlexible) origin += share;
        if (sizeFlexible) length += share;
    };
    const AutoresizingMask m = m_autoresizingMask;
    axis(now.width - oldSize.width, m & ViewMinXMargin, m & ViewWidthSizable, m & ViewMaxXMargin, f.origin.x,
         f.size.width);
    axis(now.height - oldSize.height, m & ViewMinYMargin, m & ViewHeightSizable, m & ViewMaxYMargin, f.origin.y,
         f.size.height);
    // If the size changed, this makes the view resize its own subviews in turn, which carries the
    // change down the tree.
    setFrame(f);
}

// ---------------------------------------------------------------- layout

void View::layoutSubtreeIfNeeded() {
    // Layout code may drop the last other reference to this view. shared_from_this throws if no
    // shared_ptr owns the view.
    const std::shared_ptr<View> keep = shared_from_this();
    if (m_needsLayout) {
        // Cleared before the call, so a request made during layout is kept for the next pass.
        m_needsLayout = false;
        layout();
    }
    // Subviews are visited even when this view needed no layout, and after it, so those it has
    // just resized are laid out in the same pass.
    for (const std::shared_ptr<View>& sub : std::vector<std::shared_ptr<View>>(m_subviews)) {
        sub->layoutSubtreeIfNeeded();
    }
}

Size View::fittingSize() const {
    const Size intrinsic = intrinsicContentSize();
    return {intrinsic.width == ViewNoIntrinsicMetric ? m_frame.size.width : intrinsic.width,
            intrinsic.height == ViewNoIntrinsicMetric ? m_frame.size.height : intrinsic.height};
}

// ---------------------------------------------------------------- display helpers

void View::drawRect(const Rect& /*dirtyRect*/) {}

Rect View::visibleRect() const {
    if (isHiddenOrHasHiddenAncestor()) return ZeroRect;
    Rect visible = m_bounds;
    for (const View* a = m_superview; a; a = a->m_superview) {
        // Each ancestor's bounds are brought into this view's coordinates before intersecting, so
        // the result is in those coordinates too.
        visible = IntersectionRect(visible, convertRectFromView(a->bounds(), a));
        if (visible.isEmpty()) return ZeroRect;
    }
    return visible;
}

void View::setWantsLayer(bool wants) {
    // Turning it on again keeps the existing layer and its settings; turning it off destroys the
    // layer, and pointers obtained from layer() with it.
    if (wants && !m_layer) m_layer.emplace();
    if (!wants) m_layer.reset();
}

// ---------------------------------------------------------------- events

View* View::hitTest(Point point) {
    if (m_hidden) return nullptr;
    const bool superFlipped = m_superview && m_superview->isFlipped();
    // The frame is tested before the subviews, so a subview's part outside this frame gets no hits
    // even where it is drawn.
    if (!MouseInRect(point, m_frame, superFlipped)) return nullptr;
    const Point local = Step(*this).down(point);
    // Later subviews are drawn on top, so the search runs backwards and the topmost hit wins.
    for (auto it = m_subviews.rbegin(); it != m_subviews.rend(); ++it) {
        if (View* hit = (*it)->hitTest(local)) return hit;
    }
    return this;
}

bool View::canBecomeKeyView() const { return window() && !isHiddenOrHasHiddenAncestor() && acceptsFirstResponder(); }

Responder* View::nextResponder() const {
    if (Responder* set = Responder::nextResponder()) return set;
    if (m_superview) return m_superview;
    return m_window;
}

bool View::performKeyEquivalent(const Event& event) {
    for (const std::shared_ptr<View>& sub : std::vector<std::shared_ptr<View>>(m_subviews)) {
        if (!sub->isHidden() && sub->performKeyEquivalent(event)) return true;
    }
    return false;
}

const Cursor* View::cursorAtPoint(Point point) {
    // The list is rebuilt on each call, so rectangles added outside resetCursorRects are lost
    // here. Where rectangles overlap, the one added last wins.
    discardCursorRects();
    resetCursorRects();
    for (auto it = m_cursorRects.rbegin(); it != m_cursorRects.rend(); ++it) {
        if (MouseInRect(point, it->rect, isFlipped())) return it->cursor;
    }
    return nullptr;
}

std::string View::effectiveAppearanceName() const {
    for (const View* v = this; v; v = v->m_superview) {
        if (!v->m_appearance.empty()) return v->m_appearance;
    }
    if (const View* root = this; root) {
        const View* top = root;
        while (top->m_superview) top = top->m_superview;
        if (top->m_window && !top->m_window->appearanceName().empty()) return top->m_window->appearanceName();
    }
    return Application::shared().effectiveAppearanceName();
}

std::vector<View*> View::accessibilityChildren() const {
    std::vector<View*> out;
    for (const std::shared_ptr<View>& sub : m_subviews) {
        if (!sub->isHidden()) out.push_back(sub.get());
    }
    return out;
}

// ---------------------------------------------------------------- accessibility log

void AccessibilityPostNotification(const void* element, std::string name) {
    std::lock_guard lock(g_accessibilityMutex);
    // Only the address is stored, which does not keep the element alive; use it to compare, not to
    // dereference.
    accessibilityLog().push_back({element, std::move(name)});
}

std::vector<AccessibilityNotification> AccessibilityNotificationLog() {
    std::lock_guard lock(g_accessibilityMutex);
    // The copy is made while the lock is still held, so callers can go through it without locking.
    return accessibilityLog();
}

void AccessibilityClearNotificationLog() {
    std::lock_guard lock(g_accessibilityMutex);
    accessibilityLog().clear();
}

}  // namespace ns
