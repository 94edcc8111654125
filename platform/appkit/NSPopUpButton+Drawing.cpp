// SPDX-License-Identifier: Apache-2.0
// The plain look of pop-up buttons: the push-button bezel, the title left-aligned and
// truncated at the tail, and a chevron at the right (drawn as a path, so it needs no
// font).
#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSControl+Private.h"
#include "appkit/NSPopUpButton.h"

namespace ns {

namespace {
constexpr double kTitleX = 9;         // where the title starts
constexpr double kChevronWidth = 20;  // room kept at the right for the chevron
}  // namespace

void PopUpButton::drawRect(const Rect& /*dirtyRect*/) {
    const ScopedDrawingAppearance appearance(effectiveAppearanceName());
    const look::Palette& p = look::currentPalette();
    const Rect b = bounds();
    BezierPath bezel = BezierPath::bezierPathWithRoundedRect(InsetRect(b, 2, 2), 5, 5);
    (isHighlighted() ? p.bezelPressed : p.bezel).setFill();
    bezel.fill();
    p.bezelStroke.setStroke();
    bezel.setLineWidth(1);
    bezel.stroke();

    const Color color = isEnabled() ? p.text : p.disabledText;
    const Rect titleRect{b.origin.x + kTitleX, b.origin.y, std::max(b.size.width - kTitleX - kChevronWidth - 4, 0.0),
                         b.size.height};
    look::drawText(title(), font(), color, titleRect, TextAlignment::Left, LineBreakMode::TruncatingTail);

    // The chevron: a small V (pull-down) or a pair of them (pop-up), centred vertically.
    const double cx = b.maxX() - kChevronWidth / 2 - 2;
    const double cy = b.midY();
    const double down = isFlipped() ? 1 : -1;  // the on-screen downward direction in y
    color.setStroke();
    BezierPath chevron;
    const auto v = [&](double dy, double dir) {
        chevron.moveToPoint({cx - 3.5, cy + dy - dir * 1.75});
        chevron.lineToPoint({cx, cy + dy + dir * 1.75});
        chevron.lineToPoint({cx + 3.5, cy + dy - dir * 1.75});
    };
    if (pullsDown()) {
        v(0, down);
    } else {
        v(-3.5 * down, -down);
        v(3.5 * down, down);
    }
    chevron.setLineWidth(1.5);
    chevron.setLineCapStyle(LineCapStyle::Round);
    chevron.setLineJoinStyle(LineJoinStyle::Round);
    chevron.stroke();
}

Size PopUpButton::intrinsicContentSize() const {
    double widest = 0;
    for (const auto& item : m_menu->items()) widest = std::max(widest, look::measureText(item->title(), font()).width);
    return {kTitleX + widest + kChevronWidth + 8, 25};
}

}  // namespace ns
