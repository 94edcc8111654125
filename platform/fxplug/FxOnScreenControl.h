// SPDX-License-Identifier: Apache-2.0
// The plug-in side of the on-screen-control protocol (FxOnScreenControl_v4): what a
// host calls on the control object it made for an effect, with exactly the calls
// the viewer control answers. The host works in its canvas space: pixels, origin
// at the bottom left, y growing upwards. Every method runs on a host thread of the
// host's choice; nothing thrown may reach the host.
#pragma once

#include <cstdint>

#include "foundation/NSTime.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxImageTile.h"

namespace fx {

// Key codes the host passes for the keys the control handles.
inline constexpr std::uint16_t kKeyEnter = 3;
inline constexpr std::uint16_t kKeyBackspace = 8;
inline constexpr std::uint16_t kKeyLineFeed = 10;
inline constexpr std::uint16_t kKeyReturn = 13;
inline constexpr std::uint16_t kKeyEscape = 27;
inline constexpr std::uint16_t kKeyDelete = 127;

class OnScreenControl_v4 {
public:
    virtual ~OnScreenControl_v4() = default;

    // The space the control's coordinates are in (the canvas for the viewer control).
    virtual DrawingCoordinates drawingCoordinates() = 0;
    // Draws the control into the destination (its whole texture) for the canvas of
    // width x height pixels; `activePart` is the part under the pointer.
    virtual void drawOSC(std::int64_t width, std::int64_t height, std::int64_t activePart,
                         const ImageTile& destination, const ns::Time& time) = 0;
    // The part under a canvas point (0 for none).
    virtual void hitTestOSC(std::int64_t* part, double x, double y, std::int64_t activePart,
                            const ns::Time& time) = 0;
    // Mouse and key entry points. `forceUpdate` asks the host to redraw;
    // `didHandle` tells it whether the key was taken.
    virtual void mouseDown(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                           const ns::Time& time) = 0;
    virtual void mouseDragged(double x, double y, std::int64_t activePart, std::uint64_t modifiers,
                              bool* forceUpdate, const ns::Time& time) = 0;
    virtual void mouseUp(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                         const ns::Time& time) = 0;
    virtual void keyDown(double x, double y, std::uint16_t key, std::uint64_t modifiers, bool* forceUpdate,
                         bool* didHandle, const ns::Time& time) = 0;
    virtual void keyUp(double x, double y, std::uint16_t key, std::uint64_t modifiers, bool* forceUpdate,
                       bool* didHandle, const ns::Time& time) = 0;
    virtual void mouseMoved(double x, double y, std::int64_t activePart, std::uint64_t modifiers, bool* forceUpdate,
                            const ns::Time& time) = 0;
    virtual void mouseEntered(double x, double y, std::uint64_t modifiers, bool* forceUpdate,
                              const ns::Time& time) = 0;
    virtual void mouseExited(double x, double y, std::uint64_t modifiers, bool* forceUpdate,
                             const ns::Time& time) = 0;
};

}  // namespace fx
