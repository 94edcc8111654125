// SPDX-License-Identifier: Apache-2.0
// The fake parameter host and the fake remote-window host: the contracts the
// self-test and the unit tests of the effect rely on.
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"

namespace {

using fx::testing::QXDiagnosticManager;
using fx::testing::QXWorkspaceDiagnosticHost;

const ns::Time kAnyTime = ns::Time::make(7, 25);

TEST(QXDiagnosticManager, AnswersExactlyTheParameterInterfaces) {
    QXDiagnosticManager manager;
    EXPECT_NE(manager.api<fx::ParameterCreationAPI_v5>(), nullptr);
    EXPECT_NE(manager.api<fx::ParameterRetrievalAPI_v6>(), nullptr);
    EXPECT_NE(manager.api<fx::ParameterSettingAPI_v6>(), nullptr);
    EXPECT_NE(manager.api<fx::CustomParameterActionAPI_v4>(), nullptr);
    EXPECT_NE(manager.api<fx::UndoAPI>(), nullptr);
    EXPECT_NE(manager.api<fx::KeyframeAPI_v3>(), nullptr);
    EXPECT_EQ(manager.api<fx::TimingAPI_v4>(), nullptr);
    EXPECT_EQ(manager.api<fx::AnalysisAPI>(), nullptr);
    EXPECT_EQ(manager.api<fx::RemoteWindowAPI_v3>(), nullptr);
    EXPECT_EQ(manager.apiForProtocol("FxNoSuchAPI"), nullptr);
}

TEST(QXDiagnosticManager, RepeatedIdentifierIsRefusedAcrossKinds) {
    QXDiagnosticManager manager;
    EXPECT_TRUE(manager.addFloatSlider("a", 2000, 0.5, 0, 1, 0, 1, 0.01, fx::kParameterFlagHidden));
    EXPECT_FALSE(manager.duplicate);
    EXPECT_FALSE(manager.addCustomParameter("b", 2000, ns::Value(ns::Dictionary{}), 3));
    EXPECT_TRUE(manager.duplicate);
    EXPECT_EQ(manager.values.at(2000), 0.5);
    EXPECT_FALSE(manager.custom.contains(2000));

    QXDiagnosticManager other;
    EXPECT_TRUE(other.addStringParameter("s", 9003, "", 19));
    EXPECT_FALSE(other.addFloatSlider("f", 9003, 1, 0, 1, 0, 1, 1, 0));
    EXPECT_TRUE(other.duplicate);
}

TEST(QXDiagnosticManager, FloatValuesAreStoredUnchangedAndNeverInvented) {
    QXDiagnosticManager manager;
    ASSERT_TRUE(manager.addFloatSlider("contrast", 2001, 0, -100, 100, -100, 100, 1, 2));
    double value = 42;
    EXPECT_FALSE(manager.getFloatValue(&value, 2002, kAnyTime));
    EXPECT_EQ(value, 42);  // untouched
    EXPECT_FALSE(manager.setFloatValue(1, 2002, kAnyTime));
    EXPECT_FALSE(manager.values.contains(2002));

    // The host stores what it is given; limiting values is the effect's job.
    for (const double stored : {500.0, std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::infinity()}) {
        ASSERT_TRUE(manager.setFloatValue(stored, 2001, kAnyTime));
        ASSERT_TRUE(manager.getFloatValue(&value, 2001, ns::Time::invalid()));
        if (std::isnan(stored)) {
            EXPECT_TRUE(std::isnan(value));
        } else {
            EXPECT_EQ(value, stored);
        }
    }
}

TEST(QXDiagnosticManager, CustomAndStringParametersShareOneStore) {
    QXDiagnosticManager manager;
    const ns::Value token(ns::Dictionary{{"schema", ns::Value(2)}});
    ASSERT_TRUE(manager.addCustomParameter("token", 9000, token, 0x861));
    ASSERT_TRUE(manager.addStringParameter("session", 9003, "", 0x13));

    ns::Value read;
    ASSERT_TRUE(manager.getCustomParameterValue(&read, 9000, kAnyTime));
    EXPECT_TRUE(ns::sameObject(read, token));  // the stored object, not a copy

    EXPECT_FALSE(manager.setCustomParameterValue(ns::Value(), 9000, kAnyTime));  // nil refused
    EXPECT_FALSE(manager.setCustomParameterValue(token, 9001, kAnyTime));        // never created
    const ns::Value next(ns::Dictionary{{"schema", ns::Value(1)}});
    EXPECT_TRUE(manager.setCustomParameterValue(next, 9000, kAnyTime));
    ASSERT_TRUE(manager.getCustomParameterValue(&read, 9000, kAnyTime));
    EXPECT_EQ(read, next);

    std::string session = "untouched";
    EXPECT_TRUE(manager.getStringParameterValue(&session, 9003));
    EXPECT_EQ(session, "");
    EXPECT_TRUE(manager.setStringParameterValue("E621E1F8", 9003));
    EXPECT_TRUE(manager.getStringParameterValue(&session, 9003));
    EXPECT_EQ(session, "E621E1F8");
    // String calls only work over a stored string.
    EXPECT_FALSE(manager.getStringParameterValue(&session, 9000));
    EXPECT_FALSE(manager.setStringParameterValue("x", 9000));
    EXPECT_EQ(manager.custom.at(9000), next);
}

TEST(QXDiagnosticManager, KeyframesAndUndoGroups) {
    QXDiagnosticManager manager;
    manager.keyframes[2005] = 3;
    std::uint32_t count = 0;
    qx::Error error;
    EXPECT_TRUE(manager.channelCount(&count, 2005, &error));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(manager.keyframeCount(&count, 2005, 0, &error));
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(manager.removeAllKeyframes(2005, 0, &error));
    EXPECT_TRUE(manager.keyframeCount(&count, 2005, 0, &error));
    EXPECT_EQ(count, 0u);

    manager.keyframeQueryFailure = true;
    EXPECT_FALSE(manager.channelCount(&count, 2005, &error));
    EXPECT_TRUE(error.is("probe", 1));

    EXPECT_TRUE(manager.startUndoGroup("调整"));
    EXPECT_TRUE(manager.undoActive);
    EXPECT_TRUE(manager.endUndoGroup());
    EXPECT_FALSE(manager.undoActive);
    EXPECT_EQ(manager.undoStarts, 1);
    EXPECT_EQ(manager.undoEnds, 1);
    EXPECT_EQ(manager.currentTime(), ns::Time::zero());
}

TEST(QXWorkspaceDiagnosticHost, RemoteWindowsAndActionEndsOutsideAnActionArePermissionFailures) {
    {
        QXWorkspaceDiagnosticHost host;
        host.endAction(nullptr);
        EXPECT_TRUE(host.permissionFailure);
    }
    {
        QXWorkspaceDiagnosticHost host;
        EXPECT_NE(host.api<fx::RemoteWindowAPI_v3>(), nullptr);
        EXPECT_TRUE(host.permissionFailure);
    }
    {
        QXWorkspaceDiagnosticHost host;
        host.startAction(nullptr);
        auto* windows = host.api<fx::RemoteWindowAPI_v3>();
        ASSERT_NE(windows, nullptr);
        EXPECT_NE(host.api<fx::RemoteWindowAPI_v2>(), nullptr);
        windows->closeRemoteWindow();
        host.endAction(nullptr);
        EXPECT_FALSE(host.permissionFailure);
        EXPECT_EQ(host.closes, 1u);
        EXPECT_EQ(host.actionDepth, 0);
        // Parameter interfaces still come from the parameter host.
        EXPECT_NE(host.api<fx::ParameterSettingAPI_v6>(), nullptr);
    }
}

TEST(QXWorkspaceDiagnosticHost, RemoteWindowReplyIsImmediateOrFromTheGlobalQueue) {
    QXWorkspaceDiagnosticHost host;
    auto* parent = reinterpret_cast<ns::View*>(&host);  // any identity will do: it is only handed on
    host.parent = parent;
    host.startAction(nullptr);

    ns::View* received = nullptr;
    host.remoteWindowWithMinimumSize({320, 240}, {1600, 1200}, [&](ns::View* view, const qx::Error* error) {
        received = view;
        EXPECT_EQ(error, nullptr);
    });
    EXPECT_EQ(received, parent);
    EXPECT_EQ(host.requests, 1u);
    EXPECT_EQ(host.minimumRequested, (fx::Size{320, 240}));
    EXPECT_EQ(host.maximumRequested, (fx::Size{1600, 1200}));

    host.asyncRemote = true;
    std::atomic<ns::View*> asyncView{nullptr};
    std::atomic<bool> onMain{true};
    host.remoteWindowWithMinimumSize({1, 1}, {2, 2}, [&](ns::View* view, const qx::Error*) {
        onMain = ns::isMainThread();
        asyncView = view;
    });
    for (int i = 0; i < 2000 && !asyncView.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(asyncView.load(), parent);
    EXPECT_FALSE(onMain.load());
    host.endAction(nullptr);
    EXPECT_FALSE(host.permissionFailure);
}

TEST(QXWorkspaceDiagnosticHost, ToolDocumentWritesRecordUndoAndCanBeRefused) {
    QXWorkspaceDiagnosticHost host;
    ASSERT_TRUE(host.addCustomParameter("tools", 9002, ns::Value(ns::Dictionary{}), 3));
    const ns::Value document(ns::Dictionary{{"schema", ns::Value(3)}});

    host.startUndoGroup("新建图层");
    EXPECT_TRUE(host.setCustomParameterValue(document, 9002, ns::Time::zero()));
    EXPECT_TRUE(host.nodeCommitHadUndo);
    host.endUndoGroup();
    EXPECT_TRUE(host.setCustomParameterValue(document, 9002, ns::Time::zero()));
    EXPECT_FALSE(host.nodeCommitHadUndo);

    host.rejectToolsWrites = true;
    const ns::Value refused(ns::Dictionary{{"schema", ns::Value(1)}});
    EXPECT_FALSE(host.setCustomParameterValue(refused, 9002, ns::Time::zero()));
    EXPECT_EQ(host.custom.at(9002), document);
}

TEST(QXWorkspaceDiagnosticHost, WriteWatchNeedsAnActionOnTheMainThread) {
    QXWorkspaceDiagnosticHost host;
    ASSERT_TRUE(host.addFloatSlider("exposure", 2000, 0, -4, 4, -4, 4, 0.01, 2));
    host.verifyWritesInAction = true;

    host.startAction(nullptr);
    EXPECT_TRUE(host.setFloatValue(1, 2000, ns::Time::zero()));
    EXPECT_TRUE(host.writesInAction);
    std::thread([&] { host.setFloatValue(2, 2000, ns::Time::zero()); }).join();
    EXPECT_FALSE(host.writesInAction);  // off the main thread
    host.endAction(nullptr);

    host.writesInAction = true;
    EXPECT_TRUE(host.setFloatValue(3, 2000, ns::Time::zero()));
    EXPECT_FALSE(host.writesInAction);  // outside an action
    EXPECT_EQ(host.values.at(2000), 3);
}

// Every kind of parameter read is answered in an action and out of one; only those
// made out of one are counted.
TEST(QXWorkspaceDiagnosticHost, ParameterReadsOutsideAnActionAreCounted) {
    QXWorkspaceDiagnosticHost host;
    ASSERT_TRUE(host.addFloatSlider("exposure", 2000, 0.5, -4, 4, -4, 4, 0.01, 2));
    ASSERT_TRUE(host.addStringParameter("name", 2001, "a", 0));
    ASSERT_TRUE(host.addCustomParameter("tools", 9002, ns::Value(ns::Dictionary{}), 3));
    const auto readAll = [&] {
        double number = 0;
        std::string text;
        ns::Value value;
        EXPECT_TRUE(host.getFloatValue(&number, 2000, ns::Time::zero()));
        EXPECT_TRUE(host.getStringParameterValue(&text, 2001));
        EXPECT_TRUE(host.getCustomParameterValue(&value, 9002, ns::Time::zero()));
        EXPECT_EQ(number, 0.5);
        EXPECT_EQ(text, "a");
    };
    host.startAction(nullptr);
    host.startAction(nullptr);
    readAll();
    host.endAction(nullptr);
    readAll();
    host.endAction(nullptr);
    EXPECT_EQ(host.readsOutsideAction, 0u);
    readAll();
    EXPECT_EQ(host.readsOutsideAction, 3u);
}

TEST(QXWorkspaceDiagnosticHost, CurrentTimeIsTheWorkspaceTime) {
    QXWorkspaceDiagnosticHost host;
    EXPECT_TRUE(ns::identical(host.currentTime(), ns::Time::zero()));
    host.workspaceTime = ns::Time::make(1001, 24000);
    EXPECT_EQ(host.api<fx::CustomParameterActionAPI_v4>()->currentTime(), ns::Time::make(1001, 24000));
}

}  // namespace
