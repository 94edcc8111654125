// SPDX-License-Identifier: Apache-2.0
// Stack views and edge pinning: layout from measured sizes.
#include "appkit/NSStackView.h"

#include <algorithm>

namespace ns {

namespace {

// A view without a fitting width of its own (zero or none) takes what it is given.
double fittingWidth(const View& view, double available) {
    const double w = view.fittingSize().width;
    // The cap keeps a view that wants 300 within an available 200.
    return w > 0 ? std::min(w, available) : available;
}

}  // namespace

StackView::StackView(Rect frame) : View(frame) {}

std::shared_ptr<StackView> StackView::stackViewWithViews(const std::vector<std::shared_ptr<View>>& views) {
    auto stack = std::make_shared<StackView>();
    // Null entries are dropped by addArrangedSubview, so the stack may hold fewer views than the
    // list.
    for (const auto& view : views) stack->addArrangedSubview(view);
    return stack;
}

void StackView::setOrientation(UserInterfaceLayoutOrientation orientation) {
    // A column starts leading-aligned and a row centred, as the platform's defaults.
    if (orientation != m_orientation) {
        // Reset only on a real change, so repeating the current orientation keeps a custom
        // alignment. A change discards it, so set the orientation first and the alignment after.
        m_alignment = orientation == UserInterfaceLayoutOrientation::Vertical ? LayoutAttribute::Leading
                                                                              : LayoutAttribute::CenterY;
    }
    m_orientation = orientation;
    setNeedsLayout(true);
}

void StackView::setSpacing(double spacing) {
    m_spacing = spacing;
    setNeedsLayout(true);
}

void StackView::setAlignment(LayoutAttribute alignment) {
    m_alignment = alignment;
    setNeedsLayout(true);
}

void StackView::setDistribution(StackViewDistribution distribution) {
    m_distribution = distribution;
    setNeedsLayout(true);
}

void StackView::setEdgeInsets(EdgeInsets insets) {
    m_insets = insets;
    setNeedsLayout(true);
}

void StackView::addArrangedSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this) return;
    // Taking out an existing entry first means that adding a view again moves it to the end
    // instead of listing it twice.
    removeArrangedSubview(view.get());
    addSubview(view);
    // Listed after addSubview, because willRemoveSubview strikes a view from the list and adding
    // may first detach it from its old place.
    m_arranged.push_back(view);
    setNeedsLayout(true);
}

void StackView::removeArrangedSubview(View* view) {
    // Only the layout list changes here. The view stays a subview and keeps its last frame until
    // it is removed from the stack itself.
    m_arranged.erase(std::remove_if(m_arranged.begin(), m_arranged.end(),
                                    [&](const std::shared_ptr<View>& held) { return held.get() == view; }),
                     m_arranged.end());
    setNeedsLayout(true);
}

// Keeps the list in step with the subviews; otherwise layout would go on reserving room for a view
// that has left.
void StackView::willRemoveSubview(View* subview) { removeArrangedSubview(subview); }

std::vector<View*> StackView::visibleArranged() const {
    std::vector<View*> views;
    for (const auto& view : m_arranged) {
        // Hidden views are left out before anything is counted, so they cost neither length nor
        // spacing. The pointers are borrowed from m_arranged and hold only while that list keeps
        // the views.
        if (!view->isHidden()) views.push_back(view.get());
    }
    return views;
}

double StackView::columnWidthFor(const View& view, double inner) const {
    return m_alignment == LayoutAttribute::Width ? inner : fittingWidth(view, inner);
}

std::vector<double> StackView::rowWidths(const std::vector<View*>& views, double inner) const {
    std::vector<double> widths;
    // The size is unsigned, so subtracting 1 from an empty list would wrap to a huge number.
    const double gaps = m_spacing * static_cast<double>(views.size() > 0 ? views.size() - 1 : 0);
    // Three views in 320 points with a spacing of 10 get (320 - 20) / 3 = 100 each.
    const double share = views.empty() ? 0 : std::max(inner - gaps, 0.0) / static_cast<double>(views.size());
    for (View* view : views) {
        widths.push_back(m_distribution == StackViewDistribution::FillEqually ? share : fittingWidth(*view, inner));
    }
    return widths;
}

double StackView::heightForWidth(double width) const {
    const std::vector<View*> views = visibleArranged();
    const double inner = std::max(width - m_insets.left - m_insets.right, 0.0);
    double content = 0;
    if (vertical()) {
        // Widths come first because a view's height may depend on its width. They come from the
        // same helpers that layout uses, so the measured height matches what is laid out. Heights
        // of 20 and 30 with a spacing of 8 and insets of 5 above and below give 68.
        for (View* view : views) content += view->heightForWidth(columnWidthFor(*view, inner));
        if (!views.empty()) content += m_spacing * static_cast<double>(views.size() - 1);
    } else {
        const std::vector<double> widths = rowWidths(views, inner);
        for (std::size_t i = 0; i < views.size(); ++i) content = std::max(content, views[i]->heightForWidth(widths[i]));
    }
    return content + m_insets.top + m_insets.bottom;
}

Size StackView::fittingSize() const {
    const std::vector<View*> views = visibleArranged();
    double width = 0;
    for (View* view : views) {
        // A negative width, as from a view without one of its own, counts as 0 so that it can't
        // shrink the sum.
        const double w = std::max(view->fittingSize().width, 0.0);
        width = vertical() ? std::max(width, w) : width + w;
    }
    if (!vertical() && !views.empty()) width += m_spacing * static_cast<double>(views.size() - 1);
    width += m_insets.left + m_insets.right;
    // The height is measured at the width just found. A row of 40 and 60 with a spacing of 8 and
    // side insets of 10 is 128 wide.
    return {width, heightForWidth(width)};
}

void StackView::setFrameSize(Size size) {
    // Compared before the base call, after which the old size would be gone.
    if (!(size == frame().size)) setNeedsLayout(true);
    View::setFrameSize(size);
}

void StackView::layout() {
    const std::vector<View*> views = visibleArranged();
    const Rect b = bounds();
    const double innerW = std::max(b.size.width - m_insets.left - m_insets.right, 0.0);
    const double innerH = std::max(b.size.height - m_insets.top - m_insets.bottom, 0.0);
    const double left = b.origin.x + m_insets.left;
    const double top = b.origin.y + m_insets.top;
    const double gaps = m_spacing * static_cast<double>(views.size() > 0 ? views.size() - 1 : 0);
    if (vertical()) {
        const double equal = views.empty() ? 0 : std::max(innerH - gaps, 0.0) / static_cast<double>(views.size());
        double y = top;
        for (View* view : views) {
            const double w = columnWidthFor(*view, innerW);
            // Equal distribution divides the inner height and ignores what the views ask for;
            // otherwise each view gets its height at the width just chosen.
            const double h = m_distribution == StackViewDistribution::FillEqually ? equal : view->heightForWidth(w);
            double x = left;
            // Other alignments stay at the left inset. For a view 80 wide in 200, centring adds 60
            // and trailing adds 120.
            if (m_alignment == LayoutAttribute::CenterX) x += (innerW - w) / 2;
            if (m_alignment == LayoutAttribute::Trailing || m_alignment == LayoutAttribute::Right) x += innerW - w;
            view->setFrame({x, y, w, h});
            y += h + m_spacing;
        }
        return;
    }
    const std::vector<double> widths = rowWidths(views, innerW);
    double x = left;
    for (std::size_t i = 0; i < views.size(); ++i) {
        View& view = *views[i];
        const double w = widths[i];
        // Height alignment stretches the view over the inner height, much as Width does in a
        // column. Alignments not tested below leave the view at the top inset.
        const double h = m_alignment == LayoutAttribute::Height ? innerH : view.heightForWidth(w);
        double y = top;
        if (m_alignment == LayoutAttribute::CenterY) y += (innerH - h) / 2;
        if (m_alignment == LayoutAttribute::Bottom) y += innerH - h;
        view.setFrame({x, y, w, h});
        x += w + m_spacing;
    }
}

void Pin(const std::shared_ptr<View>& view, View& parent, double inset) {
    if (!view) return;
    parent.addSubview(view);
    // The inset is set only if the parent really took the view, so a refused view keeps the one it
    // had.
    if (view->superview() == &parent) view->setPinnedInset(inset);
}

}  // namespace ns
