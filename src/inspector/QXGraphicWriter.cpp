// SPDX-License-Identifier: Apache-2.0
// The graphic editors' writes to the host: values, drag gestures, spider meshes.
#include "inspector/QXGraphicWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "fxplug/FxParameterAPI.h"

namespace qx {

double QXGraphicShownValue(std::string_view key, double value) {
    const QXDescriptor* descriptor = QXDescriptorForKey(key);
    if (!descriptor) return std::isfinite(value) ? value : 0.0;
    // Finiteness is tested before the clamp because NaN compares false with both bounds and would
    // pass through std::clamp, while an infinity would end on a bound instead of the default.
    if (!std::isfinite(value)) return descriptor->defaultValue;
    return std::clamp(value, descriptor->min, descriptor->max);
}

void QXGraphicWriter::graphicGesture(bool begin, const std::string& title) {
    // A begin while the group is open and an end while none is open both stop here, so gestures
    // never nest and the snapshot below is not retaken in mid-drag.
    if (!m_manager || begin == m_undo.isOpen()) return;
    QXParameterEdit edit(m_manager, this, m_changedObject);
    if (!edit.isOpen()) return;
    // A drag that stopped writing left its editor showing values the host does not
    // hold; the change notice at its end brings every view back to the host's.
    if (!begin && m_cancelled) edit.noticeChange();
    if (begin) {
        m_time = edit.time();
        m_cancelled = false;
        m_expected.clear();
        if (auto* retrieval = m_manager->api<fx::ParameterRetrievalAPI_v6>()) {
            for (const QXDescriptor& d : QXDescriptors()) {
                double v = 0;
                // The snapshot is what writeGraphicValues hands to writeDragged for comparison; a
                // parameter that cannot be read or is not finite gets no entry in it.
                if (retrieval->getFloatValue(&v, d.pid, m_time) && std::isfinite(v)) m_expected[d.key] = v;
            }
        }
        m_undo.begin(m_manager->api<fx::UndoAPI>(), title.empty() ? "调整颜色" : title);
    } else {
        m_undo.end();
        m_cancelled = false;
        m_expected.clear();
    }
}

void QXGraphicWriter::writeGraphicValues(const QXGraphicValues& values) {
    if (!m_manager) return;
    QXParameterEdit edit(m_manager, this, m_changedObject);
    if (!edit.isOpen()) return;
    if (m_undo.isOpen()) {
        // The tests run left to right, so a cancelled drag or a changed action time never reaches
        // writeDragged. Once set, m_cancelled turns away the remaining writes of the drag until
        // graphicGesture clears it.
        if (m_cancelled || !(edit.time() == m_time) || edit.writeDragged(values, m_expected) == QXEditWrite::Stale) {
            m_cancelled = true;
            return;
        }
    } else {
        for (const auto& [key, value] : values) edit.write(key, value);
    }
    edit.noticeChange();
}

void QXGraphicWriter::writeSpiderMesh(const ns::Bytes& mesh, bool linked) {
    if (!mesh.empty()) {
        // The size must match before the copy, which fills exactly one record. An empty mesh skips
        // both checks, since it clears the stored one.
        if (mesh.size() != kSpiderMeshSize) return;
        SpiderMesh record;
        std::memcpy(&record, mesh.data(), kSpiderMeshSize);
        if (!validMesh(record)) return;
    }
    if (!m_manager) return;
    QXParameterEdit edit(m_manager, this, m_changedObject);
    if (!edit.isOpen()) return;
    // The whole asset state is read, two of its entries are replaced and it is written back, all
    // at the time of the same edit.
    QXAssetState state = QXReadAssets(m_manager, edit.time());
    state.setSpiderMesh(ns::Value::data(mesh));
    state.setSpiderLinked(linked);
    QXWriteAssets(m_manager, state, edit.time());
    edit.noticeChange();
}

}  // namespace qx
