// SPDX-License-Identifier: Apache-2.0
// The graphic editors' writes to the host: values, drag gestures, spider meshes.
#include "inspector/QXGraphicWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/QXHostAction.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxParameterAPI.h"

namespace qx {

double QXGraphicShownValue(std::string_view key, double value) {
    const QXDescriptor* descriptor = QXDescriptorForKey(key);
    if (!descriptor) return std::isfinite(value) ? value : 0.0;
    if (!std::isfinite(value)) return descriptor->defaultValue;
    return std::clamp(value, descriptor->min, descriptor->max);
}

void QXGraphicWriter::postChanged() { ns::NotificationCenter::defaultCenter().post(QXModelChanged, m_changedObject); }

void QXGraphicWriter::graphicGesture(bool begin, const std::string& title) {
    if (!m_manager || begin == m_undo.isOpen()) return;
    auto* action = m_manager->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return;
    // A drag that stopped writing left its editor showing values the host does not
    // hold; the change notice at its end brings every view back to the host's.
    const bool refresh = !begin && m_cancelled;
    {
        QXHostActionScope scope(action, this);
        auto* undo = m_manager->api<fx::UndoAPI>();
        if (begin) {
            m_time = action->currentTime();
            m_cancelled = false;
            m_expected.clear();
            if (auto* retrieval = m_manager->api<fx::ParameterRetrievalAPI_v6>()) {
                for (const QXDescriptor& d : QXDescriptors()) {
                    double v = 0;
                    if (retrieval->getFloatValue(&v, d.pid, m_time) && std::isfinite(v)) m_expected[d.key] = v;
                }
            }
            m_undo.begin(undo, title.empty() ? "调整颜色" : title);
        } else {
            m_undo.end();
            m_cancelled = false;
            m_expected.clear();
        }
    }
    if (refresh) postChanged();
}

void QXGraphicWriter::writeGraphicValues(const QXGraphicValues& values) {
    if (!m_manager) return;
    auto* action = m_manager->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return;
    {
        QXHostActionScope scope(action, this);
        const ns::Time t = action->currentTime();
        auto* retrieval = m_manager->api<fx::ParameterRetrievalAPI_v6>();
        if (m_undo.isOpen()) {
            if (m_cancelled || !(t == m_time)) {
                m_cancelled = true;
                return;
            }
            for (const auto& [key, value] : values) {
                const QXDescriptor* d = QXDescriptorForKey(key);
                const auto expected = m_expected.find(key);
                if (!d || expected == m_expected.end()) continue;
                double host = 0;
                const bool same = retrieval && retrieval->getFloatValue(&host, d->pid, t) && std::isfinite(host) &&
                                  std::fabs(host - expected->second) <= std::max(std::fabs(host), 1.0) * 0.000001;
                if (!same) {
                    m_cancelled = true;
                    return;
                }
            }
        }
        auto* setting = m_manager->api<fx::ParameterSettingAPI_v6>();
        bool colourManagement = false;
        for (const auto& [key, value] : values) {
            const QXDescriptor* d = QXDescriptorForKey(key);
            if (!d || !std::isfinite(value)) continue;
            if (setting) setting->setFloatValue(std::clamp(value, d->min, d->max), d->pid, t);
            colourManagement = colourManagement || QXConfiguresColorManagement(key);
        }
        if (m_undo.isOpen())
            for (const auto& [key, value] : values) m_expected[key] = value;
        if (colourManagement) QXWriteColorManagementCompanions(setting, t);
    }
    postChanged();
}

void QXGraphicWriter::writeSpiderMesh(const ns::Bytes& mesh, bool linked) {
    if (!mesh.empty()) {
        if (mesh.size() != kSpiderMeshSize) return;
        SpiderMesh record;
        std::memcpy(&record, mesh.data(), kSpiderMeshSize);
        if (!validMesh(record)) return;
    }
    if (!m_manager) return;
    auto* action = m_manager->api<fx::CustomParameterActionAPI_v4>();
    if (!action) return;
    {
        QXHostActionScope scope(action, this);
        const ns::Time t = action->currentTime();
        QXAssetState state = QXReadAssets(m_manager, t);
        state.setSpiderMesh(ns::Value::data(mesh));
        state.setSpiderLinked(linked);
        QXWriteAssets(m_manager, state, t);
    }
    postChanged();
}

}  // namespace qx
