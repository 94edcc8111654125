// SPDX-License-Identifier: Apache-2.0
#include "effect/QXHostEdit.h"

#include <gtest/gtest.h>

#include "effect/QXModel.h"
#include "fxplug/testing/QXDiagnosticManager.h"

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

TEST(QXHostEdit, OnlyColourManagementValuesConfigureTheTransform) {
    const struct {
        const char* key;
        bool configures;
    } cases[] = {
        {"cmbalanceStrength", true}, {"cmexposure", true},      {"cmbypassExposure", false},
        {"cmConfigured", false},     {"cminputEnabled", false}, {"exposure", false},
        {"blackWhiteMix", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qx::QXConfiguresColorManagement(c.key), c.configures) << c.key;
    EXPECT_EQ(qx::QXPrimaryBypassDescriptors().size(), 4u);
}

TEST(QXHostEdit, CompanionsMarkConfiguredClearBypassesAndSpareTheEditsOwnValues) {
    fx::testing::QXDiagnosticManager host;
    const std::uint32_t configured = qx::QXParameterIDForKey("cmConfigured");
    host.values[configured] = 0;
    for (const QXDescriptor* flag : qx::QXPrimaryBypassDescriptors()) host.values[flag->pid] = 1;
    const std::uint32_t kept = qx::QXPrimaryBypassDescriptors().front()->pid;

    EXPECT_TRUE(qx::QXWriteColorManagementCompanions(&host, ns::Time::zero(), {kept}));
    EXPECT_EQ(host.values[configured], 1);
    EXPECT_EQ(host.values[kept], 1);
    for (const QXDescriptor* flag : qx::QXPrimaryBypassDescriptors().subspan(1)) EXPECT_EQ(host.values[flag->pid], 0);

    // A host without the marker refuses its write: nothing after it is written.
    fx::testing::QXDiagnosticManager bare;
    for (const QXDescriptor* flag : qx::QXPrimaryBypassDescriptors()) bare.values[flag->pid] = 1;
    EXPECT_FALSE(qx::QXWriteColorManagementCompanions(&bare, ns::Time::zero()));
    for (const QXDescriptor* flag : qx::QXPrimaryBypassDescriptors()) EXPECT_EQ(bare.values[flag->pid], 1);
    EXPECT_FALSE(qx::QXWriteColorManagementCompanions(nullptr, ns::Time::zero()));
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
    drag = qx::QXUndoGesture();  // an owner whose host went away
    drag.end();
    EXPECT_EQ(host.calls, (Calls{"start:drag"}));
}

}  // namespace qx_host_edit_test
