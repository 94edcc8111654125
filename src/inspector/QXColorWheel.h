// SPDX-License-Identifier: Apache-2.0
// The grading section's colour wheels: QXColorWheel edits one hue (degrees,
// counter-clockwise from the right, 0..360) and saturation (0 centre .. 100 rim) by
// the position of a puck on a hue/saturation disc; QXWheelPanel holds the four
// wheels (shadows, midtones, highlights, global) in a 2 x 2 grid or a row of four.
// Every step of a drag is its own write; the wheels open no gesture.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"
#include "inspector/QXGraphicDelegate.h"
#include "inspector/QXInspectorViews.h"

namespace qx {

inline constexpr int kWheelImageSide = 192;

// The name of wheel i (0..3) and its two parameter keys ("grade%ld_0", "grade%ld_1").
std::string QXWheelName(std::int64_t index);
std::string QXWheelHueKey(std::int64_t index);
std::string QXWheelSaturationKey(std::int64_t index);

// One pixel of the shared wheel picture (row from the top, column), RGBA bytes:
// full brightness, hue by angle, saturation growing outward, transparent outside.
std::array<std::uint8_t, 4> QXWheelImagePixel(int row, int column);
// The 192 x 192 picture, built once per process (thread-safe).
const std::shared_ptr<ns::Image>& QXWheelImage();

// The disc square of a wheel of the given bounds size: side a = min(W - 12, H - 26),
// origin ((W - a)/2, 22) (flipped view).
ns::Rect QXWheelRect(ns::Size bounds);

struct QXHueSaturation {
    double hue;
    double saturation;
};
// Hue and saturation of a point of the view (flipped): angle of the direction from
// the disc centre (y up) in [0, 360), distance over the radius in percent, at most 100.
QXHueSaturation QXWheelValueAt(ns::Size bounds, ns::Point point);
// Where the puck of a hue and saturation sits.
ns::Point QXWheelPuckPoint(ns::Size bounds, double hue, double saturation);

class QXColorWheel : public QXFlippedView {
public:
    explicit QXColorWheel(std::int64_t index);

    std::int64_t index() const { return m_index; }
    double hue() const { return m_hue; }
    double saturation() const { return m_saturation; }
    bool isDragging() const { return m_dragging; }

    // Shows the values; never writes.
    void setHue(double hue, double saturation);
    // Shows them, then writes {hue key, saturation key} through the delegate.
    void sendHue(double hue, double saturation);
    ns::Rect wheelRect() const { return QXWheelRect(bounds().size); }
    void updateAt(ns::Point point);

    QXGraphicDelegate* delegate() const { return m_delegate; }
    void setDelegate(QXGraphicDelegate* delegate) { m_delegate = delegate; }

    bool acceptsFirstResponder() const override { return true; }
    void drawRect(const ns::Rect& dirtyRect) override;
    void mouseDown(const ns::Event& event) override;
    void mouseDragged(const ns::Event& event) override;
    void mouseUp(const ns::Event& event) override;

private:
    std::int64_t m_index;
    double m_hue = 0;
    double m_saturation = 0;
    bool m_dragging = false;
    QXGraphicDelegate* m_delegate = nullptr;
};

class QXWheelPanel : public QXFlippedView {
public:
    explicit QXWheelPanel(ns::Rect frame = {});

    const std::array<std::shared_ptr<QXColorWheel>, 4>& wheels() const { return m_wheels; }
    // Shows each wheel's values (missing keys read as 0; values limited to their
    // ranges, non-finite ones shown at their defaults); never writes.
    void setValues(const QXGraphicValues& values);
    bool horizontalLayout() const { return m_horizontal; }
    void setHorizontalLayout(bool horizontal);
    QXGraphicDelegate* delegate() const { return m_delegate; }
    void setDelegate(QXGraphicDelegate* delegate);

    void layout() override;

private:
    std::array<std::shared_ptr<QXColorWheel>, 4> m_wheels;
    bool m_horizontal = false;
    QXGraphicDelegate* m_delegate = nullptr;
};

}  // namespace qx
