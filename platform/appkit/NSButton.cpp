// SPDX-License-Identifier: Apache-2.0
// Buttons: state changes, click tracking, key equivalents and keyboard focus. Drawing is in
// NSButton+Drawing.cpp.
#include "appkit/NSButton.h"

#include "appkit/NSWindow.h"

namespace ns {

// Gives buttons their behaviour. The cell keeps the title, type, image and key equivalent, while
// Button forwards to it, asks for layout and redraw when the title or image changes, and keeps the
// mouse tracking flag. A mouse release inside the button, Space and a matching key equivalent all
// lead to finishClick, which moves a toggling button to its next state and then sends the action.
// Button's methods use buttonCell() without a null check, which is why the constructor installs a
// cell and setButtonCell ignores a null one.
ButtonCell::ButtonCell() {
    setBordered(true);
    setAlignment(TextAlignment::Center);
    setLineBreakMode(LineBreakMode::TruncatingTail);
}

void ButtonCell::setButtonType(ButtonType type) {
    m_type = type;
    // The border is only ever removed here: a button changed from Switch back to a push type stays
    // unbordered until setBordered is called.
    if (type == ButtonType::Switch || type == ButtonType::Radio) setBordered(false);
}

bool ButtonCell::toggles() const {
    switch (m_type) {
    case ButtonType::PushOnPushOff:
    case ButtonType::Toggle:
    case ButtonType::Switch:
    case ButtonType::Radio:
    case ButtonType::OnOff:
        return true;
    default:
        return false;
    }
}

Button::Button(Rect frame) : Control(frame) { setCell(std::make_unique<ButtonCell>()); }

std::shared_ptr<Button> Button::buttonWithTitle(std::string title, ControlAction action) {
    auto button = std::make_shared<Button>();
    button->setTitle(std::move(title));
    button->setBezelStyle(BezelStyle::Rounded);
    button->setAction(std::move(action));
    // Sized last, so that the title and bezel are in place when the fitting size is taken.
    button->setFrameSize(button->fittingSize());
    return button;
}

std::shared_ptr<Button> Button::checkboxWithTitle(std::string title, ControlAction action) {
    auto button = std::make_shared<Button>();
    button->setTitle(std::move(title));
    button->setButtonType(ButtonType::Switch);
    // Replaces the centring set by the cell's constructor. attributedTitle turns Natural into Left
    // for a checkbox, which keeps the title next to its box.
    button->setAlignment(TextAlignment::Natural);
    button->setAction(std::move(action));
    button->setFrameSize(button->fittingSize());
    return button;
}

std::shared_ptr<Button> Button::buttonWithImage(std::shared_ptr<Image> image, ControlAction action) {
    auto button = std::make_shared<Button>();
    button->setImage(std::move(image));
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setBordered(false);
    button->setAction(std::move(action));
    button->setFrameSize(button->fittingSize());
    return button;
}

void Button::setButtonCell(std::unique_ptr<ButtonCell> cell) {
    if (!cell) return;
    // This points into the cell the button still owns, so all copying has to be done before
    // setCell replaces it. The copied values overwrite those the caller had set on the new cell.
    const ButtonCell* old = buttonCell();
    cell->setTitle(old->title());
    // Reads the stored value, because attributedTitle() would build one from a plain title and fix
    // its present colours. It follows setTitle, which clears any attributed title.
    if (old->m_attributedTitle) cell->setAttributedTitle(*old->m_attributedTitle);
    cell->setButtonType(old->buttonType());
    cell->setBezelStyle(old->bezelStyle());
    // Has to come after setButtonType, which removes the border of a switch or radio and would
    // undo an earlier setBordered(true).
    cell->setBordered(old->isBordered());
    cell->setImage(old->image());
    cell->setImagePosition(old->imagePosition());
    cell->setState(old->state());
    cell->setEnabled(old->isEnabled());
    cell->setTag(old->tag());
    cell->setFont(old->font());
    cell->setAlignment(old->alignment());
    cell->setKeyEquivalent(old->keyEquivalent());
    cell->setKeyEquivalentModifierMask(old->keyEquivalentModifierMask());
    setCell(std::move(cell));
}

void ButtonCell::setTitle(std::string title) {
    m_title = std::move(title);
    m_attributedTitle.reset();
}

void ButtonCell::setAttributedTitle(AttributedString title) {
    // title() and the tests for an empty title read the plain text, so it is kept in step. It is
    // taken before the move below empties the argument.
    m_title = title.string();
    m_attributedTitle = std::move(title);
}

void Button::setAttributedTitle(AttributedString title) {
    buttonCell()->setAttributedTitle(std::move(title));
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setTitle(std::string title) {
    buttonCell()->setTitle(std::move(title));
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setImage(std::shared_ptr<Image> image) {
    // Noted before the move, after which the pointer is null. A cell starts with NoImage, which
    // would keep the image from being drawn; a position chosen earlier is left alone.
    const bool hasImage = image != nullptr;
    buttonCell()->setImage(std::move(image));
    if (hasImage && imagePosition() == ImagePosition::NoImage) setImagePosition(ImagePosition::ImageLeft);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Button::setState(ControlStateValue state) {
    buttonCell()->setState(state);
    setNeedsDisplay(true);
}

void Button::finishClick() {
    // The state changes before the action is sent, so the action's handler reads the new state.
    if (buttonCell()->toggles()) setState(buttonCell()->nextState());
    sendAction();
}

void Button::performClick() {
    if (!isEnabled()) return;
    // The action may release the last outside reference to the button; this one keeps it alive
    // until the click is finished. For a button not held by a shared_ptr it is null and the click
    // still goes on.
    const std::shared_ptr<View> keep = weak_from_this().lock();
    ++m_highlights;
    setHighlighted(true);
    setHighlighted(false);
    finishClick();
}

void Button::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    // Set only by a press on an enabled button; drags and releases without such a press are
    // ignored.
    m_tracking = true;
    ++m_highlights;
    setHighlighted(mouseInRect(convertPointFromView(event.locationInWindow(), nullptr), bounds()));
}

void Button::mouseDragged(const Event& event) {
    if (!m_tracking) return;
    // Leaving the button drops the highlight but not the tracking, so moving back in and releasing
    // still clicks.
    setHighlighted(mouseInRect(convertPointFromView(event.locationInWindow(), nullptr), bounds()));
}

void Button::mouseUp(const Event& event) {
    if (!m_tracking) return;
    m_tracking = false;
    const bool inside = mouseInRect(convertPointFromView(event.locationInWindow(), nullptr), bounds());
    setHighlighted(false);
    // Enabled is asked again because the button may have been disabled since the press.
    if (inside && isEnabled()) finishClick();
}

std::string Button::accessibilityLabel() const {
    std::string label = View::accessibilityLabel();
    return label.empty() ? title() : label;
}

std::string Button::accessibilityRole() const {
    std::string role = View::accessibilityRole();
    if (!role.empty()) return role;
    if (buttonType() == ButtonType::Switch) return "AXCheckBox";
    if (buttonType() == ButtonType::Radio) return "AXRadioButton";
    return "AXButton";
}

bool Button::canBecomeKeyView() const {
    return window() && !isHiddenOrHasHiddenAncestor() && isEnabled() && !refusesFirstResponder();
}

void Button::keyDown(const Event& event) {
    // Shift and Caps Lock are left out, so Shift+Space clicks too.
    const EventModifierFlags pressed = event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagControl |
                                                                EventModifierFlagOption);
    if (event.characters() == " " && !pressed && isEnabled() && window() && window()->firstResponder() == this) {
        performClick();
        return;
    }
    Control::keyDown(event);
}

bool Button::performKeyEquivalent(const Event& event) {
    const std::string& key = keyEquivalent();
    // Without the test for an empty key, an event that carries no characters would match a button
    // with no key equivalent.
    if (key.empty() || event.type() != EventType::KeyDown || !isEnabled() || isHiddenOrHasHiddenAncestor()) {
        return false;
    }
    // Caps Lock is ignored but Shift counts: a mask of Command alone does not match Command+Shift.
    const EventModifierFlags pressed = event.modifierFlags() & EventModifierFlagDeviceIndependentFlagsMask &
                                       ~EventModifierFlagCapsLock;
    if (event.charactersIgnoringModifiers() != key || pressed != keyEquivalentModifierMask()) return false;
    performClick();
    return true;
}

}  // namespace ns
