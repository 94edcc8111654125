// SPDX-License-Identifier: Apache-2.0
// ns::WindowController: the owner of one window, as a controller that builds its
// window in its initialiser holds it on the platform.
//
// The controller owns its window for its whole life (a window that is "not released
// when closed" stays with its controller after close); it does not make itself the
// window's delegate, which a subclass does when it wants to hear the window. Closing
// through the controller closes the window (will-close is posted and the window is
// ordered out); showing orders it front, which tests never do.
#pragma once

#include <memory>

#include "appkit/NSWindow.h"

namespace ns {

class WindowController {
public:
    explicit WindowController(std::unique_ptr<Window> window = nullptr) : m_window(std::move(window)) {}
    virtual ~WindowController() = default;
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    Window* window() const { return m_window.get(); }
    bool isWindowLoaded() const { return m_window != nullptr; }
    // Replaces the window; the previous one goes with its views.
    void setWindow(std::unique_ptr<Window> window) { m_window = std::move(window); }
    // Orders the window front and makes it key.
    virtual void showWindow();
    // Closes the window when there is one.
    virtual void close();

private:
    std::unique_ptr<Window> m_window;
};

}  // namespace ns
