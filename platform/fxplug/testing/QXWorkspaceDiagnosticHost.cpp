// SPDX-License-Identifier: Apache-2.0
// The fake remote-window host of the workspace window and the LUT browser.
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"

#include <mutex>
#include <utility>

#include "foundation/NSDispatch.h"

namespace fx::testing {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

HostAPI* QXWorkspaceDiagnosticHost::apiForProtocol(std::string_view protocolName) {
    if (protocolName == RemoteWindowAPI::kProtocolName || protocolName == RemoteWindowAPI_v2::kProtocolName ||
        protocolName == RemoteWindowAPI_v3::kProtocolName) {
        Guard guard(lock);
        if (actionDepth == 0) permissionFailure = true;
        return this;
    }
    return QXDiagnosticManager::apiForProtocol(protocolName);
}

void QXWorkspaceDiagnosticHost::startAction(const void*) {
    Guard guard(lock);
    ++actionDepth;
}

void QXWorkspaceDiagnosticHost::endAction(const void*) {
    Guard guard(lock);
    if (actionDepth <= 0) permissionFailure = true;
    --actionDepth;
}

ns::Time QXWorkspaceDiagnosticHost::currentTime() {
    Guard guard(lock);
    return workspaceTime;
}

void QXWorkspaceDiagnosticHost::remoteWindowWithMinimumSize(Size minimumSize, Size maximumSize,
                                                            RemoteWindowReply reply) {
    ns::View* view = nullptr;
    bool async = false;
    {
        Guard guard(lock);
        if (actionDepth == 0) permissionFailure = true;
        ++requests;
        minimumRequested = minimumSize;
        maximumRequested = maximumSize;
        view = parent;
        async = asyncRemote;
    }
    if (!reply) return;
    if (!async) {
        reply(view, nullptr);
        return;
    }
    // The reply owns everything it needs: the host may be gone when it runs.
    ns::globalQueue().async([view, reply = std::move(reply)] { reply(view, nullptr); });
}

void QXWorkspaceDiagnosticHost::closeRemoteWindow() {
    Guard guard(lock);
    if (actionDepth == 0) permissionFailure = true;
    ++closes;
}

void QXWorkspaceDiagnosticHost::watchWrite() {
    if (verifyWritesInAction && !(actionDepth >= 1 && ns::isMainThread())) writesInAction = false;
}

void QXWorkspaceDiagnosticHost::watchRead() {
    if (actionDepth == 0) ++readsOutsideAction;
}

bool QXWorkspaceDiagnosticHost::getFloatValue(double* value, ParameterID parameterID, const ns::Time& time) {
    Guard guard(lock);
    watchRead();
    return QXDiagnosticManager::getFloatValue(value, parameterID, time);
}

bool QXWorkspaceDiagnosticHost::getCustomParameterValue(ns::Value* value, ParameterID parameterID,
                                                        const ns::Time& time) {
    Guard guard(lock);
    watchRead();
    return QXDiagnosticManager::getCustomParameterValue(value, parameterID, time);
}

bool QXWorkspaceDiagnosticHost::getStringParameterValue(std::string* value, ParameterID parameterID) {
    Guard guard(lock);
    watchRead();
    return QXDiagnosticManager::getStringParameterValue(value, parameterID);
}

bool QXWorkspaceDiagnosticHost::setFloatValue(double value, ParameterID parameterID, const ns::Time& time) {
    Guard guard(lock);
    watchWrite();
    return QXDiagnosticManager::setFloatValue(value, parameterID, time);
}

bool QXWorkspaceDiagnosticHost::setCustomParameterValue(const ns::Value& value, ParameterID parameterID,
                                                        const ns::Time& time) {
    Guard guard(lock);
    watchWrite();
    if (parameterID == kToolsParameterID) {
        nodeCommitHadUndo = undoActive;
        if (rejectToolsWrites) return false;
    }
    return QXDiagnosticManager::setCustomParameterValue(value, parameterID, time);
}

}  // namespace fx::testing
