// SPDX-License-Identifier: Apache-2.0
// Segmented controls: segments, selection and clicks. Drawing is in
// NSSegmentedControl+Drawing.cpp.
#include "appkit/NSSegmentedControl.h"

#include <algorithm>

namespace ns {

// Keeps a row of segments with their selection and turns mouse presses into actions. mouseDown
// stores the segment under the pointer in m_pressed, and mouseUp calls click only if the pointer
// is still on it. click applies the tracking mode to the selection and then sends the action,
// while the setters change state without sending one. Hit testing relies on rectForSegment, which
// shares out the width.
SegmentedControl::SegmentedControl(Rect frame) : Control(frame) { setAccessibilityRole("AXRadioGroup"); }

// The count must come before the labels, since setLabel ignores an index with no segment, and the
// size comes last because it depends on the labels.
std::shared_ptr<SegmentedControl> SegmentedControl::segmentedControlWithLabels(
    const std::vector<std::string>& labels, SegmentSwitchTracking mode, ControlAction action) {
    auto control = std::make_shared<SegmentedControl>();
    control->setSegmentCount(static_cast<std::int64_t>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) control->setLabel(labels[i], static_cast<std::int64_t>(i));
    control->setTrackingMode(mode);
    control->setAction(std::move(action));
    control->setFrameSize(control->fittingSize());
    return control;
}

// The bounds check behind the per-segment accessors: an index out of range gives null, which
// getters turn into an empty or zero result and setters skip.
const SegmentedControl::Segment* SegmentedControl::segment(std::int64_t index) const {
    if (index < 0 || index >= segmentCount()) return nullptr;
    return &m_segments[static_cast<std::size_t>(index)];
}

SegmentedControl::Segment* SegmentedControl::segment(std::int64_t index) {
    if (index < 0 || index >= segmentCount()) return nullptr;
    return &m_segments[static_cast<std::size_t>(index)];
}

// A negative count is taken as 0. Resizing keeps the leading segments as they are and drops those
// at the end along with their selection.
void SegmentedControl::setSegmentCount(std::int64_t count) {
    m_segments.resize(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

std::string SegmentedControl::labelForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s ? s->label : std::string();
}

void SegmentedControl::setLabel(std::string label, std::int64_t i) {
    if (Segment* s = segment(i)) s->label = std::move(label);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

std::shared_ptr<Image> SegmentedControl::imageForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s ? s->image : nullptr;
}

void SegmentedControl::setImage(std::shared_ptr<Image> image, std::int64_t i) {
    if (Segment* s = segment(i)) s->image = std::move(image);
    setNeedsDisplay(true);
}

double SegmentedControl::widthForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s ? s->width : 0;
}

void SegmentedControl::setWidth(double width, std::int64_t i) {
    // Negative widths become 0, which marks the segment as flexible in rectForSegment.
    if (Segment* s = segment(i)) s->width = std::max(width, 0.0);
    setNeedsDisplay(true);
}

bool SegmentedControl::isEnabledForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s && s->enabled;
}

void SegmentedControl::setEnabled(bool enabled, std::int64_t i) {
    if (Segment* s = segment(i)) s->enabled = enabled;
}

std::string SegmentedControl::toolTipForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s ? s->toolTip : std::string();
}

void SegmentedControl::setToolTip(std::string toolTip, std::int64_t i) {
    if (Segment* s = segment(i)) s->toolTip = std::move(toolTip);
}

std::int64_t SegmentedControl::tagForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s ? s->tag : 0;
}

void SegmentedControl::setTag(std::int64_t tag, std::int64_t i) {
    if (Segment* s = segment(i)) s->tag = tag;
}

// Where several segments are selected, the lowest index is returned; -1 means none.
std::int64_t SegmentedControl::selectedSegment() const {
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        if (m_segments[i].selected) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// Outside SelectAny this rewrites every flag, so -1 clears the selection. In SelectAny it touches
// only the given segment and leaves the others selected.
void SegmentedControl::setSelectedSegment(std::int64_t index) {
    if (index >= segmentCount()) return;
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        if (m_mode != SegmentSwitchTracking::SelectAny || static_cast<std::int64_t>(i) == index) {
            m_segments[i].selected = static_cast<std::int64_t>(i) == index;
        }
    }
    setNeedsDisplay(true);
}

bool SegmentedControl::isSelectedForSegment(std::int64_t i) const {
    const Segment* s = segment(i);
    return s && s->selected;
}

void SegmentedControl::setSelected(bool selected, std::int64_t i) {
    if (!segment(i)) return;
    // Selecting in an exclusive mode must also clear the other segments, so it goes through
    // setSelectedSegment; deselecting changes just this flag.
    if (selected && m_mode != SegmentSwitchTracking::SelectAny) {
        setSelectedSegment(i);
        return;
    }
    segment(i)->selected = selected;
    setNeedsDisplay(true);
}

bool SegmentedControl::selectSegmentWithTag(std::int64_t tag) {
    for (std::size_t i = 0; i < m_segments.size(); ++i) {
        if (m_segments[i].tag == tag) {
            setSelected(true, static_cast<std::int64_t>(i));
            return true;
        }
    }
    return false;
}

// Fixed widths are taken first and the rest is split evenly among the flexible segments. In 300
// points with widths 60, 0 and 0, the share is 120 and the segments start at 0, 60 and 180.
Rect SegmentedControl::rectForSegment(std::int64_t index) const {
    if (!segment(index)) return ZeroRect;
    const Rect b = bounds();
    double fixed = 0;
    std::size_t flexible = 0;
    for (const Segment& s : m_segments) {
        if (s.width > 0) {
            fixed += s.width;
        } else {
            ++flexible;
        }
    }
    // Fixed widths beyond the bounds leave flexible segments with 0 rather than a negative width.
    const double share = flexible ? std::max(b.size.width - fixed, 0.0) / static_cast<double>(flexible) : 0;
    double x = b.origin.x;
    for (std::int64_t i = 0; i < segmentCount(); ++i) {
        const Segment& s = m_segments[static_cast<std::size_t>(i)];
        const double w = s.width > 0 ? s.width : share;
        if (i == index) return {x, b.origin.y, w, b.size.height};
        x += w;
    }
    return ZeroRect;
}

std::int64_t SegmentedControl::segmentAtPoint(Point point) const {
    for (std::int64_t i = 0; i < segmentCount(); ++i) {
        if (mouseInRect(point, rectForSegment(i))) return i;
    }
    return -1;
}

// Clicking the segment already selected in SelectOne still sends the action, and Momentary sends
// it without changing the selection. The action goes last so that its handler reads the new state.
void SegmentedControl::click(std::int64_t index) {
    Segment* s = segment(index);
    if (!s || !s->enabled || !isEnabled()) return;
    switch (m_mode) {
    case SegmentSwitchTracking::SelectOne:
        setSelectedSegment(index);
        break;
    case SegmentSwitchTracking::SelectAny:
        s->selected = !s->selected;
        break;
    case SegmentSwitchTracking::Momentary:
        break;
    }
    setNeedsDisplay(true);
    sendAction();
}

void SegmentedControl::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    m_pressed = segmentAtPoint(convertPointFromView(event.locationInWindow(), nullptr));
}

void SegmentedControl::mouseUp(const Event& event) {
    const std::int64_t pressed = m_pressed;
    // Cleared before the click, so the action's handler sees no press in progress and a release
    // elsewhere also ends it.
    m_pressed = -1;
    if (pressed < 0) return;
    if (segmentAtPoint(convertPointFromView(event.locationInWindow(), nullptr)) == pressed) click(pressed);
}

}  // namespace ns
