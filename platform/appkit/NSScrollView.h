// SPDX-License-Identifier: Apache-2.0
// ns::ScrollView, ns::ClipView and ns::Scroller.
//
// The clip view shows part of its document view; its bounds origin is the scroll
// offset, in the document's coordinates (the clip view is flipped exactly when the
// document is). Scrolling constrains the origin to [0, document size − clip size] on
// each axis (0 when the document is smaller). The scroll view tiles the clip view
// into its content rectangle and places the scrollers it has; with the overlay
// scroller style (the default) scrollers float over the content, so the content size
// equals the frame size less the border. `reflectScrolledClipView` clamps the clip
// view's offset and updates the scrollers' value and knob proportion.
//
// The wheel scrolls along an axis for which the scroll view has a scroller and the
// document is larger than the content; a wheel event it cannot use goes to the next
// responder.
#pragma once

#include <memory>
#include <optional>

#include "appkit/NSColor.h"
#include "appkit/NSView.h"
#include "foundation/NSNotificationCenter.h"

namespace ns {

class ScrollView;

enum class ScrollerStyle { Legacy = 0, Overlay = 1 };
enum class BorderType { NoBorder = 0, LineBorder = 1, BezelBorder = 2, GrooveBorder = 3 };

class Scroller : public View {
public:
    explicit Scroller(Rect frame = {}) : View(frame) {}
    // Width of a scroller (either style), in points.
    static double scrollerWidth() { return 15; }

    // Position of the knob, 0 (top or left) to 1.
    double doubleValue() const { return m_value; }
    void setDoubleValue(double value) { m_value = value; }
    double knobProportion() const { return m_proportion; }
    void setKnobProportion(double proportion) { m_proportion = proportion; }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    bool isVertical() const { return frame().size.height > frame().size.width; }

    void drawRect(const Rect& dirtyRect) override;

private:
    double m_value = 0;
    double m_proportion = 1;
    bool m_enabled = true;
};

class ClipView : public View {
public:
    explicit ClipView(Rect frame = {});

    View* documentView() const { return m_document.get(); }
    void setDocumentView(std::shared_ptr<View> view);
    bool isFlipped() const override { return m_document && m_document->isFlipped(); }

    // The bounds origin clamped to the document (see the file comment).
    Rect constrainBoundsRect(const Rect& proposed) const;
    // Moves the offset to the constrained point (document coordinates).
    void scrollToPoint(Point point);
    // The clip view's bounds in the document's coordinates.
    Rect documentVisibleRect() const;
    Rect documentRect() const;

    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool on) { m_drawsBackground = on; }
    const Color& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(Color color) { m_backgroundColor = std::move(color); }
    void drawRect(const Rect& dirtyRect) override;

    void willRemoveSubview(View* subview) override;

private:
    std::shared_ptr<View> m_document;
    ScopedObserver m_documentFrame;
    bool m_drawsBackground = false;
    Color m_backgroundColor;
};

class ScrollView : public View {
public:
    explicit ScrollView(Rect frame = {});

    bool isFlipped() const override { return true; }
    ClipView* contentView() const { return m_clip.get(); }
    // Replaces the clip view (a subclass of ours); the document moves along.
    void setContentView(std::shared_ptr<ClipView> clip);
    View* documentView() const { return m_clip->documentView(); }
    void setDocumentView(std::shared_ptr<View> view);
    Rect documentVisibleRect() const { return m_clip->documentVisibleRect(); }
    Size contentSize() const;
    // The frame size a scroll view needs for a content size, and the reverse.
    static Size frameSizeForContentSize(Size contentSize, BorderType border);
    static Size contentSizeForFrameSize(Size frameSize, BorderType border);

    bool hasVerticalScroller() const { return m_hasVertical; }
    void setHasVerticalScroller(bool on);
    bool hasHorizontalScroller() const { return m_hasHorizontal; }
    void setHasHorizontalScroller(bool on);
    Scroller* verticalScroller() const { return m_hasVertical ? m_vertical.get() : nullptr; }
    Scroller* horizontalScroller() const { return m_hasHorizontal ? m_horizontal.get() : nullptr; }
    bool autohidesScrollers() const { return m_autohides; }
    void setAutohidesScrollers(bool on);
    ScrollerStyle scrollerStyle() const { return m_style; }
    void setScrollerStyle(ScrollerStyle style);
    BorderType borderType() const { return m_border; }
    void setBorderType(BorderType border);
    bool drawsBackground() const { return m_clip->drawsBackground(); }
    void setDrawsBackground(bool on) { m_clip->setDrawsBackground(on); }
    const Color& backgroundColor() const { return m_clip->backgroundColor(); }
    void setBackgroundColor(Color color) { m_clip->setBackgroundColor(std::move(color)); }
    double verticalLineScroll() const { return m_lineScroll; }
    void setVerticalLineScroll(double points) { m_lineScroll = points; }

    // Places the clip view and the scrollers.
    virtual void tile();
    // Clamps the clip view's offset and updates the scrollers from it.
    virtual void reflectScrolledClipView(ClipView& clip);

    void setFrameSize(Size size) override;
    void scrollWheel(const Event& event) override;
    // Whether the wheel can scroll along an axis (a scroller there and room to move).
    bool canScrollVertically() const;
    bool canScrollHorizontally() const;

private:
    std::shared_ptr<ClipView> m_clip;
    std::shared_ptr<Scroller> m_vertical;
    std::shared_ptr<Scroller> m_horizontal;
    bool m_hasVertical = false;
    bool m_hasHorizontal = false;
    bool m_autohides = false;
    ScrollerStyle m_style = ScrollerStyle::Overlay;
    BorderType m_border = BorderType::NoBorder;
    double m_lineScroll = 10;
};

}  // namespace ns
