// SPDX-License-Identifier: Apache-2.0
// Entry point of the companion application "Quilo调色": names the process for
// telemetry, shows the window and its alerts on the display when there is one (a headless run keeps
// the window as a model and still registers the plug-in and checks for updates), and
// runs the main run loop until a Quit command. SIGTERM and SIGINT quit as the Quit
// command does.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSDisplay.h"
#include "companion/QXAppDelegate.h"
#include "companion/QXBundle.h"
#include "foundation/NSDispatch.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace {

// Waits for SIGTERM or SIGINT on a thread of its own and quits on the main queue.
void startSignalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) ns::mainQueue().async([] { ns::Application::shared().terminate(); });
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    startSignalThread();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    QXBetaSetProcessIdentity(qx::companion::kApplicationBundleIdentifier, arguments);

    std::unique_ptr<ns::X11Display> display;
    if (const char* name = std::getenv("DISPLAY"); name && *name) {
        qx::Error error;
        display = ns::X11Display::open("", &error);
        if (display) {
            ns::SetWindowServer(display.get());
            ns::Alert::setPresenter(&display->alertPresenter());
        }
        else std::fprintf(stderr, "quilo-color: %s; the window stays hidden.\n", error.localizedDescription.c_str());
    }

    qx::companion::AppDelegate delegate(qx::companion::QXAppConfiguration::forProcess(QX_APP_VERSION, QX_APP_BUILD, arguments));
    ns::Application& application = ns::Application::shared();
    application.setDelegate(&delegate);
    delegate.applicationDidFinishLaunching();
    application.run();
    application.setDelegate(nullptr);
    ns::Alert::setPresenter(nullptr);
    ns::SetWindowServer(nullptr);
    return 0;
}
