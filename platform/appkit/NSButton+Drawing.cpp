// SPDX-License-Identifier: Apache-2.0
// The plain look of buttons: a rounded bezel, a check box for switches, the title and
// the image, in the colours of the look table for the current appearance.
#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSButton.h"
#include "appkit/NSControl+Private.h"

namespace ns {

namespace {

// Paints a button cell and works out the size it needs. drawWithFrame puts the bezel down first
// and the interior over it. The interior then takes one of two paths: switches and radios get a
// box at the left with the title beside it, while the other types place an image, a title or both.
// Title and image go through the virtual drawTitle and drawImage, so a subclass can replace either
// step. cellSize repeats the interior's margins and gaps as its own numbers, so a change of
// spacing has to be made in both places.
bool isCheck(ButtonType type) { return type == ButtonType::Switch || type == ButtonType::Radio; }

constexpr double kCheckSide = 14;
constexpr double kCheckGap = 6;

}  // namespace

void ButtonCell::drawWithFrame(const Rect& frame, View& view) {
    if (isBordered() && !isCheck(m_type)) drawBezelWithFrame(frame, view);
    drawInteriorWithFrame(frame, view);
}

void ButtonCell::drawBezelWithFrame(const Rect& frame, View& /*view*/) {
    const look::Palette& p = look::currentPalette();
    const bool rounded = m_bezelStyle == BezelStyle::Rounded;
    // A stroke 1 wide reaches half a unit to each side of its path. With the 0.5 inset a frame
    // from 0 to 80 gives a path from 0.5 to 79.5, and the stroke covers exactly 0 to 80.
    const Rect r = rounded ? InsetRect(frame, 2, 2) : InsetRect(frame, 0.5, 0.5);
    BezierPath path = BezierPath::bezierPathWithRoundedRect(r, rounded ? 5 : 3, rounded ? 5 : 3);
    // Mixed counts as on here. attributedTitle repeats this test to choose the text colour that
    // goes on the accent fill, so the two must change together.
    const bool on = state() != ControlStateValueOff && (m_type == ButtonType::PushOnPushOff || m_type == ButtonType::OnOff);
    (isHighlighted() ? p.bezelPressed : on ? p.accent : p.bezel).setFill();
    path.fill();
    p.bezelStroke.setStroke();
    path.setLineWidth(1);
    path.stroke();
}

void ButtonCell::drawInteriorWithFrame(const Rect& frame, View& view) {
    const look::Palette& p = look::currentPalette();
    Rect content = frame;
    if (isCheck(m_type)) {
        // Centred on the frame's height: in a frame from y 0 to 21 the box runs from 3.5 to 17.5.
        // cellSize counts the same 1 at the left.
        const Rect box{frame.origin.x + 1, frame.midY() - kCheckSide / 2, kCheckSide, kCheckSide};
        BezierPath outline = m_type == ButtonType::Radio ? BezierPath::bezierPathWithOvalInRect(box)
                                                         : BezierPath::bezierPathWithRoundedRect(box, 3, 3);
        (state() != ControlStateValueOff ? p.accent : p.fieldBackground).setFill();
        outline.fill();
        (state() != ControlStateValueOff ? p.bezelStroke : p.checkStroke).setStroke();
        outline.stroke();
        if (state() != ControlStateValueOff) {
            p.onAccent.setStroke();
            BezierPath mark;
            const bool flipped = view.isFlipped();
            // Takes fractions of the box with fy counted from the top, so the mark stands upright
            // either way. For fy 0.25 in a box from y 0 to 14 the result is 3.5 in a flipped view
            // and 10.5 in an unflipped one.
            const auto at = [&](double fx, double fy) {
                return Point{box.origin.x + fx * box.size.width,
                             flipped ? box.origin.y + fy * box.size.height : box.maxY() - fy * box.size.height};
            };
            // Tested before the type, so a mixed radio shows the dash as well.
            if (state() == ControlStateValueMixed) {
                mark.moveToPoint(at(0.25, 0.5));
                mark.lineToPoint(at(0.75, 0.5));
            } else if (m_type == ButtonType::Radio) {
                // The inset leaves a dot 14 - 9 = 5 across, and the stroke of width 2 below brings
                // it to 7.
                mark = BezierPath::bezierPathWithOvalInRect(InsetRect(box, 4.5, 4.5));
                p.onAccent.setFill();
                mark.fill();
            } else {
                mark.moveToPoint(at(0.22, 0.52));
                mark.lineToPoint(at(0.42, 0.74));
                mark.lineToPoint(at(0.78, 0.28));
            }
            mark.setLineWidth(2);
            mark.setLineCapStyle(LineCapStyle::Round);
            mark.setLineJoinStyle(LineJoinStyle::Round);
            mark.stroke();
        }
        content = {box.maxX() + kCheckGap, frame.origin.y, std::max(frame.maxX() - box.maxX() - kCheckGap, 0.0),
                   frame.size.height};
        if (!m_title.empty()) drawTitle(attributedTitle(), content, view);
        return;
    }
    if (m_image && m_imagePosition != ImagePosition::NoImage) {
        const Size s = look::imageSize(*m_image);
        const double w = std::min(s.width, frame.size.width), h = std::min(s.height, frame.size.height);
        if (m_imagePosition == ImagePosition::ImageOnly || m_title.empty()) {
            drawImage(*m_image, {frame.midX() - w / 2, frame.midY() - h / 2, w, h}, view);
            return;
        }
        drawImage(*m_image, {frame.origin.x + 6, frame.midY() - h / 2, w, h}, view);
        // The 16 is the left margin 6, the gap 4 and a right margin 6. With a frame 100 wide at x
        // 0 and an image 16 wide, the title runs from 26 to 94.
        content = {frame.origin.x + 6 + w + 4, frame.origin.y, std::max(frame.size.width - w - 16, 0.0),
                   frame.size.height};
    } else {
        content = InsetRect(frame, 6, 0);
    }
    if (!m_title.empty()) drawTitle(attributedTitle(), content, view);
}

AttributedString ButtonCell::attributedTitle() const {
    // A title set with its own attributes is returned as it is, so the disabled and accent colours
    // below do not reach it.
    if (m_attributedTitle) return *m_attributedTitle;
    const look::Palette& p = look::currentPalette();
    const bool onAccent = isBordered() && state() != ControlStateValueOff &&
                          (m_type == ButtonType::PushOnPushOff || m_type == ButtonType::OnOff);
    TextAttributes a;
    a.font = font() ? *font() : Font::systemFontOfSize(controlSize() == ControlSize::Regular ? 13 : 11);
    a.foregroundColor = !isEnabled() ? p.disabledText : onAccent ? p.onAccent : p.text;
    const TextAlignment align = isCheck(m_type) && alignment() == TextAlignment::Natural ? TextAlignment::Left
                                                                                         : alignment();
    a.paragraphStyle = ParagraphStyle{align, lineBreakMode(), 0};
    return AttributedString(m_title, std::move(a));
}

Rect ButtonCell::drawTitle(const AttributedString& title, const Rect& frame, View& /*view*/) {
    // A title of one character is a glyph ("×", "+", "▦"): cut to an ellipsis it would
    // show nothing of itself, so when it is wider than the title's box it is drawn
    // whole, centred on the box.
    if (title.length() == 1) {
        const double width = title.sizeInWidth(0, 1).width;
        if (width > frame.size.width) {
            // The box is half a unit wider than the glyph on each side and may pass the frame's
            // edges: a glyph 14 wide in a frame from 0 to 10 is drawn from -2.5 to 12.5.
            const Rect whole{frame.midX() - width / 2 - 0.5, frame.origin.y, width + 1, frame.size.height};
            look::drawCentredLine(title, whole);
            return whole;
        }
    }
    look::drawCentredLine(title, frame);
    return frame;
}

void ButtonCell::drawImage(const Image& image, const Rect& frame, View& view) {
    const look::Palette& p = look::currentPalette();
    // The tint belongs to Button and not to the cell, so a cell drawn in another kind of view uses
    // the text colour.
    const auto* button = dynamic_cast<const Button*>(&view);
    const Color tint = button && button->contentTintColor() ? button->contentTintColor() : p.text;
    look::drawImage(image, frame, isEnabled() ? 1.0 : 0.45, tint);
}

// A bordered regular cell with a title 40 wide needs 40 + 12 + 16 = 68 by 21. An image 16 wide
// adds 16 + 4, giving 88, and one taller than 21 raises the height.
Size ButtonCell::cellSize() const {
    const Size text = m_title.empty() ? Size{0, 0} : attributedTitle().sizeInWidth(0, 1);
    const double height = controlSize() == ControlSize::Regular ? 21 : 18;
    if (isCheck(m_type)) return {1 + kCheckSide + (m_title.empty() ? 0 : kCheckGap + text.width), height};
    double width = text.width + 12;
    const Size image = m_image ? look::imageSize(*m_image) : Size{};
    if (m_image) width += image.width + (m_title.empty() ? 0 : 4);
    if (isBordered()) width += 16;
    return {width, std::max(height, image.height)};
}

}  // namespace ns
