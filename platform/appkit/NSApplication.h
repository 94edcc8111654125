// SPDX-License-Identifier: Apache-2.0
// ns::Application: the shared application of a process. It never runs an event loop
// of its own: the loop is the foundation's main run loop (ns::RunLoop::main()), which
// the executables run and the tests step. It knows the live windows, the event being
// dispatched (`currentEvent`, null outside a dispatch, so changes made by scripts see
// none), the main menu, and the appearance that windows and views inherit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSResponder.h"

namespace ns {

class Application;
class Menu;
class Window;

// Posted on the default notification centre with the application as object.
inline constexpr const char* ApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual bool applicationShouldTerminate(Application& /*application*/) { return true; }
    virtual void applicationWillTerminate(Application& /*application*/) {}
};

class Application : public Responder {
public:
    static Application& shared();

    // Live windows in the order they were made.
    std::vector<Window*> windows() const;
    Window* windowWithWindowNumber(std::int64_t number) const;
    Window* keyWindow() const { return m_keyWindow; }

    const Event* currentEvent() const { return m_currentEvent; }
    // Hands the event to the window whose number it carries. A key down that no window
    // takes (the application may have no window open) is tried as a key equivalent of
    // the main menu. False when nothing took the event.
    bool sendEvent(const Event& event);

    Menu* mainMenu() const { return m_mainMenu.get(); }
    void setMainMenu(std::shared_ptr<Menu> menu) { m_mainMenu = std::move(menu); }

    // Empty means the system default, Aqua.
    const std::string& appearanceName() const { return m_appearance; }
    void setAppearanceName(std::string name) { m_appearance = std::move(name); }
    std::string effectiveAppearanceName() const;

    // Runs the main run loop until stop() (what `run` means here).
    void run();
    void stop();

    ApplicationDelegate* delegate() const { return m_delegate; }
    void setDelegate(ApplicationDelegate* delegate) { m_delegate = delegate; }
    // Asks the delegate, posts will-terminate, tells the delegate, then runs the
    // terminate hook (by default it stops the main run loop, so that `run` returns and
    // the executable ends from its main function). False when the delegate refused.
    bool terminate();
    // Tests and the executables replace the hook; null restores the default.
    void setTerminateHook(std::function<void()> hook) { m_terminateHook = std::move(hook); }

private:
    friend class Window;
    friend class CurrentEventScope;
    Application() = default;
    void addWindow(Window* window);
    void removeWindow(Window* window);

    std::vector<Window*> m_windows;
    Window* m_keyWindow = nullptr;
    const Event* m_currentEvent = nullptr;
    std::shared_ptr<Menu> m_mainMenu;
    std::string m_appearance;
    ApplicationDelegate* m_delegate = nullptr;
    std::function<void()> m_terminateHook;
};

// Makes an event the application's current event for its lifetime.
class CurrentEventScope {
public:
    explicit CurrentEventScope(const Event& event);
    ~CurrentEventScope();
    CurrentEventScope(const CurrentEventScope&) = delete;
    CurrentEventScope& operator=(const CurrentEventScope&) = delete;

private:
    const Event* m_previous;
};

// The system alert sound: counted, never played.
void Beep();
std::uint64_t BeepCount();

}  // namespace ns
