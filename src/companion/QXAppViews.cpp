// SPDX-License-Identifier: Apache-2.0
// The companion window's surfaces, buttons, labels and the functions that make them.
#include "companion/QXAppViews.h"

#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSFont.h"
#include "appkit/NSGradient.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSWindow.h"
#include "appkit/NSWorkspace.h"

namespace qx::companion {

namespace {

// Draws the companion window's dark surfaces, capsule buttons and headings by hand, and builds its
// labels, stacks and cards as ready-made views. The drawn classes store little more than a tint, a
// flag, a symbol or a title, and work out the geometry from the current bounds at each draw. The
// tint and backdrop setters therefore only store a value and ask for a redraw. The constructors
// and builders set text and font first and the frame size last, because the measured size depends
// on both. QXCard joins the parts by pinning a finished stack inside a surface.
ns::Color srgb(double r, double g, double b) { return ns::Color::colorWithSRGBRed(r, g, b, 1); }

bool increasedContrast() { return ns::Workspace::shared().accessibilityDisplayShouldIncreaseContrast(); }

}  // namespace

ns::Color QXAppBlue() { return srgb(0.36, 0.65, 1.0); }
ns::Color QXAppDeepBlue() { return srgb(0.2, 0.46, 0.94); }
ns::Color QXAppGreen() { return srgb(0.26, 0.86, 0.53); }
ns::Color QXAppOrange() { return srgb(1.0, 0.67, 0.3); }
ns::Color QXAppPurple() { return srgb(0.67, 0.59, 1.0); }
ns::Color QXAppSecondaryText() { return srgb(0.7, 0.74, 0.81); }
ns::Color QXAppWindowBackground() { return srgb(0.105, 0.14, 0.2); }

// ------------------------------------------------------------------ surface

QXSurface::QXSurface(ns::Color tint, bool backdrop) : m_tint(std::move(tint)), m_backdrop(backdrop) {}

void QXSurface::setTint(ns::Color tint) {
    m_tint = std::move(tint);
    setNeedsDisplay(true);
}

void QXSurface::setBackdrop(bool backdrop) {
    m_backdrop = backdrop;
    setNeedsDisplay(true);
}

// Paints the whole surface whatever rectangle is dirty. The path is inset by 1 point because a
// stroke is centred on its path: at the widest, 2 points, it reaches 1 point outwards and still
// ends at the edge of the bounds.
void QXSurface::drawRect(const ns::Rect&) {
    const ns::Rect inset = ns::InsetRect(bounds(), 1, 1);
    const double radius = m_backdrop ? 0 : 22;
    const ns::BezierPath path = ns::BezierPath::bezierPathWithRoundedRect(inset, radius, radius);
    const ns::Color base = srgb(0.105, 0.115, 0.14);
    // The backdrop has square corners, fixed colours and no stroke, so its tint has no effect on
    // what is drawn.
    if (m_backdrop) {
        ns::Gradient(srgb(0.105, 0.14, 0.2), srgb(0.105, 0.115, 0.115)).drawInBezierPath(path, 35);
        return;
    }
    const ns::Color& tint = m_tint;
    ns::Gradient(base.blendedColorWithFraction(0.17, tint), base).drawInBezierPath(path, 35);
    const bool contrast = increasedContrast();
    // The fill's path is const, so the line width is set on a second path of the same shape.
    ns::BezierPath stroke = path;
    stroke.setLineWidth(contrast ? 2 : 1);
    // The fraction is the share of the dark base, not of the tint: normally the stroke is 38% tint
    // and 62% base, with increased contrast 85% tint and 15% base.
    tint.blendedColorWithFraction(contrast ? 0.15 : 0.62, base).setStroke();
    stroke.stroke();
}

// ------------------------------------------------------------------ button

QXActionButton::QXActionButton(std::string title, ns::Color tint, bool prominent)
    : m_tint(std::move(tint)), m_prominent(prominent) {
    setTitle(std::move(title));
    setBordered(false);
    setFont(ns::Font::systemFontOfSize(13, ns::FontWeightSemibold));
    // Comes after the title and the font, since intrinsicContentSize() measures one with the
    // other.
    setFrameSize(intrinsicContentSize());
}

void QXActionButton::setTint(ns::Color tint) {
    m_tint = std::move(tint);
    setNeedsDisplay(true);
}

ns::Size QXActionButton::intrinsicContentSize() const {
    ns::TextAttributes a;
    a.font = font();
    const double titleWidth = ns::SizeWithAttributes(title(), a).width;
    // The 36 points leave 18 on each side of the title. A title 60 points wide gives 96 and so the
    // minimum of 124; one 100 points wide gives 136.
    return {std::max(124.0, titleWidth + 36), 42};
}

void QXActionButton::drawRect(const ns::Rect&) {
    const bool contrast = increasedContrast();
    // At the usual height of 42 points the capsule is 38 high and its radius 19, which makes both
    // ends half circles. The inset keeps the stroke inside the bounds.
    const ns::Rect capsule = ns::InsetRect(bounds(), 2, 2);
    const double radius = capsule.size.height / 2;
    ns::BezierPath path = ns::BezierPath::bezierPathWithRoundedRect(capsule, radius, radius);
    ns::Color fill = m_prominent ? m_tint : srgb(0.1, 0.12, 0.16).blendedColorWithFraction(0.18, m_tint);
    // Applied after the fill is chosen, so a pressed button darkens whether it is prominent or
    // not.
    if (isHighlighted()) fill = fill.blendedColorWithFraction(0.2, ns::Color::blackColor());
    fill.setFill();
    path.fill();
    path.setLineWidth(contrast ? 2 : 1);
    m_tint.blendedColorWithFraction(0.35, ns::Color::whiteColor()).setStroke();
    path.stroke();

    ns::TextAttributes a;
    a.font = font();
    // Being disabled outranks prominence: a disabled prominent button keeps its tinted fill, and
    // only its title turns to the secondary colour.
    a.foregroundColor = !isEnabled() ? QXAppSecondaryText() : m_prominent ? ns::Color::whiteColor() : m_tint;
    const ns::Size size = ns::SizeWithAttributes(title(), a);
    const ns::Rect b = bounds();
    ns::DrawAtPoint(title(), {b.origin.x + (b.size.width - size.width) / 2, b.origin.y + (b.size.height - size.height) / 2},
                    a);

    // A button not yet placed in a window has none to ask for its first responder. The ring is
    // drawn last so that neither the fill nor the title covers it.
    if (window() && window()->firstResponder() == this) {
        ns::BezierPath ring = ns::BezierPath::bezierPathWithRoundedRect(capsule, 20, 20);
        ring.setLineWidth(2);
        ns::Color::keyboardFocusIndicatorColor().setStroke();
        ring.stroke();
    }
}

// ------------------------------------------------------------------ labels

double QXLabelField::heightForWidth(double width) const {
    // With a minimum of 40, text that needs 18 points still gets 40, while text that needs 60 gets
    // 60. The default of 0 leaves the text's own height.
    return std::max(m_minimumHeight, ns::TextField::heightForWidth(width));
}

// The body reads m_symbol and m_title, because the parameters of the same meaning have already
// been moved from. The padded string serves measuring; when there is a symbol, drawRect() draws
// the bare title itself.
QXHeadingField::QXHeadingField(std::shared_ptr<ns::Image> symbol, std::string title)
    : m_symbol(std::move(symbol)), m_title(std::move(title)) {
    // The label's own string makes it measure as the platform's attachment would:
    // a symbol-wide gap, two spaces and the title.
    ns::TextField::configureAsLabel(*this, m_symbol ? "\u2003\u2002  " + m_title : m_title);
    setFont(ns::Font::systemFontOfSize(15, ns::FontWeightSemibold));
    setLineBreakMode(ns::LineBreakMode::WordWrapping);
    setMaximumNumberOfLines(0);
    // Keeps the spacing characters of the measuring string out of what assistive software reads.
    setAccessibilityLabel(m_title);
    setFrameSize(fittingSize());
}

void QXHeadingField::drawRect(const ns::Rect& dirtyRect) {
    if (!m_symbol) {
        QXLabelField::drawRect(dirtyRect);
        return;
    }
    const ns::Font f = font();
    // The title is drawn from the top edge, so its baseline lies one ascender down. With an
    // ascender of 15 the symbol covers 0 to 18.
    const double baseline = f.ascender();
    // The symbol's bottom lies 3 points below the baseline.
    m_symbol->drawTintedInRect({0, baseline + 3 - 18, 18, 18}, textColor(), 1, true);
    ns::TextAttributes a;
    a.font = f;
    a.foregroundColor = textColor();
    const double indent = 18 + ns::SizeWithAttributes("  ", a).width;
    // The width is held at 0 or more for a field narrower than the indent.
    ns::DrawInRect(m_title, {indent, 0, std::max(bounds().size.width - indent, 0.0), bounds().size.height}, a);
}

std::shared_ptr<ns::Button> QXCheckBox(std::string title, double size, double weight, ns::ControlAction action) {
    auto box = ns::Button::checkboxWithTitle(std::move(title), std::move(action));
    box->setFont(ns::Font::systemFontOfSize(size, weight));
    box->setFrameSize(box->fittingSize());
    return box;
}

// ------------------------------------------------------------------ builders

void QXPin(const std::shared_ptr<ns::View>& view, ns::View& parent, double inset) { ns::Pin(view, parent, inset); }

std::shared_ptr<QXLabelField> QXLabel(std::string text, ns::Color colour, double size, double weight) {
    auto label = std::make_shared<QXLabelField>();
    ns::TextField::configureAsLabel(*label, std::move(text));
    label->setLineBreakMode(ns::LineBreakMode::WordWrapping);
    // Zero means no limit on the number of lines, so with word wrapping a long text grows in
    // height and is not cut off.
    label->setMaximumNumberOfLines(0);
    label->setTextColor(std::move(colour));
    label->setFont(ns::Font::systemFontOfSize(size, weight));
    label->setFrameSize(label->fittingSize());
    return label;
}

std::shared_ptr<ns::StackView> QXStack(const std::vector<std::shared_ptr<ns::View>>& views,
                                       ns::UserInterfaceLayoutOrientation orientation, double spacing) {
    auto stack = ns::StackView::stackViewWithViews(views);
    stack->setOrientation(orientation);
    stack->setSpacing(spacing);
    if (orientation == ns::UserInterfaceLayoutOrientation::Vertical) {
        stack->setAlignment(ns::LayoutAttribute::Leading);
    } else {
        // Views side by side share the width equally: three views in 320 points with a spacing of
        // 10 get (320 - 20) / 3 = 100 each.
        stack->setAlignment(ns::LayoutAttribute::Top);
        stack->setDistribution(ns::StackViewDistribution::FillEqually);
    }
    return stack;
}

std::shared_ptr<QXActionButton> QXButton(std::string title, ns::Color tint, bool prominent, ns::ControlAction action) {
    auto button = std::make_shared<QXActionButton>(std::move(title), std::move(tint), prominent);
    button->setAction(std::move(action));
    return button;
}

std::shared_ptr<QXHeadingField> QXHeading(const std::string& symbolName, std::string title, ns::Color colour) {
    // When no image comes back for the name, the heading has no symbol and draws as a plain label.
    auto heading = std::make_shared<QXHeadingField>(ns::Image::imageWithSystemSymbolName(symbolName), std::move(title));
    heading->setTextColor(std::move(colour));
    return heading;
}

// Changes the stack it is given: the alignment chosen in QXStack() is replaced. The padding of 22
// equals the surface's corner radius, which keeps the content clear of the rounded corners.
std::shared_ptr<QXSurface> QXCard(ns::Color tint, const std::shared_ptr<ns::StackView>& stack) {
    auto card = std::make_shared<QXSurface>(std::move(tint), false);
    // Every arranged view is as wide as the stack.
    stack->setAlignment(ns::LayoutAttribute::Width);
    QXPin(stack, *card, 22);
    return card;
}

}  // namespace qx::companion
