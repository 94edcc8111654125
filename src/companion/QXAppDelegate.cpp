// SPDX-License-Identifier: Apache-2.0
// The companion application's shell: launch, window, cards, menus, menu-bar item and
// quit.
#include "companion/QXAppDelegate.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "appkit/NSAlert.h"
#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSWorkspace.h"
#include "companion/QXApplications.h"
#include "companion/QXBundle.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace qx::companion {

namespace {

using ns::UserInterfaceLayoutOrientation;
constexpr auto kVertical = UserInterfaceLayoutOrientation::Vertical;
constexpr auto kHorizontal = UserInterfaceLayoutOrientation::Horizontal;

ns::Color white() { return ns::Color::whiteColor(); }
// Takes the first three components as sRGB red, green and blue; alpha is fixed at 1, so display
// colours come out opaque.
ns::Color colour(const RegistrationDisplay::Colour& c) { return ns::Color::colorWithSRGBRed(c[0], c[1], c[2], 1); }

// The window's root: a backdrop whose scroll view fills it, and whose document is as
// wide as the scroll view's content and at least as high.
class QXAppContentView : public QXSurface {
public:
    QXAppContentView() : QXSurface({}, true) {}
    // Both parts are held by shared pointer, and layout() does nothing until both are set.
    // buildInterface() therefore calls this before its first relayout().
    void setParts(std::shared_ptr<ns::ScrollView> scroll, std::shared_ptr<ns::View> document) {
        m_scroll = std::move(scroll);
        m_document = std::move(document);
    }
    // Runs from the outside in: the scroll view gets its frame first, because contentSize()
    // depends on it, then the document is measured at that content width. With content 920 by 850,
    // a document needing 1400 becomes 920 by 1400, while one needing 600 is stretched to 850 so
    // that it still fills the window.
    void layout() override {
        if (!m_scroll || !m_document) return;
        m_scroll->setFrame(bounds());
        const ns::Size content = m_scroll->contentSize();
        const double height = std::max(content.height, m_document->heightForWidth(content.width));
        m_document->setFrame({0, 0, content.width, height});
        // Comes last, so the scroll view arranges itself against the document's new height rather
        // than the previous one.
        m_scroll->tile();
    }

private:
    std::shared_ptr<ns::ScrollView> m_scroll;
    std::shared_ptr<ns::View> m_document;
};

// The borderless link to the maker's release address: 13-point medium blue, 28 high.
class QXLinkButton : public ns::Button {
public:
    // The order matters here. The plain title is set before the attributed one, so the styled text
    // is what remains, and `title` is moved from only at its last use. The width is taken from
    // fittingSize() once the text and font are in place.
    explicit QXLinkButton(std::string title) {
        setBordered(false);
        ns::TextAttributes a;
        a.font = ns::Font::systemFontOfSize(13, ns::FontWeightMedium);
        a.foregroundColor = QXAppBlue();
        a.paragraphStyle = ns::ParagraphStyle{ns::TextAlignment::Left, ns::LineBreakMode::TruncatingMiddle, 0};
        setTitle(title);
        setAttributedTitle(ns::AttributedString(std::move(title), a));
        setFrameSize({fittingSize().width, 28});
    }
    // The width is ignored because the title stays on one line: when space is short it is
    // truncated in the middle instead of wrapping.
    double heightForWidth(double) const override { return 28; }
};

// Walks the view and all its descendants depth first and flags each for layout and redraw. A
// changed label deep inside a card can alter the height of the card, its row and the document, so
// flagging the label alone would not be enough.
void markLayout(ns::View& view) {
    view.setNeedsLayout(true);
    view.setNeedsDisplay(true);
    for (const auto& sub : view.subviews()) markLayout(*sub);
}

// Turns a value that is not a string into an empty one, so callers handle an absent key and a
// wrongly typed one in the same way.
std::string stringOf(const ns::Value& value) { return value.isString() ? value.string() : std::string(); }

}  // namespace

// Gathers the settings of the running process. `version` and `build` are read by the registration
// and updater configurations before they are moved into the result, so those calls must stay above
// the moves. atoll reads leading digits only: "412" gives 412, "4.2" gives 4, and text without
// leading digits gives 0.
QXAppConfiguration QXAppConfiguration::forProcess(std::string version, std::string build,
                                                  std::vector<std::string> arguments) {
    QXAppConfiguration c;
    c.registration = RegistrationConfiguration::forProcess(kApplicationBundleIdentifier, version, build);
    c.updater = UpdaterConfiguration::forProcess(std::atoll(build.c_str()));
    c.applicationFolders = QXApplications::standardFolders();
    c.openURL = [](const std::string& url, std::string* error) { return QXApplications::openURL(url, error); };
    c.version = std::move(version);
    c.build = std::move(build);
    c.arguments = std::move(arguments);
    return c;
}

// Only stores the configuration. The window, registration and updater do not exist until
// applicationDidFinishLaunching(), so accessors that dereference them, such as registration(),
// must not be called earlier.
AppDelegate::AppDelegate(QXAppConfiguration configuration) : m_configuration(std::move(configuration)) {}

// Clears the shared flag first: delayed blocks hold their own copy of m_alive and test it before
// touching `this`, so one that fires after destruction does nothing. The rest detaches this object
// from things that outlive it or still point at it, and also works when applicationWillTerminate()
// has already done part of the job.
AppDelegate::~AppDelegate() {
    *m_alive = false;
    m_updateProgressTimer.cancel();
    // applicationWillTerminate() resets m_observing after removing the observers, so the tokens
    // are not handed back a second time here.
    if (m_observing) {
        ns::NotificationCenter::defaultCenter().removeObserver(m_diagnosticsObserver);
        ns::Workspace::shared().notificationCenter().removeObserver(m_accessibilityObserver);
    }
    if (m_updater) m_updater->changed = nullptr;
    if (m_statusItem) ns::StatusBar::systemStatusBar().removeStatusItem(m_statusItem);
    // The application's menu is cleared only if it is still the one built here; a menu installed
    // later by someone else stays.
    if (ns::Application::shared().mainMenu() == m_mainMenu.get()) ns::Application::shared().setMainMenu(nullptr);
    // The window holds this object as its delegate, so the link is cut before the members are
    // destroyed.
    if (m_window) m_window->setDelegate(nullptr);
}

// ------------------------------------------------------------------ launch

void AppDelegate::applicationDidFinishLaunching() {
    // The window comes first because buildInterface() installs its content view into it. Telemetry
    // starts before the interface, which reads QXBetaEnabled() for the initial state of the check
    // box.
    buildWindow();
    QXBetaStart();
    buildInterface();
    buildMenu();
    buildStatusItem();

    // A notification may arrive before m_registration exists. refreshDiagnostics() copes with
    // that, since refreshBackgroundState() returns early while the pointer is null.
    m_diagnosticsObserver = ns::NotificationCenter::defaultCenter().addObserver(
        kQXBetaDiagnosticsChanged, nullptr, [this](const ns::Notification&) { refreshDiagnostics(); }, this);

    // Created after the cards, because its callbacks write into them, and wired up before
    // checkRegistration() below, so no state of the first check is missed.
    m_registration = std::make_unique<QXPluginRegistration>(m_configuration.registration);
    m_registration->changed = [this] { registrationChanged(); };
    m_registration->orderOut = [this] { m_window->orderOut(); };

    m_updater = std::make_unique<QXBetaUpdater>(m_configuration.updater);
    m_updater->changed = [this](const ns::Dictionary& state) { updateChanged(state); };

    // Looks at the pending build left by an earlier run before this launch starts its own update
    // check.
    finishedUpdateAtLaunch();

    m_accessibilityObserver = ns::Workspace::shared().notificationCenter().addObserver(
        ns::WorkspaceAccessibilityDisplayOptionsDidChangeNotification, nullptr,
        [this](const ns::Notification&) { accessibilityChanged(); }, this);
    m_observing = true;

    m_window->makeKeyAndOrderFront();
    // Fills in the diagnostics card and, through refreshBackgroundState(), the registration card
    // as well, replacing the placeholder texts given in buildInterface().
    refreshDiagnostics();
    checkRegistration();
    m_updater->check();

    const auto& args = m_configuration.arguments;
    // The probe is opt-in by command-line argument and starts five seconds after launch. The block
    // carries a copy of m_alive because the delegate may be gone by then.
    if (std::find(args.begin(), args.end(), "--diagnostics-probe") != args.end()) {
        ns::mainQueue().asyncAfter(5, [this, alive = m_alive] {
            if (*alive) runDiagnosticsProbe();
        });
    }
}

// Reports an installation as completed once the running build has reached the recorded one. With
// 120 pending, build 120 or 121 sends the event with count 120 and removes the key, so it is
// reported once; build 119 leaves the key for a later launch. A pending value of zero or less
// means there is nothing to report.
void AppDelegate::finishedUpdateAtLaunch() {
    std::unique_ptr<ns::UserDefaults> own;
    // `own` has to live as long as the reference below, which points into it when a suite is
    // configured.
    if (!m_configuration.defaultsSuite.empty()) own = std::make_unique<ns::UserDefaults>(m_configuration.defaultsSuite);
    ns::UserDefaults& defaults = own ? *own : ns::UserDefaults::standard();
    const std::int64_t pending = defaults.integerForKey(kPendingUpdateBuildKey);
    const long long build = std::atoll(m_configuration.build.c_str());
    if (pending > 0 && build >= pending) {
        QXBetaEvent("update_installer",
                    ns::Value(ns::Dictionary{{"status", "completed"}, {"count", static_cast<long long>(pending)}}));
        defaults.removeObject(kPendingUpdateBuildKey);
    }
}

// Centres a 920 by 850 content area in the visible part of the main screen. For a visible frame of
// 1920 by 1055 at the origin this gives x = 500 and y = 102.5. The frame's own origin is added
// because the visible area need not start at zero. On a screen smaller than the window the offset
// turns negative, so the overhang is shared by both sides.
void AppDelegate::buildWindow() {
    const ns::Size size{920, 850};
    const ns::Rect screen = ns::Screen::main().visibleFrame();
    const ns::Rect content{screen.origin.x + (screen.size.width - size.width) / 2,
                           screen.origin.y + (screen.size.height - size.height) / 2, size.width, size.height};
    m_window = std::make_unique<ns::Window>(content, ns::WindowStyleMaskTitled | ns::WindowStyleMaskClosable |
                                                         ns::WindowStyleMaskMiniaturizable |
                                                         ns::WindowStyleMaskResizable |
                                                         ns::WindowStyleMaskFullSizeContentView);
    m_window->setTitle("Quilo调色");
    m_window->setAppearanceName(ns::NSAppearanceNameDarkAqua);
    m_window->setContentMinSize({760, 620});
    m_window->setDelegate(this);
}

// Creates the cards top down and keeps pointers to the controls whose text or state changes later;
// registrationChanged(), updateChanged() and refreshDiagnostics() write through them. The initial
// texts are placeholders until those methods run. Button actions capture `this` and call the same
// methods as the menus.
void AppDelegate::buildInterface() {
    const auto secondary = QXAppSecondaryText();
    using Views = std::vector<std::shared_ptr<ns::View>>;

    auto link = std::make_shared<QXLinkButton>(std::string(kQXReleaseAddress) + "  ↗");
    link->setAction([this](ns::Control&) { openWebsite(); });

    auto centred = [](std::shared_ptr<QXLabelField> label) {
        label->setAlignment(ns::TextAlignment::Center);
        return label;
    };
    // snprintf limits the line to this buffer and terminates it, so an unusually long version or
    // build is cut short instead of overrunning.
    char versionLine[256];
    std::snprintf(versionLine, sizeof versionLine, "v%s · 构建 %s   /   原生 FxPlug 4 · Apple Silicon",
                  m_configuration.version.c_str(), m_configuration.build.c_str());
    auto header = QXStack({centred(QXLabel("FINAL CUT PRO  /  MOTION", QXAppBlue(), 11, ns::FontWeightSemibold)),
                           centred(QXLabel("Quilo调色", white(), 42, ns::FontWeightBold)),
                           centred(QXLabel("从色彩还原到胶片质感，让每一次调色更从容。", secondary, 15, ns::FontWeightRegular)),
                           centred(QXLabel(versionLine, secondary, 11, ns::FontWeightMedium))},
                          kVertical, 8);
    header->setAlignment(ns::LayoutAttribute::Width);

    // Registration card.
    m_statusTitle = QXLabel("正在检查插件…", white(), 22, ns::FontWeightSemibold);
    m_statusDetail = QXLabel("正在检查本机插件登记，随后自动提交注册。", secondary, 13, ns::FontWeightRegular);
    // Reserves room for the detail text, so that the card does not shrink when a shorter message
    // replaces a longer one. The other minimum heights below serve the same end.
    m_statusDetail->setMinimumHeight(42);
    m_progress = std::make_shared<ns::ProgressIndicator>(ns::Rect{0, 0, 100, 20});
    m_progress->setIndeterminate(true);
    m_exitDetail = QXLabel("应用会保持运行，关闭窗口后继续后台诊断。", QXAppGreen(), 15, ns::FontWeightSemibold);
    m_exitDetail->setMinimumHeight(38);
    m_retryButton = QXButton("检查中…", QXAppBlue(), false, [this](ns::Control&) { checkRegistration(); });
    m_keepButton = QXButton("查看功能介绍", QXAppDeepBlue(), true, [this](ns::Control&) { keepIntroduction(); });
    m_registrationCard =
        QXCard(QXAppBlue(), QXStack({QXHeading("puzzlepiece.extension", "插件连接", QXAppBlue()), m_statusTitle,
                                     m_statusDetail, m_progress, m_exitDetail,
                                     QXStack({m_retryButton, m_keepButton}, kHorizontal, 8)},
                                    kVertical, 13));

    // Host card.
    m_openFinalCutButton = QXButton("打开 FCP 检查", QXAppDeepBlue(), true, [this](ns::Control&) { openFinalCut(); });
    m_confirmationButton = QXButton("已确认，后台运行", QXAppGreen(), false, [this](ns::Control&) { confirmHost(); });
    // Stays disabled until registrationChanged() receives a display whose confirmEnabled is set;
    // the tooltip tells the user what to do first.
    m_confirmationButton->setEnabled(false);
    m_confirmationButton->setToolTip("请先在 Final Cut Pro 中应用Quilo调色并确认效果正常，再点击此按钮。");
    m_hostCard = QXCard(
        QXAppGreen(),
        QXStack({QXHeading("play.rectangle", "在 Final Cut Pro 中检查", QXAppGreen()),
                 QXLabel("调色，留在时间线里。", white(), 22, ns::FontWeightSemibold),
                 QXLabel("Final Cut Pro：效果 → Quilo调色\n将效果应用到片段，确认画面与调节正常。\n打开宿主检查会保留本窗口，等待你确认。",
                         secondary, 13, ns::FontWeightRegular),
                 QXStack({m_openFinalCutButton,
                          QXButton("打开 Motion", QXAppGreen(), false, [this](ns::Control&) { openMotion(); })},
                         kHorizontal, 8),
                 m_confirmationButton},
                kVertical, 13));

    // Update card.
    m_updateTitle = QXLabel("公测更新", white(), 20, ns::FontWeightSemibold);
    m_updateDetail = QXLabel("启动时自动检查，新版本由你确认安装。", secondary, 13, ns::FontWeightRegular);
    m_updateDetail->setMinimumHeight(42);
    m_updateProgress = std::make_shared<ns::ProgressIndicator>(ns::Rect{0, 0, 100, 20});
    m_updateProgress->setIndeterminate(false);
    // The range 0 to 1 matches what is written later: refreshUpdateProgress() passes
    // downloadFraction() unscaled, and updateChanged() writes 1 once the download is complete.
    m_updateProgress->setMinValue(0);
    m_updateProgress->setMaxValue(1);
    m_updateCheckButton = QXButton("检查更新", QXAppBlue(), false, [this](ns::Control&) { checkUpdate(); });
    m_updateInstallButton = QXButton("下载更新", QXAppDeepBlue(), true, [this](ns::Control&) { installUpdate(); });
    // Enabled by updateChanged() in the phases that offer something to download or install. The
    // cancel button below is likewise shown only while downloading.
    m_updateInstallButton->setEnabled(false);
    m_updateCancelButton = QXButton("取消下载", QXAppBlue(), false, [this](ns::Control&) { cancelUpdate(); });
    m_updateCancelButton->setHidden(true);
    m_updateCard = QXCard(QXAppBlue(),
                          QXStack({QXHeading("arrow.triangle.2.circlepath", "持续改进，及时更新", QXAppBlue()), m_updateTitle,
                                   m_updateDetail, m_updateProgress,
                                   QXStack({m_updateCheckButton, m_updateInstallButton}, kHorizontal, 8),
                                   m_updateCancelButton},
                                  kVertical, 10));

    // Diagnostics card.
    m_diagnosticToggle = QXCheckBox("参与公测诊断", 16, ns::FontWeightSemibold, [this](ns::Control&) { toggleDiagnostics(); });
    m_diagnosticToggle->setState(QXBetaEnabled() ? ns::ControlStateValueOn : ns::ControlStateValueOff);
    m_reportID = QXLabel("报告标识准备中…", secondary, 10, ns::FontWeightRegular);
    // Lets the user select the identifier and copy it, for instance into a message.
    m_reportID->setSelectable(true);
    m_diagnosticDetail = QXLabel("诊断准备中…", secondary, 12, ns::FontWeightRegular);
    m_sendSummaryButton = QXButton("发送诊断摘要", QXAppPurple(), false, [this](ns::Control&) { sendSummary(); });
    m_diagnosticsCard = QXCard(
        QXAppPurple(),
        QXStack({QXHeading("waveform.path.ecg", "一起完善Quilo调色", QXAppPurple()), m_diagnosticToggle,
                 QXLabel(std::string("公测诊断会把版本、系统环境、处理阶段耗时、内存，以及本产品崩溃和卡顿的堆栈摘要发送到") +
                             kQXReleaseAddress +
                             " 的服务器；不会发送素材、预设或账户信息。可随时关闭，数据保留 30 天。",
                         secondary, 12, ns::FontWeightRegular),
                 m_reportID, m_diagnosticDetail, m_sendSummaryButton},
                kVertical, 10));

    auto row = [](std::shared_ptr<ns::View> a, std::shared_ptr<ns::View> b) {
        auto stack = QXStack({std::move(a), std::move(b)}, kHorizontal, 14);
        stack->setAlignment(ns::LayoutAttribute::Height);  // equal heights
        return stack;
    };
    // Feature cards are static, so no member points at them. The lambda captures `secondary` by
    // reference, which is fine because it is used only within this function.
    auto feature = [&](const char* symbol, const char* title, const char* line, const char* text, ns::Color tint) {
        return QXCard(tint, QXStack({QXHeading(symbol, title, tint), QXLabel(line, white(), 17, ns::FontWeightSemibold),
                                     QXLabel(text, secondary, 13, ns::FontWeightRegular)},
                                    kVertical, 12));
    };

    m_stack = QXStack(
        Views{link, header, row(m_registrationCard, m_hostCard), row(m_updateCard, m_diagnosticsCard),
              QXHeading("sparkles", "一套工具，完成你的色彩表达", white()),
              row(feature("slider.horizontal.3", "完整调色", "精准还原，自由塑造", "CST 色彩管理、光影与曲线\nHSL、色轮、蜘蛛盘与白平衡",
                          QXAppBlue()),
                  feature("square.grid.2x2", "LUT 与风格", "灵感，所见即所得", "LUT 缩略图浏览与实时预览\n快速收藏，管理常用风格",
                          QXAppPurple())),
              row(feature("film", "胶片质感", "让画面更有温度", "八种印片外观、颗粒与晕光\n辉光、暗角及通道混合器", QXAppOrange()),
                  feature("square.on.circle", "局部与叠层", "每个细节，都有层次", "独立工具层、逐层蒙版\n画面控件与关键帧跟踪",
                          QXAppGreen()))},
        kVertical, 18);
    m_stack->setAlignment(ns::LayoutAttribute::Width);

    m_document = std::make_shared<QXSurface>(ns::Color(), true);
    QXPin(m_stack, *m_document, 30);

    auto scroll = std::make_shared<ns::ScrollView>();
    // Lets the backdrop drawn by the content view show through behind the cards.
    scroll->setDrawsBackground(false);
    scroll->setHasVerticalScroller(true);
    scroll->setAutohidesScrollers(true);
    scroll->setDocumentView(m_document);

    auto content = std::make_shared<QXAppContentView>();
    content->addSubview(scroll);
    // Must come before relayout(): without its parts the content view's layout() returns at once
    // and the cards would have no size.
    content->setParts(scroll, m_document);
    m_window->setContentView(content);
    relayout();
}

void AppDelegate::buildMenu() {
    m_mainMenu = std::make_shared<ns::Menu>("");
    auto appMenu = std::make_shared<ns::Menu>("Quilo调色");
    // Adapts an action without parameters to the menu's callback, which receives the item. The
    // action is moved into the callback, so it outlives this function together with the menu item.
    auto item = [&](const char* title, std::function<void()> action, const char* key) {
        appMenu->addItemWithTitle(title, [action = std::move(action)](ns::MenuItem&) { action(); }, key);
    };
    item("关于Quilo调色", [this] { orderFrontStandardAboutPanel(); }, "");
    item("查看功能介绍", [this] { keepIntroduction(); }, "i");
    item("重新检查插件", [this] { checkRegistration(); }, "r");
    item("检查公测更新", [this] { checkUpdate(); }, "u");
    item("访问发布地址", [this] { openWebsite(); }, "");
    item("关闭窗口", [this] { closeWindow(); }, "w");
    // Quits through the application itself rather than through the window, because closing the
    // window leaves the application running.
    item("退出Quilo调色", [] { ns::Application::shared().terminate(); }, "q");
    // The commands cannot sit in the main menu directly: its entries are the titles in the menu
    // bar, and each opens a submenu.
    auto top = std::make_shared<ns::MenuItem>("Quilo调色");
    top->setSubmenu(appMenu);
    m_mainMenu->addItem(top);
    ns::Application::shared().setMainMenu(m_mainMenu);
}

// Offers the few commands needed while the window is closed. m_statusItem is a plain pointer
// obtained from the status bar and returned with removeStatusItem(), at termination or in the
// destructor, whichever comes first.
void AppDelegate::buildStatusItem() {
    m_statusItem = ns::StatusBar::systemStatusBar().statusItemWithLength(ns::VariableStatusItemLength);
    m_statusItem->button()->setImage(ns::Image::imageWithSystemSymbolName("slider.horizontal.3", "Quilo调色后台诊断"));
    m_statusItem->button()->setToolTip("Quilo调色 · 后台运行");
    auto menu = std::make_shared<ns::Menu>("Quilo调色");
    menu->addItemWithTitle("打开Quilo调色", [this](ns::MenuItem&) { showMainWindow(); });
    menu->addItemWithTitle("发送诊断摘要", [this](ns::MenuItem&) { sendSummary(); });
    menu->addItem(ns::MenuItem::separatorItem());
    menu->addItemWithTitle("退出Quilo调色", [](ns::MenuItem&) { ns::Application::shared().terminate(); });
    for (const auto& entry : menu->items()) entry->setKeyEquivalent("");
    m_statusItem->setMenu(menu);
}

// Flags the whole view tree and lays it out immediately, so the document's height follows the new
// texts. Does nothing while the window has no content view, which lets it be called early in the
// launch.
void AppDelegate::relayout() {
    if (!m_window || !m_window->contentView()) return;
    markLayout(*m_window->contentView());
    m_window->layoutIfNeeded();
}

// ------------------------------------------------------------------ actions

void AppDelegate::keepIntroduction() {
    showMainWindow();
    refreshBackgroundState();
}

void AppDelegate::showMainWindow() {
    if (m_window) m_window->makeKeyAndOrderFront();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) showMainWindow();
    return true;
}

void AppDelegate::checkRegistration() {
    if (m_registration && !m_terminating) m_registration->checkRegistration();
}

void AppDelegate::confirmHost() {
    if (m_registration) m_registration->confirmHost();
}

// Uses m_updater without a null check. The launch sequence creates it before the window is shown,
// and it is kept until destruction; installUpdate() and cancelUpdate() rely on the same.
void AppDelegate::checkUpdate() {
    keepIntroduction();
    m_updater->check();
}

// One button serves two steps. In the "available" phase it starts the download; in the other
// phases that enable it ("ready", "host_wait" and "installer") it installs what was downloaded.
void AppDelegate::installUpdate() {
    keepIntroduction();
    if (m_updater->phase() == "available") m_updater->download();
    else m_updater->install();
}

void AppDelegate::cancelUpdate() {
    keepIntroduction();
    m_updater->cancel();
}

// The check box must be read before refreshDiagnostics() runs, since that method sets the box from
// the telemetry's own state and would undo the user's click. keepIntroduction() does not touch the
// box, so it may come first. The final refresh shows the setting that telemetry actually holds.
void AppDelegate::toggleDiagnostics() {
    keepIntroduction();
    QXBetaSetEnabled(m_diagnosticToggle->state() == ns::ControlStateValueOn);
    refreshDiagnostics();
}

void AppDelegate::sendSummary() {
    keepIntroduction();
    QXBetaSendSummary();
    // An interim text, written after the request. The next refreshDiagnostics() replaces it, with
    // the delivery time if the status has one.
    m_diagnosticDetail->setStringValue("已加入后台发送队列，送达后会显示时间。");
    relayout();
}

void AppDelegate::openFinalCut() { openHostWithIdentifiers({"com.apple.FinalCut", "com.apple.FinalCutApp"}, "Final Cut Pro"); }

void AppDelegate::openMotion() { openHostWithIdentifiers({"com.apple.motionapp", "com.apple.motionappApp"}, "Motion"); }

// Tries the identifiers in order and opens the first one that is found. If the first is not
// installed but the second is, the second opens. A failure to open ends the search with its own
// message; the "not found" message appears only when no identifier matched.
void AppDelegate::openHostWithIdentifiers(const std::vector<std::string>& identifiers, const std::string& name) {
    keepIntroduction();
    const QXApplications applications(m_configuration.applicationFolders);
    for (const std::string& identifier : identifiers) {
        if (applications.find(identifier).empty()) continue;
        std::string error;
        if (!applications.open(identifier, {}, &error)) {
            // The alert is put off to a later turn of the main queue. By then this function has
            // returned, so the block takes a copy of `error` and checks m_alive.
            ns::mainQueue().async([this, alive = m_alive, error] {
                if (*alive) showMessage("无法打开宿主", error);
            });
        }
        return;
    }
    showMessage("未找到 " + name, "请先安装宿主应用，再从效果或滤镜中使用Quilo调色。");
}

void AppDelegate::openWebsite() {
    keepIntroduction();
    std::string error;
    // A configuration without an opener counts as a failure. The alert then shows the address
    // itself, so the user can still reach it by hand.
    const bool opened = m_configuration.openURL ? m_configuration.openURL(kQXReleaseAddress, &error) : false;
    if (!opened) showMessage("无法打开发布地址", kQXReleaseAddress);
}

void AppDelegate::closeWindow() {
    // Closes as if the user had clicked the close button, so the window's delegate is consulted in
    // the same way.
    if (m_window) m_window->performClose();
}

// runModal() does not return until the panel is dismissed, which is why this alert can live on the
// stack, unlike the sheet in showMessage().
void AppDelegate::orderFrontStandardAboutPanel() {
    ns::Alert about;
    about.setAlertStyle(ns::AlertStyle::Informational);
    about.setMessageText("Quilo调色");
    about.setInformativeText("版本 " + m_configuration.version + "（" + m_configuration.build + "）");
    about.runModal();
}

void AppDelegate::showMessage(const std::string& message, const std::string& detail) {
    auto alert = std::make_shared<ns::Alert>();
    alert->setMessageText(message);
    alert->setInformativeText(detail);
    alert->addButtonWithTitle("好");
    // The sheet stays up after this function returns. The otherwise empty completion handler
    // captures the alert, and that reference keeps it alive until the sheet ends.
    alert->beginSheetModalForWindow(m_window.get(), [alert](ns::ModalResponse) {});
}

void AppDelegate::refreshBackgroundState() {
    if (!m_registration) return;
    m_registration->refreshBackgroundState();
    registrationChanged();
}

// Reads the telemetry's state afresh and writes it to the card, so it can be called at any moment,
// also from a notification. Returns early until the interface has been built.
void AppDelegate::refreshDiagnostics() {
    if (!m_diagnosticToggle) return;
    const ns::Value status(QXBetaStatus());
    const bool enabled = QXBetaEnabled();
    m_diagnosticToggle->setState(enabled ? ns::ControlStateValueOn : ns::ControlStateValueOff);
    m_sendSummaryButton->setEnabled(enabled);
    refreshBackgroundState();
    const std::string installation = stringOf(status["installation_id"]);
    m_reportID->setStringValue(installation.empty() ? "准备中…" : "报告标识：" + installation);
    // The off state is tested first, so an old "last_upload" in the status does not show a
    // delivery time while diagnostics are disabled.
    if (!enabled) {
        m_diagnosticDetail->setStringValue("诊断已关闭。不会继续上传，待发送摘要已清除。");
    } else if (status.contains("last_upload")) {
        // The value is in seconds since the epoch; the cast drops the fraction, and the time is
        // shown in the local zone. The format yields eight characters, such as 14:05:09, which fit
        // the 16-byte buffer with the terminator. A missing "pending" counts as 0.
        const time_t when = static_cast<time_t>(status["last_upload"].doubleValue());
        struct tm local {};
        localtime_r(&when, &local);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        const long long pending = status.contains("pending") ? status["pending"].integerValue() : 0;
        m_diagnosticDetail->setStringValue(std::string("最近送达 ") + clock + " · 待发送 " + std::to_string(pending) + " 条");
    } else {
        m_diagnosticDetail->setStringValue("诊断将在后台发送，离线时暂存并稍后重试。");
    }
    relayout();
}

// Copies the registration's current display into the card. It can be repeated freely: the tint and
// the announcement are tied to a change of state, everything else is simply set again.
void AppDelegate::registrationChanged() {
    if (!m_statusTitle || !m_registration) return;
    const RegistrationDisplay& d = m_registration->display();
    const std::int64_t state = m_registration->registrationState();
    // True only on the step into Registered or Failed, and therefore computed before
    // m_shownRegistrationState is overwritten. Starting from -1, the first Registered counts as
    // finished; a second call with the same state does not, so it is not announced twice.
    const bool finished = (state == QXPluginRegistration::Registered || state == QXPluginRegistration::Failed) &&
                          m_shownRegistrationState != state;
    m_shownRegistrationState = state;
    m_statusTitle->setStringValue(d.statusTitle);
    m_statusTitle->setTextColor(colour(d.statusColour));
    m_statusDetail->setStringValue(d.statusDetail);
    m_retryButton->setTitle(d.retryTitle);
    m_retryButton->setEnabled(d.retryEnabled);
    m_progress->setIndeterminate(d.progressIndeterminate);
    if (d.progressIndeterminate) {
        m_progress->startAnimation();
    } else {
        m_progress->stopAnimation();
        m_progress->setDoubleValue(d.progress);
    }
    // The tint changes when a check ends, so during a new check the card keeps the colour of the
    // previous result.
    if (finished) {
        m_registrationCard->setTint(colour(d.tint));
        // A high-priority announcement of the status title; the log carries its text
        // after the notification's name.
        ns::AccessibilityPostNotification(m_window.get(), "AXAnnouncementRequested:" + d.statusTitle);
    }
    m_confirmationButton->setEnabled(d.confirmEnabled);
    // An empty text means no change, and the line keeps what it last said.
    if (!d.exitDetail.empty()) m_exitDetail->setStringValue(d.exitDetail);
    relayout();
}

// Derives the whole update card from the reported phase. Busy phases block a new check, offering
// phases enable the install button and bring the window forward, and any other phase leaves
// checking enabled and installing disabled. States that arrive after termination began are
// dropped.
void AppDelegate::updateChanged(const ns::Dictionary& state) {
    if (m_terminating) return;
    const ns::Value s(state);
    const std::string phase = stringOf(s["phase"]);
    const std::string message = stringOf(s["message"]);
    const bool busy = phase == "checking" || phase == "downloading" || phase == "validating";
    const bool offer = phase == "available" || phase == "ready" || phase == "host_wait" || phase == "installer";
    if (offer) keepIntroduction();
    m_updateTitle->setStringValue(phase == "available" ? message : "公测更新");
    m_updateDetail->setStringValue(message);
    m_updateCheckButton->setEnabled(!busy);
    m_updateInstallButton->setEnabled(offer);
    m_updateInstallButton->setTitle(phase == "available" ? "下载更新" : "安装更新");
    m_updateCancelButton->setHidden(phase != "downloading");
    // The old timer is stopped on every state, before a new one may start. Repeated "downloading"
    // states thus keep a single timer, and leaving that phase ends the polling.
    m_updateProgressTimer.cancel();
    m_updateProgressTimer = {};
    if (phase == "downloading") {
        m_updateProgressTimer = ns::mainQueue().scheduleTimer(0.5, 0.5, [this, alive = m_alive] {
            if (*alive) refreshUpdateProgress();
        });
    }
    const bool indeterminate = phase == "checking" || phase == "validating";
    m_updateProgress->setIndeterminate(indeterminate);
    if (indeterminate) m_updateProgress->startAnimation();
    else m_updateProgress->stopAnimation();
    // The download timer moves the value from 0 while downloading.
    m_updateProgress->setDoubleValue(phase == "ready" || phase == "host_wait" || phase == "installer" ? 1 : 0);
    // This lays the window out too, but returns early when there is no registration, so relayout()
    // is still called for the texts changed above.
    refreshBackgroundState();
    relayout();
}

void AppDelegate::refreshUpdateProgress() {
    // Checks the phase again on each tick, so a late one cannot overwrite the value that
    // updateChanged() set for the next phase.
    if (m_updater && m_updater->phase() == "downloading") m_updateProgress->setDoubleValue(m_updater->downloadFraction());
}

// Only flags the views, without forcing a layout as relayout() does; they are measured and drawn
// with the new display options in the next pass.
void AppDelegate::accessibilityChanged() {
    if (m_window && m_window->contentView()) markLayout(*m_window->contentView());
}

// Brackets a 12-second block of the main thread with two events, sent before and after it. The
// window does not respond meanwhile.
void AppDelegate::runDiagnosticsProbe() {
    QXBetaEvent("diagnostic_summary", ns::Value(ns::Dictionary{{"status", "probe_begin"}}));
    // A deliberate stall of the main thread, for the telemetry's stall detector.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    QXBetaEvent("diagnostic_summary", ns::Value(ns::Dictionary{{"status", "probe_recovered"}}));
}

// ------------------------------------------------------------------ quit

void AppDelegate::applicationWillTerminate(ns::Application&) {
    m_terminating = true;
    if (m_registration) m_registration->setTerminating();
    if (m_statusItem) {
        ns::StatusBar::systemStatusBar().removeStatusItem(m_statusItem);
        // Nulling the pointer here, like resetting m_observing below, tells the destructor that
        // this part is already done.
        m_statusItem = nullptr;
    }
    if (m_updater) {
        // Detached before cancel(), so that a state change caused by cancelling does not reach the
        // cards.
        m_updater->changed = nullptr;
        m_updater->cancel();
    }
    QXBetaStop();
    m_updateProgressTimer.cancel();
    if (m_observing) {
        ns::NotificationCenter::defaultCenter().removeObserver(m_diagnosticsObserver);
        ns::Workspace::shared().notificationCenter().removeObserver(m_accessibilityObserver);
        m_observing = false;
    }
}

}  // namespace qx::companion
