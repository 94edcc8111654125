// SPDX-License-Identifier: Apache-2.0
// Cell values and the control base.
#include "appkit/NSControl.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ns {

namespace {

// The leading number of a string as the platform's string-to-number reading takes
// it: optional spaces, a sign, digits, a fraction and an exponent; 0 when none.
double leadingNumber(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    double value = 0;
    const char* begin = s.data() + i;
    const char* end = s.data() + s.size();
    // from_chars reads a leading minus itself but rejects a plus, so the plus is stepped over
    // first.
    if (begin < end && *begin == '+') ++begin;
    const auto result = std::from_chars(begin, end, value, std::chars_format::general);
    // Text after the number is ignored, so "12.5pt" gives 12.5. Both "abc" and an out-of-range
    // "1e999" end here as 0.
    if (result.ec != std::errc()) return 0;
    return value;
}

}  // namespace

// ---------------------------------------------------------------- Cell

std::string Cell::stringValue() const {
    if (m_value.isString()) return m_value.string();
    if (m_value.isBoolean() || m_value.isInteger()) return std::to_string(m_value.integerValue());
    if (m_value.isReal()) {
        const double d = m_value.doubleValue();
        if (std::isnan(d)) return "nan";
        if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
        char buffer[64];
        // Without a precision, to_chars writes the shortest digits that read back as the same
        // double, so 0.1 gives "0.1". It adds no terminating null; result.ptr marks the end.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
        return std::string(buffer, result.ptr);
    }
    return {};
}

double Cell::doubleValue() const {
    if (m_value.isNumber()) return m_value.doubleValue();
    if (m_value.isString()) return leadingNumber(m_value.string());
    return 0;
}

std::int64_t Cell::integerValue() const {
    if (m_value.isNumber()) return m_value.integerValue();
    const double d = doubleValue();
    if (!std::isfinite(d)) return 0;
    // The bound is 2^63, the first double above INT64_MAX. Casting an out-of-range double is
    // undefined, so NaN, infinities and both limits are dealt with before the cast, which then
    // truncates toward zero: "-12.9" gives -12.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
}

void Cell::setState(ControlStateValue state) {
    if (state == ControlStateValueMixed && !m_allowsMixedState) state = ControlStateValueOn;
    // Values beyond either end of the Mixed to On range become On, so m_state holds no unknown
    // state.
    if (state > ControlStateValueOn) state = ControlStateValueOn;
    if (state < ControlStateValueMixed) state = ControlStateValueOn;
    m_state = state;
}

ControlStateValue Cell::nextState() const {
    if (m_state == ControlStateValueOff) return ControlStateValueOn;
    if (m_state == ControlStateValueOn && m_allowsMixedState) return ControlStateValueMixed;
    return ControlStateValueOff;
}

// ---------------------------------------------------------------- Control

Control::Control(Rect frame) : View(frame) {
    // The forwarding accessors use m_cell unchecked, so a plain cell is installed before a
    // subclass constructor runs.
    setCell(std::make_unique<Cell>());
    setAccessibilityElement(true);
}

Control::~Control() = default;

// The old cell is destroyed here, so pointers taken earlier from cell() dangle. Null installs a
// plain cell, which keeps m_cell non-null.
void Control::setCell(std::unique_ptr<Cell> cell) {
    if (!cell) cell = std::make_unique<Cell>();
    m_cell = std::move(cell);
    m_cell->setControlView(this);
    setNeedsDisplay(true);
}

bool Control::sendAction() {
    if (!m_action || !isEnabled()) return false;
    // Counted before the call, so an action that reads actionsSent finds itself included.
    ++m_actionsSent;
    const ControlAction action = m_action;  // the action may replace itself
    // Null when no shared_ptr owns the control; its owner must then keep it alive during the
    // action.
    const std::shared_ptr<View> keep = weak_from_this().lock();  // alive through the action
    action(*this);
    return true;
}

void Control::setObjectValue(Value value) {
    m_cell->setObjectValue(std::move(value));
    setNeedsDisplay(true);
}

void Control::setEnabled(bool on) {
    m_cell->setEnabled(on);
    setNeedsDisplay(true);
}

void Control::setHighlighted(bool on) {
    m_cell->setHighlighted(on);
    setNeedsDisplay(true);
}

Font Control::font() const {
    if (m_cell->font()) return *m_cell->font();
    return Font::systemFontOfSize(m_cell->controlSize() == ControlSize::Regular ? 13 : 11);
}

void Control::setFont(std::optional<Font> font) {
    m_cell->setFont(std::move(font));
    // intrinsicContentSize comes from the cell, whose size may depend on the font.
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void Control::drawRect(const Rect& /*dirtyRect*/) {
    // Drawn directly (outside the display pass) a control still takes its appearance.
    const ScopedDrawingAppearance appearance(effectiveAppearanceName());
    // Colours resolve as they are used, so the appearance scope has to last through this call.
    m_cell->drawWithFrame(bounds(), *this);
}

}  // namespace ns
