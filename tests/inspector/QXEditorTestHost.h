// SPDX-License-Identifier: Apache-2.0
// The fake host the editor tests write through: the in-memory parameter store with
// the effect's parameters, counting host actions, with pids whose writes it refuses,
// and the graphic writer the inspector puts between the editors and the host. A
// refresh hook runs on every QXModelChanged of the host, as the inspector's refresh
// does.
#pragma once

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "inspector/QXGraphicWriter.h"

namespace qx::testing {

class CountingHost : public fx::testing::QXDiagnosticManager {
public:
    CountingHost() { QXCreateParameters(this, nullptr); }

    void startAction(const void* initiator) override {
        ++actionStarts;
        if (++actionDepth == 1) wroteInAction = false;
        fx::testing::QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        ++actionEnds;
        if (--actionDepth == 0 && wroteInAction) ++actionsWithWrites;
        fx::testing::QXDiagnosticManager::endAction(initiator);
    }
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        if (actionDepth <= 0) ++writesOutsideActions;
        wroteInAction = true;
        if (refused.count(pid)) return false;
        ++floatWrites;
        return fx::testing::QXDiagnosticManager::setFloatValue(value, pid, time);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const ns::Time& time) override {
        if (actionDepth <= 0) ++writesOutsideActions;
        wroteInAction = true;
        if (refused.count(pid)) return false;
        ++customWrites;
        return fx::testing::QXDiagnosticManager::setCustomParameterValue(value, pid, time);
    }

    bool getFloatValue(double* value, fx::ParameterID pid, const ns::Time& time) override {
        if (unreadable.count(pid)) return false;
        return fx::testing::QXDiagnosticManager::getFloatValue(value, pid, time);
    }

    bool startUndoGroup(const std::string& name) override {
        undoTitles.push_back(name);
        return fx::testing::QXDiagnosticManager::startUndoGroup(name);
    }

    double value(std::string_view key) {
        const QXDescriptor* d = QXDescriptorForKey(key);
        return d ? values[d->pid] : NAN;
    }
    void set(std::string_view key, double v) { values[QXDescriptorForKey(key)->pid] = v; }
    void refuse(std::string_view key) { refused.insert(QXDescriptorForKey(key)->pid); }

    int actionStarts = 0;
    int actionEnds = 0;
    int actionDepth = 0;
    int floatWrites = 0;
    int customWrites = 0;
    int writesOutsideActions = 0;
    // Outermost host actions in which anything was written (refused writes count).
    int actionsWithWrites = 0;
    bool wroteInAction = false;
    std::set<fx::ParameterID> refused;
    // Parameters whose value the host does not give.
    std::set<fx::ParameterID> unreadable;
    std::vector<std::string> undoTitles;
};

// The host, the writer, and a refresh run after each write's change notice.
struct EditorHost {
    CountingHost host;
    QXGraphicWriter writer{&host};
    std::function<void()> refresh;
    ns::ObserverToken token;

    EditorHost() {
        token = ns::NotificationCenter::defaultCenter().addObserver(
            QXModelChanged, static_cast<fx::APIManager*>(&host), [this](const ns::Notification&) {
                if (refresh) refresh();
            });
    }
    ~EditorHost() { ns::NotificationCenter::defaultCenter().removeObserver(token); }
    EditorHost(const EditorHost&) = delete;
    EditorHost& operator=(const EditorHost&) = delete;

    // Exactly `count` undo groups were opened and closed, none is open, every host
    // action was closed, and nothing was written outside one.
    void expectGroups(int count) const {
        EXPECT_EQ(host.undoStarts, count);
        EXPECT_EQ(host.undoEnds, count);
        EXPECT_FALSE(host.undoActive);
        EXPECT_EQ(host.actionStarts, host.actionEnds);
        EXPECT_EQ(host.writesOutsideActions, 0);
    }

    // The host's values of some keys, as the inspector hands them to an editor.
    QXGraphicValues values(std::initializer_list<std::string_view> keys) {
        QXGraphicValues out;
        for (std::string_view key : keys) out[std::string(key)] = host.value(key);
        return out;
    }
};

}  // namespace qx::testing
