// SPDX-License-Identifier: Apache-2.0
// ns::Button and ns::ButtonCell: push buttons, on/off buttons and checkboxes.
//
// A click (performClick, or a mouse down and a mouse up inside the button) highlights
// the button while it lasts, moves a toggling button to its next state and sends the
// action once. A disabled button does nothing. The click count of the mouse down is
// the caller's and reaches mouseDown overrides unchanged (a header that acts on a
// double click reads it there). A key equivalent (characters plus exact modifiers)
// clicks the button when the window offers it the key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appkit/NSControl.h"

namespace ns {

class Image;

enum class ButtonType {
    MomentaryLight = 0,
    PushOnPushOff = 1,
    Toggle = 2,
    Switch = 3,  // checkbox
    Radio = 4,
    MomentaryChange = 5,
    OnOff = 6,
    MomentaryPushIn = 7,
};

enum class BezelStyle {
    Rounded = 1,
    RegularSquare = 2,
    Disclosure = 5,
    ShadowlessSquare = 6,
    Circular = 7,
    TexturedSquare = 8,
    HelpButton = 9,
    SmallSquare = 10,
    TexturedRounded = 11,
    RoundRect = 12,
    Recessed = 13,
    RoundedDisclosure = 14,
    Inline = 15,
};

enum class ImagePosition { NoImage = 0, ImageOnly = 1, ImageLeft = 2, ImageRight = 3, ImageBelow = 4, ImageAbove = 5, ImageOverlaps = 6, ImageLeading = 7, ImageTrailing = 8 };

class ButtonCell : public Cell {
public:
    friend class Button;
    ButtonCell();

    const std::string& title() const { return m_title; }
    // A plain title drops an attributed one.
    void setTitle(std::string title);
    // The attributed title when one was set; otherwise the plain title with the cell's
    // font, the look's text colour for its state, its alignment and line-break mode.
    AttributedString attributedTitle() const;
    void setAttributedTitle(AttributedString title);
    ButtonType buttonType() const { return m_type; }
    void setButtonType(ButtonType type);
    BezelStyle bezelStyle() const { return m_bezelStyle; }
    void setBezelStyle(BezelStyle style) { m_bezelStyle = style; }
    const std::shared_ptr<Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<Image> image) { m_image = std::move(image); }
    ImagePosition imagePosition() const { return m_imagePosition; }
    void setImagePosition(ImagePosition position) { m_imagePosition = position; }
    // Toggling types move to the next state on a click.
    bool toggles() const;

    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    void setKeyEquivalent(std::string key) { m_keyEquivalent = std::move(key); }
    EventModifierFlags keyEquivalentModifierMask() const { return m_keyModifiers; }
    void setKeyEquivalentModifierMask(EventModifierFlags mask) { m_keyModifiers = mask; }

    // Drawing, as the platform splits it: the bezel (only for a bordered cell), then
    // the image and the title in the remaining rectangle.
    void drawWithFrame(const Rect& frame, View& view) override;
    void drawInteriorWithFrame(const Rect& frame, View& view) override;
    virtual void drawBezelWithFrame(const Rect& frame, View& view);
    // Returns the rectangle the title took. A one-character title wider than the frame
    // is drawn whole, centred on it, rather than cut to an ellipsis.
    virtual Rect drawTitle(const AttributedString& title, const Rect& frame, View& view);
    virtual void drawImage(const Image& image, const Rect& frame, View& view);
    Size cellSize() const override;

private:
    std::string m_title;
    std::optional<AttributedString> m_attributedTitle;
    ButtonType m_type = ButtonType::MomentaryPushIn;
    BezelStyle m_bezelStyle = BezelStyle::Rounded;
    std::shared_ptr<Image> m_image;
    ImagePosition m_imagePosition = ImagePosition::NoImage;
    std::string m_keyEquivalent;
    EventModifierFlags m_keyModifiers = 0;
};

class Button : public Control {
public:
    explicit Button(Rect frame = {});

    // The platform's constructors: a rounded push button, a checkbox, an image-only
    // bordered-less button.
    static std::shared_ptr<Button> buttonWithTitle(std::string title, ControlAction action);
    static std::shared_ptr<Button> checkboxWithTitle(std::string title, ControlAction action);
    static std::shared_ptr<Button> buttonWithImage(std::shared_ptr<Image> image, ControlAction action);

    ButtonCell* buttonCell() const { return static_cast<ButtonCell*>(cell()); }
    // Installs a ButtonCell subclass; the title, type, bezel and image are carried over.
    void setButtonCell(std::unique_ptr<ButtonCell> cell);

    const std::string& title() const { return buttonCell()->title(); }
    void setTitle(std::string title);
    AttributedString attributedTitle() const { return buttonCell()->attributedTitle(); }
    void setAttributedTitle(AttributedString title);
    void setButtonType(ButtonType type) { buttonCell()->setButtonType(type); }
    ButtonType buttonType() const { return buttonCell()->buttonType(); }
    BezelStyle bezelStyle() const { return buttonCell()->bezelStyle(); }
    void setBezelStyle(BezelStyle style) { buttonCell()->setBezelStyle(style); }
    bool isBordered() const { return buttonCell()->isBordered(); }
    void setBordered(bool on) { buttonCell()->setBordered(on); }
    const std::shared_ptr<Image>& image() const { return buttonCell()->image(); }
    void setImage(std::shared_ptr<Image> image);
    ImagePosition imagePosition() const { return buttonCell()->imagePosition(); }
    void setImagePosition(ImagePosition position) { buttonCell()->setImagePosition(position); }
    const Color& contentTintColor() const { return m_tint; }
    void setContentTintColor(Color tint) { m_tint = std::move(tint); }
    ControlStateValue state() const { return buttonCell()->state(); }
    void setState(ControlStateValue state);
    bool allowsMixedState() const { return buttonCell()->allowsMixedState(); }
    void setAllowsMixedState(bool on) { buttonCell()->setAllowsMixedState(on); }
    const std::string& keyEquivalent() const { return buttonCell()->keyEquivalent(); }
    void setKeyEquivalent(std::string key) { buttonCell()->setKeyEquivalent(std::move(key)); }
    EventModifierFlags keyEquivalentModifierMask() const { return buttonCell()->keyEquivalentModifierMask(); }
    void setKeyEquivalentModifierMask(EventModifierFlags mask) { buttonCell()->setKeyEquivalentModifierMask(mask); }

    // Highlights, toggles and sends the action once; nothing when disabled.
    virtual void performClick();
    // How many times the button was highlighted by a click, for tests.
    std::uint64_t highlightCount() const { return m_highlights; }

    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void mouseUp(const Event& event) override;
    bool performKeyEquivalent(const Event& event) override;
    // Keyboard navigation reaches every enabled button, though a click does not
    // focus it; Space clicks the focused button.
    bool canBecomeKeyView() const override;
    void keyDown(const Event& event) override;
    // The title unless a label was set.
    std::string accessibilityLabel() const override;
    std::string accessibilityRole() const override;

private:
    void finishClick();

    Color m_tint;
    bool m_tracking = false;
    std::uint64_t m_highlights = 0;
};

}  // namespace ns
