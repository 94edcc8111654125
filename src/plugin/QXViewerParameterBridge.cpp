// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge: snapshot publication and gestures (see the header).
#include "plugin/QXViewerParameterBridge.h"
#include "plugin/QXViewerParameterBridge+Private.h"

#include <cmath>
#include <set>
#include <utility>

#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxParameterAPI.h"

using qx::viewer::ActionScope;

ns::Time QXHostDisplayedFrameTime(fx::APIManager* manager, const ns::Time& time) {
    auto* timing = manager ? manager->api<fx::TimingAPI_v4>() : nullptr;
    if (!timing || !time.isNumeric()) return time;
    const std::optional<ns::Time> start = timing->startTimeOfInputToFilter();
    const std::optional<ns::Time> duration = timing->durationTimeOfInputToFilter();
    const std::optional<ns::Time> frame = timing->frameDuration();
    if (!start || !duration || !frame || !start->isNumeric() || !duration->isNumeric() || !frame->isNumeric()) {
        return time;
    }
    // A clip of no length, a frame of none and a range on another epoch have no
    // end to move back from.
    if (duration->value < 1 || frame->value < 1 || duration->epoch != 0 || frame->epoch != 0) return time;
    const ns::Time end = ns::add(*start, *duration);
    if (!end.isNumeric() || !(time == end)) return time;
    const ns::Time earlier = ns::subtract(end, *frame);
    return earlier < *start ? *start : earlier;
}

QXViewerParameterBridge::QXViewerParameterBridge(fx::APIManager* manager) : m_state(std::make_shared<State>()) {
    m_state->manager = manager;
    std::weak_ptr<State> weak = m_state;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    m_selectionObserver = ns::ScopedObserver(
        center, center.addObserver(QXWorkspaceToolSelection, manager, [weak](const ns::Notification& note) {
            const std::shared_ptr<State> state = weak.lock();
            const ns::Value& node = note.userInfo["node"];
            if (!state || !node.isString()) return;
            std::lock_guard<std::mutex> hold(state->lock);
            state->selectedNode = node.string();
        }));
    m_mosaicObserver = ns::ScopedObserver(
        center, center.addObserver(QXMosaicMenuRequested, manager, [weak](const ns::Notification&) {
            const std::shared_ptr<State> state = weak.lock();
            if (!state || !state->liveManager()) return;
            std::weak_ptr<ns::View> anchor = qx::viewer::postedMosaicAnchor();
            const bool anchored = !anchor.expired();
            ns::mainQueue().async([weak, anchor = std::move(anchor), anchored] {
                if (const std::shared_ptr<State> live = weak.lock()) live->popUpMosaicMenu(anchor, anchored);
            });
        }));
}

QXViewerParameterBridge::~QXViewerParameterBridge() { invalidate(); }

void QXViewerParameterBridge::invalidate() {
    m_selectionObserver.reset();
    m_mosaicObserver.reset();
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated) return;
        m_state->invalidated = true;
        m_state->snapshot = ns::Value();
        m_state->requested = 0;
    }
    // The open gesture's undo group is ended on the host now when this is the main
    // thread, where the effect (and so its host) is certainly alive. From another
    // thread nothing says the host outlives the queued work: the writer is then
    // dropped there without a call to the host.
    if (ns::isMainThread()) {
        m_state->closeWriter(true);
    } else {
        ns::mainQueue().async([state = m_state] { state->closeWriter(); });
    }
}

bool QXViewerParameterBridge::invalidated() const { return m_state->isInvalidated(); }

fx::APIManager* QXViewerParameterBridge::State::liveManager() const {
    std::lock_guard<std::mutex> hold(lock);
    return invalidated ? nullptr : manager;
}

QXRenderer* QXViewerParameterBridge::State::currentRenderer() const {
    std::lock_guard<std::mutex> hold(lock);
    return renderer;
}

void QXViewerParameterBridge::setRenderer(QXRenderer* renderer) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->renderer = renderer;
}

QXRenderer* QXViewerParameterBridge::renderer() const { return m_state->currentRenderer(); }

void QXViewerParameterBridge::publishUniforms(const QXUniforms* uniforms, const ns::Value& document,
                                              const ns::Time& time) {
    if (!uniforms || !document.isDictionary() || !time.isNumeric()) return;
    // A repeat of the document last published keeps its normalised form; any other
    // must be a valid tool document and is stored as its validated read-back.
    ns::Value normal;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated) return;
        if (document == m_state->lastDocument && m_state->snapshot["document"].isDictionary()) {
            normal = m_state->snapshot["document"];
        }
    }
    // Validation runs outside the lock: it is the expensive part.
    if (normal.isNil()) {
        QXToolDocument wrapped;
        if (!wrapped.setDocument(document)) return;
        normal = wrapped.document();
    }
    ns::Dictionary snapshot;
    snapshot["uniforms"] = ns::Value::data(uniforms, sizeof(QXUniforms));
    snapshot["document"] = std::move(normal);
    snapshot["timeValue"] = ns::Value(static_cast<long long>(time.value));
    snapshot["timeScale"] = ns::Value(static_cast<long long>(time.timescale));
    snapshot["timeEpoch"] = ns::Value(static_cast<long long>(time.epoch));
    std::lock_guard<std::mutex> hold(m_state->lock);
    if (m_state->invalidated) return;
    m_state->lastDocument = document;
    m_state->snapshot = ns::Value(std::move(snapshot));
    m_state->snapshotTime = time;
    // A render of changed values ends a viewer gesture whose parameters were changed
    // elsewhere (or whose frame is no longer shown).
    if (m_state->requested != 0 && !m_state->validationScheduled) {
        m_state->validationScheduled = true;
        m_state->scheduleValidation();
    }
}

void QXViewerParameterBridge::publishAssets(const QXAssetState& assets, const ns::Time& time) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    if (m_state->invalidated || !m_state->snapshot.isDictionary() || !time.isNumeric() ||
        !(m_state->snapshotTime == time) || m_state->snapshotTime.epoch != time.epoch) {
        return;
    }
    ns::Dictionary snapshot = m_state->snapshot.mutableDictionary();
    snapshot["spider"] = assets.spiderMesh().isData() ? assets.spiderMesh() : ns::Value::data(ns::Bytes());
    m_state->snapshot = ns::Value(std::move(snapshot));
}

ns::Value QXViewerParameterBridge::snapshotAtTime(const ns::Time& time) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    if (m_state->invalidated || !m_state->snapshot.isDictionary() || !time.isNumeric() ||
        !(m_state->snapshotTime == time) || m_state->snapshotTime.epoch != time.epoch) {
        return ns::Value();
    }
    ns::Dictionary copy = m_state->snapshot.mutableDictionary();
    if (!m_state->selectedNode.empty()) copy["selectedNode"] = ns::Value(m_state->selectedNode);
    return ns::Value(std::move(copy));
}

std::string QXViewerParameterBridge::selectedNode() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->selectedNode;
}

