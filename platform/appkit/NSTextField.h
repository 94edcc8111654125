// SPDX-License-Identifier: Apache-2.0
// ns::TextField and ns::TextFieldCell: labels and editable fields, with a scripted
// field editor in place of the platform's text system.
//
// Editing: an editable (or selectable) field that becomes first responder begins an
// edit on a copy of its string. The editor takes inserted text and backward deletes
// (by whole characters); Return, Tab and resigning first responder commit the edit
// (the field's value becomes the edited string and the action is sent once; a Return
// that sent no action, the field having none, then goes on to the window's key
// equivalents, where a default button takes it), Escape aborts it (the value stays as
// it was and nothing is sent). Typing into a field that is first responder but not
// editing begins a new edit. Setting the value from code sends nothing and replaces an
// edit in progress.
//
// Drawing: an editable field's text is cut at the sides of its text area, and while
// editing a one-line text wider than the field shows its end (the insertion point).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appkit/NSControl.h"

namespace ns {

class TextFieldCell : public Cell {
public:
    TextFieldCell();

    const std::string& placeholderString() const { return m_placeholder; }
    void setPlaceholderString(std::string placeholder) { m_placeholder = std::move(placeholder); }
    // A placeholder with its own colour (the first run's; the field's font is kept); it
    // takes the place of the plain placeholder and its faint colour. Its string also
    // becomes the plain placeholder string.
    const std::optional<AttributedString>& placeholderAttributedString() const { return m_placeholderAttributed; }
    void setPlaceholderAttributedString(AttributedString placeholder) {
        m_placeholder = placeholder.string();
        m_placeholderAttributed = std::move(placeholder);
    }
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool on) { m_drawsBackground = on; }
    const Color& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(Color color) { m_backgroundColor = std::move(color); }
    // Null: the label colour of the effective appearance.
    const Color& textColor() const { return m_textColor; }
    void setTextColor(Color color) { m_textColor = std::move(color); }
    bool usesSingleLineMode() const { return m_singleLine; }
    void setUsesSingleLineMode(bool on) { m_singleLine = on; }

    // The bezel or border and background, then the interior.
    void drawWithFrame(const Rect& frame, View& view) override;
    // The text (or the placeholder) in the frame, inset for a bezel.
    void drawInteriorWithFrame(const Rect& frame, View& view) override;
    Size cellSize() const override;
    // The text's size when wrapped to a width (0 or less: one line), honouring the
    // field's maximum line count.
    Size cellSizeForBounds(const Rect& bounds) const;
    // The interior rectangle the text is laid out in.
    Rect titleRectForBounds(const Rect& bounds) const;

private:
    std::string m_placeholder;
    std::optional<AttributedString> m_placeholderAttributed;
    bool m_drawsBackground = false;
    Color m_backgroundColor;
    Color m_textColor;
    bool m_singleLine = false;
};

// The scripted stand-in for the window's shared field editor.
class FieldEditor {
public:
    explicit FieldEditor(std::string text) : m_text(std::move(text)) {}
    const std::string& string() const { return m_text; }
    void setString(std::string text) { m_text = std::move(text); }
    // Appends at the end (the insertion point of a script).
    void insertText(std::string_view text) { m_text.append(text); }
    // Removes the last character (a whole UTF-8 sequence).
    void deleteBackward();

private:
    std::string m_text;
};

class TextField : public Control {
public:
    explicit TextField(Rect frame = {});

    // The platform's constructors.
    static std::shared_ptr<TextField> labelWithString(std::string text);
    // What labelWithString does to its field, for subclasses that make their own labels.
    static void configureAsLabel(TextField& label, std::string text);
    static std::shared_ptr<TextField> wrappingLabelWithString(std::string text);
    static std::shared_ptr<TextField> textFieldWithString(std::string text);

    TextFieldCell* textFieldCell() const { return static_cast<TextFieldCell*>(cell()); }
    // Installs a TextFieldCell subclass (a number field's); value and flags carry over.
    void setTextFieldCell(std::unique_ptr<TextFieldCell> cell);

    bool isEditable() const { return cell()->isEditable(); }
    void setEditable(bool on);
    bool isSelectable() const { return cell()->isSelectable(); }
    void setSelectable(bool on) { cell()->setSelectable(on); }
    bool isBezeled() const { return cell()->isBezeled(); }
    void setBezeled(bool on) { cell()->setBezeled(on); }
    bool isBordered() const { return cell()->isBordered(); }
    void setBordered(bool on) { cell()->setBordered(on); }
    bool drawsBackground() const { return textFieldCell()->drawsBackground(); }
    void setDrawsBackground(bool on) { textFieldCell()->setDrawsBackground(on); }
    const Color& textColor() const { return textFieldCell()->textColor(); }
    void setTextColor(Color color) { textFieldCell()->setTextColor(std::move(color)); }
    const Color& backgroundColor() const { return textFieldCell()->backgroundColor(); }
    void setBackgroundColor(Color color) { textFieldCell()->setBackgroundColor(std::move(color)); }
    const std::string& placeholderString() const { return textFieldCell()->placeholderString(); }
    void setPlaceholderString(std::string text) { textFieldCell()->setPlaceholderString(std::move(text)); }
    void setPlaceholderAttributedString(AttributedString text) {
        textFieldCell()->setPlaceholderAttributedString(std::move(text));
    }
    // 0 means no limit.
    std::int64_t maximumNumberOfLines() const { return m_maximumLines; }
    void setMaximumNumberOfLines(std::int64_t lines);
    // 0 means none: the intrinsic size is one line as wide as the text.
    double preferredMaxLayoutWidth() const { return m_preferredMaxLayoutWidth; }
    void setPreferredMaxLayoutWidth(double width);

    // A value set from code replaces an edit in progress.
    void setObjectValue(Value value) override;
    Size intrinsicContentSize() const override;
    // A wrapping field measures its lines at the width; others are one line high.
    double heightForWidth(double width) const override;
    bool acceptsFirstResponder() const override { return isEnabled() && (isEditable() || isSelectable()); }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void keyDown(const Event& event) override;
    void mouseDown(const Event& event) override;
    // Static text for a label, a text field otherwise; the value is the string.
    std::string accessibilityRole() const override;
    Value accessibilityValue() const override;

    // The editor of the edit in progress, or null.
    FieldEditor* currentEditor() const { return m_editor.get(); }
    bool isEditing() const { return m_editor != nullptr; }
    // Starts an edit when the field is editable and none is in progress.
    bool beginEditing();
    // Ends the edit in progress: commit stores the string and sends the action.
    void commitEditing();
    void abortEditing();

protected:
    // Called after typing changed the edited text.
    virtual void textDidChange() {}

private:
    std::unique_ptr<FieldEditor> m_editor;
    std::int64_t m_maximumLines = 0;
    double m_preferredMaxLayoutWidth = 0;
};

}  // namespace ns
