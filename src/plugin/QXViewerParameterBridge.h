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
#include "effect/QXNotifications.h"
#include "effect/QXUniforms.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"

namespace ns {
class Menu;
class MenuItem;
class View;
}  // namespace ns
class QXRenderer;

// The catalogue's own descriptor for one that names the same parameter (same pid
// and same key), or null. The dictionary form reads "pid" and "key" and answers
// null for anything that is not a dictionary.
const QXDescriptor* QXViewerCanonicalDescriptor(const QXDescriptor* descriptor);
const QXDescriptor* QXViewerCanonicalDescriptor(const ns::Value& descriptor);
// The value a viewer gesture may write for the descriptor, in *out: limited to
// min..max; a bool is 1 from 0.5 up, else 0; a popup takes the nearest integer,
// which must be one of its allowed values (within a relative 1e-6) or, without
// them, an option index. NO (and *out untouched) for no descriptor, a value that
// is not finite, a range that is not finite or reversed, or a popup value that
// is not allowed.
bool QXViewerSanitizeValue(const QXDescriptor* descriptor, double value, double* out);

// Posts QXMosaicMenuRequested for the manager. A view cannot travel in a property-list
// user info, so the anchor (or none) is handed to the observers beside the post,
// which is delivered synchronously on this thread; the bridge keeps it weakly.
void QXPostMosaicMenuRequest(fx::APIManager* manager, const std::shared_ptr<ns::View>& anchor);

// The frame the host shows for host time `time`: the time itself, except at the
// exclusive end of the effect's input range (start + duration, both the duration
// and the frame duration positive and of epoch 0), where it is one frame earlier,
// but never before the start.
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
    //
    // The writer opens on the main queue only when the host shows the gesture's
    // frame, the node exists, every target belongs to the node's tool type and the
    // host's values equal the begin values. A change writes only the values that
    // changed (a relative 1e-6); the first such write opens the gesture's one undo
    // group. A change of a colour-management value also sets its companions
    // ("cmConfigured" on, the "cmbypass" flags off, an old inspector token to the
    // current schema); a refused write restores every value of the batch and ends
    // the gesture. An edit by somebody else, a move of the playhead, the node's
    // removal or a render of another frame ends the gesture without a write.
    std::uint64_t beginParameters(const std::vector<const QXDescriptor*>& targets, const std::string& node,
                                  const ns::Value& values, const ns::Time& time);
    std::uint64_t beginParameter(const QXDescriptor* target, const std::string& node, double value,
                                 const ns::Time& time);
    // The spider disc's gesture: "spiderEnabled" with `enabled`, and the mesh (a
    // valid 4988-byte mesh, or empty data for none) as the asset state's.
    std::uint64_t beginSpider(const ns::Value& mesh, const std::string& node, double enabled, const ns::Time& time);
    // A new valid mesh for the open spider gesture.
    void changeSpider(const ns::Value& mesh);
    // A finite value for a gesture of one target.
    void changeValue(double value);
    void changeValues(const ns::Value& values);
    std::uint64_t endGesture();
    // As endGesture; a curve gesture first puts the saved values into the snapshot
    // of its frame, so the panels draw the curve as saved until the next render.
    std::uint64_t endCurveGesture();
    // YES while the gesture's end has not been processed yet.
    bool gesturePending(std::uint64_t gesture) const;

    // The effect's renderer (not owned; it outlives the bridge): the source of the
    // local mosaic's face snapshot and the preview the mosaic menu invalidates.
    void setRenderer(QXRenderer* renderer);
    QXRenderer* renderer() const;

    // The renderer's canvas histogram for that time, or nil.
    ns::Value canvasHistogramAtTime(const ns::Time& time) const;

    // Requests posted on the main queue: the white balance pick at a numeric time,
    // a tool of QXToolTypes() in the inspector, the workspace's mask page for a mask
    // kind 0, 1 or 2. Anything else posts nothing.
    void requestWhiteBalanceAtTime(const ns::Time& time);
    void requestTool(const std::string& type);
    void requestMask(int kind);

    // Posts QXColorWorkspaceRequested on the main queue for "tools", "lut",
    // "scopes" or "masks"; any other page posts nothing.
    void requestWorkspacePage(const std::string& page);
    void requestWorkspace() { requestWorkspacePage("tools"); }

    // The local mosaic menu. Opening builds the menu from the host's document at its
    // current time (on the main queue) and pops it up under the anchor view, or at the
    // mouse without one; choosing an item applies it.
    void requestMosaicMenu() { requestMosaicMenuFromView(nullptr); }
    void requestMosaicMenuFromView(const std::shared_ptr<ns::View>& anchor);
    // The menu an opening pops up, built now; null when invalidated or without a host
    // action interface. Its items' actions apply them to this bridge.
    std::shared_ptr<ns::Menu> mosaicMenu();
    // Applies a menu item's represented object (main queue): a refusal changes
    // nothing and tells the user through mosaicMessage.
    void applyMosaicMenu(const ns::MenuItem& item);
    // A modal alert titled "局部马赛克" with the text as informative text.
    static void mosaicMessage(const std::string& text);

    struct State;

private:
    std::shared_ptr<State> m_state;
    ns::ScopedObserver m_selectionObserver;
    ns::ScopedObserver m_mosaicObserver;
};
