// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the in-viewer tool rail and its parameter panels, driven through
// the rail's own event entry as the on-screen control forwards the host's mouse
// events, with a real viewer parameter bridge on an in-memory host: the resting
// layout and the workspace entries, the image-tool entries, the viewer curve's whole
// gesture contract, the lens overlay and level mode, layer targets across playhead
// moves and deletions, the geometry on small and letterboxed canvases, and the HSL
// and spider pages of the panel.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <set>
#include <string>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGraphicsContext.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXToolCanvasProbe.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXViewerDrivers.h"
#include "viewer/QXViewerControls.h"
#include "plugin/QXViewerParameterBridge.h"
#include "viewer/QXViewerParameterPanel.h"

namespace qx::diagnostics {

namespace {

using fx::testing::QXDiagnosticManager;
using fx::testing::QXToolCanvasProbe;
using ns::Time;

// Called between sending events and reading back host values or notifications. Checks that care
// about the state before this pause, such as the first read after the curve's release, read before
// calling it.
void settle() { Context::pause(0.04, 0.002); }

ns::Point centreOf(const ns::Rect& r) { return {r.midX(), r.midY()}; }

// A copy of the host's two undo counters. Equal counts mean every group that was opened has also
// been closed; during a held gesture the checks expect starts to be one ahead of ends.
struct Undo {
    std::int32_t starts = 0;
    std::int32_t ends = 0;
};

// The shared fixture of the rail checks: host, probe, bridge and rail.
struct RailFixture {
    // The declaration order matters: the probe holds a pointer to the host, the bridge one to the
    // probe, and the rail one to the bridge. Members are destroyed in reverse, so each object goes
    // before the one it points to.
    QXDiagnosticManager host;
    std::unique_ptr<QXToolCanvasProbe> probe;
    std::unique_ptr<QXViewerParameterBridge> bridge;
    QXViewerControls rail;
    // Result of creating the parameters. The constructor carries on either way, and the first
    // layout check reports a failure.
    bool ready = false;
    // Baselines taken at the end of the constructor: the host values and the number of undo groups
    // opened so far. Checks that must leave the grade alone compare against these, so they only
    // make sense before the first check that edits a parameter.
    std::map<fx::ParameterID, double> v0;
    std::int32_t u0 = 0;

    // The parameters must exist before the first publish reads them, and the baselines come last
    // so that whatever the setup itself does to the host is already counted in them.
    RailFixture() {
        ready = QXCreateParameters(&host, nullptr);
        probe = std::make_unique<QXToolCanvasProbe>(&host);
        bridge = std::make_unique<QXViewerParameterBridge>(probe.get());
        rail.setBridge(bridge.get());
        republish();
        v0 = values();
        u0 = undo().starts;
    }
    // A capture still held is finished while the bridge is attached, then the rail lets go of the
    // bridge, and only then is the bridge invalidated. The last overlay check has already done the
    // first two steps, so both run a second time here.
    ~RailFixture() {
        rail.finishCapture();
        rail.setBridge(nullptr);
        bridge->invalidate();
    }
    // The one clock of the fixture. Assigning probe->time therefore moves the events, reads,
    // writes and layouts of all the helpers together.
    Time now() const { return probe->time; }
    // Gives the bridge a snapshot of the current time: the uniform record and the tool document,
    // both read afresh through the probe. Without it the panels go on working from the snapshot
    // published before.
    void publish() {
        QXUniforms record;
        QXReadUniforms(probe.get(), now(), &record);
        bridge->publishUniforms(&record, QXReadTools(probe.get(), now()).document(), now());
    }
    // Lays the rail out on a 1280 by 720 canvas at scale 1. The fixed limits in the checks depend
    // on this size: 1024 is 80 percent of the width, 648 is 90 percent and 576 is 80 percent of
    // the height.
    void prepare() { rail.prepare({1280, 720}, 1, now()); }
    // Publishing comes first because the layout works from the bridge's snapshot; the other way
    // round, the areas would belong to the previous state.
    void republish() {
        publish();
        prepare();
    }
    // Copies the map while holding the host's lock, so the comparison afterwards works on a fixed
    // set of values.
    std::map<fx::ParameterID, double> values() {
        std::lock_guard<std::recursive_mutex> hold(host.lock);
        return host.values;
    }
    // Both counters are read under one lock, so the pair belongs to a single moment and starts can
    // be compared with ends.
    Undo undo() {
        std::lock_guard<std::recursive_mutex> hold(host.lock);
        return {host.undoStarts, host.undoEnds};
    }
    // The comparisons of the checks, noted with what they saw.
    bool gradeUnchanged() {
        const bool held = values() == v0;
        noteComparison("hostValuesUnchanged", held, {});
        return held;
    }
    // Looks at opened groups only. Checks that also need the group to be closed compare ends
    // themselves.
    bool undosAre(std::int32_t expected) {
        const std::int32_t now = undo().starts;
        noteComparison("undoStarts", now == expected, {{"actual", ns::Value(now)}, {"expected", ns::Value(expected)}});
        return now == expected;
    }
    // Exact comparison, for values that are written as whole numbers such as 0, 1 or -1. A value
    // that could not be read is NaN, which equals nothing, so it fails; it is noted as an empty
    // value because it is not a finite number.
    bool valueIs(const std::string& key, double expected) {
        const double now = value(key);
        noteComparison(key.c_str(), now == expected,
                       {{"actual", std::isfinite(now) ? ns::Value(now) : ns::Value()}, {"expected", ns::Value(expected)}});
        return now == expected;
    }
    // Reads the base parameter from the host at the current time. An unknown key and a failed read
    // both give NaN, which fails valueIs and railNear alike, so callers need no separate test for
    // a missing key.
    double value(const std::string& key) {
        const QXDescriptor* d = QXDescriptorForKey(key);
        double v = std::numeric_limits<double>::quiet_NaN();
        if (!d || !host.getFloatValue(&v, d->pid, now())) return std::numeric_limits<double>::quiet_NaN();
        return v;
    }
    // By value: the press lays the rail out again.
    void click(const ns::Rect r) {
        rail.event(QXViewerEvent::MouseDown, centreOf(r), now());
        rail.event(QXViewerEvent::MouseUp, centreOf(r), now());
    }
    // Looks the entry up anew on each call, since earlier clicks may have laid the rail out again,
    // and returns false if it is absent. The entries act as toggles, so checks that click the same
    // one twice rely on the number of clicks so far. It does not settle; callers do that before
    // reading results.
    bool clickTool(const char* type) {
        const QXViewerRailArea* a = findArea(rail, "tool", type);
        if (!a) return false;
        click(a->rect);
        return true;
    }
    // Press, one drag step and release, settling after the drag and the release.
    void drag(ns::Point from, ns::Point to) {
        rail.event(QXViewerEvent::MouseDown, from, now());
        rail.event(QXViewerEvent::MouseDragged, to, now());
        settle();
        rail.event(QXViewerEvent::MouseUp, to, now());
        settle();
    }
    ns::Value document() { return QXReadTools(probe.get(), now()).document(); }
    // Posts the selection as the workspace would, with the probe as sender, then republishes. That
    // also brings a layer just added by insertLayer into the bridge's snapshot.
    void select(const std::string& node) {
        ns::NotificationCenter::defaultCenter().post(QXWorkspaceToolSelection, probe.get(),
                                                     ns::Value(ns::Dictionary{{"node", ns::Value(node)}}));
        settle();
        republish();
    }
    // Edits a mutable copy of the tool document and writes it back. Returns the new layer's id, or
    // an empty string if the insertion or the write fails. Nothing is published here, so the rail
    // does not know the layer until the next publish.
    std::string insertLayer(const char* type, const std::string& anchor) {
        ns::Value doc = QXMutablePlist(document());
        const ns::Value layer = QXInsertTool(doc, type, anchor);
        if (!layer.isDictionary() || !QXWriteTools(probe.get(), doc, now())) return {};
        return layer["id"].string();
    }
};

// The limit itself counts as near. NaN on either side makes the comparison false, so a value that
// could not be read fails the check.
bool railNear(double a, double b, double tolerance) {
    const bool held = std::fabs(a - b) <= tolerance;
    noteComparison("near", held,
                   {{"actual", ns::Value(a)}, {"expected", ns::Value(b)}, {"tolerance", ns::Value(tolerance)}});
    return held;
}

bool anyPanel(const QXViewerControls& rail, const char* type) { return rail.panelOfType(type) != nullptr; }

// ---- rail layout and workspace entries ----------------------------------------------------

void layoutChecks(Context& context, RailFixture& f) {
    // Runs first on the fresh fixture. Its checks compare with the baselines v0 and u0, so nothing
    // before or between them may edit a parameter or open an undo group.
    QXViewerControls& k = f.rail;
    {
        int masks = 0;
        std::set<std::string> tools;
        bool row = true;
        const QXViewerRailArea* previous = nullptr;
        for (const QXViewerRailArea& a : k.areas()) {
            if (a.kind == "mask") ++masks;
            if (a.kind != "tool") continue;
            // The set makes the later comparison independent of order: it shows a missing or an
            // unexpected tool type, while the position test below covers the order on screen.
            tools.insert(a.toolType);
            // The tools must form one row in the order the rail lists them: the same top edge,
            // compared exactly, and a left edge strictly to the right of the one before.
            if (previous && !(a.rect.minY() == previous->rect.minY() && a.rect.minX() > previous->rect.minX()))
                row = false;
            previous = &a;
        }
        const std::set<std::string> expected{"curve", "lens", "skin", "look", "whiteBalance", "cloneStamp", "level",
                                             "mosaic"};
        {
            Comparisons compared;
            // The chain stops at the first failure, so the two position tests read through
            // previous only once it is known to be set. By then it points to the last tool of the
            // row.
            const bool held = compared.holds("f.ready", f.ready) &&
                              compared.same("masks == 3", masks, 3) &&
                              compared.same("tools == expected", tools, expected) &&
                              compared.holds("row", row) &&
                              compared.holds("previous", previous) &&
                              compared.holds("previous->rect.minX() > 1024", previous->rect.minX() > 1024) &&
                              compared.holds("previous->rect.minY() > 648", previous->rect.minY() > 648) &&
                              compared.holds("k.panels().empty()", k.panels().empty());
            context.record("viewer-lower-right-rail-has-eight-image-tools-and-three-persistent-mask-shapes", held,
                           compared.details());
        }
    }
    {
        // The armed state is read right after the first click, without settling, because arming is
        // expected to take effect in the event itself. The second click must undo it.
        const bool clicked = f.clickTool("cloneStamp");
        const bool armed = k.stampArmed();
        f.clickTool("cloneStamp");
        settle();
        context.record("viewer-stamp-arms-and-disarms-without-changing-the-grade",
                       clicked && armed && !k.stampArmed() && f.gradeUnchanged() && f.undosAre(f.u0));
    }
    {
        k.prepare({3840, 2160}, 2, f.now());
        const ns::Rect b = k.drawingBounds();
        // 8294400 is 3840 times 2160, the pixels of the canvas prepared above. Under five percent
        // means a drawing area below 414720 pixels; the test for more than zero keeps an empty
        // rail from passing.
        const double fraction = b.width() * b.height() / 8294400.0;
        context.record("viewer-idle-4k-toolbar-rasterizes-under-five-percent-of-the-canvas",
                       fraction > 0 && fraction < 0.05,
                       {{"canvasPixelFraction", ns::Value(fraction)},
                        {"overlayWidth", ns::Value(b.width())},
                        {"overlayHeight", ns::Value(b.height())}});
        // Returns the rail to the 1280 by 720 layout that the positions in the following checks
        // assume.
        f.republish();
    }
    const QXViewerRailArea* w = findArea(k, "workspace");
    // Kept as a copy because the clicks below lay the rail out again and could leave the area
    // pointer dangling.
    const ns::Rect workspace = w ? w->rect : ns::ZeroRect;
    {
        Comparisons compared;
        const bool held = compared.holds("w", w) &&
                          compared.same("w->title == '控制面板'", w->title, "控制面板") &&
                          compared.ordered("workspace.midY() > 648", workspace.midY(), ">", 648);
        context.record("viewer-control-panel-entry-is-labelled-and-anchored-at-bottom", held, compared.details());
    }

    // Filled in by the observer and shared by the next three checks, so count is a running total:
    // 1 after the LUT entry and 2 after the control panel entry. The observer holds references to
    // these variables and is declared after them, so it is gone before they are.
    int count = 0;
    std::string page;
    std::int64_t maskKind = -1;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(center, center.addObserver(QXColorWorkspaceRequested, f.probe.get(),
                                                           [&](const ns::Notification& n) {
                                                               ++count;
                                                               page = n.userInfo["page"].string();
                                                               // A notification without a mask kind leaves the
                                                               // previous value in place. It starts at -1, so the
                                                               // first mask entry cannot match by accident before a
                                                               // kind has arrived.
                                                               if (n.userInfo.contains("maskKind"))
                                                                   maskKind = n.userInfo["maskKind"].integerValue();
                                                           }));
    {
        f.clickTool("look");
        settle();
        context.record("viewer-lut-entry-opens-browser-page-without-canvas-parameter-card",
                       count == 1 && page == "lut" && !anyPanel(k, "look") && f.gradeUnchanged() &&
                           f.undosAre(f.u0));
    }
    {
        f.click(workspace);
        settle();
        {
            Comparisons compared;
            const bool held = compared.same("count == 2", count, 2) &&
                              compared.same("page == 'tools'", page, "tools");
            context.record("viewer-bottom-control-panel-opens-tools-workspace", held, compared.details());
        }
    }
    {
        bool all = true;
        int masks = 0;
        // Walks a copy of the areas, since every click lays the rail out again and would change
        // the list under the loop. The count of three at the end keeps the check from passing when
        // no mask entry was found.
        for (const QXViewerRailArea& a : std::vector<QXViewerRailArea>(k.areas())) {
            if (a.kind != "mask") continue;
            ++masks;
            f.click(a.rect);
            settle();
            all = all && page == "masks" && maskKind == a.index;
        }
        context.record("viewer-persistent-mask-entries-route-shapes-to-shared-workspace",
                       masks == 3 && all && f.undosAre(f.u0));
    }
}

// ---- rail entries and the viewer curve -------------------------------------------------------

void curveChecks(Context& context, RailFixture& f, std::shared_ptr<QXViewerParameterPanel>& q) {
    // Continues on the same fixture and hands the curve panel back through q, still open, for the
    // overlay checks. The steps on the curve point build on each other: press, drag, release and
    // delete all concern the slot captured at the press.
    QXViewerControls& k = f.rail;
    {
        int picks = 0;
        std::optional<Time> picked;
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        ns::ScopedObserver observer(center, center.addObserver(QXViewerWhiteBalanceRequested, f.probe.get(),
                                                               [&](const ns::Notification& n) {
                                                                   ++picks;
                                                                   // The time travels in the notification, and the
                                                                   // check wants it equal to the current playhead time,
                                                                   // not merely present.
                                                                   picked = Time::fromDictionary(n.userInfo["time"]);
                                                               }));
        f.clickTool("whiteBalance");
        settle();
        context.record("viewer-white-balance-icon-routes-a-single-time-bound-pick",
                       picks == 1 && picked && *picked == f.now() && !anyPanel(k, "whiteBalance") &&
                           f.gradeUnchanged());
    }
    {
        const QXViewerRailArea* lens = findArea(k, "tool", "lens");
        {
            Comparisons compared;
            const bool held = compared.holds("lens", lens) &&
                              compared.same("lens->symbol == 'pincushion-grid'", lens->symbol, "pincushion-grid");
            context.record("viewer-distortion-entry-uses-pincushion-grid", held, compared.details());
        }
    }
    {
        f.clickTool("skin");
        settle();
        f.republish();
        const Undo u = f.undo();
        // The comparison with u0 + 1 covers more than this click: it also shows that no earlier
        // check opened an undo group. Equal counts show that the group of the toggle was closed
        // again.
        context.record("viewer-skin-entry-toggles-actual-protection-preview-without-parameter-card",
                       f.valueIs("skinVisualize", 1) && !anyPanel(k, "skin") && u.starts == f.u0 + 1 &&
                           u.ends == u.starts);
        f.clickTool("skin");
        settle();
        f.republish();
        context.record("viewer-skin-preview-toggle-restores-review-image",
                       f.valueIs("skinVisualize", 0) && !anyPanel(k, "skin"));
    }
    f.clickTool("curve");
    q = k.panelOfType("curve");
    {
        Comparisons compared;
        const bool held = compared.holds("q", q) &&
                          compared.holds("findArea(*q, 'curvePlot')", findArea(*q, "curvePlot")) &&
                          compared.holds("!findArea(*q, 'open')", !findArea(*q, "open")) &&
                          compared.holds("!findArea(*q, 'catalog')", !findArea(*q, "catalog")) &&
                          compared.holds("!findArea(*q, 'graphMode')", !findArea(*q, "graphMode")) &&
                          compared.holds("!findArea(*q, 'slider')", !findArea(*q, "slider"));
        context.record("viewer-curve-is-graph-only-without-title-catalog-or-parameter-page", held, compared.details());
    }
    // With no curve panel, an empty one takes its place. The checks below can then go on using q
    // and report failures for its missing areas instead of reading through a null pointer.
    if (!q) q = std::make_shared<QXViewerParameterPanel>();
    // Finds the plot again on each call because dragging the grip moves it. A missing plot gives
    // the zero rectangle.
    const auto plotRect = [&] {
        const QXViewerPanelArea* a = findArea(*q, "curvePlot");
        return a ? a->rect : ns::ZeroRect;
    };
    {
        const ns::Rect plot = plotRect();
        const QXViewerRailArea* w = findArea(k, "workspace");
        const QXViewerPanelArea* grip = findArea(*q, "curveGrip");
        {
            Comparisons compared;
            // Vertical positions grow downwards, so a plot above the workspace entry has a bottom
            // edge smaller than the entry's top edge.
            const bool held = compared.holds("w", w) &&
                              compared.holds("grip", grip) &&
                              compared.ordered("plot.midX() > 1024", plot.midX(), ">", 1024) &&
                              compared.holds("plot.maxY() < w->rect.minY()", plot.maxY() < w->rect.minY()) &&
                              compared.ordered("plot.maxY() > 576", plot.maxY(), ">", 576) &&
                              compared.holds("!grip->rect.isEmpty()", !grip->rect.isEmpty());
            context.record("viewer-curve-opens-above-the-lower-right-controls", held, compared.details());
        }
    }
    // The starting point for the whole sequence below: moving the grip must add nothing to it, and
    // the point's press, drags and release together must add exactly one.
    const std::int32_t u1 = f.undo().starts;
    {
        const ns::Rect before = plotRect();
        const QXViewerPanelArea* grip = findArea(*q, "curveGrip");
        // The start point is worked out before the drag. Afterwards the layout may have been
        // rebuilt, so grip is only tested for null and not read again.
        const ns::Point from = grip ? centreOf(grip->rect) : ns::Point{};
        f.drag(from, {from.x - 70, from.y - 52});
        const ns::Rect after = plotRect();
        context.record("viewer-curve-grip-moves-both-axes-without-a-grade-or-undo",
                       grip && railNear(after.minX() - before.minX(), -70, 0.1) &&
                           railNear(after.minY() - before.minY(), -52, 0.1) && f.undosAre(u1));
    }
    // Taken after the grip drag, so the points below refer to the panel's new place. The helper
    // turns fractions of the plot into canvas points, with y measured from the top edge: 0.18 lies
    // near the top.
    const ns::Rect plot = plotRect();
    const auto at = [&](double x, double y) {
        return ns::Point{plot.minX() + x * plot.width(), plot.minY() + y * plot.height()};
    };
    std::string xKey;
    std::string yKey;
    {
        k.event(QXViewerEvent::MouseDown, at(0.43, 0.18), f.now());
        // The keys of the captured slot are copied while the button is still down, because the
        // later checks need them after the capture has ended.
        xKey = q->captured().xKey;
        yKey = q->captured().yKey;
        settle();
        k.event(QXViewerEvent::MouseDragged, at(0.54, 0.23), f.now());
        settle();
        const Undo u = f.undo();
        // The x key holds the position itself, the y key the distance from the diagonal in
        // hundredths. Dragged to 0.54 across and 0.23 down, the point is at height 0.77, and 0.77
        // - 0.54 = 0.23 gives 23. The undo group must be open but not closed, as the button is
        // still held.
        context.record("viewer-curve-point-is-live-xy-not-a-scalar-only-control",
                       !xKey.empty() && !yKey.empty() && railNear(f.value(xKey), 0.54, 0.00001) &&
                           railNear(f.value(yKey), 23, 0.0001) && u.starts == u1 + 1 && u.ends == u1);
    }
    {
        // The x position the panel itself shows for the captured slot, as opposed to the one the
        // host stores. NaN if the slot is no longer among the drawn points.
        const auto shown = [&] {
            for (const auto& p : q->curvePoints())
                if (p.xKey == xKey) return p.x;
            return std::numeric_limits<double>::quiet_NaN();
        };
        // The release is at a different place from the last drag, so the release position itself
        // has to count. The first read comes before any settling. The second follows a new layout
        // without a publish, so the bridge still has the snapshot from before the gesture, and the
        // panel must not fall back to it.
        k.event(QXViewerEvent::MouseUp, at(0.61, 0.30), f.now());
        const double first = shown();
        settle();
        f.prepare();
        const double second = shown();
        context.record("viewer-curve-release-never-exposes-the-stale-plot-before-or-after-write",
                       railNear(first, 0.61, 0.00001) && railNear(second, 0.61, 0.00001));
    }
    {
        f.republish();
        const Undo u = f.undo();
        // The release at 0.61 across and 0.30 down is at height 0.70, and 0.70 - 0.61 = 0.09 gives
        // 9 on the y key. The undo group opened by the press is now closed, and no second one was
        // opened for the release.
        context.record("viewer-curve-final-release-commits-both-axes-with-one-undo",
                       railNear(f.value(xKey), 0.61, 0.00001) && railNear(f.value(yKey), 9, 0.0001) &&
                           u.starts == u1 + 1 && u.ends == u1 + 1);
    }
    {
        const std::int32_t u2 = f.undo().starts;
        const QXViewerPanelArea* remove = findArea(*q, "deletePoint");
        if (remove) f.click(remove->rect);
        settle();
        f.republish();
        // An x of -1 marks the slot as unused, and its y goes back to 0, which is no offset from
        // the diagonal. Both writes must share one undo group.
        context.record("viewer-curve-delete-deactivates-the-selected-slot",
                       remove && f.valueIs(xKey, -1) && f.valueIs(yKey, 0) && f.undosAre(u2 + 1));
    }
    {
        const std::int32_t u3 = f.undo().starts;
        // Switching the channel changes only what the panel shows. The later curve checks take
        // their keys from the captured point, so they do not depend on which channel is left
        // selected here.
        const QXViewerPanelArea* red = q->areaForPart(QXPanelPart::FirstChannel + 1);
        if (red) f.click(red->rect);
        context.record("viewer-curve-channel-switch-is-view-state-with-no-undo",
                       red && q->channel() == 1 && f.undosAre(u3));
    }
}

// ---- lens and level overlays, curve targets, rail geometry ------------------------------------

void overlayChecks(Context& context, RailFixture& f, const std::shared_ptr<QXViewerParameterPanel>& q) {
    // Expects the curve panel q to be open, as the curve checks leave it. The lens comes first,
    // then the layers, and last the geometry, whose checks replace the viewport.
    QXViewerControls& k = f.rail;
    f.clickTool("lens");
    // Holding the panel by shared pointer keeps it alive after its overlay is closed, and lets a
    // later check tell whether the same panel object came back.
    const std::shared_ptr<QXViewerParameterPanel> l = k.panelOfType("lens");
    const QXViewerPanelArea* c = l ? findArea(*l, "lensCenter") : nullptr;
    const QXViewerPanelArea* s = l ? findArea(*l, "lensStrength") : nullptr;
    {
        Comparisons compared;
        const bool held = compared.holds("l", l) &&
                          compared.holds("c", c) &&
                          compared.holds("s", s) &&
                          compared.holds("!findArea(*l, 'slider')", !findArea(*l, "slider")) &&
                          compared.holds("!findArea(*l, 'open')", !findArea(*l, "open")) &&
                          compared.same("k.partAtPoint({900, 600}) == 0", k.partAtPoint({900, 600}), 0);
        // The point at 900, 600 lies on the open canvas beside the handles. Part 0 there means
        // that the lens grid takes no mouse events away from the image.
        context.record("viewer-lens-is-transparent-grid-and-direct-handles-without-parameter-card", held,
                       compared.details());
    }
    {
        const std::int32_t u = f.undo().starts;
        const ns::Point from = c ? centreOf(c->rect) : ns::Point{};
        if (c) f.drag(from, {from.x + 128, from.y + 57.6});
        f.republish();
        const Undo after = f.undo();
        // The drag of 128 by 57.6 points is a tenth of the canvas width and 0.08 of its height,
        // which takes a centre of 0.5, 0.5 to 0.6, 0.58. Both axes must land in a single closed
        // undo group.
        context.record("viewer-lens-center-drags-both-normalized-axes-in-one-undo",
                       c && railNear(f.value("lensCenterX"), 0.6, 0.00001) && railNear(f.value("lensCenterY"), 0.58, 0.00001) &&
                           after.starts == u + 1 && after.ends == after.starts);
    }
    // Looked up each time, since the handle moves with the lens centre and with the strength. The
    // areas found before the first drag may be out of date, so s is only tested for null from here
    // on.
    const auto strengthHandle = [&] {
        return l && findArea(*l, "lensStrength") ? centreOf(findArea(*l, "lensStrength")->rect) : ns::Point{};
    };
    {
        const std::int32_t u = f.undo().starts;
        const ns::Point from = strengthHandle();
        if (s) f.drag(from, {from.x + 160, from.y});
        f.republish();
        const Undo after = f.undo();
        // The handle shows the strength: it stays where the pointer let go.
        context.record("viewer-lens-strength-handle-writes-existing-radial-parameter",
                       s && railNear(f.value("lensStrength"), 50, 0.00001) && after.starts == u + 1 &&
                           after.ends == after.starts && railNear(strengthHandle().x, from.x + 160, 1e-9));
    }
    const ns::Point strength = strengthHandle();
    // The level mode covers the lens without closing it. The same point that hit the strength
    // handle must now hit nothing, and the next click on the lens entry must resume the overlay
    // instead of toggling it off.
    f.clickTool("level");
    {
        Comparisons compared;
        const bool held = compared.same("k.partAtPoint(strength) == 0", k.partAtPoint(strength), 0);
        context.record("viewer-level-temporarily-hides-lens-hit-targets", held, compared.details());
    }
    f.clickTool("lens");
    {
        Comparisons compared;
        const bool held = compared.holds("l", l) &&
                          compared.same("k.panelOfType('lens') == l", k.panelOfType("lens"), l) &&
                          compared.ordered("k.partAtPoint(strength) > 100000", k.partAtPoint(strength), ">", 100000);
        context.record("viewer-return-from-level-resumes-existing-lens-overlay", held, compared.details());
    }
    // With the lens showing again, this click closes it. The curve panel opened earlier must
    // survive as the same object.
    f.clickTool("lens");
    {
        Comparisons compared;
        const bool held = compared.holds("!anyPanel(k, 'lens')", !anyPanel(k, "lens")) &&
                          compared.same("k.panelOfType('curve') == q", k.panelOfType("curve"), q);
        context.record("viewer-repeated-image-tool-entry-closes-only-that-overlay", held, compared.details());
    }

    // The curve follows the workspace's layer selection.
    const std::string n1 = f.insertLayer("curve", "base:curve");
    // The layer was written to the document but not published. Selecting it does both: it names
    // the new target and republishes, so that the panel can find it.
    f.select(n1);
    {
        Comparisons compared;
        const bool held = compared.holds("!n1.empty()", !n1.empty()) &&
                          compared.same("q->nodeID() == n1", q->nodeID(), n1);
        context.record("viewer-curve-follows-workspace-selected-uuid-of-the-same-type", held, compared.details());
    }
    const auto plotRect = [&] {
        const QXViewerPanelArea* a = findArea(*q, "curvePlot");
        return a ? a->rect : ns::ZeroRect;
    };
    // Reads the layer's own values from a fresh copy of the document, which is where edits to an
    // added layer are kept; the base curve keeps its values in the host's parameters.
    const auto layerValues = [&](const std::string& id) { return QXToolWithID(f.document(), id)["values"]; };
    // The base values after the edits made so far. The original baseline no longer holds here, as
    // the lens checks have changed parameters.
    const std::map<fx::ParameterID, double> v1 = f.values();
    ns::Value w1;
    {
        const std::int32_t u = f.undo().starts;
        const ns::Rect plot = plotRect();
        k.event(QXViewerEvent::MouseDown, centreOf(plot), f.now());
        // The press captures a slot and names its key, which must be read before the release.
        // Which slot it is does not matter to the check, only that the x written to it is the 0.42
        // of the drag.
        const std::string key = q->captured().xKey;
        const ns::Point to{plot.minX() + 0.42 * plot.width(), plot.minY() + 0.65 * plot.height()};
        k.event(QXViewerEvent::MouseDragged, to, f.now());
        settle();
        k.event(QXViewerEvent::MouseUp, to, f.now());
        settle();
        f.republish();
        const Undo after = f.undo();
        context.record("viewer-selected-curve-uuid-writes-own-points-and-preserves-base",
                       !key.empty() && railNear(layerValues(n1)[key].doubleValue(), 0.42, 0.00001) && f.values() == v1 &&
                           after.starts == u + 1 && after.ends == after.starts);
        // The first layer's values after its own edit, kept so that the next check can show that
        // editing a second layer leaves them alone.
        w1 = layerValues(n1);
    }
    {
        const std::string n2 = f.insertLayer("curve", n1);
        f.select(n2);
        const ns::Rect plot = plotRect();
        k.event(QXViewerEvent::MouseDown, centreOf(plot), f.now());
        const std::string key = q->captured().xKey;
        const ns::Point to{plot.minX() + 0.7 * plot.width(), plot.minY() + 0.2 * plot.height()};
        k.event(QXViewerEvent::MouseDragged, to, f.now());
        settle();
        k.event(QXViewerEvent::MouseUp, to, f.now());
        settle();
        f.republish();
        context.record("viewer-second-same-type-uuid-does-not-overwrite-first-or-base",
                       !n2.empty() && !key.empty() && railNear(layerValues(n2)[key].doubleValue(), 0.7, 0.00001) &&
                           layerValues(n1) == w1 && f.values() == v1);
        // Makes the first layer the target again; the playhead checks below expect it.
        f.select(n1);
    }
    const Time next = Time::make(1, 24);
    {
        k.event(QXViewerEvent::MouseDown, centreOf(plotRect()), f.now());
        // The layout moves to the next time while the button is still down and nothing has been
        // published for that time. The capture must end, the layer must stay selected, and the
        // plot must disappear, because there is no snapshot of that frame to draw it from.
        k.prepare({1280, 720}, 1, next);
        context.record("viewer-playhead-change-clears-graphic-capture", !k.capturing());
        {
            Comparisons compared;
            const bool held = compared.same("q->nodeID() == n1", q->nodeID(), n1) &&
                              compared.holds("!findArea(*q, 'curvePlot')", !findArea(*q, "curvePlot"));
            context.record("viewer-missing-next-frame-snapshot-preserves-selected-independent-layer", held,
                           compared.details());
        }
        // Moving the probe makes the republish read and publish the new time, which brings the
        // plot back for the same layer.
        f.probe->time = next;
        f.republish();
        {
            Comparisons compared;
            const bool held = compared.same("q->nodeID() == n1", q->nodeID(), n1) &&
                              compared.holds("findArea(*q, 'curvePlot')", findArea(*q, "curvePlot"));
            context.record("viewer-new-frame-restores-the-same-independent-editor-target", held, compared.details());
        }
        // Returns to the first time before deleting, so that the document is read, changed and
        // published at the time the layer was written.
        f.probe->time = Time::zero();
        f.republish();
        ns::Value doc = QXMutablePlist(f.document());
        const bool removed = QXRemoveTool(doc, n1) && QXWriteTools(f.probe.get(), doc, f.now());
        f.republish();
        {
            Comparisons compared;
            const bool held = compared.holds("removed", removed) &&
                              compared.same("q->nodeID() == 'base:curve'", q->nodeID(), "base:curve");
            context.record("viewer-deleted-layer-falls-back-to-surviving-same-tool", held, compared.details());
        }
    }
    {
        // The curve is open at this point, so this click closes it and the loop below measures the
        // rail by itself. The drawing check clicks once more to open it again.
        f.clickTool("curve");
        bool inside = true;
        for (const ns::Size size : {ns::Size{120, 80}, ns::Size{180, 200}, ns::Size{320, 240}, ns::Size{1000, 462},
                                    ns::Size{1280, 720}}) {
            for (const double scale : {1.0, 2.0}) {
                // The viewport covers the whole canvas here, so leaving the viewport and leaving
                // the canvas are the same thing. Each of the five sizes is laid out at both
                // scales, and a single area outside is enough to fail the check.
                const ns::Rect viewport{0, 0, size.width, size.height};
                k.setViewport(viewport);
                k.prepare(size, scale, f.now());
                for (const QXViewerRailArea& a : k.areas()) inside = inside && ns::ContainsRect(viewport, a.rect);
                const QXViewerRailArea* w = findArea(k, "workspace");
                // The tool rail must not overlap the workspace entry even on the smallest canvas,
                // and points just beyond the left, right and bottom edges must hit nothing.
                inside = inside && !(w && ns::IntersectsRect(k.rail(), w->rect)) && k.partAtPoint({-1, 20}) == 0 &&
                         k.partAtPoint({size.width + 1, 20}) == 0 && k.partAtPoint({30, size.height + 1}) == 0;
            }
        }
        context.record("viewer-small-and-retina-canvases-never-hit-outside-visible-image", inside);
    }
    {
        // An image smaller than the canvas: it covers 40 to 1200 across and 30 to 680 down. The
        // point at height 20 is on the canvas but above the image, so it must hit nothing although
        // it is in line with the rail.
        const ns::Rect letterbox{40, 30, 1160, 650};
        k.setViewport(letterbox);
        f.prepare();
        {
            Comparisons compared;
            const bool held = compared.holds("ns::ContainsRect(letterbox, k.rail())",
                                             ns::ContainsRect(letterbox, k.rail())) &&
                              compared.same("k.partAtPoint({k.rail().midX(), 20}) == 0",
                                            k.partAtPoint({k.rail().midX(), 20}), 0);
            context.record("viewer-rail-is-anchored-to-image-and-not-letterbox", held, compared.details());
        }
    }
    {
        // Without this the letterbox would stay in force and the panel would be drawn at other
        // places than on the full canvas.
        k.setViewport({0, 0, 1280, 720});
        f.prepare();
        f.clickTool("curve");
        // 5120 bytes per row are 1280 pixels of four bytes. The memory is cleared before drawing,
        // so a pixel that nothing touches keeps an alpha of 0.
        const std::shared_ptr<ns::BitmapImageRep> bitmap = ns::BitmapImageRep::create(1280, 720, 5120);
        bool drawn = false;
        if (bitmap) {
            std::memset(bitmap->mutableBitmapData(), 0, bitmap->dataLength());
            const auto base = ns::GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
            if (base) {
                ns::GraphicsContext::saveCurrentGraphicsState();
                // Moving the origin by the full height and then mirroring makes y grow downwards,
                // as in the rail's layout. The second context carries the flipped flag for the
                // code that draws through it.
                base->translate(0, 720);
                base->scale(1, -1);
                const auto flipped = ns::GraphicsContext::graphicsContextWithGraphicsContext(*base, true);
                ns::GraphicsContext::setCurrentContext(flipped ? flipped : base);
                k.draw();
                // Flushed before the saved state is restored, while the bitmap's context is still
                // the current one, so that the drawing is complete when the pixels are read.
                ns::GraphicsContext::currentContext()->flushGraphics();
                ns::GraphicsContext::restoreCurrentGraphicsState();
                drawn = true;
            }
        }
        const std::string path = context.runtimePath() + "/viewer-workspace.png";
        // An empty runtime path or a failed drawing stops the chain before anything is written,
        // and the check then fails. It also keeps the next line from reading a bitmap that could
        // not be created.
        const bool written = drawn && !context.runtimePath().empty() && bitmap->writePNGToFile(path);
        // The fourth byte, the alpha, of the pixel at column 600 and row 300: 300 * 5120 + 600 * 4
        // + 3 = 1538403. It must still be 0, as the curve panel may not lay a backdrop over the
        // middle of the image.
        const bool clear = written && bitmap->bitmapData()[300 * bitmap->bytesPerRow() + 600 * 4 + 3] == 0;
        context.record("viewer-real-osc-draws-minimal-curve-on-clear-canvas", clear, {{"path", ns::Value(path)}});
        k.finishCapture();
        k.setBridge(nullptr);
    }
}

// ---- HSL and spider pages of the panel ---------------------------------------------------------

// The neutral mesh of `hues` spokes and `rings` rings, the outer ring and the centre pinned.
qx::SpiderMesh neutralMesh(int hues, int rings) {
    // The nodes are stored spoke by spoke, from the inner ring outwards, and the centre follows as
    // the last one. The mesh arrays must therefore have room for hues * rings + 1 nodes, and both
    // counts must be above zero.
    qx::SpiderMesh mesh{};
    mesh.hues = hues;
    mesh.rings = rings;
    for (int i = 0; i < hues * rings; ++i) {
        // With 12 spokes and 11 rings, node 23 is spoke 2, ring 1: a radius of 2 * 0.5 / 11 =
        // 0.091 at 60 degrees, which gives about 0.545, 0.579. The outermost ring has a radius of
        // 0.5 and so touches the edges of the unit square.
        const int spoke = i / rings;
        const int ring = i % rings;
        const double r = (ring + 1) * 0.5 / rings;
        const double angle = spoke * 2 * std::numbers::pi / hues;
        mesh.x[i] = float(0.5 + r * std::cos(angle));
        mesh.y[i] = float(0.5 + r * std::sin(angle));
        mesh.pins[i] = ring == rings - 1 ? 1 : 0;
    }
    mesh.x[hues * rings] = mesh.y[hues * rings] = 0.5f;
    mesh.pins[hues * rings] = 1;
    return mesh;
}

// Uses a host of its own and a panel without a rail, so nothing the rail checks did can carry
// over. One panel serves all the checks: it is first an HSL page and is then switched to the
// spider page, and for each the base is edited before an added layer.
void pageChecks(Context& context) {
    QXDiagnosticManager h2;
    const bool created = QXCreateParameters(&h2, nullptr);
    QXToolCanvasProbe p2(&h2);
    QXViewerParameterBridge b2(&p2);
    QXViewerParameterPanel e("hsl", &b2);
    QXViewerParameterPanel* panel = &e;
    QXToolCanvasProbe* probe = &p2;
    QXViewerParameterBridge* bridge = &b2;
    const QXViewerPanelDriver driver{panel, probe, bridge};
    const Time zero = Time::zero();
    // Unlike the rail fixture, this also publishes the assets, because the spider mesh is read
    // from there. The panel is laid out last, once both snapshots are in place.
    const auto republish = [&] {
        QXUniforms record;
        QXReadUniforms(&p2, zero, &record);
        b2.publishUniforms(&record, QXReadTools(&p2, zero).document(), zero);
        b2.publishAssets(QXReadAssets(&p2, zero), zero);
        e.prepare({1280, 720}, 1, zero);
    };
    const auto undo = [&] {
        std::lock_guard<std::recursive_mutex> hold(h2.lock);
        return Undo{h2.undoStarts, h2.undoEnds};
    };
    const QXDescriptor* hue2 = QXDescriptorForKey("hsl0_2");
    // Reads the base value out of the uniform record at the descriptor's offset, so it also covers
    // the way from the parameter to the record. Copying the bytes avoids reading the record
    // through a pointer of another type. NaN if the key is unknown.
    const auto baseHue2 = [&] {
        QXUniforms record;
        QXReadUniforms(&p2, zero, &record);
        float v = std::numeric_limits<float>::quiet_NaN();
        if (hue2) std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(&record) + hue2->offset, sizeof v);
        return v;
    };
    const auto rectOf = [&](const char* kind) {
        const QXViewerPanelArea* a = findArea(e, kind);
        return a ? a->rect : ns::ZeroRect;
    };
    // Runs a change on a mutable copy of the tool document, writes the copy back and returns what
    // the change returned, such as the inserted layer. It does not publish, so callers that need
    // the panel to see the change republish afterwards.
    const auto edit = [&](auto change) {
        ns::Value doc = QXMutablePlist(QXReadTools(&p2, zero).document());
        const ns::Value result = change(doc);
        QXWriteTools(&p2, doc, zero);
        return result;
    };
    republish();
    {
        const std::int32_t u = undo().starts;
        const ns::Rect plot = rectOf("hslPlot");
        // 0.3125 is (2 + 0.5) / 8, the middle of the third of eight equal columns, which is the
        // column of hsl0_2. The drag ends 40 points above the plot, so the capture has to hold
        // outside it and the value has to stop at 100.
        const double x = plot.minX() + 0.3125 * plot.width();
        driver.dragViewerPanel({x, plot.midY()}, {x, plot.minY() - 40});
        const Undo after = undo();
        {
            Comparisons compared;
            const bool held = compared.holds("created", created) &&
                              compared.holds("hue2", hue2) &&
                              compared.holds("!plot.isEmpty()", !plot.isEmpty()) &&
                              compared.same("baseHue2() == 100", baseHue2(), 100) &&
                              compared.same("after.starts == u + 1", after.starts, u + 1) &&
                              compared.same("after.ends == after.starts", after.ends, after.starts);
            context.record("canvas-hsl-plot-captures-outside-and-commits-one-undo", held, compared.details());
        }
    }
    {
        const ns::Value layer = edit([](ns::Value& doc) { return QXInsertTool(doc, "hsl", "base:hsl"); });
        const std::string id = layer["id"].string();
        // The layer is published before it becomes the target, so that the bridge knows it; the
        // second publish lays the panel out for the new target.
        republish();
        e.setNodeID(id);
        republish();
        const ns::Rect plot = rectOf("hslPlot");
        const double x = plot.minX() + 0.3125 * plot.width();
        // A quarter of the height from the top is halfway between the middle line at 0 and the top
        // at 100, hence 50. The base must keep the 100 of the check before.
        driver.dragViewerPanel({x, plot.midY()}, {x, plot.minY() + plot.height() / 4});
        const double layerValue = QXToolWithID(QXReadTools(&p2, zero).document(), id)["values"]["hsl0_2"].doubleValue();
        context.record("canvas-hsl-independent-uuid-does-not-edit-base",
                       !id.empty() && baseHue2() == 100 && railNear(layerValue, 50, 0.00001));
    }
    // The panel was last aimed at the added HSL layer. The next check reads the base mesh from the
    // assets, so after this switch the edit must go to the base spider.
    e.setToolType("spider");
    republish();
    // Where mesh node 1 lies while undisturbed: first spoke, second ring. With five rings its
    // radius is 2 * 0.5 / 5 = 0.2, which puts it at 0.7, 0.5 of the plot.
    const auto node1 = [&] {
        const ns::Rect plot = rectOf("spiderPlot");
        return ns::Point{plot.minX() + 0.7 * plot.width(), plot.minY() + 0.5 * plot.height()};
    };
    ns::Value m1;
    {
        const std::int32_t u = undo().starts;
        const ns::Point from = node1();
        driver.dragViewerPanel(from, {from.x + 9, from.y - 6});
        // Kept as the reference for the base mesh, which the edit of the added layer must leave as
        // it is.
        m1 = QXReadAssets(&p2, zero).spiderMesh();
        const Undo after = undo();
        {
            Comparisons compared;
            // The mesh is decoded only after the chain has shown that it is data and not empty.
            // Node 1 must have left its resting x of 0.7 by more than a thousandth, so a press
            // without real movement does not pass.
            const bool held = compared.holds("m1.isData()", m1.isData()) &&
                              compared.ordered("m1.count() > 0", m1.count(), ">", 0) &&
                              compared.ordered("std::fabs(QXSpiderMesh(m1).x[1] - 0.7) > 0.001",
                                               std::fabs(QXSpiderMesh(m1).x[1] - 0.7), ">", 0.001) &&
                              compared.same("after.starts == u + 1", after.starts, u + 1) &&
                              compared.same("after.ends == after.starts", after.ends, after.starts);
            context.record("canvas-spider-drags-real-mesh-and-closes-one-undo", held, compared.details());
        }
    }
    std::string spiderLayer;
    {
        spiderLayer = edit([](ns::Value& doc) { return QXInsertTool(doc, "spider", "base:spider"); })["id"].string();
        republish();
        e.setNodeID(spiderLayer);
        republish();
        const ns::Point from = node1();
        driver.dragViewerPanel(from, {from.x - 8, from.y + 5});
        const ns::Value layerMesh = QXToolWithID(QXReadTools(&p2, zero).document(), spiderLayer)["spider"];
        {
            Comparisons compared;
            const bool held = compared.holds("!spiderLayer.empty()", !spiderLayer.empty()) &&
                              compared.same("QXReadAssets(&p2, zero).spiderMesh() == m1",
                                            QXReadAssets(&p2, zero).spiderMesh(), m1) &&
                              compared.holds("layerMesh.isData()", layerMesh.isData()) &&
                              compared.ordered("layerMesh.count() > 0", layerMesh.count(), ">", 0);
            context.record("canvas-spider-uuid-persists-mesh-without-touching-base", held, compared.details());
        }
    }
    {
        const ns::Value old = QXToolWithID(QXReadTools(&p2, zero).document(), spiderLayer)["spider"];
        // Opens a gesture on the layer's present mesh directly through the bridge. The wait lets
        // it begin before the document changes underneath it.
        b2.beginSpider(old, spiderLayer, 1, zero);
        viewerRunLoopWait();
        // A mesh of 12 spokes and 11 rings, 133 nodes with the centre. It is written while the
        // gesture is open, as a change from elsewhere would be.
        const ns::Value wider = ns::Value::data(qx::meshData(neutralMesh(12, 11)));
        edit([&](ns::Value& doc) {
            // The dictionary, the array and the layer are each edited as local copies, so every
            // level has to be put back into the one above it; leaving one out would lose the
            // change.
            ns::Dictionary d = doc.mutableDictionary();
            ns::Array layers = d["layers"].mutableArray();
            for (ns::Value& layer : layers) {
                if (layer["id"].string() != spiderLayer) continue;
                ns::Dictionary l = layer.mutableDictionary();
                l["spider"] = wider;
                layer = ns::Value(std::move(l));
            }
            d["layers"] = ns::Value(std::move(layers));
            doc = ns::Value(std::move(d));
            return ns::Value();
        });
        // The gesture now offers a mesh of its old shape and ends. The mesh written in between
        // must remain in the document exactly as it was.
        b2.changeSpider(old);
        b2.endGesture();
        viewerRunLoopWait();
        {
            Comparisons compared;
            const bool held = compared.same("QXToolWithID(QXReadTools(&p2, zero).document(), spiderLayer)['spider'] == wider",
                                            QXToolWithID(QXReadTools(&p2, zero).document(), spiderLayer)["spider"], wider);
            context.record("canvas-spider-external-topology-change-wins", held, compared.details());
        }
    }
    // The same order as in the rail fixture: the capture ends while the bridge still works, and
    // the bridge is invalidated before the probe and the host go out of scope.
    e.finishCapture();
    b2.invalidate();
}

}  // namespace

// The three rail checks share one fixture and must run in this order, because each starts from the
// panels, layers and undo counts the previous one left. The block destroys the fixture, and before
// it the reference to the curve panel, before the page checks create their own host.
void QXDiagnosticsViewerRail(Context& context) {
    {
        RailFixture f;
        std::shared_ptr<QXViewerParameterPanel> q;
        layoutChecks(context, f);
        curveChecks(context, f, q);
        overlayChecks(context, f, q);
    }
    pageChecks(context);
}

}  // namespace qx::diagnostics
