// SPDX-License-Identifier: Apache-2.0
// QXWorkspaceDiagnosticHost: the fake parameter host plus what the workspace window
// and the LUT browser need of a host: remote windows, nested host actions, a settable
// current time, and watches that tell whether every write happened inside an action
// on the main thread and how many parameter reads were made outside one.
#pragma once

#include <cstdint>
#include <string>

#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace fx::testing {

class QXWorkspaceDiagnosticHost : public QXDiagnosticManager, public RemoteWindowAPI_v2, public RemoteWindowAPI_v3 {
public:
    QXWorkspaceDiagnosticHost() = default;

    // Itself for the three remote-window interfaces (asking outside a host action is a
    // permission failure); anything else as the parameter host.
    HostAPI* apiForProtocol(std::string_view protocolName) override;

    void startAction(const void* initiator) override;
    // Ending an action that was never started is a permission failure.
    void endAction(const void* initiator) override;
    ns::Time currentTime() override;

    // Counts the request and remembers both sizes; replies with `parent` at once, or
    // from the global queue when `asyncRemote` is set.
    void remoteWindowWithMinimumSize(Size minimumSize, Size maximumSize, RemoteWindowReply reply) override;
    void closeRemoteWindow() override;

    // Answered as the parameter host does; a read made while no action is open is
    // counted in `readsOutsideAction` (a view reads inside a host action of its own, at
    // the time that action gives).
    bool getFloatValue(double* value, ParameterID parameterID, const ns::Time& time) override;
    bool getCustomParameterValue(ns::Value* value, ParameterID parameterID, const ns::Time& time) override;
    bool getStringParameterValue(std::string* value, ParameterID parameterID) override;

    bool setFloatValue(double value, ParameterID parameterID, const ns::Time& time) override;
    // Writes of the tool document (9002) record whether an undo group was open, and
    // are refused while `rejectToolsWrites` is set.
    bool setCustomParameterValue(const ns::Value& value, ParameterID parameterID, const ns::Time& time) override;

    static constexpr ParameterID kToolsParameterID = 9002;

    ns::View* parent = nullptr;  // handed out as the remote window's content
    ns::Time workspaceTime = ns::Time::zero();
    std::uint64_t requests = 0;
    std::uint64_t closes = 0;
    std::uint64_t readsOutsideAction = 0;
    std::int64_t actionDepth = 0;
    bool permissionFailure = false;
    bool nodeCommitHadUndo = false;
    bool rejectToolsWrites = false;
    bool verifyWritesInAction = false;
    bool writesInAction = true;
    bool asyncRemote = false;
    Size minimumRequested;
    Size maximumRequested;

private:
    void watchWrite();
    void watchRead();
};

}  // namespace fx::testing
