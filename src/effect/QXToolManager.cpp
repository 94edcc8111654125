// SPDX-License-Identifier: Apache-2.0
// The tool layer manager: host parameter interfaces for one tool layer, with the
// writes of one host action collected and written once.
#include "effect/QXToolManager.h"

#include <cmath>

#include "effect/QXModel.h"
#include "effect/QXToolState+Private.h"
#include "effect/QXToolState.h"
#include "foundation/NSLog.h"

using qx::tools::withValue;

namespace {

const QXDescriptor* descriptorForPID(fx::ParameterID pid) { return QXDescriptorForPID(pid); }

// The follow bit of the colour-space slot a key sets: 1 input, 2 working, 4 output.
std::int64_t followBit(std::string_view key) {
    if (!key.ends_with("Transfer") && !key.ends_with("Gamut")) return 0;
    if (key.starts_with("cminput")) return 1;
    if (key.starts_with("cmworking")) return 2;
    if (key.starts_with("cmoutput")) return 4;
    return 0;
}

}  // namespace

QXToolManager::QXToolManager(fx::APIManager* host, const ns::Value& layer)
    : m_host(host),
      m_nodeID(layer["id"].isString() ? layer["id"].string() : std::string()),
      m_type(layer["type"].isString() ? layer["type"].string() : std::string()) {}

fx::HostAPI* QXToolManager::apiForProtocol(std::string_view protocolName) {
    if (protocolName == fx::ParameterRetrievalAPI_v6::kProtocolName ||
        protocolName == fx::ParameterSettingAPI_v6::kProtocolName ||
        protocolName == fx::CustomParameterActionAPI_v4::kProtocolName)
        return static_cast<fx::ParameterRetrievalAPI_v6*>(this);
    return m_host ? m_host->apiForProtocol(protocolName) : nullptr;
}

void QXToolManager::startAction(const void* initiator) {
    if (m_depth++ > 0) return;
    m_readUniformsValid = false;
    auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (action) action->startAction(initiator);
    m_time = action ? action->currentTime() : ns::Time::zero();
    m_pending = QXMutablePlist(QXReadTools(m_host, m_time).document());
}

void QXToolManager::endAction(const void* initiator) {
    if (m_depth < 1) return;
    if (--m_depth > 0) return;
    if (!(m_pending == QXReadTools(m_host, m_time).document()) && !QXWriteTools(m_host, m_pending, m_time))
        ns::logEvent("quilo_tool_save_rejected kind=document");
    if (m_token) {
        auto* setting = m_host ? m_host->api<fx::ParameterSettingAPI_v6>() : nullptr;
        if (!setting || !setting->setCustomParameterValue(m_token->archive(), QXInspectorParameterID, m_time))
            ns::logEvent("quilo_tool_save_rejected kind=inspector");
    }
    m_token.reset();
    if (auto* action = m_host ? m_host->api<fx::CustomParameterActionAPI_v4>() : nullptr) action->endAction(initiator);
}

ns::Value QXToolManager::node() {
    if (m_depth > 0) return QXToolWithID(m_pending, m_nodeID);
    return QXToolWithID(QXReadTools(m_host, m_time).document(), m_nodeID);
}

void QXToolManager::storeNode(const ns::Value& layer) {
    ns::Array layers = m_pending["layers"].mutableArray();
    for (ns::Value& l : layers)
        if (l["id"].isString() && l["id"].string() == m_nodeID) l = layer;
    m_pending = withValue(m_pending, "layers", ns::Value(std::move(layers)));
}

bool QXToolManager::getFloatValue(double* value, fx::ParameterID parameterID, const ns::Time&) {
    if (m_depth < 1 || !m_readUniformsValid) {
        const ns::Value layer = node();
        m_readUniforms = QXToolUniforms(layer.isNil() ? ns::Value(ns::Dictionary{{"type", ns::Value(m_type)}}) : layer);
        m_readUniformsValid = m_depth > 0;
    }
    const QXDescriptor* d = descriptorForPID(parameterID);
    if (!d) return false;
    if (!value) return true;
    *value = d->hasSlot() ? static_cast<double>(QXUniformFloat(m_readUniforms, static_cast<std::size_t>(d->offset)))
                          : d->defaultValue;
    return true;
}

bool QXToolManager::setFloatValue(double value, fx::ParameterID parameterID, const ns::Time&) {
    if (!std::isfinite(value) || m_depth < 1) return false;
    ns::Value layer = node();
    const QXDescriptor* d = descriptorForPID(parameterID);
    if (layer.isNil() || !d) return false;
    if (layer.contains("primaryFollow")) {
        // An explicit choice stops that slot from following the project's working space.
        if (const std::int64_t bit = followBit(d->key))
            layer = withValue(layer, "primaryFollow", ns::Value(layer["primaryFollow"].integerValue() & ~bit));
    }
    // Limited as a write of the base parameter is: one out-of-range value must not
    // make the action's document invalid and lose every other write of the action.
    layer = withValue(layer, "values", withValue(layer["values"], d->key, ns::Value(QXAdmittedValue(*d, value))));
    storeNode(layer);
    m_readUniformsValid = false;
    return true;
}

QXInspectorToken QXToolManager::hostToken(const ns::Time& time) {
    auto* retrieval = m_host ? m_host->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    ns::Value archive;
    if (retrieval && retrieval->getCustomParameterValue(&archive, QXInspectorParameterID, time))
        if (std::optional<QXInspectorToken> token = QXInspectorToken::unarchive(archive)) return *token;
    return QXInspectorToken();
}

bool QXToolManager::getCustomParameterValue(ns::Value* value, fx::ParameterID parameterID, const ns::Time& time) {
    if (parameterID == QXInspectorParameterID) {
        const QXInspectorToken source = m_token ? *m_token : hostToken(time);
        const std::string prefix = m_nodeID + ":";
        ns::Dictionary folds;
        for (const auto& [key, fold] : source.folds().dictionary())
            if (key.starts_with(prefix)) folds[key.substr(prefix.size())] = fold;
        QXInspectorToken token;
        token.setFolds(ns::Value(std::move(folds)));
        if (value) *value = token.archive();
        return true;
    }
    if (parameterID == QXAssetsParameterID) {
        const ns::Value layer = node();
        QXAssetState state;
        state.setPaths(layer["paths"].isDictionary() ? layer["paths"] : ns::Value(ns::Dictionary{}));
        state.setSpiderMesh(layer["spider"]);
        state.setSpiderLinked(layer["spiderLinked"].boolValue());
        if (value) *value = state.archive();
        return true;
    }
    return false;
}

bool QXToolManager::setCustomParameterValue(const ns::Value& value, fx::ParameterID parameterID, const ns::Time& time) {
    if (m_depth < 1) return false;
    ns::Value layer = node();
    if (layer.isNil()) return false;
    if (parameterID == QXInspectorParameterID) {
        const std::optional<QXInspectorToken> given = QXInspectorToken::unarchive(value);
        if (!given) return false;
        QXInspectorToken token = hostToken(time);
        ns::Dictionary folds = token.folds().mutableDictionary();
        for (const auto& [key, fold] : given->folds().dictionary()) folds[m_nodeID + ":" + key] = fold;
        token.setFolds(ns::Value(std::move(folds)));
        m_token = std::move(token);
        return true;
    }
    if (parameterID == QXAssetsParameterID) {
        const std::optional<QXAssetState> state = QXAssetState::unarchive(value);
        if (!state) return false;
        layer = withValue(layer, "paths", state->paths());
        const ns::Value& mesh = state->spiderMesh();
        layer = withValue(layer, "spider", mesh.count() > 0 ? mesh : ns::Value());
        layer = withValue(layer, "spiderLinked", ns::Value(state->spiderLinked()));
        storeNode(layer);
        m_readUniformsValid = false;
        return true;
    }
    return false;
}

bool QXToolManager::getStringParameterValue(std::string*, fx::ParameterID) { return false; }

bool QXToolManager::setStringParameterValue(const std::string&, fx::ParameterID) { return false; }
