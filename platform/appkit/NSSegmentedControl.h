// SPDX-License-Identifier: Apache-2.0
// ns::SegmentedControl: a row of segments with labels or images, select-one by
// default. Segments share the width equally unless a segment has a width of its own.
// Selecting from code sends nothing; a click (mouse down and up on the same enabled
// segment) selects it and sends the action once. The look is plain and follows the
// appearance.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSControl.h"

namespace ns {

class Image;

enum class SegmentSwitchTracking { SelectOne = 0, SelectAny = 1, Momentary = 2 };

class SegmentedControl : public Control {
public:
    explicit SegmentedControl(Rect frame = {});
    static std::shared_ptr<SegmentedControl> segmentedControlWithLabels(const std::vector<std::string>& labels,
                                                                        SegmentSwitchTracking mode,
                                                                        ControlAction action);

    using Control::setEnabled;
    using Control::setTag;
    using View::setToolTip;

    std::int64_t segmentCount() const { return static_cast<std::int64_t>(m_segments.size()); }
    void setSegmentCount(std::int64_t count);
    SegmentSwitchTracking trackingMode() const { return m_mode; }
    void setTrackingMode(SegmentSwitchTracking mode) { m_mode = mode; }

    std::string labelForSegment(std::int64_t segment) const;
    void setLabel(std::string label, std::int64_t segment);
    std::shared_ptr<Image> imageForSegment(std::int64_t segment) const;
    void setImage(std::shared_ptr<Image> image, std::int64_t segment);
    // 0: an equal share of what the fixed-width segments leave.
    double widthForSegment(std::int64_t segment) const;
    void setWidth(double width, std::int64_t segment);
    bool isEnabledForSegment(std::int64_t segment) const;
    void setEnabled(bool enabled, std::int64_t segment);
    std::string toolTipForSegment(std::int64_t segment) const;
    void setToolTip(std::string toolTip, std::int64_t segment);
    std::int64_t tagForSegment(std::int64_t segment) const;
    void setTag(std::int64_t tag, std::int64_t segment);

    // -1 when none is selected (in select-any mode, the lowest selected one).
    std::int64_t selectedSegment() const;
    // Selects (select-one: alone) without sending the action; -1 clears.
    void setSelectedSegment(std::int64_t segment);
    bool isSelectedForSegment(std::int64_t segment) const;
    void setSelected(bool selected, std::int64_t segment);
    bool selectSegmentWithTag(std::int64_t tag);

    // The segment rectangles in the control's coordinates, left to right.
    Rect rectForSegment(std::int64_t segment) const;
    // The segment under a point in the control's coordinates, or -1.
    std::int64_t segmentAtPoint(Point point) const;

    void mouseDown(const Event& event) override;
    void mouseUp(const Event& event) override;
    void drawRect(const Rect& dirtyRect) override;
    Size intrinsicContentSize() const override;

private:
    struct Segment {
        std::string label;
        std::shared_ptr<Image> image;
        double width = 0;
        bool enabled = true;
        bool selected = false;
        std::string toolTip;
        std::int64_t tag = 0;
    };
    const Segment* segment(std::int64_t index) const;
    Segment* segment(std::int64_t index);
    void click(std::int64_t index);

    std::vector<Segment> m_segments;
    SegmentSwitchTracking m_mode = SegmentSwitchTracking::SelectOne;
    std::int64_t m_pressed = -1;
};

}  // namespace ns
