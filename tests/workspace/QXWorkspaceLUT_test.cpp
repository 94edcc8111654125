// SPDX-License-Identifier: Apache-2.0
// The LUT page's commit rule on the fake host: one slot of one target, one action,
// one named undo group and one write; and every refusal writes nothing.
#include "workspace/QXWorkspaceLUT.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effect/QXManagedColorState.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "foundation/NSNotificationCenter.h"
#include "WorkspaceLUTTestHost.h"
#include "WorkspaceTestSupport.h"

namespace {

using qxtest::kOld;
using qxtest::kNew;
using qxtest::kUser;
using qxtest::LUTTestHost;

// Runs the commit against a fake host and checks both the returned result and the host's counters
// and stored paths. A test takes a selection context, which records the time and the colour state
// at the moment of choice, and hands it to the commit, which compares it with the host as it is by
// then. Changes put between those two steps produce the refusals. Counters are cleared after the
// preparation and before the commit, so the counts belong to the commit alone. Layer tests wrap
// the same host in a tool manager, so a write that lands on the wrong target shows up in the host.
constexpr const char* kRetain = "/luts/retain.cube";

// Counts QXModelChanged notices of one object.
class ModelChanges {
public:
    // The observer captures this, so a counter has to stay where it was built. The notice is
    // matched by the address of the object, so a notice posted for a layer's manager instead of
    // the host would not be counted.
    explicit ModelChanges(fx::APIManager* object) {
        m_token = ns::NotificationCenter::defaultCenter().addObserver(
            QXModelChanged, static_cast<const void*>(object), [this](const ns::Notification&) { ++count; });
    }
    // Without this the notification centre would keep a callback that writes to the count of a
    // destroyed object.
    ~ModelChanges() { ns::NotificationCenter::defaultCenter().removeObserver(m_token); }
    int count = 0;

private:
    ns::ObserverToken m_token;
};

// Keeps the return value and the error together, so a test can check that a refusal reports false
// and also says why.
struct Commit {
    bool written = false;
    qx::Error error;
};

// A null library is the default, so only the tests that look at the recent paths have to supply
// one.
Commit commit(fx::APIManager* target, const std::string& path, const ns::Value& context,
              QXLUTLibrary* library = nullptr) {
    Commit result;
    result.written = QXWorkspaceCommitLUT(target, path, context, library, nullptr, &result.error);
    return result;
}

class WorkspaceLUTCommit : public ::testing::Test {
protected:
    // Both slots start filled: look0 is the one a commit replaces, and look1 shows whether a
    // neighbouring slot was touched. The reset comes last so that filling them is not counted.
    void SetUp() override {
        host.setPaths({{"look0", ns::Value(kOld)}, {"look1", ns::Value(kRetain)}});
        host.resetCounters();
    }
    ns::Value context(fx::APIManager* target) { return QXWorkspaceSelectionContext(target, nullptr); }

    // Nothing was written and the host is left as it was: no open action or group.
    void expectNothingWritten(int undoGroups = 0) {
        // The argument is the number of undo groups that may have been opened and closed again. It
        // is 0 when the refusal comes before the group, and 1 when the host turns down the write
        // inside it.
        EXPECT_EQ(host.assetWrites(), 0);
        EXPECT_EQ(host.toolWrites(), 0);
        EXPECT_EQ(host.undoStarts, undoGroups);
        EXPECT_EQ(host.undoEnds, undoGroups);
        EXPECT_EQ(host.actionDepth, 0);
        EXPECT_FALSE(host.permissionFailure);
    }

    LUTTestHost host;
};

TEST(WorkspaceLUTPath, AcceptsNoneOrAbsoluteCubeFilesOnly) {
    struct Case {
        const char* path;
        bool accepted;
    };
    // The empty string stands for no LUT and is accepted. Otherwise the path starts with a slash
    // and its last extension is cube in either case: "/a/b.c.cube" passes, "/a/b.cube.bak" ends in
    // another extension, and "/a/cube" has no dot at all.
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"/a/b.cube", true},
                                           {"/a/b.CUBE", true},
                                           {"/a/b.Cube", true},
                                           {"/a/b.c.cube", true},
                                           {"relative.cube", false},
                                           {"./b.cube", false},
                                           {"~/b.cube", false},
                                           {"/a/b.3dl", false},
                                           {"/a/b.cube.bak", false},
                                           {"/a/cube", false},
                                           {"/a/b.", false}})
        EXPECT_EQ(QXWorkspaceLUTPathAcceptable(c.path), c.accepted) << c.path;
}

TEST(WorkspaceLUTContext, HoldsTheExactTimeAndTheColourStateOnly) {
    LUTTestHost host;
    // A non-zero epoch and a fraction that is not a whole number of seconds, so the round trip
    // below checks more than a rounded number of seconds.
    host.workspaceTime = ns::Time::makeWithEpoch(1001, 24000, 7);
    const ns::Value first = QXWorkspaceSelectionContext(&host, nullptr);
    ASSERT_TRUE(first["time"].isData());
    EXPECT_EQ(first["time"].count(), 24u);
    const std::optional<ns::Time> time = QXWorkspaceContextTime(first);
    ASSERT_TRUE(time);
    EXPECT_TRUE(ns::identical(*time, host.workspaceTime));
    // Missing values are nil; every colour-management parameter is there, and only those.
    const ns::Value& state = first["state"];
    // The key is checked apart from its value, so a state that merely left the entry out would
    // fail here.
    EXPECT_TRUE(state.contains("look") && state["look"].isNil());
    EXPECT_TRUE(state.contains("inputPath") && state["inputPath"].isNil());
    EXPECT_TRUE(state.contains("colorManagement") && state["colorManagement"].isNil());
    EXPECT_TRUE(state["colorParameters"].contains("cmworkingTransfer"));
    EXPECT_TRUE(state["colorParameters"].contains("inputProfile"));
    EXPECT_FALSE(state["colorParameters"].contains("exposure"));
    EXPECT_EQ(host.actionDepth, 0);

    // Another time, same state: the contexts match (times are compared apart).
    host.workspaceTime = ns::Time::make(1, 24);
    const ns::Value later = QXWorkspaceSelectionContext(&host, nullptr);
    EXPECT_TRUE(QXWorkspaceContextsMatch(first, later));
    // A grading parameter outside colour management is no part of it.
    host.setParameter("exposure", 1.5);
    EXPECT_TRUE(QXWorkspaceContextsMatch(first, QXWorkspaceSelectionContext(&host, nullptr)));
    host.setParameter("cmworkingTransfer", 3);
    EXPECT_FALSE(QXWorkspaceContextsMatch(first, QXWorkspaceSelectionContext(&host, nullptr)));
    // Two nil contexts do not match, so a selection that gave no context can never pass for an
    // unchanged one.
    EXPECT_FALSE(QXWorkspaceContextsMatch(ns::Value(), ns::Value()));
}

TEST_F(WorkspaceLUTCommit, WritesOneSlotInOneNamedUndoGroup) {
    ModelChanges changes(&host);
    qxtest::LibraryFixture library;
    // The context is taken in the same expression as the commit, so nothing can differ between
    // choice and write.
    const Commit result = commit(&host, kNew, context(&host), library.library.get());
    ASSERT_TRUE(result.written) << result.error.localizedDescription;
    EXPECT_EQ(host.look0(), kNew);
    EXPECT_EQ(host.look0("look1"), kRetain);
    // Comparing the whole list checks the name and also that no second group was started.
    EXPECT_EQ(host.undoTitles, std::vector<std::string>{QXWorkspaceLUTUndoName});
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(host.assetWrites(), 1);
    EXPECT_EQ(host.toolWrites(), 0);
    EXPECT_EQ(host.writesOutsideUndo, 0);
    EXPECT_EQ(host.actionDepth, 0);
    EXPECT_EQ(changes.count, 1);
    EXPECT_EQ(library.library->recentPaths(), std::vector<std::string>{kNew});
}

// Removal is an ordinary commit with its own undo group and a single asset write. Only the recent
// list differs, since there is no file to remember.
TEST_F(WorkspaceLUTCommit, EmptyPathRemovesTheLUTAndRecordsNothing) {
    qxtest::LibraryFixture library;
    const Commit result = commit(&host, "", context(&host), library.library.get());
    ASSERT_TRUE(result.written) << result.error.localizedDescription;
    EXPECT_EQ(host.look0(), "");
    EXPECT_EQ(host.look0("look1"), kRetain);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.assetWrites(), 1);
    EXPECT_TRUE(library.library->recentPaths().empty());
}

// Each change made between the choice and the commit, and what the commit says.
TEST_F(WorkspaceLUTCommit, RefusesWhatChangedSinceTheChoiceAndWritesNothing) {
    struct Case {
        const char* name;
        std::string path;
        // Runs after the context is taken and before the commit. It gets the host and the context
        // by reference, so a case can alter either side of the comparison.
        std::function<void(LUTTestHost&, ns::Value&)> meanwhile;
        const char* message;
        int undoGroups = 0;
    };
    // For cases where the path alone is the reason for the refusal.
    const auto none = [](LUTTestHost&, ns::Value&) {};
    const std::vector<Case> cases{
        {"relative path", "relative.cube", none, QXWorkspaceLUTPathMessage},
        {"other format", "/luts/new.3dl", none, QXWorkspaceLUTPathMessage},
        {"playhead moved", kNew, [](LUTTestHost& h, ns::Value&) { h.workspaceTime = ns::Time::make(1, 24); },
         QXWorkspaceLUTPlayheadMessage},
        {"context without a time", kNew,
         [](LUTTestHost&, ns::Value& x) {
             ns::Dictionary d = x.mutableDictionary();
             // Sixteen bytes where a real context holds 24, so no time can be read back. The
             // commit answers as it does for a moved playhead.
             d["time"] = ns::Value::data(ns::Bytes(16, 0));
             x = ns::Value(std::move(d));
         },
         QXWorkspaceLUTPlayheadMessage},
        {"look changed by the user", kNew,
         [](LUTTestHost& h, ns::Value&) { h.setPaths({{"look0", ns::Value(kUser)}, {"look1", ns::Value(kRetain)}}); },
         QXWorkspaceLUTStateMessage},
        {"input LUT changed", kNew,
         [](LUTTestHost& h, ns::Value&) {
             // Both look slots keep their set-up values, so the input path is the only difference.
             h.setPaths({{"look0", ns::Value(kOld)}, {"look1", ns::Value(kRetain)}, {"input", ns::Value("/in.cube")}});
         },
         QXWorkspaceLUTStateMessage},
        {"working transfer changed", kNew, [](LUTTestHost& h, ns::Value&) { h.setParameter("cmworkingTransfer", 3); },
         QXWorkspaceLUTStateMessage},
        {"colour management changed", kNew,
         [](LUTTestHost& h, ns::Value&) { h.setColorManagement(QXManagedColorDefaults()); },
         QXWorkspaceLUTStateMessage},
        {"base look removed", kNew,
         [](LUTTestHost& h, ns::Value&) {
             ns::Value document = QXMutablePlist(QXReadTools(&h, ns::Time::zero()).document());
             // A failed assertion here leaves only this lambda, not the test; the loop would go on
             // to the commit.
             ASSERT_TRUE(QXSetBaseToolRemoved(document, "look", true));
             h.setDocument(document);
         },
         QXWorkspaceLUTBaseRemovedMessage},
        {"host refuses", kNew, [](LUTTestHost& h, ns::Value&) { h.refuseAssets = true; },
         QXWorkspaceLUTRejectedMessage, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LUTTestHost& h = host;
        // One host serves all the cases, so everything a case may alter is put back first.
        // Otherwise a refusal could come from an earlier row, such as a tool document with the
        // base look still removed.
        h.workspaceTime = ns::Time::zero();
        h.refuseAssets = false;
        h.setDocument(QXInitialToolDocument());
        h.setPaths({{"look0", ns::Value(kOld)}, {"look1", ns::Value(kRetain)}});
        h.setColorManagement(ns::Value());
        h.setParameter("cmworkingTransfer", QXDescriptorForKey("cmworkingTransfer")->defaultValue);
        ns::Value x = context(&h);
        c.meanwhile(h, x);
        // Read after the change, not before: when the user has picked another look, that look is
        // what has to survive the refused commit.
        const std::string before = h.look0();
        // The change itself may have written to the host or posted notices, so the counters are
        // cleared and the observer is added only now.
        h.resetCounters();
        ModelChanges changes(&h);

        const Commit result = commit(&h, c.path, x);
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.error.domain, QXWorkspaceErrorDomain);
        EXPECT_EQ(result.error.code, 1);
        EXPECT_EQ(result.error.localizedDescription, c.message);
        expectNothingWritten(c.undoGroups);
        EXPECT_EQ(changes.count, 0);
        EXPECT_EQ(h.look0(), before);
        EXPECT_EQ(h.look0("look1"), kRetain);
        // A refused path is refused before any host action starts.
        if (std::string_view(c.message) == QXWorkspaceLUTPathMessage) {
            EXPECT_EQ(h.actionStarts, 0);
        }
    }
}

TEST_F(WorkspaceLUTCommit, AHostThatThrowsLeavesNoActionOrUndoGroupOpen) {
    const ns::Value x = context(&host);
    // Set after the context is taken, so the exception arises in the commit. By then the undo
    // group is open, which is why one start and one end are expected below.
    host.throwOnAssets = true;
    const Commit result = commit(&host, kNew, x);
    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.error.localizedDescription, QXWorkspaceLUTUnfinishedMessage);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(host.actionDepth, 0);
    EXPECT_EQ(host.look0(), kOld);
}

TEST_F(WorkspaceLUTCommit, WithoutActionsNoContextAndNoWrite) {
    qxtest::NoActions target(&host);
    EXPECT_TRUE(QXWorkspaceSelectionContext(&target, nullptr).isNil());
    // The context comes from the host itself and is usable, so the refusal has to come from the
    // target's lack of actions.
    const Commit result = commit(&target, kNew, context(&host));
    EXPECT_FALSE(result.written);
    EXPECT_EQ(result.error.localizedDescription, QXWorkspaceLUTNoActionMessage);
    expectNothingWritten();
    EXPECT_FALSE(commit(nullptr, kNew, context(&host)).written);
}

TEST_F(WorkspaceLUTCommit, LayerTargetWritesOnlyItsLayerInsideTheUndoGroup) {
    const std::string node = host.insertLayer("look");
    // A second layer of the same type, to show that the write goes by node and not by the first
    // look layer found.
    const std::string other = host.insertLayer("look");
    host.resetCounters();
    QXToolManager layer(&host, host.layer(node));
    // A layer's manager reports its own node, while the host reports the base look. Both lead to
    // the same root host, where the undo group and the change notice are expected.
    EXPECT_EQ(QXWorkspaceLUTTargetNode(&layer), node);
    EXPECT_EQ(QXWorkspaceLUTTargetNode(&host), "base:look");
    EXPECT_EQ(QXWorkspaceLUTRootHost(&layer), &host);
    ModelChanges changes(&host);

    const Commit result = commit(&layer, "/luts/node.cube", context(&layer));
    ASSERT_TRUE(result.written) << result.error.localizedDescription;
    EXPECT_EQ(host.layerLook0(node), "/luts/node.cube");
    EXPECT_EQ(host.layerLook0(other), "");
    EXPECT_EQ(host.look0(), kOld);
    EXPECT_TRUE(host.nodeCommitHadUndo);
    EXPECT_EQ(host.undoTitles, std::vector<std::string>{QXWorkspaceLUTUndoName});
    EXPECT_EQ(host.undoEnds, 1);
    // A layer keeps its look in the tool document, so its commit counts as one tool write and no
    // asset write, the reverse of a commit to the base look.
    EXPECT_EQ(host.toolWrites(), 1);
    EXPECT_EQ(host.assetWrites(), 0);
    EXPECT_EQ(host.writesOutsideUndo, 0);
    EXPECT_EQ(host.actionDepth, 0);
    EXPECT_EQ(changes.count, 1);
}

TEST_F(WorkspaceLUTCommit, LayerRefusalsNeverFallBackToAnotherTarget) {
    const std::string node = host.insertLayer("look");
    const std::string curve = host.insertLayer("curve");
    const std::string sibling = host.insertLayer("look");

    // The host does not keep the layer's document: reported, not claimed as applied.
    {
        QXToolManager layer(&host, host.layer(node));
        const ns::Value x = context(&layer);
        host.resetCounters();
        host.rejectToolsWrites = true;
        const Commit result = commit(&layer, kNew, x);
        // Switched off before the checks so that the later blocks can store documents on the same
        // host.
        host.rejectToolsWrites = false;
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.error.localizedDescription, QXWorkspaceLUTLayerNotSavedMessage);
        EXPECT_EQ(host.layerLook0(node), "");
        // The starts and ends only have to balance; the number of groups is left open here.
        EXPECT_EQ(host.undoStarts, host.undoEnds);
        EXPECT_EQ(host.actionDepth, 0);
    }
    // A layer of another type.
    {
        // The context is fresh and taken from this same layer, so the layer's type is the only
        // thing left to refuse.
        QXToolManager layer(&host, host.layer(curve));
        const ns::Value x = context(&layer);
        host.resetCounters();
        const Commit result = commit(&layer, kNew, x);
        EXPECT_EQ(result.error.localizedDescription, QXWorkspaceLUTLayerGoneMessage);
        expectNothingWritten();
    }
    // The layer was deleted before the choice was committed (the context taken after).
    {
        // Built while the node still exists, so it goes on pointing at a layer that the next lines
        // delete from the document.
        QXToolManager layer(&host, host.layer(node));
        ns::Value document = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
        ASSERT_TRUE(QXRemoveTool(document, node));
        host.setDocument(document);
        // Taken after the deletion, so time and state agree with the host and cannot cause the
        // refusal. The commit has to notice the missing node itself.
        const ns::Value x = context(&layer);
        host.resetCounters();
        const Commit result = commit(&layer, "/luts/deleted.cube", x);
        EXPECT_FALSE(result.written);
        EXPECT_EQ(result.error.localizedDescription, QXWorkspaceLUTLayerGoneMessage);
        expectNothingWritten();
        // With its node gone, the path must reach neither the base look nor the remaining look
        // layer.
        EXPECT_EQ(host.look0(), kOld);
        EXPECT_EQ(host.layerLook0(sibling), "");
    }
}

}  // namespace
