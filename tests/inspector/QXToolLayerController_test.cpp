// SPDX-License-Identifier: Apache-2.0
// The tool-layer controller on the fake host: numbering and titles of the stack,
// where added layers go, the 32-layer limit, removing layers and base tools (once,
// with a refused write reported after the action), resetting a layer, revealing a
// tool for the viewer, and a stored document the validators refuse.
#include <gtest/gtest.h>

#include "effect/QXCustomValues.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"
#include "inspector/QXToolLayerController.h"

#include "QXEditorTestHost.h"

namespace {

using qx::QXToolLayerController;

// The controller takes &host in its member initialiser and members are built in declaration order,
// so host has to stay above controller. The errors and changes vectors collect what the controller
// shows and posts, which lets a test check both the content and the moment of arrival.
struct ControllerFixture {
    qx::testing::CountingHost host;
    QXToolLayerController controller{&host};
    std::vector<std::string> errors;
    std::vector<ns::Value> changes;  // user info of each QXModelChanged
    ns::ObserverToken token;

    // Both closures keep this, so a fixture has to stay where it was built. The observer is
    // registered for this host as an fx::APIManager pointer, the same cast the other inspector
    // tests use.
    ControllerFixture() {
        controller.setShowError([this](const std::string& message) { errors.push_back(message); });
        token = ns::NotificationCenter::defaultCenter().addObserver(
            QXModelChanged, static_cast<fx::APIManager*>(&host),
            [this](const ns::Notification& note) { changes.push_back(note.userInfo); });
    }
    // The default centre outlives the fixture. An observer left behind would push into a destroyed
    // vector when a later notification matched it.
    ~ControllerFixture() { ns::NotificationCenter::defaultCenter().removeObserver(token); }

    ns::Value document() { return QXReadTools(&host, ns::Time::make(0, 1)).document(); }
    // ASSERT_TRUE returns from this helper alone, not from the calling test: after a failed write
    // the test runs on with its counters uncleared. On success the counters are cleared, so the
    // set-up write is not charged to the step under test.
    void store(const ns::Value& d) {
        ASSERT_TRUE(QXWriteTools(&host, d, ns::Time::make(0, 1)));
        reset();
    }
    // Clears what was counted and recorded, but leaves the host's stored values and its refused
    // set alone. Notices still queued on the main queue are not dropped either: they land in
    // changes at the next drain, so a test drains before it resets.
    void reset() {
        host.actionStarts = host.actionEnds = host.customWrites = host.floatWrites = host.writesOutsideActions = 0;
        host.undoStarts = host.undoEnds = 0;
        host.undoTitles.clear();
        changes.clear();
        errors.clear();
    }
    // The limit is the present moment, so this delivers what is already due without waiting for
    // later work.
    void drainMainQueue() { ns::RunLoop::main().runUntil(ns::uptime()); }
    std::vector<std::string> titles() {
        // The stack is brought up to date first, so the titles describe the document as it is now
        // and not as the last synchronisation left it.
        controller.synchronizeTools();
        std::vector<std::string> out;
        for (const auto& e : controller.stack()) out.push_back(e.title);
        return out;
    }
};

TEST(QXToolLayerController, LayersAreNumberedWithinTheirTypeAndPlacedAfterTheirAnchor) {
    ControllerFixture f;
    const auto first = f.controller.addModule("curve");
    ASSERT_TRUE(first);
    EXPECT_EQ(f.host.actionStarts, 1);
    EXPECT_EQ(f.host.actionEnds, 1);
    EXPECT_EQ(f.host.undoTitles, std::vector<std::string>{qx::QXRepeatToolUndoTitle});
    EXPECT_EQ(f.host.undoEnds, 1);
    EXPECT_FALSE(f.host.undoActive);
    EXPECT_EQ(f.host.customWrites, 1);
    EXPECT_EQ(f.host.writesOutsideActions, 0);
    // The change notice of an added layer is here without a drain; that of a removal has to be
    // drained first.
    ASSERT_EQ(f.changes.size(), 1u);
    EXPECT_EQ(f.changes[0]["scrollToTool"], ns::Value(*first));

    // From the layer's own editor the new layer follows that layer; from the base card
    // it follows the base card, ahead of the others.
    const auto second = f.controller.repeatTool("curve", *first);
    // Traced: the first add gives [first], repeating from it gives [first, second], and repeating
    // from the base card puts third in front, [third, first, second].
    const auto third = f.controller.repeatTool("curve", "base:curve");
    const auto grade = f.controller.addModule("grading");
    ASSERT_TRUE(second && third && grade);
    const qx::QXToolLayerSync sync = f.controller.synchronizeTools();
    EXPECT_TRUE(sync.documentValid);
    EXPECT_EQ(f.controller.stackOrder(), (std::vector<std::string>{*third, *first, *second, *grade}));
    // All four count as added, although the controller itself created them: adding a layer does
    // not enter it in the stack's record, the next synchronisation does.
    EXPECT_EQ(sync.added.size(), 4u);
    // The root is the end of the chain and not the direct anchor: second follows first, and first
    // belongs to the base curve card.
    EXPECT_EQ(f.controller.stackRoots().at(*second), "base:curve");
    // The base tool holds number 1 of its type, so added layers start at 2 and count in stack
    // order, not in order of creation. The grading layer has its own count and is 2 as well.
    EXPECT_EQ(f.titles(), (std::vector<std::string>{"曲线 2", "曲线 3", "曲线 4", "颜色分级 2"}));
    EXPECT_EQ(f.controller.entry(*first)->removeLabel, "曲线 3删除此层");

    // With the base curve tool removed, the first layer of its type is number 1.
    ASSERT_TRUE(f.controller.removeTool("base:curve"));
    // Delivers this removal's notice before the reset below. Left in the queue, it would arrive
    // with the next removal's notice and make two changes where one is expected.
    f.drainMainQueue();
    EXPECT_EQ(f.titles(), (std::vector<std::string>{"曲线 1", "曲线 2", "曲线 3", "颜色分级 2"}));

    // A layer removed from the document loses its place at the next synchronisation.
    f.reset();
    EXPECT_TRUE(f.controller.removeTool(*first));
    EXPECT_EQ(f.host.undoTitles, std::vector<std::string>{qx::QXRemoveToolUndoTitle});
    EXPECT_EQ(f.host.customWrites, 1);
    EXPECT_TRUE(f.changes.empty());  // the notice waits for the next turn of the main queue
    f.drainMainQueue();
    EXPECT_EQ(f.changes.size(), 1u);
    const qx::QXToolLayerSync after = f.controller.synchronizeTools();
    // The comparison is with the previous synchronisation, made inside titles(), so just the layer
    // removed since then is listed.
    EXPECT_EQ(after.removed, std::vector<std::string>{*first});
    EXPECT_TRUE(after.added.empty());
    // Nothing is ever written by a synchronisation.
    f.reset();
    f.controller.synchronizeTools();
    EXPECT_EQ(f.host.customWrites + f.host.floatWrites, 0);
    // A synchronisation still opens one host action, even though it writes nothing.
    EXPECT_EQ(f.host.actionStarts, 1);

    // A layer that no longer exists: nothing written, no error.
    f.reset();
    EXPECT_FALSE(f.controller.removeTool(*first));
    f.drainMainQueue();
    EXPECT_EQ(f.host.customWrites, 0);
    EXPECT_TRUE(f.errors.empty());
}

TEST(QXToolLayerController, TheThirtyThirdLayerIsRefusedWithTheMessage) {
    ControllerFixture f;
    ns::Value d = QXInitialToolDocument();
    // The layers go straight into a document value, so filling the stack costs a single host write
    // in store(). QXInsertTool answers nil when it refuses, hence the check on each turn.
    for (std::size_t i = 0; i < QXMaxToolLayers; ++i) ASSERT_FALSE(QXInsertTool(d, "hsl", "base:hsl").isNil());
    f.store(d);
    EXPECT_EQ(f.titles().size(), 32u);
    // With the base tool as number 1, the 32 layers run from 2 to 33.
    EXPECT_EQ(f.controller.stack().back().title, "HSL 混色 33");
    f.reset();
    EXPECT_FALSE(f.controller.addModule("curve"));
    // The message is there without a drain: this refusal is shown during the call, unlike the
    // errors of a failed removal.
    EXPECT_EQ(f.errors, std::vector<std::string>{"最多可添加 32 个独立工具层。"});
    EXPECT_EQ(f.host.customWrites, 0);
    EXPECT_TRUE(f.host.undoTitles.empty());
    EXPECT_EQ(f.host.actionStarts, f.host.actionEnds);
    EXPECT_TRUE(f.changes.empty());
}

TEST(QXToolLayerController, RemovingTheLookBaseToolClearsItsLUTsOnceAndSwitchesItOff) {
    ControllerFixture f;
    QXAssetState assets;
    // Three paths, two of them look slots: the removal has to clear look0 and look4 and keep
    // input.
    assets.setPaths(ns::Value(ns::Dictionary{{"input", ns::Value("/luts/in.cube")},
                                             {"look0", ns::Value("/luts/a.cube")},
                                             {"look4", ns::Value("/luts/e.cube")}}));
    ASSERT_TRUE(QXWriteAssets(&f.host, assets, ns::Time::make(0, 1)));
    // Switched on beforehand, so that the 0 expected after the removal is a real change.
    f.host.values[QXSectionForKey("look")->enabled] = 1;
    int lookRowsReset = 0;
    f.controller.setLookRowsReset([&] { ++lookRowsReset; });
    f.reset();

    EXPECT_TRUE(f.controller.removeTool("base:look"));
    EXPECT_EQ(f.host.undoTitles, std::vector<std::string>{qx::QXRemoveToolUndoTitle});
    EXPECT_EQ(f.host.undoEnds, 1);
    EXPECT_EQ(f.host.actionStarts, 1);
    EXPECT_EQ(f.host.writesOutsideActions, 0);
    const QXAssetState after = QXReadAssets(&f.host, ns::Time::make(0, 1));
    EXPECT_EQ(after.paths(), ns::Value(ns::Dictionary{{"input", ns::Value("/luts/in.cube")}}));
    // Checked before the main queue is drained, so the callback has to run within removeTool
    // itself.
    EXPECT_EQ(lookRowsReset, 1);
    EXPECT_EQ(f.host.values[QXSectionForKey("look")->enabled], 0);
    EXPECT_TRUE(QXBaseToolRemoved(f.document(), "look"));
    f.drainMainQueue();
    EXPECT_TRUE(f.errors.empty());

    // The second time nothing is written and nothing is shown.
    f.reset();
    EXPECT_FALSE(f.controller.removeTool("base:look"));
    f.drainMainQueue();
    EXPECT_EQ(f.host.customWrites + f.host.floatWrites, 0);
    EXPECT_TRUE(f.errors.empty());
    EXPECT_EQ(f.host.undoStarts, f.host.undoEnds);
}

TEST(QXToolLayerController, AFailedBaseRemovalIsReportedAfterTheActionAndStaysUndoable) {
    // The document write refused: the parameters were reset inside the one group.
    {
        ControllerFixture f;
        f.host.values[QXSectionForKey("curve")->enabled] = 1;
        f.host.refused.insert(QXToolsParameterID);
        EXPECT_FALSE(f.controller.removeTool("base:curve"));
        // Parameter writes went through although the document write was refused, so the reset
        // comes first and the document is marked last. That is why the message offers to undo the
        // reset.
        EXPECT_GT(f.host.floatWrites, 0);
        EXPECT_EQ(f.host.undoTitles, std::vector<std::string>{qx::QXRemoveToolUndoTitle});
        EXPECT_EQ(f.host.undoEnds, 1);
        EXPECT_TRUE(f.errors.empty());
        f.drainMainQueue();
        EXPECT_EQ(f.errors, std::vector<std::string>{"未能完成删除，模块已保留。可撤销本次参数还原。"});
        // The notice is posted even though the removal failed, since parameters did change.
        EXPECT_EQ(f.changes.size(), 1u);
        EXPECT_FALSE(QXBaseToolRemoved(f.document(), "curve"));
    }
    // A parameter the host will not reset: its error is shown, the document untouched.
    {
        ControllerFixture f;
        const QXDescriptor* d = QXBaseToolDescriptors("curve").front();
        f.host.refused.insert(d->pid);
        EXPECT_FALSE(f.controller.removeTool("base:curve"));
        // The document parameter is not refused here, so zero means that the removal stopped at
        // the failed parameter without going on to the document.
        EXPECT_EQ(f.host.customWrites, 0);
        f.drainMainQueue();
        ASSERT_EQ(f.errors.size(), 1u);
        // The wording is left open. It has to be some text other than the message for a refused
        // document write.
        EXPECT_NE(f.errors[0], "未能完成删除，模块已保留。可撤销本次参数还原。");
        EXPECT_FALSE(f.errors[0].empty());
    }
}

TEST(QXToolLayerController, ResetAndViewerRevealWriteOnlyWhatTheyMust) {
    ControllerFixture f;
    const auto layer = f.controller.addModule("levels");
    ASSERT_TRUE(layer);
    ns::Value d = f.document();
    ns::Value edited = QXToolWithID(d, *layer);
    {
        // The edit is rebuilt from the inside out: values into the layer, the layer into the
        // array, the array into the document. Index 0 is right because the document holds a single
        // layer.
        ns::Dictionary m = edited.mutableDictionary();
        m["paths"] = ns::Value(ns::Dictionary{{"look0", ns::Value("/x.cube")}});
        m["spiderLinked"] = ns::Value(false);
        ns::Dictionary values = edited["values"].mutableDictionary();
        values[QXToolSection("levels")->rows.front()->key] = ns::Value(0.123);
        m["values"] = ns::Value(std::move(values));
        edited = ns::Value(std::move(m));
        ns::Array layers = d["layers"].mutableArray();
        layers[0] = edited;
        ns::Dictionary dd = d.mutableDictionary();
        dd["layers"] = ns::Value(std::move(layers));
        d = ns::Value(std::move(dd));
    }
    f.store(d);
    EXPECT_TRUE(f.controller.resetRepeatedTool(*layer));
    EXPECT_EQ(f.host.undoTitles, std::vector<std::string>{qx::QXResetRepeatedToolUndoTitle});
    EXPECT_EQ(f.host.undoEnds, 1);
    EXPECT_EQ(f.host.actionStarts, 1);
    // Guards the next checks: had 0.123 happened to equal the row's default, the comparison after
    // the reset would pass without proving anything.
    ASSERT_NE(QXToolWithID(d, *layer)["values"], QXNewTool("levels")["values"]);
    const ns::Value reset = QXToolWithID(f.document(), *layer);
    EXPECT_EQ(reset["values"], QXNewTool("levels")["values"]);
    EXPECT_EQ(reset["paths"].count(), 0u);
    EXPECT_TRUE(reset["spiderLinked"].boolValue());
    EXPECT_EQ(f.changes.size(), 1u);

    // A present base tool: only the fold is set.
    f.reset();
    // The result says whether a layer was added, so it is false here even though the fold was
    // written.
    EXPECT_FALSE(f.controller.revealViewerTool(ns::Value(ns::Dictionary{{"type", ns::Value("lens")}})));
    EXPECT_EQ(f.host.customWrites, 1);  // the token
    EXPECT_TRUE(f.host.undoTitles.empty());
    ns::Value archive;
    ASSERT_TRUE(f.host.getCustomParameterValue(&archive, QXInspectorParameterID, ns::Time::make(0, 1)));
    EXPECT_TRUE(QXInspectorToken::unarchive(archive)->folds()["visible:lens"].boolValue());

    // A removed base tool without a layer of its type: one layer, once.
    ns::Value removed = f.document();
    ASSERT_TRUE(QXSetBaseToolRemoved(removed, "lens", true));
    f.store(removed);
    EXPECT_TRUE(f.controller.revealViewerTool(ns::Value(ns::Dictionary{{"type", ns::Value("lens")}})));
    EXPECT_EQ(f.host.undoTitles, std::vector<std::string>{qx::QXRevealViewerToolUndoTitle});
    EXPECT_EQ(f.host.undoEnds, 1);
    EXPECT_EQ(f.host.customWrites, 1);  // the fold was already set: only the document
    f.reset();
    // The lens layer added just before now satisfies the request, and the fold is already set, so
    // nothing is left to write.
    EXPECT_FALSE(f.controller.revealViewerTool(ns::Value(ns::Dictionary{{"type", ns::Value("lens")}})));
    EXPECT_EQ(f.host.customWrites, 0);
    // Unknown types and malformed requests do nothing at all.
    for (const ns::Value& info : {ns::Value(ns::Dictionary{{"type", ns::Value("bogus")}}),
                                  ns::Value(ns::Dictionary{{"type", ns::Value(3)}}), ns::Value()}) {
        EXPECT_FALSE(f.controller.revealViewerTool(info));
    }
    // The one action belongs to the valid request made after the reset; the three bad ones
    // (unknown type, a number as type, nil) open none.
    EXPECT_EQ(f.host.actionStarts, 1);
    EXPECT_EQ(f.host.customWrites, 0);
}

TEST(QXToolLayerController, ARefusedStoredDocumentShowsNoStackAndIsNeverWrittenBack) {
    ControllerFixture f;
    ASSERT_TRUE(f.controller.addModule("curve"));
    // This synchronisation makes the layer known to the controller, so that its disappearance can
    // be reported as removed further down.
    ASSERT_EQ(f.controller.synchronizeTools().entries.size(), 1u);
    // A stored value that is not a valid tool document (a layer without a type).
    ns::Value bad = QXToolDocument().archive();
    {
        // Just the layers are replaced inside an otherwise valid archive, so the refusal comes
        // from the layer and not from the wrapper.
        ns::Dictionary a = bad.mutableDictionary();
        ns::Dictionary doc = a["document"].mutableDictionary();
        doc["layers"] = ns::Value(ns::Array{ns::Value(ns::Dictionary{{"id", ns::Value("x")}})});
        a["document"] = ns::Value(std::move(doc));
        bad = ns::Value(std::move(a));
    }
    ASSERT_FALSE(QXToolDocument::unarchive(bad));
    // Placed directly in the host's storage, past QXWriteTools and the write counters.
    f.host.custom[QXToolsParameterID] = bad;
    f.reset();
    const qx::QXToolLayerSync sync = f.controller.synchronizeTools();
    EXPECT_FALSE(sync.documentValid);
    EXPECT_TRUE(sync.entries.empty());
    EXPECT_EQ(sync.removed.size(), 1u);
    EXPECT_EQ(f.host.customWrites + f.host.floatWrites, 0);
    // The refused value stays exactly as stored; it is not replaced by an empty document.
    EXPECT_TRUE(f.host.custom[QXToolsParameterID] == bad);
    EXPECT_FALSE(qx::QXToolLayerStack(bad["document"]));
}

}  // namespace

namespace {

TEST(QXToolLayerController, NewPrimaryLayersFollowTheProjectsWorkingSpaceOnlyUnderPrimaryColourManagement) {
    ControllerFixture f;
    const auto plain = f.controller.addModule("primary");
    ASSERT_TRUE(plain);
    // No colour management has been stored yet, so the new layer does not follow the project.
    EXPECT_EQ(QXToolWithID(f.document(), *plain)["primaryFollow"].integerValue(), 0);

    QXAssetState assets;
    assets.setColorManagement(QXPrimaryColorDefaults());
    ASSERT_TRUE(QXWriteAssets(&f.host, assets, ns::Time::make(0, 1)));
    const auto seeded = f.controller.addModule("primary");
    ASSERT_TRUE(seeded);
    const ns::Value layer = QXToolWithID(f.document(), *seeded);
    EXPECT_NE(layer["primaryFollow"].integerValue(), 0);
    QXUniforms record{};
    QXReadUniforms(&f.host, ns::Time::make(0, 1), &record);
    bool sawTransfer = false;
    for (const auto& [key, value] : layer["values"].dictionary()) {
        if (key.find("Transfer") != std::string::npos) {
            // The expected transfer is read back from the host's uniforms at the same time, not
            // written as a constant, so the check holds for whatever the defaults are.
            EXPECT_EQ(value.floatValue(), record.cm.workingTransfer) << key;
            sawTransfer = true;
        }
    }
    // Without this the loop would also pass if no key contained "Transfer".
    EXPECT_TRUE(sawTransfer);
}

}  // namespace
