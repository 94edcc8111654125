// SPDX-License-Identifier: Apache-2.0
// The effect's tool host as far as the frame road needs it: the viewer parameter
// bridge, the canvas document and its mask selection, the capture fields the frame
// render writes, and the canvas session registration (string parameter 9003 and the
// process-wide session map). Drawing, tracking and the on-screen controls build on
// these.
#include <map>
#include <mutex>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "foundation/NSUUID.h"
#include "fxplug/FxParameterAPI.h"
#include "plugin/QXPlugIn+Private.h"
#include "plugin/QXPlugIn.h"
#include "plugin/QXPlugIn+Tracking.h"
#include "plugin/QXViewerParameterBridge.h"

namespace {

// Holds the canvas side of an effect: the current tool document, the mask selected in it, and what
// an on-screen control should draw for that mask. The frame road hands documents to
// adoptToolCanvasDocument, which repairs the selection; notifications reach toolCanvasSelection,
// which resets the edit state and queues a status post; toolCanvasMaskAtTime reads the result
// back. Canvas fields are guarded by the recursive m_lock, so these methods can call one another
// while holding it, and the session map has its own mutex. Work queued to the main queue carries a
// weak m_alive and does nothing once the effect is gone.
struct SessionMap {
    std::mutex lock;
    std::map<std::string, QXPlugIn*> effects;
};

// Created on first use and deliberately not deleted, so the map and its mutex stay usable for an
// effect torn down while static objects are being destroyed.
SessionMap& sessions() {
    static SessionMap* map = new SessionMap();
    return *map;
}

// The id of the first enabled mask of the list, or empty.
std::string firstEnabledMask(const ns::Value& masks) {
    if (!masks.isArray()) return {};
    for (const ns::Value& mask : masks.array()) {
        // A mask without a string id is passed over even when enabled, because the selection is
        // stored as an id and toolMask could not find it again.
        if (mask["id"].isString() && mask["enabled"].boolValue()) return mask["id"].string();
    }
    return {};
}

}  // namespace

void QXPlugIn::initializeToolHost() {
    m_bridge = std::make_unique<QXViewerParameterBridge>(m_apiManager);
    // The bridge gets a plain pointer and no ownership, so m_renderer must be set before this
    // runs.
    m_bridge->setRenderer(m_renderer.get());
    initializeTracking();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_canvasDocument = QXMutablePlist(QXInitialToolDocument());
    m_toolSourceTime = ns::Time::invalid();
    m_canvasEditTime = ns::Time::invalid();
}

// Tracking stops first, then the bridge is invalidated before it is destroyed, and only then are
// the canvas fields emptied. m_lock is released before the session map is locked;
// registerCanvasSession keeps the two apart in the same way, so neither lock waits on the other.
void QXPlugIn::tearDownToolHost() {
    tearDownTracking();
    if (m_bridge) m_bridge->invalidate();
    m_bridge.reset();
    std::string session;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        session = m_canvasSessionID;
        m_toolSourceFrame = qx::GrayFrame();
        m_canvasDocument = ns::Value();
    }
    SessionMap& map = sessions();
    std::lock_guard<std::mutex> hold(map.lock);
    // Entries are matched by pointer, not by session id, so whatever id the effect was recorded
    // under, effectForCanvasSession can no longer return it after this loop.
    for (auto it = map.effects.begin(); it != map.effects.end();) {
        // erase already returns the following entry; advancing again after it would skip one.
        it = it->second == this ? map.effects.erase(it) : std::next(it);
    }
}

// A value that is not a dictionary leaves both the document and the selection as they were.
void QXPlugIn::adoptToolCanvasDocument(const ns::Value& document) {
    if (!document.isDictionary()) return;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Another document than the one shown (an undo, an edit in the workspace) leaves
    // the grabbed part pointing into a path the user has not seen it in: Delete acts
    // only on a part grabbed again. A draft or commit in flight keeps its part, and
    // the tool host's own write adopts the document its commit made.
    if (!m_canvasDraft.isDictionary() && !m_commitPending && !(document == m_canvasDocument)) m_dragPart = 0;
    m_canvasDocument = document;
    // The selected mask is looked up by id alone, so a mask that was merely disabled stays
    // selected. Enabled masks matter only when a replacement has to be found.
    if (!m_canvasMask.empty() && !toolMask(m_canvasMask, m_canvasNode, document).isNil()) return;
    // The selected mask is gone: the first enabled mask of the base tools (in tool
    // type order), then of the layers; else no selection.
    for (std::string_view type : QXToolTypes()) {
        // Base tools are addressed with a prefix, so type "x" becomes node "base:x", while a
        // layer's node is its bare id.
        const std::string node = "base:" + std::string(type);
        const std::string mask = firstEnabledMask(QXMasksForTool(document, node));
        if (!mask.empty()) {
            m_canvasNode = node;
            m_canvasMask = mask;
            return;
        }
    }
    const ns::Value& layers = document["layers"];
    if (layers.isArray()) {
        for (const ns::Value& layer : layers.array()) {
            if (!layer["id"].isString()) continue;
            const std::string mask = firstEnabledMask(QXMasksForTool(document, layer["id"].string()));
            if (!mask.empty()) {
                m_canvasNode = layer["id"].string();
                m_canvasMask = mask;
                return;
            }
        }
    }
    // Node and mask are emptied together; toolCanvasVisible, toolCanvasMaskAtTime and
    // postToolCanvasStatus treat an empty node as no selection.
    m_canvasNode.clear();
    m_canvasMask.clear();
}

void QXPlugIn::scheduleToolCanvasRegistration() {
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // From here on renderDestinationImage records the time of each rendered frame and drops
        // the captured one, except while tracking is active.
        m_toolCaptureEnabled = true;
    }
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive]() {
        if (const std::shared_ptr<QXPlugIn*> effect = alive.lock()) (*effect)->registerCanvasSession();
    });
}

void QXPlugIn::registerCanvasSession() {
    auto* action = m_apiManager ? m_apiManager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    // Without the action API nothing is recorded and the id stays empty, so a later call can still
    // register.
    if (!action) return;
    try {
        // Keeps the host action open around the parameter write, and closes it on the early return
        // below and on exceptions too.
        qx::plugin::ActionScope scope(action, this);
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            // An effect registers once; a repeated call keeps the id already handed out.
            if (!m_canvasSessionID.empty()) return;
        }
        const std::string session = ns::UUID::random().uuidString();
        auto* setter = m_apiManager->api<fx::ParameterSettingAPI_v6>();
        const bool accepted = setter && setter->setStringParameterValue(session, QXCanvasSessionParameterID);
        ns::logEvent("quilo_tool_canvas_registered accepted=%d", accepted ? 1 : 0);
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            m_canvasSessionID = session;
        }
        // Recorded whether or not the host took the value: a control that reads
        // another value then simply finds no effect.
        SessionMap& map = sessions();
        std::lock_guard<std::mutex> hold(map.lock);
        map.effects[session] = this;
    } catch (...) {
    }
}

ns::Value QXPlugIn::toolCanvasDocument() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_canvasDocument;
}

std::pair<std::string, std::string> QXPlugIn::toolCanvasSelection() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return {m_canvasNode, m_canvasMask};
}

// Changes only the selected pair. Unlike the notification path it leaves the draft, the drawing
// modes and the revision alone and posts no status.
void QXPlugIn::setToolCanvasSelection(std::string node, std::string mask) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Selecting another mask while one is tracked abandons that pass at its next frame.
    if (trackingActive() && mask != tracking().maskID) {
        tracking().discard = true;
        // The release store comes after discard is set, so a thread that sees cancelled through an
        // acquire load also sees discard.
        tracking().cancelled.store(true, std::memory_order_release);
    }
    m_canvasNode = std::move(node);
    m_canvasMask = std::move(mask);
}

// Searches the document passed in, not the current one, and takes no lock: a caller passing
// m_canvasDocument must hold m_lock. The first match wins, and no match gives nil.
ns::Value QXPlugIn::toolMask(const std::string& maskID, const std::string& node, const ns::Value& document) const {
    const ns::Value masks = QXMasksForTool(document, node);
    if (!masks.isArray()) return {};
    for (const ns::Value& mask : masks.array()) {
        if (mask["id"].isString() && mask["id"].string() == maskID) return mask;
    }
    return {};
}

void QXPlugIn::toolCanvasSelection(const ns::Notification& note) {
    const ns::Value& info = note.userInfo;
    if (!info["node"].isString() || !info["mask"].isString()) return;
    std::string node = info["node"].string();
    const std::string mask = info["mask"].string();
    const ns::Value& attached = info["document"];
    if (attached.isDictionary() && QXValidToolDocument(attached)) {
        QXToolDocument wrapped;
        // Adopting may move the selection to some other mask for a moment; the requested pair is
        // written over it below.
        if (wrapped.setDocument(attached)) adoptToolCanvasDocument(wrapped.document());
    }
    ns::logEvent("quilo_tool_canvas_selected");
    std::string message;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        // A shared mask belongs to node "shared" whatever node the sender named. This has to be
        // settled before the tracking comparison, or reselecting the tracked shared mask would
        // cancel its own pass.
        if (!QXSharedMaskWithID(m_canvasDocument, mask).isNil()) node = "shared";
        if (trackingActive() && (node != tracking().node || mask != tracking().maskID)) {
            tracking().discard = true;
            tracking().cancelled.store(true, std::memory_order_release);
        }
        m_canvasNode = node;
        m_canvasMask = mask;
        m_canvasHidden = info["hidden"].boolValue();
        m_drawingPen = info["draw"].boolValue();
        const ns::Value selected = toolMask(mask, node, m_canvasDocument);
        // Dragging out a shape needs an existing mask of a kind below the pen kind. When both
        // "draw" and "drawShape" are set for such a mask, the shape wins and the pen is switched
        // off.
        if (selected.isNil() || QXMaskAtTime(selected, ns::Time::invalid()).kind >= QXMaskKindPen) {
            m_drawingShape = false;
        } else {
            m_drawingShape = info["drawShape"].boolValue();
            if (m_drawingShape) m_drawingPen = false;
        }
        // Makes status posts queued before this selection stale; the post at the end reads the new
        // value.
        ++m_canvasRevision;
        m_canvasEditTime = ns::Time::invalid();
        m_dragPart = 0;
        m_hasHover = false;
        m_canvasDraft = ns::Value();
        m_canvasOriginal = ns::Value();
        message = m_drawingPen     ? "钢笔：点击放点，拖出曲柄；点首节点或完成绘制闭合。"
                  : m_drawingShape ? "在画面按下并拖出蒙版区域；Esc 取消。"
                                   : "已选中本层蒙版";
    }
    postToolCanvasStatus(message);
}

namespace {

// Valid, finite and neither infinite nor indefinite.
bool numeric(const ns::Time& time) { return time.isNumeric(); }

}  // namespace

ns::Value QXPlugIn::toolCanvasMaskAtTime(const ns::Time& requested) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_canvasHidden || m_canvasNode.empty() || m_canvasMask.empty()) return {};
    ns::Time time = requested;
    ns::Value mask;
    // A draft counts only together with a numeric edit time. It then replaces the stored mask, and
    // its edit time replaces the requested one, so the parameters and stamp source are evaluated
    // at the moment being edited.
    const bool drafting = m_canvasDraft.isDictionary() && numeric(m_canvasEditTime);
    if (drafting) {
        mask = m_canvasDraft;
        time = m_canvasEditTime;
    } else {
        mask = toolMask(m_canvasMask, m_canvasNode, m_canvasDocument);
    }
    if (mask.isNil()) return {};
    const QXMaskParameters parameters = QXMaskAtTime(mask, time);
    ns::Value nodes = mask["nodes"].isData() ? mask["nodes"] : ns::Value::data(ns::Bytes{});
    // With the pen active and no draft yet, the stored path is withheld and the canvas starts from
    // an empty one.
    if (m_drawingPen && !m_canvasDraft.isDictionary()) nodes = ns::Value::data(ns::Bytes{});
    ns::Array hover;
    if (m_drawingPen && m_hasHover) hover = {ns::Value(m_canvasHover.x), ns::Value(m_canvasHover.y)};
    // While the stamp itself is dragged the draft's source shows; during other drags
    // of a stamp the source stays where it was stored.
    const ns::Value& sourceMask =
        m_canvasDraft.isDictionary() && m_dragPart != 7 && m_canvasOriginal.isDictionary() ? m_canvasOriginal : mask;
    ns::Value source = QXStampSourceAtTime(sourceMask, time);
    if (!source.isArray()) source = ns::Value(ns::Array{});
    return ns::Value(ns::Dictionary{
        {"id", mask["id"]},
        {"parameters", QXMaskParametersData(parameters)},
        {"nodes", nodes},
        {"drawing", m_drawingPen},
        {"drawShape", m_drawingShape},
        {"shapeStarted", m_drawingShape && m_canvasDraft.isDictionary()},
        {"hover", ns::Value(std::move(hover))},
        {"coverage", m_showCoverage},
        {"stampSource", source},
        {"tracking", trackingActive()},
    });
}

bool QXPlugIn::toolCanvasVisible() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return !m_canvasNode.empty() && !m_canvasMask.empty() && !m_canvasHidden;
}

std::uint64_t QXPlugIn::toolCanvasRevision() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_canvasRevision;
}

// Takes the selection and revision now and compares them again on the main queue, so a late
// message cannot be shown for another mask.
void QXPlugIn::postToolCanvasStatus(const std::optional<std::string>& message) {
    std::string node, mask;
    std::uint64_t revision = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        node = m_canvasNode;
        mask = m_canvasMask;
        revision = m_canvasRevision;
    }
    std::weak_ptr<QXPlugIn*> alive = m_alive;
    ns::mainQueue().async([alive, node, mask, revision, message]() {
        const std::shared_ptr<QXPlugIn*> effect = alive.lock();
        if (!effect) return;
        QXPlugIn& self = **effect;
        bool drawing = false;
        {
            // Node and mask are compared besides the revision because adoptToolCanvasDocument can
            // move the selection without raising it.
            std::lock_guard<std::recursive_mutex> hold(self.m_lock);
            // A post queued before another selection or draft change is stale; an
            // empty selection never matches.
            if (self.m_canvasRevision != revision || node.empty() || self.m_canvasNode != node ||
                self.m_canvasMask != mask)
                return;
            // Read at delivery, not when queued, so observers get the current mode; a pending
            // commit still counts as drawing.
            drawing = self.m_drawingPen || self.m_drawingShape || self.m_commitPending;
        }
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        if (message) {
            center.post(QXToolTrackingStatus, self.m_apiManager,
                        ns::Value(ns::Dictionary{{"node", node}, {"mask", mask}, {"message", *message}}));
        }
        center.post(QXToolCanvasState, self.m_apiManager,
                    ns::Value(ns::Dictionary{{"node", node}, {"mask", mask}, {"drawing", drawing}}));
    });
}

// Set by the render: 1920 by 1080 with pixel aspect 1 gives about 1.78, and 0 means the size or
// pixel aspect was unusable.
float QXPlugIn::toolSourceAspect() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_toolSourceAspect;
}

ns::Time QXPlugIn::toolSourceTime() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_toolSourceTime;
}

bool QXPlugIn::toolCaptureEnabled() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_toolCaptureEnabled;
}

std::string QXPlugIn::canvasSessionID() const {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_canvasSessionID;
}

// An unknown id gives null, which callers must expect, since the parameter may hold a value this
// process did not record.
QXPlugIn* QXPlugIn::effectForCanvasSession(const std::string& sessionID) {
    SessionMap& map = sessions();
    std::lock_guard<std::mutex> hold(map.lock);
    const auto it = map.effects.find(sessionID);
    return it == map.effects.end() ? nullptr : it->second;
}
