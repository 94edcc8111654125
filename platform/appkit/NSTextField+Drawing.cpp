// SPDX-License-Identifier: Apache-2.0
// The plain look and measuring of text fields: a bezel or border and background, then
// the string (the edit in progress while editing, the placeholder when empty) laid out
// with the field's font, alignment, line-break mode and maximum line count.
#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSControl+Private.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSTextField.h"

namespace ns {

namespace {

// Text sits 2 points in from the sides of a label and 4 inside a bezel or border,
// as far from the top and bottom as the frame leaves.
double horizontalInset(const Cell& cell) { return cell.isBezeled() || cell.isBordered() ? 4 : 2; }
double verticalInset(const Cell& cell) { return cell.isBezeled() || cell.isBordered() ? 3 : 0; }

Font fontOf(const Cell& cell) {
    return cell.font() ? *cell.font() : Font::systemFontOfSize(cell.controlSize() == ControlSize::Regular ? 13 : 11);
}

std::int64_t maximumLinesOf(const Cell& cell) {
    if (const auto* field = dynamic_cast<const TextField*>(cell.controlView())) return field->maximumNumberOfLines();
    return 0;
}

}  // namespace

void TextFieldCell::drawWithFrame(const Rect& frame, View& view) {
    const look::Palette& p = look::currentPalette();
    if (isBezeled() || isBordered()) {
        const Rect r = InsetRect(frame, 0.5, 0.5);
        (m_drawsBackground && m_backgroundColor ? m_backgroundColor : p.fieldBackground).setFill();
        BezierPath::fillRect(r);
        p.bezelStroke.setStroke();
        BezierPath::strokeRect(r);
    } else if (m_drawsBackground && m_backgroundColor) {
        m_backgroundColor.setFill();
        BezierPath::fillRect(frame);
    }
    drawInteriorWithFrame(frame, view);
}

Rect TextFieldCell::titleRectForBounds(const Rect& bounds) const {
    return InsetRect(bounds, horizontalInset(*this), verticalInset(*this));
}

void TextFieldCell::drawInteriorWithFrame(const Rect& frame, View& /*view*/) {
    const look::Palette& p = look::currentPalette();
    std::string text = stringValue();
    const auto* field = dynamic_cast<const TextField*>(controlView());
    const bool editing = field && field->currentEditor();
    if (editing) text = field->currentEditor()->string();
    Color color = !isEnabled() ? p.disabledText : m_textColor ? m_textColor : p.text;
    if (text.empty()) {
        if (m_placeholder.empty()) return;
        text = m_placeholder;
        color = p.placeholderText;
        if (m_placeholderAttributed && m_placeholderAttributed->string() == m_placeholder &&
            m_placeholderAttributed->attributesAtIndex(0).foregroundColor)
            color = m_placeholderAttributed->attributesAtIndex(0).foregroundColor;
    }
    const Rect textRect = titleRectForBounds(frame);
    const std::int64_t lines = m_singleLine ? 1 : maximumLinesOf(*this);
    if (!isEditable()) {
        look::drawText(text, fontOf(*this), color, textRect, alignment(), lineBreakMode(), lines);
        return;
    }
    // An editable field's text stays inside the field, as the platform's field editor
    // scrolls inside its clip view: a text wider than the field is cut at its sides,
    // never drawn over its neighbours. While editing, a one-line text wider than the
    // field shows its end, where the insertion point is.
    TextAlignment align = alignment();
    const bool wraps = lineBreakMode() == LineBreakMode::WordWrapping || lineBreakMode() == LineBreakMode::CharWrapping;
    const bool oneLine = lines == 1 || !wraps;
    if (editing && oneLine && look::measureText(text, fontOf(*this), 0, 1).width > textRect.size.width)
        align = TextAlignment::Right;
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx) return;
    ctx->saveGraphicsState();
    RectClip({textRect.origin.x, frame.origin.y, textRect.size.width, frame.size.height});
    look::drawText(text, fontOf(*this), color, textRect, align, lineBreakMode(), lines);
    ctx->restoreGraphicsState();
}

Size TextFieldCell::cellSizeForBounds(const Rect& bounds) const {
    const double hx = horizontalInset(*this), vy = verticalInset(*this);
    const bool wraps = !m_singleLine && lineBreakMode() == LineBreakMode::WordWrapping;
    const double width = wraps && bounds.size.width > 0 ? std::max(bounds.size.width - 2 * hx, 1.0) : 0;
    std::string text = stringValue();
    if (text.empty()) text = m_placeholder;
    const std::int64_t lines = m_singleLine ? 1 : wraps ? maximumLinesOf(*this) : 1;
    const Size s = look::measureText(text.empty() ? std::string(" ") : text, fontOf(*this), width, lines);
    return {(text.empty() ? 0 : s.width) + 2 * hx, s.height + 2 * vy};
}

Size TextFieldCell::cellSize() const { return cellSizeForBounds(ZeroRect); }

Size TextField::intrinsicContentSize() const {
    const TextFieldCell& c = *textFieldCell();
    // A wrapping field with a preferred width measures its lines at that width.
    if (m_preferredMaxLayoutWidth > 0 && lineBreakMode() == LineBreakMode::WordWrapping) {
        const Size s = c.cellSizeForBounds({0, 0, m_preferredMaxLayoutWidth, 0});
        return {std::min(s.width, m_preferredMaxLayoutWidth), s.height};
    }
    const Size s = c.cellSize();
    // An editable field has no width of its own: it takes what it is given.
    return {isEditable() ? ViewNoIntrinsicMetric : s.width, s.height};
}

double TextField::heightForWidth(double width) const {
    if (lineBreakMode() != LineBreakMode::WordWrapping) return fittingSize().height;
    return textFieldCell()->cellSizeForBounds({0, 0, std::max(width, 1.0), 0}).height;
}

}  // namespace ns
