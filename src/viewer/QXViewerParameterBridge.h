// SPDX-License-Identifier: Apache-2.0
// QXViewerParameterBridge: one per effect. The effect's frame render publishes the
// values of each frame here (the snapshot the viewer panels draw from), and
// viewer-side edits go back to the host through it as gestures: every write of one
// gesture lands in one host undo group, and only while the host still shows the
// frame the gesture began on.
//
// Publication and snapshots are safe on any thread (the bridge's own lock).
// Gesture calls may come from any thread; their work runs on the main queue, where
// the writer state lives. After `invalidate` every call does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "effect/QXCustomValues.h"
#include "effect/QXModel.h"
#include "effect/QXUniforms.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"

// Posted with the effect's API manager as object and userInfo {"node": an identifier,
// "source": "inspector" when the inspector posts it}; the bridge keeps a string node
// as the one viewer edits target.
inline constexpr const char* QXWorkspaceToolSelection = "QXWorkspaceToolSelection";

// The frame the host shows for host time `time`: the time itself, except at the
// exclusive end of the effect's input range (start + duration) with a positive frame
// duration, where it is one frame earlier, but never before the start.
ns::Time QXHostDisplayedFrameTime(fx::APIManager* manager, const ns::Time& time);

class QXViewerParameterBridge {
public:
    // The manager is not owned: it is the effect's, which outlives the bridge until
    // `invalidate`.
    explicit QXViewerParameterBridge(fx::APIManager* manager);
    ~QXViewerParameterBridge();
    QXViewerParameterBridge(const QXViewerParameterBridge&) = delete;
    QXViewerParameterBridge& operator=(const QXViewerParameterBridge&) = delete;

    // Stops every later call and drops the snapshot and the open gesture.
    void invalidate();
    bool invalidated() const;

    // Stores the snapshot {"uniforms" (1344-byte data), "document", "timeValue",
    // "timeScale", "timeEpoch"}. Ignored when the record or the document is missing,
    // the time is not numeric or the bridge is invalidated; a document that differs
    // from the last published one must be a valid tool document.
    void publishUniforms(const QXUniforms* uniforms, const ns::Value& document, const ns::Time& time);
    // Adds "spider" (the mesh, or empty data) to a snapshot of exactly that time.
    void publishAssets(const QXAssetState& assets, const ns::Time& time);
    // A copy of the snapshot published for exactly that time, with "selectedNode"
    // when the viewer has one; nil otherwise.
    ns::Value snapshotAtTime(const ns::Time& time) const;
    // The node viewer edits target; empty when none is selected.
    std::string selectedNode() const;

    // One undoable gesture on a node ("base:" + tool type, or a tool layer's id):
    // begin with the targets and their previous values (key -> number, one per
    // target) at a numeric time; change with new values (key -> finite number);
    // end. Invalid arguments make a call do nothing. begin and end answer the
    // gesture's number (0 when nothing was begun or ended).
    std::uint64_t beginParameters(const std::vector<const QXDescriptor*>& targets, const std::string& node,
                                  const ns::Value& values, const ns::Time& time);
    void changeValues(const ns::Value& values);
    std::uint64_t endGesture();

    struct State;

private:
    std::shared_ptr<State> m_state;
    ns::ScopedObserver m_selectionObserver;
};
