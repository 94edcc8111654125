// SPDX-License-Identifier: Apache-2.0
// ns::Cell and ns::Control: the value, state and drawing hooks shared by buttons,
// sliders and text fields, and the target/action mechanism.
//
// A control keeps its value in its cell, as on the platform, so a cell subclass that
// draws differently (a themed button or slider cell) sees the same state. Setting a
// value never sends the action; the action is sent synchronously, once, by user
// interaction (a click, a drag step of a continuous slider, a committed edit) or by
// performClick. An action is a function of the sender; it stands for the platform's
// target and selector pair.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "foundation/NSValue.h"

namespace ns {

class Control;

using ControlAction = std::function<void(Control& sender)>;

enum class ControlSize { Regular = 0, Small = 1, Mini = 2, Large = 3 };

class Cell {
public:
    Cell() = default;
    virtual ~Cell() = default;
    Cell(const Cell&) = delete;
    Cell& operator=(const Cell&) = delete;

    View* controlView() const { return m_controlView; }
    void setControlView(View* view) { m_controlView = view; }

    // The value: nil, a string or a number. The typed forms convert as the platform
    // does (a number's string is its shortest decimal form; a string's number is
    // read from its leading digits).
    const Value& objectValue() const { return m_value; }
    virtual void setObjectValue(Value value) { m_value = std::move(value); }
    std::string stringValue() const;
    void setStringValue(std::string value) { setObjectValue(Value(std::move(value))); }
    double doubleValue() const;
    void setDoubleValue(double value) { setObjectValue(Value(value)); }
    std::int64_t integerValue() const;
    void setIntegerValue(std::int64_t value) { setObjectValue(Value(value)); }

    ControlStateValue state() const { return m_state; }
    virtual void setState(ControlStateValue state);
    bool allowsMixedState() const { return m_allowsMixedState; }
    void setAllowsMixedState(bool on) { m_allowsMixedState = on; }
    // off -> on -> (mixed, when allowed) -> off.
    ControlStateValue nextState() const;

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool on) { m_enabled = on; }
    bool isHighlighted() const { return m_highlighted; }
    void setHighlighted(bool on) { m_highlighted = on; }
    bool isBordered() const { return m_bordered; }
    void setBordered(bool on) { m_bordered = on; }
    bool isBezeled() const { return m_bezeled; }
    void setBezeled(bool on) { m_bezeled = on; }
    bool isEditable() const { return m_editable; }
    void setEditable(bool on) { m_editable = on; }
    bool isSelectable() const { return m_selectable || m_editable; }
    void setSelectable(bool on) { m_selectable = on; }
    bool isContinuous() const { return m_continuous; }
    void setContinuous(bool on) { m_continuous = on; }
    std::int64_t tag() const { return m_tag; }
    void setTag(std::int64_t tag) { m_tag = tag; }

    // Null font: the control's default (the system font of 13 points, 11 for small).
    const std::optional<Font>& font() const { return m_font; }
    void setFont(std::optional<Font> font) { m_font = std::move(font); }
    TextAlignment alignment() const { return m_alignment; }
    void setAlignment(TextAlignment alignment) { m_alignment = alignment; }
    LineBreakMode lineBreakMode() const { return m_lineBreakMode; }
    void setLineBreakMode(LineBreakMode mode) { m_lineBreakMode = mode; }
    ControlSize controlSize() const { return m_controlSize; }
    void setControlSize(ControlSize size) { m_controlSize = size; }

    // Drawing: the frame in the control view's coordinates, into the current graphics
    // context. The base draws the interior only.
    virtual void drawWithFrame(const Rect& frame, View& view) { drawInteriorWithFrame(frame, view); }
    virtual void drawInteriorWithFrame(const Rect& /*frame*/, View& /*view*/) {}
    virtual Size cellSize() const { return {ViewNoIntrinsicMetric, ViewNoIntrinsicMetric}; }

private:
    View* m_controlView = nullptr;
    Value m_value;
    ControlStateValue m_state = ControlStateValueOff;
    bool m_allowsMixedState = false;
    bool m_enabled = true;
    bool m_highlighted = false;
    bool m_bordered = false;
    bool m_bezeled = false;
    bool m_editable = false;
    bool m_selectable = false;
    bool m_continuous = false;
    std::int64_t m_tag = 0;
    std::optional<Font> m_font;
    TextAlignment m_alignment = TextAlignment::Natural;
    LineBreakMode m_lineBreakMode = LineBreakMode::WordWrapping;
    ControlSize m_controlSize = ControlSize::Regular;
};

class Control : public View {
public:
    explicit Control(Rect frame = {});
    ~Control() override;

    Cell* cell() const { return m_cell.get(); }
    // Replaces the cell (its state is not carried over); subclasses install theirs in
    // their constructors.
    void setCell(std::unique_ptr<Cell> cell);

    const ControlAction& action() const { return m_action; }
    void setAction(ControlAction action) { m_action = std::move(action); }
    // Sends the action once, synchronously, when there is one and the control is
    // enabled; returns whether it was sent.
    bool sendAction();
    // Counts actions sent, for tests of "exactly once".
    std::uint64_t actionsSent() const { return m_actionsSent; }

    const Value& objectValue() const { return m_cell->objectValue(); }
    virtual void setObjectValue(Value value);
    std::string stringValue() const { return m_cell->stringValue(); }
    void setStringValue(std::string value) { setObjectValue(Value(std::move(value))); }
    double doubleValue() const { return m_cell->doubleValue(); }
    void setDoubleValue(double value) { setObjectValue(Value(value)); }
    std::int64_t integerValue() const { return m_cell->integerValue(); }
    void setIntegerValue(std::int64_t value) { setObjectValue(Value(value)); }

    bool isEnabled() const { return m_cell->isEnabled(); }
    void setEnabled(bool on);
    bool isHighlighted() const { return m_cell->isHighlighted(); }
    void setHighlighted(bool on);
    bool isContinuous() const { return m_cell->isContinuous(); }
    void setContinuous(bool on) { m_cell->setContinuous(on); }
    std::int64_t tag() const override { return m_cell->tag(); }
    void setTag(std::int64_t tag) override { m_cell->setTag(tag); }
    // The cell's font, or the control's default when none is set.
    Font font() const;
    void setFont(std::optional<Font> font);
    TextAlignment alignment() const { return m_cell->alignment(); }
    void setAlignment(TextAlignment alignment) { m_cell->setAlignment(alignment); }
    LineBreakMode lineBreakMode() const { return m_cell->lineBreakMode(); }
    void setLineBreakMode(LineBreakMode mode) { m_cell->setLineBreakMode(mode); }
    ControlSize controlSize() const { return m_cell->controlSize(); }
    void setControlSize(ControlSize size) { m_cell->setControlSize(size); }

    // Controls lay out and draw top down, as on the platform.
    bool isFlipped() const override { return true; }
    void drawRect(const Rect& dirtyRect) override;
    Size intrinsicContentSize() const override { return m_cell->cellSize(); }
    bool acceptsFirstResponder() const override { return isEnabled() && refusesFirstResponder() == false && m_acceptsFocus; }
    bool refusesFirstResponder() const { return m_refusesFirstResponder; }
    void setRefusesFirstResponder(bool on) { m_refusesFirstResponder = on; }

protected:
    // Subclasses that take keyboard focus say so (text fields).
    void setAcceptsFocus(bool on) { m_acceptsFocus = on; }

private:
    std::unique_ptr<Cell> m_cell;
    ControlAction m_action;
    std::uint64_t m_actionsSent = 0;
    bool m_refusesFirstResponder = false;
    bool m_acceptsFocus = false;
};

}  // namespace ns
