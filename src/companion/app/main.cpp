// SPDX-License-Identifier: Apache-2.0
// Entry point of the companion application "Quilo调色": names the process for
// telemetry, shows the window and its alerts on the display when there is one (a headless run keeps
// the window as a model and still registers the plug-in and checks for updates), and
// runs the main run loop until a Quit command. SIGTERM and SIGINT quit as the Quit
// command does, from the first statement of main on. One runs per user: a later
// launch asks the running one to show its window (as the platform reopens a running
// application) and ends; when the running one cannot show it (it has no display, it
// does not answer in time) the later launch says why and ends with status 1.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSDisplay.h"
#include "companion/QXAppDelegate.h"
#include "companion/QXBundle.h"
#include "companion/QXSingleInstance.h"
#include "foundation/NSDispatch.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace {

// Set while this process is a later launch waiting for the running one's answer: it
// has started nothing that a quit would need to end.
std::atomic<bool> gLaterLaunch{false};

// Waits for SIGTERM or SIGINT on a thread of its own. The application quits on the
// main queue, whose work runs once the main run loop runs, however early the signal
// came; a later launch ends at once.
void startSignalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) return;
        if (gLaterLaunch.load()) {
            std::fputs("quilo-color: interrupted while asking the running one to show its window.\n", stderr);
            std::_Exit(1);
        }
        ns::mainQueue().async([] { ns::Application::shared().terminate(); });
    }).detach();
}

// A description without its closing full stop, to go on within a sentence.
std::string clause(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: every thread made from here on inherits the blocked signals.
    startSignalThread();
    using qx::companion::QXSingleInstance;
    QXSingleInstance instance;
    qx::Error instanceError;
    const QXSingleInstance::Role role = instance.claim(&instanceError);
    for (const qx::Error& refused : instance.refusedFolders())
        std::fprintf(stderr, "quilo-color: instance folder refused (%s); using \"%s\" instead.\n",
                     clause(refused.localizedDescription).c_str(), instance.folder().c_str());
    switch (role) {
    case QXSingleInstance::Role::First:
        break;
    case QXSingleInstance::Role::Second:
        gLaterLaunch = true;
        if (instance.requestShow(3.0, &instanceError)) return 0;
        std::fprintf(stderr, "quilo-color: it is already running but cannot show its window here (%s).\n",
                     clause(instanceError.localizedDescription).c_str());
        return 1;
    case QXSingleInstance::Role::Unavailable:
        std::fprintf(stderr, "quilo-color: cannot check for a running instance (%s); starting anyway.\n",
                     clause(instanceError.localizedDescription).c_str());
        break;
    }

    std::vector<std::string> arguments(argv + 1, argv + argc);
    QXBetaSetProcessIdentity(qx::companion::kApplicationBundleIdentifier, arguments);

    std::unique_ptr<ns::X11Display> display;
    if (const char* name = std::getenv("DISPLAY"); name && *name) {
        qx::Error error;
        display = ns::X11Display::open("", &error);
        if (display) {
            ns::SetWindowServer(display.get());
            ns::Alert::setPresenter(&display->alertPresenter());
        } else {
            std::fprintf(stderr, "quilo-color: %s; running headless, the window stays hidden.\n",
                         clause(error.localizedDescription).c_str());
        }
    } else {
        std::fprintf(stderr, "quilo-color: no display (DISPLAY is not set); running headless, the window stays hidden.\n");
    }

    qx::companion::AppDelegate delegate(qx::companion::QXAppConfiguration::forProcess(QX_APP_VERSION, QX_APP_BUILD, arguments));
    ns::Application& application = ns::Application::shared();
    application.setDelegate(&delegate);
    // A later launch reopens this one: a hidden window is shown, a shown one comes
    // to the front. Without a display there is nothing to show, and the later launch
    // is told so.
    std::function<void()> reopen;
    if (display) {
        reopen = [&delegate] {
            const ns::Window* window = delegate.window();
            const bool visible = window && window->isVisible();
            delegate.applicationShouldHandleReopen(visible);
            if (visible) delegate.showMainWindow();
        };
    }
    qx::Error listenError;
    if (role == QXSingleInstance::Role::First && !instance.listen(std::move(reopen), &listenError))
        std::fprintf(stderr, "quilo-color: a later launch cannot reach this one (%s).\n",
                     clause(listenError.localizedDescription).c_str());
    delegate.applicationDidFinishLaunching();
    application.run();
    application.setDelegate(nullptr);
    ns::Alert::setPresenter(nullptr);
    ns::SetWindowServer(nullptr);
    return 0;
}
