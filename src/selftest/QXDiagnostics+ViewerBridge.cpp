// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the viewer parameter bridge, driven the way the viewer's
// panels drive it against an in-memory host: gestures of one parameter (snapshots
// bound to their frame, one undo group per drag, nothing written for a no-op, a
// bad value, a stale begin, a missing node or a foreign parameter, and every way a
// gesture is stopped), batches of several parameters (all or nothing, one host
// action per batch, roll-back of a refused second write), and the frame the host
// shows when its clock stands on the exclusive end of the clip.
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "fxplug/testing/QXViewerBatchActionProbe.h"
#include "selftest/QXDiagnosticRun.h"
#include "plugin/QXViewerParameterBridge.h"

namespace qx::diagnostics {

namespace {

using fx::testing::QXDiagnosticManager;
using ns::Time;

// Linear search for the first descriptor with this key, or nullptr when there is none. The pointer
// refers into the container that QXDescriptors() yields, so that container must outlive the
// checks.
const QXDescriptor* first(const char* key) {
    for (const QXDescriptor& d : QXDescriptors()) {
        if (d.key == key) return &d;
    }
    return nullptr;
}

// A null descriptor and a failed host read both come back as NaN. NaN is unequal to every number,
// so a check using == or close then fails instead of passing on a leftover value.
double valueOf(QXDiagnosticManager& host, const QXDescriptor* d, const Time& time = Time::zero()) {
    double value = std::numeric_limits<double>::quiet_NaN();
    if (!d || !host.getFloatValue(&value, d->pid, time)) return std::numeric_limits<double>::quiet_NaN();
    return value;
}

// The tolerance is absolute and strict, and a NaN on either side gives false. The outcome is noted
// whether or not it held, so each pass of a polling loop that calls this adds a note too.
bool close(double value, double x) {
    const bool held = std::fabs(value - x) < 1e-6;
    noteComparison("close", held, {{"actual", ns::Value(value)}, {"expected", ns::Value(x)}, {"below", ns::Value(1e-6)}});
    return held;
}

// Looks the id up directly in the host's value map, under the host's lock, so it needs no
// descriptor and no time. An id without an entry gives NaN.
double stored(QXDiagnosticManager& host, fx::ParameterID pid) {
    std::lock_guard<std::recursive_mutex> hold(host.lock);
    const auto found = host.values.find(pid);
    return found == host.values.end() ? std::numeric_limits<double>::quiet_NaN() : found->second;
}

// Counts of undo groups opened and closed, copied together under one lock so that the two numbers
// belong to the same moment. A group is still open when starts is ahead of ends.
struct Undo {
    std::int32_t starts = 0;
    std::int32_t ends = 0;
};

Undo undo(QXDiagnosticManager& host) {
    std::lock_guard<std::recursive_mutex> hold(host.lock);
    return {host.undoStarts, host.undoEnds};
}

// One group opened after the snapshot u, and closed.
bool oneClosedGroup(QXDiagnosticManager& host, std::int32_t u) {
    const Undo now = undo(host);
    // With u = 3 this needs starts 4 and ends 4. A refused gesture stays at 3, a drag split into
    // two groups reaches 5, and a group left open has ends behind starts; each of these fails.
    // Earlier groups must be closed as well, since the totals are compared.
    const bool held = now.starts == u + 1 && now.ends == now.starts;
    noteComparison("undoGroups", held,
                   {{"undoStarts", ns::Value(now.starts)}, {"undoEnds", ns::Value(now.ends)},
                    {"expectedStarts", ns::Value(u + 1)}});
    return held;
}

// Writes from the bridge land asynchronously, so a gesture step is followed by this pause before
// the host is read or changed from outside.
void settle() { Context::pause(0.025, 0.002); }

// Builds the dictionary of parameter key to value that the batch calls take. If a key is given
// twice, the later value stays.
ns::Value numbers(std::initializer_list<std::pair<const char*, double>> pairs) {
    ns::Dictionary d;
    for (const auto& [key, value] : pairs) d[key] = ns::Value(value);
    return ns::Value(std::move(d));
}

// Reads the document at time zero, edits a copy and writes it back.
template <typename Edit>
void editDocument(QXDiagnosticManager& host, Edit edit) {
    // The edit goes from the host and back to it without passing through the bridge, so to a
    // gesture in progress it looks like the work of another editor.
    ns::Value document = QXMutablePlist(QXReadTools(&host, Time::zero()).document());
    edit(document);
    QXWriteTools(&host, document, Time::zero());
}

// Reads the document again on each call, so the result includes what has been written up to now.
// These are the layer's own values, separate from the root parameters that valueOf reads.
ns::Value layerValues(QXDiagnosticManager& host, const std::string& id) {
    return QXToolWithID(QXReadTools(&host, Time::zero()).document(), id)["values"];
}

// One host and one bridge serve all the steps, and each step starts from what the last one left.
// The root exposure goes 0, 0.4, 0.8, its maximum, 2.1, 2.2, 2.3, 2.4, 2.5, so moving or removing
// a step changes the begin values that later steps need.
void singleParameterChecks(Context& context) {
    QXDiagnosticManager m;
    const bool created = QXCreateParameters(&m, nullptr);
    // The bridge reaches the host through this probe, whose time member is the playhead. The
    // checks themselves read and write m directly, which is how they play the other editor.
    fx::testing::QXToolCanvasProbe p(&m);
    auto bridge = std::make_unique<QXViewerParameterBridge>(&p);
    const QXDescriptor* e = first("exposure");
    const QXDescriptor* gh = first("filmGrainHold");
    const QXDescriptor* ce = first("cmexposure");
    const QXDescriptor* pm = first("primaryMasterEnabled");
    const QXDescriptor* dm = first("filmDensityMode");
    const QXDescriptor* bx = first("cmbypassExposure");
    // Part of each verdict below, so a missing descriptor or a failed creation is recorded as
    // failed checks.
    const bool ready = created && e && gh && ce && pm && dm && bx;
    const Time zero = Time::zero();
    const Time next = Time::make(1, 24);
    auto E = [&] { return valueOf(m, e); };

    // 1. The snapshot is a private copy bound to its frame.
    {
        QXUniforms record;
        QXReadUniforms(&p, zero, &record);
        ns::Value dc = QXMutablePlist(QXReadTools(&m, zero).document());
        bridge->publishUniforms(&record, dc, zero);
        const ns::Value s = bridge->snapshotAtTime(zero);
        // The caller's document is altered after publication. The snapshot must still show no
        // removed base, or it would be sharing state with the caller.
        ns::Dictionary changed = dc.mutableDictionary();
        changed["removedBase"] = ns::Value(ns::Array{ns::Value("base")});
        dc = ns::Value(std::move(changed));
        const ns::Value removed = s["document"]["removedBase"];
        {
            Comparisons compared;
            // The snapshot has to carry a whole QXUniforms record, byte for byte in size, and
            // asking for a frame other than the published one has to give nil.
            const bool held = compared.holds("ready", ready) &&
                              compared.same("s['uniforms'].bytes().size() == sizeof(QXUniforms)",
                                            s["uniforms"].bytes().size(), sizeof(QXUniforms)) &&
                              compared.holds("(!removed.isArray() || removed.array().empty())",
                                             (!removed.isArray() || removed.array().empty())) &&
                              compared.holds("bridge->snapshotAtTime(next).isNil()",
                                             bridge->snapshotAtTime(next).isNil());
            context.record("viewer-bridge-published-snapshot-is-immutable-and-frame-bound", held, compared.details());
        }
    }

    // 2, 3. A drag writes while the mouse is down, in one group closed once.
    std::int32_t u = undo(m).starts;
    // The begin value states what the caller believes is stored. It has to match the host, here 0,
    // or the gesture is refused as in check 9.
    bridge->beginParameter(e, "base:base", 0, zero);
    bridge->changeValue(0.4);
    // Polls for up to about half a second, some 20 passes of 0.025, and stops as soon as 0.4 has
    // arrived.
    for (double waited = 0; waited < 0.5 && !close(E(), 0.4); waited += 0.025) settle();
    Undo now = undo(m);
    // endGesture has not been called yet, so the group must be open: one more start than the
    // baseline and no new end.
    context.record("viewer-bridge-drag-writes-before-mouse-up-asynchronously",
                   ready && close(E(), 0.4) && now.starts == u + 1 && now.ends == u,
                   {{"exposure", ns::Value(E())}, {"undoStarts", ns::Value(now.starts - u)}});
    bridge->changeValue(0.8);
    bridge->endGesture();
    // The repeated end must have no effect; a second close would put ends at u + 2 and fail the
    // verdict below.
    bridge->endGesture();
    settle();
    now = undo(m);
    context.record("viewer-bridge-continuous-drag-closes-one-host-undo-group",
                   ready && close(E(), 0.8) && now.starts == u + 1 && now.ends == u + 1);

    // 4. A no-op, 5. non-finite values, 6. clamping.
    const std::int32_t t = undo(m).starts;
    bridge->beginParameter(e, "base:base", 0.8, zero);
    bridge->changeValue(0.8);
    bridge->endGesture();
    settle();
    now = undo(m);
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.same("now.starts == t", now.starts, t) &&
                          compared.same("now.ends == t", now.ends, t);
        context.record("viewer-bridge-no-op-gesture-does-not-create-an-undo", held, compared.details());
    }
    bridge->beginParameter(e, "base:base", 0.8, zero);
    bridge->changeValue(std::numeric_limits<double>::quiet_NaN());
    // NaN and infinity are sent in one gesture, and after both the exposure must still be 0.8 with
    // no undo group opened.
    bridge->changeValue(std::numeric_limits<double>::infinity());
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-nonfinite-values-are-rejected", ready && close(E(), 0.8) && undo(m).starts == t);
    bridge->beginParameter(e, "base:base", 0.8, zero);
    // Far outside the range on purpose. The result is compared with == because clamping gives the
    // limit itself, not a value near it.
    bridge->changeValue(1000);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-values-are-clamped-to-the-existing-parameter-domain", ready && E() == e->max,
                   {{"exposure", ns::Value(E())}});

    // 7. Another editor's write wins and closes the group.
    u = undo(m).starts;
    bridge->beginParameter(e, "base:base", E(), zero);
    bridge->changeValue(1.1);
    // The 1.1 must reach the host before the outside edit. The bridge then finds 2.1 where it last
    // wrote 1.1, and that mismatch is what has to stop the drag.
    settle();
    m.setFloatValue(2.1, e->pid, zero);
    bridge->changeValue(1.3);
    // By now the conflict should have closed the group, so this late end must not close it again.
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-external-parameter-edit-wins-and-closes-the-group",
                   ready && close(E(), 2.1) && oneClosedGroup(m, u), {{"exposure", ns::Value(E())}});

    // 8. A move of the playhead: nothing reaches the new frame.
    u = undo(m).starts;
    bridge->beginParameter(e, "base:base", E(), zero);
    bridge->changeValue(2.2);
    settle();
    // Only the clock moves; the stored exposure stays at 2.2. The 2.8 that follows belongs to a
    // gesture begun at time zero and has to be dropped.
    p.time = next;
    bridge->changeValue(2.8);
    bridge->endGesture();
    settle();
    // The clock goes back because the gestures that follow begin at time zero.
    p.time = zero;
    context.record("viewer-bridge-playhead-change-does-not-write-to-a-new-frame",
                   ready && close(E(), 2.2) && oneClosedGroup(m, u));

    // 9. A stale begin value.
    u = undo(m).starts;
    // The host holds 2.2, so a begin value of 0 is out of date. The sample 1.2 must be dropped and
    // no group opened.
    bridge->beginParameter(e, "base:base", 0, zero);
    bridge->changeValue(1.2);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-stale-snapshot-cannot-overwrite-current-values",
                   ready && close(E(), 2.2) && undo(m).starts == u);

    // 10, 11. Popups: snapped onto an allowed value, or refused.
    bridge->beginParameter(gh, "base:film", 1, zero);
    // 3.4 has to be stored as exactly 3, the nearest choice, hence the == in the verdict.
    bridge->changeValue(3.4);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-popup-writes-an-existing-discrete-value", ready && valueOf(m, gh) == 3,
                   {{"value", ns::Value(valueOf(m, gh))}});
    u = undo(m).starts;
    bridge->beginParameter(dm, "base:film", 2, zero);
    // Unlike 3.4 above, 0 is not moved to a neighbouring choice: the popup must keep its 2 and no
    // undo group may appear.
    bridge->changeValue(0);
    bridge->endGesture();
    settle();
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.same("valueOf(m, dm) == 2", valueOf(m, dm), 2) &&
                          compared.same("undo(m).starts == u", undo(m).starts, u);
        context.record("viewer-bridge-popup-values-outside-the-enumeration-are-rejected", held, compared.details());
    }

    // 12-14. The primary master and the colour-management companions.
    bridge->beginParameter(pm, "base:primary", valueOf(m, pm), zero);
    // Leaves the primary master at 0 for the next step, which needs it off to show that another
    // primary edit does not turn it on again.
    bridge->changeValue(0);
    bridge->endGesture();
    settle();
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.same("valueOf(m, pm) == 0", valueOf(m, pm), 0);
        context.record("viewer-bridge-primary-master-eye-is-not-reactivated-by-the-bridge", held, compared.details());
    }
    bridge->beginParameter(ce, "base:primary", 0, zero);
    bridge->changeValue(0.3);
    bridge->endGesture();
    settle();
    // The edit of cmexposure has a companion effect: parameter 2236, reported as cmConfigured,
    // must become 1, while the primary master keeps its 0.
    context.record("viewer-bridge-primary-edit-preserves-master-bypass-and-configures-cst",
                   ready && close(valueOf(m, ce), 0.3) && valueOf(m, pm) == 0 && stored(m, 2236) == 1,
                   {{"cmexposure", ns::Value(valueOf(m, ce))}, {"cmConfigured", ns::Value(stored(m, 2236))}});
    u = undo(m).starts;
    bridge->beginParameter(ce, "base:primary", 0.3, zero);
    bridge->changeValue(0.4);
    settle();
    // The outside edit touches the bypass, not the dragged parameter, which still holds the
    // bridge's own 0.4. The drag must stop all the same, leaving 0.4 and a bypass of 1 rather than
    // writing 0.6 and clearing it.
    m.setFloatValue(1, bx->pid, zero);
    bridge->changeValue(0.6);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-external-primary-bypass-is-not-cleared-by-a-later-drag",
                   ready && close(valueOf(m, ce), 0.4) && valueOf(m, bx) == 1 && oneClosedGroup(m, u));

    // 15. A publication of another frame closes an abandoned gesture.
    u = undo(m).starts;
    bridge->beginParameter(e, "base:base", E(), zero);
    bridge->changeValue(2.3);
    settle();
    // No further sample and no end is sent before the verdict, so publishing a snapshot for the
    // new frame is the one event that can close the group.
    p.time = next;
    {
        QXUniforms record;
        QXReadUniforms(&p, next, &record);
        bridge->publishUniforms(&record, QXReadTools(&m, next).document(), next);
    }
    settle();
    context.record("viewer-bridge-new-frame-publication-closes-an-abandoned-gesture",
                   ready && close(E(), 2.3) && oneClosedGroup(m, u));
    // The late mouse-up of the abandoned gesture arrives while the clock still stands on the new
    // frame.
    bridge->endGesture();
    settle();
    p.time = zero;

    // 16. A missing node and a module the parameter does not belong to.
    u = undo(m).starts;
    // Both gestures pass the current exposure as begin value, so a stale value cannot be the
    // reason for refusal. What is wrong is the target: first an unknown node, then a node of
    // another module.
    bridge->beginParameter(e, "missing-layer", E(), zero);
    bridge->changeValue(4);
    bridge->endGesture();
    bridge->beginParameter(e, "base:hsl", E(), zero);
    bridge->changeValue(4);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-invalid-node-and-wrong-module-descriptors-do-not-write",
                   ready && close(E(), 2.3) && undo(m).starts == u);

    // 17, 18. A tool layer: its own values only; not recreated once removed.
    std::string layer;
    // The lambda hands the new layer's id out through the capture. An id left empty fails the
    // verdict below.
    editDocument(m, [&](ns::Value& document) { layer = QXInsertTool(document, "base", "base:base")["id"].string(); });
    const double r = E();
    // The begin value 0 is the layer's own exposure, not the root's 2.3, so the comparison with
    // stored values must be made inside the layer.
    bridge->beginParameter(e, layer, 0, zero);
    bridge->changeValue(0.65);
    bridge->endGesture();
    settle();
    // The root is compared with == because it must not be written at all, not even with a nearly
    // equal value.
    context.record("viewer-bridge-independent-layer-keeps-root-and-other-layers-isolated",
                   ready && !layer.empty() && close(layerValues(m, layer)["exposure"].doubleValue(), 0.65) && E() == r,
                   {{"layer", ns::Value(layer)}, {"layerExposure", layerValues(m, layer)["exposure"]}});
    u = undo(m).starts;
    bridge->beginParameter(e, layer, 0.65, zero);
    bridge->changeValue(0.75);
    settle();
    // The layer goes away after 0.75 has landed and while the group is open. The later 0.9 must
    // neither bring it back nor fall through to the root exposure, and the group must still be
    // closed.
    editDocument(m, [&](ns::Value& document) { QXRemoveTool(document, layer); });
    bridge->changeValue(0.9);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-deleted-layer-is-not-recreated-by-a-pending-drag",
                   ready && !QXToolWithID(QXReadTools(&m, zero).document(), layer).isDictionary() &&
                       oneClosedGroup(m, u) && E() == r);

    // 19. A removed base tool.
    u = undo(m).starts;
    bridge->beginParameter(e, "base:base", r, zero);
    bridge->changeValue(2.4);
    settle();
    // Removal marks the tool in the document and is expected to leave its parameter value alone,
    // so the exposure must read 2.4, the last sample before the removal.
    editDocument(m, [](ns::Value& document) { QXSetBaseToolRemoved(document, "base", true); });
    bridge->changeValue(2.6);
    bridge->endGesture();
    settle();
    context.record("viewer-bridge-removed-base-is-not-written-after-its-removal",
                   ready && close(E(), 2.4) && oneClosedGroup(m, u));

    // 20. Tear-down closes the live group and refuses everything after.
    editDocument(m, [](ns::Value& document) { QXSetBaseToolRemoved(document, "base", false); });
    u = undo(m).starts;
    bridge->beginParameter(e, "base:base", E(), zero);
    bridge->changeValue(2.5);
    settle();
    // Called in mid-drag without endGesture, so invalidate itself has to close the group. The 3
    // sent afterwards must not reach the host.
    bridge->invalidate();
    bridge->changeValue(3);
    settle();
    context.record("viewer-bridge-teardown-closes-a-live-undo-and-rejects-further-writes",
                   ready && close(E(), 2.5) && oneClosedGroup(m, u) && bridge->snapshotAtTime(zero).isNil());
    bridge.reset();
}

// The curve steps also build on each other. The root pair x, y goes -1, 0; then 0.3, 20; 0.4, 30;
// 0.5, 35; and after an outside edit 0.5, 45, where it stays for the rest of this host's life.
void batchChecks(Context& context) {
    QXDiagnosticManager m2;
    const bool created = QXCreateParameters(&m2, nullptr);
    fx::testing::QXViewerBatchActionProbe q(&m2);
    auto b2 = std::make_unique<QXViewerParameterBridge>(&q);
    const QXDescriptor* x = first("masterX0");
    const QXDescriptor* y = first("curveY0");
    const QXDescriptor* ex = first("exposure");
    const QXDescriptor* a = first("cmbalanceAngle");
    const QXDescriptor* s = first("cmbalanceStrength");
    const bool ready = created && x && y && ex && a && s;
    // Names the two parameters whose joint commits the probe collects in committedPairs, x first
    // and y second.
    if (ready) q.pairIDs = {x->pid, y->pid};
    const Time zero = Time::zero();
    const std::int32_t a0 = undo(m2).starts;
    auto X = [&] { return valueOf(m2, x); };
    auto Y = [&] { return valueOf(m2, y); };
    // Copies the list under the probe's lock, because the bridge's writes can arrive while a check
    // is looking at it.
    auto pairs = [&] {
        std::lock_guard<std::recursive_mutex> hold(q.lock);
        return q.committedPairs;
    };
    auto insideActions = [&] {
        std::lock_guard<std::recursive_mutex> hold(q.lock);
        return q.allWritesInsideAction;
    };
    auto begin = [&](const ns::Value& values) { b2->beginParameters({x, y}, "base:curve", values, zero); };

    // 1. A begin only reads.
    begin(numbers({{"masterX0", -1}, {"curveY0", 0}}));
    settle();
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.same("X() == -1", X(), -1) &&
                          compared.same("Y() == 0", Y(), 0) &&
                          compared.same("undo(m2).starts == a0", undo(m2).starts, a0) &&
                          compared.holds("pairs().empty()", pairs().empty());
        context.record("viewer-bridge-batch-begin-only-reads-and-preserves-unused-curve-slot", held,
                       compared.details());
    }

    // 2, 3. Both axes in one action, live, in one group.
    b2->changeValues(numbers({{"masterX0", 0.3}, {"curveY0", 20}}));
    settle();
    std::vector<std::vector<double>> committed = pairs();
    Undo now = undo(m2);
    // A single recorded pair of 0.3 and 20 shows that both axes went in together. The group is
    // still open because the drag has not ended.
    context.record("viewer-bridge-curve-xy-are-live-in-one-host-action-before-mouse-up",
                   ready && close(X(), 0.3) && Y() == 20 && committed.size() == 1 && committed[0].size() == 2 &&
                       close(committed[0][0], 0.3) && committed[0][1] == 20 && insideActions() &&
                       now.starts == a0 + 1 && now.ends == a0,
                   {{"committed", ns::Value(static_cast<long long>(committed.size()))}});
    // A second pair is committed but no second group is opened, so the pair count becomes 2 while
    // starts stays at a0 + 1.
    b2->changeValues(numbers({{"masterX0", 0.4}, {"curveY0", 30}}));
    b2->endGesture();
    settle();
    now = undo(m2);
    context.record("viewer-bridge-batch-continuous-xy-drag-uses-one-undo",
                   ready && close(X(), 0.4) && Y() == 30 && pairs().size() == 2 && now.starts == a0 + 1 &&
                       now.ends == a0 + 1);

    // 4. Incomplete, non-finite and foreign samples drop the whole batch.
    std::int32_t u = undo(m2).starts;
    const std::size_t k = pairs().size();
    begin(numbers({{"masterX0", 0.4}, {"curveY0", 30}}));
    // Each of the three samples carries a valid x of 0.5 next to one defect: y absent, y not a
    // number, or a foreign key in its place. A partial write would therefore show up as x = 0.5
    // instead of 0.4.
    b2->changeValues(numbers({{"masterX0", 0.5}}));
    b2->changeValues(numbers({{"masterX0", 0.5}, {"curveY0", std::numeric_limits<double>::quiet_NaN()}}));
    b2->changeValues(numbers({{"masterX0", 0.5}, {"wrong-key", 40}}));
    b2->endGesture();
    settle();
    context.record("viewer-bridge-incomplete-nonfinite-and-foreign-key-samples-reject-the-entire-batch",
                   ready && close(X(), 0.4) && Y() == 30 && pairs().size() == k && undo(m2).starts == u);

    // 5. A no-op batch.
    begin(numbers({{"masterX0", 0.4}, {"curveY0", 30}}));
    b2->changeValues(numbers({{"masterX0", 0.4}, {"curveY0", 30}}));
    b2->endGesture();
    settle();
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.same("undo(m2).starts == u", undo(m2).starts, u) &&
                          compared.same("pairs().size() == k", pairs().size(), k);
        context.record("viewer-bridge-batch-no-op-does-not-create-an-undo", held, compared.details());
    }

    // 6. Another editor's y stops both axes.
    begin(numbers({{"masterX0", 0.4}, {"curveY0", 30}}));
    b2->changeValues(numbers({{"masterX0", 0.5}, {"curveY0", 35}}));
    settle();
    m2.setFloatValue(45, y->pid, zero);
    // Counted after 0.5, 35 has landed, so an unchanged count proves that 0.6, 40 was not
    // committed. x has no conflict of its own but must stay at 0.5 because y was changed to 45.
    // The baseline u still holds, as checks 4 and 5 opened no group.
    const std::size_t k2 = pairs().size();
    b2->changeValues(numbers({{"masterX0", 0.6}, {"curveY0", 40}}));
    b2->endGesture();
    settle();
    context.record("viewer-bridge-external-y-edit-stops-both-axes-of-the-graphic-gesture",
                   ready && close(X(), 0.5) && Y() == 45 && pairs().size() == k2 && oneClosedGroup(m2, u));

    // 7. One stale begin value, 8. two modules in one gesture.
    const std::int32_t u2 = undo(m2).starts;
    // Only x is stale, 0.4 against a stored 0.5; y = 45 is correct. One wrong begin value must be
    // enough to refuse both.
    begin(numbers({{"masterX0", 0.4}, {"curveY0", 45}}));
    b2->changeValues(numbers({{"masterX0", 0.8}, {"curveY0", 60}}));
    b2->endGesture();
    settle();
    context.record("viewer-bridge-one-stale-original-value-rejects-the-entire-graphic-gesture",
                   ready && close(X(), 0.5) && Y() == 45 && undo(m2).starts == u2);
    // Both begin values are current, so the refusal can only come from mixing a curve parameter
    // with exposure, which belongs to another module.
    b2->beginParameters({x, ex}, "base:curve", numbers({{"masterX0", 0.5}, {"exposure", 0}}), zero);
    b2->changeValues(numbers({{"masterX0", 0.8}, {"exposure", 1}}));
    b2->endGesture();
    settle();
    context.record("viewer-bridge-mixed-module-batch-is-rejected-before-any-write",
                   ready && close(X(), 0.5) && valueOf(m2, ex) == 0 && undo(m2).starts == u2);

    // 9. A curve layer: both axes in the layer, the root untouched.
    std::string l2;
    editDocument(m2, [&](ns::Value& document) { l2 = QXInsertTool(document, "curve", "base:curve")["id"].string(); });
    // The begin values are those of the new layer, -1 and 0, while the root stands at 0.5 and 45.
    b2->beginParameters({x, y}, l2, numbers({{"masterX0", -1}, {"curveY0", 0}}), zero);
    b2->changeValues(numbers({{"masterX0", 0.2}, {"curveY0", -10}}));
    b2->endGesture();
    settle();
    const ns::Value values = layerValues(m2, l2);
    // u2 still serves as baseline: the two refused gestures opened no group, and the document edit
    // that inserted the layer must not count as one either.
    context.record("viewer-bridge-independent-curve-xy-commit-together-with-root-isolation",
                   ready && !l2.empty() && close(values["masterX0"].doubleValue(), 0.2) &&
                       values["curveY0"].doubleValue() == -10 && close(X(), 0.5) && Y() == 45 &&
                       oneClosedGroup(m2, u2),
                   {{"layer", values}});

    // 10. The one-value form.
    const std::int32_t u3 = undo(m2).starts;
    b2->beginParameter(ex, "base:base", 0, zero);
    b2->changeValue(0.25);
    b2->endGesture();
    settle();
    context.record("viewer-bridge-single-value-entry-points-remain-compatible-after-batch-extension",
                   ready && close(valueOf(m2, ex), 0.25) && oneClosedGroup(m2, u3));

    // 11. A refused second write puts the first back in the same action.
    const std::int32_t u4 = undo(m2).starts;
    if (ready) {
        std::lock_guard<std::recursive_mutex> hold(q.lock);
        // Arms the probe to refuse the next write of y. x is first changed to 0.7, then y = 50 is
        // refused, and x has to return to 0.5.
        q.rejectParameterID = y->pid;
        q.rejectNextWrite = true;
    }
    begin(numbers({{"masterX0", 0.5}, {"curveY0", 45}}));
    b2->changeValues(numbers({{"masterX0", 0.7}, {"curveY0", 50}}));
    b2->endGesture();
    settle();
    // insideActions also covers the write that restores x, so the roll-back must happen within the
    // host action. The group opened for the attempt still has to be closed.
    context.record("viewer-bridge-rejected-second-field-restores-first-field-within-the-same-action",
                   ready && close(X(), 0.5) && Y() == 45 && insideActions() && oneClosedGroup(m2, u4),
                   {{"x", ns::Value(X())}, {"y", ns::Value(Y())}});

    // 12. Another editor's colour-space configuration stops the colour wheel.
    const std::int32_t u5 = undo(m2).starts;
    b2->beginParameters({a, s}, "base:primary", numbers({{"cmbalanceAngle", 0}, {"cmbalanceStrength", 0}}), zero);
    b2->changeValues(numbers({{"cmbalanceAngle", 30}, {"cmbalanceStrength", 0.4}}));
    settle();
    // Changes the companion parameter and neither of the dragged ones. The next sample must be
    // dropped whole, leaving 30 and 0.4, and 2236 must stay at 0 instead of being configured
    // again.
    m2.setFloatValue(0, 2236, zero);
    b2->changeValues(numbers({{"cmbalanceAngle", 45}, {"cmbalanceStrength", 0.6}}));
    b2->endGesture();
    settle();
    context.record("viewer-bridge-external-cst-configuration-conflict-stops-the-whole-color-wheel",
                   ready && valueOf(m2, a) == 30 && close(valueOf(m2, s), 0.4) && stored(m2, 2236) == 0 &&
                       oneClosedGroup(m2, u5),
                   {{"angle", ns::Value(valueOf(m2, a))}, {"cmConfigured", ns::Value(stored(m2, 2236))}});
    b2->invalidate();
    settle();
    b2.reset();

    // 13, 14. The host's clock on the exclusive end of a 4 s clip at 25 fps.
    QXDiagnosticManager m3;
    const bool created3 = QXCreateParameters(&m3, nullptr);
    fx::testing::QXToolCanvasProbe r(&m3);
    // At 25 fps a 4 s clip has frames 0 to 99, so 4 s is one step past the last frame, which
    // starts at 99/25 = 3.96 s.
    r.time = Time::make(4, 1);
    r.boundaryTiming = true;
    auto b3 = std::make_unique<QXViewerParameterBridge>(&r);
    const Time last = Time::make(99, 25);
    auto pauseLonger = [] { Context::pause(0.04, 0.002); };
    // The gesture is bound to 3.96 s while the clock says 4 s. It must be accepted, and the value
    // is read back at the last frame.
    b3->beginParameters({x, y}, "base:curve", numbers({{"masterX0", -1}, {"curveY0", 0}}), last);
    b3->changeValues(numbers({{"masterX0", 0.4}, {"curveY0", 25}}));
    b3->endGesture();
    pauseLonger();
    Undo end = undo(m3);
    context.record("viewer-curve-saves-at-visible-last-frame-when-view-clock-is-exclusive-end",
                   ready && created3 && valueOf(m3, y, last) == 25 && end.starts == 1 && end.ends == 1,
                   {{"y", ns::Value(valueOf(m3, y, last))}, {"undoStarts", ns::Value(end.starts)}});
    b3->beginParameters({x, y}, "base:curve", numbers({{"masterX0", 0.4}, {"curveY0", 25}}), last);
    // Lets the begin be handled while the clock is still on the end, so that the change of time
    // comes in the middle of the gesture.
    pauseLonger();
    // 98/25 = 3.92 s is a different visible frame, not another name for the last one. The sample
    // 0.5, 35 must be dropped, and the count of starts stays at 1 from the gesture before.
    r.time = Time::make(98, 25);
    b3->changeValues(numbers({{"masterX0", 0.5}, {"curveY0", 35}}));
    b3->endGesture();
    pauseLonger();
    {
        Comparisons compared;
        const bool held = compared.holds("ready", ready) &&
                          compared.holds("created3", created3) &&
                          compared.same("valueOf(m3, y, last) == 25", valueOf(m3, y, last), 25) &&
                          compared.same("undo(m3).starts == 1", undo(m3).starts, 1);
        context.record("viewer-end-normalization-still-rejects-a-real-playhead-move", held, compared.details());
    }
    b3->invalidate();
    pauseLonger();
    b3.reset();
}

}  // namespace

// The two groups of checks share no host or bridge, so either can run without the other; only the
// order of the recorded results depends on the order here.
void QXDiagnosticsViewerBridge(Context& context) {
    singleParameterChecks(context);
    batchChecks(context);
}

}  // namespace qx::diagnostics
