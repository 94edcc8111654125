// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge: snapshot publication and gestures (see the header).
#include "viewer/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterBridge+Private.h"

#include <cmath>
#include <set>
#include <utility>

#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/FxParameterAPI.h"

namespace {

// Parts of the undo title built in writeValues: the prefix, then the title of a single parameter,
// or kNoTitle if that is empty, or kSeveralTitle for a gesture with several parameters.
constexpr const char* kUndoPrefix = "画面调整 · ";
constexpr const char* kSeveralTitle = "图形控件";
constexpr const char* kNoTitle = "调色";

}  // namespace

using qx::viewer::ActionScope;

// Moves a time exactly at the clip's end back by one frame and returns other times as they are.
// With start 0, a duration of 100/25 and a frame of 1/25, 100/25 becomes 99/25. The writer
// compares the result with its gesture's time to see whether the host still shows that frame.
ns::Time QXHostDisplayedFrameTime(fx::APIManager* manager, const ns::Time& time) {
    auto* timing = manager ? manager->api<fx::TimingAPI_v4>() : nullptr;
    // A time that isn't numeric comes back unchanged, so callers test that themselves before
    // comparing.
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
    // A clip shorter than one frame would give a time before its start, so the start is the lower
    // limit.
    return earlier < *start ? *start : earlier;
}

// After `invalidate` the host may be gone: the writer is dropped without a call.
void QXViewerParameterBridge::State::closeWriter() {
    if (writer.undoOpen && !isInvalidated()) {
        auto* undo = manager->api<fx::UndoAPI>();
        ActionScope action(manager->api<fx::CustomParameterActionAPI_v4>(), this);
        if (undo) undo->endUndoGroup();
    }
    // The reset puts the gesture number back to 0, which makes writeValues ignore batches still
    // queued for the old gesture.
    writer = Writer();
}

// Main queue: open the writer when the host still shows the gesture's frame and
// the node exists.
void QXViewerParameterBridge::State::openWriter(std::uint64_t gesture, std::vector<const QXDescriptor*> descriptors,
                                                std::string node, ns::Dictionary values, ns::Time time) {
    // A gesture that was not ended gives up its writer and undo group here, so two groups are not
    // open at once.
    closeWriter();
    if (isInvalidated()) return;
    auto* action = manager->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return;
    ActionScope scope(action, this);
    const ns::Time now = action->currentTime();
    // The user may have moved to another frame between the request and this task. The writer then
    // stays closed, and the gesture's later batches find no matching number and are dropped.
    if (!now.isNumeric() || !(QXHostDisplayedFrameTime(manager, now) == time)) return;
    const ns::Value document = QXReadTools(manager, time).document();
    if (!nodeExists(document, node)) return;
    // No undo group is opened yet. The first batch does that, so a press without a change leaves
    // no undo step.
    writer.gesture = gesture;
    writer.descriptors = std::move(descriptors);
    writer.node = std::move(node);
    writer.time = time;
    writer.lastValues = std::move(values);
}

// Main queue: writes one batch inside the gesture's undo group.
void QXViewerParameterBridge::State::writeValues(std::uint64_t gesture, const ns::Dictionary& values) {
    // The number 0 means that no writer is open. A batch of an earlier gesture is dropped here
    // too.
    if (writer.gesture == 0 || writer.gesture != gesture) return;
    if (isInvalidated()) return closeWriter();
    auto* hostAction = manager->api<fx::CustomParameterActionAPI_v4>();
    if (!hostAction) return closeWriter();
    bool saved = false;
    {
        ActionScope scope(hostAction, this);
        const ns::Time now = hostAction->currentTime();
        const ns::Value document = QXReadTools(manager, writer.time).document();
        // Checked again for each batch, because the frame can change or the tool can be removed
        // during a drag. Closing the writer ends the gesture for good: moving back to the frame
        // does not revive it.
        if (!now.isNumeric() || !(QXHostDisplayedFrameTime(manager, now) == writer.time) ||
            !nodeExists(document, writer.node)) {
            closeWriter();
            return;
        }
        // The node is known to exist by now, so null means a base tool, whose values go straight
        // to the host's parameters.
        std::unique_ptr<QXToolManager> layer = layerManager(document);
        fx::APIManager* target = layer ? static_cast<fx::APIManager*>(layer.get()) : manager;
        auto* setter = target->api<fx::ParameterSettingAPI_v6>();
        if (!setter) return closeWriter();
        if (!writer.undoOpen) {
            auto* undo = manager->api<fx::UndoAPI>();
            std::string title = kUndoPrefix;
            if (writer.descriptors.size() == 1) {
                title += writer.descriptors.front()->title.empty() ? kNoTitle : writer.descriptors.front()->title;
            } else {
                title += kSeveralTitle;
            }
            // Without an undo group nothing is written. The writer stays open and the next batch
            // tries again.
            if (!undo || !undo->startUndoGroup(title)) return;
            writer.undoOpen = true;
        }
        // Declared after the host's scope and the layer manager, so it is destroyed before them
        // and the layer's action ends inside the host's.
        ActionScope layerScope(layer ? layer.get() : nullptr, this);
        for (const QXDescriptor* descriptor : writer.descriptors) {
            // The admitted value is what gets written and remembered, and it may differ from the
            // one asked for. changeValues has checked that each key is present.
            const double value = QXAdmittedValue(*descriptor, values.at(descriptor->key).doubleValue());
            if (!setter->setFloatValue(value, descriptor->pid, writer.time)) return closeWriter();
            writer.lastValues[descriptor->key] = ns::Value(value);
        }
        saved = true;
    }
    // Posted after the block, when both action scopes have closed.
    if (saved) ns::NotificationCenter::defaultCenter().post(QXModelChanged, manager);
}

QXViewerParameterBridge::QXViewerParameterBridge(fx::APIManager* manager) : m_state(std::make_shared<State>()) {
    m_state->manager = manager;
    // The observers hold the state weakly, so they don't keep it alive once the bridge is gone.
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
            // The anchor can be read only during this delivery and on this thread, so it is taken
            // before the work moves to the main queue. The anchored flag lets the menu code tell a
            // post without an anchor from a view that has gone in the meantime.
            std::weak_ptr<ns::View> anchor = qx::viewer::postedMosaicAnchor();
            const bool anchored = !anchor.expired();
            ns::mainQueue().async([weak, anchor = std::move(anchor), anchored] {
                if (const std::shared_ptr<State> live = weak.lock()) live->popUpMosaicMenu(anchor, anchored);
            });
        }));
}

QXViewerParameterBridge::~QXViewerParameterBridge() { invalidate(); }

void QXViewerParameterBridge::invalidate() {
    // The observers go before the lock is taken, since the selection handler takes the same lock
    // and std::mutex can't be locked twice by one thread.
    m_selectionObserver.reset();
    m_mosaicObserver.reset();
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->invalidated = true;
    m_state->snapshot = ns::Value();
    m_state->requested = 0;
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
    bool known = false;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated) return;
        // A document equal to the last accepted one has already passed validation, so frames with
        // unchanged tools skip it.
        known = document == m_state->lastDocument;
    }
    // Validation runs outside the lock: it is the expensive part.
    if (!known && !QXValidToolDocument(document)) return;
    ns::Dictionary snapshot;
    snapshot["uniforms"] = ns::Value::data(uniforms, sizeof(QXUniforms));
    snapshot["document"] = document;
    snapshot["timeValue"] = ns::Value(static_cast<long long>(time.value));
    snapshot["timeScale"] = ns::Value(static_cast<long long>(time.timescale));
    snapshot["timeEpoch"] = ns::Value(static_cast<long long>(time.epoch));
    std::lock_guard<std::mutex> hold(m_state->lock);
    // The lock was released during validation, so the bridge may have been invalidated since the
    // first test.
    if (m_state->invalidated) return;
    m_state->lastDocument = document;
    // Replaces the whole snapshot, including any mesh added by publishAssets. For a given frame,
    // the uniforms must therefore be published before the assets.
    m_state->snapshot = ns::Value(std::move(snapshot));
    m_state->snapshotTime = time;
}

void QXViewerParameterBridge::publishAssets(const QXAssetState& assets, const ns::Time& time) {
    std::lock_guard<std::mutex> hold(m_state->lock);
    // Assets are added to the snapshot of their own frame and dropped if another frame has been
    // published since.
    if (m_state->invalidated || !m_state->snapshot.isDictionary() || !time.isNumeric() ||
        !(m_state->snapshotTime == time) || m_state->snapshotTime.epoch != time.epoch) {
        return;
    }
    ns::Dictionary snapshot = m_state->snapshot.mutableDictionary();
    // The key is set even without a mesh, with empty bytes as its value.
    snapshot["spider"] = assets.spiderMesh().isData() ? assets.spiderMesh() : ns::Value::data(ns::Bytes());
    m_state->snapshot = ns::Value(std::move(snapshot));
}

ns::Value QXViewerParameterBridge::snapshotAtTime(const ns::Time& time) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    // A snapshot of another frame gives a null value, so a caller can't mistake its values for
    // those at the time asked for.
    if (m_state->invalidated || !m_state->snapshot.isDictionary() || !time.isNumeric() ||
        !(m_state->snapshotTime == time) || m_state->snapshotTime.epoch != time.epoch) {
        return ns::Value();
    }
    ns::Dictionary copy = m_state->snapshot.mutableDictionary();
    // The selection is added on reading, not on publishing, so a new choice shows up without
    // waiting for the next frame. The key is missing while nothing is selected.
    if (!m_state->selectedNode.empty()) copy["selectedNode"] = ns::Value(m_state->selectedNode);
    return ns::Value(std::move(copy));
}

std::string QXViewerParameterBridge::selectedNode() const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    return m_state->selectedNode;
}

std::uint64_t QXViewerParameterBridge::beginParameters(const std::vector<const QXDescriptor*>& targets,
                                                       const std::string& node, const ns::Value& values,
                                                       const ns::Time& time) {
    // Returns 0 if an argument is not acceptable. With equal counts here and distinct keys checked
    // below, values holds exactly one entry per target.
    if (targets.empty() || targets.size() > QXDescriptors().size() || !values.isDictionary() ||
        values.count() != targets.size() || node.empty() || !time.isNumeric()) {
        return 0;
    }
    std::set<std::string> keys;
    std::set<std::uint32_t> pids;
    ns::Dictionary previous;
    for (const QXDescriptor* descriptor : targets) {
        // Compares pointers: the descriptor has to be the table's own entry, not a copy with the
        // same key.
        if (!descriptor || QXDescriptorForKey(descriptor->key) != descriptor) return 0;
        const ns::Value& value = values[descriptor->key];
        if (!value.isNumber() || !std::isfinite(value.doubleValue())) return 0;
        if (!keys.insert(descriptor->key).second || !pids.insert(descriptor->pid).second) return 0;
        previous[descriptor->key] = ns::Value(QXAdmittedValue(*descriptor, value.doubleValue()));
    }
    std::uint64_t gesture = 0;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated) return 0;
        // Counting starts at 1, which leaves 0 free to mean no gesture. The new number also
        // replaces an unfinished gesture, and later changes go to this one.
        gesture = ++m_state->sequence;
        m_state->requested = gesture;
    }
    std::shared_ptr<State> state = m_state;
    // The task owns a reference to the state, which can therefore outlive the bridge. The number
    // is returned before the writer opens, so it does not promise that writing will succeed.
    ns::mainQueue().async([state, gesture, targets, node, previous = std::move(previous), time]() mutable {
        state->openWriter(gesture, std::move(targets), std::move(node), std::move(previous), time);
    });
    return gesture;
}

void QXViewerParameterBridge::changeValues(const ns::Value& values) {
    if (!values.isDictionary()) return;
    for (const auto& [key, value] : values.dictionary()) {
        if (!value.isNumber() || !std::isfinite(value.doubleValue())) return;
    }
    std::uint64_t gesture = 0;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated || m_state->requested == 0) return;
        // The number is taken at the time of the call. If a new gesture starts before the task
        // runs, the batch still belongs to the old one and is not written into the new.
        gesture = m_state->requested;
    }
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async([state, gesture, values]() {
        // Exactly one value per target of the gesture.
        if (state->writer.gesture != gesture || values.count() != state->writer.descriptors.size()) return;
        for (const QXDescriptor* descriptor : state->writer.descriptors) {
            if (!values.contains(descriptor->key)) return;
        }
        state->writeValues(gesture, values.dictionary());
    });
}

std::uint64_t QXViewerParameterBridge::endGesture() {
    std::uint64_t gesture = 0;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        gesture = m_state->requested;
        // Later changes are refused from here on, while batches already queued run before the
        // closing task, because the main queue keeps its order.
        m_state->requested = 0;
    }
    if (gesture == 0) return 0;
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async([state, gesture]() {
        // The writer may have failed to open, closed itself or passed to a newer gesture, which
        // must not be closed from here.
        if (state->writer.gesture == gesture) state->closeWriter();
    });
    return gesture;
}
