// SPDX-License-Identifier: Apache-2.0
// ns::X11Display: the display back end that shows an application's windows on a real
// X11 display, and the offscreen picture it shows for a window.
//
// Nothing here is used unless an application opens a display and installs it as the
// window server (NSWindow.h); tests that do not do so keep headless windows.
//
// A window ordered in is mapped as an X11 window of its content size plus the menu
// row: the main menu's titles drawn at the top, standing in for the platform's menu
// bar. Its pixels are exactly DisplayImageForWindow's: the menu row, then the content
// view's display pass (the same pass the offscreen bitmaps use), copied through
// Cairo's Xlib surface. The window is painted again after every event it receives,
// when the display asks (expose), and when a view in it needs display.
//
// Events: the display's mouse, key, wheel and resize events become the stand-in's
// events in window coordinates (origin bottom left, y up) and are sent through
// Window::sendEvent; a resize sets the content size; the window manager's close
// button performs the window's close. Control takes the place of Command, so Ctrl-Q
// is the key equivalent "q" with the Command flag; Alt is Option. A click on a title
// of the menu row opens its menu below it as a small panel; a click on an enabled
// item performs it, a click elsewhere or Escape closes the panel.
//
// Alerts: the display's alert presenter shows an alert as a small notice window (over
// its parent window for a sheet) with the message, the informative text and the
// buttons, and answers the default button at once, as the stand-in's presenters
// decide an alert's answer when it begins; any button or Return closes the notice.
// It suits the one-button alerts of the applications here.
//
// Another client may destroy a window (a window-close tool does): the window is made
// again when it is next ordered in. An X protocol error is reported on standard error
// and the process goes on, where Xlib's own handler would end it.
//
// Threads: Xlib is used on the main thread only. A reader thread waits on the
// connection's socket and wakes the main queue; it never touches Xlib.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSAlert.h"
#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSGeometry.h"
#include "appkit/NSMenu.h"
#include "appkit/NSWindow.h"
#include "foundation/QXError.h"

namespace ns {

// Height of the menu row at the top of a window on the display, in points.
inline constexpr double DisplayMenuRowHeight = 26;

// The frames of the menu row's titles (window pixels from the top left).
std::vector<Rect> DisplayMenuRowTitleFrames(const Menu& menu);
// The picture a window shows on the display: the menu row of `menu` (none when
// null) above the display pass of the content view, opaque, one pixel per point.
std::shared_ptr<BitmapImageRep> DisplayImageForWindow(Window& window, const Menu* menu);
// The picture of an alert's notice window.
std::shared_ptr<BitmapImageRep> DisplayImageForAlert(const Alert& alert);
// The text a menu item shows for its key equivalent on Linux ("Ctrl+Q"), or "".
std::string DisplayKeyEquivalentLabel(const MenuItem& item);

class X11Display : public WindowServer {
public:
    // Opens the named display ($DISPLAY when empty); null with an error when there is
    // none or it cannot be opened. The main screen takes the display's size.
    static std::unique_ptr<X11Display> open(const std::string& name, qx::Error* error = nullptr);
    ~X11Display() override;
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    void windowDidOrderIn(Window& window) override;
    void windowDidOrderOut(Window& window) override;
    void windowWillDisappear(Window& window) override;

    // Handles what the display sent and repaints what changed (main thread). The
    // reader thread schedules it; tests may call it while stepping the run loop.
    void processEvents();
    // The X11 window that shows a window, 0 when none is mapped.
    unsigned long xWindowFor(const Window& window) const;
    // How many times a window was painted.
    std::uint64_t paintCount(const Window& window) const;
    // Shows alerts as notice windows; install it with Alert::setPresenter.
    AlertPresenter& alertPresenter();
    // The notice windows open now.
    std::vector<unsigned long> noticeWindows() const;

    struct State;

private:
    X11Display() = default;
    std::shared_ptr<State> m_state;
};

}  // namespace ns
