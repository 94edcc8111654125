// SPDX-License-Identifier: Apache-2.0
// The inspector's cards and rows, built once: per section a card with its header,
// section switch, reset and tool buttons, then the views particular to the section
// (LUT rows, tabs, graphic editors) by the builders its entry in the section table
// names, and one row per parameter with the controls of its kind.
#include "inspector/QXInspector.h"

#include <cstdio>

#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSSegmentedControl.h"
#include "effect/QXFormat.h"
#include "inspector/QXColorWheel.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXPrimaryBalanceWheel.h"
#include "inspector/QXSpiderPanel.h"
#include "inspector/QXTheme.h"
#include "inspector/QXThemeCells.h"
#include "inspector/QXToolMaskPanel.h"
#include "effect/QXToolManager.h"
#include "foundation/NSDispatch.h"

namespace qx {

namespace {

// A view that belongs to the card's body, in display order.
void appendToBody(QXCard& card, QXInspectorCard& record, const std::shared_ptr<ns::View>& view) {
    // Both steps are needed: the card's view tree draws the view, while record.body is the list
    // that buildLookCard searches by identifier and that buildCardTools puts the mask panel in
    // front of.
    card.addSubview(view);
    record.body.push_back(view);
}

std::shared_ptr<QXThemeButton> plainButton(std::string title, ns::ControlAction action) {
    auto button = QXButton(std::move(title), std::move(action));
    button->setBordered(false);
    return button;
}

std::shared_ptr<QXThemeButton> symbolButton(const char* symbol, const char* description, ns::ControlAction action) {
    auto button = plainButton("", std::move(action));
    button->setImage(ns::Image::imageWithSystemSymbolName(symbol, description));
    return button;
}

std::shared_ptr<ns::SegmentedControl> segmented(const std::string& key, const std::vector<std::string>& labels,
                                                const std::string& accessibility, ns::ControlAction action) {
    auto control = std::make_shared<ns::SegmentedControl>();
    // The count is set before the labels so that each index the loop labels already exists.
    control->setSegmentCount(static_cast<std::int64_t>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) control->setLabel(labels[i], static_cast<std::int64_t>(i));
    control->setTrackingMode(ns::SegmentSwitchTracking::SelectOne);
    control->setAction(std::move(action));
    control->setIdentifier(key);
    control->setSelectedSegment(0);
    control->setControlSize(ns::ControlSize::Small);
    control->setAccessibilityLabel(accessibility);
    return control;
}

}  // namespace

// Builds one LUT row and adds it to the card, but leaves it to the caller to put the returned row
// into the card's body. The views end up in two places: m_assetRows gets them through setRowViews
// to run the row, and m_assetButtons keeps the record under the same key.
std::shared_ptr<QXFlippedView> QXInspector::assetRowForKey(const std::string& key, const std::string& title,
                                                           ns::View& card) {
    auto row = std::make_shared<QXFlippedView>();
    row->setIdentifier("asset:" + key);
    card.addSubview(row);
    QXInspectorAssetRow record;
    record.row = row;
    record.label = QXLabel(title, 11);
    // The buttons of this row start with empty actions; the real ones are attached further down,
    // once the helper that binds them to m_assetRows is defined.
    record.browse = plainButton("▦", {});
    record.browse->setFont(ns::Font::systemFontOfSize(19));
    record.browse->setAccessibilityLabel(title + "缩略图浏览库");
    record.choose = QXButton("无", {});
    record.choose->setAlignment(ns::TextAlignment::Left);
    record.choose->setAccessibilityLabel(title);
    record.remove = QXButton("×", {});
    record.remove->setToolTip("移除此 LUT");
    record.remove->setAccessibilityLabel(title + "移除");
    record.folder = symbolButton("folder", "LUT文件夹", {});
    record.folder->setAccessibilityLabel(title + "文件夹");
    int n = 0;
    // Only a key of the form "look" plus a number from 1 up gets an on/off eye. "look0" parses to
    // 0 and has none, so of the five rows buildLookControls asks for, "look1" to "look4" carry
    // one; for the others record.eye stays null and is tested before each use here.
    if (std::sscanf(key.c_str(), "look%d", &n) == 1 && n >= 1) {
        record.eye = plainButton("", {});
        record.eye->setButtonType(ns::ButtonType::PushOnPushOff);
        record.eye->setAccessibilityLabel(title + "启用");
    }
    // The same handlers serve each LUT row, so the key set as identifier is what tells which row a
    // pressed button belongs to.
    for (QXThemeButton* b : {record.browse.get(), record.choose.get(), record.remove.get(), record.folder.get(),
                             record.eye.get()})
        if (b) b->setIdentifier(key);
    // The row's buttons act through the LUT rows' controller.
    const auto act = [this](void (QXLUTAssetRows::*action)(ns::Button&)) {
        // The cast from Control to Button holds because these actions are attached only to the
        // buttons of this row. m_assetRows is looked up at the click, not captured, so the closure
        // relies on the inspector being alive.
        return [this, action](ns::Control& sender) { (m_assetRows.get()->*action)(static_cast<ns::Button&>(sender)); };
    };
    record.browse->setAction(act(&QXLUTAssetRows::browseAsset));
    record.choose->setAction(act(&QXLUTAssetRows::chooseAsset));
    record.remove->setAction(act(&QXLUTAssetRows::removeAsset));
    record.folder->setAction(act(&QXLUTAssetRows::openLibraryFolder));
    if (record.eye) record.eye->setAction(act(&QXLUTAssetRows::lookEnabled));
    m_assetRows->setRowViews(key, {record.row, record.label, record.choose, record.remove, record.browse,
                                   record.folder, record.eye});
    row->addSubview(record.label);
    if (record.eye) row->addSubview(record.eye);
    for (const auto& b : {record.browse, record.choose, record.remove, record.folder}) row->addSubview(b);
    // The move comes last because it empties the record: setRowViews and the addSubview calls
    // above still need its pointers.
    m_assetButtons[key] = std::move(record);
    return row;
}

// The row view joins the card and its body first, so all three outcomes take their place in the
// display order: a balance puck, a bare heading, or a full control row. Only the last one is
// registered in m_controls.
void QXInspector::buildParameterRow(const QXPresentationRow& r, QXCard& card, QXInspectorCard& record) {
    auto row = std::make_shared<QXFlippedView>();
    row->setIdentifier(r.key);
    row->setAccessibilityLabel(r.title);
    card.addSubview(row);
    record.body.push_back(row);
    // This kind is handled before the descriptor is looked at, so it holds a puck whether or not
    // the row has a descriptor.
    if (r.kind == "balanceWheel") {
        auto puck = std::make_shared<QXPrimaryBalanceWheel>();
        puck->setIdentifier("primaryBalance");
        puck->setDelegate(this);
        row->addSubview(puck);
        // m_graphics keeps a plain pointer; the puck is owned by the row it was added to, so the
        // entry is valid only as long as that view stays in place.
        m_graphics.push_back(puck.get());
        return;
    }
    // A row without a descriptor has no parameter to edit and becomes a bold caption in the accent
    // colour.
    if (!r.descriptor) {
        auto label = QXLabel(r.title, 11);
        label->setFont(ns::Font::boldSystemFontOfSize(11));
        label->setTextColor(QXThemeColor("accent"));
        row->addSubview(label);
        return;
    }
    const QXDescriptor& d = *r.descriptor;
    // A descriptor with an empty title is labelled by its key, so the accessibility labels built
    // from this string are not left blank.
    const std::string title = d.title.empty() ? d.key : d.title;
    // The parameter id serves as tag of the row's controls and as key into m_controls. Since
    // scalarChanged, itemEnabled and resetScalar are shared by the rows, the tag is what links a
    // sender to its parameter.
    const auto tag = static_cast<std::int64_t>(d.pid);
    QXInspectorControl control;
    // The record outlives this call inside m_controls and keeps only a pointer, so the descriptor
    // must live at least as long as the inspector's controls.
    control.descriptor = &d;
    control.row = row;
    control.label = QXLabel(title, 11);
    control.label->setToolTip(d.title);
    row->addSubview(control.label);
    auto scalar = [this](ns::Control& sender) { scalarChanged(sender); };
    if (d.enabled) {
        control.itemEnabled = symbolButton("eye", "启用", [this](ns::Control& sender) { itemEnabled(sender); });
        control.itemEnabled->setButtonType(ns::ButtonType::PushOnPushOff);
        control.itemEnabled->setTag(tag);
        control.itemEnabled->setContentTintColor(QXThemeColor("accent"));
        control.itemEnabled->setAccessibilityLabel(title + "启用");
        control.itemEnabled->setToolTip("启用或旁路此项");
        row->addSubview(control.itemEnabled);
    }
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: a key
    // starting with "cmbypass" gives 0, one that has it further in gives npos. Such a key gets a
    // checkbox whatever its kind, because this branch comes before the popup and slider ones.
    if (d.kind == QXParameterKind::Bool || d.key.rfind("cmbypass", 0) == 0) {
        control.toggle = ns::Button::checkboxWithTitle("", scalar);
        control.toggle->setTag(tag);
        control.toggle->setContentTintColor(QXThemeColor("accent"));
        control.toggle->setAccessibilityLabel(title);
        row->addSubview(control.toggle);
    } else if (d.kind == QXParameterKind::Popup) {
        control.popup = std::make_shared<QXThemePopUpButton>(ns::Rect{}, false);
        control.popup->addItemsWithTitles(d.options);
        control.popup->setFont(ns::Font::systemFontOfSize(11));
        control.popup->setAction(scalar);
        control.popup->setTag(tag);
        control.popup->setAccessibilityLabel(title);
        row->addSubview(control.popup);
    } else {
        control.slider = std::make_shared<ns::Slider>();
        auto cell = std::make_unique<QXBlueSliderCell>();
        // The cell is set up before it is moved into the slider, after which the local pointer is
        // empty.
        cell->setColorKey(d.key);
        control.slider->setSliderCell(std::move(cell));
        // The range is set before the value, so that the default is placed within the parameter's
        // own limits and not those a new slider starts with.
        control.slider->setMinValue(d.min);
        control.slider->setMaxValue(d.max);
        control.slider->setDoubleValue(d.defaultValue);
        // Continuous means the action fires throughout a drag and not just on release, so
        // scalarChanged is called many times per drag.
        control.slider->setContinuous(true);
        control.slider->setControlSize(ns::ControlSize::Small);
        control.slider->setAction(scalar);
        control.slider->setTag(tag);
        control.slider->setAccessibilityLabel(title);
        row->addSubview(control.slider);
        control.field = std::make_shared<ns::TextField>();
        control.field->setTextFieldCell(std::make_unique<QXNumberFieldCell>());
        control.field->setStringValue("0");
        control.field->setFont(ns::Font::monospacedDigitSystemFontOfSize(11, ns::FontWeightMedium));
        control.field->setTextColor(QXThemeColor("text"));
        control.field->setBackgroundColor(QXThemeColor("field"));
        control.field->setBezeled(false);
        control.field->setBordered(false);
        control.field->setDrawsBackground(false);
        control.field->setEditable(true);
        control.field->setSelectable(true);
        control.field->setAlignment(ns::TextAlignment::Right);
        // The field sends the same action with the same tag as the slider beside it, so
        // scalarChanged has to tell from the sender itself which of the two was used.
        control.field->setAction(scalar);
        control.field->setTag(tag);
        control.field->setAccessibilityLabel(title + "数值");
        row->addSubview(control.field);
    }
    control.reset = plainButton("↺", [this](ns::Control& sender) { resetScalar(sender); });
    control.reset->setTag(tag);
    control.reset->setToolTip("还原此项");
    control.reset->setAccessibilityLabel(title + "还原");
    row->addSubview(control.reset);
    // Assigning by parameter id means that a parameter presented in two rows would keep only the
    // controls of the row built last.
    m_controls[d.pid] = std::move(control);
}

void QXInspector::buildRecentStrip(QXCard& card) {
    // The host is placed by a fixed frame and is not added to the card's body, so it takes no part
    // in the body's order. buildLookCard calls this only for a workspace editor.
    m_recentHost = std::make_shared<QXFlippedView>(ns::Rect{12, 80, 600, 160});
    m_recentHost->setIdentifier("recentLUTs");
    card.addSubview(m_recentHost);
    // The browser lives in the workspace library, reached through the registered
    // factory; without one the host stays empty.
    const QXAssetBrowserFactory& factory = QXRegisteredAssetBrowserFactory();
    if (!factory) return;
    // The browser is asked for with the key of the first look row. The factory may return null, in
    // which case the host stays empty as well.
    m_recentBrowser = factory(m_assetRows->browserRequest("look0", {}));
    if (m_recentBrowser) m_recentBrowser->embedRecentInView(*m_recentHost);
}

// Each card is built in a fixed order: header and switches, the section's build hook, the
// parameter rows, the finish hook, then the tools. The order matters because the body fills up as
// it goes: the finish hook can rearrange everything built so far, and the mask panel is put in
// front afterwards, out of that hook's reach.
void QXInspector::buildCards() {
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        const QXPresentationSection& s = m_sections[i];
        // The tag is the section's position in m_sections. One card is pushed per pass, so when
        // m_cards starts empty the same number also finds the card.
        const auto tag = static_cast<std::int64_t>(i);
        const SectionHandlers* handlers = sectionHandlers(s.key);
        QXInspectorCard record;
        record.section = s;
        auto card = std::make_shared<QXCard>();
        card->setWorkspaceMode(m_workspaceEditor);
        card->setAccessibilityLabel(s.title);
        card->setIdentifier(s.key);
        m_document->addSubview(card);
        record.view = card;

        record.header = std::make_shared<QXHeader>();
        // A title in the section table replaces the section's own in the header only. The skin
        // card, for example, shows "肤色保护设置" there while its accessibility label keeps s.title.
        record.header->setTitle(handlers && !handlers->headerTitle.empty() ? std::string(handlers->headerTitle)
                                                                           : s.title);
        record.header->setButtonType(ns::ButtonType::PushOnPushOff);
        record.header->setBordered(false);
        record.header->setAlignment(ns::TextAlignment::Left);
        record.header->setFont(ns::Font::boldSystemFontOfSize(12));
        record.header->setIdentifier(s.key);
        record.header->setAction([this](ns::Control& sender) { toggleSection(sender); });
        record.header->setTag(tag);
        record.header->setDoubleClickAction([this](ns::Control& sender) { resetSection(sender.tag()); });
        record.header->setToolTip("本模块已完整展开；双击还原本组");
        card->addSubview(record.header);

        record.enabled = symbolButton("eye", "启用本组", [this](ns::Control& sender) { groupEnabled(sender); });
        record.enabled->setButtonType(ns::ButtonType::PushOnPushOff);
        record.enabled->setTag(tag);
        record.enabled->setContentTintColor(QXThemeColor("accent"));
        record.enabled->setToolTip("启用或旁路本组");
        record.enabled->setAccessibilityLabel(s.title + "启用");
        // The eye is created for each card and merely hidden when the section has no switch, so
        // code using record.enabled need not test it for null.
        record.enabled->setHidden(!s.enabled);
        card->addSubview(record.enabled);

        record.reset = plainButton("↺", [this](ns::Control& sender) { resetSection(sender.tag()); });
        record.reset->setTag(tag);
        record.reset->setToolTip("还原本组默认值与开关");
        record.reset->setAccessibilityLabel(s.title + "还原");
        card->addSubview(record.reset);

        // The hooks are pointers to members and may be null, and handlers itself is null for a key
        // the table does not resolve; both are tested before the call.
        if (handlers && handlers->build) (this->*handlers->build)(s, *card, record);

        for (const QXPresentationRow& r : s.rows) buildParameterRow(r, *card, record);

        if (handlers && handlers->finish) (this->*handlers->finish)(*card, record);

        buildCardTools(s, tag, *card, record);
        // The record is moved only after the hooks and the tools have filled it; nothing may use
        // it after this line.
        m_cards.push_back(std::move(record));
    }
}

// The sections of the catalogue in its order, each with what its card adds. The input
// and colour sections have no card of their own: their rows are shown in the primary
// and base cards.
std::span<const QXInspector::SectionHandlers> QXInspector::sectionTable() {
    // Each entry gives the key, a header title if it differs, and the build, finish and refresh
    // hooks. Entries must stand in the order of QXSections(), since sectionHandlers finds them by
    // position, so a new section needs an entry at the same index even if it adds nothing. The
    // table is static because the returned span only points at it.
    static const SectionHandlers table[] = {
        {"input", {}, nullptr, nullptr, nullptr},
        {"primary", {}, &QXInspector::buildPrimaryControls, nullptr, &QXInspector::refreshPrimaryCard},
        {"output", {}, nullptr, nullptr, nullptr},
        {"spider", {}, &QXInspector::buildSpiderControls, nullptr, &QXInspector::refreshSpiderCard},
        {"base", {}, &QXInspector::buildBaseControls, nullptr, nullptr},
        {"color", {}, nullptr, nullptr, nullptr},
        {"skin", "肤色保护设置", nullptr, nullptr, nullptr},
        {"look", {}, &QXInspector::buildLookControls, &QXInspector::buildLookCard, &QXInspector::refreshLookCard},
        {"curve", {}, &QXInspector::buildCurveControls, nullptr, &QXInspector::refreshCurveCard},
        {"hsl", {}, &QXInspector::buildHSLControls, nullptr, nullptr},
        {"grading", {}, &QXInspector::buildGradingControls, nullptr, &QXInspector::refreshGradingCard},
        {"primaries", {}, nullptr, nullptr, nullptr},
        {"levels", {}, &QXInspector::buildLevelsControls, nullptr, nullptr},
        {"blackwhite", {}, nullptr, nullptr, nullptr},
        {"balance", {}, &QXInspector::buildBalanceControls, nullptr, nullptr},
        {"mixer", {}, &QXInspector::buildMixerControls, nullptr, nullptr},
        {"film", {}, &QXInspector::buildFilmControls, nullptr, nullptr},
        {"lens", {}, nullptr, nullptr, nullptr},
    };
    return table;
}

const QXInspector::SectionHandlers* QXInspector::sectionHandlers(std::string_view key) {
    const QXSection* section = QXSectionForKey(key);
    if (!section) return nullptr;
    // The position is the distance of the found section from the start of the catalogue, which
    // requires QXSectionForKey to return a pointer into that same array. "skin", as entry 6 there,
    // leads to table[6] here.
    const auto index = static_cast<std::size_t>(section - QXSections().data());
    const std::span<const SectionHandlers> table = sectionTable();
    // The bounds and the key are checked again, so a table out of step with the catalogue gives a
    // card without its extras and not one built by another section's hooks.
    return index < table.size() && table[index].key == key ? &table[index] : nullptr;
}

// Cards of the channel and group pages: a segmented control whose segment is the page.
void QXInspector::appendSectionTabs(const QXPresentationSection& s, const std::vector<std::string>& labels,
                                    const std::string& accessibilitySuffix, QXCard& card,
                                    QXInspectorCard& record) {
    // The control takes the section key as its identifier, and all sections with such tabs share
    // tabChanged.
    appendToBody(card, record,
                 segmented(s.key, labels, s.title + accessibilitySuffix,
                           [this](ns::Control& sender) { tabChanged(sender); }));
}

void QXInspector::buildLevelsControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record) {
    // The order of the labels is the numbering of the pages: RGB is 0, 红 1, 绿 2 and 蓝 3.
    // Reordering them would attach the names to other pages; the same holds for the tab builders
    // below.
    appendSectionTabs(s, {"RGB", "红", "绿", "蓝"}, "通道", card, record);
}

void QXInspector::buildBalanceControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record) {
    appendSectionTabs(s, {"阴影", "中间调", "高光"}, "通道", card, record);
}

void QXInspector::buildMixerControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record) {
    appendSectionTabs(s, {"红输出", "绿输出", "蓝输出"}, "分组", card, record);
}

void QXInspector::buildFilmControls(const QXPresentationSection& s, QXCard& card, QXInspectorCard& record) {
    appendSectionTabs(s, {"减色", "晕光", "辉光", "颗粒", "暗角", "印片"}, "分组", card, record);
}

// The primary card offers to leave a legacy project's input for the CST settings.
void QXInspector::buildPrimaryControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    auto legacy = QXButton("旧版输入 → 改用 CST", [this](ns::Control&) { useCST(); });
    legacy->setIdentifier("legacyInput");
    legacy->setToolTip("保留旧工程输入效果；点击后改用上方 CST 设置，可撤销");
    // The button is built for each project; showRow later passes m_legacyInput together with the
    // row's identifier to the rule that decides whether it is seen.
    appendToBody(card, record, legacy);
}

// The five look LUT rows.
void QXInspector::buildLookControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    for (long n = 1; n <= 5; ++n) {
        // Keys count from 0 and titles from 1: n = 1 gives "look0" titled "风格 LUT 1", and n = 5
        // gives "look4" titled "风格 LUT 5".
        auto row = assetRowForKey(QXFormat("look%ld", n - 1), QXFormat("风格 LUT %ld", n), card);
        // assetRowForKey has already added the row to the card, so it is only listed in the body
        // here; appendToBody would add it a second time.
        record.body.push_back(row);
    }
}

// The one-shot grade, white balance and white sampler.
void QXInspector::buildBaseControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    auto strip = std::make_shared<QXFlippedView>();
    strip->setIdentifier("autoControls");
    // m_oneShot is reached through the inspector when the button is pressed, so it has to be set
    // by then but not yet while the cards are built.
    strip->addSubview(QXButton("自动调色", [this](ns::Control&) { m_oneShot->autoGrade(); }));
    strip->addSubview(QXButton("自动白平衡", [this](ns::Control&) { m_oneShot->autoWhiteBalance(); }));
    auto sampler = QXButton("白平衡吸管", [this](ns::Control&) { m_oneShot->sampleWhiteBalance(); });
    sampler->setToolTip("在画面上吸取中性白色或灰色");
    strip->addSubview(sampler);
    appendToBody(card, record, strip);
}

// A swatch per hue band (the ninth the custom colour) over the custom colour's sampler.
void QXInspector::buildHSLControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    static const char* const bands[] = {"红", "橙", "黄", "绿", "青", "蓝", "紫", "洋红", "自定义"};
    static const double colours[8][3] = {{1.0, 0.2, 0.25}, {1.0, 0.55, 0.12}, {1.0, 0.84, 0.0},
                                          {0.15, 0.76, 0.25}, {0.0, 0.76, 0.8}, {0.0, 0.47, 1.0},
                                          {0.75, 0.15, 0.9}, {1.0, 0.15, 0.65}};
    auto strip = std::make_shared<QXFlippedView>();
    strip->setIdentifier("hslTabs");
    for (int k = 0; k < 9; ++k) {
        auto swatch = std::make_shared<QXSwatchButton>();
        swatch->setButtonType(ns::ButtonType::PushOnPushOff);
        swatch->setTitle("");
        // The tag is the band number from 0 to 8 that tabChanged receives; the first band starts
        // out selected.
        swatch->setTag(k);
        swatch->setAction([this](ns::Control& sender) { tabChanged(sender); });
        swatch->setState(k == 0 ? ns::ControlStateValueOn : ns::ControlStateValueOff);
        swatch->setAccessibilityLabel(std::string(bands[k]) + " HSL");
        // The colour table has eight entries for nine bands, so this test also keeps index 8 from
        // reading past its end. The ninth swatch starts in the accent colour and is the only one
        // given an identifier.
        if (k < 8) {
            swatch->setSwatch(ns::Color::colorWithSRGBRed(colours[k][0], colours[k][1], colours[k][2], 1));
        } else {
            swatch->setSwatch(QXThemeColor("accent"));
            swatch->setIdentifier(QXCustomColorSwatchIdentifier);
        }
        strip->addSubview(swatch);
    }
    appendToBody(card, record, strip);
    auto sample = std::make_shared<QXFlippedView>();
    sample->setIdentifier("sampleControls");
    sample->addSubview(QXButton("吸取自定义 HSL 颜色", [this](ns::Control&) { m_oneShot->sampleCustomColor(); }));
    appendToBody(card, record, sample);
}

// The curve editor; a workspace editor shows four panels side by side, one per channel
// (master, red, green, blue).
void QXInspector::buildCurveControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    if (!m_workspaceEditor) {
        auto curve = std::make_shared<QXCurvePanel>();
        curve->setIdentifier("curveGraph");
        curve->setDelegate(this);
        // The list holds a plain pointer, while the card and record.body own the panel; the same
        // goes for the four workspace panels and the wheels.
        m_graphics.push_back(curve.get());
        appendToBody(card, record, curve);
        return;
    }
    auto strip = std::make_shared<QXWorkspaceCurveStrip>();
    // The strip uses the same identifier as the single panel, so the rules in showRow and
    // heightForRow, which go by identifier, see one kind of row in both layouts. Only the strip
    // enters the body, while m_graphics lists the four panels inside it.
    strip->setIdentifier("curveGraph");
    for (std::int64_t channel = 0; channel < 4; ++channel) {
        auto curve = std::make_shared<QXCurvePanel>();
        curve->setFixedWorkspaceChannel(channel);
        curve->setDelegate(this);
        m_graphics.push_back(curve.get());
        strip->addSubview(curve);
    }
    appendToBody(card, record, strip);
}

void QXInspector::buildGradingControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    auto wheels = std::make_shared<QXWheelPanel>();
    wheels->setIdentifier("gradingWheels");
    wheels->setDelegate(this);
    m_graphics.push_back(wheels.get());
    appendToBody(card, record, wheels);
}

void QXInspector::buildSpiderControls(const QXPresentationSection&, QXCard& card, QXInspectorCard& record) {
    auto spider = std::make_shared<QXSpiderPanel>();
    spider->setDelegate(this);
    spider->setHorizontalLayout(m_workspaceEditor);
    spider->setIdentifier("spiderGraph");
    // The spider panel is kept in a pointer of its own and not in m_graphics, so code that walks
    // that list does not reach it.
    m_spiderPanel = spider.get();
    appendToBody(card, record, spider);
}

// The look card shows each LUT row with its strength below it; the on/off rows of the
// catalogue stay hidden for good (the LUT rows' eyes switch).
void QXInspector::buildLookCard(QXCard& card, QXInspectorCard& record) {
    // Runs as the finish hook, when the LUT rows from buildLookControls and the parameter rows are
    // both in record.body. It collects them by identifier into a new list in display order.
    std::vector<std::shared_ptr<ns::View>> body;
    auto find = [&](const std::string& id) -> std::shared_ptr<ns::View> {
        for (const auto& v : record.body)
            if (v->identifier() == id) return v;
        return nullptr;
    };
    for (long n = 0; n <= 4; ++n) {
        if (auto row = find(QXFormat("asset:look%ld", n))) body.push_back(row);
        // Strength keys are numbered one higher than the asset keys, and the first has a name of
        // its own: "look0" is followed by "postLUTStrength", "look1" by "look2Strength" and
        // "look4" by "look5Strength". A row that is not found is skipped.
        if (auto row = find(n == 0 ? std::string("postLUTStrength") : QXFormat("look%ldStrength", n + 1)))
            body.push_back(row);
    }
    for (const auto& v : record.body)
        if (std::find(body.begin(), body.end(), v) == body.end()) v->setHidden(true);
    record.body = std::move(body);
    record.add = plainButton("+", [this](ns::Control& sender) { addLook(sender); });
    record.add->setFont(ns::Font::boldSystemFontOfSize(20));
    record.add->setAccessibilityLabel("添加风格 LUT");
    card.addSubview(record.add);
    if (m_workspaceEditor) buildRecentStrip(card);
}

// The mask panel of the card's node opens the body; the tool buttons.
void QXInspector::buildCardTools(const QXPresentationSection& s, std::int64_t tag, QXCard& card,
                                 QXInspectorCard& record) {
    {
        // When the manager is a QXToolManager, the mask panel works on that tool's host and node.
        // Otherwise it uses the manager itself with a node name made from the section, such as
        // "base:curve" for the curve card.
        auto* tool = dynamic_cast<QXToolManager*>(m_manager);
        record.maskPanel = std::make_shared<QXToolMaskPanel>(tool ? tool->host() : m_manager,
                                                             tool ? tool->nodeID() : "base:" + s.key);
        card.addSubview(record.maskPanel);
        // Inserting at the front puts the mask panel above all other body views, including those
        // the finish hook has just reordered.
        record.body.insert(record.body.begin(), record.maskPanel);
    }
    record.maskButton = symbolButton("circle.dashed.inset.filled", "添加蒙版", [this](ns::Control& sender) {
        toolMask(sender.tag(), sender);
    });
    record.maskButton->setTag(tag);
    // The mask, repeat and remove buttons share this identifier, so it marks the group and does
    // not tell them apart; the record's fields do that, and the tag names the section.
    record.maskButton->setIdentifier(QXLayerActionIdentifier);
    record.maskButton->setToolTip("添加本工具的独立蒙版");
    record.maskButton->setAccessibilityLabel(s.title + "添加蒙版");
    card.addSubview(record.maskButton);
    record.maskBadge = std::make_shared<QXMaskCountBadge>();
    record.maskBadge->setHidden(true);
    record.maskBadge->setAccessibilityLabel(s.title + "蒙版数量");
    card.addSubview(record.maskBadge);
    record.repeatButton = symbolButton("plus.square.on.square", "再加一层",
                                       [this](ns::Control& sender) { repeatTool(sender.tag()); });
    record.repeatButton->setTag(tag);
    record.repeatButton->setIdentifier(QXLayerActionIdentifier);
    record.repeatButton->setToolTip("紧接当前工具插入一层初始化工具");
    record.repeatButton->setAccessibilityLabel(s.title + "再加一层");
    card.addSubview(record.repeatButton);
    record.removeButton = symbolButton("minus.square", "删除此层",
                                       [this](ns::Control& sender) { removeTool(sender.tag()); });
    record.removeButton->setTag(tag);
    record.removeButton->setIdentifier(QXLayerActionIdentifier);
    record.removeButton->setToolTip("删除此层并还原参数、LUT 与蒙版");
    record.removeButton->setAccessibilityLabel(s.title + (m_embedded ? "删除此层" : "删除模块"));
    card.addSubview(record.removeButton);
}

// Gathers what the visibility rules depend on and leaves the decision to QXShowRow, which sees
// only this state, the row's identifier and the section key. A new condition therefore needs a
// field in the state, filled in here.
bool QXInspector::showRow(const ns::View& row, const std::string& sectionKey) const {
    QXRowRuleState state;
    state.workspaceEditor = m_workspaceEditor;
    state.embedded = m_embedded;
    state.unified = m_unified;
    for (const QXInspectorCard& card : m_cards)
        if (card.section.key == "skin") {
            // Both skin fields keep their initial values when the inspector has no skin card,
            // which lets the rules tell a missing card from a removed one.
            state.hasSkinCard = true;
            state.skinRemoved = card.removed;
        }
    state.legacyInput = m_legacyInput;
    state.managedColor = m_managedColor;
    state.primaryCMS = m_primaryCMS;
    state.tab = tab(sectionKey);
    state.visibleLooks = m_visibleLooks;
    // The mask panel is recognised by its type, not its identifier, and its content height goes
    // into the rules; heightForRow uses the same value as the row's height.
    if (const auto* panel = dynamic_cast<const QXToolMaskPanel*>(&row)) state.maskContentHeight = panel->contentHeight();
    return QXShowRow(state, row.identifier(), sectionKey);
}

double QXInspector::heightForRow(const ns::View& row) const {
    if (const auto* panel = dynamic_cast<const QXToolMaskPanel*>(&row)) return panel->contentHeight();
    return QXRowHeight(row.identifier());
}

bool QXInspector::initiallyExpandedSection(const std::string& key) const {
    std::optional<std::string> sole;
    int count = 0;
    for (const QXInspectorCard& card : m_cards)
        if (!card.removed && card.section.key != "output") {
            ++count;
            // The key is overwritten by each card that counts, so it is meaningful only if there
            // was exactly one. With curve and hsl both present it ends as "hsl" with a count of 2,
            // and the test after the loop clears it.
            sole = card.section.key;
        }
    if (count != 1) sole.reset();
    // Embedded and workspace inspectors are treated alike here, so the two flags are joined into
    // one argument.
    return QXInitiallyExpandedSection(key, m_embedded || m_workspaceEditor, sole);
}

}  // namespace qx
