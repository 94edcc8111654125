// SPDX-License-Identifier: Apache-2.0
// Parameter creation, reading into the uniform record with migration, and the asset
// state's reads and writes.
#include "effect/QXParameters.h"

#include <cmath>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "fxplug/FxParameterAPI.h"

namespace {

// Catalogue sliders are hidden from the host's own list (the custom view shows
// them), and not animatable where the descriptor says so.
fx::ParameterFlags sliderFlags(const QXDescriptor& d) {
    return fx::kParameterFlagHidden | (d.notAnimatable ? fx::kParameterFlagNotAnimatable : 0);
}

}  // namespace

bool QXCreateParameters(fx::APIManager* manager, qx::Error* error) {
    auto* creation = manager ? manager->api<fx::ParameterCreationAPI_v5>() : nullptr;
    bool ok = false;
    if (creation) {
        ok = creation->addCustomParameter("Quilo调色", QXInspectorParameterID, QXInspectorToken().archive(),
                                          QXInspectorParameterFlags);
        for (const QXDescriptor& d : QXDescriptors()) {
            const double def = d.hostDefault.value_or(d.defaultValue);
            ok = creation->addFloatSlider(d.title, d.pid, def, d.min, d.max, d.min, d.max, d.step, sliderFlags(d)) && ok;
        }
        ok = creation->addCustomParameter("LUT 文件", QXAssetsParameterID, QXAssetState().archive(),
                                          QXAssetsParameterFlags) && ok;
        ok = creation->addCustomParameter("工具与蒙版", QXToolsParameterID, QXToolDocument().archive(),
                                          QXToolsParameterFlags) && ok;
        ok = creation->addStringParameter("蒙版画布会话", QXCanvasSessionParameterID, std::string(),
                                          QXCanvasSessionParameterFlags) && ok;
    }
    if (!ok && error) *error = fx::makeError(fx::kFxErrorParameterCreationFailed, "无法创建Quilo调色参数");
    return ok;
}

void QXReadUniforms(fx::APIManager* manager, const ns::Time& time, QXUniforms* record) {
    if (!record) return;
    QXDefaultUniforms(record);
    auto* retrieval = manager ? manager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    if (!retrieval) return;

    for (const QXDescriptor& d : QXDescriptors()) {
        if (!d.hasSlot()) continue;
        double value = 0;
        if (!retrieval->getFloatValue(&value, d.pid, time) || !std::isfinite(value)) continue;
        QXSetUniformFloat(record, static_cast<std::size_t>(d.offset), static_cast<float>(QXAdmittedValue(d, value)));
    }

    // Projects saved before colour management was configurable carry a token of
    // schema 1 or less: their colour-management rows were never set up (-1 keeps the
    // old fixed flow) and their black-and-white mix was always fully applied.
    ns::Value archive;
    if (!retrieval->getCustomParameterValue(&archive, QXInspectorParameterID, time)) return;
    const std::optional<QXInspectorToken> token = QXInspectorToken::unarchive(archive);
    if (!token || token->schema() > 1) return;
    if (record->cm.configured < 0.5f) record->cm.configured = -1;
    record->cm.blackWhiteMix = 1;
}

QXAssetState QXReadAssets(fx::APIManager* manager, const ns::Time& time) {
    auto* retrieval = manager ? manager->api<fx::ParameterRetrievalAPI_v6>() : nullptr;
    ns::Value archive;
    if (!retrieval || !retrieval->getCustomParameterValue(&archive, QXAssetsParameterID, time)) return QXAssetState();
    return QXAssetState::unarchive(archive).value_or(QXAssetState());
}

bool QXWriteAssets(fx::APIManager* manager, const QXAssetState& state, const ns::Time& time) {
    auto* setting = manager ? manager->api<fx::ParameterSettingAPI_v6>() : nullptr;
    return setting && setting->setCustomParameterValue(state.archive(), QXAssetsParameterID, time);
}
