// SPDX-License-Identifier: Apache-2.0
// The companion window on a real display: a virtual X server (Xvfb) stands in for the
// desktop, and a second connection of the test's own looks at it and drives it
// through XTest as a user's mouse and keyboard would.
//
// In process: the window the application orders front is mapped, its pixels equal the
// offscreen display pass, and a click on a card's button, a menu chosen from the menu
// row and Ctrl-Q reach the same actions as the scripted events. As a program:
// quilo-color maps its window when run on a display and ends on Ctrl-Q.
// Without Xvfb installed the tests skip with a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "../telemetry/TelemetryTestSupport.h"
#include "AppTestSupport.h"
#include "appkit/NSDisplay.h"
#include "appkit/NSScrollView.h"
#include "appkit/testing/NSEventBuilders.h"
#include "appkit/testing/NSScriptedPresenters.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qx_app_display_test {

using namespace qx::companion;
namespace fs = std::filesystem;

namespace {

// Xvfb on the first free display number, reported on its standard output.
class VirtualDisplay {
public:
    VirtualDisplay() {
        if (!fs::exists("/usr/bin/Xvfb")) return;
        m_server = std::make_unique<qxtest::Child>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        const std::string number = m_server->readLine();
        if (!number.empty()) m_name = ":" + number;
    }
    ~VirtualDisplay() {
        if (m_server && m_server->pid() > 0) {
            kill(m_server->pid(), SIGTERM);
            m_server->wait();
        }
    }
    const std::string& name() const { return m_name; }

private:
    std::unique_ptr<qxtest::Child> m_server;
    std::string m_name;
};

// The test's own connection: screenshots and XTest input.
class Probe {
public:
    explicit Probe(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {}
    ~Probe() {
        if (m_display) XCloseDisplay(m_display);
    }
    explicit operator bool() const { return m_display != nullptr; }

    bool viewable(::Window window) {
        XWindowAttributes a{};
        return XGetWindowAttributes(m_display, window, &a) && a.map_state == IsViewable;
    }
    // The top-level windows of a class, mapped or not.
    std::vector<::Window> windowsOfClass(const std::string& name) {
        std::vector<::Window> out;
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) return out;
        for (unsigned i = 0; i < count; ++i) {
            XClassHint hint{};
            if (XGetClassHint(m_display, children[i], &hint)) {
                if (hint.res_name && name == hint.res_name) out.push_back(children[i]);
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        if (children) XFree(children);
        return out;
    }
    // RGB of every pixel, top row first.
    std::vector<std::array<std::uint8_t, 3>> shot(::Window window, int* width, int* height) {
        XWindowAttributes a{};
        XGetWindowAttributes(m_display, window, &a);
        *width = a.width, *height = a.height;
        std::vector<std::array<std::uint8_t, 3>> out;
        XImage* image = XGetImage(m_display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return out;
        for (int y = 0; y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.push_back({static_cast<std::uint8_t>((p >> 16) & 0xff), static_cast<std::uint8_t>((p >> 8) & 0xff),
                               static_cast<std::uint8_t>(p & 0xff)});
            }
        XDestroyImage(image);
        return out;
    }
    void moveTo(::Window window, int x, int y) {
        int rx = 0, ry = 0;
        ::Window child = 0;
        XTranslateCoordinates(m_display, window, DefaultRootWindow(m_display), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(m_display, -1, rx, ry, 0);
        XSync(m_display, False);
    }
    void click(::Window window, int x, int y) {
        moveTo(window, x, y);
        XTestFakeButtonEvent(m_display, 1, True, 0);
        XTestFakeButtonEvent(m_display, 1, False, 0);
        XSync(m_display, False);
    }
    // One notch of the wheel toward the user (button 5), over a point.
    void wheelDown(::Window window, int x, int y) {
        moveTo(window, x, y);
        XTestFakeButtonEvent(m_display, 5, True, 0);
        XTestFakeButtonEvent(m_display, 5, False, 0);
        XSync(m_display, False);
    }
    void destroy(::Window window) {
        XDestroyWindow(m_display, window);
        XSync(m_display, False);
    }
    void resize(::Window window, int width, int height) {
        XResizeWindow(m_display, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(m_display, False);
    }
    // A key without Control (with Shift when asked), the window focused.
    void key(::Window window, KeySym key, bool shift = false) {
        moveTo(window, 40, 80);
        XSetInputFocus(m_display, window, RevertToPointerRoot, CurrentTime);
        const KeyCode shiftCode = XKeysymToKeycode(m_display, XK_Shift_L), code = XKeysymToKeycode(m_display, key);
        if (shift) XTestFakeKeyEvent(m_display, shiftCode, True, 0);
        XTestFakeKeyEvent(m_display, code, True, 0);
        XTestFakeKeyEvent(m_display, code, False, 0);
        if (shift) XTestFakeKeyEvent(m_display, shiftCode, False, 0);
        XSync(m_display, False);
    }
    // WM_NAME decoded from its encoding, as a window manager reads it.
    std::string wmName(::Window window) {
        XTextProperty property{};
        if (!XGetWMName(m_display, window, &property)) return {};
        char** list = nullptr;
        int count = 0;
        std::string out;
        if (Xutf8TextPropertyToTextList(m_display, &property, &list, &count) >= Success && count > 0 && list)
            out = list[0];
        if (list) XFreeStringList(list);
        if (property.value) XFree(property.value);
        return out;
    }
    // _NET_WM_NAME, UTF-8.
    std::string netWMName(::Window window) {
        const Atom name = XInternAtom(m_display, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(m_display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data)
            out.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return out;
    }
    void controlKey(::Window window, KeySym key) {
        moveTo(window, 40, 80);
        XSetInputFocus(m_display, window, RevertToPointerRoot, CurrentTime);
        const KeyCode control = XKeysymToKeycode(m_display, XK_Control_L), code = XKeysymToKeycode(m_display, key);
        XTestFakeKeyEvent(m_display, control, True, 0);
        XTestFakeKeyEvent(m_display, code, True, 0);
        XTestFakeKeyEvent(m_display, code, False, 0);
        XTestFakeKeyEvent(m_display, control, False, 0);
        XSync(m_display, False);
    }

private:
    ::Display* m_display;
};

void step(double seconds) { ns::RunLoop::main().runUntil(ns::uptime() + seconds); }

// The display as the process's window server for one test; whatever happens, the
// windows of later tests stay headless and the main screen gets its size back.
class DisplayScope {
public:
    explicit DisplayScope(const std::string& name) : m_screen(ns::Screen::main().frame()) {
        display = ns::X11Display::open(name, &error);
        if (display) ns::SetWindowServer(display.get());
    }
    ~DisplayScope() {
        ns::Alert::setPresenter(nullptr);
        ns::SetWindowServer(nullptr);
        display.reset();
        ns::Screen::main().setFrame(m_screen);
    }
    std::unique_ptr<ns::X11Display> display;
    qx::Error error;

private:
    ns::Rect m_screen;
};

// The centre of a view in the X window's pixels (menu row on top, y down).
std::pair<int, int> pixelCentre(const ns::View& view) {
    const ns::Rect r = view.convertRectToView(view.bounds(), nullptr);
    const double contentHeight = view.window()->frame().size.height;
    return {static_cast<int>(r.midX()), static_cast<int>(ns::DisplayMenuRowHeight + contentHeight - r.midY())};
}

TEST(QXAppDisplay, TheWindowIsMappedShowsTheDisplayPassAndTakesClicksMenusAndCtrlQ) {
    VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not installed; the display back end is not tested";
    DisplayScope scope(xvfb.name());
    ASSERT_TRUE(scope.display) << scope.error.localizedDescription;
    ns::X11Display* display = scope.display.get();
    qxtest::AppFixture f;
    Probe probe(xvfb.name());
    ASSERT_TRUE(probe);

    AppDelegate& app = f.launch();
    ns::Window& window = *app.window();
    const ::Window xWindow = display->xWindowFor(window);
    ASSERT_NE(xWindow, 0u);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return probe.viewable(xWindow); }));
    step(0.3);  // the last changes are painted

    // The screenshot is the offscreen display pass (menu row included).
    const auto expected = ns::DisplayImageForWindow(window, ns::Application::shared().mainMenu());
    int width = 0, height = 0;
    const auto pixels = probe.shot(xWindow, &width, &height);
    ASSERT_EQ(width, 920);
    ASSERT_EQ(height, 850 + static_cast<int>(ns::DisplayMenuRowHeight));
    ASSERT_EQ(expected->pixelsWide(), width);
    ASSERT_EQ(expected->pixelsHigh(), height);
    int differing = 0, worst = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* e = expected->bitmapData() + y * expected->bytesPerRow() + 4 * x;
            const auto& p = pixels[static_cast<std::size_t>(y) * width + x];
            int d = 0;
            for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(e[c] - p[c]));
            differing += d > 0;
            worst = std::max(worst, d);
        }
    EXPECT_LE(worst, 2);
    EXPECT_LE(differing, width * height / 200);

    // A click on "打开 FCP 检查" through the display does what the scripted click does.
    ns::testing::ScriptedAlertPresenter alerts;
    ns::Alert::setPresenter(&alerts);
    ns::testing::click(*app.openFinalCutButton(), {40, 21});
    step(0.05);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    const auto [bx, by] = pixelCentre(*app.openFinalCutButton());
    probe.click(xWindow, bx, by);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return alerts.alerts().size() == 2; }));
    EXPECT_EQ(alerts.alerts()[1].messageText, alerts.alerts()[0].messageText);
    EXPECT_EQ(alerts.alerts()[1].informativeText, alerts.alerts()[0].informativeText);
    EXPECT_EQ(alerts.alerts()[1].sheet, alerts.alerts()[0].sheet);

    // On the display the alert is a notice window over the main window; its button
    // closes it.
    ns::Alert::setPresenter(&display->alertPresenter());
    probe.click(xWindow, bx, by);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return display->noticeWindows().size() == 1; }));
    const ::Window notice = display->noticeWindows()[0];
    ASSERT_TRUE(qxtest::runMainUntil([&] { return probe.viewable(notice); }));
    {
        ns::Alert alert;
        alert.setMessageText("未找到 Final Cut Pro");
        alert.setInformativeText("请先安装宿主应用，再从效果或滤镜中使用Quilo调色。");
        alert.addButtonWithTitle("好");
        const auto picture = ns::DisplayImageForAlert(alert);
        step(0.2);
        int nw = 0, nh = 0;
        const auto shown = probe.shot(notice, &nw, &nh);
        EXPECT_EQ(nw, picture->pixelsWide());
        EXPECT_EQ(nh, picture->pixelsHigh());
        // The button, bottom right: the default button's blue.
        const auto& p = shown[static_cast<std::size_t>(nh - 32) * nw + (nw - 40)];
        EXPECT_EQ(p[2], picture->bitmapData()[(nh - 32) * picture->bytesPerRow() + 4 * (nw - 40) + 2]);
        probe.click(notice, nw - 40, nh - 32);
    }
    ASSERT_TRUE(qxtest::runMainUntil([&] { return display->noticeWindows().empty(); }));
    ns::Alert::setPresenter(nullptr);

    // Ctrl-Q with a delegate that refuses: asked once, nothing ends.
    struct Refusing : ns::ApplicationDelegate {
        int asked = 0;
        bool applicationShouldTerminate(ns::Application&) override { return ++asked, false; }
    } refusing;
    ns::Application::shared().setDelegate(&refusing);
    probe.controlKey(xWindow, XK_q);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return refusing.asked == 1; }));
    EXPECT_EQ(f.terminations, 0);

    // Tab from the display moves the keyboard focus to the first control (the link
    // row on top), Shift-Tab back round to the last.
    probe.key(xWindow, XK_Tab);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return window.firstResponder() != &window; }));
    ns::Responder* first = window.firstResponder();
    EXPECT_NE(dynamic_cast<ns::Button*>(first), nullptr);
    probe.key(xWindow, XK_Tab);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return window.firstResponder() != first; }));
    probe.key(xWindow, XK_Tab, true);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return window.firstResponder() == first; }));
    window.makeFirstResponder(nullptr);

    // The wheel scrolls the document, whose feature cards lie below the window's edge.
    ns::ScrollView* scroll = app.documentView()->enclosingScrollView();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->documentVisibleRect().origin.y, 0);
    probe.wheelDown(xWindow, 400, 400);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return scroll->documentVisibleRect().origin.y > 0; }));

    // A resize from the display sets the content size (the menu row stays on top) and
    // the cards follow it.
    probe.resize(xWindow, 800, 726);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return window.frame().size == ns::Size{800, 700}; }));
    window.layoutIfNeeded();
    EXPECT_EQ(app.documentView()->frame().size.width, 800);
    EXPECT_EQ(app.registrationCard()->frame().size.width, (800 - 60 - 14) / 2.0);

    // The menu row: "Quilo调色" opens its menu; "关闭窗口" closes the window, which the
    // display then unmaps.
    const ns::Rect title = ns::DisplayMenuRowTitleFrames(*ns::Application::shared().mainMenu())[0];
    probe.click(xWindow, static_cast<int>(title.midX()), static_cast<int>(title.midY()));
    step(0.2);
    ASSERT_EQ(probe.windowsOfClass("quilo-color").size(), 1u);  // the panel has no class
    const int closeRow = 4 + 5 * 24 + 12;  // the sixth item of the panel
    probe.click(xWindow, static_cast<int>(title.origin.x) + 30, static_cast<int>(title.maxY()) + closeRow);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return !window.isVisible(); }));
    ASSERT_TRUE(qxtest::runMainUntil([&] { return !probe.viewable(xWindow); }));

    // Shown again, then destroyed by another client, as a window-close tool does. A
    // request on it sent before the display heard of it is an X protocol error: it is
    // reported on standard error and the process goes on (Xlib's own handler would end
    // it). The next show makes the window again.
    app.showMainWindow();
    ASSERT_TRUE(qxtest::runMainUntil([&] { return probe.viewable(xWindow); }));
    testing::internal::CaptureStderr();
    probe.destroy(xWindow);
    window.orderOut();
    step(0.2);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("BadWindow"), std::string::npos) << reported;
    app.showMainWindow();
    const ::Window remade = display->xWindowFor(window);
    ASSERT_NE(remade, 0u);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return probe.viewable(remade); }));

    // Ctrl-Q with the application's delegate ends it.
    ns::Application::shared().setDelegate(&app);
    probe.controlKey(remade, XK_q);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return f.terminations == 1; }));
    EXPECT_TRUE(app.terminating());
}

TEST(QXAppDisplay, TheProgramMapsItsWindowWhenRunAndEndsOnCtrlQ) {
    VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not installed; the display back end is not tested";
    Probe probe(xvfb.name());
    ASSERT_TRUE(probe);
    qxtest::TemporaryFolder home("qx-companion-home");
    std::unique_ptr<qxtest::Child> program;
    {
        qxtest::EnvironmentOverride d("DISPLAY", xvfb.name());
        qxtest::EnvironmentOverride h("HOME", home.path());
        qxtest::EnvironmentOverride data("XDG_DATA_HOME", home / "data");
        qxtest::EnvironmentOverride config("XDG_CONFIG_HOME", home / "config");
        qxtest::EnvironmentOverride cache("XDG_CACHE_HOME", home / "cache");
        qxtest::EnvironmentOverride state("XDG_STATE_HOME", home / "state");
        qxtest::EnvironmentOverride runtime("XDG_RUNTIME_DIR", home / "run");
        program = std::make_unique<qxtest::Child>(std::vector<std::string>{QX_BUNDLE_DIR "/quilo-color"});
    }
    ASSERT_GT(program->pid(), 0);
    ::Window window = 0;
    for (int i = 0; i < 200 && !window; ++i) {
        for (::Window w : probe.windowsOfClass("quilo-color")) {
            if (probe.viewable(w)) window = w;
        }
        if (!window) usleep(50000);
    }
    ASSERT_NE(window, 0u) << "the window was never mapped";
    int width = 0, height = 0;
    // Painted once the map is exposed: the window background, not the server's black.
    bool painted = false;
    for (int i = 0; i < 100 && !painted; ++i) {
        const auto pixels = probe.shot(window, &width, &height);
        painted = !pixels.empty() && pixels[pixels.size() / 2] != std::array<std::uint8_t, 3>{0, 0, 0};
        if (!painted) usleep(50000);
    }
    EXPECT_TRUE(painted);
    EXPECT_EQ(width, 920);
    EXPECT_EQ(height, 850 + static_cast<int>(ns::DisplayMenuRowHeight));
    // The title reads the same in both names a window manager may show.
    EXPECT_EQ(probe.netWMName(window), "Quilo调色");
    EXPECT_EQ(probe.wmName(window), "Quilo调色");

    probe.controlKey(window, XK_q);
    int status = -1;
    for (int i = 0; i < 200; ++i) {
        int raw = 0;
        if (waitpid(program->pid(), &raw, WNOHANG) == program->pid()) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        usleep(50000);
    }
    EXPECT_EQ(status, 0) << "quilo-color did not end on Ctrl-Q";
    if (status < 0) program->killNow();
}

// The application's environment for one program test: a private home, its XDG
// folders and its own runtime folder (so that tests running side by side are not
// one user's instances of each other). With `length`, the home folder's path has
// that many characters.
struct ProgramHome {
    qxtest::TemporaryFolder root{"qx-companion-home"};
    std::string path = root.path();
    std::vector<std::unique_ptr<qxtest::EnvironmentOverride>> overrides;
    explicit ProgramHome(const std::string& display, std::size_t length = 0) {
        if (length > path.size() + 1) {
            path += "/" + std::string(length - path.size() - 1, 'h');
            fs::create_directories(path);
        }
        const std::pair<const char*, std::string> values[] = {
            {"HOME", path},
            {"XDG_DATA_HOME", *this / "data"},
            {"XDG_CONFIG_HOME", *this / "config"},
            {"XDG_CACHE_HOME", *this / "cache"},
            {"XDG_STATE_HOME", *this / "state"},
            {"XDG_RUNTIME_DIR", *this / "run"},
        };
        for (const auto& [name, value] : values) overrides.push_back(std::make_unique<qxtest::EnvironmentOverride>(name, value));
        if (display.empty()) {
            overrides.push_back(std::make_unique<qxtest::EnvironmentOverride>("DISPLAY", ""));
            ::unsetenv("DISPLAY");
        } else {
            overrides.push_back(std::make_unique<qxtest::EnvironmentOverride>("DISPLAY", display));
        }
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The exit status of a child within `seconds`, -1 when it is still running.
int statusWithin(qxtest::Child& child, double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 20); ++i) {
        int raw = 0;
        if (waitpid(child.pid(), &raw, WNOHANG) == child.pid()) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        usleep(50000);
    }
    return -1;
}

// The viewable windows of the application on the display, within a few seconds.
std::vector<::Window> viewableWindows(Probe& probe, std::size_t wanted) {
    std::vector<::Window> out;
    for (int i = 0; i < 200; ++i) {
        out.clear();
        for (::Window w : probe.windowsOfClass("quilo-color"))
            if (probe.viewable(w)) out.push_back(w);
        if (out.size() == wanted) break;
        usleep(50000);
    }
    return out;
}

// Ctrl-W closes the window and leaves the application running; a second launch asks
// it to show the window again and ends at once, and so does a launch while the
// window is shown. One application, one window throughout.
TEST(QXAppDisplay, ASecondLaunchShowsTheRunningApplicationsWindowAndEnds) {
    VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not installed; the display back end is not tested";
    Probe probe(xvfb.name());
    ASSERT_TRUE(probe);
    ProgramHome home(xvfb.name());
    qxtest::Child first(std::vector<std::string>{QX_BUNDLE_DIR "/quilo-color"});
    ASSERT_GT(first.pid(), 0);
    std::vector<::Window> shown = viewableWindows(probe, 1);
    ASSERT_EQ(shown.size(), 1u) << "the window was never mapped";
    const ::Window window = shown[0];

    probe.controlKey(window, XK_w);
    ASSERT_TRUE(viewableWindows(probe, 0).empty()) << "Ctrl-W did not close the window";
    EXPECT_EQ(statusWithin(first, 0.2), -1) << "closing the window ended the application";

    for (const char* when : {"hidden", "shown"}) {
        SCOPED_TRACE(std::string("a second launch while the window is ") + when);
        qxtest::Child second(std::vector<std::string>{QX_BUNDLE_DIR "/quilo-color"});
        EXPECT_EQ(statusWithin(second, 10), 0);
        shown = viewableWindows(probe, 1);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], window);
    }

    // Another client destroys the window, as a window-close tool does: the application
    // goes on, and the next launch's show makes the window again.
    probe.destroy(window);
    EXPECT_EQ(statusWithin(first, 0.2), -1) << "destroying the window ended the application";
    {
        qxtest::Child second(std::vector<std::string>{QX_BUNDLE_DIR "/quilo-color"});
        EXPECT_EQ(statusWithin(second, 10), 0);
    }
    shown = viewableWindows(probe, 1);
    ASSERT_EQ(shown.size(), 1u) << "the window was not made again";
    EXPECT_NE(shown[0], window);

    probe.controlKey(shown[0], XK_q);
    const int status = statusWithin(first, 10);
    EXPECT_EQ(status, 0) << "quilo-color did not end on Ctrl-Q";
    if (status < 0) first.killNow();
}

// Without a display, or with one that cannot be opened, the application says on its
// standard error that it runs headless, in one sentence, and runs until it is told
// to end.
TEST(QXAppDisplay, AHeadlessRunSaysSo) {
    for (const char* display : {"", ":9173"}) {
        SCOPED_TRACE(std::string("DISPLAY=") + display);
        ProgramHome home(display);
        const std::string log = home / "stderr.txt";
        qxtest::Child program(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"",
                                                       QX_BUNDLE_DIR "/quilo-color", log});
        ASSERT_GT(program.pid(), 0);
        std::string text;
        for (int i = 0; i < 200 && text.find('\n') == std::string::npos; ++i) {
            usleep(50000);
            std::ifstream in(log);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_NE(text.find("running headless"), std::string::npos) << text;
        EXPECT_EQ(text.find(".;"), std::string::npos) << text;
        EXPECT_EQ(statusWithin(program, 0.1), -1) << text;
        kill(program.pid(), SIGTERM);
        EXPECT_EQ(statusWithin(program, 10), 0);
    }
}

// The text of a file, or "" while it is missing.
std::string textOf(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until `done` holds, for at most `seconds`.
bool within(double seconds, const std::function<bool()>& done) {
    for (int i = 0; i < static_cast<int>(seconds * 50) && !done(); ++i) usleep(20000);
    return done();
}

// The program with its standard error in `log`.
std::unique_ptr<qxtest::Child> program(const std::string& log) {
    return std::make_unique<qxtest::Child>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", QX_BUNDLE_DIR "/quilo-color", log});
}

// A first instance without a display cannot show its window to a later launch that
// has one: the later launch says why and ends with status 1, and no window appears.
// The first instance's folder, a link in the runtime folder, is refused and said so;
// both launches meet in the next folder, in the cache folder, whose socket's path is
// longer than a socket's address allows under a home folder of 200 characters.
TEST(QXAppDisplay, ALaterLaunchBesideAHeadlessOneSaysWhyAndFails) {
    VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not installed; the display back end is not tested";
    Probe probe(xvfb.name());
    ASSERT_TRUE(probe);
    ProgramHome home("", 200);
    ASSERT_EQ(home.path.size(), 200u);
    fs::create_directories(home / "run");
    fs::create_directories(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", home / "run/quilo-color");
    const std::string socket = home / "cache/com.quilo.color/Instance/quilo-color.socket";
    auto first = program(home / "first.txt");
    ASSERT_TRUE(within(30, [&] { return fs::exists(socket); })) << textOf(home / "first.txt");
    const std::string firstText = textOf(home / "first.txt");
    EXPECT_NE(firstText.find("instance folder refused"), std::string::npos) << firstText;
    EXPECT_NE(firstText.find(home / "run/quilo-color"), std::string::npos) << firstText;

    {
        qxtest::EnvironmentOverride display("DISPLAY", xvfb.name());
        auto later = program(home / "later.txt");
        EXPECT_EQ(statusWithin(*later, 30), 1);
    }
    const std::string laterText = textOf(home / "later.txt");
    EXPECT_NE(laterText.find("already running"), std::string::npos) << laterText;
    EXPECT_NE(laterText.find("no display"), std::string::npos) << laterText;
    EXPECT_TRUE(viewableWindows(probe, 0).empty());

    kill(first->pid(), SIGTERM);
    EXPECT_EQ(statusWithin(*first, 10), 0);
}

// Started with 64 descriptors, the running application stays within reach and quits
// in time whatever its socket was sent. 400 idle connections, more than it has
// descriptors for, hold up no later launch (each would otherwise keep its place for
// its second, and the launch wait its turn behind them all past its 3 s). After a
// flood of 1,000 "show" requests SIGTERM still ends it in time: at most one show
// waits on its main queue.
TEST(QXAppDisplay, UnderLoadTheRunningApplicationServesALaterLaunchAndQuitsInTime) {
    VirtualDisplay xvfb;
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb is not installed; the display back end is not tested";
    Probe probe(xvfb.name());
    ASSERT_TRUE(probe);
    ProgramHome home(xvfb.name());
    qxtest::Child first(std::vector<std::string>{"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" 2>\"$1\"",
                                                 QX_BUNDLE_DIR "/quilo-color", home / "first.txt"});
    ASSERT_EQ(viewableWindows(probe, 1).size(), 1u) << textOf(home / "first.txt");
    const std::string socket = home / "run/quilo-color/quilo-color.socket";

    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) idle.push_back(qxtest::connectTo(socket));
    EXPECT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
    {
        auto later = program(home / "later.txt");
        EXPECT_EQ(statusWithin(*later, 10), 0) << textOf(home / "later.txt");
    }
    for (int fd : idle) ::close(fd);

    for (int i = 0; i < 1000; ++i) ASSERT_EQ(qxtest::exchange(socket, "show\n"), "ok\n") << "request " << i;
    kill(first.pid(), SIGTERM);
    const int status = statusWithin(first, 5);
    EXPECT_EQ(status, 0) << "quilo-color did not end within 5 s of SIGTERM\n" << textOf(home / "first.txt");
}

// A later launch that waits for a first instance that is stopped ends by itself with
// status 1 when it is told to end, however early: SIGTERM is handled from the start.
TEST(QXAppDisplay, ALaterLaunchWaitingForAStoppedOneEndsWhenToldTo) {
    ProgramHome home("");
    auto first = program(home / "first.txt");
    ASSERT_TRUE(within(30, [&] { return fs::exists(home / "run/quilo-color/quilo-color.socket"); }));
    kill(first->pid(), SIGSTOP);

    auto later = program(home / "later.txt");
    // Waiting: it has made its connection.
    const std::string fds = "/proc/" + std::to_string(later->pid()) + "/fd";
    const bool connected = within(30, [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(fds, ignored)) {
            if (fs::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) == 0) return true;
        }
        return false;
    });
    EXPECT_TRUE(connected);
    kill(later->pid(), SIGTERM);
    EXPECT_EQ(statusWithin(*later, 5), 1);
    const std::string laterText = textOf(home / "later.txt");
    EXPECT_NE(laterText.find("interrupted"), std::string::npos) << laterText;

    kill(first->pid(), SIGCONT);
    kill(first->pid(), SIGTERM);
    EXPECT_EQ(statusWithin(*first, 10), 0);
}

}  // namespace

}  // namespace qx_app_display_test
