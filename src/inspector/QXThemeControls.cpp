// SPDX-License-Identifier: Apache-2.0
// The theme's control classes.
#include "inspector/QXThemeControls.h"

#include <algorithm>

#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"
#include "inspector/QXTheme.h"

namespace {

// Gives labels, buttons and pop-up buttons the theme's look. Buttons get it through their cell,
// which the button's constructor installs and which draws bezel and title separately; the pop-up
// button paints bezel, title, chevron and focus ring itself in one pass. The workspace test
// chooses between the flat and the soft bezel, and a control's identifier picks out the special
// cases. Title size and text colour are shared, so buttons and pop-ups match.
constexpr double kTitleFontSize = 11;

ns::Color themeTextColor(bool enabled) { return QXThemeColor("text").colorWithAlphaComponent(enabled ? 1 : 0.45); }

}  // namespace

std::shared_ptr<QXThemeLabel> QXThemeLabel::labelWithString(std::string text) {
    auto label = std::make_shared<QXThemeLabel>();
    // Configures an object that already exists, which is how the label gets the themed class
    // rather than the plain one.
    ns::TextField::configureAsLabel(*label, std::move(text));
    return label;
}

void QXThemeButtonCell::drawBezelWithFrame(const ns::Rect& frame, ns::View& view) {
    if (!isBordered()) {
        ButtonCell::drawBezelWithFrame(frame, view);
        return;
    }
    // The cell's own control is preferred, with the passed view standing in when there is none, so
    // the identifier can be read either way.
    const ns::View* control = controlView() ? controlView() : &view;
    if (QXThemeWorkspaceContext(control)) {
        qx::drawWorkspaceControl(frame, isHighlighted());
        return;
    }
    // Both parts are needed: another button that is on keeps the unselected bezel.
    const bool selected =
        control->identifier() == QXAppearanceToggleIdentifier && state() == ns::ControlStateValueOn;
    const bool primary = control->identifier() == QXPrimaryActionIdentifier;
    QXDrawSoftControl(selected, primary, isHighlighted(), ns::InsetRect(frame, 2, 3), 7);
}

ns::Rect QXThemeButtonCell::drawTitle(const ns::AttributedString& title, const ns::Rect& frame, ns::View& view) {
    const ns::View* control = controlView() ? controlView() : &view;
    // The same test as for the selected bezel, but made without regard to the workspace, so a
    // toggle that is on is bold there too.
    const bool boldToggle =
        control->identifier() == QXAppearanceToggleIdentifier && state() == ns::ControlStateValueOn;
    const ns::Font titleFont = boldToggle ? ns::Font::boldSystemFontOfSize(kTitleFontSize)
                                          : font().value_or(ns::Font::systemFontOfSize(kTitleFontSize));
    // Works on a copy because the title is const. The ranges cover the full length, so font and
    // colour replace those of every run.
    ns::AttributedString themed = title;
    themed.setFont(titleFont, {0, themed.length()});
    themed.setForegroundColor(themeTextColor(isEnabled()), {0, themed.length()});
    return ButtonCell::drawTitle(themed, frame, view);
}

QXThemeButton::QXThemeButton(ns::Rect frame) : Button(frame) { setButtonCell(std::make_unique<QXThemeButtonCell>()); }

std::shared_ptr<QXThemeButton> QXThemeButton::buttonWithTitle(std::string title, ns::ControlAction action) {
    auto button = std::make_shared<QXThemeButton>();
    button->setTitle(std::move(title));
    button->setBezelStyle(ns::BezelStyle::Rounded);
    button->setAction(std::move(action));
    // Sized last, once the title and bezel style that the fit depends on are set.
    button->setFrameSize(button->fittingSize());
    return button;
}

void QXThemeButton::drawRect(const ns::Rect& dirtyRect) {
    // Drawn before the base class so that the button's own content lands on top.
    if (identifier() == QXLayerActionIdentifier && !QXThemeWorkspaceContext(this)) {
        QXDrawSoftControl(false, false, isHighlighted(), ns::InsetRect(bounds(), 2, 2), 6);
    }
    Button::drawRect(dirtyRect);
}

void QXThemePopUpButton::drawRect(const ns::Rect& /*dirtyRect*/) {
    if (!ns::GraphicsContext::currentContext()) return;
    // Lives until the method returns, so everything below, the focus ring included, is drawn under
    // the view's effective appearance.
    const ns::ScopedDrawingAppearance appearance(effectiveAppearanceName());
    const ns::Rect b = bounds();
    // Follows the soft bezel's rect and radius, but is used only for the focus ring at the end.
    ns::BezierPath frame = ns::BezierPath::bezierPathWithRoundedRect(ns::InsetRect(b, 2, 3), 6, 6);
    if (QXThemeWorkspaceContext(this)) {
        qx::drawWorkspaceControl(b, isHighlighted());
    } else {
        QXDrawSoftControl(false, false, isHighlighted(), ns::InsetRect(b, 2, 3), 6);
    }

    ns::TextAttributes attributes;
    const ns::Font font = cell()->font().value_or(ns::Font::systemFontOfSize(kTitleFontSize));
    attributes.font = font;
    attributes.foregroundColor = themeTextColor(isEnabled());
    attributes.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Natural, ns::LineBreakMode::TruncatingTail, 0};
    // A pull-down shows its first item; a pop-up its selection, or nothing.
    std::string title;
    if (pullsDown()) {
        // An empty menu has no first item, and the title then stays empty.
        if (const ns::MenuItem* first = itemAtIndex(0)) title = first->title();
    } else if (const ns::MenuItem* selected = selectedItem()) {
        title = selected->title();
    }
    // For a height of 26 and an 11-point font this is 13 - 6.82 = 6.18.
    const double y = b.size.height / 2 - 0.62 * font.pointSize();
    // At a width of 100 the title spans 9 to 80, exactly where the chevron begins. Below 29 the
    // width is held at 0 instead of turning negative.
    ns::DrawInRect(title, {9, y, std::max(b.size.width - 29, 0.0), 18}, attributes);
    ns::DrawInRect("⌄", {b.size.width - 20, y, 13, 18}, attributes);

    const ns::Window* owner = window();
    if (owner && owner->firstResponder() == this) {
        QXThemeColor("accent").setStroke();
        frame.setLineWidth(2);
        frame.stroke();
    }
}
