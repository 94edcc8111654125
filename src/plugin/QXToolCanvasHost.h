// SPDX-License-Identifier: Apache-2.0
// QXToolCanvasHost: what the on-screen control asks of its effect, and nothing more:
// the canvas mask and its events, the clone stamp, the horizon level and the viewer
// parameter bridge the rail's panels draw from. QXPlugIn implements it; the control
// finds the host of its canvas session through QXToolCanvasHostForSession and never
// sees the effect object itself.
//
// Threads: every call may come from any thread (the host calls the control on its
// own); writes run on the main queue, and a completion runs there too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "appkit/NSGeometry.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "plugin/QXLevelTransform.h"

class QXViewerParameterBridge;

// Canvas event codes and keys of toolCanvasEvent.
inline constexpr std::int64_t QXCanvasMouseDown = 1;
inline constexpr std::int64_t QXCanvasMouseUp = 2;
inline constexpr std::int64_t QXCanvasMouseMoved = 5;
inline constexpr std::int64_t QXCanvasMouseDragged = 6;
inline constexpr std::int64_t QXCanvasKeyDown = 10;

// The completion of a stamp or level save: nothing on success, else the user's text.
// Called on the main queue.
using QXCanvasCompletion = std::function<void(const std::optional<std::string>& message)>;

class QXToolCanvasHost {
public:
    virtual ~QXToolCanvasHost() = default;

    // The bridge the rail's panels read and write through; null once torn down.
    virtual QXViewerParameterBridge* viewerParameterBridge() const = 0;

    // The canvas mask state at a time (the draft at its edit time while one exists);
    // nil when the canvas is hidden or shows no mask.
    virtual ns::Value toolCanvasMaskAtTime(const ns::Time& time) = 0;
    // A node and a mask are selected and the canvas is not hidden.
    virtual bool toolCanvasVisible() const = 0;
    // The one entry point of canvas editing: the event code, the point in normalised
    // source coordinates, the part that was hit, the modifiers, the key of a key
    // event and the event's time.
    virtual void toolCanvasEvent(std::int64_t event, ns::Point point, std::int64_t part, std::uint64_t modifiers,
                                 std::uint16_t key, const ns::Time& time) = 0;
    // Drops the draft of a gesture the control could not finish.
    virtual void cancelToolCanvasGesture() = 0;
    // The host shows `time`: a drag's draft begun on another frame is dropped.
    virtual void endToolCanvasDraftOffFrame(const ns::Time& time) = 0;

    // A clone stamp over `target` (normalised source origin and size) sampling
    // around `source`; tracking of a shared stamp.
    virtual void addCloneStampFrom(ns::Point source, ns::Rect target, const ns::Time& time,
                                   QXCanvasCompletion completion) = 0;
    virtual void trackCloneStamp(const std::string& maskID, std::int64_t direction) = 0;

    // The level transform of the adopted document (its stored rotation through
    // `rotation` when given), its level keys, and a write of new ones when the stored
    // state still equals `replacing`, in one undo group named `title`.
    virtual QXLevelTransform toolCanvasLevelForAspect(double aspect, double* rotation) const = 0;
    virtual ns::Value toolCanvasLevelState() const = 0;
    virtual void saveCanvasLevel(const ns::Value& state, const ns::Value& replacing, const std::string& title,
                                 QXCanvasCompletion completion) = 0;
};

// The canvas host registered under a canvas session identifier, or null.
QXToolCanvasHost* QXToolCanvasHostForSession(const std::string& sessionID);
