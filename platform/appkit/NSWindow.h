// SPDX-License-Identifier: Apache-2.0
// ns::Window and ns::Panel as headless models, and the settable ns::Screen.
//
// A window has a content rectangle in screen coordinates (origin bottom left, y up),
// a style mask, a content view whose frame is in the window's base coordinates, a
// first responder and a number. Nothing is ever put on a screen: `isVisible` is
// false until the window is ordered in, and tests never order windows in.
//
// Event routing (`sendEvent`): a mouse down goes to the view under it, which then
// receives the drags and the mouse up of that press wherever they happen; key events
// go to the first responder (the window itself when there is none) and, when the
// chain leaves them unhandled, the window tries them as key equivalents down its view
// tree and then in the main menu; Command keys are tried as key equivalents first.
// Wheel and right-mouse events go to the view under the pointer and climb the
// responder chain when it does not handle them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSGeometry.h"
#include "appkit/NSResponder.h"

namespace ns {

class View;

using WindowStyleMask = std::uint64_t;
inline constexpr WindowStyleMask WindowStyleMaskBorderless = 0;
inline constexpr WindowStyleMask WindowStyleMaskTitled = 1 << 0;
inline constexpr WindowStyleMask WindowStyleMaskClosable = 1 << 1;
inline constexpr WindowStyleMask WindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr WindowStyleMask WindowStyleMaskResizable = 1 << 3;
inline constexpr WindowStyleMask WindowStyleMaskUtilityWindow = 1 << 4;
inline constexpr WindowStyleMask WindowStyleMaskNonactivatingPanel = 1 << 7;
inline constexpr WindowStyleMask WindowStyleMaskHUDWindow = 1 << 13;
inline constexpr WindowStyleMask WindowStyleMaskFullSizeContentView = 1 << 15;

enum class BackingStoreType { Retained = 0, Nonretained = 1, Buffered = 2 };

// Posted on the default notification centre with the window as object.
inline constexpr const char* WindowWillCloseNotification = "NSWindowWillCloseNotification";
inline constexpr const char* WindowDidResizeNotification = "NSWindowDidResizeNotification";
inline constexpr const char* WindowDidMoveNotification = "NSWindowDidMoveNotification";

// Height of a titled window's title bar, in points.
inline constexpr double WindowTitleBarHeight = 28;

// The display the windows are placed on; 1920 x 1080 at scale 1 unless a test sets
// another. Its frame and scale are read by windows when they are made.
class Screen {
public:
    static Screen& main();
    Rect frame() const { return m_frame; }
    Rect visibleFrame() const { return m_frame; }
    double backingScaleFactor() const { return m_scale; }
    void setFrame(Rect frame) { m_frame = frame; }
    void setBackingScaleFactor(double scale) { m_scale = scale; }

private:
    Rect m_frame{0, 0, 1920, 1080};
    double m_scale = 1;
};

class Window;

// Where windows that are ordered in are shown. There is none unless an application
// installs one (the display back end of NSDisplay.h, when a display is present), so
// windows stay headless models, as every test's windows do.
class WindowServer {
public:
    virtual ~WindowServer() = default;
    virtual void windowDidOrderIn(Window& window) = 0;
    virtual void windowDidOrderOut(Window& window) = 0;
    // The window goes away; nothing of it may be kept.
    virtual void windowWillDisappear(Window& window) = 0;
};
// Null removes the server; windows already shown are not hidden by that.
void SetWindowServer(WindowServer* server);
WindowServer* CurrentWindowServer();

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(Window& /*window*/) { return true; }
    virtual void windowWillClose(Window& /*window*/) {}
    virtual void windowDidResize(Window& /*window*/) {}
    virtual void windowDidMove(Window& /*window*/) {}
};

class Window : public Responder {
public:
    Window(Rect contentRect, WindowStyleMask style, BackingStoreType backing = BackingStoreType::Buffered,
           bool defer = false);
    ~Window() override;

    // The frame around a content rectangle: a titled window adds the title bar above.
    static Rect frameRectForContentRect(const Rect& contentRect, WindowStyleMask style);
    static Rect contentRectForFrameRect(const Rect& frameRect, WindowStyleMask style);
    Rect frameRectForContentRect(const Rect& contentRect) const { return frameRectForContentRect(contentRect, m_style); }
    Rect contentRectForFrameRect(const Rect& frameRect) const { return contentRectForFrameRect(frameRect, m_style); }

    Rect frame() const { return m_frame; }
    // Moves and sizes the window (no display happens either way); the content view
    // follows the new content size.
    void setFrame(const Rect& frame, bool display = false);
    void setFrameOrigin(Point origin);
    void setContentSize(Size size);
    Size contentMinSize() const { return m_contentMinSize; }
    void setContentMinSize(Size size) { m_contentMinSize = size; }
    Size contentMaxSize() const { return m_contentMaxSize; }
    void setContentMaxSize(Size size) { m_contentMaxSize = size; }
    // The frame sizes that the content limits give.
    Size minSize() const { return frameRectForContentRect({{0, 0}, m_contentMinSize}).size; }
    Size maxSize() const { return frameRectForContentRect({{0, 0}, m_contentMaxSize}).size; }
    WindowStyleMask styleMask() const { return m_style; }
    void setStyleMask(WindowStyleMask style);
    BackingStoreType backingType() const { return m_backing; }
    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }

    View* contentView() const { return m_contentView.get(); }
    // The view is sized to the content rectangle and becomes the root of the window's
    // view hierarchy; the previous content view leaves the window.
    void setContentView(const std::shared_ptr<View>& view);

    bool isVisible() const { return m_visible; }
    void orderFront();
    void orderOut();
    void makeKeyAndOrderFront();
    bool isKeyWindow() const;
    virtual bool canBecomeKeyWindow() const { return true; }
    // Asks the delegate, then closes.
    void performClose();
    // Posts will-close (the delegate hears it first) and orders the window out.
    void close();

    std::int64_t windowNumber() const { return m_number; }
    // The screen's scale unless a test sets one.
    double backingScaleFactor() const { return m_backingScale; }
    void setBackingScaleFactor(double scale) { m_backingScale = scale; }
    const std::string& appearanceName() const { return m_appearance; }
    void setAppearanceName(std::string name) { m_appearance = std::move(name); }
    WindowDelegate* delegate() const { return m_delegate; }
    void setDelegate(WindowDelegate* delegate) { m_delegate = delegate; }
    Screen& screen() const { return Screen::main(); }

    // Screen <-> window base coordinates (a translation by the frame origin).
    Rect convertRectToScreen(const Rect& rect) const;
    Rect convertRectFromScreen(const Rect& rect) const;
    Point convertPointToScreen(Point point) const;
    Point convertPointFromScreen(Point point) const;

    // The first responder is the window itself when no view holds focus.
    Responder* firstResponder() const { return m_firstResponder ? m_firstResponder : const_cast<Window*>(this); }
    // Asks the current first responder to resign and the new one to become; when the
    // new one refuses, the window itself becomes first responder and false returns.
    // Null makes the window first responder.
    bool makeFirstResponder(Responder* responder);
    bool acceptsMouseMovedEvents() const { return m_acceptsMouseMoved; }
    void setAcceptsMouseMovedEvents(bool on) { m_acceptsMouseMoved = on; }

    // Child windows move with their parent on screen; the model only records the link.
    // A child that goes away unlinks itself.
    Window* parentWindow() const { return m_parent; }
    const std::vector<Window*>& childWindows() const { return m_children; }
    void addChildWindow(Window* child);
    void removeChildWindow(Window* child);

    virtual void sendEvent(const Event& event);
    // Lays out the content view's subtree where needed.
    void layoutIfNeeded();

    // Moves the keyboard focus to the next (previous) view that can take it, in the
    // order the views read on screen (top to bottom, then left to right), round
    // the end; the view is scrolled into sight and both views redraw their focus.
    void selectNextKeyView();
    void selectPreviousKeyView();

    // The window's own handlers: Tab and Shift-Tab move the keyboard focus; a key
    // down that no view handled is tried as a key equivalent; what remains beeps.
    void keyDown(const Event& event) override;
    bool performKeyEquivalent(const Event& event) override;

private:
    friend class View;
    // A view leaves the window or hides: it and its subviews give up focus and mouse
    // tracking.
    void viewWillLeave(View* view);
    void viewWillHide(View* view) { viewWillLeave(view); }
    void contentSizeChanged();
    void selectKeyView(int step);

    Rect m_frame;
    WindowStyleMask m_style;
    BackingStoreType m_backing;
    std::string m_title;
    Size m_contentMinSize;
    Size m_contentMaxSize{3.4028234663852886e38, 3.4028234663852886e38};
    std::shared_ptr<View> m_contentView;
    Responder* m_firstResponder = nullptr;
    std::weak_ptr<View> m_mouseView;
    std::weak_ptr<View> m_rightMouseView;
    bool m_visible = false;
    bool m_acceptsMouseMoved = false;
    std::int64_t m_number;
    double m_backingScale;
    std::string m_appearance;
    WindowDelegate* m_delegate = nullptr;
    Window* m_parent = nullptr;
    std::vector<Window*> m_children;
};

// A panel is a window that the platform treats as auxiliary; the model only records
// its flags.
class Panel : public Window {
public:
    using Window::Window;
    bool isFloatingPanel() const { return m_floating; }
    void setFloatingPanel(bool on) { m_floating = on; }
    bool becomesKeyOnlyIfNeeded() const { return m_keyOnlyIfNeeded; }
    void setBecomesKeyOnlyIfNeeded(bool on) { m_keyOnlyIfNeeded = on; }
    bool hidesOnDeactivate() const { return m_hidesOnDeactivate; }
    void setHidesOnDeactivate(bool on) { m_hidesOnDeactivate = on; }

private:
    bool m_floating = false;
    bool m_keyOnlyIfNeeded = false;
    bool m_hidesOnDeactivate = true;
};

}  // namespace ns
