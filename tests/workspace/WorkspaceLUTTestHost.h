// SPDX-License-Identifier: Apache-2.0
// The host the LUT page's tests write through: the workspace's fake host with the
// effect's parameters, counting host actions, undo groups by name and writes by
// parameter, and whether each write happened inside an undo group. Helpers set what a
// user or another view might change meanwhile.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "effect/QXCustomValues.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"

namespace qxtest {

// LUT paths the workspace's LUT tests move a slot between.
inline constexpr const char* kOld = "/luts/old.cube";
inline constexpr const char* kNew = "/luts/new.cube";
inline constexpr const char* kUser = "/luts/user-new.cube";

class LUTTestHost : public fx::testing::QXWorkspaceDiagnosticHost {
public:
    LUTTestHost() { QXCreateParameters(this, nullptr); }

    void startAction(const void* initiator) override {
        ++actionStarts;
        QXWorkspaceDiagnosticHost::startAction(initiator);
    }
    bool startUndoGroup(const std::string& name) override {
        undoTitles.push_back(name);
        return QXWorkspaceDiagnosticHost::startUndoGroup(name);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const ns::Time& time) override {
        if (refuseAssets && pid == QXAssetsParameterID) return false;
        if (throwOnAssets && pid == QXAssetsParameterID) throw std::runtime_error("host failure");
        const bool written = QXWorkspaceDiagnosticHost::setCustomParameterValue(value, pid, time);
        if (written) {
            ++writes[pid];
            if (!undoActive || actionDepth < 1) ++writesOutsideUndo;
        }
        return written;
    }

    // --- what the tests read
    std::string look0(std::string_view slot = "look0") {
        return QXReadAssets(this, ns::Time::zero()).path(slot);
    }
    ns::Value layer(std::string_view id) { return QXToolWithID(QXReadTools(this, ns::Time::zero()).document(), id); }
    std::string layerLook0(std::string_view id) {
        const ns::Value& path = layer(id)["paths"]["look0"];
        return path.isString() ? path.string() : std::string();
    }
    int assetWrites() const { return count(QXAssetsParameterID); }
    int toolWrites() const { return count(QXToolsParameterID); }

    // --- what the tests change, outside any action (as the self-test's driver does)
    void setPaths(ns::Dictionary paths) {
        QXAssetState state = QXReadAssets(this, ns::Time::zero());
        state.setPaths(ns::Value(std::move(paths)));
        QXWorkspaceDiagnosticHost::setCustomParameterValue(state.archive(), QXAssetsParameterID, ns::Time::zero());
    }
    void setColorManagement(const ns::Value& colorManagement) {
        QXAssetState state = QXReadAssets(this, ns::Time::zero());
        state.setColorManagement(colorManagement);
        QXWorkspaceDiagnosticHost::setCustomParameterValue(state.archive(), QXAssetsParameterID, ns::Time::zero());
    }
    void setParameter(std::string_view key, double value) { values[QXDescriptorForKey(key)->pid] = value; }
    void setDocument(const ns::Value& document) {
        QXToolDocument stored;
        stored.setDocument(document);
        QXWorkspaceDiagnosticHost::setCustomParameterValue(stored.archive(), QXToolsParameterID, ns::Time::zero());
    }
    // A new layer of the type after the anchor; its id.
    std::string insertLayer(std::string_view type, std::string_view anchor = "base:look") {
        ns::Value document = QXMutablePlist(QXReadTools(this, ns::Time::zero()).document());
        const ns::Value layer = QXInsertTool(document, type, anchor);
        setDocument(document);
        return layer["id"].string();
    }
    void resetCounters() {
        writes.clear();
        undoTitles.clear();
        undoStarts = undoEnds = 0;
        actionStarts = 0;
        writesOutsideUndo = 0;
        nodeCommitHadUndo = false;
    }

    int actionStarts = 0;
    int writesOutsideUndo = 0;
    bool refuseAssets = false;
    bool throwOnAssets = false;
    std::vector<std::string> undoTitles;
    std::map<fx::ParameterID, int> writes;

private:
    int count(fx::ParameterID pid) const {
        const auto it = writes.find(pid);
        return it == writes.end() ? 0 : it->second;
    }
};

// A manager that offers the host's parameters but no custom-parameter actions.
class NoActions : public fx::APIManager {
public:
    explicit NoActions(fx::APIManager* host) : m_host(host) {}
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        return name == fx::CustomParameterActionAPI_v4::kProtocolName ? nullptr : m_host->apiForProtocol(name);
    }

private:
    fx::APIManager* m_host;
};

}  // namespace qxtest
