// SPDX-License-Identifier: Apache-2.0
// Text fields: constructors, flags and the scripted field editor. Drawing and
// measuring are in NSTextField+Drawing.cpp.
#include "appkit/NSTextField.h"

#include "appkit/NSWindow.h"

namespace ns {

// Removes the last UTF-8 code point, not just the last byte. For the bytes 61 C3 A9, i starts at
// 2, steps back over A9 to the lead byte C3 at 1, and the erase leaves 61. The test for i > 0 ends
// the walk at the start of the text.
void FieldEditor::deleteBackward() {
    if (m_text.empty()) return;
    std::size_t i = m_text.size() - 1;
    // Step back over continuation bytes (10xxxxxx) to the lead byte.
    while (i > 0 && (static_cast<unsigned char>(m_text[i]) & 0xC0) == 0x80) --i;
    m_text.erase(i);
}

TextFieldCell::TextFieldCell() { setLineBreakMode(LineBreakMode::Clipping); }

TextField::TextField(Rect frame) : Control(frame) {
    // The cell comes first because the setters below store their values in it.
    setCell(std::make_unique<TextFieldCell>());
    setStringValue("");
    setEditable(true);
    setBezeled(true);
    setDrawsBackground(true);
}

void TextField::configureAsLabel(TextField& label, std::string text) {
    label.setStringValue(std::move(text));
    label.setEditable(false);
    label.setSelectable(false);
    label.setBezeled(false);
    label.setBordered(false);
    label.setDrawsBackground(false);
    label.setLineBreakMode(LineBreakMode::Clipping);
    label.setMaximumNumberOfLines(1);
    // Sizing comes last, since measuring depends on the text, bezel, border, line-break mode and
    // line limit set above.
    label.setFrameSize(label.fittingSize());
}

std::shared_ptr<TextField> TextField::labelWithString(std::string text) {
    auto label = std::make_shared<TextField>();
    configureAsLabel(*label, std::move(text));
    return label;
}

std::shared_ptr<TextField> TextField::wrappingLabelWithString(std::string text) {
    auto label = labelWithString(std::move(text));
    label->setLineBreakMode(LineBreakMode::WordWrapping);
    // Zero means no limit on the lines. The label was first sized as a single clipped line, so it
    // is sized again below.
    label->setMaximumNumberOfLines(0);
    label->setSelectable(true);
    label->setFrameSize(label->fittingSize());
    return label;
}

std::shared_ptr<TextField> TextField::textFieldWithString(std::string text) {
    auto field = std::make_shared<TextField>();
    field->setStringValue(std::move(text));
    field->setLineBreakMode(LineBreakMode::Clipping);
    // An editable field reports no intrinsic width, so it gets a fixed starting size instead of a
    // fitted one.
    field->setFrameSize({96, 21});
    return field;
}

// Swaps the cell while carrying the field's value and settings over to the new one. All reads
// through old must come before setCell, which replaces the cell it points to. A null cell changes
// nothing.
void TextField::setTextFieldCell(std::unique_ptr<TextFieldCell> cell) {
    if (!cell) return;
    const TextFieldCell* old = textFieldCell();
    cell->setObjectValue(old->objectValue());
    cell->setEditable(old->isEditable());
    cell->setSelectable(old->isSelectable());
    cell->setBezeled(old->isBezeled());
    cell->setBordered(old->isBordered());
    cell->setDrawsBackground(old->drawsBackground());
    cell->setBackgroundColor(old->backgroundColor());
    cell->setTextColor(old->textColor());
    cell->setPlaceholderString(old->placeholderString());
    cell->setEnabled(old->isEnabled());
    cell->setTag(old->tag());
    cell->setFont(old->font());
    cell->setAlignment(old->alignment());
    cell->setLineBreakMode(old->lineBreakMode());
    setCell(std::move(cell));
}

void TextField::setEditable(bool on) {
    cell()->setEditable(on);
    // Turning editing off commits the text typed so far and sends the action; it does not discard
    // the edit.
    if (!on && m_editor) commitEditing();
}

void TextField::setMaximumNumberOfLines(std::int64_t lines) {
    // Negative counts are stored as 0. The line limit enters the measured height, hence the
    // invalidation.
    m_maximumLines = lines < 0 ? 0 : lines;
    invalidateIntrinsicContentSize();
}

void TextField::setPreferredMaxLayoutWidth(double width) {
    m_preferredMaxLayoutWidth = width;
    invalidateIntrinsicContentSize();
}

void TextField::setObjectValue(Value value) {
    // Drawing prefers the editor's string while there is one, so an edit in progress is dropped to
    // let the new value show.
    m_editor.reset();
    Control::setObjectValue(std::move(value));
}

std::string TextField::accessibilityRole() const {
    std::string role = View::accessibilityRole();
    // A role supplied by View wins; only an empty one falls back to the choice by editability.
    if (!role.empty()) return role;
    return isEditable() ? "AXTextField" : "AXStaticText";
}

Value TextField::accessibilityValue() const {
    Value set = View::accessibilityValue();
    return set.isNil() ? Value(stringValue()) : set;
}

bool TextField::beginEditing() {
    // Refusing when an editor exists protects text already typed. The editor starts from a copy of
    // the value, which stays unchanged until the commit.
    if (m_editor || !isEnabled() || !isEditable()) return false;
    m_editor = std::make_unique<FieldEditor>(stringValue());
    return true;
}

void TextField::commitEditing() {
    if (!m_editor) return;
    // Moving the editor out first means the field no longer counts as editing when the action
    // runs. If the action shifts the focus, the commit in resignFirstResponder finds no editor and
    // the action is not sent twice.
    const std::unique_ptr<FieldEditor> editor = std::move(m_editor);
    setStringValue(editor->string());
    sendAction();
}

void TextField::abortEditing() {
    // The stored value was never touched by the typing, so dropping the editor is enough to bring
    // it back.
    m_editor.reset();
    setNeedsDisplay(true);
}

bool TextField::becomeFirstResponder() {
    // The result is ignored: a field that is only selectable takes the focus too, without an
    // editor.
    beginEditing();
    return true;
}

bool TextField::resignFirstResponder() {
    commitEditing();
    return true;
}

void TextField::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    if (!isEditable() && !isSelectable()) {
        Control::mouseDown(event);
        return;
    }
    Window* w = window();
    // Taking the focus starts the edit through becomeFirstResponder. A field that kept the focus
    // after Return or Escape ended its edit gets no such call, so the other branch starts the edit
    // directly.
    if (w && w->firstResponder() != this) {
        w->makeFirstResponder(this);
    } else {
        beginEditing();
    }
}

void TextField::keyDown(const Event& event) {
    if (!isEditable() || !isEnabled()) {
        Control::keyDown(event);
        return;
    }
    const std::string& chars = event.characters();
    const bool commandLike = event.modifierFlags() & (EventModifierFlagCommand | EventModifierFlagControl);
    if (chars == "\r" || chars == "\n" || event.keyCode() == KeyCodeReturn) {
        if (!m_editor) {
            Control::keyDown(event);  // a default button may take it
            return;
        }
        // The platform's rule: Return ends the edit and sends the field's action; only
        // when no action was sent does the key go on to the window's key equivalents,
        // so a default button ("完成" on Return) fires from a field without an action
        // and never from one whose action handled the Return.
        const std::unique_ptr<FieldEditor> editor = std::move(m_editor);
        // These are the steps of commitEditing written out, because the result of sendAction is
        // needed here.
        setStringValue(editor->string());
        if (!sendAction()) {
            if (Window* w = window()) w->performKeyEquivalent(event);
        }
        return;
    }
    if (chars == "\t" || event.keyCode() == KeyCodeTab) {
        commitEditing();
        // The action sent by the commit may already have moved the focus, so it is given up only
        // if this field still has it.
        if (Window* w = window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
        return;
    }
    if (chars == "\x1b" || event.keyCode() == KeyCodeEscape) {
        // Escape cancels only an edit in progress; otherwise it is passed on like any other
        // unhandled key.
        if (!m_editor) {
            Control::keyDown(event);
            return;
        }
        abortEditing();
        return;
    }
    // Command and Control combinations, and keys without characters, must not end up as text in
    // the field.
    if (commandLike || chars.empty()) {
        Control::keyDown(event);
        return;
    }
    // The field is known to be editable and enabled here, so m_editor is set after this call,
    // whether it is new or was already there.
    beginEditing();
    if (chars == "\x7f" || chars == "\b" || event.keyCode() == KeyCodeDelete) {
        m_editor->deleteBackward();
    } else {
        m_editor->insertText(chars);
    }
    setNeedsDisplay(true);
    // Typing changes the editor's text alone; this reports each keystroke, while the value and the
    // action wait for the commit.
    textDidChange();
}

}  // namespace ns
