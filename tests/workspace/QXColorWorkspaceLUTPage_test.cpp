// SPDX-License-Identifier: Apache-2.0
// The workspace's LUT page on the fake host under a manual clock: a choice whose
// preparation ends after the playhead or the colour state moved writes nothing; without
// such a race it is one write in one named undo group; a later choice voids an earlier
// one; a removal is applied once, after the asynchronous boundary.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "appkit/NSTableView.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "effect/QXToolManager.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSProgress.h"
#include "foundation/NSRunLoop.h"
#include "effect/QXToolState.h"
#include "inspector/QXInspector.h"
#include "selftest/QXWorkspaceDiagnosticRenderer.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXLUTBrowser.h"
#include "workspace/QXWorkspaceLUT.h"
#include "WorkspaceLUTTestHost.h"
#include "WorkspaceTestSupport.h"

namespace {

using qxtest::kOld;
using qxtest::kNew;
using qxtest::kUser;
using qxtest::drainMain;
using qxtest::LUTTestHost;

// The picks that get overtaken, cancelled or refused use this path, so finding it in a slot would
// mean that a voided pick was written.
constexpr const char* kLate = "/luts/late.cube";

// A completion that notes that it ran and keeps the error it received.
struct Probe {
    // Kept apart from the error because an empty error means two things, not called yet and called
    // with success. Read this flag first.
    bool ran = false;
    std::optional<qx::Error> error;
    // The returned function holds a bare pointer to this probe, so the probe must live until the
    // pick has ended. The error is copied because the pointer passed in need not outlast the call.
    // A null pointer means success and clears any error kept earlier.
    QXColorWorkspace::LUTCompletion completion() {
        return [this](const qx::Error* e) {
            ran = true;
            error = e ? std::optional<qx::Error>(*e) : std::nullopt;
        };
    }
};

// A renderer that keeps every preparation until the test ends it, with or without an
// error (the diagnostic renderer keeps only the newest).
class HoldingRenderer : public QXRenderer {
public:
    // The path is ignored. Preparations are kept in call order, so the first call is index 0 and
    // the second index 1. The returned progress is the same object as the one held, but cancelling
    // it neither drops the entry nor runs its completion: the test still has to call complete, as
    // a loader that finishes late would.
    std::shared_ptr<ns::Progress> prepareLUTPath(const std::string&, PrepareCompletion completion) override {
        held.push_back({std::make_shared<ns::Progress>(1), std::move(completion)});
        return held.back().first;
    }
    // Runs the completion inside this call, with null for success. The entry stays in the list, so
    // later indexes do not shift. An index with no preparation behind it throws std::out_of_range.
    void complete(std::size_t index, const qx::Error* error = nullptr) { held.at(index).second(error); }
    std::vector<std::pair<std::shared_ptr<ns::Progress>, PrepareCompletion>> held;
};

// One host, library and clock serve all the windows a test makes. Windows and renderers collect in
// the fixture until TearDown, so in a test that loops over cases the windows of earlier cases
// still exist beside the current one.
class ColorWorkspaceLUTPage : public ::testing::Test {
protected:
    // The clock is replaced before any window exists, so the windows run on the manual clock from
    // their creation. The counters are cleared last, so that filling the slot does not count as a
    // write.
    void SetUp() override {
        m_override = std::make_unique<ns::ClockOverride>(m_clock);
        host.setPaths({{"look0", ns::Value(kOld)}});
        host.resetCounters();
    }
    // The order matters: the windows are let go first, then the main queue runs whatever they left
    // there while host, library and renderers still exist, and the real clock returns last.
    void TearDown() override {
        for (auto& w : m_workspaces) w.reset();
        drainMain();
        m_override.reset();
    }
    // The renderers belong to the fixture: a workspace turns its renderer's scopes off
    // when it closes, so each renderer outlives the windows made on it.
    template <class Renderer>
    Renderer& makeRenderer() {
        // The cast holds because the element just added is a Renderer. The reference survives
        // later calls, since growth of the vector moves the owning pointers and not the renderers.
        m_renderers.push_back(std::make_unique<Renderer>());
        return static_cast<Renderer&>(*m_renderers.back());
    }
    // The window is created but not shown. The fixture shares its ownership, so the reference
    // stays good until TearDown.
    QXColorWorkspace& workspace(QXRenderer* renderer) {
        m_workspaces.push_back(QXColorWorkspace::create(&host, renderer, library.library, "原片段"));
        return *m_workspaces.back();
    }
    // Counts from the last resetCounters, so a test that changes the host on purpose must reset
    // after that change. It also rejects an undo group opened without a write, and a host action
    // started but not ended.
    void expectNothingWritten() {
        EXPECT_EQ(host.assetWrites(), 0);
        EXPECT_EQ(host.toolWrites(), 0);
        EXPECT_EQ(host.undoStarts, 0);
        EXPECT_EQ(host.actionDepth, 0);
    }

    std::shared_ptr<ns::ManualClock> m_clock = std::make_shared<ns::ManualClock>();
    std::unique_ptr<ns::ClockOverride> m_override;
    LUTTestHost host;
    qxtest::LibraryFixture library;
    // Declared before the windows on purpose: members are destroyed in reverse order, so the
    // windows go before the renderers they were given.
    std::vector<std::unique_ptr<QXRenderer>> m_renderers;
    std::vector<std::shared_ptr<QXColorWorkspace>> m_workspaces;
};

// What changes while the preparation runs, and what the user is told.
TEST_F(ColorWorkspaceLUTPage, PreparationRacingAChangeWritesNothing) {
    struct Race {
        const char* name;
        // A plain function pointer, so the lambdas below capture nothing and get the host as an
        // argument.
        void (*meanwhile)(LUTTestHost&);
        const char* message;
        const char* look0;  // what the slot holds afterwards
    };
    // The expected slot is what the interfering change left, not what the pick asked for: the
    // playhead and the transfer leave the old path alone, while the user's own change has put
    // kUser there.
    const std::vector<Race> races{
        {"playhead moved", [](LUTTestHost& h) { h.workspaceTime = ns::Time::make(1, 24); },
         QXWorkspaceLUTPlayheadMessage, kOld},
        {"user changed the slot", [](LUTTestHost& h) { h.setPaths({{"look0", ns::Value(kUser)}}); },
         QXWorkspaceLUTStateMessage, kUser},
        {"working transfer changed", [](LUTTestHost& h) { h.setParameter("cmworkingTransfer", 3); },
         QXWorkspaceLUTStateMessage, kOld},
    };
    for (const Race& race : races) {
        SCOPED_TRACE(race.name);
        auto& renderer = makeRenderer<QXWorkspaceDiagnosticRenderer>();
        QXColorWorkspace& w = workspace(&renderer);
        // The race before this one moved the playhead, the slot or the transfer. All three go back
        // to their starting values before the pick begins, so that the change made during the
        // preparation is the one difference the pick can meet.
        host.workspaceTime = ns::Time::zero();
        host.setPaths({{"look0", ns::Value(kOld)}});
        host.setParameter("cmworkingTransfer", QXDescriptorForKey("cmworkingTransfer")->defaultValue);
        host.resetCounters();

        int reports = 0;
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        // Listening for this window alone keeps out reports from the windows of earlier races. The
        // observer is declared after the counter it refers to, so it is removed first.
        ns::ScopedObserver observer(center, center.addObserver(QXColorWorkspaceError, &w,
                                                               [&](const ns::Notification&) { ++reports; }));
        Probe probe;
        const std::shared_ptr<ns::Progress> progress = w.selectLUT(kLate, probe.completion());
        ASSERT_TRUE(progress);
        EXPECT_EQ(w.selectionTask(), progress.get());
        // The change comes after the pick has started and before its preparation ends. It goes
        // through the same host whose writes are counted, hence the second reset of the counters.
        race.meanwhile(host);
        host.resetCounters();
        renderer.completePreparation();
        drainMain();

        ASSERT_TRUE(probe.ran);
        ASSERT_TRUE(probe.error);
        EXPECT_EQ(probe.error->domain, QXWorkspaceErrorDomain);
        EXPECT_EQ(probe.error->localizedDescription, race.message);
        // Told to the user once, through the window's error report.
        EXPECT_EQ(w.lastError(), race.message);
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(host.look0(), race.look0);
        expectNothingWritten();
        // A refused pick must also clear the task, or the page would go on showing a choice in
        // flight.
        EXPECT_EQ(w.selectionTask(), nullptr);
    }
}

TEST_F(ColorWorkspaceLUTPage, PreparationWithoutARaceIsOneWriteInOneNamedUndoGroup) {
    auto& renderer = makeRenderer<QXWorkspaceDiagnosticRenderer>();
    QXColorWorkspace& w = workspace(&renderer);
    // A playhead away from zero shows that the pick is accepted because the time did not move, not
    // because it happens to be zero.
    host.workspaceTime = ns::Time::make(5, 24);
    Probe probe;
    w.selectLUT(kNew, probe.completion());
    // Two seconds pass and the main queue runs, yet the pick must stay open: the renderer's
    // completion ends it, not a timer.
    m_clock->advance(2);
    drainMain();
    EXPECT_FALSE(probe.ran);
    EXPECT_EQ(host.assetWrites(), 0);

    renderer.completePreparation();
    drainMain();
    ASSERT_TRUE(probe.ran);
    // The message after the arrows is evaluated only when the expectation fails, which is when
    // there is an error to dereference.
    EXPECT_FALSE(probe.error) << probe.error->localizedDescription;
    EXPECT_EQ(host.look0(), kNew);
    EXPECT_EQ(host.assetWrites(), 1);
    // The title list has one entry and one group was closed, so the write sits in a single,
    // balanced undo group. The count of writes outside a group rules out one made before or after
    // it.
    EXPECT_EQ(host.undoTitles, std::vector<std::string>{QXWorkspaceLUTUndoName});
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(host.writesOutsideUndo, 0);
    EXPECT_EQ(host.actionDepth, 0);
    EXPECT_EQ(library.library->recentPaths(), std::vector<std::string>{kNew});
}

TEST_F(ColorWorkspaceLUTPage, RemovalIsAppliedOnceAfterTheAsynchronousBoundary) {
    auto& renderer = makeRenderer<QXWorkspaceDiagnosticRenderer>();
    QXColorWorkspace& w = workspace(&renderer);
    Probe probe;
    // An empty path asks for the removal of the LUT. There is nothing to prepare, so the progress
    // comes back already finished and the renderer is not asked, but the caller still gets its
    // answer later, from the main queue.
    const std::shared_ptr<ns::Progress> progress = w.selectLUT("", probe.completion());
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->isFinished());
    EXPECT_FALSE(renderer.holdsPreparation());
    // Nothing happens inside the call itself.
    EXPECT_FALSE(probe.ran);
    EXPECT_EQ(host.assetWrites(), 0);

    drainMain();
    ASSERT_TRUE(probe.ran);
    EXPECT_FALSE(probe.error);
    EXPECT_EQ(host.look0(), "");
    // A second run of the queue would bring out a removal that had been queued twice.
    drainMain();
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.assetWrites(), 1);
}

TEST_F(ColorWorkspaceLUTPage, ALaterChoiceVoidsTheEarlierOne) {
    auto& renderer = makeRenderer<HoldingRenderer>();
    QXColorWorkspace& w = workspace(&renderer);
    Probe first, second;
    const std::shared_ptr<ns::Progress> a = w.selectLUT(kLate, first.completion());
    const std::shared_ptr<ns::Progress> b = w.selectLUT(kNew, second.completion());
    // The second call cancels the first pick at once, before either preparation has ended.
    EXPECT_TRUE(a->isCancelled());
    EXPECT_FALSE(b->isCancelled());
    ASSERT_EQ(renderer.held.size(), 2u);

    // The earlier preparation ends last of all but for the newer: voided, no write.
    renderer.complete(0);
    // The queue is not drained here or after the second preparation: the page has to answer within
    // the renderer's completion.
    ASSERT_TRUE(first.ran);
    ASSERT_TRUE(first.error);
    EXPECT_TRUE(first.error->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    expectNothingWritten();
    // The end of a voided pick must not clear the task, which by now belongs to the newer pick.
    EXPECT_EQ(w.selectionTask(), b.get());

    renderer.complete(1);
    ASSERT_TRUE(second.ran);
    EXPECT_FALSE(second.error);
    EXPECT_EQ(host.look0(), kNew);
    EXPECT_EQ(host.assetWrites(), 1);
    EXPECT_EQ(host.undoStarts, 1);
}

TEST_F(ColorWorkspaceLUTPage, FailedPreparationIsReturnedAndWritesNothing) {
    auto& renderer = makeRenderer<HoldingRenderer>();
    QXColorWorkspace& w = workspace(&renderer);
    Probe probe;
    w.selectLUT(kNew, probe.completion());
    const qx::Error unreadable("com.quilo.color", 4, "无法读取 LUT");
    renderer.complete(0, &unreadable);
    ASSERT_TRUE(probe.ran);
    ASSERT_TRUE(probe.error);
    EXPECT_EQ(probe.error->localizedDescription, "无法读取 LUT");
    expectNothingWritten();
    EXPECT_EQ(host.look0(), kOld);
}

TEST_F(ColorWorkspaceLUTPage, WithoutHostActionsThePageSaysSoAndNothingIsPreparedOrWritten) {
    qxtest::NoActions manager(&host);
    auto& renderer = makeRenderer<QXWorkspaceDiagnosticRenderer>();
    // Made by hand because the helper would pass the fixture's host. The window talks to the
    // wrapper without actions, while the counters are still read from the host behind it.
    m_workspaces.push_back(QXColorWorkspace::create(&manager, &renderer, library.library, "原片段"));
    QXColorWorkspace& w = *m_workspaces.back();
    w.setEditorMode(2);
    w.pageChanged(nullptr);
    EXPECT_EQ(w.browser(), nullptr);
    EXPECT_EQ(w.lastError(), QXWorkspaceLUTUnreadableMessage);

    Probe probe;
    w.selectLUT(kNew, probe.completion());
    // Checked before the queue runs: the pick is turned down before the renderer is asked, and the
    // caller hears of it once the queue has run.
    EXPECT_FALSE(renderer.holdsPreparation());
    drainMain();
    ASSERT_TRUE(probe.ran && probe.error);
    EXPECT_EQ(probe.error->localizedDescription, QXWorkspaceLUTNoActionMessage);
    expectNothingWritten();
}

// ---- the page in a shown window ------------------------------------------------------------

class ShownLUTPage : public ColorWorkspaceLUTPage {
protected:
    QXColorWorkspace& show(QXRenderer* renderer) {
        window.setContentView(std::make_shared<ns::View>(ns::Rect{0, 0, 1120, 360}));
        // The window is given its parent view before it is shown. Opening may itself touch the
        // host, so the queue is drained and the counters cleared before the test proper begins.
        host.parent = window.contentView();
        QXColorWorkspace& w = workspace(renderer);
        w.showRelativeToView(nullptr);
        drainMain();
        host.resetCounters();
        return w;
    }
    // Selects the tool row of a node as a click does.
    void select(QXColorWorkspace& w, const std::string& node) {
        const auto& rows = w.layerRows();
        // The kind is compared as well, so a row of another kind that names the same node is
        // passed over.
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].node == node && rows[i].kind == QXWorkspaceLayerRow::Kind::Tool) {
                w.layerTable()->selectRowIndexes({static_cast<std::int64_t>(i)}, false);
                return;
            }
        // This marks the test as failed but returns only from the helper, and the old selection
        // stays. That is why callers check the editor mode or the target next.
        ADD_FAILURE() << "no row for " << node;
    }

    ns::Window window{{0, 0, 1120, 360}, ns::WindowStyleMaskBorderless};
};

TEST_F(ShownLUTPage, BrowserShowsTheTargetsLUTChoosesThroughThePageAndClosingItReturnsToTheTools) {
    auto& renderer = makeRenderer<QXWorkspaceDiagnosticRenderer>();
    QXColorWorkspace& w = show(&renderer);
    select(w, "base:look");
    // Selecting a look tool is enough to open the LUT page, which is mode 2. The tools page is
    // mode 0.
    EXPECT_EQ(w.editorMode(), 2);
    EXPECT_EQ(QXWorkspaceLUTTargetNode(w.lutTarget()), "base:look");
    ASSERT_NE(w.browser(), nullptr);
    EXPECT_TRUE(w.browser()->visible());
    EXPECT_EQ(w.browser()->selectedPath(), kOld);
    EXPECT_FALSE(w.lutPane()->isHidden());

    // The browser's "no LUT" goes through the page: one removal, after the call.
    w.browser()->clearSelection();
    EXPECT_EQ(host.assetWrites(), 0);
    drainMain();
    EXPECT_EQ(host.look0(), "");
    EXPECT_EQ(host.assetWrites(), 1);
    EXPECT_EQ(host.undoTitles, std::vector<std::string>{QXWorkspaceLUTUndoName});
    EXPECT_EQ(w.browser()->selectedPath(), "");

    // The user closes the embedded browser: back to the tools page.
    host.resetCounters();
    w.browser()->close();
    EXPECT_EQ(w.editorMode(), 0);
    EXPECT_TRUE(w.lutPane()->isHidden());
    expectNothingWritten();
}

TEST_F(ShownLUTPage, ClosingTheWindowVoidsThePendingChoice) {
    auto& renderer = makeRenderer<QXWorkspaceDiagnosticRenderer>();
    QXColorWorkspace& w = show(&renderer);
    Probe probe;
    const std::shared_ptr<ns::Progress> progress = w.selectLUT(kLate, probe.completion());
    // Closing cancels the pick at once, but the renderer still finishes. That late completion must
    // report the cancellation and leave the slot alone.
    w.close();
    EXPECT_TRUE(progress->isCancelled());
    renderer.completePreparation();
    drainMain();
    ASSERT_TRUE(probe.ran);
    ASSERT_TRUE(probe.error);
    EXPECT_TRUE(probe.error->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    EXPECT_EQ(host.look0(), kOld);
    EXPECT_EQ(host.assetWrites(), 0);
    EXPECT_EQ(host.undoStarts, 0);
}

TEST_F(ShownLUTPage, SwitchingLookLayersVoidsThePendingChoiceAndWritesEachLayerApart) {
    // The layers go in before the window opens, so that it lists them and the reset in show drops
    // these writes from the counts.
    const std::string a = host.insertLayer("look");
    const std::string b = host.insertLayer("look");
    auto& renderer = makeRenderer<HoldingRenderer>();
    QXColorWorkspace& w = show(&renderer);

    select(w, a);
    EXPECT_EQ(w.editorMode(), 2);
    EXPECT_EQ(QXWorkspaceLUTTargetNode(w.lutTarget()), a);
    ASSERT_TRUE(w.browser() && w.browser()->visible());
    Probe first;
    const std::shared_ptr<ns::Progress> pending = w.selectLUT(kLate, first.completion());
    // Another click on the same row keeps the target and the choice in flight.
    w.selectionDidChange(*w.layerTable());
    EXPECT_FALSE(pending->isCancelled());

    select(w, b);
    EXPECT_EQ(QXWorkspaceLUTTargetNode(w.lutTarget()), b);
    EXPECT_TRUE(pending->isCancelled());
    ASSERT_TRUE(w.browser() && w.browser()->visible());
    renderer.complete(0);
    ASSERT_TRUE(first.ran && first.error);
    EXPECT_TRUE(first.error->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    expectNothingWritten();

    Probe second;
    w.selectLUT(kNew, second.completion());
    renderer.complete(1);
    ASSERT_TRUE(second.ran);
    EXPECT_FALSE(second.error) << second.error->localizedDescription;
    EXPECT_EQ(host.layerLook0(b), kNew);
    EXPECT_EQ(host.layerLook0(a), "");
    EXPECT_EQ(host.look0(), kOld);
    // A layer's LUT is stored in the tool document, the effect's own look in an asset parameter. A
    // pick for layer b is therefore one tool write and no asset write.
    EXPECT_EQ(host.toolWrites(), 1);
    EXPECT_EQ(host.assetWrites(), 0);
    EXPECT_EQ(host.undoTitles, std::vector<std::string>{QXWorkspaceLUTUndoName});
    EXPECT_EQ(host.actionDepth, 0);
}

// A reset in one view voids the LUT picks in flight for what it reset in any other:
// the pick's preparation finishes after the reset (as one already done would) and
// writes nothing, the slot stays as the reset left it, and the view that started the
// pick says it was cancelled.
TEST_F(ShownLUTPage, AResetInOneViewCancelsThePicksInFlightOfTheOther) {
    enum class Pick { Page, LayerBrowser };
    enum class Reset { InspectorLayerCard, InspectorLookCard, WorkspaceLayerEditor };
    struct Case {
        const char* name;
        bool layer;          // the target: a look layer, else the effect's own look
        const char* before;  // the target's first look slot before the pick
        Pick pick;
        Reset reset;
    };
    // In three of the four cases the first slot is empty before the pick and empty after the
    // reset. Comparing that slot would show no change, so the reset itself has to cancel the pick.
    const std::vector<Case> cases{
        {"page pick on a look layer, then the layer card's reset in the inspector", true, "", Pick::Page,
         Reset::InspectorLayerCard},
        {"page pick on the base look, then the look card's reset", false, kOld, Pick::Page, Reset::InspectorLookCard},
        {"page pick on a base look with an empty first slot, then the card's reset", false, "", Pick::Page,
         Reset::InspectorLookCard},
        {"pick in the inspector's layer browser, then the layer's reset in the workspace", true, "",
         Pick::LayerBrowser, Reset::WorkspaceLayerEditor},
    };
    ns::Window panel{{0, 0, 360, 900}, ns::WindowStyleMaskBorderless};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the layers and slots left by the case before. An empty starting path gives a
        // dictionary without the key, not a key holding empty text.
        host.setDocument(QXInitialToolDocument(""));
        host.setPaths(c.before[0] ? ns::Dictionary{{"look0", ns::Value(c.before)}} : ns::Dictionary{});
        const std::string layer = c.layer ? host.insertLayer("look") : std::string();
        // The effect's own look is listed in the window, whatever its slots hold.
        QXInspectorToken token;
        token.setFolds(ns::Value(ns::Dictionary{{"visible:look", ns::Value(true)}}));
        host.setCustomParameterValue(token.archive(), QXInspectorParameterID, ns::Time::zero());
        auto& renderer = makeRenderer<HoldingRenderer>();
        const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, &renderer);
        panel.setContentView(inspector);
        QXColorWorkspace& w = show(&renderer);
        select(w, c.layer ? layer : "base:look");
        ASSERT_EQ(w.editorMode(), 2);
        // Stays null for the effect's own look. The branches that use it belong to the cases whose
        // target is a layer.
        qx::QXInspector* layerEditor = nullptr;
        if (c.layer) {
            ASSERT_EQ(inspector->stackViews().count(layer), 1u);
            layerEditor = inspector->stackViews().at(layer).get();
        }

        Probe probe;
        // Opening the views may already have asked for preparations, so the pick's index is taken
        // from the current count and not assumed to be 0.
        const std::size_t first = renderer.held.size();
        std::shared_ptr<ns::Progress> progress;
        if (c.pick == Pick::Page) {
            progress = w.selectLUT(kLate, probe.completion());
        } else {
            // Calls the function the row hands to its browser for reporting a choice, so the
            // inspector's path is exercised without opening a browser.
            progress = layerEditor->assetRows().browserRequest("look0", "").selection(kLate, probe.completion());
        }
        ASSERT_EQ(renderer.held.size(), first + 1);

        switch (c.reset) {
            case Reset::InspectorLayerCard:
                layerEditor->cards().front().reset->performClick();
                break;
            case Reset::InspectorLookCard:
                inspector->cardForKey("look")->reset->performClick();
                break;
            case Reset::WorkspaceLayerEditor:
                // Selecting the look layer left the window on the LUT page, so the tools page must
                // be shown before the layer's editor can be reached.
                w.showPage("tools");
                ASSERT_NE(w.toolEditor(), nullptr);
                ASSERT_EQ(w.editorNode(), layer);
                w.toolEditor()->cards().front().reset->performClick();
                break;
        }
        // Runs what the click queued, so that the reset has taken effect before the checks.
        ns::RunLoop::main().runUntil(ns::uptime());
        EXPECT_TRUE(progress->isCancelled());
        const std::string resetLeft = c.layer ? host.layerLook0(layer) : host.look0();
        EXPECT_EQ(resetLeft, "");

        // The preparation ends anyway, after the reset.
        host.resetCounters();
        renderer.complete(first);
        drainMain();
        EXPECT_EQ(host.assetWrites(), 0);
        EXPECT_EQ(host.toolWrites(), 0);
        EXPECT_EQ(c.layer ? host.layerLook0(layer) : host.look0(), resetLeft);
        EXPECT_TRUE(probe.ran);
        // A missing error becomes a default one, so the next check fails with a message instead of
        // reading an empty optional.
        const qx::Error said = probe.error.value_or(qx::Error());
        EXPECT_TRUE(said.is(qx::kCocoaErrorDomain, qx::kUserCancelledError)) << said.localizedDescription;
        EXPECT_EQ(said.localizedDescription, "已取消 LUT 加载");
        // The cancellation appears where the pick began: in the window's error for the page, and
        // on the row's button and tooltip for the inspector.
        if (c.pick == Pick::Page) {
            EXPECT_EQ(w.lastError(), "已取消 LUT 加载");
        } else {
            const qx::QXAssetRowViews* row = layerEditor->assetRows().rowViews("look0");
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->choose->title(), qx::QXAssetFailedTitle);
            EXPECT_EQ(row->choose->toolTip(), "已取消 LUT 加载");
        }
        // The next case shows its own views in the same two windows, so this case's window is
        // closed and its inspector taken out first.
        w.close();
        panel.setContentView(nullptr);
    }
}

// A layer removed with its editor's ✕ voids the LUT picks in flight for it in every
// other view: the window's LUT page and the layer's editor in the other window. Each
// preparation is cancelled at the removal; ended after the host's undo has brought the
// layer back, neither writes, and each says it was cancelled.
TEST_F(ShownLUTPage, ALayerRemovedWithItsEditorsCrossVoidsThePicksInFlightOfEveryView) {
    host.setDocument(QXInitialToolDocument(""));
    const std::string layer = host.insertLayer("look");
    auto& renderer = makeRenderer<HoldingRenderer>();
    ns::Window panel{{0, 0, 360, 900}, ns::WindowStyleMaskBorderless};
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, &renderer);
    panel.setContentView(inspector);
    inspector->layoutNow();
    ASSERT_EQ(inspector->stackViews().count(layer), 1u);
    qx::QXInspector& layerEditor = *inspector->stackViews().at(layer);
    QXColorWorkspace& w = show(&renderer);
    select(w, layer);
    ASSERT_EQ(w.editorMode(), 2);
    // The layer's editor in the other window, over a tool manager of its own.
    ns::Window other{{0, 0, 1040, 260}, ns::WindowStyleMaskBorderless};
    // This editor sees the layer through the manager, so its first slot has the plain key look0,
    // as for the effect's own look. The editor is also given shared ownership of the manager.
    auto manager = std::make_shared<QXToolManager>(&host, host.layer(layer));
    const std::shared_ptr<qx::QXInspector> otherEditor =
        qx::QXInspector::make(manager.get(), &renderer, "look", manager);
    other.setContentView(otherEditor);

    Probe page, elsewhere;
    const std::size_t first = renderer.held.size();
    const std::shared_ptr<ns::Progress> pagePick = w.selectLUT(kLate, page.completion());
    const std::shared_ptr<ns::Progress> otherPick =
        otherEditor->assetRows().setAssetPath(kLate, "look0", elsewhere.completion());
    ASSERT_EQ(renderer.held.size(), first + 2);
    // A copy of the custom parameters, which hold the tool document. Putting it back later
    // restores the layer as a host's undo would.
    const std::map<fx::ParameterID, ns::Value> beforeRemoval = host.custom;

    ns::Button& remove = *layerEditor.cards().front().removeButton;
    ASSERT_FALSE(remove.isHiddenOrHasHiddenAncestor());
    // The click is sent as mouse events at a point, so the button has to be scrolled into view
    // first.
    remove.scrollRectToVisible(remove.bounds());
    ns::testing::click(remove, {remove.bounds().midX(), remove.bounds().midY()});
    drainMain();
    EXPECT_EQ(host.undoTitles, std::vector<std::string>{"删除模块并还原参数"});
    EXPECT_TRUE(host.layer(layer).isNil());
    EXPECT_TRUE(pagePick->isCancelled());
    EXPECT_TRUE(otherPick->isCancelled());

    // The host's undo of the removal, then the preparations end.
    host.custom = beforeRemoval;
    // With the layer back, a late write would have somewhere to land. That nothing is written is
    // then due to the cancellation and not to a missing target.
    ASSERT_FALSE(host.layer(layer).isNil());
    host.resetCounters();
    renderer.complete(first);
    renderer.complete(first + 1);
    drainMain();
    expectNothingWritten();
    EXPECT_EQ(host.layerLook0(layer), "");
    for (const Probe* probe : {&page, &elsewhere}) {
        EXPECT_TRUE(probe->ran);
        const qx::Error said = probe->error.value_or(qx::Error());
        EXPECT_TRUE(said.is(qx::kCocoaErrorDomain, qx::kUserCancelledError)) << said.localizedDescription;
        EXPECT_EQ(said.localizedDescription, "已取消 LUT 加载");
    }
    w.close();
    other.setContentView(nullptr);
    panel.setContentView(nullptr);
}

}  // namespace
