// SPDX-License-Identifier: Apache-2.0
// AppDelegate: the companion application's shell. It launches telemetry in the role
// of the application, builds the single dark window with its registration, host,
// update, diagnostics and feature cards, the main menu and the menu-bar item, and
// turns the registration's display and the updater's states into the cards' texts.
// Closing the window keeps the application running; only a Quit command ends it.
//
// Everything here runs on the main thread: the registration and the updater report
// back on the main queue. Once termination began, late states and results are
// ignored. Card buttons and menu items call the same actions, so a gesture on the
// window, a menu choice and a key equivalent reach one code path each.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSApplication.h"
#include "appkit/NSMenu.h"
#include "appkit/NSProgressIndicator.h"
#include "appkit/NSStatusItem.h"
#include "appkit/NSWindow.h"
#include "companion/QXAppViews.h"
#include "companion/QXBetaUpdater.h"
#include "companion/QXPluginRegistration.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"

namespace qx::companion {

// The maker's release address: the link button, the menu item and its failure alert.
inline constexpr const char* kQXReleaseAddress = "https://quilo.color/beta";

struct QXAppConfiguration {
    std::string version;  // CFBundleShortVersionString
    std::string build;    // CFBundleVersion
    std::vector<std::string> arguments;
    RegistrationConfiguration registration;
    UpdaterConfiguration updater;
    // Where host applications are looked up (QXApplications).
    std::vector<std::string> applicationFolders;
    // The user defaults suite of `betaPendingUpdateBuild` (the standard one when empty).
    std::string defaultsSuite;
    // Opens the maker's site; false with a reason when it could not.
    std::function<bool(const std::string& url, std::string* error)> openURL;

    // This process: its version and build, its registry tool and the standard folders.
    static QXAppConfiguration forProcess(std::string version, std::string build, std::vector<std::string> arguments);
};

class AppDelegate : public ns::ApplicationDelegate, public ns::WindowDelegate {
public:
    explicit AppDelegate(QXAppConfiguration configuration);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The launch sequence, in order: window, telemetry, interface, menu and menu-bar
    // item, observers, the updater, a finished installation, then the window shown
    // and the first registration check and update check.
    void applicationDidFinishLaunching();
    void applicationWillTerminate(ns::Application& application) override;
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // Shows the window when none is visible; always handled.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // --- actions
    void keepIntroduction();
    void showMainWindow();
    void checkRegistration();
    void confirmHost();
    void checkUpdate();
    void installUpdate();
    void cancelUpdate();
    void toggleDiagnostics();
    void sendSummary();
    void openFinalCut();
    void openMotion();
    void openWebsite();
    void closeWindow();
    void orderFrontStandardAboutPanel();
    void refreshDiagnostics();
    void updateChanged(const ns::Dictionary& state);
    void refreshUpdateProgress();
    void accessibilityChanged();
    void runDiagnosticsProbe();
    void openHostWithIdentifiers(const std::vector<std::string>& identifiers, const std::string& name);
    void showMessage(const std::string& message, const std::string& detail);
    void refreshBackgroundState();

    // --- what the window, the menus and the cards hold (for scripts and checks)
    bool terminating() const { return m_terminating; }
    ns::Window* window() const { return m_window.get(); }
    ns::StatusItem* statusItem() const { return m_statusItem; }
    ns::Menu* mainMenu() const { return m_mainMenu.get(); }
    QXPluginRegistration& registration() { return *m_registration; }
    QXBetaUpdater* updater() const { return m_updater.get(); }
    std::int64_t registrationState() const { return m_registration->registrationState(); }
    QXSurface* registrationCard() const { return m_registrationCard.get(); }
    QXSurface* updateCard() const { return m_updateCard.get(); }
    QXSurface* hostCard() const { return m_hostCard.get(); }
    QXSurface* diagnosticsCard() const { return m_diagnosticsCard.get(); }
    ns::View* documentView() const { return m_document.get(); }
    ns::StackView* mainStack() const { return m_stack.get(); }
    ns::TextField* statusTitle() const { return m_statusTitle.get(); }
    ns::TextField* statusDetail() const { return m_statusDetail.get(); }
    ns::TextField* exitDetail() const { return m_exitDetail.get(); }
    QXActionButton* retryButton() const { return m_retryButton.get(); }
    QXActionButton* keepButton() const { return m_keepButton.get(); }
    QXActionButton* confirmationButton() const { return m_confirmationButton.get(); }
    QXActionButton* openFinalCutButton() const { return m_openFinalCutButton.get(); }
    ns::ProgressIndicator* progress() const { return m_progress.get(); }
    ns::TextField* updateTitle() const { return m_updateTitle.get(); }
    ns::TextField* updateDetail() const { return m_updateDetail.get(); }
    QXActionButton* updateCheckButton() const { return m_updateCheckButton.get(); }
    QXActionButton* updateInstallButton() const { return m_updateInstallButton.get(); }
    QXActionButton* updateCancelButton() const { return m_updateCancelButton.get(); }
    ns::ProgressIndicator* updateProgress() const { return m_updateProgress.get(); }
    bool updateProgressTimerRunning() const { return m_updateProgressTimer.isValid(); }
    ns::Button* diagnosticToggle() const { return m_diagnosticToggle.get(); }
    ns::TextField* diagnosticDetail() const { return m_diagnosticDetail.get(); }
    ns::TextField* reportID() const { return m_reportID.get(); }
    QXActionButton* sendSummaryButton() const { return m_sendSummaryButton.get(); }

private:
    void buildWindow();
    void buildInterface();
    void buildMenu();
    void buildStatusItem();
    void registrationChanged();
    void finishedUpdateAtLaunch();
    // The window's content changed size or text: lay it out again and redraw.
    void relayout();

    QXAppConfiguration m_configuration;
    bool m_terminating = false;
    // The registration state the card last showed: a change into 2 or 3 ends a check.
    std::int64_t m_shownRegistrationState = -1;
    std::unique_ptr<ns::Window> m_window;
    std::shared_ptr<ns::Menu> m_mainMenu;
    ns::StatusItem* m_statusItem = nullptr;
    std::unique_ptr<QXPluginRegistration> m_registration;
    std::unique_ptr<QXBetaUpdater> m_updater;
    ns::Timer m_updateProgressTimer;
    ns::ObserverToken m_diagnosticsObserver;
    ns::ObserverToken m_accessibilityObserver;
    bool m_observing = false;

    std::shared_ptr<ns::View> m_document;
    std::shared_ptr<ns::StackView> m_stack;
    std::shared_ptr<QXSurface> m_registrationCard, m_hostCard, m_updateCard, m_diagnosticsCard;
    std::shared_ptr<QXLabelField> m_statusTitle, m_statusDetail, m_exitDetail;
    std::shared_ptr<QXActionButton> m_retryButton, m_keepButton, m_confirmationButton, m_openFinalCutButton;
    std::shared_ptr<ns::ProgressIndicator> m_progress;
    std::shared_ptr<QXLabelField> m_updateTitle, m_updateDetail;
    std::shared_ptr<QXActionButton> m_updateCheckButton, m_updateInstallButton, m_updateCancelButton, m_sendSummaryButton;
    std::shared_ptr<ns::ProgressIndicator> m_updateProgress;
    std::shared_ptr<ns::Button> m_diagnosticToggle;
    std::shared_ptr<QXLabelField> m_diagnosticDetail, m_reportID;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qx::companion
