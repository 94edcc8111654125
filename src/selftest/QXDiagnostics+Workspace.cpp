// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the workspace window on the fake remote-window host: the request
// inside a host action and the attachment to the host's view, the strip's sizes, the
// compact top bar's real pixels and a scope pane that cannot paint over it, following
// the host's view, reopening, closing once and the host closing it; then, beside a
// regular inspector on a host that watches every write, the toolbar, added layers,
// the hosted editor's gestures, the row bypass buttons at the smallest strip, a shared
// mask linked to two tools as one object and deleted with all its bindings, a closed
// window that takes no selection, old remote sessions, and the size toggle. The
// window, the stack, the masks and the size toggle are separate groups of the run,
// with the scope and LUT groups between them; the six mask editors run inside the
// shared-mask family.
#include <algorithm>
#include <cmath>
#include <typeindex>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSegmentedControl.h"
#include "appkit/NSSplitView.h"
#include "appkit/NSTableView.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "inspector/QXSpiderDisc.h"
#include "inspector/QXSpiderPanel.h"
#include "inspector/QXToolMaskPanel.h"
#include "selftest/QXDiagnosticChecks.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXWorkspaceFixtures.h"
#include "selftest/QXWorkspaceDiagnosticRenderer.h"
#include "selftest/QXWorkspaceProbes.h"

namespace qx::diagnostics {

namespace {

// Style of the panels that hold the host's view. Nothing in this code puts them on screen; the
// checks need the panel to stay invisible while the workspace attaches to its content view.
constexpr ns::WindowStyleMask kTitledPanel =
    ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable | ns::WindowStyleMaskResizable;


// The two types add nothing to the base. They exist so that `context.fixture<T>()` is called with
// a different type for each fixture; that argument is the only thing that tells the two requests
// apart.
struct FixtureA : QXWorkspaceFixture {};
struct FixtureB : QXWorkspaceFixture {};

// Builds a fixture in dependency order: the host and its parameters, then the library, then the
// parent view, then the workspace that uses them all. `watchWrites` switches two things together,
// the host's check of writes and the regular inspector, so a fixture built without it gets no
// inspector here.
void build(QXWorkspaceFixture& f, Context& context, const char* folder, ns::Rect content, const char* title,
           bool watchWrites) {
    f.host = std::make_shared<fx::testing::QXWorkspaceDiagnosticHost>();
    QXCreateParameters(f.host.get(), nullptr);
    // Set after the parameters are created, so the watch covers the edits made by the checks and
    // not the registration of the parameters.
    f.host->verifyWritesInAction = watchWrites;
    f.renderer = std::make_shared<QXWorkspaceDiagnosticRenderer>();
    const std::string root = ns::appendPathComponent(context.runtimePath(), folder);
    // The leading 0 makes the mode octal: 0700 gives the owner read, write and search rights and
    // gives the group and others none.
    ns::createDirectory(root, true, nullptr, 0700);
    f.library = QXLUTLibrary::create(root);
    f.panel = std::make_unique<ns::Panel>(content, kTitledPanel, ns::BackingStoreType::Buffered, false);
    // The host must know its parent before the window is shown, because later checks compare the
    // root's superview with exactly this view.
    f.host->parent = f.panel->contentView();
    f.workspace = QXColorWorkspace::create(f.host.get(), f.renderer.get(), f.library, title);
    // Created before the window is shown and never refreshed by hand in these checks, so whatever
    // it displays after a workspace edit has reached it through synchronization.
    if (watchWrites) f.inspector = QXInspector::make(f.host.get(), f.renderer.get());
    f.workspace->showRelativeToView(nullptr);
    QXWorkspacePause();
}

// The 36-point top strip of the root, as the display would cache it.
std::shared_ptr<ns::BitmapImageRep> topBar(QXColorWorkspace& w) {
    // The strip starts at y 0 and runs downward, which holds only while the root counts y from its
    // top edge. The bitmap may come back null; it is then returned as null, and callers have to
    // test it before writing it to a file.
    QXWorkspaceRoot* root = w.root();
    const ns::Rect strip{0, 0, root->bounds().width(), kWorkspaceHeaderHeight};
    std::shared_ptr<ns::BitmapImageRep> bitmap = root->bitmapImageRepForCachingDisplayInRect(strip);
    if (bitmap) root->cacheDisplayInRect(strip, *bitmap);
    return bitmap;
}

// Changes only the host's view. The root has to follow by itself, and the forced layout brings the
// frames up to date so that a check can read them straight after this call.
void resizeParent(QXWorkspaceFixture& f, ns::Size size) {
    f.host->parent->setFrameSize(size);
    f.workspace->root()->layoutSubtreeIfNeeded();
}

// A missing layer, a missing key or a value that is not a number gives NaN and not 0. NaN fails a
// test such as `fabs(v - 16) <= 1e-6`, so an absent layer cannot pass for one with a plausible
// value.
double layerValue(const ns::Value& document, const std::string& id, const char* key) {
    const ns::Value v = QXToolWithID(document, id)["values"][key];
    return v.isNumber() ? v.doubleValue() : NAN;
}

// Finds the button by the tool type in its identifier. The pointer is borrowed from the
// workspace's own list, and it is null when no button has that type, so the caller tests it before
// use.
ns::Button* toolbarButton(QXColorWorkspace& w, const std::string& type) {
    for (const auto& b : w.toolbarButtons())
        if (b->identifier() == type) return b.get();
    return nullptr;
}

// Reads the tools from the host again at time zero on every call. Checks call it once more after
// an edit and do not go on using a value read earlier.
ns::Value document(QXWorkspaceFixture& f) { return QXReadTools(f.host.get(), ns::Time::zero()).document(); }

}  // namespace

// Used after steps whose effect may arrive later than the call itself, before a check reads the
// result.
void QXWorkspacePause() { Context::pause(0.04, 0.002); }

// Only a row of kind Tool counts, since a mask row can carry the same node as its tool. Returns
// false and leaves the selection alone when there is no such row.
bool QXWorkspaceSelectToolRow(QXColorWorkspace& workspace, const std::string& node) {
    const auto& rows = workspace.layerRows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].node != node || rows[i].kind != QXWorkspaceLayerRow::Kind::Tool) continue;
        workspace.layerTable()->selectRowIndexes({static_cast<std::int64_t>(i)}, false);
        // The handler is called directly, so the workspace has taken the selection over before
        // this function returns. The loop ends right after it, so neither `rows` nor the index is
        // used once the handler may have changed the list.
        workspace.selectionDidChange(*workspace.layerTable());
        return true;
    }
    return false;
}

// Built on first use, with `f.workspace` as the mark that this has happened. Later calls return
// the same window with the state and the host counters that earlier checks left in it.
QXWorkspaceFixture& QXWorkspaceFixtureA(Context& context) {
    FixtureA& f = context.fixture<FixtureA>();
    if (!f.workspace) build(f, context, "workspace-library", {20, 30, 920, 620}, "原片段", false);
    return f;
}

// Has its own library folder, so the two fixtures do not share LUT files. Its 1120 by 360 size is
// the one the stack and mask checks restore after each trial resize.
QXWorkspaceFixture& QXWorkspaceFixtureB(Context& context) {
    FixtureB& f = context.fixture<FixtureB>();
    if (!f.workspace) build(f, context, "stack-workspace-library", {20, 30, 1120, 360}, "图层同步", true);
    return f;
}

// ---- the window on fixture A ---------------------------------------------------------------

static void windowChecks(Context& context) {
    // The checks share one window and one set of host counters, so their order matters. Building
    // the fixture makes request 1 and the reopening makes request 2; the double close makes close
    // 1, and the host's own closing must leave that count at 1.
    QXWorkspaceFixture& f = QXWorkspaceFixtureA(context);
    fx::testing::QXWorkspaceDiagnosticHost& H = *f.host;
    QXColorWorkspace& W = *f.workspace;

    // One request and no permission failure show that the window was asked for once, inside a host
    // action. The root must sit directly in the host's view although the panel around it is not
    // visible.
    context.record("workspace-remote-attaches-within-host-permissions",
                   W.visible() && H.requests == 1 && !H.permissionFailure && W.root()->superview() == H.parent &&
                       !f.panel->isVisible(),
                   {{"requests", ns::Value(H.requests)}});
    QXDiagnosticsWorkspaceScopePlots(context);

    // Tests the smallest width 840, the largest width 1440 and the largest height 360. The
    // smallest height is only recorded in the details and decides nothing.
    context.record("workspace-default-requests-a-narrow-resizable-strip",
                   H.minimumRequested.width == 840 && H.maximumRequested.width == 1440 &&
                       H.maximumRequested.height == 360,
                   {{"minimum", ns::Value(ns::Array{ns::Value(H.minimumRequested.width),
                                                    ns::Value(H.minimumRequested.height)})},
                    {"maximum", ns::Value(ns::Array{ns::Value(H.maximumRequested.width),
                                                    ns::Value(H.maximumRequested.height)})}});
    QXDiagnosticsWorkspaceScopeShortcut(context);

    // The top bar really paints its tool icons and its close button.
    const std::shared_ptr<ns::BitmapImageRep> bar = topBar(W);
    // Both counts come from the same bitmap and are judged against low limits, 80 for the toolbar
    // and 10 for the close button. This tests what was painted, which the frames of the views
    // alone would not show.
    const std::size_t toolbarInk = QXWorkspaceHeaderInk(bar.get(), *W.root(), *W.toolbar());
    const std::size_t closeInk = QXWorkspaceHeaderInk(bar.get(), *W.root(), *W.closeButton());
    const std::string path = ns::appendPathComponent(context.runtimePath(), "workspace-topbar.png");
    // A null bitmap makes this false before the file is touched, so the check below fails whatever
    // the two counts are.
    const bool written = bar && bar->writePNGToFile(path);
    context.record("workspace-offscreen-compact-icons-and-close-render-pixels",
                   written && toolbarInk > 80 && closeInk > 10,
                   {{"toolbarPixels", ns::Value(toolbarInk)},
                    {"closePixels", ns::Value(closeInk)},
                    {"path", ns::Value(path)}});

    {
        Comparisons compared;
        // The comparisons are joined with `&&`, so evaluation stops at the first one that is false
        // and the later ones are not made. The same pattern is used with `Comparisons` throughout,
        // so a cheap or guarding test comes first.
        const bool held = compared.holds("W.root()->clipsToBounds()", W.root()->clipsToBounds()) &&
                          compared.holds("W.scopePane()->clipsToBounds()", W.scopePane()->clipsToBounds());
        context.record("workspace-content-and-scope-pane-explicitly-clip", held, compared.details());
    }
    // The header bitmap is the reference here and belongs to the root's present width. After the
    // resize below a new one is taken, and this one is not used again.
    context.record("workspace-oversized-scope-dirty-cannot-erase-topbar",
                   QXWorkspaceLargeDirtyPreservesHeader(bar.get(), *W.root(), *W.scopePane()));

    // 840 is the smallest width the workspace requested above, so this is the tightest strip that
    // the host may give it.
    resizeParent(f, {840, 300});
    context.record("workspace-follows-remote-container-resize", W.root()->frame() == H.parent->bounds(),
                   {{"root", ns::Value(ns::StringFromRect(W.root()->frame()))},
                    {"parent", ns::Value(ns::StringFromRect(H.parent->bounds()))}});
    {
        const std::shared_ptr<ns::BitmapImageRep> small = topBar(W);
        const std::size_t toolbar = QXWorkspaceHeaderInk(small.get(), *W.root(), *W.toolbar());
        const std::size_t close = QXWorkspaceHeaderInk(small.get(), *W.root(), *W.closeButton());
        const bool pass = toolbar > 80 && close > 10 &&
                          QXWorkspaceLargeDirtyPreservesHeader(small.get(), *W.root(), *W.scopePane());
        context.record("workspace-topbar-survives-minimum-resize-and-large-dirty-redraw", pass,
                       {{"toolbarPixels", ns::Value(toolbar)}, {"closePixels", ns::Value(close)}});
    }
    QXDiagnosticsWorkspaceTrackingPreview(context);

    // Showing again asks the host again. The total of exactly 2 also means that none of the checks
    // run since the first show made a request of its own.
    W.showRelativeToView(nullptr);
    QXWorkspacePause();
    context.record("workspace-reopens-existing-host-remote-window",
                   H.requests == 2 && W.visible() && W.root()->superview() == H.parent,
                   {{"requests", ns::Value(H.requests)}});

    // The second call finds the window closed already and must not reach the host: the count of
    // closes stays at 1. An action depth of 0 shows that every host action begun so far was also
    // ended.
    W.close();
    W.close();
    context.record("workspace-closes-host-window-once-and-stops-scopes",
                   H.closes == 1 && !W.visible() && !f.renderer->scopeEnabled() && !H.permissionFailure &&
                       H.actionDepth == 0,
                   {{"closes", ns::Value(H.closes)}});

    // The window was closed just above, so it is opened again to have something for the host to
    // close.
    W.showRelativeToView(nullptr);
    QXWorkspacePause();
    // Plays the part of the host closing its own window. The workspace must answer by detaching
    // its root, but without asking the host to close once more, or the count would go from 1 to 2.
    ns::NotificationCenter::defaultCenter().post(ns::WindowWillCloseNotification, f.panel.get());
    context.record("workspace-host-close-cleans-without-recursive-close",
                   !W.visible() && H.closes == 1 && W.root()->superview() == nullptr,
                   {{"closes", ns::Value(H.closes)}});
    QXDiagnosticsWorkspaceScopeSession(context);
}

// ---- editing the stack on fixture B --------------------------------------------------------

static void stackChecks(Context& context) {
    // The steps build on each other: the curve layer added first, kept in `S`, is the target of
    // all three gesture checks. The undo counters keep running, so a step that tests them takes
    // its own starting value.
    QXWorkspaceFixture& f = QXWorkspaceFixtureB(context);
    fx::testing::QXWorkspaceDiagnosticHost& H = *f.host;
    QXColorWorkspace& W = *f.workspace;

    {
        const auto& buttons = W.toolbar()->subviews();
        // An empty toolbar is false at once, before `front()` is called. After that every button
        // must stand at y 0 and start strictly to the right of the one before it, so the order of
        // the subviews is also the order on screen.
        bool ordered = !buttons.empty() && buttons.front()->frame().minX() > -1;
        bool lens = false;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            ordered = ordered && buttons[i]->frame().minY() == 0 &&
                      (i == 0 || buttons[i]->frame().minX() > buttons[i - 1]->frame().minX());
            lens = lens || buttons[i]->identifier() == "lens";
        }
        context.record("workspace-toolbar-lists-every-inspector-tool-including-distortion",
                       ordered && lens && buttons.size() == QXToolTypes().size(),
                       {{"buttons", ns::Value(buttons.size())}});
    }

    std::string S;
    {
        // The count and the undo counter are read before the click, so the check can ask for
        // exactly one more of each. If the curve button is missing nothing is added, and the count
        // gives the failure away.
        const std::size_t n = document(f)["layers"].count();
        const std::int32_t U = H.undoStarts;
        if (ns::Button* curve = toolbarButton(W, "curve")) W.addWorkspaceTool(*curve);
        QXWorkspacePause();
        // Adding a tool also selects it, so the selected node is the id of the new layer. The
        // check confirms this by looking that id up in the document and in the regular inspector's
        // stack.
        S = W.selectedNode();
        const ns::Value after = document(f);
        context.record("workspace-toolbar-adds-real-uuid-and-synchronizes-regular-inspector",
                       after["layers"].count() == n + 1 && QXToolWithID(after, S)["type"] == ns::Value("curve") &&
                           f.inspector->stackViews().count(S) == 1 && H.undoStarts == U + 1 &&
                           H.undoEnds == H.undoStarts,
                       {{"node", ns::Value(S)}});
    }

    // The hosted tool editor's graphic gestures.
    QXInspector* E = W.toolEditor();
    {
        // One gesture with two samples. `curveY0` goes to 12 and then 16; both writes must fall
        // under a single undo step, so the counter rises by 1 and the document ends at 16. A null
        // editor skips the gesture and fails the check at its first comparison.
        const std::int32_t U = H.undoStarts;
        if (E) {
            E->graphicGesture(true, "测试曲线手势");
            E->writeGraphicValues({{"curveY0", 12}, {"masterX0", 0.3}});
            E->writeGraphicValues({{"curveY0", 16}, {"masterX0", 0.35}});
            E->graphicGesture(false, "");
        }
        {
            Comparisons compared;
            const bool held = compared.holds("E", E) &&
                              compared.same("H.undoStarts == U + 1", H.undoStarts, U + 1) &&
                              compared.same("H.undoEnds == H.undoStarts", H.undoEnds, H.undoStarts) &&
                              compared.ordered("std::fabs(layerValue(document(f), S, 'curveY0') - 16) <= 1e-6",
                                               std::fabs(layerValue(document(f), S, "curveY0") - 16), "<=", 1e-6);
            context.record("workspace-curve-xy-samples-use-one-undo-and-exact-uuid", held, compared.details());
        }
    }
    if (E) {
        E->graphicGesture(true, "测试播放头变化");
        // The playhead moves to 1/25 of a second while the gesture is open. The write of 33 that
        // follows must be dropped, which leaves the 16 from the previous gesture in the document.
        H.workspaceTime = ns::Time::make(1, 25);
        E->writeGraphicValues({{"curveY0", 33}});
        E->graphicGesture(false, "");
        // Put back to zero after the gesture has ended, so that the following steps work at the
        // time at which `document` reads.
        H.workspaceTime = ns::Time::zero();
    }
    {
        Comparisons compared;
        const bool held = compared.holds("E", E) &&
                          compared.same("layerValue(document(f), S, 'curveY0') == 16",
                                        layerValue(document(f), S, "curveY0"), 16);
        context.record("workspace-curve-gesture-rejects-a-changed-playhead", held, compared.details());
    }
    if (E) {
        E->graphicGesture(true, "测试外部改值");
        // The host of this fixture watches every write, so even this direct edit has to stand
        // between the start and the end of an action. It would otherwise spoil the check on host
        // permissions near the end of the mask group.
        H.startAction(&W);
        ns::Value d = QXMutablePlist(document(f));
        // The array and the dictionaries are taken out as containers of their own, so a change in
        // one does not reach the document by itself. Each level is stored back in its parent:
        // values into the layer, the layer into the array, the array into the document.
        ns::Array layers = d["layers"].mutableArray();
        for (ns::Value& layer : layers) {
            if (layer["id"].string() != S) continue;
            ns::Dictionary l = layer.mutableDictionary();
            ns::Dictionary values = layer["values"].mutableDictionary();
            values["curveY0"] = ns::Value(22.0);
            l["values"] = ns::Value(std::move(values));
            layer = ns::Value(std::move(l));
        }
        ns::Dictionary dd = d.mutableDictionary();
        dd["layers"] = ns::Value(std::move(layers));
        QXWriteTools(f.host.get(), ns::Value(std::move(dd)), ns::Time::zero());
        H.endAction(&W);
        // The layer now holds 22, written by someone other than this gesture. The sample of 44
        // must not replace it, so the check expects exactly 22 once the gesture has ended.
        E->writeGraphicValues({{"curveY0", 44}});
        E->graphicGesture(false, "");
    }
    {
        Comparisons compared;
        const bool held = compared.holds("E", E) &&
                          compared.same("layerValue(document(f), S, 'curveY0') == 22",
                                        layerValue(document(f), S, "curveY0"), 22);
        context.record("workspace-curve-gesture-preserves-an-external-parameter-edit", held, compared.details());
    }

    // Every row's eye button stays inside the visible table at the smallest strip.
    {
        W.root()->layoutSubtreeIfNeeded();
        const std::string path = ns::appendPathComponent(context.runtimePath(), "workspace-adjustments.png");
        // The picture shows the strip at its normal size, so it is written before the resize
        // below. It is there to be looked at: failing to make it does not fail a check.
        if (auto bitmap = W.root()->bitmapImageRepForCachingDisplayInRect(W.root()->bounds())) {
            W.root()->cacheDisplayInRect(W.root()->bounds(), *bitmap);
            bitmap->writePNGToFile(path);
        }
        resizeParent(f, {840, 300});
        ns::TableView* table = W.layerTable();
        // Read after the resize, since the visible part of the table belongs to the current size
        // of the strip.
        const ns::Rect visible = table->visibleRect();
        std::size_t buttons = 0;
        bool fine = true;
        ns::Array frames;
        for (std::int64_t r = 0; r < table->numberOfRows(); ++r) {
            // The last argument asks the table to make the cell if it does not have one yet, so
            // rows it has not displayed are examined too. A row without a cell or a button is
            // skipped here, but it is then missing from the count compared with the number of
            // rows.
            auto* cell = dynamic_cast<QXWorkspaceCell*>(table->viewAtColumn(0, r, true));
            if (!cell || !cell->bypass()) continue;
            cell->layoutSubtreeIfNeeded();
            ns::Button* eye = cell->bypass();
            // Two coordinate systems are in play. The button's bounds are converted into the
            // table's to compare them with its visible part, while its frame is compared with the
            // bounds of the cell. A button can satisfy one of these tests and still be cut off by
            // the other.
            const ns::Rect R = eye->convertRectToView(eye->bounds(), table);
            fine = fine && ns::ContainsRect(visible, R) && ns::ContainsRect(cell->bounds(), eye->frame());
            ++buttons;
            frames.push_back(ns::Value(ns::Dictionary{{"cell", ns::Value(ns::StringFromRect(cell->bounds()))},
                                                      {"button", ns::Value(ns::StringFromRect(eye->frame()))},
                                                      {"table", ns::Value(ns::StringFromRect(R))},
                                                      {"visible", ns::Value(ns::StringFromRect(visible))}}));
        }
        context.record("workspace-native-row-bypass-buttons-remain-visible-at-minimum-width",
                       fine && buttons == static_cast<std::size_t>(table->numberOfRows()) && buttons > 0,
                       {{"buttons", ns::Value(buttons)},
                        {"rows", ns::Value(table->numberOfRows())},
                        {"frames", ns::Value(std::move(frames))}});
        // Back to the size the fixture was built with, which the following groups start from.
        resizeParent(f, {1120, 360});
    }

}

// ---- masks, heights and remote sessions on fixture B -----------------------------------------

static void maskChecks(Context& context) {
    QXWorkspaceFixture& f = QXWorkspaceFixtureB(context);
    fx::testing::QXWorkspaceDiagnosticHost& H = *f.host;
    QXColorWorkspace& W = *f.workspace;
    // The LUT-layer group before this one closes the window: shown again, with the
    // adjustment editor, as the stack group left it.
    if (!W.visible()) {
        W.showRelativeToView(nullptr);
        QXWorkspacePause();
    }
    W.setEditorMode(0);

    // A shared mask linked to the hsl and spider tools is one object of the document.
    std::string M;
    {
        // The tool row has to be selected first, because the new mask is linked to the selected
        // tool. Creating the mask is one undo step and linking the second tool is another, hence
        // the `U + 2` in the check.
        const bool found = QXWorkspaceSelectToolRow(W, "base:hsl");
        const std::int32_t U = H.undoStarts;
        W.createWorkspaceMask(1);
        QXWorkspacePause();
        M = W.selectedMask().value_or("");
        // The handler takes everything from its sender: the identifier names the tool to link and
        // the state says whether to link it. A checkbox made here with both set is therefore
        // enough to drive it.
        auto spider = ns::Button::checkboxWithTitle("蜘蛛调色", {});
        spider->setIdentifier("base:spider");
        spider->setState(ns::ControlStateValueOn);
        W.maskAssignmentChanged(*spider);
        QXWorkspacePause();
        const ns::Value d = document(f);
        const ns::Value Lh = QXMasksForTool(d, "base:hsl");
        const ns::Value Ls = QXMasksForTool(d, "base:spider");
        bool cardShows = false;
        // Looks into the mask panel of the regular inspector's hsl card and not into the host, to
        // show that the inspector has followed the edit. Without such a card `cardShows` stays
        // false and the check fails.
        for (const auto& card : f.inspector->cards()) {
            if (card.section.key != "hsl" || !card.maskPanel) continue;
            const ns::Value shown = QXMasksForTool(card.maskPanel->document(), "base:hsl");
            cardShows = shown.count() > 0 && shown[0]["id"] == ns::Value(M);
        }
        // Tells one shared mask from two equal copies: each tool lists one mask, the two entries
        // are equal and carry the id `M`, and the whole document holds exactly one shared mask. A
        // copy for each tool would raise that last count to 2.
        const bool oneObject = Lh.count() == 1 && Ls.count() == 1 && Lh[0] == Ls[0] && Lh[0]["id"] == ns::Value(M) &&
                               QXSharedMasks(d).count() == 1;
        context.record("workspace-shared-mask-links-hsl-and-spider-as-one-author-object",
                       found && !M.empty() && oneObject && QXToolIDsForSharedMask(d, M).size() == 2 && cardShows &&
                           H.undoStarts == U + 2 && H.undoEnds == H.undoStarts,
                       {{"mask", ns::Value(M)}, {"cardShows", ns::Value(cardShows)}});
    }
    {
        QXWorkspaceSelectToolRow(W, "base:hsl");
        // Finds the hsl row that has no mask id, which is the tool's own row and not one of its
        // mask rows. The handler reads the row index from the tag of its sender. With no such row
        // `k` stays -1, the handler is not called and the check fails on `k >= 0`.
        std::int64_t k = -1;
        const auto& rows = W.layerRows();
        for (std::size_t i = 0; i < rows.size() && k < 0; ++i)
            if (rows[i].node == "base:hsl" && rows[i].mask.empty()) k = static_cast<std::int64_t>(i);
        ns::Button symbol;
        symbol.setTag(k);
        if (k >= 0) W.editWorkspaceRowMask(symbol);
        QXWorkspacePause();
        {
            Comparisons compared;
            const bool held = compared.ordered("k >= 0", k, ">=", 0) &&
                              compared.same("W.selectedMask() == std::optional<std::string>(M)",
                                            W.selectedMask(), std::optional<std::string>(M)) &&
                              compared.same("W.editorMode() == 1", W.editorMode(), 1) &&
                              compared.holds("!W.scopePane()->isHidden()", !W.scopePane()->isHidden());
            context.record("workspace-layer-mask-symbol-enters-shared-mask-editor-with-persistent-scopes", held,
                           compared.details());
        }
    }
    {
        // 1440 is the largest width the workspace requests for the strip, so the mask editor is
        // measured here with the most room it can get at this height.
        resizeParent(f, {1440, 360});
        ns::View* D = W.maskScroll()->documentView();
        const ns::Size viewport = W.maskScroll()->contentSize();
        // False when there is no document view. Both checks that read `D->frame()` test `inside`
        // first, and that order is what keeps them from using a null pointer.
        bool inside = D != nullptr;
        if (D) {
            D->layoutSubtreeIfNeeded();
            for (const auto& sub : D->subviews())
                if (!sub->isHidden()) inside = inside && ns::ContainsRect(D->bounds(), sub->frame());
        }
        const ns::Dictionary details{{"document", ns::Value(D ? ns::StringFromRect(D->frame()) : "")},
                                     {"viewport", ns::Value(ns::StringFromSize(viewport))}};
        context.record("workspace-default-wide-strip-keeps-entire-rectangle-editor-visible",
                       inside && D->frame().height() <= viewport.height + 1, details);
        // Only rows with a visible label count; each needs a field that can be edited and
        // selected. If the view is not a `QXToolMaskPanel` the loop is skipped and the value stays
        // true, which is why the check also tests the cast.
        bool editable = D != nullptr;
        if (auto* panel = dynamic_cast<QXToolMaskPanel*>(D))
            for (const auto& row : panel->rows())
                if (row.label && !row.label->isHidden())
                    editable = editable && row.field && row.field->isEditable() && row.field->isSelectable();
        {
            Comparisons compared;
            const bool held = compared.holds("editable", editable) &&
                              compared.differ("dynamic_cast<QXToolMaskPanel*>(D) != nullptr",
                                              dynamic_cast<QXToolMaskPanel*>(D), nullptr);
            context.record("workspace-mask-number-fields-accept-direct-editing", held, compared.details());
        }
        // Stricter than the check on the same height above. There the document could be shorter
        // than the viewport; here it must match it to within 1 point, and neither scroll view may
        // have a vertical scroller.
        context.record("workspace-mask-editor-and-assignments-fit-height-without-vertical-scrollers",
                       inside && !W.maskScroll()->hasVerticalScroller() && !W.assignmentScroll()->hasVerticalScroller() &&
                           std::fabs(D->frame().height() - viewport.height) < 1,
                       {{"mask", ns::Value(D ? ns::StringFromRect(D->bounds()) : "")},
                        {"viewport", ns::Value(ns::StringFromSize(viewport))}});
        resizeParent(f, {1120, 360});
    }
    {
        // The mask `M` is still selected from the steps above, so this deletes the mask and not
        // the tool. Its links to both tools must go with it. The editor counts as cleared when it
        // is null, outside any view, or hidden.
        W.deleteWorkspaceSelection(*W.deleteLayerButton());
        QXWorkspacePause();
        const ns::Value d = document(f);
        ns::View* editor = W.maskEditorView();
        {
            Comparisons compared;
            const bool held = compared.holds("QXSharedMaskWithID(d, M).isNil()", QXSharedMaskWithID(d, M).isNil()) &&
                              compared.same("QXMasksForTool(d, 'base:hsl').count() == 0",
                                            QXMasksForTool(d, "base:hsl").count(), 0) &&
                              compared.same("QXMasksForTool(d, 'base:spider').count() == 0",
                                            QXMasksForTool(d, "base:spider").count(), 0) &&
                              compared.holds("!W.selectedMask()", !W.selectedMask()) &&
                              compared.holds("(!editor || !editor->superview() || editor->isHidden())",
                                             (!editor || !editor->superview() || editor->isHidden()));
            context.record("workspace-deleting-selected-mask-clears-editor-and-all-shared-bindings", held,
                           compared.details());
        }
    }
    {
        // A new mask is made so that the workspace holds a selection at the moment it closes. The
        // closed window would then have something to put back when the selection and the model
        // change below.
        QXWorkspaceSelectToolRow(W, "base:hsl");
        W.createWorkspaceMask(0);
        QXWorkspacePause();
        const std::string M2 = W.selectedMask().value_or("");
        W.close();
        int canvas = 0, tools = 0;
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        // A void pointer carries no type, so the conversion to the `fx::APIManager` base has to
        // come first: the address of a base can differ from that of the whole object. Both
        // observers and both posts use this one address.
        const void* object = static_cast<fx::APIManager*>(f.host.get());
        {
            // The observers live only inside this block, so counting has ended before the totals
            // are tested. The post below is itself counted once, so `canvas` must be 1: a 2 would
            // mean that the closed window had answered with a selection of its own.
            ns::ScopedObserver a(center, center.addObserver(QXToolCanvasSelection, object,
                                                            [&](const ns::Notification&) { ++canvas; }));
            ns::ScopedObserver b(center, center.addObserver(QXWorkspaceToolSelection, object,
                                                            [&](const ns::Notification&) { ++tools; }));
            center.post(QXToolCanvasSelection, object,
                        ns::Value(ns::Dictionary{{"node", ns::Value("base:spider")},
                                                 {"mask", ns::Value("another-selected-mask")},
                                                 {"document", document(f)},
                                                 {"draw", ns::Value(false)}}));
            // A model change may lead an open workspace to renew its selection. The closed one
            // must stay silent, and the pause gives a delayed answer time to show up in the
            // counts.
            center.post(QXModelChanged, object);
            QXWorkspacePause();
        }
        context.record("workspace-closed-panel-never-steals-canvas-or-module-selection",
                       !M2.empty() && canvas == 1 && tools == 0 && !W.visible(),
                       {{"canvas", ns::Value(canvas)}, {"tools", ns::Value(tools)}});
    }
    {
        Comparisons compared;
        // These are running totals of the host and not the result of one step, so they cover the
        // work done on this fixture up to here, including the stack group when it has run before.
        const bool held = compared.holds("H.writesInAction", H.writesInAction) &&
                          compared.holds("!H.permissionFailure", !H.permissionFailure) &&
                          compared.same("H.actionDepth == 0", H.actionDepth, 0) &&
                          compared.same("H.undoStarts == H.undoEnds", H.undoStarts, H.undoEnds) &&
                          compared.holds("!f.panel->isVisible()", !f.panel->isVisible());
        context.record("workspace-new-stack-actions-stay-on-main-in-host-permissions-and-balanced-undo", held,
                       compared.details());
    }

    // Every tool's workspace editor fits the strip's 235-point editor height: one row
    // of cards that scrolls sideways only, every control inside its card.
    for (const std::string_view type : QXToolTypes()) {
        // The third argument limits the editor to a single tool type. The refresh comes before the
        // layout, so that the layout works on the cards as the document now calls for them.
        const std::shared_ptr<QXInspector> editor = QXInspector::make(f.host.get(), f.renderer.get(), std::string(type));
        editor->setFrame({0, 0, 424, 235});
        editor->refresh();
        editor->layoutNow();
        QXInspectorScrollView* scroll = editor->scroll();
        ns::View* documentView = editor->document();
        const ns::Size viewport = scroll ? scroll->contentSize() : ns::Size{};
        bool fits = scroll && documentView && !scroll->hasVerticalScroller() && scroll->hasHorizontalScroller() &&
                    std::fabs(documentView->bounds().height() - viewport.height) < 1;
        ns::Array outside;
        for (const QXInspectorCard& card : editor->cards()) {
            if (!card.view || card.view->isHidden()) continue;
            for (const auto& control : card.body) {
                if (!control || control->isHidden() || !control->superview()) continue;
                // A control's frame is given in the coordinates of its superview, which need not
                // be the card. It is converted from there into the card's own coordinates, and
                // controls without a superview are left out because they have no such starting
                // point.
                const ns::Rect frame = control->superview()->convertRectToView(control->frame(), card.view.get());
                if (ns::ContainsRect(card.view->bounds(), frame)) continue;
                outside.push_back(ns::Value(ns::Dictionary{{"id", ns::Value(control->identifier())},
                                                           {"frame", ns::Value(ns::StringFromRect(frame))},
                                                           {"card", ns::Value(ns::StringFromRect(card.view->bounds()))}}));
            }
        }
        fits = fits && outside.empty();
        context.record("workspace-horizontal-minimum-height-" + std::string(type), fits,
                       {{"document", ns::Value(documentView ? ns::StringFromRect(documentView->bounds()) : "")},
                        {"viewport", ns::Value(ns::StringFromSize(viewport))},
                        {"outside", ns::Value(std::move(outside))}});

        if (type == "look") {
            // The recent-LUT strip sits below the LUT rows, inside the card.
            const ns::View* recent = editor->recentHost();
            // Becomes the greatest lower edge among the visible controls, with y growing downward:
            // controls that end at 60 and 92 give 92, and the recent strip must then start beyond
            // 92. Hidden controls are ignored, as they may keep frames that take up no room on
            // screen.
            double bottom = 0;
            const ns::View* cardView = nullptr;
            if (!editor->cards().empty()) {
                const QXInspectorCard& first = editor->cards().front();
                cardView = first.view.get();
                for (const auto& control : first.body)
                    if (control && !control->isHidden()) bottom = std::max(bottom, control->frame().maxY());
            }
            const bool below = recent && cardView && recent->frame().minY() > bottom &&
                               ns::ContainsRect(cardView->bounds(), recent->frame());
            context.record("workspace-look-shortcuts-fit-below-visible-lut-controls", below,
                           {{"recent", ns::Value(recent ? ns::StringFromRect(recent->frame()) : "")},
                            {"bottom", ns::Value(bottom)},
                            {"card", ns::Value(cardView ? ns::StringFromRect(cardView->bounds()) : "")}});
        } else if (type == "hsl") {
            // The open band's rows stay under the swatch strip, as wide as it, at every width.
            for (const double w : {424.0, 760.0, 1040.0}) {
                // The same editor is laid out again at each width, so a row left behind by the
                // previous width would show up here. The swatch strip and the rows are looked up
                // anew every time.
                editor->setFrame({0, 0, w, 260});
                editor->layoutNow();
                const ns::View* tabs = nullptr;
                std::vector<const ns::View*> band;
                if (!editor->cards().empty())
                    for (const auto& control : editor->cards().front().body) {
                        if (!control) continue;
                        if (control->identifier() == "hslTabs") tabs = control.get();
                        else if (!control->isHidden() && control->identifier().starts_with("hsl0_"))
                            band.push_back(control.get());
                    }
                bool together = tabs && !band.empty();
                ns::Array frames;
                // Each row must start below the lower edge of the swatch strip and match its left
                // edge and its width to within 1 point. An empty `band` has already made
                // `together` false, so this loop cannot pass for lack of rows.
                for (const ns::View* row : band) {
                    const ns::Rect r = row->frame();
                    frames.push_back(ns::Value(ns::StringFromRect(r)));
                    together = together && r.minY() > tabs->frame().maxY() &&
                               std::fabs(r.minX() - tabs->frame().minX()) <= 1 &&
                               std::fabs(r.width() - tabs->frame().width()) <= 1;
                }
                // The conversion to int keeps the decimals out of the name:
                // `std::to_string(424.0)` would give "424.000000", whereas this gives "424". The
                // text becomes part of both the check's name and the picture's file name.
                const std::string width = std::to_string(static_cast<int>(w));
                context.record("workspace-hsl-swatch-and-axes-stay-together-" + width, together,
                               {{"tabs", ns::Value(tabs ? ns::StringFromRect(tabs->frame()) : "")},
                                {"rows", ns::Value(std::move(frames))}});
                if (auto bitmap = editor->bitmapImageRepForCachingDisplayInRect(editor->bounds())) {
                    editor->cacheDisplayInRect(editor->bounds(), *bitmap);
                    bitmap->writePNGToFile(
                        ns::appendPathComponent(context.runtimePath(), "workspace-hsl-" + width + ".png"));
                }
            }
        } else if (type == "spider") {
            // The disc on the left, the hue controls to its right, inside the panel.
            QXSpiderPanel* panel = editor->spiderPanel();
            bool placed = false;
            ns::Rect disc, hues;
            if (panel && panel->disc() && panel->huesPopUp()) {
                panel->layoutSubtreeIfNeeded();
                // Both rectangles are converted into the panel's coordinates, since the two views
                // may sit in different containers. They may touch, as `maxX` is allowed to equal
                // `minX`.
                disc = panel->disc()->convertRectToView(panel->disc()->bounds(), panel);
                hues = panel->huesPopUp()->convertRectToView(panel->huesPopUp()->bounds(), panel);
                placed = disc.maxX() <= hues.minX() && ns::ContainsRect(panel->bounds(), hues);
            }
            context.record("workspace-spider-places-disc-left-and-parameters-right", placed,
                           {{"disc", ns::Value(ns::StringFromRect(disc))},
                            {"hues", ns::Value(ns::StringFromRect(hues))},
                            {"panel", ns::Value(panel ? ns::StringFromRect(panel->bounds()) : "")}});
        }
    }

    // Remote sessions: only the current session's answer attaches.
    {
        W.close();
        // From here the host answers later than the call. The first session is closed before its
        // answer can count, and a second is opened at once, so an answer meant for the first may
        // arrive while the second is waiting.
        H.asyncRemote = true;
        W.showRelativeToView(nullptr);
        W.close();
        W.showRelativeToView(nullptr);
        // Waits for the root to be attached, then pauses once more so that a late answer to the
        // old session still has time to do harm before the check. The result of the wait is not
        // used, as a root that never attaches fails the comparison of superviews.
        Context::waitUntil([&] { return W.root()->superview() != nullptr; }, 2, 0.002);
        QXWorkspacePause();
        {
            Comparisons compared;
            const bool held = compared.holds("W.visible()", W.visible()) &&
                              compared.same("W.root()->superview() == H.parent", W.root()->superview(), H.parent) &&
                              compared.holds("!H.permissionFailure", !H.permissionFailure);
            context.record("workspace-background-remote-reply-attaches-only-current-session", held, compared.details());
        }
        W.close();
        // The loop below pauses only briefly after showing the window, so it needs the host to
        // answer in the direct way again.
        H.asyncRemote = false;
    }
    {
        bool good = true;
        // Eight rounds reuse one host. `good` can only turn from true to false, so a failure in an
        // early round is not covered up by later ones.
        for (int i = 0; i < 8; ++i) {
            {
                std::shared_ptr<QXInspector> inspector = QXInspector::make(f.host.get(), f.renderer.get());
                inspector->setFrame({0, 0, 360, 780});
                f.panel->contentView()->addSubview(inspector);
                inspector->layoutSubtreeIfNeeded();
                good = good && !inspector->subviews().empty() && !inspector->cards().empty();
                // The inspector is taken out of the view and the reference held here ends with
                // this block. The pause after it then lets work still pending from that inspector
                // run before the workspace opens.
                inspector->removeFromSuperview();
            }
            QXWorkspacePause();
            W.showRelativeToView(nullptr);
            QXWorkspacePause();
            good = good && W.visible() && W.root()->superview() == H.parent;
            W.close();
        }
        {
            Comparisons compared;
            const bool held = compared.holds("good", good) &&
                              compared.holds("!H.permissionFailure", !H.permissionFailure) &&
                              compared.same("H.actionDepth == 0", H.actionDepth, 0);
            context.record("workspace-repeated-inspector-and-remote-recreation-keeps-current-session", held,
                           compared.details());
        }
    }
}

// ---- size mode ------------------------------------------------------------------------------

static void sizeModeCheck(Context& context) {
    // The toggle moves between the low strip and a tall window, told apart by the largest height
    // requested from the host: 360 at first, 1200 after one toggle and 360 again after two. The
    // selected node must be the same after both.
    QXWorkspaceFixture& f = QXWorkspaceFixtureB(context);
    QXColorWorkspace& W = *f.workspace;
    W.showRelativeToView(nullptr);
    QXWorkspacePause();
    const std::string node = W.selectedNode();
    ns::Button sender;
    W.toggleWorkspaceSize(sender);
    QXWorkspacePause();
    // Stored before the second toggle, because the host keeps only the sizes of the latest
    // request.
    const bool first = W.visible() && f.host->maximumRequested.height == 1200 && W.selectedNode() == node;
    W.toggleWorkspaceSize(sender);
    QXWorkspacePause();
    context.record("workspace-size-mode-keeps-selection-and-recreates-only-host-window",
                   first && W.visible() && f.host->maximumRequested.height == 360 && W.selectedNode() == node &&
                       !f.host->permissionFailure,
                   {{"node", ns::Value(node)}});
    W.close();
}

// ---- the mask editors at the editor pane's height -----------------------------------------

void QXDiagnosticsWorkspaceMaskEditors(Context& context) {
    // Works on a host of its own with no window or workspace, so it neither needs nor disturbs the
    // state of the shared fixtures.
    fx::testing::QXWorkspaceDiagnosticHost host;
    QXCreateParameters(&host, nullptr);
    bool pass = true;
    ns::Array failures;
    for (std::uint32_t kind = 0; kind <= 5; ++kind) {
        // Every kind starts from a new, empty document, so the mask added to it is the only shared
        // one. If no mask can be made the run fails but the other kinds are still tried; the list
        // of failures then stays without an entry for that kind.
        ns::Value d = QXMutablePlist(QXToolDocument().document());
        const ns::Value mask = QXAddSharedMask(d, kind);
        if (mask.isNil()) {
            pass = false;
            continue;
        }
        const std::shared_ptr<QXToolMaskPanel> editor = QXCreateWorkspaceMaskEditor(&host, "shared");
        // The mask exists only in this local document and is not written to the host. The editor
        // therefore has to be given the document before it can select the mask by its id.
        editor->refreshWithDocument(d, ns::Time::zero());
        editor->selectMaskID(mask["id"].string());
        for (double width : {377.0, 600.0, 860.0, 1200.0}) {
            // Sized in two steps. The editor first gets the width on trial at a height of 235,
            // then grows to the width its content reports, but never below the trial width: with
            // content 900 wide, 377 becomes 900 and 1200 stays 1200.
            editor->setFrameSize({width, 235});
            editor->setFrameSize({std::max(width, editor->contentWidth()), editor->contentHeight()});
            editor->layoutSubtreeIfNeeded();
            bool fine = true;
            for (const auto& sub : editor->subviews()) {
                if (sub->isHidden()) continue;
                fine = fine && sub->frame().width() > 0 && sub->frame().height() > 0 &&
                       ns::ContainsRect(editor->bounds(), sub->frame());
            }
            for (const auto& row : editor->rows()) {
                // Rows with a hidden label or without a field or slider are left out. In the
                // others the label, the field and the slider must not overlap in any pair, and the
                // field needs at least 64 points and the slider 140, so a row squeezed until it
                // merely fits still fails.
                if (!row.label || row.label->isHidden() || !row.field || !row.slider) continue;
                const ns::Rect l = row.label->frame(), f = row.field->frame(), s = row.slider->frame();
                fine = fine && !ns::IntersectsRect(l, f) && !ns::IntersectsRect(l, s) && !ns::IntersectsRect(f, s) &&
                       f.width() >= 64 && s.width() >= 140;
            }
            if (!fine)
                failures.push_back(ns::Value(ns::Dictionary{{"kind", ns::Value(kind)}, {"width", ns::Value(width)}}));
            pass = pass && fine;
        }
    }
    context.record("workspace-six-mask-editors-flow-horizontally-at-235-point-height", pass,
                   {{"failures", ns::Value(std::move(failures))}});
}

void QXDiagnosticsWorkspace(Context& context) { windowChecks(context); }

void QXDiagnosticsWorkspaceStack(Context& context) { stackChecks(context); }

void QXDiagnosticsWorkspaceMasks(Context& context) { maskChecks(context); }

void QXDiagnosticsWorkspaceSizeMode(Context& context) { sizeModeCheck(context); }

}  // namespace qx::diagnostics
