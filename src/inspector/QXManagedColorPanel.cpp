// SPDX-License-Identifier: Apache-2.0
// The colour-management panel: modes, spaces, gamut compression and the input LUT,
// each choice one host action and one undo group.
#include "inspector/QXManagedColorPanel.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "appkit/NSFont.h"
#include "appkit/NSSavePanel.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColor.h"
#include "effect/QXModel.h"
#include "effect/QXParameterEdit.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "foundation/NSFileManager.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXTheme.h"
#include "renderer/QXRendererViews.h"

namespace qx {

namespace {

// The position in this array is the mode number: modeChanged takes the selected index as the mode
// to store, and shownMode turns the stored number back into an index. Reordering the titles would
// change what already stored states mean, and kModeTexts, contentHeight and the switch in
// modeChanged would have to move with them.
constexpr std::array<const char*, 6> kModeTitles{
    "原有流程（默认）",     "1.8 兼容 · 跟随 FCP",          "1.8 兼容 · 相机 → ACES",
    "1.8 兼容 · LUT → ACES", "1.9 兼容 · 一级与印片后输出", "全链路 · 输出转换层",
};

struct ModeTexts {
    const char* help;
    const char* helpToolTip;
};

// Indexed with the result of shownMode(), so it needs one entry per title, in the same order as
// kModeTitles.
constexpr std::array<ModeTexts, 6> kModeTexts{{
    {"保留原有调色顺序。高级流程按需选择。",
     "保留原有处理顺序。选择“延后输出”后，使用一级 CST 的输入和工作空间，在一级与印片之后执行主输出。"},
    {"保留 1.8 兼容流程，输入跟随 FCP。",
     "保留 1.8.0 的固定 ACEScct 流程，一级 CST 转换由全局管理接管。宿主已还原的画面无法重新获得原始 Log 信息。"},
    {"按所选相机编码解释输入；请核对上游转换。",
     "按所选相机编码解释兼容码值。请确认上游未还原、未自动符合；选择准确输入与输出目标。PQ/HLG "
     "仅支持一级与印片，其他工具用于 SDR。"},
    {"按所选编码解释输入 LUT 的输出。", "使用输入 LUT，并按“LUT 输出”解释其结果；再进入 ACEScct 和所选输出变换。"},
    {"使用一级 CST 设置，在一级与印片之后输出。",
     "输入、工作空间及输出均使用下面的一级 CST "
     "设置。一级与印片完成后才执行主输出；其余工具为输出后的 SDR "
     "修饰。请核对上游相机 LUT 与颜色符合，插件无法恢复上游已裁切的信息。"},
    {"按模块顺序调色，输出层默认最后，可上下移动。",
     "输入由一级 CST "
     "解释，调色按层序执行。输出层之前使用工作空间，之后使用输出空间；创意 "
     "LUT、胶片和肤色使用其专用参考域。输出层只转换一次，宿主显示适配保持在最后。"},
}};

constexpr const char* kNoContext = "宿主颜色信息将在渲染后显示。";
constexpr const char* kPrimaryChain = "输入 CST → 工作域调色与印片 → 输出 CST";
constexpr const char* kPrimaryChainToolTip =
    "素材编码 → 一级输入 CST → 所选工作域调色与印片 → 一级输出 CST → 宿主。请核对上游相机 LUT "
    "与颜色符合；已裁切信息无法恢复。";
constexpr const char* kUnifiedChain = "输入 → 工作域节点 → 输出转换层 → 宿主";
constexpr const char* kLUTButtonTitle = "选择输入 LUT…";

std::shared_ptr<ns::TextField> cmsLabel(std::string text) {
    auto label = QXThemeLabel::labelWithString(std::move(text));
    label->setFont(ns::Font::systemFontOfSize(11));
    label->setTextColor(QXThemeColor("text"));
    label->setLineBreakMode(ns::LineBreakMode::WordWrapping);
    // Zero lifts the line limit, so the long help texts can wrap as far as their frames allow.
    label->setMaximumNumberOfLines(0);
    return label;
}

std::shared_ptr<ns::TextField> secondaryLabel(std::string text) {
    auto label = cmsLabel(std::move(text));
    label->setTextColor(QXThemeColor("secondary"));
    return label;
}

// The id travels as the item's represented object. settingsChanged copies that object into the
// state, so the title is for display only.
void fillSpaces(QXThemePopUpButton& popup, const ns::Value& spaces) {
    for (const ns::Value& space : spaces.array()) {
        popup.addItemWithTitle(space["name"].string());
        popup.lastItem()->setRepresentedObject(space["id"]);
    }
}

// Leaves the current selection alone when the id is not a number or no item carries it.
void selectID(QXThemePopUpButton& popup, const ns::Value& id) {
    for (std::int64_t i = 0; i < popup.numberOfItems(); ++i)
        if (id.isNumber() && popup.itemAtIndex(i)->representedObject() == id) {
            popup.selectItemAtIndex(i);
            return;
        }
}

std::string lastComponent(const std::string& path) { return path.empty() ? std::string() : ns::lastPathComponent(path); }

bool existingFile(const std::string& path) { return !path.empty() && ns::fileExists(path); }

}  // namespace

QXManagedColorPanel::QXManagedColorPanel(fx::APIManager* manager, QXRendererViews* renderer, QXAssetTarget* assetTarget)
    : m_manager(manager), m_renderer(renderer), m_assetTarget(assetTarget) {
    setIdentifier("managedColor");

    m_mode = std::make_shared<QXThemePopUpButton>();
    for (const char* title : kModeTitles) m_mode->addItemWithTitle(title);
    m_mode->setAccessibilityLabel("色彩管理方式");
    m_mode->setAction([this](ns::Control&) { modeChanged(); });

    m_inputLabel = cmsLabel("输入空间");
    m_input = std::make_shared<QXThemePopUpButton>();
    fillSpaces(*m_input, QXManagedInputSpaces());
    m_input->setAccessibilityLabel("新版输入空间");
    m_input->setAction([this](ns::Control&) { settingsChanged(); });

    m_outputLabel = cmsLabel("输出目标");
    m_output = std::make_shared<QXThemePopUpButton>();
    fillSpaces(*m_output, QXManagedOutputSpaces());
    m_output->setAccessibilityLabel("新版输出目标");
    m_output->setAction([this](ns::Control&) { settingsChanged(); });

    m_gamut = std::make_shared<QXThemeButton>();
    m_gamut->setButtonType(ns::ButtonType::Switch);
    m_gamut->setTitle("ACES 参考色域压缩");
    m_gamut->setFont(ns::Font::systemFontOfSize(11));
    m_gamut->setContentTintColor(QXThemeColor("accent"));
    m_gamut->setAction([this](ns::Control&) { settingsChanged(); });

    m_lut = QXThemeButton::buttonWithTitle(kLUTButtonTitle, [this](ns::Control&) { chooseLUT(); });
    m_lut->setBezelStyle(ns::BezelStyle::Rounded);

    m_help = secondaryLabel("");
    m_context = secondaryLabel(kNoContext);
    m_context->setAccessibilityLabel("当前颜色链路");

    for (const std::shared_ptr<ns::View>& view : std::initializer_list<std::shared_ptr<ns::View>>{
             m_mode, m_inputLabel, m_input, m_outputLabel, m_output, m_gamut, m_lut, m_help, m_context})
        addSubview(view);
    // Both calls write to the controls without null checks, so they come after every control
    // exists. The empty state shows mode 0 until the inspector supplies the host's state.
    setInputLUTPath("");
    refreshWithState({}, {});
}

// The result is always a valid index into the mode tables: no state, a non-finite number or one
// outside 0 to 5 gives 0. The range is checked before the cast because converting NaN or a huge
// double to int is undefined. A fraction is truncated, so 3.7 reads as 3.
int QXManagedColorPanel::shownMode() const {
    if (!hasState()) return 0;
    const double mode = m_state["mode"].doubleValue();
    return std::isfinite(mode) && mode >= 0 && mode <= 5 ? static_cast<int>(mode) : 0;
}

// These heights follow the frames set in layout() and must change with them. In mode 0 the help
// text ends at 36 + 42 = 78, inside 82; in modes 1, 4 and 5 the context line ends at 80 + 28 =
// 108, inside 110; in modes 2 and 3 it ends at 198 + 36 = 234, inside 238.
double QXManagedColorPanel::contentHeight() const {
    switch (shownMode()) {
    case 0: return 82;
    case 2:
    case 3: return 238;
    default: return 110;
    }
}

void QXManagedColorPanel::refreshWithState(const ns::Value& state, const ns::Value& context) {
    // While this is set, modeChanged, settingsChanged and chooseLUT return at once, so selecting
    // items here cannot write the displayed state back to the host.
    m_refreshing = true;
    // refreshContext passes m_state itself as the argument. The conditional yields a separate
    // value first, so the assignment does not read from what it is overwriting.
    m_state = state.isDictionary() && state.count() > 0 ? state : ns::Value();
    const int mode = shownMode();
    m_mode->selectItemAtIndex(mode);

    // A primary-chain state or no state at all fills the camera controls from the defaults. They
    // are hidden in that case.
    const ns::Value& shown = !hasState() || QXPrimaryColorState(m_state) ? QXManagedColorDefaults() : m_state;
    selectID(*m_input, shown["input"]);
    selectID(*m_output, shown["output"]);
    m_gamut->setState(shown["gamutCompression"].boolValue() ? ns::ControlStateValueOn : ns::ControlStateValueOff);

    const bool camera = mode == 2 || mode == 3;
    for (ns::View* view : std::initializer_list<ns::View*>{m_inputLabel.get(), m_outputLabel.get()})
        view->setHidden(!camera);
    for (ns::Control* control :
         std::initializer_list<ns::Control*>{m_input.get(), m_output.get(), m_gamut.get()}) {
        control->setHidden(!camera);
        control->setEnabled(camera);
    }
    m_lut->setHidden(mode != 3);
    m_context->setHidden(mode == 0);
    // In mode 3 the same pop-up names the encoding the input LUT produces, not that of the
    // incoming picture, hence the other label.
    m_inputLabel->setStringValue(mode == 3 ? "LUT 输出" : "输入空间");

    m_help->setStringValue(kModeTexts[mode].help);
    m_help->setToolTip(kModeTexts[mode].helpToolTip);
    // This text is shown in modes 1 to 3; mode 0 hides the line, and modes 4 and 5 replace it with
    // a fixed chain. A missing, empty or non-string part reads "未知": a source of "A" with no
    // destination gives "A → ACEScct → 未知".
    std::string chain = kNoContext;
    if (context.isDictionary() && context.count() > 0) {
        const auto part = [&](const char* key) {
            const ns::Value& v = context[key];
            return v.isString() && !v.string().empty() ? v.string() : std::string("未知");
        };
        chain = part("source") + " → ACEScct → " + part("destination");
    }
    if (mode == 4) {
        m_context->setStringValue(kPrimaryChain);
        m_context->setToolTip(kPrimaryChainToolTip);
    } else {
        m_context->setStringValue(mode == 5 ? kUnifiedChain : chain);
        m_context->setToolTip(m_context->stringValue());
    }
    m_refreshing = false;
    setNeedsLayout(true);
    // Called directly because a mode change moves the help and context lines even when the frame
    // stays the same.
    layout();
}

void QXManagedColorPanel::setFrame(ns::Rect frame) {
    ns::View::setFrame(frame);
    layout();
}

// Hidden controls get frames too, so the help text may share their space: without the camera
// controls it starts at 36, just under the mode pop-up. In the camera modes it starts at 152,
// below the LUT button that ends at 120 + 25 = 145. Mode 2 hides that button but keeps its row
// empty.
void QXManagedColorPanel::layout() {
    const double w = frame().size.width;
    m_mode->setFrame({0, 3, w, 26});
    m_inputLabel->setFrame({2, 36, 62, 22});
    m_input->setFrame({64, 32, w - 64, 26});
    m_outputLabel->setFrame({2, 67, 62, 22});
    m_output->setFrame({64, 63, w - 64, 26});
    m_gamut->setFrame({0, 94, w, 22});
    m_lut->setFrame({0, 120, w, 25});
    const int mode = shownMode();
    if (mode <= 1 || QXPrimaryColorState(m_state)) {
        m_help->setFrame({2, 36, w - 4, 42});
        m_context->setFrame({2, 80, w - 4, 28});
    } else {
        m_help->setFrame({2, 152, w - 4, 42});
        m_context->setFrame({2, 198, w - 4, 36});
    }
}

void QXManagedColorPanel::refreshContext() {
    refreshWithState(m_state, m_renderer ? m_renderer->colorContext() : ns::Value());
}

// Only records and displays the path. Whether the file still exists is checked in modeChanged,
// when mode 3 is chosen.
void QXManagedColorPanel::setInputLUTPath(const std::string& path) {
    m_inputLUTPath = path;
    const std::string name = lastComponent(path);
    m_lut->setTitle(path.empty() ? kLUTButtonTitle : name);
    m_lut->setToolTip(path.empty() ? "选择 LUT，并准确指定其输出编码" : path);
    m_lut->setAccessibilityLabel(path.empty() ? "选择输入 LUT" : "输入 LUT：" + name);
}

// Switching between modes 1, 2 and 3 keeps the chosen spaces and gamut setting and replaces only
// the mode. Coming from a primary chain or from no state starts at the defaults, so no
// primary-chain entries are carried into the new state.
ns::Value QXManagedColorPanel::versionTwoState(int mode) const {
    ns::Dictionary d =
        (hasState() && !QXPrimaryColorState(m_state) ? m_state : QXManagedColorDefaults()).mutableDictionary();
    d["mode"] = ns::Value(mode);
    return ns::Value(std::move(d));
}

// m_state is not touched here; it changes only in refreshWithState. Until that refresh it still
// holds the previous state, which the primary-chain test below depends on. A nil state skips
// validation because it means removal.
void QXManagedColorPanel::writeState(const ns::Value& state) {
    if (state && !QXManagedColorValid(state, nullptr)) return;
    auto* action = m_manager ? m_manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    if (!action) return;
    // The notice goes out whatever became of the writes, once the preview has been
    // invalidated: the views show what the host holds.
    QXParameterEdit edit(m_manager, this, QXManagedColorUndoTitle);
    try {
        // One time serves every read and write of the edit, so they all address the same point.
        const ns::Time time = edit.time();
        // The whole asset state is read, changed in one entry and written back, which keeps its
        // other entries.
        QXAssetState assets = QXReadAssets(m_manager, time);
        assets.setColorManagement(state);
        QXWriteAssets(m_manager, assets, time);
        // Entering a primary chain: every primary layer starts from the project's
        // working space and follows it.
        if (QXPrimaryColorState(state) && !QXPrimaryColorState(m_state)) {
            // Reached only on the way into a primary chain. Going from one primary state to
            // another skips this block, so working spaces already set on the layers are not seeded
            // again.
            QXUniforms record;
            QXReadUniforms(m_manager, time, &record);
            const float transfer = QXUniformFloat(
                record, static_cast<std::size_t>(QXDescriptorForKey("cmworkingTransfer")->offset));
            const float gamut =
                QXUniformFloat(record, static_cast<std::size_t>(QXDescriptorForKey("cmworkingGamut")->offset));
            ns::Value document = QXMutablePlist(QXReadTools(m_manager, time).document());
            ns::Dictionary d = document.mutableDictionary();
            ns::Array layers = document["layers"].mutableArray();
            for (ns::Value& layer : layers) QXSeedPrimaryWorkingSpace(layer, transfer, gamut);
            // The seeded layers have to be back in the document before QXFollowPrimaryWorkingSpace
            // runs on it.
            d["layers"] = ns::Value(std::move(layers));
            document = ns::Value(std::move(d));
            QXFollowPrimaryWorkingSpace(document, transfer, gamut);
            QXWriteTools(m_manager, document, time);
        }
    } catch (...) {
        // A host that throws out of a write: the group and the action still close.
    }
    edit.close();
    if (m_renderer) m_renderer->invalidatePreview();
    edit.noticeChange();
}

void QXManagedColorPanel::modeChanged() {
    if (m_refreshing) return;
    // Voids the mode switch of a LUT load still under way. If choosing mode 3 raises the count to
    // 5 and the user then picks mode 1, it becomes 6; the load's completion still carries 5 and
    // does not switch to mode 3.
    ++m_selectionGeneration;
    const std::int64_t mode = m_mode->indexOfSelectedItem();
    switch (mode) {
    // Mode 0 is stored as the absence of a state, which is why shownMode reads a missing state as
    // 0.
    case 0: writeState({}); break;
    case 1:
    case 2: writeState(versionTwoState(static_cast<int>(mode))); break;
    case 3:
        if (existingFile(m_inputLUTPath)) {
            writeState(versionTwoState(3));
        } else {
            // The LUT mode needs its LUT first: the stored mode stays until one loads.
            refreshWithState(m_state, m_renderer ? m_renderer->colorContext() : ns::Value());
            // Comes after the refresh, so a cancelled dialog or a failed load leaves the pop-up on
            // the stored mode with nothing to undo.
            selectInputLUTAndEnable(true);
        }
        break;
    case 4: writeState(QXPrimaryColorDefaults()); break;
    case 5: writeState(QXUnifiedColorDefaults()); break;
    default: break;
    }
}

// Edits a copy of the kept state, so its mode and other entries survive. Without a state there is
// no mode to attach the settings to, and nothing is written.
void QXManagedColorPanel::settingsChanged() {
    if (m_refreshing || !hasState()) return;
    ns::Dictionary d = m_state.mutableDictionary();
    if (const ns::MenuItem* item = m_input->selectedItem()) d["input"] = item->representedObject();
    if (const ns::MenuItem* item = m_output->selectedItem()) d["output"] = item->representedObject();
    d["gamutCompression"] = ns::Value(m_gamut->state() == ns::ControlStateValueOn);
    writeState(ns::Value(std::move(d)));
}

// With `enable` false, as from the LUT button, only the input LUT is replaced. With it true, the
// panel also enters mode 3 once the load has succeeded.
void QXManagedColorPanel::selectInputLUTAndEnable(bool enable) {
    // Taken before the dialog opens, so a mode change made while it is up counts as well.
    const std::uint64_t generation = m_selectionGeneration;
    ns::OpenPanel panel;
    panel.setAllowedContentTypes({"cube"});
    panel.setAllowsMultipleSelection(false);
    panel.setCanChooseDirectories(false);
    panel.setMessage("选择输入 LUT，再指定 LUT 的输出编码");
    // The window is tested after the dialog returns, since the panel may have left its window in
    // the meantime.
    if (panel.runModal() != ns::ModalResponseOK || panel.URL().empty() || !window() || !m_assetTarget) return;
    std::weak_ptr<char> alive = m_lifetime;
    m_assetTarget->setAssetPath(panel.URL(), "input", [this, alive, enable, generation](const qx::Error* error) {
        // The lifetime test must stay first: the tests after it read members, which are gone once
        // the panel is destroyed.
        if (alive.expired() || error || !enable || !window() || generation != m_selectionGeneration) return;
        writeState(versionTwoState(3));
    });
}

}  // namespace qx
