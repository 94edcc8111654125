// SPDX-License-Identifier: Apache-2.0
// ns::SplitView: panes side by side (vertical dividers) or stacked, with dividers the
// user drags.
//
// The subviews are the panes, in order; divider i lies between pane i and pane i + 1,
// and its position is the coordinate where it starts (pane i's maximum x for vertical
// dividers). `setPosition` moves a divider after the delegate has constrained the
// position, clamps it so that neither neighbour gets a negative size, resizes the two
// neighbours and tells the delegate the panes resized. A drag on a divider (a mouse
// down between two panes, then drags) does the same at each drag step; during it the
// application's current event is that drag, and a position set from code runs with
// no current event, which is how a delegate tells the user's drags from its own.
//
// When the split view's size changes, the delegate may lay the panes out itself
// (resize-with-old-size); otherwise `adjustSubviews` shares the new length among the
// panes in proportion to their old lengths.
#pragma once

#include <cstdint>

#include "appkit/NSView.h"

namespace ns {

class SplitView;

enum class SplitViewDividerStyle { Thick = 1, Thin = 2, PaneSplitter = 3 };

inline constexpr const char* SplitViewDidResizeSubviewsNotification = "NSSplitViewDidResizeSubviewsNotification";

class SplitViewDelegate {
public:
    virtual ~SplitViewDelegate() = default;
    // The position a divider may take for a proposed one.
    virtual double constrainSplitPosition(SplitView& /*splitView*/, double proposed, std::int64_t /*dividerIndex*/) {
        return proposed;
    }
    // Returns true when the delegate laid the panes out for the new size itself.
    virtual bool resizeSubviewsWithOldSize(SplitView& /*splitView*/, Size /*oldSize*/) { return false; }
    virtual void didResizeSubviews(SplitView& /*splitView*/) {}
};

class SplitView : public View {
public:
    explicit SplitView(Rect frame = {});

    bool isVertical() const { return m_vertical; }
    void setVertical(bool vertical);
    SplitViewDividerStyle dividerStyle() const { return m_style; }
    void setDividerStyle(SplitViewDividerStyle style);
    // 1 for thin dividers, 9 otherwise.
    double dividerThickness() const;
    // Nil: the separator colour of the appearance.
    const Color& dividerColor() const { return m_dividerColor; }
    void setDividerColor(Color color) { m_dividerColor = std::move(color); }
    SplitViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(SplitViewDelegate* delegate) { m_delegate = delegate; }

    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return subviews(); }
    void addArrangedSubview(const std::shared_ptr<View>& view) { addSubview(view); }

    // Where divider i starts, and its rectangle.
    double positionOfDividerAtIndex(std::int64_t index) const;
    Rect dividerRect(std::int64_t index) const;
    void setPosition(double position, std::int64_t dividerIndex);
    // Shares the length along the split among the panes in proportion to their
    // current lengths and gives them the whole cross length.
    void adjustSubviews();

    bool isFlipped() const override { return true; }
    void resizeSubviewsWithOldSize(Size oldSize) override;
    void drawRect(const Rect& dirtyRect) override;
    virtual void drawDividerInRect(const Rect& rect);
    // Presses on a divider (within 3 points of a thin one) belong to the split view.
    View* hitTest(Point point) override;
    // A press on a divider starts a drag of it.
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    std::string accessibilityRole() const override { return "AXSplitGroup"; }

private:
    void didResize();
    std::int64_t dividerAt(double p) const;
    double along(const Rect& r) const { return m_vertical ? r.size.width : r.size.height; }
    double start(const Rect& r) const { return m_vertical ? r.origin.x : r.origin.y; }
    double pointAlong(Point p) const { return m_vertical ? p.x : p.y; }
    Rect span(double from, double length) const;

    bool m_vertical = false;
    SplitViewDividerStyle m_style = SplitViewDividerStyle::Thick;
    Color m_dividerColor;
    SplitViewDelegate* m_delegate = nullptr;
    std::int64_t m_dragDivider = -1;
    double m_dragOffset = 0;
};

}  // namespace ns
