// SPDX-License-Identifier: Apache-2.0
// QXOnScreenControlDriver: plays host events on an on-screen control as a host
// does, for unit tests and the self-test. Points are in the host's canvas space (y
// up). A mouse down without a part first hit-tests the point, as the host does
// before it passes the active part; the drags and the mouse up of that gesture
// carry the same part. The canvas probe places the image at x 40..600 and y
// 55..370 (object point (u, v) at (560 u + 40, 315 v + 55)); `imagePoint` gives
// the canvas point of an image position in the control's top-down convention.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/NSTime.h"
#include "fxplug/FxOnScreenControl.h"

namespace fx::testing {

// Host event codes.
inline constexpr std::int64_t kHostMouseDown = 1;
inline constexpr std::int64_t kHostMouseUp = 2;
inline constexpr std::int64_t kHostMouseMoved = 5;
inline constexpr std::int64_t kHostMouseDragged = 6;
inline constexpr std::int64_t kHostKeyDown = 10;

struct QXHostEvent {
    std::int64_t code = kHostMouseDown;
    double x = 0;
    double y = 0;
    std::optional<std::int64_t> part;  // the gesture's part (hit-tested at a mouse down when absent)
    std::uint16_t key = 0;
    ns::Time time = ns::Time::zero();
};

struct QXHostEventResult {
    std::int64_t part = 0;
    bool forceUpdate = false;
    bool handled = false;
};

class QXOnScreenControlDriver {
public:
    explicit QXOnScreenControlDriver(OnScreenControl_v4& control) : m_control(control) {}

    // The probe's object-to-canvas conversion and its top-down image form.
    static ns::Time zero() { return ns::Time::zero(); }
    static void objectToCanvas(double u, double v, double* x, double* y) {
        *x = 560.0 * u + 40.0;
        *y = 315.0 * v + 55.0;
    }
    static void imagePoint(double u, double vDown, double* x, double* y) { objectToCanvas(u, 1.0 - vDown, x, y); }

    std::int64_t hitTest(double x, double y, const ns::Time& time = zero(), std::int64_t activePart = 0);
    QXHostEventResult play(const QXHostEvent& event);
    std::vector<QXHostEventResult> play(const std::vector<QXHostEvent>& events);

    // A click: hit test, mouse down and mouse up with the part found. The part.
    std::int64_t click(double x, double y, const ns::Time& time = zero());
    // Mouse down (hit-tested), one drag to the end point, mouse up there.
    std::int64_t dragFrom(double x0, double y0, double x1, double y1, const ns::Time& time = zero());
    // Key down; whether the control took it.
    bool key(std::uint16_t code, double x = 0, double y = 0, const ns::Time& time = zero());
    void draw(const ImageTile& destination, const ns::Time& time = zero(), std::int64_t activePart = 0);

    // The part of the current gesture (the last mouse down's).
    std::int64_t gesturePart() const { return m_part; }

private:
    OnScreenControl_v4& m_control;
    std::int64_t m_part = 0;
};

}  // namespace fx::testing
