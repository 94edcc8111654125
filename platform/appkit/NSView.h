// SPDX-License-Identifier: Apache-2.0
// ns::View: a rectangle in its superview with its own coordinate system, ordered
// subviews, autoresizing, layout, hit testing, a small layer model and the display
// pass that renders a view and its subviews into a bitmap.
//
// Coordinates: `frame` is in the superview's coordinates; `bounds` is the view's own
// coordinate rectangle, mapped onto the frame (its origin is the offset a clip view
// scrolls by; a bounds size other than the frame size scales). A flipped view has y
// growing downward. Every conversion is exact arithmetic on doubles, never rounded.
// The base coordinate space of a view hierarchy (what a null view means in the
// conversions) is the window's: origin bottom left, y up, with the content view's
// frame in it. A hierarchy outside any window uses its root's superview space in the
// same way.
//
// Ownership: views are shared objects; a superview holds its subviews, a window its
// content view, and a view knows its superview and window without owning them. Make
// views with std::make_shared; re-parenting a view that already has a superview moves
// it and keeps its frame and hidden flag.
//
// Drawing: views do not clip to their bounds unless they ask (`setClipsToBounds`), as
// on current macOS; a view that paints outside its frame is therefore visible in the
// display pass, which is how the checks catch it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSResponder.h"
#include "foundation/NSValue.h"

namespace ns {

class BitmapImageRep;
class ClipView;
class Cursor;
class ScrollView;
class Window;

// Autoresizing mask bits, as the platform numbers them.
using AutoresizingMask = std::uint32_t;
inline constexpr AutoresizingMask ViewNotSizable = 0;
inline constexpr AutoresizingMask ViewMinXMargin = 1;
inline constexpr AutoresizingMask ViewWidthSizable = 2;
inline constexpr AutoresizingMask ViewMaxXMargin = 4;
inline constexpr AutoresizingMask ViewMinYMargin = 8;
inline constexpr AutoresizingMask ViewHeightSizable = 16;
inline constexpr AutoresizingMask ViewMaxYMargin = 32;

// Posted on the default notification centre with the view as object, only for views
// that opted in with setPostsFrameChangedNotifications / setPostsBoundsChangedNotifications.
inline constexpr const char* ViewFrameDidChangeNotification = "NSViewFrameDidChangeNotification";
inline constexpr const char* ViewBoundsDidChangeNotification = "NSViewBoundsDidChangeNotification";

// The value of intrinsicContentSize for an axis without an intrinsic size.
inline constexpr double ViewNoIntrinsicMetric = -1;

enum class WindowOrderingMode { Below = -1, Out = 0, Above = 1 };

// What the display pass paints under a layer-backed view's own drawing.
// Nil colours paint nothing.
struct Layer {
    Color backgroundColor;
    double cornerRadius = 0;
    bool masksToBounds = false;
    double borderWidth = 0;
    Color borderColor;
};

class View : public Responder, public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    ~View() override;

    // --- geometry
    Rect frame() const { return m_frame; }
    virtual void setFrame(Rect frame);
    void setFrameOrigin(Point origin);
    virtual void setFrameSize(Size size);
    Rect bounds() const { return m_bounds; }
    void setBounds(Rect bounds);
    void setBoundsOrigin(Point origin);
    void setBoundsSize(Size size);
    virtual bool isFlipped() const { return false; }

    // --- hierarchy
    View* superview() const { return m_superview; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
    Window* window() const { return m_window; }
    // Appends (on top); a view that already has a superview moves here. Adding a view
    // to itself or to one of its own descendants does nothing.
    void addSubview(const std::shared_ptr<View>& view);
    void addSubview(const std::shared_ptr<View>& view, WindowOrderingMode place, const View* relativeTo);
    void removeFromSuperview();
    bool isDescendantOf(const View* view) const;  // true for the view itself
    // The first view in the subtree (this included, depth first) with the tag.
    View* viewWithTag(std::int64_t tag);
    std::shared_ptr<View> sharedFromThis() { return shared_from_this(); }

    // --- identity and visibility
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(std::string identifier) { m_identifier = std::move(identifier); }
    virtual std::int64_t tag() const { return m_tag; }
    virtual void setTag(std::int64_t tag) { m_tag = tag; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    double alphaValue() const { return m_alpha; }
    void setAlphaValue(double alpha) { m_alpha = alpha; }

    // --- coordinate conversion; a null view is the window's base coordinate space
    Point convertPointToView(Point point, const View* view) const;
    Point convertPointFromView(Point point, const View* view) const;
    Rect convertRectToView(const Rect& rect, const View* view) const;
    Rect convertRectFromView(const Rect& rect, const View* view) const;
    Size convertSizeToView(Size size, const View* view) const;
    Size convertSizeFromView(Size size, const View* view) const;
    // The mapping from this view's coordinates to its superview's (its frame's space).
    AffineTransform transformToSuperview() const;
    // This view's coordinates to the base space, through every ancestor.
    AffineTransform transformToBase() const;

    // --- autoresizing
    AutoresizingMask autoresizingMask() const { return m_autoresizingMask; }
    void setAutoresizingMask(AutoresizingMask mask) { m_autoresizingMask = mask; }
    bool autoresizesSubviews() const { return m_autoresizesSubviews; }
    void setAutoresizesSubviews(bool on) { m_autoresizesSubviews = on; }
    // Called with the old bounds size after a frame size change while autoresizing is
    // on; sends resizeWithOldSuperviewSize to every subview.
    virtual void resizeSubviewsWithOldSize(Size oldSize);
    // Applies the mask: along each axis the change of the superview's bounds size is
    // split evenly among the flexible parts (margin below, size, margin above).
    virtual void resizeWithOldSuperviewSize(Size oldSize);

    // --- change notifications (opt-in)
    bool postsFrameChangedNotifications() const { return m_postsFrameChanged; }
    void setPostsFrameChangedNotifications(bool on) { m_postsFrameChanged = on; }
    bool postsBoundsChangedNotifications() const { return m_postsBoundsChanged; }
    void setPostsBoundsChangedNotifications(bool on) { m_postsBoundsChanged = on; }

    // --- layout
    bool needsLayout() const { return m_needsLayout; }
    void setNeedsLayout(bool needs) { m_needsLayout = needs; }
    // Lays out this view when it needs it, then its subviews, top down.
    void layoutSubtreeIfNeeded();
    // The layout hook; the base does nothing.
    virtual void layout() {}
    virtual Size intrinsicContentSize() const { return {ViewNoIntrinsicMetric, ViewNoIntrinsicMetric}; }
    virtual void invalidateIntrinsicContentSize() { ++m_intrinsicInvalidations; }
    std::uint64_t intrinsicContentSizeInvalidations() const { return m_intrinsicInvalidations; }
    virtual Size fittingSize() const;
    // The height the view needs at a width: that of its pinned subviews plus their
    // insets when it has any (see pinnedInset), else its fitting height. Wrapping
    // labels and stack views measure their content for the width.
    virtual double heightForWidth(double width) const;
    // A pinned view keeps its frame at its superview's bounds inset by this amount on
    // every side, whatever its autoresizing mask says; it stands for the four edge
    // constraints of the platform (ns::Pin sets it up). Null: not pinned.
    std::optional<double> pinnedInset() const { return m_pinnedInset; }
    void setPinnedInset(std::optional<double> inset);

    // --- display
    bool needsDisplay() const { return m_needsDisplay; }
    void setNeedsDisplay(bool needs) { m_needsDisplay = needs; }
    void setNeedsDisplayInRect(const Rect&) { m_needsDisplay = true; }
    bool clipsToBounds() const { return m_clipsToBounds; }
    void setClipsToBounds(bool clips) { m_clipsToBounds = clips; }
    virtual bool isOpaque() const { return false; }
    // Draws the view's own content into the current graphics context, in the view's
    // coordinates; `dirtyRect` is what the caller asks to be painted.
    virtual void drawRect(const Rect& dirtyRect);
    // The part of the bounds that no ancestor's bounds cut off; empty when hidden.
    Rect visibleRect() const;
    // A bitmap sized for rect at the window's backing scale (1 outside a window),
    // zero-filled.
    std::shared_ptr<BitmapImageRep> bitmapImageRepForCachingDisplayInRect(const Rect& rect) const;
    // Renders rect of this view and its visible subviews into the bitmap, rect filling
    // the whole bitmap: layer fill, drawRect with the dirty rectangle (request ∩
    // bounds when the view clips, else the request), then each visible subview.
    void cacheDisplayInRect(const Rect& rect, BitmapImageRep& bitmap);
    // The same recursion into the current graphics context: rect is drawn upright with
    // its corner at the origin of the context's user space, one point per unit.
    void displayRectIgnoringOpacity(const Rect& rect);

    // --- scrolling (defined with the scroll view)
    // The nearest ancestor scroll view / clip view, or null.
    ScrollView* enclosingScrollView() const;
    ClipView* enclosingClipView() const;
    // Scrolls the nearest ancestor clip view so that the point (this view's
    // coordinates) lies at its bounds origin, as far as the document allows.
    void scrollPoint(Point point);
    // Scrolls the nearest ancestor clip view by the least amount that shows the rect;
    // returns whether anything moved.
    bool scrollRectToVisible(const Rect& rect);

    // --- hit testing (point in the superview's coordinates)
    virtual View* hitTest(Point point);
    bool mouseInRect(Point point, const Rect& rect) const { return MouseInRect(point, rect, isFlipped()); }

    // --- layer
    bool wantsLayer() const { return m_layer.has_value(); }
    void setWantsLayer(bool wants);
    Layer* layer() { return m_layer ? &*m_layer : nullptr; }
    const Layer* layer() const { return m_layer ? &*m_layer : nullptr; }

    // --- hierarchy and window hooks
    virtual void viewWillMoveToSuperview(View* /*newSuperview*/) {}
    virtual void viewDidMoveToSuperview() {}
    virtual void viewWillMoveToWindow(Window* /*newWindow*/) {}
    virtual void viewDidMoveToWindow() {}
    virtual void didAddSubview(View* /*subview*/) {}
    virtual void willRemoveSubview(View* /*subview*/) {}

    // --- responder chain
    Responder* nextResponder() const override;
    // Whether Tab may move the keyboard focus here: by default a shown view in a
    // window that accepts first responder.
    virtual bool canBecomeKeyView() const;
    // Offers the key to the visible subviews, last first.
    bool performKeyEquivalent(const Event& event) override;

    // --- tooltips, cursors, appearance
    const std::string& toolTip() const { return m_toolTip; }
    void setToolTip(std::string toolTip) { m_toolTip = std::move(toolTip); }
    struct CursorRect {
        Rect rect;
        const Cursor* cursor;
    };
    // Cursor rectangles are rebuilt by resetCursorRects (the base adds none).
    virtual void resetCursorRects() {}
    void addCursorRect(const Rect& rect, const Cursor* cursor) { m_cursorRects.push_back({rect, cursor}); }
    void discardCursorRects() { m_cursorRects.clear(); }
    const std::vector<CursorRect>& cursorRects() const { return m_cursorRects; }
    // The cursor of the last rectangle containing the point (view coordinates), after
    // rebuilding the rectangles; null when none does.
    const Cursor* cursorAtPoint(Point point);
    // Appearance names are those of NSColor.h; empty inherits from the superview, then
    // the window, then the application.
    const std::string& appearanceName() const { return m_appearance; }
    void setAppearanceName(std::string name) { m_appearance = std::move(name); }
    std::string effectiveAppearanceName() const;
    bool effectiveAppearanceIsDark() const { return IsDarkAppearanceName(effectiveAppearanceName()); }

    // --- accessibility as plain properties
    virtual bool isAccessibilityElement() const { return m_accessibility.element; }
    void setAccessibilityElement(bool element) { m_accessibility.element = element; }
    virtual std::string accessibilityRole() const { return m_accessibility.role; }
    void setAccessibilityRole(std::string role) { m_accessibility.role = std::move(role); }
    virtual std::string accessibilityLabel() const { return m_accessibility.label; }
    void setAccessibilityLabel(std::string label) { m_accessibility.label = std::move(label); }
    virtual Value accessibilityValue() const { return m_accessibility.value; }
    void setAccessibilityValue(Value value) { m_accessibility.value = std::move(value); }
    virtual std::string accessibilityHelp() const { return m_accessibility.help; }
    void setAccessibilityHelp(std::string help) { m_accessibility.help = std::move(help); }
    const std::string& accessibilityIdentifier() const { return m_accessibility.identifier; }
    void setAccessibilityIdentifier(std::string id) { m_accessibility.identifier = std::move(id); }
    // The base answers the subviews that are not hidden.
    virtual std::vector<View*> accessibilityChildren() const;

protected:
    // Subclasses that own a cell or draw through one reach the dirty rectangle here.
    void postFrameChanged();
    void postBoundsChanged();

private:
    friend class Window;
    void setWindowRecursively(Window* window);
    void insertSubview(const std::shared_ptr<View>& view, std::size_t index);
    void displayInCurrentContext(const Rect& dirtyRect);
    void sizeChanged(Size oldFrameSize, Size oldBoundsSize);

    Rect m_frame;
    Rect m_bounds;
    View* m_superview = nullptr;
    Window* m_window = nullptr;
    std::vector<std::shared_ptr<View>> m_subviews;
    std::string m_identifier;
    std::int64_t m_tag = 0;
    bool m_hidden = false;
    double m_alpha = 1;
    AutoresizingMask m_autoresizingMask = ViewNotSizable;
    bool m_autoresizesSubviews = true;
    bool m_postsFrameChanged = false;
    bool m_postsBoundsChanged = false;
    bool m_needsLayout = false;
    bool m_needsDisplay = false;
    bool m_clipsToBounds = false;
    std::uint64_t m_intrinsicInvalidations = 0;
    int m_framePostSuppression = 0;
    std::optional<Layer> m_layer;
    std::optional<double> m_pinnedInset;
    std::string m_toolTip;
    std::vector<CursorRect> m_cursorRects;
    std::string m_appearance;
    struct Accessibility {
        bool element = false;
        std::string role;
        std::string label;
        Value value;
        std::string help;
        std::string identifier;
    } m_accessibility;
};

// Accessibility notifications are logged, in order, as (element, name) pairs; tests
// read and clear the log.
struct AccessibilityNotification {
    const void* element;
    std::string name;
};
void AccessibilityPostNotification(const void* element, std::string name);
std::vector<AccessibilityNotification> AccessibilityNotificationLog();
void AccessibilityClearNotificationLog();

}  // namespace ns
