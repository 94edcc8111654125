// SPDX-License-Identifier: Apache-2.0
// The plain look of the controls that no view of the system draws itself: one table
// of colours per appearance (the platform publishes none of these values, so they
// are ours), and the text helpers the controls share. Private to the AppKit stand-in.
#pragma once

#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSStringDrawing.h"

namespace ns {
class Image;
}

namespace ns::look {

struct Palette {
    Color bezel;          // face of a push button, pop-up button, segmented control
    Color bezelPressed;   // face while pressed
    Color bezelStroke;    // outline of every bezel, box and well
    Color fieldBackground;
    Color track;          // slider track, unselected check box
    Color knob;
    Color accent;         // selected segment, checked box, filled track part
    Color onAccent;       // text and marks drawn on the accent colour
    Color text;
    Color disabledText;
    Color placeholderText;
    Color checkStroke;    // outline of an unchecked check box or radio button
};

// The table for the light (Aqua) or dark appearance.
const Palette& palette(bool dark);
// The table for the thread's current drawing appearance.
const Palette& currentPalette();

// Text in a rectangle of the current context's user space: vertically centred on one
// line unless the line-break mode wraps, aligned and truncated as given.
void drawText(const std::string& text, const Font& font, const Color& color, const Rect& rect,
              TextAlignment alignment, LineBreakMode lineBreak, std::int64_t maximumLines = 1);
// The size the text takes on one line (maxWidth ≤ 0) or wrapped to maxWidth with at
// most maximumLines lines (0: no limit).
Size measureText(const std::string& text, const Font& font, double maxWidth = 0, std::int64_t maximumLines = 0);
// An attributed string vertically centred in the rectangle on one line.
void drawCentredLine(const AttributedString& text, const Rect& rect);

// Images in controls: their size in points, and drawing one scaled into a rectangle
// (upright in flipped views) at an opacity; a template image shows its ink in `tint`.
Size imageSize(const Image& image);
void drawImage(const Image& image, const Rect& rect, double fraction, const Color& tint);

}  // namespace ns::look
