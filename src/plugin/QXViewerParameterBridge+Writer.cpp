// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge's gestures: the writer that turns a viewer drag into
// one host undo group, written only while the host shows the gesture's frame and
// holds the values the gesture last wrote.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include "effect/QXManagedColor.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "renderer/QXRenderer.h"
#include "plugin/QXViewerParameterBridge+Private.h"
#include "plugin/QXViewerParameterBridge.h"

using qx::viewer::ActionScope;

namespace {

// The prefix is joined with a parameter's own title, with kNoTitle when that title is empty, or
// with kSeveralTitle when the gesture holds more than one descriptor. The spider title is already
// whole.
constexpr const char* kUndoPrefix = "画面调整 · ";
constexpr const char* kSeveralTitle = "图形控件";
constexpr const char* kNoTitle = "调色";
constexpr const char* kSpiderTitle = "画面调整 · 蜘蛛盘";

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Equal within a relative 1e-6 (an absolute 1e-6 near zero); never for a value that
// is not finite.
bool sameValue(double a, double b) {
    // Callers pass NAN for a value they do not have, so a missing previous value counts as moved
    // and a missing expected value as a mismatch.
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    // The floor of 1.0 keeps the tolerance from vanishing near zero. 1000 and 1000.0005 are equal
    // (0.0005 against about 0.001), while 0 and 0.000002 differ (0.000002 against 0.000001).
    return std::fabs(a - b) <= std::max({std::fabs(a), std::fabs(b), 1.0}) * 1e-6;
}

double numberOr(const ns::Value& value, double fallback) { return value.isNumber() ? value.doubleValue() : fallback; }

// Empty data for none; the mesh blob when it is a valid mesh; nil otherwise.
ns::Value checkedMesh(const ns::Value& mesh, bool emptyAllowed) {
    if (!mesh.isData()) return ns::Value();
    const ns::Bytes& bytes = mesh.bytes();
    if (bytes.empty()) return emptyAllowed ? mesh : ns::Value();
    // The size must match before the copy below. The blob is copied into a record just to be
    // validated; the caller gets the original value back, not a re-encoded one.
    if (bytes.size() != qx::kSpiderMeshSize) return ns::Value();
    qx::SpiderMesh record;
    std::memcpy(&record, bytes.data(), sizeof record);
    return qx::validMesh(record) ? mesh : ns::Value();
}

// A node without a mesh reads as empty data rather than nil, the same form beginSpider accepts for
// a gesture that starts without one, so the two can be compared.
ns::Value assetMesh(fx::APIManager* target, const ns::Time& time) {
    const ns::Value mesh = QXReadAssets(target, time).spiderMesh();
    return mesh.isData() ? mesh : ns::Value::data(ns::Bytes());
}

}  // namespace

// Trades the caller's descriptor for the table's own, so that the queued writer keeps the table's
// pointer. Both pid and key must agree; a descriptor that matches by pid alone gives null.
const QXDescriptor* QXViewerCanonicalDescriptor(const QXDescriptor* descriptor) {
    if (!descriptor) return nullptr;
    const QXDescriptor* canonical = QXDescriptorForPID(descriptor->pid);
    return canonical && canonical->key == descriptor->key ? canonical : nullptr;
}

const QXDescriptor* QXViewerCanonicalDescriptor(const ns::Value& descriptor) {
    if (!descriptor.isDictionary()) return nullptr;
    const ns::Value& pid = descriptor["pid"];
    const ns::Value& key = descriptor["key"];
    if (!pid.isNumber() || !key.isString()) return nullptr;
    const double number = pid.doubleValue();
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. The negated form also refuses NaN, and the floor test refuses a fraction such
    // as 12.5.
    if (!(number >= 0 && number <= 0xFFFFFFFFu) || number != std::floor(number)) return nullptr;
    const QXDescriptor* canonical = QXDescriptorForPID(static_cast<std::uint32_t>(number));
    return canonical && canonical->key == key.string() ? canonical : nullptr;
}

// Turns a requested value into one the parameter can hold. On false, `out` is left untouched, so
// callers must test the result before using it.
bool QXViewerSanitizeValue(const QXDescriptor* descriptor, double value, double* out) {
    if (!descriptor || !out || !std::isfinite(value)) return false;
    const double lo = descriptor->min;
    const double hi = descriptor->max;
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return false;
    const double clamped = std::clamp(value, lo, hi);
    // With a range of 0 to 1, a Float asked for 1.7 is stored as 1, and a Bool turns 0.5 into 1
    // and 0.49 into 0.
    switch (descriptor->kind) {
    case QXParameterKind::Bool:
        *out = clamped >= 0.5 ? 1 : 0;
        return true;
    case QXParameterKind::Float:
        *out = clamped;
        return true;
    case QXParameterKind::Popup:
        break;
    }
    // A popup: the nearest whole value of what was asked (not of the clamped value,
    // so that a value beyond the menu is refused rather than moved onto its end).
    const double r = std::round(value);
    // An explicit value list decides alone: the options are not consulted. 2.4 rounds to 2 and
    // matches an entry 2, and the entry itself is stored rather than the rounded request. A match
    // outside the descriptor's range is refused.
    if (!descriptor->values.empty()) {
        for (const double e : descriptor->values) {
            if (!std::isfinite(e)) continue;
            if (std::fabs(r - e) <= std::max({std::fabs(r), std::fabs(e), 1.0}) * 1e-6) {
                if (e < lo || e > hi) return false;
                *out = e;
                return true;
            }
        }
        return false;
    }
    // Without a list the value is an index into the options. With four options, 3.4 gives 3, but
    // 3.6 rounds to 4 and is refused.
    if (r < 0 || r >= static_cast<double>(descriptor->options.size()) || r < lo || r > hi) return false;
    *out = r;
    return true;
}

void QXViewerParameterBridge::State::closeWriter(bool hostAlive) {
    // isInvalidated takes `lock`, which is not recursive, so a caller must not hold it here.
    // Without an open group there is nothing to end, and the host is not called.
    if (writer.undo.isOpen() && writer.host && (hostAlive || !isInvalidated())) {
        ActionScope action(writer.host->api<fx::CustomParameterActionAPI_v4>(), this);
        writer.undo.end();
    }
    // The reset puts the gesture number back to 0, so changes still queued for the closed gesture
    // find no writer and do nothing.
    writer = Writer();
}

// The document is read through the host even for a layer. A base tool exists until the document
// marks its type removed; a layer must still be found under its id with the type it had at the
// start.
bool QXViewerParameterBridge::State::writerNodeExists() {
    const ns::Value document = QXReadTools(writer.host, writer.time).document();
    if (!writer.layer) return QXIsToolType(writer.type) && !QXBaseToolRemoved(document, writer.type);
    const ns::Value layer = QXToolWithID(document, writer.node);
    return layer.isDictionary() && layer["type"].isString() && layer["type"].string() == writer.type;
}

bool QXViewerParameterBridge::State::writerValueMatches() {
    if (!writerNodeExists()) return false;
    fx::APIManager* target = writer.target();
    if (writer.spider && !(assetMesh(target, writer.time) == writer.lastMesh)) return false;
    auto* retrieval = target->api<fx::ParameterRetrievalAPI_v6>();
    if (!retrieval) return false;
    auto matches = [&](std::uint32_t pid, double expected) {
        // A read the host refuses counts as a mismatch, so the gesture stops rather than writing
        // over a value it could not check.
        double read = 0;
        return retrieval->getFloatValue(&read, pid, writer.time) && sameValue(read, expected);
    };
    for (const QXDescriptor* descriptor : writer.descriptors) {
        const auto found = writer.lastValues.find(descriptor->key);
        if (found == writer.lastValues.end() || !matches(descriptor->pid, numberOr(found->second, NAN))) return false;
    }
    // This map stays empty until a batch has changed colour management or the monochrome mix, so
    // other gestures are checked on their own values alone.
    for (const auto& [pid, expected] : writer.companions) {
        if (!matches(pid, expected)) return false;
    }
    return true;
}

// Opens its own action on the target, so it is called outside one. writeValues, already inside its
// edit's action, calls writerValueMatches directly instead.
bool QXViewerParameterBridge::State::writerStillValid() {
    if (writer.gesture == 0 || isInvalidated()) return false;
    auto* action = writer.target()->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return false;
    ActionScope scope(action, this);
    const ns::Time now = action->currentTime();
    // The action's time is first mapped to the frame the host displays, then compared with the
    // gesture's time. The values are read last, once the frame is known to be right.
    return now.isNumeric() && QXHostDisplayedFrameTime(writer.host, now) == writer.time && writerValueMatches();
}

void QXViewerParameterBridge::State::openWriter(std::uint64_t gesture, std::vector<const QXDescriptor*> descriptors,
                                                std::string node, ns::Dictionary values, ns::Time time) {
    // A gesture can begin before the former one was finished. Closing here ends the former undo
    // group first, even when the new begin is then refused, so there is one writer at a time.
    closeWriter();
    if (isInvalidated()) return;
    auto* action = manager->api<fx::CustomParameterActionAPI_v4>();
    bool accepted = false;
    ns::Time now = ns::Time::invalid();
    // Built inside the action but held locally: it reaches the writer only if the gesture is
    // accepted, and is otherwise destroyed on return.
    std::unique_ptr<QXToolManager> layer;
    std::string type;
    if (action) {
        ActionScope scope(action, this);
        now = action->currentTime();
        if (now.isNumeric() && QXHostDisplayedFrameTime(manager, now) == time) {
            const ns::Value document = QXReadTools(manager, time).document();
            bool exists = false;
            // A node "base:curve" gives the type "curve" and leaves `layer` null, so target() is
            // the host itself. Any other node is looked up as a layer id in the document.
            if (startsWith(node, "base:")) {
                type = node.substr(5);
                exists = QXIsToolType(type) && !QXBaseToolRemoved(document, type);
            } else {
                const ns::Value found = QXToolWithID(document, node);
                if (found.isDictionary() && found["type"].isString()) {
                    type = found["type"].string();
                    layer = std::make_unique<QXToolManager>(manager, found);
                    exists = true;
                }
            }
            if (exists) {
                // Every descriptor must belong to the tool's type, compared by pid. A single
                // foreign one refuses the whole gesture, so a drag cannot write another tool's
                // parameters.
                const auto owned = QXBaseToolDescriptors(type);
                accepted = std::all_of(descriptors.begin(), descriptors.end(), [&](const QXDescriptor* d) {
                    return std::any_of(owned.begin(), owned.end(),
                                       [&](const QXDescriptor* o) { return o && o->pid == d->pid; });
                });
            }
        }
    }
    ns::logEvent("quilo_viewer_begin accepted=%d event=%.9f action=%.9f count=%lu", accepted ? 1 : 0, time.seconds(),
                 now.seconds(), static_cast<unsigned long>(descriptors.size()));
    if (!accepted) return;
    // The writer is filled before the last check because writerStillValid works on the writer's
    // own fields. The action above has ended by now, and that check opens another.
    writer.host = manager;
    writer.layer = std::move(layer);
    writer.descriptors = std::move(descriptors);
    writer.lastValues = std::move(values);
    writer.node = std::move(node);
    writer.type = std::move(type);
    writer.time = time;
    writer.gesture = gesture;
    // The panel began from values the host no longer holds: a stale begin writes
    // nothing.
    if (!writerStillValid()) closeWriter();
}

// Works without calling the host. A single missing or unusable value refuses the whole batch, so a
// refused batch has written nothing.
std::optional<QXViewerParameterBridge::State::Batch>
QXViewerParameterBridge::State::planBatch(const ns::Dictionary& values) const {
    Batch batch;
    batch.next.reserve(writer.descriptors.size());
    for (const QXDescriptor* descriptor : writer.descriptors) {
        const auto found = values.find(descriptor->key);
        double value = 0;
        if (found == values.end() || !found->second.isNumber() ||
            !QXViewerSanitizeValue(descriptor, found->second.doubleValue(), &value)) {
            return std::nullopt;
        }
        batch.next.push_back(value);
        const auto last = writer.lastValues.find(descriptor->key);
        const double previous = last == writer.lastValues.end() ? NAN : numberOr(last->second, NAN);
        const bool moved = !sameValue(value, previous);
        batch.moved.push_back(moved);
        // An unmoved value stays in `next` and is written again with the rest; it just does not
        // count as a change or ask for companions.
        if (!moved) continue;
        batch.anyChange = true;
        batch.colorChange = batch.colorChange || qx::QXConfiguresColorManagement(descriptor->key);
        batch.monoChange = batch.monoChange || descriptor->key == "blackWhiteMix";
        // These keys are kept apart because writeValues passes them to QXPrimaryControlChanged,
        // once all of the batch's writes have succeeded.
        if (descriptor->key == "cmworkingTransfer" || descriptor->key == "cmworkingGamut") {
            batch.workingChanges.push_back(descriptor->key);
        }
    }
    return batch;
}

QXViewerParameterBridge::State::Rollback
QXViewerParameterBridge::State::rememberBatch(const Batch& batch, fx::ParameterRetrievalAPI_v6* retrieval) {
    const ns::Time& time = writer.time;
    const std::uint32_t configuredPID = qx::QXParameterIDForKey("cmConfigured");
    Rollback old;
    std::set<std::uint32_t> written;
    // The old values come from lastValues without a new read, because writeValues has just
    // confirmed that the host holds them. This must run before writeBatch, which replaces them.
    for (const QXDescriptor* descriptor : writer.descriptors) {
        old.values.emplace_back(descriptor->pid, numberOr(writer.lastValues[descriptor->key], NAN));
        written.insert(descriptor->pid);
    }
    // Such a batch moves no companions. The token also stays empty, which keeps writeBatch from
    // upgrading it and rollBack from touching it.
    if (!batch.colorChange && !batch.monoChange) return old;
    auto remember = [&](std::uint32_t pid) -> std::optional<double> {
        double current = 0;
        // A parameter that cannot be read is not listed, so a roll-back leaves it alone instead of
        // writing a made-up value.
        if (!retrieval || !retrieval->getFloatValue(&current, pid, time)) return std::nullopt;
        old.values.emplace_back(pid, current);
        return current;
    };
    // The stored form is kept beside the decoded one, so that a roll-back can return exactly what
    // was read rather than a re-archived token.
    if (retrieval && retrieval->getCustomParameterValue(&old.storedToken, QXInspectorParameterID, time)) {
        old.token = QXInspectorToken::unarchive(old.storedToken);
    }
    // When the gesture writes the marker itself, its old value is already listed above, and
    // writeBatch must not put a companion's value over the one the user set.
    old.configuresMarker = !written.contains(configuredPID);
    if (old.configuresMarker) old.configured = remember(configuredPID);
    if (batch.colorChange) {
        for (const QXDescriptor* flag : qx::QXPrimaryBypassDescriptors()) {
            if (!written.contains(flag->pid)) remember(flag->pid);
        }
    }
    return old;
}

bool QXViewerParameterBridge::State::writeBatch(const Batch& batch, const Rollback& old, qx::QXParameterEdit& edit) {
    for (std::size_t i = 0; i < batch.next.size(); ++i) {
        const std::string& key = writer.descriptors[i]->key;
        // Companions are requested for moved values only, so rewriting an unchanged colour
        // parameter beside a moved one does not count as a change of it.
        const qx::QXCompanions companions = batch.moved[i] ? qx::QXCompanions::Apply : qx::QXCompanions::None;
        if (edit.write(key, batch.next[i], companions) != qx::QXEditWrite::Written) return false;
    }
    // The companions of the batch: the colour-management rule, or the legacy marker of
    // a monochrome mix in a project from before the colour-space transform.
    auto* setter = edit.manager()->api<fx::ParameterSettingAPI_v6>();
    const ns::Time& time = edit.time();
    // Without a decoded token the project is not treated as legacy, and neither the marker nor the
    // upgrade below is written.
    const bool legacy = old.token && old.token->schema() <= 1;
    // The colour rule takes precedence: when a batch changes both colour management and the
    // monochrome mix, writeCompanions runs and the legacy marker branch does not.
    if (batch.colorChange) {
        if (!edit.writeCompanions()) return false;
    } else if (batch.monoChange && legacy && old.configuresMarker) {
        // A marker the host did not give before the batch counts as never configured,
        // as the bridge has always written it.
        if (!qx::QXWriteLegacyMonochromeMarker(edit, old.configured, qx::QXUnreadMarker::NeverConfigured))
            return false;
    }
    // The upgrade comes last, so a refusal among the values or companions returns before the
    // stored token is touched. It works on a copy, leaving `old` intact for a roll-back.
    if ((batch.colorChange || batch.monoChange) && legacy) {
        QXInspectorToken upgraded = *old.token;
        upgraded.setSchema(QXInspectorToken::kCurrentSchema);
        if (!setter->setCustomParameterValue(upgraded.archive(), QXInspectorParameterID, time)) return false;
    }
    return true;
}

void QXViewerParameterBridge::State::rollBack(const Rollback& old, qx::QXParameterEdit& edit) {
    // Everything goes back as it was before the batch, in the same action; the values
    // are put back as they were read, not limited again.
    edit.rolledBack();
    auto* setter = edit.manager()->api<fx::ParameterSettingAPI_v6>();
    if (!setter) return;
    for (const auto& [pid, value] : old.values) {
        // NAN stands for an old value that was not known, and is skipped. lastValues needs no
        // update here, because writeValues closes the writer after a roll-back.
        if (std::isfinite(value)) setter->setFloatValue(value, pid, edit.time());
    }
    if (old.token) setter->setCustomParameterValue(old.storedToken, QXInspectorParameterID, edit.time());
}

void QXViewerParameterBridge::State::writeValues(std::uint64_t gesture, const ns::Dictionary& values) {
    // A different gesture number means the batch was queued for a gesture since closed or
    // replaced. Equal sizes, together with planBatch finding every descriptor's key, mean the
    // batch holds exactly the gesture's keys and no others.
    if (writer.gesture == 0 || writer.gesture != gesture || values.size() != writer.descriptors.size()) return;
    const std::optional<Batch> batch = planBatch(values);
    // An unusable batch is dropped but the writer stays open, so the next step of the drag can
    // still be written. A conflict, in contrast, ends the writer.
    if (!batch) return;
    if (isInvalidated()) return closeWriter();
    fx::APIManager* target = writer.target();
    if (!target->api<fx::CustomParameterActionAPI_v4>()) return closeWriter();

    // Both results are carried out of the block below, so that the edit is destroyed before
    // closeWriter opens the host's action to end the undo group.
    bool conflict = false, failed = false;
    ns::Time now = ns::Time::invalid();
    {
        // The notice names the effect's host, so that a layer's write reaches every view.
        qx::QXParameterEdit edit(target, this, writer.host);
        now = edit.time();
        conflict = !now.isNumeric() || !(QXHostDisplayedFrameTime(writer.host, now) == writer.time) ||
                   !writerValueMatches();
        // Tested after the conflict, so a batch that moves nothing still ends a stale writer.
        // Returning before the undo group opens means a press without a drag leaves no undo step.
        if (!conflict && !batch->anyChange) return;
        if (!conflict) {
            if (!openWriterUndo()) return;
            // The edit starts at the action's current time. From here it uses the gesture's frame
            // time, the same time at which the values were compared and will be read back.
            edit.setTime(writer.time);
            auto* retrieval = target->api<fx::ParameterRetrievalAPI_v6>();
            const Rollback old = rememberBatch(*batch, retrieval);
            failed = !writeBatch(*batch, old, edit);
            if (failed) {
                rollBack(old, edit);
            } else {
                for (const std::string& key : batch->workingChanges) QXPrimaryControlChanged(target, writer.time, key);
                recordWrittenValues(retrieval, batch->next, batch->colorChange, batch->monoChange);
            }
        }
        if (!conflict && !failed) {
            ns::logEvent("quilo_viewer_write saved count=%lu time=%.9f", static_cast<unsigned long>(batch->next.size()),
                         writer.time.seconds());
        }
    }
    // Closing resets the gesture number, so the remaining changes of this drag are dropped.
    // Batches already written stay together in the undo group that is ended here.
    if (conflict || failed) {
        ns::logEvent("quilo_viewer_write rejected conflict=%d failed=%d event=%.9f action=%.9f", conflict ? 1 : 0,
                     failed ? 1 : 0, writer.time.seconds(), now.seconds());
        closeWriter();
    }
}

// The gesture's undo group, opened on its first write under the parameter's title
// (or the several-values title); false when the host refuses it.
bool QXViewerParameterBridge::State::openWriterUndo() {
    // Later batches of the drag join the group that is already open, which makes the whole drag
    // one undo step.
    if (writer.undo.isOpen()) return true;
    std::string title = kUndoPrefix;
    if (writer.descriptors.size() == 1) {
        const std::string& own = writer.descriptors.front()->title;
        title += own.empty() ? kNoTitle : own;
    } else {
        title += kSeveralTitle;
    }
    return writer.undo.begin(writer.host->api<fx::UndoAPI>(), title);
}

// What the host now holds for the batch and the companions it may have moved, as
// the writer's values the next batch and the checks compare with.
void QXViewerParameterBridge::State::recordWrittenValues(fx::ParameterRetrievalAPI_v6* retrieval,
                                                         const std::vector<double>& next, bool colorChange,
                                                         bool monoChange) {
    const ns::Time& time = writer.time;
    const std::uint32_t configuredPID = qx::QXParameterIDForKey("cmConfigured");
    for (std::size_t i = 0; i < next.size(); ++i) {
        double read = next[i];
        if (!retrieval || !retrieval->getFloatValue(&read, writer.descriptors[i]->pid, time)) {
            // Assigned again because a refused read may have changed `read`. The value sent is
            // then the best knowledge of what the host holds.
            read = next[i];
        }
        writer.lastValues[writer.descriptors[i]->key] = ns::Value(read);
    }
    if (colorChange || monoChange) {
        // Rebuilt from scratch after each such batch. After a batch that moved just the monochrome
        // mix, the marker alone is kept and the bypass flags of an earlier colour batch are no
        // longer checked.
        writer.companions.clear();
        auto keep = [&](std::uint32_t pid) {
            double read = 0;
            // A companion that cannot be read is left out; keeping it would make every later check
            // fail.
            if (retrieval && retrieval->getFloatValue(&read, pid, time) && std::isfinite(read)) {
                writer.companions[pid] = read;
            }
        };
        keep(configuredPID);
        if (colorChange) {
            for (const QXDescriptor* flag : qx::QXPrimaryBypassDescriptors()) keep(flag->pid);
        }
    }
}

void QXViewerParameterBridge::State::startSpider(std::uint64_t gesture, const ns::Value& mesh) {
    // beginSpider queues this after openWriter. If the begin was refused, the writer's gesture
    // number does not match and nothing is started.
    if (writer.gesture != gesture || writer.type != "spider") return;
    // Set before the check, so that writerValueMatches also compares the host's mesh with the one
    // the gesture began from.
    writer.spider = true;
    writer.lastMesh = mesh;
    if (!writerStillValid()) closeWriter();
}

void QXViewerParameterBridge::State::writeSpider(std::uint64_t gesture, const ns::Value& mesh) {
    if (writer.gesture == 0 || writer.gesture != gesture || !writer.spider) return;
    if (!writerStillValid()) return closeWriter();
    // An unchanged mesh returns before the undo group is opened, but after the validity check, so
    // a stale writer is closed all the same.
    if (mesh == writer.lastMesh) return;
    fx::APIManager* target = writer.target();
    auto* action = target->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return closeWriter();
    bool written = false;
    {
        ActionScope scope(action, this);
        // Frame and values are checked again because the action of the check above has ended, and
        // the host may have moved on before this one began.
        const ns::Time now = action->currentTime();
        if (!now.isNumeric() || !(QXHostDisplayedFrameTime(writer.host, now) == writer.time) ||
            !writerValueMatches()) {
            // Leave the action before the undo group ends.
        } else {
            if (!writer.undo.begin(writer.host->api<fx::UndoAPI>(), kSpiderTitle)) return;
            // The whole asset state is read and written back with just the mesh replaced, which
            // carries its other assets along. The untouched copy is what goes back if the write is
            // refused.
            const QXAssetState old = QXReadAssets(target, writer.time);
            QXAssetState changed = old;
            changed.setSpiderMesh(mesh);
            written = QXWriteAssets(target, changed, writer.time);
            if (!written) QXWriteAssets(target, old, writer.time);
        }
    }
    if (!written) return closeWriter();
    bool same = false;
    {
        // The mesh is read back in a new action. If the host holds anything else, the next check
        // against lastMesh would fail, so the writer is closed at once.
        ActionScope scope(action, this);
        same = assetMesh(target, writer.time) == mesh;
    }
    if (!same) return closeWriter();
    writer.lastMesh = mesh;
    // Posted after the action has ended, and under the effect's host even when the mesh belongs to
    // a layer.
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, writer.host);
}

// Puts the finished curve into the snapshot. finishGesture calls it before raising `completed`, so
// a reader that sees the gesture as no longer pending does not find the curve from before the
// drag.
void QXViewerParameterBridge::State::refreshSavedCurve() {
    if (writer.gesture == 0 || writer.type != "curve") return;
    fx::APIManager* target = writer.target();
    auto* action = target->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return;
    std::vector<std::pair<const QXDescriptor*, double>> read;
    ns::Value document;
    {
        ActionScope scope(action, this);
        const ns::Time now = action->currentTime();
        if (!now.isNumeric() || !(QXHostDisplayedFrameTime(writer.host, now) == writer.time)) return;
        if (writer.layer) {
            document = QXReadTools(writer.host, writer.time).document();
            if (!document.isDictionary()) return;
        } else {
            auto* retrieval = target->api<fx::ParameterRetrievalAPI_v6>();
            if (!retrieval) return;
            for (const QXDescriptor* descriptor : writer.descriptors) {
                double value = 0;
                // One unreadable value abandons the refresh, so the snapshot is not left with a
                // mix of old and new curve values.
                if (!retrieval->getFloatValue(&value, descriptor->pid, writer.time) || !std::isfinite(value)) return;
                read.emplace_back(descriptor, value);
            }
        }
    }
    // The host has been read and its action ended by now, so the lock is held just while the
    // snapshot is patched.
    std::lock_guard<std::mutex> hold(lock);
    // The snapshot may meanwhile have been dropped or belong to another frame; this curve must not
    // be written into it then.
    if (invalidated || !snapshot.isDictionary() || !(snapshotTime == writer.time) ||
        snapshotTime.epoch != writer.time.epoch) {
        return;
    }
    ns::Dictionary copy = snapshot.mutableDictionary();
    if (writer.layer) {
        copy["document"] = document;
        lastDocument = ns::Value();
    } else {
        ns::Bytes uniforms = copy["uniforms"].bytes();
        for (const auto& [descriptor, value] : read) {
            // A slot is a four-byte float, and one that does not fit is skipped. In a buffer of 16
            // bytes, offset 12 is written (12 + 4 = 16), while offset 16 is not.
            if (!descriptor->hasSlot() || static_cast<std::size_t>(descriptor->offset) + 4 > uniforms.size()) continue;
            const float slot = static_cast<float>(value);
            std::memcpy(uniforms.data() + descriptor->offset, &slot, sizeof slot);
        }
        copy["uniforms"] = ns::Value::data(std::move(uniforms));
    }
    snapshot = ns::Value(std::move(copy));
}

void QXViewerParameterBridge::State::finishGesture(std::uint64_t gesture, bool refreshingCurve) {
    // The begin may have been refused, or a newer gesture may own the writer. The writer is then
    // left alone, but the gesture still counts as completed below.
    if (writer.gesture != 0 && writer.gesture == gesture) {
        if (refreshingCurve) refreshSavedCurve();
        closeWriter();
    }
    std::lock_guard<std::mutex> hold(lock);
    // The maximum keeps the counter from going back. If gestures 4 and 5 begin and just 5 is
    // ended, `completed` becomes 5 and 4 is no longer pending either.
    completed = std::max(completed, gesture);
}

void QXViewerParameterBridge::State::scheduleValidation() {
    // A weak reference, so a queued check does not keep the state alive after the bridge is gone.
    std::weak_ptr<State> weak = weak_from_this();
    ns::mainQueue().async([weak] {
        const std::shared_ptr<State> state = weak.lock();
        if (!state) return;
        {
            std::lock_guard<std::mutex> hold(state->lock);
            // Cleared before the check runs, so that a publication arriving during it can ask for
            // another.
            state->validationScheduled = false;
        }
        if (state->writer.gesture != 0 && !state->writerStillValid()) state->closeWriter();
    });
}

void QXViewerParameterBridge::State::postRequest(const char* name, ns::Value userInfo) {
    if (!liveManager()) return;
    std::weak_ptr<State> weak = weak_from_this();
    // The manager is looked up again on delivery, since the bridge may be invalidated while the
    // post waits. `name` is captured as a bare pointer, so it must outlive the queued block: pass
    // a constant.
    ns::mainQueue().async([weak, name, userInfo = std::move(userInfo)] {
        const std::shared_ptr<State> state = weak.lock();
        fx::APIManager* host = state ? state->liveManager() : nullptr;
        if (host) ns::NotificationCenter::defaultCenter().post(name, host, userInfo);
    });
}

// Validates everything on the calling thread and queues the opening. 0 means refused; any other
// number means queued, and openWriter may still turn it down, after which the gesture's changes
// have no effect.
std::uint64_t QXViewerParameterBridge::beginParameters(const std::vector<const QXDescriptor*>& targets,
                                                       const std::string& node, const ns::Value& values,
                                                       const ns::Time& time) {
    if (targets.empty() || targets.size() > QXDescriptors().size() || !values.isDictionary() ||
        values.count() != targets.size() || node.empty() || !time.isNumeric()) {
        return 0;
    }
    std::set<std::string> keys;
    std::set<std::uint32_t> pids;
    std::vector<const QXDescriptor*> canonical;
    ns::Dictionary previous;
    for (const QXDescriptor* target : targets) {
        const QXDescriptor* descriptor = QXViewerCanonicalDescriptor(target);
        if (!descriptor) return 0;
        const ns::Value& value = values[descriptor->key];
        double sanitised = 0;
        if (!value.isNumber() || !QXViewerSanitizeValue(descriptor, value.doubleValue(), &sanitised)) return 0;
        // Duplicates are refused. writeValues relies on distinct keys when it compares the batch's
        // size with the number of descriptors.
        if (!keys.insert(descriptor->key).second || !pids.insert(descriptor->pid).second) return 0;
        // The sanitised begin value is what the host must hold. A begin value of 1.7 for a range
        // of 0 to 1 is therefore compared as 1.
        previous[descriptor->key] = ns::Value(sanitised);
        canonical.push_back(descriptor);
    }
    std::uint64_t gesture = 0;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated) return 0;
        // Incremented before use, so the first gesture is 1 and 0 stays free for "no gesture".
        // From here on, changes are addressed to this newest gesture.
        gesture = ++m_state->sequence;
        m_state->requested = gesture;
    }
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async(
        [state, gesture, canonical = std::move(canonical), node, previous = std::move(previous), time]() mutable {
            state->openWriter(gesture, std::move(canonical), std::move(node), std::move(previous), time);
        });
    return gesture;
}

std::uint64_t QXViewerParameterBridge::beginParameter(const QXDescriptor* target, const std::string& node, double value,
                                                      const ns::Time& time) {
    if (!target) return 0;
    return beginParameters({target}, node, ns::Value(ns::Dictionary{{target->key, ns::Value(value)}}), time);
}

std::uint64_t QXViewerParameterBridge::beginSpider(const ns::Value& mesh, const std::string& node, double enabled,
                                                   const ns::Time& time) {
    // An empty mesh is accepted as a starting point, for a node that has none yet. changeSpider
    // refuses it, so a drag cannot write an empty mesh.
    const ns::Value checked = checkedMesh(mesh, true);
    if (checked.isNil()) return 0;
    // The gesture rides on an ordinary one for spiderEnabled, which gives it the same node, frame
    // and value checks. startSpider then adds the mesh to that writer.
    const std::uint64_t gesture = beginParameter(QXDescriptorForKey("spiderEnabled"), node, enabled, time);
    if (gesture == 0) return 0;
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async([state, gesture, checked] { state->startSpider(gesture, checked); });
    return gesture;
}

void QXViewerParameterBridge::changeSpider(const ns::Value& mesh) {
    const ns::Value checked = checkedMesh(mesh, false);
    if (checked.isNil()) return;
    std::uint64_t gesture = 0;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated || m_state->requested == 0) return;
        gesture = m_state->requested;
    }
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async([state, gesture, checked] { state->writeSpider(gesture, checked); });
}

void QXViewerParameterBridge::changeValue(double value) {
    if (!std::isfinite(value)) return;
    std::uint64_t gesture = 0;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated || m_state->requested == 0) return;
        gesture = m_state->requested;
    }
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async([state, gesture, value] {
        // The parameter's key is known just to the writer, on the main queue, so the one-value
        // batch is built here. A gesture over several parameters ignores the call.
        if (state->writer.gesture != gesture || state->writer.descriptors.size() != 1) return;
        state->writeValues(gesture, ns::Dictionary{{state->writer.descriptors.front()->key, ns::Value(value)}});
    });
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
        // The number is taken at the time of the call, so a batch still waiting when a new gesture
        // begins is not written into that one.
        gesture = m_state->requested;
    }
    std::shared_ptr<State> state = m_state;
    ns::mainQueue().async([state, gesture, values] { state->writeValues(gesture, values.dictionary()); });
}

namespace {

// Reads and clears in one hold of the lock, so a second end gets 0 and later changes are dropped.
// Changes already queued carry their own number and still run before the finish queued after them.
std::uint64_t takeRequested(QXViewerParameterBridge::State& state) {
    std::lock_guard<std::mutex> hold(state.lock);
    const std::uint64_t gesture = state.requested;
    state.requested = 0;
    return gesture;
}

}  // namespace

std::uint64_t QXViewerParameterBridge::endGesture() {
    const std::uint64_t gesture = takeRequested(*m_state);
    if (gesture == 0) return 0;
    ns::mainQueue().async([state = m_state, gesture] { state->finishGesture(gesture, false); });
    return gesture;
}

std::uint64_t QXViewerParameterBridge::endCurveGesture() {
    const std::uint64_t gesture = takeRequested(*m_state);
    if (gesture == 0) return 0;
    ns::mainQueue().async([state = m_state, gesture] { state->finishGesture(gesture, true); });
    return gesture;
}

bool QXViewerParameterBridge::gesturePending(std::uint64_t gesture) const {
    std::lock_guard<std::mutex> hold(m_state->lock);
    // Gesture 0 is never pending, and invalidation ends the wait for all others, so a caller does
    // not wait for a finish that cannot matter any more.
    return !m_state->invalidated && gesture > m_state->completed;
}

ns::Value QXViewerParameterBridge::canvasHistogramAtTime(const ns::Time& time) const {
    QXRenderer* renderer = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        if (m_state->invalidated) return ns::Value();
        // The pointer is copied under the lock and used after its release, so that the renderer's
        // work does not hold up other users of the lock.
        renderer = m_state->renderer;
    }
    return renderer ? renderer->canvasHistogramAtTime(time) : ns::Value();
}

void QXViewerParameterBridge::requestWhiteBalanceAtTime(const ns::Time& time) {
    if (!time.isNumeric()) return;
    m_state->postRequest(QXViewerWhiteBalanceRequested, ns::Value(ns::Dictionary{{"time", time.dictionary()}}));
}

void QXViewerParameterBridge::requestTool(const std::string& type) {
    // An unknown type is dropped here, so observers receive just types that QXIsToolType accepts.
    if (!QXIsToolType(type)) return;
    m_state->postRequest(QXViewerToolRequested, ns::Value(ns::Dictionary{{"type", ns::Value(type)}}));
}

void QXViewerParameterBridge::requestMask(int kind) {
    // Kinds 0, 1 and 2 are passed on with the "masks" page; any other number posts nothing.
    if (kind < 0 || kind > 2) return;
    m_state->postRequest(QXColorWorkspaceRequested,
                         ns::Value(ns::Dictionary{{"page", ns::Value("masks")}, {"maskKind", ns::Value(kind)}}));
}
