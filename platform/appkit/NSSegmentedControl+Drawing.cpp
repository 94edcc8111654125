// SPDX-License-Identifier: Apache-2.0
// The plain look of segmented controls: one rounded bezel, the selected segments in
// the accent colour, separators between segments, centred labels or images.
#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSControl+Private.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSSegmentedControl.h"

namespace ns {

// Paints the control in layers and works out its natural size. The bezel fill comes first, then
// for each segment the highlight, separator and content, and the outline last so that highlights
// don't cover it. Positions come from rectForSegment, which click handling also uses, so what is
// drawn matches what is hit.
void SegmentedControl::drawRect(const Rect& /*dirtyRect*/) {
    const ScopedDrawingAppearance appearance(effectiveAppearanceName());
    const look::Palette& p = look::currentPalette();
    // The half point inset keeps the 1 point outline, which is centred on its path, inside the
    // bounds.
    const Rect outer = InsetRect(bounds(), 0.5, 0.5);
    BezierPath bezel = BezierPath::bezierPathWithRoundedRect(outer, 5, 5);
    p.bezel.setFill();
    bezel.fill();
    const Font f = font();
    for (std::int64_t i = 0; i < segmentCount(); ++i) {
        const Segment& s = m_segments[static_cast<std::size_t>(i)];
        const Rect r = rectForSegment(i);
        if (s.selected || i == m_pressed) {
            GraphicsContext::currentContext()->saveGraphicsState();
            // Clipping trims the square highlight to the bezel's rounded corners; the saved state
            // confines the clip to this one fill.
            bezel.addClip();
            (s.selected ? p.accent : p.bezelPressed).setFill();
            BezierPath::fillRect(r);
            GraphicsContext::currentContext()->restoreGraphicsState();
        }
        if (i > 0) {
            p.bezelStroke.setStroke();
            BezierPath::strokeLineFromPoint({r.origin.x, r.origin.y + 4}, {r.origin.x, r.maxY() - 4});
        }
        const Color color = !isEnabled() || !s.enabled ? p.disabledText : s.selected ? p.onAccent : p.text;
        if (s.image) {
            const Size is = look::imageSize(*s.image);
            const double w = std::min(is.width, r.size.width), h = std::min(is.height, r.size.height);
            look::drawImage(*s.image, {r.midX() - w / 2, r.midY() - h / 2, w, h}, s.enabled ? 1.0 : 0.45, color);
        } else if (!s.label.empty()) {
            look::drawText(s.label, f, color, InsetRect(r, 4, 0), TextAlignment::Center,
                           LineBreakMode::TruncatingTail);
        }
    }
    p.bezelStroke.setStroke();
    bezel.setLineWidth(1);
    bezel.stroke();
}

// An explicit width wins over the content: a segment set to 40 beside a label measuring 30 gives
// 40 + 46 = 86.
Size SegmentedControl::intrinsicContentSize() const {
    const Font f = font();
    double width = 0;
    for (const Segment& s : m_segments) {
        const double natural = s.image ? look::imageSize(*s.image).width + 16 : look::measureText(s.label, f).width + 16;
        width += s.width > 0 ? s.width : natural;
    }
    return {width, 24};
}

}  // namespace ns
