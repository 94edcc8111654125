// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the workspace's LUT page: a LUT chosen in the workspace is
// written to exactly one LUT slot of exactly one target, inside one undo group, and
// only while the target and its colour context are still what the page showed when
// the choice was made. A preparation that ends after the playhead moved, after the
// user changed the slot, after the colour context changed or after the window closed
// writes nothing and reports an error; relative paths, a host that refuses the write
// and a deleted layer are refused as well; no window is ever shown.
//
// The checks run on the window group's fixture A (QXWorkspaceFixtures.h): host H,
// renderer R (which holds LUT preparations until released), library, panel A and the
// window W titled "原片段". The LUT paths lie in the run folder and are never
// created: R prepares nothing.
//
// A second group (WorkspaceLUTLayers), on fixture B ("图层同步"), binds two independent
// look layers of one window in turn: the LUT page follows the selected layer, writes each layer apart without
// touching the root's LUTs, voids a choice still loading when the layer changes, and
// opens again when a look layer is selected after the user went back to the tools.
#include <memory>
#include <optional>
#include <string>

#include <fstream>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSTableView.h"
#include "appkit/NSWindow.h"
#include "effect/QXCustomValues.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolState.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSProgress.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXWorkspaceDiagnosticRenderer.h"
#include "selftest/QXWorkspaceFixtures.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXLUTBrowser.h"
#include "workspace/QXWorkspaceLUT.h"

namespace qx::diagnostics {

namespace {

// A completion given to selectLUT: notes that it ran and keeps its error.
struct Probe {
    // Tells a completion that was dropped apart from one that came back without error: error alone
    // would be empty in both cases.
    bool ran = false;
    std::optional<qx::Error> error;
    // Clears the last outcome first, so one Probe can serve several choices in turn. The closure
    // holds `this`, so the Probe has to outlive the choice it was given to.
    QXColorWorkspace::LUTCompletion completion() {
        ran = false;
        error.reset();
        return [this](const qx::Error* e) {
            ran = true;
            // Copies the error, since the checks read it long after the callback has returned. A
            // null pointer means success and leaves error empty.
            if (e) error = *e;
        };
    }
    // Both parts are needed: a refused choice has to call back and has to carry an error, so a
    // completion that stays silent fails the check.
    bool failed() const { return ran && error.has_value(); }
};

// Reads from the host on each call, so the checks see what really arrived there and not what the
// window believes it wrote.
QXAssetState assetsOf(fx::APIManager* host) { return QXReadAssets(host, ns::Time::zero()); }

// Reads the whole asset state and puts it back with other paths, so the rest of the state goes
// back as read. It goes round the workspace, which lets a check play an edit the window did not
// make.
void writePaths(fx::APIManager* host, ns::Dictionary paths) {
    QXAssetState state = assetsOf(host);
    state.setPaths(ns::Value(std::move(paths)));
    QXWriteAssets(host, state, ns::Time::zero());
}

// The slot's path, or `absent` when the slot holds none.
std::string slot(const ns::Value& paths, const char* key, const char* absent = "") {
    const ns::Value& path = paths[key];
    return path.isString() ? path.string() : std::string(absent);
}

// A fresh read of the tool document on each call, so a value kept from an earlier call does not
// follow later writes.
ns::Value document(fx::APIManager* host) { return QXReadTools(host, ns::Time::zero()).document(); }

// Looks up one layer by its id. A layer without a "paths" dictionary gives an empty one, so slot()
// then reports the slot as absent.
ns::Value layerPaths(fx::APIManager* host, const std::string& node) {
    const ns::Value& paths = QXToolWithID(document(host), node)["paths"];
    return paths.isDictionary() ? paths : ns::Value(ns::Dictionary{});
}

// Outcome of one direct commitLUT call. The error is filled in only when nothing was written, so a
// set error implies written is false.
struct Commit {
    bool written = false;
    std::optional<qx::Error> error;
    // The full qualification is needed because this member hides the free function of the same
    // name. `none` is the text shown when there is no error.
    std::string errorText(const char* none) const { return error ? qx::diagnostics::errorText(*error) : none; }
};

// The fixtures' renderer holds LUT preparations until the checks release them.
QXWorkspaceDiagnosticRenderer& holdingRenderer(QXWorkspaceFixture& fixture) {
    // The fixture hands out its renderer under a more general type, while the checks need
    // completePreparation(), which decides the moment a pending choice ends.
    auto* renderer = dynamic_cast<QXWorkspaceDiagnosticRenderer*>(fixture.renderer.get());
    if (!renderer) throw DiagnosticException(kDiagnosticStop, "the workspace fixture's renderer does not hold preparations");
    return *renderer;
}

// Takes the context immediately before the commit, so it cannot have gone stale in between. A
// refusal seen through this helper therefore has another cause, such as the path, the host or a
// missing layer.
Commit commitWithOwnContext(QXColorWorkspace& workspace, const std::string& path) {
    Commit result;
    qx::Error error;
    const std::optional<ns::Value> context = workspace.selectionContext();
    // A window without a selection context passes a nil value on, which leaves the decision to
    // commitLUT.
    result.written = workspace.commitLUT(path, context.value_or(ns::Value()), &error);
    if (!result.written) result.error = error;
    return result;
}

}  // namespace

// The blocks build on each other and cannot be reordered freely. The root's look0 goes from
// oldPath to newPath, is removed, stays absent through the playhead check, then becomes userNew
// and has to remain so to the end, whatever later blocks attempt.
void QXDiagnosticsWorkspaceLUT(Context& context) {
    ns::Application::shared();
    const std::string run = context.runtimePath();
    const auto file = [&](const char* name) { return ns::appendPathComponent(run, name); };
    const std::string oldPath = file("old.cube"), retain = file("retain.cube"), newPath = file("new.cube"),
                      late = file("late.cube"), userNew = file("user-new.cube"), nodePath = file("node.cube"),
                      deleted = file("deleted.cube");

    QXWorkspaceFixture& fixture = QXWorkspaceFixtureA(context);
    fx::testing::QXWorkspaceDiagnosticHost& host = *fixture.host;
    QXWorkspaceDiagnosticRenderer& renderer = holdingRenderer(fixture);
    const std::shared_ptr<QXLUTLibrary>& library = fixture.library;
    ns::Panel& panel = *fixture.panel;
    QXColorWorkspace* const window = fixture.workspace.get();
    renderer.setScopeEnabled(false);
    window->showRelativeToView(nullptr);
    QXWorkspacePause();

    // Declared outside the blocks so that it outlives each pending choice made on the window;
    // completion() resets it every time.
    Probe probe;
    {
        // Two slots are filled so that a commit which rewrote the whole dictionary with its own
        // entry would show up as a lost look1.
        writePaths(&host, {{"look0", ns::Value(oldPath)}, {"look1", ns::Value(retain)}});
        // The host's counters keep running through the whole function, so each check compares them
        // with a value taken just before its own step.
        const std::int32_t starts = host.undoStarts, ends = host.undoEnds;
        const Commit commit = commitWithOwnContext(*window, newPath);
        const ns::Value paths = assetsOf(&host).paths();
        context.record("workspace-style1-preserves-other-lut-slots-one-undo",
                       commit.written && slot(paths, "look0") == newPath && slot(paths, "look1") == retain &&
                           host.undoStarts == starts + 1 && host.undoEnds == ends + 1,
                       {{"error", ns::Value(commit.errorText("none"))},
                        {"undoStarts", ns::Value(host.undoStarts - starts)},
                        {"undoEnds", ns::Value(host.undoEnds - ends)}});
    }
    {
        const std::int32_t starts = host.undoStarts;
        // Here the key itself has to leave the dictionary. No completePreparation() call follows,
        // so the choice must finish by the end of the pause alone, with a single undo group.
        window->selectLUT("", probe.completion());
        QXWorkspacePause();
        context.record("workspace-remove-style1-applies-once-after-async-boundary",
                       probe.ran && !probe.error && !assetsOf(&host).paths().contains("look0") &&
                           host.undoStarts == starts + 1,
                       {{"completed", ns::Value(probe.ran)}, {"undoStarts", ns::Value(host.undoStarts - starts)}});
    }
    {
        // The order choose, change, release is the core of this and the next three blocks.
        // Releasing before the change would make the write legitimate and the check meaningless.
        window->selectLUT(late, probe.completion());
        host.workspaceTime = ns::Time::make(1, 24);
        renderer.completePreparation();
        context.record("workspace-async-playhead-change-keeps-new-frame-untouched",
                       probe.failed() && !assetsOf(&host).paths().contains("look0"),
                       {{"error", ns::Value(probe.error ? errorText(*probe.error) : "none")}});
    }
    {
        // Puts the playhead back before the new choice, so between choice and release nothing but
        // look0 differs.
        host.workspaceTime = ns::Time::zero();
        window->selectLUT(late, probe.completion());
        // Plays the user filling the slot while `late` is still pending. Afterwards look0 must be
        // userNew: neither `late` nor empty.
        writePaths(&host, {{"look0", ns::Value(userNew)}});
        renderer.completePreparation();
        context.record("workspace-async-lut-conflict-preserves-user-change",
                       probe.failed() && slot(assetsOf(&host).paths(), "look0") == userNew,
                       {{"look0", ns::Value(slot(assetsOf(&host).paths(), "look0", "none"))}});
    }
    {
        window->selectLUT(late, probe.completion());
        // An unknown key gives null. The check tests `transfer` too, so it fails in that case
        // instead of passing with no change made to the context.
        const QXDescriptor* transfer = QXDescriptorForKey("cmworkingTransfer");
        // Changes the colour context behind the pending choice. The check relies on 3 differing
        // from the value in force when the choice was made.
        if (transfer) host.setFloatValue(3, transfer->pid, ns::Time::zero());
        renderer.completePreparation();
        context.record("workspace-async-color-context-conflict-preserves-state",
                       transfer && probe.failed() && slot(assetsOf(&host).paths(), "look0") == userNew,
                       {{"look0", ns::Value(slot(assetsOf(&host).paths(), "look0", "none"))}});
    }
    {
        // Keeps the progress object, so its cancelled state can still be read after the window has
        // closed.
        const std::shared_ptr<ns::Progress> progress = window->selectLUT(late, probe.completion());
        window->close();
        // Releases the preparation although the choice is already cancelled: a late result must
        // still find its way to an error and leave look0 alone.
        renderer.completePreparation();
        context.record("workspace-close-cancels-pending-selection-without-write",
                       progress && progress->isCancelled() && probe.failed() &&
                           slot(assetsOf(&host).paths(), "look0") == userNew,
                       {{"cancelled", ns::Value(progress && progress->isCancelled())},
                        {"completed", ns::Value(probe.ran)}});
    }

    // An independent look layer N after the base look tool.
    std::string node;
    {
        // Edits a mutable copy; the host sees the new layer only once the whole document is
        // written back.
        ns::Value mutableDocument = QXMutablePlist(document(&host));
        const ns::Value layer = QXInsertTool(mutableDocument, "look", QXWorkspaceBaseLookNode);
        bool written = false;
        if (!layer.isNil()) {
            // The id is read only from a layer that was really inserted. Otherwise node stays
            // empty and the check below shows "missing".
            node = layer["id"].string();
            written = QXWriteTools(&host, mutableDocument, ns::Time::zero());
        }
        // The remaining blocks all work on this node, hence a need and not a record.
        context.need("workspace-independent-style-fixture-inserted", !layer.isNil() && written,
                     {{"node", ns::Value(node.empty() ? std::string("missing") : node)},
                      {"validDocument", ns::Value(QXValidToolDocument(mutableDocument))}});
    }

    // Bound to the tool N as it stands now. The checks go on reading through `host`, so they see
    // whether the manager's writes reached the document.
    auto layerManager = std::make_shared<QXToolManager>(&host, QXToolWithID(document(&host), node));
    std::shared_ptr<QXColorWorkspace> layerWindow =
        QXColorWorkspace::create(layerManager.get(), &renderer, library, "独立风格", layerManager);
    {
        const std::int32_t starts = host.undoStarts;
        // Cleared so that a true value afterwards can only come from the commit below, not from an
        // earlier write.
        host.nodeCommitHadUndo = false;
        const Commit commit = commitWithOwnContext(*layerWindow, nodePath);
        const ns::Value nodePaths = layerPaths(&host, node);
        // The root and the layer both have a look0 slot; reading both shows that the write did not
        // land in the wrong one.
        const std::string rootStyle = slot(assetsOf(&host).paths(), "look0", "none");
        context.record("workspace-independent-style1-writes-target-node-inside-undo",
                       commit.written && slot(nodePaths, "look0") == nodePath && rootStyle == userNew &&
                           host.nodeCommitHadUndo && host.undoStarts == starts + 1,
                       {{"written", ns::Value(commit.written)},
                        {"error", ns::Value(commit.errorText("none"))},
                        {"nodePaths", nodePaths},
                        {"rootStyle1", ns::Value(rootStyle)},
                        {"commitWithinUndo", ns::Value(host.nodeCommitHadUndo)},
                        {"undoStartsBefore", ns::Value(starts)},
                        {"undoStartsAfter", ns::Value(host.undoStarts)}});
    }
    {
        const std::int32_t starts = host.undoStarts;
        // The refusal has to come before the undo group opens: undoStarts stays the same and the
        // layer keeps nodePath from the block before.
        const Commit commit = commitWithOwnContext(*layerWindow, "relative.cube");
        context.record("workspace-relative-lut-path-is-rejected-before-undo",
                       !commit.written && commit.error && host.undoStarts == starts &&
                           slot(layerPaths(&host, node), "look0") == nodePath,
                       {{"error", ns::Value(commit.errorText("missing"))}});
    }
    {
        // Refuses writes for one commit only. The flag must be off again before the next block,
        // whose removal of the layer needs a working write. Undo counts are not compared here.
        host.rejectToolsWrites = true;
        const Commit commit = commitWithOwnContext(*layerWindow, newPath);
        host.rejectToolsWrites = false;
        context.record("workspace-node-host-rejection-is-not-reported-as-applied",
                       !commit.written && commit.error && slot(layerPaths(&host, node), "look0") == nodePath,
                       {{"error", ns::Value(commit.errorText("missing"))}});
    }
    {
        ns::Value mutableDocument = QXMutablePlist(document(&host));
        // The document is written only if the removal succeeded, so `removed` stands for both
        // steps.
        const bool removed = QXRemoveTool(mutableDocument, node) && QXWriteTools(&host, mutableDocument, ns::Time::zero());
        // Taken after the removal, so that an undo group opened by it would not be counted against
        // the commit.
        const std::int32_t starts = host.undoStarts;
        // layerWindow is still bound to the id that is now gone. The commit must fail and not fall
        // back to the root, whose look0 has to stay userNew.
        const Commit commit = commitWithOwnContext(*layerWindow, deleted);
        context.record("workspace-deleted-node-does-not-write-another-layer",
                       removed && !commit.written && commit.error && host.undoStarts == starts &&
                           slot(assetsOf(&host).paths(), "look0") == userNew,
                       {{"error", ns::Value(commit.errorText("missing"))}});
    }
    layerWindow->close();
    // Covers the whole run and so comes last: a depth of 0 shows that no host action was left open
    // by any of the blocks, the refused ones included.
    context.record("workspace-offscreen-fixtures-never-presented",
                   !panel.isVisible() && !host.permissionFailure && host.actionDepth == 0,
                   {{"actionDepth", ns::Value(host.actionDepth)}});

    // Lets go of the window here and not at the end of the scope, so the pause comes after it.
    layerWindow.reset();
    QXWorkspacePause();
}

namespace {

// An empty id counts as no layer without any lookup, which covers a toolbar step that selected
// nothing.
bool isLayer(fx::APIManager* host, const std::string& node) {
    return !node.empty() && !QXToolWithID(document(host), node).isNil();
}

// Unlike the first group's paths, the two cubes committed here exist on disk. Binary mode keeps
// the line ends as plain '\n' on every platform.
void writeIdentityCube(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "LUT_3D_SIZE 2\n";
    // Writes the 8 corners of a cube with 2 points per axis, red changing fastest as the cube
    // format asks. For i = 3 the row is "1 1 0", for i = 4 it is "0 0 1".
    for (int i = 0; i < 8; ++i) out << (i & 1) << ' ' << ((i >> 1) & 1) << ' ' << (i >> 2) << '\n';
}

}  // namespace

// State carries over between the blocks: once committed, the first layer holds `a` and the second
// holds `b`, and the later checks use these two values to detect a stray write.
void QXDiagnosticsWorkspaceLUTLayers(Context& context) {
    ns::Application::shared();
    const std::string run = context.runtimePath();
    const std::string a = ns::appendPathComponent(run, "workspace-A.cube");
    const std::string b = ns::appendPathComponent(run, "workspace-B.cube");
    // Not written to disk, since the choice that uses it must be voided before it could be
    // applied.
    const std::string late = ns::appendPathComponent(run, "workspace-late.cube");
    writeIdentityCube(a);
    writeIdentityCube(b);

    QXWorkspaceFixture& fixture = QXWorkspaceFixtureB(context);
    fx::testing::QXWorkspaceDiagnosticHost& host = *fixture.host;
    QXWorkspaceDiagnosticRenderer& renderer = holdingRenderer(fixture);
    QXColorWorkspace* const window = fixture.workspace.get();
    window->showRelativeToView(nullptr);
    QXWorkspacePause();

    // Two independent look layers, each added from the toolbar.
    std::string first, second;
    {
        // Stays null when the toolbar has no such button; the need below then fails.
        ns::Button* look = nullptr;
        for (const auto& button : window->toolbarButtons())
            if (button->identifier() == "look") look = button.get();
        if (look) {
            window->addWorkspaceTool(*look);
            QXWorkspacePause();
            // Adding a tool is expected to select it, so the id is read between the two additions.
            // If the second one did not move the selection, first and second would be equal and
            // the need fails.
            first = window->selectedNode();
            window->addWorkspaceTool(*look);
            QXWorkspacePause();
            second = window->selectedNode();
        }
        context.need("workspace-two-independent-lut-layer-fixtures-exist",
                     look && first != second && isLayer(&host, first) && isLayer(&host, second),
                     {{"first", ns::Value(first.empty() ? std::string("missing") : first)},
                      {"second", ns::Value(second.empty() ? std::string("missing") : second)}});
    }

    // Taken before both commits and later compared as a whole, so a change to any root slot is
    // noticed, not just one to look0.
    const ns::Value rootPaths = assetsOf(&host).paths();
    bool rowsFound = false;
    Commit commitA, commitB;
    {
        rowsFound = QXWorkspaceSelectToolRow(*window, first);
        // The page is opened by hand for the first layer only. After the second row is selected
        // there is no such call, so the browser has to be showing of its own accord.
        window->showPage("lut");
        commitA = commitWithOwnContext(*window, a);
        // The selection stands left of && so that it runs even if the first row was not found.
        rowsFound = QXWorkspaceSelectToolRow(*window, second) && rowsFound;
        QXLUTBrowser* browser = window->browser();
        context.record("workspace-stylized-lut-row-opens-browser-with-scopes-still-visible",
                       window->editorMode() == 2 && browser && browser->visible() && !window->scopePane()->isHidden(),
                       {{"editorMode", ns::Value(window->editorMode())},
                        {"browserVisible", ns::Value(browser && browser->visible())}});
    }
    {
        // The commit names no layer; the target follows from the row selected above. That is why
        // `a` must be in the first layer and `b` in the second.
        commitB = commitWithOwnContext(*window, b);
        const std::string target = QXWorkspaceLUTTargetNode(window->lutTarget());
        context.record("workspace-lut-layer-selection-rebinds-from-layer-a-to-b-without-cross-writing",
                       rowsFound && commitA.written && commitB.written && slot(layerPaths(&host, first), "look0") == a &&
                           slot(layerPaths(&host, second), "look0") == b && assetsOf(&host).paths() == rootPaths &&
                           target == second,
                       {{"errorA", ns::Value(commitA.errorText("none"))},
                        {"errorB", ns::Value(commitB.errorText("none"))},
                        {"lutTarget", ns::Value(target)}});
    }
    {
        QXLUTBrowser* browser = window->browser();
        {
            Comparisons compared;
            // The comparisons stop at the first one that fails, so browser->visible() is not
            // reached when there is no browser.
            const bool held = compared.same("window->editorMode() == 2", window->editorMode(), 2) &&
                              compared.holds("browser", browser) &&
                              compared.holds("browser->visible()", browser->visible());
            context.record("workspace-switching-lut-target-directly-shows-browser", held, compared.details());
        }
    }
    {
        // Local to this block, which is enough because the preparation is released before the
        // block ends.
        Probe probe;
        QXWorkspaceSelectToolRow(*window, first);
        window->showPage("lut");
        const std::shared_ptr<ns::Progress> progress = window->selectLUT(late, probe.completion());
        // Changes the layer while `late` is still loading for the first one. After the release it
        // may appear in neither layer: not in the one it was chosen for, nor in the one now shown.
        QXWorkspaceSelectToolRow(*window, second);
        window->showPage("lut");
        renderer.completePreparation();
        context.record("workspace-switching-lut-layer-cancels-inflight-load-and-preserves-both-targets",
                       progress && progress->isCancelled() && probe.failed() &&
                           slot(layerPaths(&host, first), "look0") == a && slot(layerPaths(&host, second), "look0") == b,
                       {{"cancelled", ns::Value(progress && progress->isCancelled())},
                        {"completed", ns::Value(probe.ran)}});
    }
    {
        // The second layer stays selected while the user goes back to the tools. Neither the page
        // change nor the model refresh may take that selection as a reason to return to mode 2.
        window->setEditorMode(0);
        window->pageChanged(nullptr);
        window->refreshToolWorkspace(nullptr);
        context.record("workspace-lut-return-to-adjustments-survives-model-refresh", window->editorMode() == 0,
                       {{"editorMode", ns::Value(window->editorMode())}});
    }
    {
        // Selects the row that was already selected last. Mode 0 has to become 2 again, so an
        // explicit selection counts even when the layer is the same, whereas a refresh does not.
        QXWorkspaceSelectToolRow(*window, second);
        context.record("workspace-reselect-lut-layer-reopens-browser", window->editorMode() == 2,
                       {{"editorMode", ns::Value(window->editorMode())}});
    }

    window->close();
    QXWorkspacePause();
}

}  // namespace qx::diagnostics
