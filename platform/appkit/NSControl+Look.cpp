// SPDX-License-Identifier: Apache-2.0
// The plain look's colour table and the text helpers of the controls.
//
// The platform publishes no values for its standard control faces, so these are ours,
// chosen to read like the system's light and dark controls: white faces with a grey
// outline and near-black text in Aqua, mid-grey faces with near-white text in Dark
// Aqua, and the system blue as the accent in both. An unchecked box's outline is
// darker (lighter in the dark) than the bezels' so that the box reads as one at
// 3 : 1 or more on the pages it stands on.
#include "appkit/NSControl+Private.h"

namespace ns::look {

const Palette& palette(bool dark) {
    static const Palette light{
        Color::colorWithWhite(1.0),                      // bezel
        Color::colorWithWhite(0.86),                     // bezelPressed
        Color::colorWithWhite(0.70),                     // bezelStroke
        Color::colorWithWhite(1.0),                      // fieldBackground
        Color::colorWithWhite(0.82),                     // track
        Color::colorWithWhite(1.0),                      // knob
        Color::colorWithSRGBRed(0.0, 0.48, 1.0),         // accent
        Color::colorWithWhite(1.0),                      // onAccent
        Color::colorWithWhite(0.10),                     // text
        Color::colorWithWhite(0.10, 0.35),               // disabledText
        Color::colorWithWhite(0.10, 0.30),               // placeholderText
        Color::colorWithWhite(0.42),                     // checkStroke
    };
    static const Palette darkPalette{
        Color::colorWithWhite(0.36),                     // bezel
        Color::colorWithWhite(0.48),                     // bezelPressed
        Color::colorWithWhite(0.22),                     // bezelStroke
        Color::colorWithWhite(0.17),                     // fieldBackground
        Color::colorWithWhite(0.30),                     // track
        Color::colorWithWhite(0.85),                     // knob
        Color::colorWithSRGBRed(0.04, 0.52, 1.0),        // accent
        Color::colorWithWhite(1.0),                      // onAccent
        Color::colorWithWhite(0.92),                     // text
        Color::colorWithWhite(0.92, 0.30),               // disabledText
        Color::colorWithWhite(0.92, 0.30),               // placeholderText
        Color::colorWithWhite(0.56),                     // checkStroke
    };
    return dark ? darkPalette : light;
}

const Palette& currentPalette() { return palette(IsDarkAppearanceName(CurrentDrawingAppearanceName())); }

}  // namespace ns::look

namespace ns::look {

namespace {

TextAttributes attributesFor(const Font& font, const Color& color, TextAlignment alignment, LineBreakMode lineBreak) {
    TextAttributes a;
    a.font = font;
    a.foregroundColor = color;
    a.paragraphStyle = ParagraphStyle{alignment, lineBreak, 0};
    return a;
}

bool wraps(LineBreakMode mode) { return mode == LineBreakMode::WordWrapping || mode == LineBreakMode::CharWrapping; }

}  // namespace

void drawText(const std::string& text, const Font& font, const Color& color, const Rect& rect,
              TextAlignment alignment, LineBreakMode lineBreak, std::int64_t maximumLines) {
    if (text.empty() || rect.size.width <= 0) return;
    const TextAttributes a = attributesFor(font, color, alignment, lineBreak);
    if (maximumLines != 1 && wraps(lineBreak)) {
        DrawInRect(text, rect, a, static_cast<int>(maximumLines));
        return;
    }
    // One line, centred on the rectangle's middle whichever way y runs.
    const double h = font.lineHeight();
    DrawInRect(text, {rect.origin.x, rect.midY() - h / 2, rect.size.width, h}, a, 1);
}

Size measureText(const std::string& text, const Font& font, double maxWidth, std::int64_t maximumLines) {
    const TextAttributes a = attributesFor(font, Color::blackColor(), TextAlignment::Left,
                                           maxWidth > 0 ? LineBreakMode::WordWrapping : LineBreakMode::Clipping);
    return SizeInWidth(text, maxWidth > 0 ? maxWidth : 0, a, static_cast<int>(maximumLines));
}

void drawCentredLine(const AttributedString& text, const Rect& rect) {
    if (text.length() == 0 || rect.size.width <= 0) return;
    const double h = text.sizeInWidth(0, 1).height;
    text.drawInRect({rect.origin.x, rect.midY() - h / 2, rect.size.width, h}, 1);
}

}  // namespace ns::look
