// SPDX-License-Identifier: Apache-2.0
// The inspector object: creation in its three modes, the header and its actions, the
// notifications it follows and its life cycle.
#include "inspector/QXInspector.h"

#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSFont.h"
#include "appkit/NSWorkspace.h"
#include "effect/QXHostEdit.h"
#include "effect/QXLUTLibrary.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "inspector/QXCurvePanel.h"
#include "inspector/QXInspectorLayout.h"
#include "inspector/QXSpiderPanel.h"
#include "inspector/QXTheme.h"
#include "inspector/QXToolLayerController.h"
#include "inspector/QXToolMaskPanel.h"
#include "renderer/QXRendererViews.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "effect/QXNotifications.h"
#include "plugin/QXViewerParameterBridge.h"

namespace qx {

namespace {

// The maker's page of its other plug-ins.
constexpr const char* kWebsiteAddress = "https://quilo.color/plugins";
constexpr const char* kWebsiteTitle = "更多 Quilo 插件 · quilo.color/plugins";
constexpr const char* kVersion = "1.1.5";

}  // namespace

std::function<std::shared_ptr<ns::View>(fx::APIManager*, QXRenderer*)> QXInspectorViewFactory() {
    return [](fx::APIManager* manager, QXRenderer* renderer) -> std::shared_ptr<ns::View> {
        return QXInspector::make(manager, QXRendererViewsOf(renderer));
    };
}

std::shared_ptr<QXInspector> QXInspector::make(fx::APIManager* manager, QXRendererViews* renderer,
                                               const std::string& workspaceType,
                                               std::shared_ptr<QXToolManager> ownedManager) {
    auto inspector = std::make_shared<QXInspector>(manager, renderer, workspaceType, std::move(ownedManager));
    inspector->finishInitialisation();
    return inspector;
}

QXInspector::QXInspector(fx::APIManager* manager, QXRendererViews* renderer, const std::string& workspaceType,
                         std::shared_ptr<QXToolManager> ownedManager)
    : ns::View(ns::Rect{0, 0, 360, 406}),
      m_manager(manager),
      m_ownedManager(std::move(ownedManager)),
      m_renderer(renderer),
      m_workspaceType(workspaceType),
      m_writer(manager, dynamic_cast<::QXToolManager*>(manager) ? dynamic_cast<::QXToolManager*>(manager)->host()
                                                                 : manager) {
    m_workspaceEditor = !workspaceType.empty();
    m_embedded = dynamic_cast<QXToolManager*>(manager) != nullptr;
    m_layers = std::make_unique<QXToolLayerController>(hostManager());
    m_layers->setShowError([this](const std::string& message) { showError(message); });
    m_layers->setSectionTitle([](std::string_view type) {
        for (const QXPresentationSection& s : QXPresentationSections(false, true))
            if (s.key == type) return s.title;
        return std::string(type);
    });
    m_layers->setLookRowsReset([this]() { setVisibleLooks(1); });

    QXLUTAssetRows::Context rows;
    rows.manager = manager;
    rows.library = QXLUTLibrary::create();
    rows.renderer = m_renderer;
    rows.inWindow = [this] { return window() != nullptr; };
    rows.refresh = [this] { refresh(); };
    rows.writer = this;
    m_assetRows = std::make_unique<QXLUTAssetRows>(std::move(rows));
    QXOneShotActions::Context actions;
    actions.manager = manager;
    actions.embedded = m_embedded;
    actions.writer = this;
    actions.preview = [this]() -> std::shared_ptr<const ns::Bytes> {
        return m_renderer ? m_renderer->preview() : nullptr;
    };
    actions.cancelAssetLoads = [this] { m_assetRows->cancelAssetLoads(); };
    m_oneShot = std::make_unique<QXOneShotActions>(std::move(actions));
}

QXInspector::~QXInspector() {
    // A drag still open when the view goes closes its undo group.
    try {
        graphicGesture(false, {});
    } catch (...) {
    }
    try {
        if (m_closeWorkspace) m_closeWorkspace();
    } catch (...) {
    }
    for (ns::View* g : m_graphics) {
        if (auto* curve = dynamic_cast<QXCurvePanel*>(g)) curve->setDelegate(nullptr);
    }
    if (m_spiderPanel) m_spiderPanel->setDelegate(nullptr);
    for (const ns::ObserverToken& token : m_observers) ns::NotificationCenter::defaultCenter().removeObserver(token);
    ns::Workspace::shared().notificationCenter().removeObserver(m_workspaceObserver);
}

fx::CustomParameterActionAPI_v4* QXInspector::actionAPI() const {
    return m_manager ? m_manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
}

fx::APIManager* QXInspector::hostManager() const {
    if (auto* tool = dynamic_cast<QXToolManager*>(m_manager)) return tool->host();
    return m_manager;
}

std::int64_t QXInspector::tab(const std::string& key) const {
    // The primary card's three flags live beside the pages.
    if (key == "managedColor") return m_managedColor ? 1 : 0;
    if (key == "primaryCMS") return m_primaryCMS ? 1 : 0;
    if (key == "legacyInput") return m_legacyInput ? 1 : 0;
    const auto it = m_tabs.find(key);
    return it == m_tabs.end() ? 0 : it->second;
}

QXInspectorCard* QXInspector::cardForKey(const std::string& key) {
    for (QXInspectorCard& card : m_cards)
        if (card.section.key == key) return &card;
    return nullptr;
}

QXInspectorControl* QXInspector::controlForKey(const std::string& key) {
    const QXDescriptor* d = QXDescriptorForKey(key);
    if (!d) return nullptr;
    const auto it = m_controls.find(d->pid);
    return it == m_controls.end() ? nullptr : &it->second;
}

void QXInspector::finishInitialisation() {
    const std::uint64_t span = QXBetaSpanBegin("inspector_create");
    // Height and starter tool.
    bool cstStarter = false;
    if (m_embedded) {
        m_preferredHeight = 780;
    } else {
        m_preferredHeight = m_workspaceEditor ? 780 : 406;
        if (auto* action = actionAPI()) {
            QXHostEdit read(action, this);
            const QXToolDocument tools = QXReadTools(m_manager, action->currentTime());
            read.end();
            const ns::Value starter = tools.document()["starterTool"];
            cstStarter = starter.isString() && starter.string() == "cst";
        }
    }
    // Section list.
    const bool separateOutput = m_embedded ? false : m_workspaceEditor ? m_workspaceType == "output" : true;
    std::vector<QXPresentationSection> sections = QXPresentationSections(cstStarter, separateOutput);
    if (m_embedded || m_workspaceEditor) {
        std::string type = m_workspaceType;
        if (type.empty())
            if (auto* tool = dynamic_cast<QXToolManager*>(m_manager)) type = tool->type();
        std::vector<QXPresentationSection> kept;
        for (QXPresentationSection& s : sections)
            if (s.key == type) kept.push_back(std::move(s));
        sections = std::move(kept);
    }
    m_sections = std::move(sections);

    setAutoresizingMask(ns::ViewWidthSizable);
    setClipsToBounds(true);
    setWantsLayer(true);
    setAppearanceName(QXThemeIsLight() ? ns::NSAppearanceNameAqua : ns::NSAppearanceNameDarkAqua);

    buildHeader();

    if (!m_embedded || m_workspaceEditor) {
        m_scroll = std::make_shared<QXInspectorScrollView>(ns::Rect{0, 0, 360, 406});
        m_scroll->setHasVerticalScroller(false);
        m_scroll->setHasHorizontalScroller(m_workspaceEditor);
        m_scroll->setScrollerStyle(ns::ScrollerStyle::Overlay);
        m_scroll->setDrawsBackground(false);
        m_scroll->setAutohidesScrollers(true);
        m_scroll->setBorderType(ns::BorderType::NoBorder);
        m_scroll->setClipsToBounds(true);
        m_scroll->contentView()->setClipsToBounds(true);
        m_scroll->setAccessibilityLabel("调色参数滚动区");
    }
    m_document = std::make_shared<QXFlippedView>(ns::Rect{0, 0, 360, 1000});
    m_document->setAccessibilityLabel("调色参数");
    m_document->setIdentifier(QXInspectorBackgroundIdentifier);
    if (m_scroll) {
        m_scroll->setDocumentView(m_document);
        addSubview(m_scroll);
    } else {
        addSubview(m_document);
    }

    if (!m_embedded && !m_workspaceEditor) {
        // The colour-management settings, folded away until the header opens them.
        m_managedPanel = std::make_shared<QXManagedColorPanel>(m_manager, m_renderer, m_assetRows.get());
        m_managedPanel->setHidden(true);
        m_document->addSubview(m_managedPanel);
    }
    buildCards();
    observe();

    themeChanged();
    setAccessibilityLabel(QXInspectorAccessibilityLabel);
    refresh();

    if (!m_embedded && !m_workspaceEditor) {
        // The default height: every card folded by its default rule at the narrowest
        // width, with the header of that width above it.
        const ns::Size previous = frame().size;
        m_measuringDefaultHeight = true;
        setFrameSize({280, 406});
        layoutNow();
        m_maximumViewportHeight = std::ceil(m_stackHeight + 212);
        m_measuringDefaultHeight = false;
        m_preferredHeight = m_maximumViewportHeight;
        setFrameSize({previous.width, m_preferredHeight});
    }
    setNeedsLayout(true);
    layoutNow();
    QXBetaSpanEnd(span);
}

void QXInspector::buildHeader() {
    auto target = [this](void (QXInspector::*method)(ns::Control&)) {
        return [this, method](ns::Control& sender) { (this->*method)(sender); };
    };
    m_brand = QXLabel("◒ Quilo调色", 16);
    m_brand->setFont(ns::Font::boldSystemFontOfSize(16));
    m_brand->setTextColor(QXThemeColor("text"));
    m_subtitle = QXLabel(std::string(kVersion), 9);
    m_subtitle->setTextColor(QXThemeColor("secondary"));
    m_websiteLink = std::make_shared<QXWebsiteLink>();
    m_websiteLink->setTitle(kWebsiteTitle);
    m_websiteLink->setFont(ns::Font::systemFontOfSize(11));
    m_websiteLink->setBordered(false);
    m_websiteLink->setAlignment(ns::TextAlignment::Left);
    m_websiteLink->setToolTip(kWebsiteAddress);
    m_websiteLink->setAccessibilityLabel(kWebsiteTitle);
    m_websiteLink->setAction([](ns::Control&) { ns::Workspace::shared().openURL(kWebsiteAddress); });
    m_resetAll = QXButton("↺", [this](ns::Control&) { resetAll(); });
    m_resetAll->setBordered(false);
    m_resetAll->setToolTip("恢复全部调色参数与 LUT");
    m_resetAll->setAccessibilityLabel("全部还原");
    m_save = QXButton("保存预设", [this](ns::Control&) { m_oneShot->savePreset(); });
    m_save->setIdentifier(QXPrimaryActionIdentifier);
    m_load = QXButton("载入预设", [this](ns::Control&) { m_oneShot->loadPreset(); });
    m_export = QXButton("导出 LUT", [this](ns::Control&) { m_oneShot->exportLUT(); });
    m_colorSettings = QXButton("颜色设置", target(&QXInspector::toggleColorSettings));
    m_colorSettings->setToolTip("展开或折叠颜色设置");
    m_colorSettings->setAccessibilityLabel("颜色设置");
    m_colorSettings->setAccessibilityValue(ns::Value("已折叠"));
    m_workspaceButton = QXButton("控制面板", {});
    m_workspaceButton->setAccessibilityLabel("打开调色控制面板");
    m_addModule = std::make_shared<QXThemePopUpButton>(ns::Rect{}, true);
    m_addModule->setFont(ns::Font::systemFontOfSize(11));
    m_addModule->setAccessibilityLabel("添加模块");
    m_addModule->addItemWithTitle("＋ 添加模块");
    for (const QXPresentationSection& s : QXPresentationSections(false, false)) {
        m_addModule->addItemWithTitle(s.title);
        ns::MenuItem* item = m_addModule->lastItem();
        item->setRepresentedObject(ns::Value(s.key));
        item->setAction([this, key = s.key](ns::MenuItem&) { addModule(key); });
    }
    m_mosaicButton = QXButton("局部马赛克", target(&QXInspector::showMosaicMenu));
    m_mosaicButton->setAccessibilityLabel("局部马赛克");
    m_mosaicButton->setToolTip("选择人脸或已绘制蒙版，并调整马赛克方块大小");

    const bool hidden = m_embedded || m_workspaceEditor;
    for (ns::View* v : std::initializer_list<ns::View*>{m_brand.get(), m_subtitle.get(), m_websiteLink.get(),
                                                        m_resetAll.get(), m_save.get(), m_load.get(), m_export.get(),
                                                        m_colorSettings.get(), m_workspaceButton.get(),
                                                        m_addModule.get(), m_mosaicButton.get()}) {
        addSubview(v->sharedFromThis());
        v->setHidden(hidden);
    }
    const std::vector<std::string>& names = QXThemeNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto button = QXButton(names[i], target(&QXInspector::selectTheme));
        button->setButtonType(ns::ButtonType::PushOnPushOff);
        button->setTag(static_cast<std::int64_t>(i) + QXThemeLightIndex);
        button->setIdentifier(QXAppearanceToggleIdentifier);
        button->setToolTip(names[i] + "主题");
        button->setAccessibilityLabel(names[i] + "主题");
        addSubview(button);
        button->setHidden(hidden);
        m_themeButtons.push_back(button);
    }
}

void QXInspector::observe() {
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    m_observers.push_back(center.addObserver(QXModelChanged, hostManager(),
                                             [this](const ns::Notification& n) { modelChanged(n); }));
    if (m_embedded && m_manager != hostManager())
        m_observers.push_back(center.addObserver(QXModelChanged, m_manager,
                                                 [this](const ns::Notification& n) { modelChanged(n); }));
    m_observers.push_back(
        center.addObserver(QXThemeDidChange, nullptr, [this](const ns::Notification&) { themeChanged(); }));
    ns::NotificationCenter& workspace = ns::Workspace::shared().notificationCenter();
    m_workspaceObserver = workspace.addObserver(ns::WorkspaceAccessibilityDisplayOptionsDidChangeNotification, nullptr,
                                                [this](const ns::Notification&) { themeChanged(); });
    if (!m_embedded && !m_workspaceEditor) {
        m_observers.push_back(center.addObserver(QXViewerToolRequested, m_manager, [this](const ns::Notification& n) {
            revealViewerTool(n.userInfo);
        }));
        m_observers.push_back(center.addObserver(QXWorkspaceToolSelection, m_manager, [this](const ns::Notification& n) {
            rememberWorkspaceSelection(n);
        }));
    }
    if (m_renderer) {
        m_observers.push_back(center.addObserver(QXPreviewDidChange, m_renderer,
                                                 [this](const ns::Notification&) { previewChanged(); }));
        m_observers.push_back(center.addObserver(QXOutputHistogramDidChange, m_renderer,
                                                 [this](const ns::Notification&) { curveOutputChanged(); }));
    }
}

void QXInspector::selectTheme(ns::Control& sender) { QXSetThemeIndex(sender.tag()); }

void QXInspector::rememberWorkspaceSelection(const ns::Notification& notification) {
    const ns::Value& node = notification.userInfo["node"];
    if (node.isString() && !node.string().empty()) m_workspaceSelectedNode = node.string();
}

void QXInspector::toggleColorSettings(ns::Control&) {
    m_colorSettingsExpanded = !m_colorSettingsExpanded;
    m_colorSettings->setAccessibilityValue(ns::Value(m_colorSettingsExpanded ? "已展开" : "已折叠"));
    if (m_managedPanel) m_managedPanel->setHidden(!m_colorSettingsExpanded);
    setNeedsLayout(true);
}

void QXInspector::showMosaicMenu(ns::Control& sender) {
    QXPostMosaicMenuRequest(m_manager, sender.sharedFromThis());
}

void QXInspector::tabChanged(ns::Control& sender) {
    if (auto* segmented = dynamic_cast<ns::SegmentedControl*>(&sender)) {
        m_tabs[segmented->identifier()] = segmented->selectedSegment();
    } else if (auto* swatch = dynamic_cast<QXSwatchButton*>(&sender)) {
        m_tabs["hsl"] = swatch->tag();
        if (ns::View* strip = swatch->superview())
            for (const auto& sub : strip->subviews())
                if (auto* sibling = dynamic_cast<QXSwatchButton*>(sub.get()))
                    sibling->setState(sibling->tag() == swatch->tag() ? ns::ControlStateValueOn
                                                                      : ns::ControlStateValueOff);
    }
    setNeedsLayout(true);
    ns::AccessibilityPostNotification(this, "AXLayoutChanged");
}

void QXInspector::setVisibleLooks(std::int64_t count) {
    m_visibleLooks = std::clamp<std::int64_t>(count, 1, 5);
    setNeedsLayout(true);
}

void QXInspector::addLook(ns::Control&) {
    m_visibleLooks = std::min<std::int64_t>(m_visibleLooks + 1, 5);
    setNeedsLayout(true);
}

void QXInspector::modelChanged(const ns::Notification& notification) {
    if (!ns::isMainThread()) {
        std::weak_ptr<ns::View> weak = weak_from_this();
        ns::mainQueue().async([weak]() {
            if (auto view = weak.lock()) static_cast<QXInspector*>(view.get())->refresh();
        });
        return;
    }
    refresh();
    if (m_embedded) return;
    const ns::Value node = notification.userInfo["scrollToTool"];
    if (!node.isString() || node.string().empty()) return;
    const auto it = m_stackViews.find(node.string());
    if (it == m_stackViews.end()) return;
    layoutNow();
    m_document->scrollPoint({0, std::max(it->second->frame().origin.y - 8, 0.0)});
}

void QXInspector::themeChanged() {
    setAppearanceName(QXThemeIsLight() ? ns::NSAppearanceNameAqua : ns::NSAppearanceNameDarkAqua);
    const ns::Color accent = QXThemeColor("accent");
    for (QXInspectorCard& card : m_cards) {
        for (QXThemeButton* b : {card.enabled.get(), card.maskButton.get(), card.repeatButton.get(),
                                 card.removeButton.get()})
            if (b) b->setContentTintColor(accent);
    }
    if (ns::Layer* l = layer()) l->backgroundColor = QXThemeColor("background");
    for (const auto& button : m_themeButtons)
        button->setState(button->tag() == QXThemeIndex() ? ns::ControlStateValueOn : ns::ControlStateValueOff);
    if (m_websiteLink)
        m_websiteLink->setAttributedTitle(ns::AttributedString(
            m_websiteLink->title(), QXThemeTextAttributes(m_websiteLink->font(), accent)));
    for (auto& [pid, control] : m_controls)
        if (control.field) control.field->setBackgroundColor(QXThemeColor("field"));
    for (QXAssetBrowser* browser : {m_assetRows->browser().get(), m_recentBrowser.get()})
        if (browser) browser->updatePalette(QXThemePalette());
    std::function<void(ns::View&)> redraw = [&](ns::View& v) {
        v.setNeedsDisplay(true);
        for (const auto& sub : v.subviews()) redraw(*sub);
    };
    redraw(*this);
}

void QXInspector::previewChanged() {
    if (m_managedPanel) m_managedPanel->refreshContext();
    if (!m_renderer) return;
    const QXPreviewData preview = m_renderer->lookLUTPreview();
    for (QXAssetBrowser* browser : {m_assetRows->browser().get(), m_recentBrowser.get()})
        if (browser && browser->visible()) browser->updatePreview(preview);
}

void QXInspector::curveOutputChanged() {
    if (!m_renderer) return;
    std::vector<QXCurvePanel*> shown;
    for (ns::View* g : m_graphics)
        if (auto* curve = dynamic_cast<QXCurvePanel*>(g); curve && !curve->isHiddenOrHasHiddenAncestor())
            shown.push_back(curve);
    if (shown.empty()) return;
    const ns::Value histogram = m_renderer->outputHistogram();
    std::optional<ns::Bytes> bytes;
    if (histogram.isData()) bytes = histogram.bytes();
    for (QXCurvePanel* curve : shown) curve->setHistogram(bytes);
}

void QXInspector::viewDidMoveToWindow() {
    if (window()) {
        refresh();
        ns::AccessibilityPostNotification(this, "AXLayoutChanged");
    } else {
        // Out of its window the inspector cannot take a LUT chosen anywhere: the loads
        // are dropped, and the browser a row opened closes rather than let the user
        // pick in it for nothing (as when the inspector goes).
        graphicGesture(false, {});
        m_assetRows->cancelAssetLoads();
        m_assetRows->closeBrowser();
        if (m_closeWorkspace) m_closeWorkspace();
    }
}

void QXInspector::drawRect(const ns::Rect&) {
    if (m_workspaceEditor) {
        const double grey = QXThemeIsLight() ? 0.88 : 0.145;
        ns::Color::colorWithWhite(grey, 1).setFill();
        ns::BezierPath::fillRect(bounds());
        return;
    }
    QXDrawThemeSurface(ns::BezierPath::bezierPathWithRect(bounds()), false);
}

void QXInspector::showError(const std::string& message) { QXShowError(message); }

}  // namespace qx
