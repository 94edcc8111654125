// SPDX-License-Identifier: Apache-2.0
// ns::StackView and ns::Pin: the companion window's layout without a constraint
// solver.
//
// A stack lays its visible arranged views out in a row or a column (hidden ones take
// no room), from the top or the leading edge, with its spacing between them and its
// edge insets around them. Each view's size comes from measuring it: its fitting
// width, and its height for the width it gets (a wrapping label's height is measured
// for its width, a pinned container's from what is pinned inside it).
//
// Along the stack: `Fill` gives each view its measured length; `FillEqually` gives
// every view the same share of the length. Across: the alignment places each view
// (leading, centre or trailing; top, centre or bottom), and the `Width` alignment of
// a column or `Height` alignment of a row makes every view as wide (as tall) as the
// stack: the stand-in for the "as wide as the stack" and "equal heights" constraints
// the application would add. A stack's own height for a width is what its content
// needs: the sum of the column's heights, or the tallest view of a row.
//
// Pin(view, parent, inset) adds the view to the parent and keeps its edges at the
// parent's edges inset by `inset`; the parent then needs, for a width, the pinned
// view's height plus twice the inset.
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSView.h"

namespace ns {

enum class UserInterfaceLayoutOrientation { Horizontal = 0, Vertical = 1 };
enum class StackViewDistribution { Fill = 0, FillEqually = 1 };
enum class LayoutAttribute {
    NotAnAttribute = 0,
    Left = 1,
    Right = 2,
    Top = 3,
    Bottom = 4,
    Leading = 5,
    Trailing = 6,
    Width = 7,
    Height = 8,
    CenterX = 9,
    CenterY = 10,
};

class StackView : public View {
public:
    explicit StackView(Rect frame = {});
    static std::shared_ptr<StackView> stackViewWithViews(const std::vector<std::shared_ptr<View>>& views);

    UserInterfaceLayoutOrientation orientation() const { return m_orientation; }
    void setOrientation(UserInterfaceLayoutOrientation orientation);
    double spacing() const { return m_spacing; }
    void setSpacing(double spacing);
    // Leading (the default) for columns, CenterY for rows unless set.
    LayoutAttribute alignment() const { return m_alignment; }
    void setAlignment(LayoutAttribute alignment);
    StackViewDistribution distribution() const { return m_distribution; }
    void setDistribution(StackViewDistribution distribution);
    EdgeInsets edgeInsets() const { return m_insets; }
    void setEdgeInsets(EdgeInsets insets);

    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return m_arranged; }
    void addArrangedSubview(const std::shared_ptr<View>& view);
    void removeArrangedSubview(View* view);

    bool isFlipped() const override { return true; }
    void layout() override;
    void setFrameSize(Size size) override;
    double heightForWidth(double width) const override;
    Size fittingSize() const override;
    void willRemoveSubview(View* subview) override;

private:
    bool vertical() const { return m_orientation == UserInterfaceLayoutOrientation::Vertical; }
    std::vector<View*> visibleArranged() const;
    // The cross-axis width each view of a column gets, for an inner width.
    double columnWidthFor(const View& view, double inner) const;
    // The widths of a row's views for an inner width.
    std::vector<double> rowWidths(const std::vector<View*>& views, double inner) const;

    UserInterfaceLayoutOrientation m_orientation = UserInterfaceLayoutOrientation::Horizontal;
    double m_spacing = 8;
    LayoutAttribute m_alignment = LayoutAttribute::CenterY;
    StackViewDistribution m_distribution = StackViewDistribution::Fill;
    EdgeInsets m_insets;
    std::vector<std::shared_ptr<View>> m_arranged;
};

// Adds the view to the parent and pins its four edges at `inset` inside the parent.
void Pin(const std::shared_ptr<View>& view, View& parent, double inset);

}  // namespace ns
