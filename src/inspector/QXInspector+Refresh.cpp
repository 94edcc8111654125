// SPDX-License-Identifier: Apache-2.0
// The inspector's refresh: one host action at the host's current time, every value,
// the asset state, the tool document and the inspector token read, and every control,
// card header and switch set from them, then what each section's card shows beyond its
// rows by the refresher the section table names. Writes from controls are ignored
// meanwhile, so setting a control here never writes back.
#include <cmath>
#include <cstdio>

#include "appkit/NSImage.h"
#include "effect/QXHostEdit.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "inspector/QXColorWheel.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXFieldNumbers.h"
#include "inspector/QXInspector.h"
#include "inspector/QXPrimaryBalanceWheel.h"
#include "inspector/QXSpiderPanel.h"
#include "inspector/QXToolLayerController.h"
#include "inspector/QXToolMaskPanel.h"
#include "renderer/QXRendererViews.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace qx {

namespace {

void setEye(ns::Button& button, bool on, const char* onText, const char* offText) {
    button.setState(on ? ns::ControlStateValueOn : ns::ControlStateValueOff);
    button.setImage(ns::Image::imageWithSystemSymbolName(on ? "eye" : "eye.slash", on ? onText : offText));
}

// The values a graphic editor of one kind shows (the editors of a card are of its kind).
template <class Editor>
void showGraphicValues(const std::vector<ns::View*>& graphics, const QXGraphicValues& values) {
    for (ns::View* g : graphics)
        if (auto* editor = dynamic_cast<Editor*>(g)) editor->setValues(values);
}

}  // namespace

// The text a number field shows for a value.
std::string QXInspectorFieldText(const QXDescriptor& d, double v) {
    if (d.key.ends_with("Strength")) return QXFieldNumberText("%.0f%%", QXStrengthUsesUnitRange(d) ? v * 100 : v);
    if (d.step > 0 && d.step < 0.1) return QXFieldNumberText("%.2f", v);
    if (d.step >= 0.1 && d.step < 1) return QXFieldNumberText("%.1f", v);
    return QXFieldNumberText("%.0f", v);
}

void QXInspector::refresh() {
    if (m_refreshing || !m_manager) return;
    fx::CustomParameterActionAPI_v4* action = actionAPI();
    if (!action) return;
    m_refreshing = true;
    ++m_refreshCount;
    const std::uint64_t span = QXBetaSpanBegin("inspector_refresh");
    QXHostEdit scope(action, this);
    const ns::Time t = action->currentTime();
    auto* retrieval = m_manager->api<fx::ParameterRetrievalAPI_v6>();
    const std::function<double(std::uint32_t, double)> read = [&](std::uint32_t pid, double fallback) {
        double v = fallback;
        if (retrieval && retrieval->getFloatValue(&v, pid, t)) return v;
        return fallback;
    };

    const QXAssetState assets = QXReadAssets(m_manager, t);
    fx::APIManager* host = hostManager();
    const ns::Value cm = m_embedded ? QXReadAssets(host, t).colorManagement() : assets.colorManagement();
    const ns::Value document = QXReadTools(host, t).document();
    std::optional<QXInspectorToken> token;
    if (ns::Value stored; retrieval && retrieval->getCustomParameterValue(&stored, QXInspectorParameterID, t))
        token = QXInspectorToken::unarchive(stored);
    m_unified = QXUnifiedColorState(cm);

    if (!m_embedded && !m_workspaceEditor) {
        m_renderOrder = QXUnifiedRenderOrder(document);
        moveOutputRows();
    }
    markRemovedCards(document);
    const QXGraphicValues values = refreshParameterRows(read);
    const bool foldsChanged = refreshCardHeaders(read, token);
    refreshCardMasks(document, t);
    refreshColorState(cm, assets, read, token);
    const RefreshInputs inputs{values, assets, read};
    for (QXInspectorCard& card : m_cards)
        if (const SectionHandlers* handlers = sectionHandlers(card.section.key); handlers && handlers->refresh)
            (this->*handlers->refresh)(card, inputs);

    setNeedsLayout(true);
    scope.end();
    if (m_recentBrowser) m_recentBrowser->refreshRecentSelection(assets.path("look0"));
    // The layer stack follows the document while writes and nested refreshes are
    // still held off: its own short host action must not start another refresh.
    if (!m_embedded && !m_workspaceEditor) synchronizeTools();
    m_refreshing = false;
    QXBetaSpanEnd(span);
    if (foldsChanged) announceLayoutChange();
}

// Removal: the output card goes with the unified colour state, a base card with the
// document's removal; an embedded layer editor's card never goes.
void QXInspector::markRemovedCards(const ns::Value& document) {
    for (QXInspectorCard& card : m_cards) {
        if (m_embedded) card.removed = false;
        else if (card.section.key == "output") card.removed = !m_unified;
        else card.removed = QXBaseToolRemoved(document, card.section.key);
    }
}

// Each card's fold (from the stored token, else the default rule) and section switch,
// its body dimmed when the switch is off. Whether a fold changed.
bool QXInspector::refreshCardHeaders(const std::function<double(std::uint32_t, double)>& read,
                                     const std::optional<QXInspectorToken>& token) {
    bool foldsChanged = false;
    for (QXInspectorCard& card : m_cards) {
        const QXPresentationSection& s = card.section;
        double v = s.defaultEnabled;
        if (s.enabled) v = read(*s.enabled, v);
        const bool extra = s.extraEnabled && read(*s.extraEnabled, 0) >= 0.5;
        const bool on = extra || v >= 0.5;
        bool collapsed = false;
        if (!m_workspaceEditor) {
            if (token && token->folds().contains(s.key)) collapsed = token->folds()[s.key].boolValue();
            else collapsed = !initiallyExpandedSection(s.key);
        }
        if (collapsed != card.collapsed) foldsChanged = true;
        card.collapsed = collapsed;
        card.header->setState(collapsed ? ns::ControlStateValueOff : ns::ControlStateValueOn);
        const char* help = collapsed ? "展开界面，不改变启用状态；双击还原本组" : "折叠界面，保持当前效果；双击还原本组";
        card.header->setToolTip(help);
        card.header->setAccessibilityHelp(help);
        card.header->setNeedsDisplay(true);
        setEye(*card.enabled, on, "停用本组", "启用本组");
        const char* switchHelp = on ? "停用本组，保留参数和展开状态" : "启用本组，保留展开状态";
        card.enabled->setToolTip(switchHelp);
        card.enabled->setAccessibilityHelp(switchHelp);
        for (const auto& body : card.body) body->setAlphaValue(on ? 1 : 0.45);
    }
    return foldsChanged;
}

// The colour-management flags the primary card's rows follow (managed, primary CMS,
// legacy input) and the standalone inspector's colour-management panel.
void QXInspector::refreshColorState(const ns::Value& cm, const QXAssetState& assets,
                                    const std::function<double(std::uint32_t, double)>& read,
                                    const std::optional<QXInspectorToken>& token) {
    m_managedColor = !cm.isNil() && !QXPrimaryColorState(cm);
    m_primaryCMS = QXPrimaryColorState(cm);
    if (m_managedPanel) {
        m_managedPanel->refreshWithState(cm, m_renderer ? m_renderer->colorContext() : ns::Value());
        m_managedPanel->setInputLUTPath(assets.path("input"));
    }
    const double configured = read(QXParameterIDForKey("cmConfigured"), 0);
    const double profile = read(QXParameterIDForKey("inputProfile"), 0);
    bool legacy = false;
    if (configured < 0.5)
        legacy = configured < 0 || profile > 0.5 || !assets.path("input").empty() || (token && token->schema() < 2);
    m_legacyInput = legacy;
}

// A fold that changed moves the rows: accessibility hears of it once the refresh is over.
void QXInspector::announceLayoutChange() {
    std::weak_ptr<ns::View> weak = weak_from_this();
    ns::mainQueue().async([weak]() {
        if (auto view = weak.lock()) ns::AccessibilityPostNotification(view.get(), "AXLayoutChanged");
    });
}

// The primary card: the balance puck, the mix row's name and the card switch's help,
// which follow the colour-management state.
void QXInspector::refreshPrimaryCard(QXInspectorCard& card, const RefreshInputs& inputs) {
    showGraphicValues<QXPrimaryBalanceWheel>(m_graphics, inputs.values);
    if (QXInspectorControl* mix = controlForKey("cmmix"))
        mix->label->setStringValue(m_managedColor || m_primaryCMS ? "调色混合" : "CST 混合");
    const char* help = m_managedColor || m_unified ? "启停此层一级调色；全局色彩管理保持当前方式"
                                                   : "启停此层输入、一级调色与输出转换";
    card.enabled->setToolTip(help);
    card.enabled->setAccessibilityHelp(help);
}

void QXInspector::refreshSpiderCard(QXInspectorCard&, const RefreshInputs& inputs) {
    if (!m_spiderPanel) return;
    const ns::Value mesh = inputs.assets.spiderMesh();
    m_spiderPanel->setMesh(mesh.isData() ? mesh.bytes() : ns::Bytes{}, inputs.assets.spiderLinked());
}

void QXInspector::refreshCurveCard(QXInspectorCard&, const RefreshInputs& inputs) {
    showGraphicValues<QXCurvePanel>(m_graphics, inputs.values);
}

void QXInspector::refreshGradingCard(QXInspectorCard&, const RefreshInputs& inputs) {
    showGraphicValues<QXWheelPanel>(m_graphics, inputs.values);
}

// The parameter rows: slider, field, switch and menu from the host's values, each
// row dimmed with its own switch; the values the graphic editors show.
QXGraphicValues QXInspector::refreshParameterRows(const std::function<double(std::uint32_t, double)>& read) {
    QXGraphicValues values;
    for (auto& [pid, control] : m_controls) {
        const QXDescriptor& d = *control.descriptor;
        double v = read(pid, d.defaultValue);
        if (!std::isfinite(v)) v = d.defaultValue;
        values[d.key] = v;
        if (d.enabled) {
            const bool on = read(*d.enabled, 1) >= 0.5;
            setEye(*control.itemEnabled, on, "启用", "旁路");
            for (ns::View* c : std::initializer_list<ns::View*>{control.slider.get(), control.field.get(),
                                                                control.popup.get()})
                if (c) c->setAlphaValue(on ? 1 : 0.45);
        }
        if (control.slider) {
            control.slider->setDoubleValue(v);
            control.sliderValue = control.slider->doubleValue();
        }
        if (control.field) {
            control.fieldText = QXInspectorFieldText(d, v);
            control.field->setStringValue(control.fieldText);
        }
        if (control.toggle) control.toggle->setState(v >= 0.5 ? ns::ControlStateValueOn : ns::ControlStateValueOff);
        if (control.popup && control.popup->numberOfItems() > 0) {
            const double nearest = std::round(v);
            std::int64_t index = static_cast<std::int64_t>(nearest);
            if (!d.values.empty()) {
                index = 0;
                for (std::size_t i = 0; i < d.values.size(); ++i)
                    if (d.values[i] == nearest) {
                        index = static_cast<std::int64_t>(i);
                        break;
                    }
            }
            index = std::clamp<std::int64_t>(index, 0, control.popup->numberOfItems() - 1);
            control.popup->selectItemAtIndex(index);
        }
    }
    for (const char* key : {"cmbalanceAngle", "cmbalanceStrength"})
        if (const QXDescriptor* d = QXDescriptorForKey(key)) {
            const double v = read(d->pid, d->defaultValue);
            values[key] = std::isfinite(v) ? v : d->defaultValue;
        }
    return values;
}

// Masks: each card's panel and the count on its badge.
void QXInspector::refreshCardMasks(const ns::Value& document, const ns::Time& time) {
    for (QXInspectorCard& card : m_cards) {
        if (card.maskPanel) card.maskPanel->refreshWithDocument(document, time);
        std::string node = "base:" + card.section.key;
        if (auto* tool = dynamic_cast<QXToolManager*>(m_manager)) node = tool->nodeID();
        const std::uint64_t n = QXMasksForTool(document, node).count();
        card.maskBadge->setCount(n);
        std::string help = "添加本工具的独立蒙版";
        if (n > 0) help = "已有 " + std::to_string(n) + " 个蒙版；点击添加独立蒙版";
        card.maskButton->setToolTip(help);
        card.maskButton->setAccessibilityHelp(help);
    }
}

// The look card's LUT rows: each slot's file name, remove button and switch; the look
// rows in use stay shown.
void QXInspector::refreshLookCard(QXInspectorCard&, const RefreshInputs& inputs) {
    const QXAssetState& assets = inputs.assets;
    const auto& read = inputs.read;
    for (auto& [key, asset] : m_assetButtons) {
        const std::string path = assets.path(key);
        std::string name = "无";
        if (!path.empty()) {
            name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
            if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
        }
        asset.choose->setTitle(m_assetRows->loading(key) ? std::string(QXAssetLoadingTitle) : name);
        asset.choose->setToolTip(path.empty() ? "选择输入转换或 LUT；点击网格图标浏览缩略图" : path);
        asset.remove->setEnabled(!path.empty());
        int n = 0;
        if (asset.eye && std::sscanf(key.c_str(), "look%d", &n) == 1) {
            const std::uint32_t pid = QXParameterIDForKey("look" + std::to_string(n + 1) + "Enabled");
            setEye(*asset.eye, read(pid, 1) >= 0.5, "启用", "旁路");
        }
    }
    for (int n = 2; n <= 5; ++n)
        if (!assets.path("look" + std::to_string(n - 1)).empty()) m_visibleLooks = std::max<std::int64_t>(m_visibleLooks, n);
}

void QXInspector::synchronizeTools() {
    const QXToolLayerSync sync = m_layers->synchronizeTools();
    for (const std::string& id : sync.removed) {
        const auto it = m_stackViews.find(id);
        if (it == m_stackViews.end()) continue;
        it->second->removeFromSuperview();
        m_stackViews.erase(it);
    }
    ns::Value document;
    if (!sync.added.empty())
        if (fx::CustomParameterActionAPI_v4* action = actionAPI()) {
            QXHostEdit read(action, this);
            document = QXReadTools(m_manager, action->currentTime()).document();
        }
    for (const QXToolLayerEntry& entry : sync.entries) {
        auto it = m_stackViews.find(entry.layerID);
        if (it == m_stackViews.end()) {
            const ns::Value layer = QXToolWithID(document, entry.layerID);
            if (!layer.isDictionary()) continue;
            auto tool = std::make_shared<::QXToolManager>(m_manager, layer);
            auto editor = QXInspector::make(tool.get(), m_renderer, {}, tool);
            m_document->addSubview(editor);
            it = m_stackViews.emplace(entry.layerID, std::move(editor)).first;
        }
        QXInspector& editor = *it->second;
        if (!editor.m_cards.empty()) {
            editor.m_cards.front().header->setTitle(entry.title);
            editor.m_cards.front().removeButton->setAccessibilityLabel(entry.removeLabel);
        }
        editor.refresh();
        editor.setNeedsLayout(true);
    }
    // A stored document the validators refuse shows no layers rather than some.
    if (!sync.documentValid)
        for (auto& [id, editor] : m_stackViews) editor->removeFromSuperview();
    if (!sync.documentValid) m_stackViews.clear();
    m_stackOrder = m_layers->stackOrder();
    m_stackRoots = m_layers->stackRoots();
    setNeedsLayout(true);
}

void QXInspector::moveOutputRows() {
    QXInspectorCard* primary = cardForKey("primary");
    QXInspectorCard* output = cardForKey("output");
    if (!primary || !output) return;
    for (const auto& row : output->body) {
        if (row->identifier() == "toolMasks") continue;
        auto& body = primary->body;
        body.erase(std::remove(body.begin(), body.end(), row), body.end());
        ns::View& parent = m_unified ? static_cast<ns::View&>(*output->view) : *primary->view;
        if (row->superview() != &parent) {
            // Re-parenting keeps the row's frame and hidden flag.
            const ns::Rect frame = row->frame();
            const bool hidden = row->isHidden();
            row->removeFromSuperview();
            parent.addSubview(row);
            row->setFrame(frame);
            row->setHidden(hidden);
        }
        if (!m_unified) body.push_back(row);
    }
}

}  // namespace qx
