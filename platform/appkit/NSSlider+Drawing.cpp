// SPDX-License-Identifier: Apache-2.0
// The plain look of sliders: a thin rounded track with the part before the knob in
// the accent colour, and a round knob.
#include "appkit/NSBezierPath.h"
#include "appkit/NSControl+Private.h"
#include "appkit/NSSlider.h"

namespace ns {

void SliderCell::drawWithFrame(const Rect& /*frame*/, View& view) {
    drawBarInside(barRectFlipped(view.isFlipped()), view.isFlipped());
    drawKnob();
}

void SliderCell::drawBarInside(const Rect& rect, bool /*flipped*/) {
    const look::Palette& p = look::currentPalette();
    const Rect track{rect.origin.x, rect.midY() - 2, rect.size.width, 4};
    p.track.setFill();
    BezierPath::bezierPathWithRoundedRect(track, 2, 2).fill();
    if (fraction() > 0) {
        (isEnabled() ? p.accent : p.disabledText).setFill();
        BezierPath::bezierPathWithRoundedRect({track.origin.x, track.origin.y, track.size.width * fraction(), 4}, 2, 2)
            .fill();
    }
}

void SliderCell::drawKnob(const Rect& knobRect) {
    const look::Palette& p = look::currentPalette();
    BezierPath knob = BezierPath::bezierPathWithOvalInRect(InsetRect(knobRect, 1, 1));
    (isHighlighted() ? p.bezelPressed : p.knob).setFill();
    knob.fill();
    p.bezelStroke.setStroke();
    knob.setLineWidth(1);
    knob.stroke();
}

}  // namespace ns
