// SPDX-License-Identifier: Apache-2.0
// The shared application, the beep counter and the end of the responder chain.
#include "appkit/NSApplication.h"

#include <algorithm>
#include <atomic>

#include "appkit/NSMenu.h"
#include "appkit/NSView.h"
#include "appkit/NSWindow.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"

namespace ns {

namespace {
// Atomic, so beeps from several threads are all counted; relaxed order is enough because the count
// guards no other data.
std::atomic<std::uint64_t> g_beeps{0};
}  // namespace

void Beep() { g_beeps.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t BeepCount() { return g_beeps.load(std::memory_order_relaxed); }

// Only a key down that nobody handled beeps; other unhandled events end here silently.
void Responder::noResponderFor(EventType type) {
    if (type == EventType::KeyDown) Beep();
}

Application& Application::shared() {
    static Application* application = new Application();  // lives as long as the process
    return *application;
}

// Returns a copy, so a caller can close windows while looping over it; the pointers in it are not
// owning.
std::vector<Window*> Application::windows() const { return m_windows; }

Window* Application::windowWithWindowNumber(std::int64_t number) const {
    for (Window* w : m_windows) {
        if (w->windowNumber() == number) return w;
    }
    return nullptr;
}

bool Application::sendEvent(const Event& event) {
    // A matching window ends the search: the result is true even if the window ignores the event,
    // and the menu is not tried from here.
    if (Window* window = windowWithWindowNumber(event.windowNumber())) {
        window->sendEvent(event);
        return true;
    }
    if (event.type() != EventType::KeyDown || !m_mainMenu) return false;
    // Lets a menu action read the key down through currentEvent(); the former value returns when
    // this scope ends.
    const CurrentEventScope current(event);
    const std::shared_ptr<Menu> menu = m_mainMenu;  // an action may replace the main menu
    return menu->performKeyEquivalent(event);
}

// A refusal returns before anything is posted or the hook runs. Without a delegate, termination
// goes ahead.
bool Application::terminate() {
    if (m_delegate && !m_delegate->applicationShouldTerminate(*this)) return false;
    NotificationCenter::defaultCenter().post(ApplicationWillTerminateNotification, this);
    if (m_delegate) m_delegate->applicationWillTerminate(*this);
    if (m_terminateHook) {
        // Called through a copy, because a hook that calls setTerminateHook would otherwise
        // destroy the function while it runs.
        const std::function<void()> hook = m_terminateHook;
        hook();
    } else {
        stop();
    }
    return true;
}

std::string Application::effectiveAppearanceName() const {
    return m_appearance.empty() ? std::string(NSAppearanceNameAqua) : m_appearance;
}

void Application::run() { RunLoop::main().runUntilStopped(); }

void Application::stop() { RunLoop::main().stop(); }

void Application::addWindow(Window* window) { m_windows.push_back(window); }

// Clears the key window too, so keyWindow() can't return a removed window. A window that isn't
// listed changes nothing in the list.
void Application::removeWindow(Window* window) {
    m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), window), m_windows.end());
    if (m_keyWindow == window) m_keyWindow = nullptr;
}

// Saving the previous event lets dispatches nest: an inner scope gives the outer event back. Only
// the address is kept, so the event must outlive the scope, and scopes must end in reverse order.
CurrentEventScope::CurrentEventScope(const Event& event) : m_previous(Application::shared().m_currentEvent) {
    Application::shared().m_currentEvent = &event;
}

CurrentEventScope::~CurrentEventScope() { Application::shared().m_currentEvent = m_previous; }

}  // namespace ns
