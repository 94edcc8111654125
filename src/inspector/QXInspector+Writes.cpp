// SPDX-License-Identifier: Apache-2.0
// The inspector's writes: values from sliders, fields, checkboxes and pop-ups, row
// resets and switches, section switches, folding, section reset, reset-all, the CST
// switch of legacy projects and moving the output transform. Each is one
// QXParameterEdit: one host action at the host's current time, ending with the change
// notice, so every view refreshes from the host; a refused write therefore leaves the
// host's value shown.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "appkit/NSApplication.h"
#include "effect/QXManagedColor.h"
#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "inspector/QXFieldNumbers.h"
#include "inspector/QXInspector.h"
#include "inspector/QXLUTLoadRegistry.h"
#include "inspector/QXToolLayerController.h"
#include "inspector/QXToolMaskPanel.h"
#include "effect/QXNotifications.h"

namespace qx {

namespace {

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(word) != std::string::npos;
}

std::optional<QXInspectorToken> readToken(fx::APIManager* manager, const ns::Time& t) {
    auto* retrieval = manager->api<fx::ParameterRetrievalAPI_v6>();
    ns::Value stored;
    if (!retrieval || !retrieval->getCustomParameterValue(&stored, QXInspectorParameterID, t)) return std::nullopt;
    return QXInspectorToken::unarchive(stored);
}

// Voids the loads in flight, from any view, for the effect's own input LUT and look LUTs.
void resetLUTSlots(fx::APIManager* host, bool input, bool looks) {
    if (input) QXLUTLoadsResetSlots(host, "", {"input"});
    if (looks) QXLUTLoadsResetSlots(host, "", {"look0", "look1", "look2", "look3", "look4"});
}

}  // namespace

std::optional<double> QXInspectorParseTypedValue(const std::string& text) { return QXParseFieldNumber(text, true); }

void QXInspector::scalarChanged(ns::Control& sender) {
    if (m_refreshing) return;
    const auto it = m_controls.find(static_cast<std::uint32_t>(sender.tag()));
    if (it == m_controls.end() || !it->second.descriptor) return;
    const QXDescriptor& d = *it->second.descriptor;
    double v = 0;
    if (auto* popup = dynamic_cast<ns::PopUpButton*>(&sender)) {
        const std::int64_t index = popup->indexOfSelectedItem();
        if (!d.values.empty()) {
            if (index < 0 || index >= static_cast<std::int64_t>(d.values.size())) return;
            v = d.values[static_cast<std::size_t>(index)];
        } else {
            v = static_cast<double>(index);
        }
    } else if (auto* button = dynamic_cast<ns::Button*>(&sender)) {
        v = button->state() == ns::ControlStateValueOn ? 1 : 0;
    } else if (auto* field = dynamic_cast<ns::TextField*>(&sender)) {
        // Return, Tab or a click elsewhere ends every edit; a text left as shown holds
        // a rounded copy of the host's value, and writing it back would lose precision.
        if (field->stringValue() == it->second.fieldText) return;
        const std::optional<double> typed = QXInspectorParseTypedValue(field->stringValue());
        if (!typed) {
            ns::Beep();
            refresh();
            layoutNow();
            return;
        }
        v = QXStrengthUsesUnitRange(d) ? *typed / 100 : *typed;
    } else {
        v = sender.doubleValue();
        // A press on the knob, or a drag back to where it began, leaves the value the
        // host shows; writing it would add an undo step for nothing and cut a stored
        // value beyond the slider's range to the range.
        const ns::Slider* slider = it->second.slider.get();
        if (&sender == slider && !QXSliderValueMoved(v, it->second.sliderValue, slider->minValue(), slider->maxValue()))
            return;
    }
    if (!std::isfinite(v)) return;
    v = std::clamp(v, d.min, d.max);
    QXParameterEdit edit(m_manager, this, hostManager());
    if (!edit.isOpen()) return;
    const ns::Time t = edit.time();
    auto* setting = m_manager->api<fx::ParameterSettingAPI_v6>();
    edit.write(d.key, v);
    const bool cm = edit.configuresColorManagement();
    if (cm || d.key == "blackWhiteMix") {
        const std::optional<QXInspectorToken> token = readToken(m_manager, t);
        if (setting && cm) {
            edit.writeCompanions();
        } else if (setting && token && token->schema() <= 1) {
            // The marker is read as the mix is written; one the host does not give is
            // left alone.
            QXWriteLegacyMonochromeMarker(edit, edit.hostValue("cmConfigured"), QXUnreadMarker::Configured);
        }
        if (setting && token && token->schema() <= 1) {
            QXInspectorToken migrated = *token;
            migrated.setSchema(QXInspectorToken::kCurrentSchema);
            setting->setCustomParameterValue(migrated.archive(), QXInspectorParameterID, t);
        }
    }
    QXPrimaryControlChanged(m_manager, t, d.key);
    edit.noticeChange();
}

void QXInspector::resetScalar(ns::Control& sender) {
    const auto it = m_controls.find(static_cast<std::uint32_t>(sender.tag()));
    if (it == m_controls.end() || !it->second.descriptor || !actionAPI()) return;
    const QXDescriptor& d = *it->second.descriptor;
    QXParameterEdit edit(m_manager, this, hostManager());
    if (m_manager->api<fx::ParameterSettingAPI_v6>()) {
        edit.write(d.key, d.defaultValue);
        if (edit.configuresColorManagement()) edit.writeCompanions();
    }
    QXPrimaryControlChanged(m_manager, edit.time(), d.key);
    edit.noticeChange();
}

void QXInspector::itemEnabled(ns::Control& sender) {
    const auto it = m_controls.find(static_cast<std::uint32_t>(sender.tag()));
    if (it == m_controls.end() || !it->second.descriptor || !it->second.descriptor->enabled || !actionAPI()) return;
    const auto* button = dynamic_cast<ns::Button*>(&sender);
    const bool on = button && button->state() == ns::ControlStateValueOn;
    QXParameterEdit edit(m_manager, this, hostManager());
    if (m_manager->api<fx::ParameterSettingAPI_v6>()) edit.writeParameter(*it->second.descriptor->enabled, on ? 1 : 0);
    edit.noticeChange();
}

void QXInspector::groupEnabled(ns::Control& sender) {
    const auto* button = dynamic_cast<ns::Button*>(&sender);
    if (sender.tag() < 0) return;
    setSectionEnabled(button && button->state() == ns::ControlStateValueOn, static_cast<std::size_t>(sender.tag()));
}

void QXInspector::setSectionEnabled(bool on, std::size_t index) {
    if (index >= m_cards.size() || !m_cards[index].section.enabled || !actionAPI()) return;
    const QXPresentationSection& s = m_cards[index].section;
    QXParameterEdit edit(m_manager, this, hostManager());
    if (m_manager->api<fx::ParameterSettingAPI_v6>()) {
        const double value = on ? 1 : 0;
        edit.writeParameter(*s.enabled, value);
        if (s.extraEnabled) edit.writeParameter(*s.extraEnabled, value);
        // Inside the unified colour state the primary switch is this layer's grade
        // only; the project's colour management stays as it is.
        if (!(s.key == "primary" && m_unified))
            for (std::uint32_t pid : s.enableParameters) edit.writeParameter(pid, value);
    }
    edit.noticeChange();
}

void QXInspector::toggleSection(ns::Control& sender) {
    if (sender.tag() < 0 || static_cast<std::size_t>(sender.tag()) >= m_cards.size()) return;
    const QXInspectorCard& card = m_cards[static_cast<std::size_t>(sender.tag())];
    if (!m_workspaceEditor) {
        std::string node = "base:" + card.section.key;
        if (auto* tool = dynamic_cast<QXToolManager*>(m_manager)) node = tool->nodeID();
        ns::NotificationCenter::defaultCenter().post(
            QXWorkspaceToolSelection, hostManager(),
            ns::Value(ns::Dictionary{{"node", ns::Value(node)}, {"source", ns::Value("inspector")}}));
    }
    QXParameterEdit edit(m_manager, this, hostManager());
    if (!edit.isOpen()) return;
    QXInspectorToken token = readToken(m_manager, edit.time()).value_or(QXInspectorToken());
    ns::Dictionary folds = token.folds().mutableDictionary();
    folds[card.section.key] = ns::Value(!card.collapsed);
    token.setFolds(ns::Value(std::move(folds)));
    if (auto* setting = m_manager->api<fx::ParameterSettingAPI_v6>())
        setting->setCustomParameterValue(token.archive(), QXInspectorParameterID, edit.time());
    edit.noticeChange();
}

void QXInspector::useCST() {
    QXParameterEdit edit(m_manager, this, hostManager());
    if (!edit.isOpen()) return;
    edit.writeCompanions();
    edit.noticeChange();
}

std::string QXInspector::nodeForCard(const QXInspectorCard& card) const {
    if (auto* tool = dynamic_cast<::QXToolManager*>(m_manager)) return tool->nodeID();
    return "base:" + card.section.key;
}

void QXInspector::repeatTool(std::int64_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= m_cards.size()) return;
    const QXInspectorCard& card = m_cards[static_cast<std::size_t>(index)];
    m_layers->repeatTool(card.section.key, nodeForCard(card));
}

void QXInspector::addModule(const std::string& type) {
    if (m_embedded || m_workspaceEditor) return;
    m_layers->addModule(type);
}

void QXInspector::removeTool(std::int64_t index) {
    if (m_embedded) index = 0;
    if (index < 0 || static_cast<std::size_t>(index) >= m_cards.size()) return;
    const QXInspectorCard& card = m_cards[static_cast<std::size_t>(index)];
    // A LUT still loading for what goes would land in it: hidden from every render, kept
    // in the project, and brought back with the removal's undo though never seen. So
    // the loads of its slots end as a reset ends them, whichever view started them.
    m_assetRows->cancelAssetLoads();
    m_assetRows->closeBrowser();
    if (auto* tool = dynamic_cast<::QXToolManager*>(m_manager))
        QXLUTLoadsResetNode(tool->host(), tool->nodeID());
    else
        resetLUTSlots(m_manager, card.section.key == "primary", card.section.key == "look");
    m_layers->removeTool(nodeForCard(card));
}

void QXInspector::toolMask(std::int64_t index, ns::View& anchor) {
    if (index < 0 || static_cast<std::size_t>(index) >= m_cards.size()) return;
    QXInspectorCard& card = m_cards[static_cast<std::size_t>(index)];
    m_layers->toolMask(nodeForCard(card));
    if (card.maskPanel) card.maskPanel->addMenu(anchor);
}

void QXInspector::revealViewerTool(const ns::Value& userInfo) {
    m_layers->revealViewerTool(userInfo);
    refresh();
    setNeedsLayout(true);
}

void QXInspector::resetSection(std::int64_t index) {
    // A LUT picked just before the reset would otherwise land after it, in a layer
    // editor as in the base inspector.
    m_assetRows->cancelAssetLoads();
    if (auto* tool = dynamic_cast<::QXToolManager*>(m_manager)) {
        // So does one picked for the layer in any other view (the workspace's LUT page,
        // the layer's editor in the other window).
        QXLUTLoadsResetNode(tool->host(), tool->nodeID());
        m_layers->resetRepeatedTool(tool->nodeID());
        return;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= m_cards.size() || !actionAPI()) return;
    const QXPresentationSection& s = m_cards[static_cast<std::size_t>(index)].section;
    // The slots this reset clears, whichever view picked a LUT for them.
    const bool input = containsIgnoringCase(s.key, "input");
    const bool look = containsIgnoringCase(s.key, "look");
    resetLUTSlots(m_manager, input || s.key == "primary", look);
    // A reset writes defaults and sets the transform's marker itself: none of its
    // values asks for the colour-management companions.
    constexpr QXCompanions kOwn = QXCompanions::None;
    QXParameterEdit edit(m_manager, this, hostManager());
    const ns::Time t = edit.time();
    auto* setting = m_manager->api<fx::ParameterSettingAPI_v6>();
    if (setting) {
        for (const QXPresentationRow& row : s.rows) {
            if (!row.descriptor) continue;
            edit.writeParameter(row.descriptor->pid, row.descriptor->defaultValue, kOwn);
            if (row.descriptor->enabled) edit.writeParameter(*row.descriptor->enabled, 1, kOwn);
        }
        if (s.enabled) edit.writeParameter(*s.enabled, s.defaultEnabled, kOwn);
        if (s.key == "input" || s.key == "primary" || s.key == "output") edit.write("cmConfigured", 1, kOwn);
        if (s.key == "blackwhite") {
            if (std::optional<QXInspectorToken> token = readToken(m_manager, t); token && token->schema() <= 1) {
                QXInspectorToken migrated = *token;
                migrated.setSchema(QXInspectorToken::kCurrentSchema);
                setting->setCustomParameterValue(migrated.archive(), QXInspectorParameterID, t);
                edit.write("cmConfigured", -1, kOwn);
            }
        }
        if (s.extraEnabled) edit.writeParameter(*s.extraEnabled, s.defaultEnabled, kOwn);
        if (s.key == "primary") {
            for (const QXDescriptor& d : QXDescriptors())
                if (d.key.starts_with("cm")) edit.writeParameter(d.pid, d.defaultValue, kOwn);
            edit.write("cmConfigured", 1, kOwn);
            for (std::uint32_t pid : s.enableParameters) edit.writeParameter(pid, 1, kOwn);
            edit.write("inputProfile", 0, kOwn);
            QXAssetState assets = QXReadAssets(m_manager, t);
            ns::Dictionary paths = assets.paths().mutableDictionary();
            paths.erase("input");
            assets.setPaths(ns::Value(std::move(paths)));
            QXWriteAssets(m_manager, assets, t);
            QXPrimaryControlChanged(m_manager, t, "cmworkingTransfer");
        }
        if (s.key == "spider") {
            QXAssetState assets = QXReadAssets(m_manager, t);
            const SpiderMesh current = QXSpiderMesh(assets.spiderMesh());
            assets.setSpiderMesh(ns::Value::data(meshData(neutralMesh(current.hues, current.rings + 1))));
            QXWriteAssets(m_manager, assets, t);
        }
        if (input || look) {
            QXAssetState assets = QXReadAssets(m_manager, t);
            ns::Dictionary paths =
                assets.paths().isDictionary() ? assets.paths().mutableDictionary() : ns::Dictionary{};
            if (input) paths.erase("input");
            if (look)
                for (int n = 0; n <= 4; ++n) paths.erase("look" + std::to_string(n));
            assets.setPaths(ns::Value(std::move(paths)));
            QXWriteAssets(m_manager, assets, t);
        }
    }
    edit.noticeChange();
}

void QXInspector::resetAll() {
    m_assetRows->cancelAssetLoads();
    // Every slot of the effect and of its layers, whichever view's load it was.
    QXLUTLoadsResetHost(hostManager());
    if (!actionAPI()) return;
    QXParameterEdit edit(m_manager, this, "还原全部模块与参数", hostManager());
    const ns::Time t = edit.time();
    std::vector<const QXDescriptor*> descriptors;
    for (const QXDescriptor& d : QXDescriptors()) descriptors.push_back(&d);
    qx::Error error;
    const bool ok = QXResetToolParameters(m_manager, descriptors, t, &error);
    if (ok) {
        edit.noticeChange();
        QXAssetState fresh;
        fresh.setPaths(ns::Value(ns::Dictionary{}));
        fresh.setSpiderLinked(true);
        QXWriteAssets(m_manager, fresh, t);
        const ns::Value starter = QXReadTools(m_manager, t).document()["starterTool"];
        const std::string s = starter.isString() ? starter.string() : std::string();
        QXWriteTools(m_manager, QXInitialToolDocument(s), t);
        QXInspectorToken token;
        if (!s.empty()) {
            const std::string k = s == "cst" ? "primary" : s;
            token.setFolds(ns::Value(ns::Dictionary{{k, ns::Value(false)}, {"visible:" + k, ns::Value(true)}}));
        }
        if (auto* setting = m_manager->api<fx::ParameterSettingAPI_v6>())
            setting->setCustomParameterValue(token.archive(), QXInspectorParameterID, t);
        for (QXInspectorCard& card : m_cards) card.collapsed = true;
    } else {
        const std::string message =
            error.localizedDescription.empty() ? "未能完整还原参数。" : error.localizedDescription;
        std::weak_ptr<ns::View> weak = weak_from_this();
        ns::mainQueue().async([weak, message]() {
            if (auto view = weak.lock()) static_cast<QXInspector*>(view.get())->showError(message);
        });
    }
}

void QXInspector::moveOutput(ns::Control& sender) {
    if (!actionAPI()) return;
    QXParameterEdit edit(m_manager, this, hostManager());
    const ns::Time t = edit.time();
    ns::Value document = QXMutablePlist(QXReadTools(m_manager, t).document());
    std::vector<std::string> order;
    for (const std::string& id : QXUnifiedRenderOrder(document)) {
        if (id == "output" || m_stackViews.count(id)) {
            order.push_back(id);
        } else if (id.starts_with("base:")) {
            const QXInspectorCard* card = cardForKey(id.substr(5));
            if (card && !card->removed) order.push_back(id);
        }
    }
    const auto p = std::find(order.begin(), order.end(), std::string("output"));
    if (p != order.end()) {
        const auto pi = static_cast<std::int64_t>(p - order.begin());
        const std::int64_t q = pi + sender.tag();
        if (q > 0 && q < static_cast<std::int64_t>(order.size())) {
            std::swap(order[static_cast<std::size_t>(pi)], order[static_cast<std::size_t>(q)]);
            ns::Dictionary edited = document.mutableDictionary();
            edited["outputAfter"] = ns::Value(q == static_cast<std::int64_t>(order.size()) - 1
                                                  ? std::string("tail")
                                                  : order[static_cast<std::size_t>(q - 1)]);
            if (edit.scope().beginGroup(m_manager->api<fx::UndoAPI>(), "移动输出转换层")) {
                QXWriteTools(m_manager, ns::Value(std::move(edited)), t);
                edit.scope().endGroup();
                edit.noticeChange();
            }
        }
    }
}

void QXInspector::writeGraphicValues(const QXGraphicValues& values) { m_writer.writeGraphicValues(values); }
void QXInspector::graphicGesture(bool begin, const std::string& title) { m_writer.graphicGesture(begin, title); }
void QXInspector::writeSpiderMesh(const ns::Bytes& mesh, bool linked) { m_writer.writeSpiderMesh(mesh, linked); }

}  // namespace qx
