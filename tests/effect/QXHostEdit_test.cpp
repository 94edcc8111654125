// SPDX-License-Identifier: Apache-2.0
#include "effect/QXHostEdit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qx_host_edit_test {

// Records every action and undo call in order; can refuse groups and throw on a close.
class RecordingHost : public fx::CustomParameterActionAPI_v4, public fx::UndoAPI {
public:
    void startAction(const void*) override { calls.push_back("startAction"); }
    void endAction(const void*) override {
        calls.push_back("endAction");
        if (throwOnEndAction) throw std::runtime_error("host failure");
    }
    ns::Time currentTime() override { return ns::Time(); }
    bool startUndoGroup(const std::string& name) override {
        calls.push_back("start:" + name);
        return !refuseGroups;
    }
    bool endUndoGroup() override {
        calls.push_back("endUndoGroup");
        if (throwOnEndGroup) throw std::runtime_error("host failure");
        return true;
    }

    std::vector<std::string> calls;
    bool refuseGroups = false;
    bool throwOnEndAction = false;
    bool throwOnEndGroup = false;
};

using Calls = std::vector<std::string>;

// Writes under an edit and leaves it early when asked, as a refused write does.
bool writeAndReturnEarly(RecordingHost& host, bool refused) {
    qx::QXHostEdit edit(&host, &host, &host, "调整颜色");
    host.calls.push_back("write");
    if (refused) return false;
    host.calls.push_back("second write");
    return true;
}

TEST(QXHostEdit, ClosesGroupThenActionOnEveryWayOut) {
    RecordingHost host;
    EXPECT_TRUE(writeAndReturnEarly(host, false));
    EXPECT_EQ(host.calls, (Calls{"startAction", "start:调整颜色", "write", "second write", "endUndoGroup", "endAction"}));

    host.calls.clear();
    EXPECT_FALSE(writeAndReturnEarly(host, true));
    EXPECT_EQ(host.calls, (Calls{"startAction", "start:调整颜色", "write", "endUndoGroup", "endAction"}));

    host.calls.clear();
    EXPECT_THROW(
        {
            qx::QXHostEdit edit(&host, &host, &host, "t");
            throw std::runtime_error("write failed");
        },
        std::runtime_error);
    EXPECT_EQ(host.calls, (Calls{"startAction", "start:t", "endUndoGroup", "endAction"}));
}

TEST(QXHostEdit, RefusedGroupIsNeverClosedAndActionStillIs) {
    RecordingHost host;
    host.refuseGroups = true;
    {
        qx::QXHostEdit edit(&host, &host, &host, "t");
        EXPECT_FALSE(edit.grouped());
    }
    EXPECT_EQ(host.calls, (Calls{"startAction", "start:t", "endAction"}));
}

TEST(QXHostEdit, EitherHalfIsOptional) {
    RecordingHost host;
    { qx::QXHostEdit read(&host, &host); }
    EXPECT_EQ(host.calls, (Calls{"startAction", "endAction"}));

    host.calls.clear();
    {
        qx::QXHostEdit group(static_cast<fx::UndoAPI*>(&host), "t");
        EXPECT_TRUE(group.grouped());
    }
    EXPECT_EQ(host.calls, (Calls{"start:t", "endUndoGroup"}));

    host.calls.clear();
    {
        qx::QXHostEdit none(nullptr, &host, nullptr, "t");
        EXPECT_FALSE(none.grouped());
    }
    EXPECT_TRUE(host.calls.empty());
}

TEST(QXHostEdit, NestedGestureSharesTheOpenGroupAndEarlyEndsCloseOnce) {
    RecordingHost host;
    {
        qx::QXHostEdit edit(&host, &host);
        host.calls.push_back("read");
        EXPECT_TRUE(edit.beginGroup(&host, "outer"));
        EXPECT_TRUE(edit.beginGroup(&host, "inner"));
        edit.endGroup();
        host.calls.push_back("after group");
        edit.end();
        edit.end();
    }
    EXPECT_EQ(host.calls,
              (Calls{"startAction", "read", "start:outer", "endUndoGroup", "after group", "endAction"}));
}

TEST(QXHostEdit, ThrowingCloseIsDroppedWhenLeavingButSurfacesFromEnd) {
    RecordingHost host;
    host.throwOnEndGroup = true;
    EXPECT_NO_THROW({ qx::QXHostEdit edit(&host, &host, &host, "t"); });
    EXPECT_EQ(host.calls, (Calls{"startAction", "start:t", "endUndoGroup", "endAction"}));

    host.calls.clear();
    host.throwOnEndGroup = false;
    host.throwOnEndAction = true;
    qx::QXHostEdit edit(&host, &host);
    EXPECT_THROW(edit.end(), std::runtime_error);
    EXPECT_EQ(host.calls, (Calls{"startAction", "endAction"}));
}

TEST(QXHostEdit, KeysResolveThroughTheCatalogue) {
    // The host's ids of a few parameters that stored projects hold (2000 plus the
    // value's offset in the uniform record, in 4-byte steps).
    EXPECT_EQ(qx::QXParameterIDForKey("cmConfigured"), 2236u);
    EXPECT_EQ(qx::QXParameterIDForKey("inputProfile"), 2013u);
    EXPECT_EQ(qx::QXParameterIDForKey("look2Enabled"), 2040u);
    EXPECT_EQ(qx::QXParameterIDForKey("look5Enabled"), 2043u);
    EXPECT_EQ(qx::QXParameterIDForKey("blackWhiteMix"), 2270u);
    EXPECT_EQ(qx::QXParameterIDForKey("noSuchKey"), 0u);
}

TEST(QXUndoGesture, OpensOnceAcrossCallsAndClosesOnlyWhatTheHostOpened) {
    RecordingHost host;
    qx::QXUndoGesture drag;
    EXPECT_TRUE(drag.begin(&host, "drag"));
    EXPECT_TRUE(drag.begin(&host, "drag"));
    drag.end();
    drag.end();
    EXPECT_FALSE(drag.isOpen());
    EXPECT_EQ(host.calls, (Calls{"start:drag", "endUndoGroup"}));

    host.calls.clear();
    host.refuseGroups = true;
    EXPECT_FALSE(drag.begin(&host, "drag"));
    EXPECT_FALSE(drag.begin(nullptr, "drag"));
    drag.end();
    EXPECT_EQ(host.calls, (Calls{"start:drag"}));

    host.calls.clear();
    host.refuseGroups = false;
    drag.begin(&host, "drag");
    drag.abandon();
    drag.end();
    EXPECT_EQ(host.calls, (Calls{"start:drag"}));
}

}  // namespace qx_host_edit_test
