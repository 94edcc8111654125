// SPDX-License-Identifier: Apache-2.0
// The curves section's editor. QXCurvePanel shows one of four tone curves (master
// RGB, red, green, blue) as a monotone cubic through its control points over an
// optional histogram of the effect's output, and lets the user add, drag and delete
// points. Points live in fixed slots of float parameters: an x in 0..1 (negative:
// the slot is free) and a y offset from the diagonal in percent. The panel hands
// every change and gesture boundary to its delegate. QXWorkspaceCurveStrip lays out
// four panels fixed to one channel each, side by side.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSSegmentedControl.h"
#include "appkit/NSView.h"
#include "inspector/QXGraphicDelegate.h"
#include "inspector/QXInspectorViews.h"

namespace qx {

inline constexpr std::size_t kCurveHistogramBytes = 4100;  // 1025 unsigned 32-bit counts
inline constexpr int kCurveSamples = 257;

struct QXCurveSlot {
    std::string xKey;
    std::string yKey;
};

struct QXCurvePoint {
    std::string xKey;
    std::string yKey;
    double x;  // input 0..1
    double y;  // output: clamp(x + offset / 100, 0, 1)
};

// The slot list of a channel (0 master, 1..3 red, green, blue): the fixed slots,
// then the four extra ones.
std::vector<QXCurveSlot> QXCurveSlots(std::int64_t channel);
// The points of the channel whose x is present and not negative, sorted by x (slot
// order on ties). Values read from the host are limited to their ranges first.
std::vector<QXCurvePoint> QXCurveActivePoints(const QXGraphicValues& values, std::int64_t channel);
// The plot rectangle of a panel of the given size, normal or fixed layout.
ns::Rect QXCurvePlotRect(ns::Size size, bool fixed);
// The displayed curve: 257 samples at u = i / 256 of the monotone cubic (Fritsch-
// Carlson limited) through (0, 0), the points and (1, 1).
std::array<double, kCurveSamples> QXCurveDisplaySamples(const std::vector<QXCurvePoint>& points);

struct QXCurveDragValue {
    double x;       // 0.001..0.999, kept 0.001 away from every other point
    double offset;  // (y - x) * 100
};
// Where a drag at `position` puts the slot `xKey` among the channel's other points.
QXCurveDragValue QXCurveDragAt(ns::Point position, const ns::Rect& plot, const std::vector<QXCurvePoint>& points,
                               const std::string& xKey);

class QXCurvePanel : public QXFlippedView {
public:
    static constexpr const char* kAdjustTitle = "调整曲线";
    static constexpr const char* kDeleteTitle = "删除曲线点";

    explicit QXCurvePanel(ns::Rect frame = {});

    void setValues(const QXGraphicValues& values);
    const QXGraphicValues& values() const { return m_values; }
    // The output histogram (4100 bytes), or none.
    void setHistogram(std::optional<ns::Bytes> histogram);
    const std::optional<ns::Bytes>& histogram() const { return m_histogram; }
    void setFixedWorkspaceChannel(std::int64_t channel);
    void channelChanged();
    void histogramToggled();

    std::vector<QXCurveSlot> slots() const { return QXCurveSlots(m_channel); }
    std::vector<QXCurvePoint> activePoints() const { return QXCurveActivePoints(m_values, m_channel); }
    ns::Rect plotRect() const { return QXCurvePlotRect(bounds().size, m_fixed); }
    ns::Point positionOfPoint(const QXCurvePoint& point) const;
    std::optional<QXCurvePoint> pointNear(ns::Point position) const;
    void sendValues(const QXGraphicValues& changes);
    void removePoint(const QXCurvePoint& point);
    void updateDragAt(ns::Point position);

    std::int64_t channel() const { return m_channel; }
    bool fixedWorkspaceChannel() const { return m_fixed; }
    const std::string& dragXKey() const { return m_dragXKey; }
    const std::shared_ptr<ns::SegmentedControl>& channels() const { return m_channels; }
    const std::shared_ptr<ns::Button>& histogramToggle() const { return m_histogramToggle; }
    QXGraphicDelegate* delegate() const { return m_delegate; }
    void setDelegate(QXGraphicDelegate* delegate) { m_delegate = delegate; }

    bool acceptsFirstResponder() const override { return true; }
    void layout() override;
    void drawRect(const ns::Rect& dirtyRect) override;
    void mouseDown(const ns::Event& event) override;
    void mouseDragged(const ns::Event& event) override;
    void mouseUp(const ns::Event& event) override;
    void rightMouseDown(const ns::Event& event) override;
    void keyDown(const ns::Event& event) override;

private:
    void gesture(bool begin, const std::string& title);
    void drawHistogram(const ns::Rect& plot, bool light);

    QXGraphicValues m_values;
    std::shared_ptr<ns::SegmentedControl> m_channels;
    std::shared_ptr<ns::Button> m_histogramToggle;
    std::optional<ns::Bytes> m_histogram;
    std::int64_t m_channel = 0;
    bool m_fixed = false;
    std::string m_dragXKey;
    std::string m_dragYKey;
    QXGraphicDelegate* m_delegate = nullptr;
};

class QXWorkspaceCurveStrip : public QXFlippedView {
public:
    explicit QXWorkspaceCurveStrip(ns::Rect frame = {}) : QXFlippedView(frame) {
        setNeedsLayout(true);
    }
    void layout() override;
};

}  // namespace qx
