// SPDX-License-Identifier: Apache-2.0
// The X11 display back end and the offscreen picture of a window on the display.
#include "appkit/NSApplication.h"
#include "appkit/NSColor.h"
#include "appkit/NSDisplay.h"
#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSView.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSTime.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>

namespace ns {

namespace {

constexpr double kMenuItemHeight = 24;
constexpr double kMenuSeparatorHeight = 9;
// Inset on both sides of a panel row: titles start this far from the left edge, key labels end
// this far from the right, and separators are shortened by it at both ends.
constexpr double kMenuPadding = 12;

Color menuRowBackground() { return Color::colorWithSRGBRed(0.075, 0.085, 0.11, 1); }
Color menuText() { return Color::colorWithSRGBRed(0.86, 0.88, 0.92, 1); }
Color menuDisabledText() { return Color::colorWithSRGBRed(0.48, 0.5, 0.56, 1); }
Color menuHighlight() { return Color::colorWithSRGBRed(0.2, 0.46, 0.94, 1); }

// Measuring and drawing both take their font from here, so a width computed during layout still
// fits the text when it is painted.
TextAttributes menuAttributes(const Color& colour) {
    TextAttributes a;
    a.font = Font::systemFontOfSize(13);
    a.foregroundColor = colour;
    return a;
}

// Draws with y growing downward into a new opaque bitmap.
std::shared_ptr<BitmapImageRep> drawFlipped(int width, int height, const std::function<void()>& draw) {
    // A zero or negative size is raised to one pixel so that a bitmap can still be created.
    auto bitmap = BitmapImageRep::create(std::max(width, 1), std::max(height, 1));
    auto base = GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
    auto context = GraphicsContext::graphicsContextWithGraphicsContext(*base, true);
    // Together with the scale below, this maps y to height - y: with a height of 30, y 0 lands on
    // 30 and y 30 lands on 0. The translation has to come first, because the scale would otherwise
    // negate it.
    context->translate(0, height);
    context->scale(1, -1);
    // The drawing helpers paint into the current context, so the caller's context is put aside for
    // the duration of draw and restored afterwards.
    GraphicsContext::saveCurrentGraphicsState();
    GraphicsContext::setCurrentContext(context);
    draw();
    context->flushGraphics();
    GraphicsContext::restoreCurrentGraphicsState();
    return bitmap;
}

// One visible row of an open menu panel. The item pointer is borrowed from the menu, and the frame
// is in panel pixels with y growing downward.
struct PanelRow {
    MenuItem* item;
    Rect frame;
};

// Lays out the rows for both drawPanel and the hit test in handlePanelEvent, so a click lands on
// the row that was painted under it. Hidden items take no space. An item, a separator and another
// item start at y 4, 28 and 37, and the last one ends at 61.
std::vector<PanelRow> panelRows(const Menu& menu, double* width) {
    std::vector<PanelRow> rows;
    double y = 4, widest = 160;
    for (const auto& item : menu.items()) {
        if (item->isHidden()) continue;
        const double h = item->isSeparatorItem() ? kMenuSeparatorHeight : kMenuItemHeight;
        if (!item->isSeparatorItem()) {
            const auto a = menuAttributes(menuText());
            const std::string key = DisplayKeyEquivalentLabel(*item);
            // A row needs its title, two paddings and, if it has a key label, that label plus a
            // gap of 28. A title of 100 with a label of 50 gives 100 + 78 + 24 = 202; narrower
            // rows leave the panel at its minimum of 160.
            widest = std::max(widest, SizeWithAttributes(item->title(), a).width +
                                          (key.empty() ? 0 : SizeWithAttributes(key, a).width + 28) + 2 * kMenuPadding);
        }
        // The width stays 0 here because the widest row is known only after the loop, which then
        // gives the same width to all rows.
        rows.push_back({item.get(), {0, y, 0, h}});
        y += h;
    }
    for (auto& row : rows) row.frame.size.width = widest;
    if (width) *width = widest;
    return rows;
}

std::shared_ptr<BitmapImageRep> drawPanel(const Menu& menu, const MenuItem* highlighted) {
    double width = 0;
    const auto rows = panelRows(menu, &width);
    // Four pixels of margin above and below the rows. A menu with no visible rows has no last
    // frame to read, so its panel becomes 8 pixels high.
    const double height = (rows.empty() ? 4 : rows.back().frame.maxY()) + 4;
    return drawFlipped(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height)), [&] {
        menuRowBackground().setFill();
        RectFill({0, 0, width, height});
        Color::colorWithSRGBRed(0.3, 0.33, 0.4, 1).setFill();
        RectFill({0, 0, width, 1}), RectFill({0, height - 1, width, 1}), RectFill({0, 0, 1, height}),
            RectFill({width - 1, 0, 1, height});
        for (const auto& row : rows) {
            if (row.item->isSeparatorItem()) {
                Color::colorWithSRGBRed(0.25, 0.27, 0.32, 1).setFill();
                RectFill({kMenuPadding, row.frame.midY(), width - 2 * kMenuPadding, 1});
                continue;
            }
            // A row that cannot be chosen is drawn in the dimmed colour and gets no highlight,
            // even while the pointer is over it.
            const bool enabled = Menu::isChoosable(row.item);
            if (row.item == highlighted && enabled) {
                menuHighlight().setFill();
                RectFill(InsetRect(row.frame, 4, 1));
            }
            const auto a = menuAttributes(enabled ? menuText() : menuDisabledText());
            // The height of a fixed sample, not of the title itself, centres the text, so rows
            // share one baseline whatever letters their titles contain.
            const double textY = row.frame.origin.y + (kMenuItemHeight - SizeWithAttributes("Hg", a).height) / 2;
            DrawAtPoint(row.item->title(), {kMenuPadding, textY}, a);
            const std::string key = DisplayKeyEquivalentLabel(*row.item);
            if (!key.empty()) {
                DrawAtPoint(key, {width - kMenuPadding - SizeWithAttributes(key, a).width, textY}, a);
            }
        }
    });
}

// Straight copy of premultiplied RGBA into Cairo's native-endian premultiplied ARGB.
std::vector<std::uint32_t> toARGB(const BitmapImageRep& bitmap) {
    const int w = bitmap.pixelsWide(), h = bitmap.pixelsHigh();
    // The cast makes the multiplication run in size_t, so a large bitmap does not overflow int.
    std::vector<std::uint32_t> out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = bitmap.bitmapData() + static_cast<std::size_t>(y) * bitmap.bytesPerRow();
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row + 4 * x;
            // The bytes are read in the order red, green, blue, alpha and packed by shifting,
            // which gives the right integer on either byte order. Bytes 10 20 30 FF in hexadecimal
            // become 0xFF102030.
            out[static_cast<std::size_t>(y) * w + x] = (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[0]) << 16) |
                                                       (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]);
        }
    }
    return out;
}

// Xlib's own handler ends the process on any protocol error. Errors here come from
// requests on a resource that another client destroyed (a window-close tool destroys
// the window); the window is made again when it is next ordered in, so the error is
// reported and the process goes on. The handler only formats what Xlib holds locally:
// it may make no request.
int reportProtocolError(::Display* display, XErrorEvent* event) {
    char text[160] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    char request[96] = {};
    const std::string code = std::to_string(event->request_code);
    XGetErrorDatabaseText(display, "XRequest", code.c_str(), "", request, sizeof request);
    // The error database lookup was given an empty default, so a request it does not know leaves
    // the buffer empty and the numeric codes are printed instead.
    if (!*request) std::snprintf(request, sizeof request, "request %d.%d", event->request_code, event->minor_code);
    std::fprintf(stderr, "%s: X protocol error on the display, going on: %s in %s on resource 0x%lx.\n",
                 program_invocation_short_name, text, request, event->resourceid);
    // Xlib ignores this value; it is returning at all that lets the process continue.
    return 0;
}

// Searches the tree depth first and stops at the first view that waits for drawing or layout.
// processEvents uses it to decide whether a window must be painted without an X event.
bool anyNeedsDisplay(const View& view) {
    if (view.needsDisplay() || view.needsLayout()) return true;
    for (const auto& sub : view.subviews()) {
        if (anyNeedsDisplay(*sub)) return true;
    }
    return false;
}

// Resets the display flag through the whole tree, because anyNeedsDisplay would report the window
// again for a single flag left set in a deep subview.
void clearNeedsDisplay(View& view) {
    view.setNeedsDisplay(false);
    for (const auto& sub : view.subviews()) clearNeedsDisplay(*sub);
}

}  // namespace

// ------------------------------------------------------------------ offscreen picture

std::string DisplayKeyEquivalentLabel(const MenuItem& item) {
    // An empty label tells the panel layout to reserve no key column and the drawing to skip it.
    if (item.keyEquivalent().empty()) return {};
    std::string label;
    const EventModifierFlags m = item.keyEquivalentModifierMask();
    if (m & EventModifierFlagCommand) label += std::string(EventCommandKeyName) + "+";
    if (m & EventModifierFlagOption) label += "Alt+";
    if (m & EventModifierFlagShift) label += "Shift+";
    std::string key = item.keyEquivalent();
    // Only a one-byte key is put in upper case; a longer string, such as a multi-byte UTF-8
    // character, is left as it is. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return label + key;
}

// Places the titles of the menu row from left to right, starting at x 8 with 10 pixels on both
// sides of the text. Titles 30 and 40 wide get frames at 8 and 58 with widths 50 and 60. Hidden
// items are not skipped, so frame i belongs to item i, and callers index the menu's items on that
// basis.
std::vector<Rect> DisplayMenuRowTitleFrames(const Menu& menu) {
    std::vector<Rect> frames;
    double x = 8;
    const auto a = menuAttributes(menuText());
    for (const auto& item : menu.items()) {
        const double w = SizeWithAttributes(item->title(), a).width + 2 * 10;
        frames.push_back({x, 0, w, DisplayMenuRowHeight});
        x += w;
    }
    return frames;
}

// Builds the whole client area of a window: the menu row on top if a menu is given, then the
// content view below it. Both parts are drawn into bitmaps of their own and copied in line by
// line. No X call is made, so the picture can be produced without a display connection.
std::shared_ptr<BitmapImageRep> DisplayImageForWindow(Window& window, const Menu* menu) {
    // Layout has to be settled before the content is drawn, or the views would be painted at their
    // old frames.
    window.layoutIfNeeded();
    const Rect content = window.contentRectForFrameRect(window.frame());
    const int width = static_cast<int>(std::ceil(content.size.width));
    const int contentHeight = static_cast<int>(std::ceil(content.size.height));
    const int row = menu ? static_cast<int>(DisplayMenuRowHeight) : 0;
    auto image = BitmapImageRep::create(std::max(width, 1), std::max(contentHeight + row, 1));
    std::uint8_t* out = image->mutableBitmapData();
    if (menu) {
        const auto frames = DisplayMenuRowTitleFrames(*menu);
        auto bar = drawFlipped(width, row, [&] {
            menuRowBackground().setFill();
            RectFill({0, 0, static_cast<double>(width), static_cast<double>(row)});
            const auto a = menuAttributes(menuText());
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const double textY = (row - SizeWithAttributes("Hg", a).height) / 2;
                DrawAtPoint(menu->items()[i]->title(), {frames[i].origin.x + 10, textY}, a);
            }
        });
        // Lines are copied one at a time because the two bitmaps state their own strides, which
        // need not be equal.
        for (int y = 0; y < row; ++y) std::memcpy(out + y * image->bytesPerRow(), bar->bitmapData() + y * bar->bytesPerRow(), 4 * width);
    }
    if (View* view = window.contentView(); view && width > 0 && contentHeight > 0) {
        // The content gets a separate bitmap so that the view draws in its own coordinates, with
        // no knowledge of the menu row. An empty content area is skipped, since there is nothing
        // to copy.
        auto pass = BitmapImageRep::create(width, contentHeight);
        // Under the content: the window's own background (opaque).
        {
            auto base = GraphicsContext::graphicsContextWithBitmapImageRep(*pass);
            GraphicsContext::saveCurrentGraphicsState();
            GraphicsContext::setCurrentContext(base);
            Color::colorWithSRGBRed(0.105, 0.14, 0.2, 1).setFill();
            RectFill({0, 0, static_cast<double>(width), static_cast<double>(contentHeight)});
            base->flushGraphics();
            GraphicsContext::restoreCurrentGraphicsState();
        }
        // The view is drawn over the background already in the bitmap, which therefore shows
        // wherever the view paints nothing.
        view->cacheDisplayInRect(view->bounds(), *pass);
        for (int y = 0; y < contentHeight; ++y) {
            // The content is moved down by the menu row; without a menu the offset is 0 and it
            // starts at the top line.
            std::memcpy(out + (y + row) * image->bytesPerRow(), pass->bitmapData() + y * pass->bytesPerRow(), 4 * width);
        }
    }
    return image;
}

namespace {

constexpr double kNoticeWidth = 420;
constexpr double kNoticeButtonHeight = 28;

// Frames of an alert's parts in the notice's own pixels, with y growing downward. The buttons are
// in the order of the alert's titles, and the first one is the rightmost.
struct NoticeLayout {
    double height;
    Rect message, detail;
    std::vector<Rect> buttons;
};

// Stacks message, detail and buttons from the top, and serves both the picture and the click areas
// kept by showNotice. With a message 20 high and no detail, the message ends at 38, the empty
// detail sits at 46, the buttons start at 64 and the height is 64 + 28 + 18 = 110.
NoticeLayout noticeLayout(const Alert& alert) {
    NoticeLayout l;
    TextAttributes bold = menuAttributes(menuText());
    bold.font = Font::systemFontOfSize(14, FontWeightBold);
    const double inner = kNoticeWidth - 40;
    const double mh = SizeInWidth(alert.messageText(), inner, bold).height;
    // An empty detail text takes no height, though the gap of 8 above it remains.
    const double dh = alert.informativeText().empty()
                          ? 0
                          : SizeInWidth(alert.informativeText(), inner, menuAttributes(menuText())).height;
    l.message = {20, 18, inner, mh};
    l.detail = {20, l.message.maxY() + 8, inner, dh};
    // Buttons are placed from the right edge inwards with 10 pixels between them. Two buttons of
    // the minimum width 80 cover 320 to 400 for the first title and 230 to 310 for the second.
    double x = kNoticeWidth - 20;
    const double y = l.detail.maxY() + 18;
    for (const std::string& title : alert.buttonTitles()) {
        const double w = std::max(80.0, SizeWithAttributes(title, menuAttributes(menuText())).width + 32);
        x -= w;
        l.buttons.push_back({x, y, w, kNoticeButtonHeight});
        x -= 10;
    }
    l.height = y + kNoticeButtonHeight + 18;
    return l;
}

}  // namespace

// Paints the alert from the same layout that supplies the click areas. The picture is complete in
// itself, so a notice window can be repainted later without the alert. The first button gets the
// highlight colour.
std::shared_ptr<BitmapImageRep> DisplayImageForAlert(const Alert& alert) {
    const NoticeLayout l = noticeLayout(alert);
    return drawFlipped(static_cast<int>(kNoticeWidth), static_cast<int>(std::ceil(l.height)), [&] {
        menuRowBackground().setFill();
        RectFill({0, 0, kNoticeWidth, l.height});
        TextAttributes bold = menuAttributes(menuText());
        bold.font = Font::systemFontOfSize(14, FontWeightBold);
        DrawInRect(alert.messageText(), l.message, bold);
        DrawInRect(alert.informativeText(), l.detail, menuAttributes(menuText()));
        const auto titles = alert.buttonTitles();
        for (std::size_t i = 0; i < titles.size(); ++i) {
            (i == 0 ? menuHighlight() : Color::colorWithSRGBRed(0.25, 0.27, 0.32, 1)).setFill();
            RectFill(l.buttons[i]);
            const auto a = menuAttributes(Color::whiteColor());
            const Size size = SizeWithAttributes(titles[i], a);
            DrawAtPoint(titles[i], {l.buttons[i].midX() - size.width / 2, l.buttons[i].midY() - size.height / 2}, a);
        }
    });
}

// ------------------------------------------------------------------ X11

struct X11Display::State {
    ::Display* display = nullptr;
    int screen = 0;
    Atom deleteWindow = 0;
    Atom netWMName = 0;
    Atom utf8 = 0;
    // What is known about the X window behind one model window. An x of 0 means there is none at
    // present; resetting the record to its defaults is how a destroyed window is forgotten, and
    // create then makes a new one.
    struct Shown {
        ::Window x = 0;
        int width = 0, height = 0;  // pixels, menu row included
        std::uint64_t paints = 0;
        bool mapped = false;
        // Bit n stands for button n, so a held Button1 sets the value 2 and Button3 the value 8.
        std::uint32_t buttons = 0;  // held mouse buttons
        // Starting at -1 keeps the first press from counting as a double click: with a
        // non-negative uptime the difference is at least 1 second, well over the 0.4 allowed.
        double lastClickTime = -1;
        int lastClickX = 0, lastClickY = 0;
        std::int64_t clickCount = 0;
    };
    // Keyed by address and not owning the windows, so an entry has to be removed before its window
    // dies, which windowWillDisappear does. References to a Shown stay valid while other entries
    // are added or removed, but not once their own entry is erased.
    std::map<Window*, Shown> windows;
    struct Notice {
        ::Window x = 0;
        // Kept so that an Expose can repaint the notice after the alert object is gone.
        std::shared_ptr<BitmapImageRep> image;
        std::vector<Rect> buttons;
    };
    std::vector<Notice> notices;
    // Hands alerts to showNotice. It does not wait for the user: the first button's response is
    // returned as soon as the notice is shown, and a later click merely dismisses the notice.
    struct Presenter : AlertPresenter {
        State* state = nullptr;
        ModalResponse present(const Alert& alert, const Window* sheetParent) override {
            state->showNotice(alert, sheetParent);
            return AlertFirstButtonReturn;
        }
    } presenter;
    // The open menu panel.
    ::Window panel = 0;
    // Owner, menu and highlighted item are borrowed pointers that are meaningful while the panel
    // is open; closePanel sets all of them to null.
    Window* panelOwner = nullptr;
    Menu* panelMenu = nullptr;
    MenuItem* panelHighlight = nullptr;
    // Position of the panel on the root window, subtracted from root pointer coordinates to find
    // the row under the pointer.
    int panelX = 0, panelY = 0;

    std::thread reader;
    std::mutex lock;
    std::condition_variable wake;
    // True from the moment the reader queues a processEvents until that call has drained the
    // connection. It holds the reader back, which would otherwise see the same unread data and
    // queue the work again and again. Guarded by lock, as is stopping.
    bool posted = false;
    bool stopping = false;
    Timer refresh;
    // Shared with the queued blocks and the timer, so it outlives the display. They test it before
    // touching the display object, which may be gone by the time they run.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    Window* windowFor(::Window x) {
        for (auto& [w, shown] : windows) {
            if (shown.x == x) return w;
        }
        return nullptr;
    }
    void create(Window& window);
    void forgetIfDestroyed(Window& window);
    void paint(Window& window);
    void paintPanel();
    void openPanel(Window& window, Menu& menu, const Rect& title);
    void closePanel();
    void handle(XEvent& event);
    void showNotice(const Alert& alert, const Window* parent);
    void paintImage(::Window x, const BitmapImageRep& image);
    void setTitle(::Window x, const std::string& title);
    bool handleNoticeEvent(XEvent& event);
    void handleWindowEvent(Window& window, Shown& shown, XEvent& event);
    void handlePanelEvent(XEvent& event);
};

// Connects to the named display, or to the one in DISPLAY if the name is empty. On failure it
// returns null and fills in error if one was passed. On success it also sets the main screen's
// frame, starts the reader thread and starts the refresh timer.
std::unique_ptr<X11Display> X11Display::open(const std::string& name, qx::Error* error) {
    const char* displayName = name.empty() ? nullptr : name.c_str();
    if (!displayName && !std::getenv("DISPLAY")) {
        if (error) *error = qx::Error("NSCocoaErrorDomain", 4, "No display is set (DISPLAY is empty).");
        return nullptr;
    }
    ::Display* display = XOpenDisplay(displayName);
    if (!display) {
        if (error) *error = qx::Error("NSCocoaErrorDomain", 4, "The display could not be opened.");
        return nullptr;
    }
    // The handler applies to the whole process and not just to this connection.
    XSetErrorHandler(reportProtocolError);
    std::unique_ptr<X11Display> out(new X11Display());
    auto state = std::make_shared<State>();
    state->display = display;
    state->screen = DefaultScreen(display);
    state->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    state->netWMName = XInternAtom(display, "_NET_WM_NAME", False);
    state->utf8 = XInternAtom(display, "UTF8_STRING", False);
    state->presenter.state = state.get();
    // create uses this height to turn bottom-left positions into X11's top-left ones, so it has to
    // be set before the first window is made.
    Screen::main().setFrame({0, 0, static_cast<double>(DisplayWidth(display, state->screen)),
                             static_cast<double>(DisplayHeight(display, state->screen))});
    out->m_state = state;

    // The reader wakes the main queue when the socket has data, then waits until the
    // main thread has read it.
    const int fd = ConnectionNumber(display);
    // A plain pointer is enough for the thread, because the destructor joins it before the state
    // is released.
    State* s = state.get();
    X11Display* self = out.get();
    auto alive = state->alive;
    // The thread polls the descriptor and makes no Xlib call. All reading of events happens in
    // processEvents on the main queue, so the connection is not used from two threads.
    state->reader = std::thread([s, self, fd, alive] {
        for (;;) {
            {
                std::unique_lock guard(s->lock);
                s->wake.wait(guard, [&] { return !s->posted || s->stopping; });
                if (s->stopping) return;
            }
            pollfd p{fd, POLLIN, 0};
            // A timeout and an error both lead back to the wait above. The limit of 200 ms bounds
            // how long the destructor can be held up in join.
            if (poll(&p, 1, 200) <= 0) continue;
            std::lock_guard guard(s->lock);
            // Checked again because the shutdown may have begun while poll was waiting without the
            // lock.
            if (s->stopping) return;
            s->posted = true;
            mainQueue().async([self, alive] {
                if (*alive) self->processEvents();
            });
        }
    });
    // Changes that arrive without an event (a state published by a background task)
    // are painted within a tenth of a second.
    state->refresh = mainQueue().scheduleTimer(0.1, 0.1, [self, alive] {
        // This also picks up events that Xlib has already moved from the socket into its own
        // queue, for instance during the XSync in forgetIfDestroyed. poll reports nothing for
        // those.
        if (*alive) self->processEvents();
    });
    return out;
}

// The order matters. Queued work is disabled first, then the reader is stopped and joined, and
// only then are the windows destroyed and the connection closed, since the reader polls that
// connection's descriptor. Must run on the main thread, where the queued blocks run, so that none
// is halfway through processEvents.
X11Display::~X11Display() {
    // The server is cleared only if it is still this one; another that has replaced it stays in
    // place. The alert presenter below is treated the same way.
    if (CurrentWindowServer() == this) SetWindowServer(nullptr);
    *m_state->alive = false;
    m_state->refresh.cancel();
    {
        std::lock_guard guard(m_state->lock);
        // Set under the lock so that the reader cannot test the condition, miss the change and
        // then sleep through the notification.
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (m_state->reader.joinable()) m_state->reader.join();
    m_state->closePanel();
    if (&Alert::presenter() == &m_state->presenter) Alert::setPresenter(nullptr);
    for (const auto& notice : m_state->notices) XDestroyWindow(m_state->display, notice.x);
    for (auto& [window, shown] : m_state->windows) {
        if (shown.x) XDestroyWindow(m_state->display, shown.x);
    }
    XCloseDisplay(m_state->display);
}

// Makes the X window for a model window, unmapped; windowDidOrderIn maps it. A window that already
// has one is left as it is, so the call can be repeated.
void X11Display::State::create(Window& window) {
    Shown& shown = windows[&window];
    if (shown.x) return;
    const Rect content = window.contentRectForFrameRect(window.frame());
    const int row = static_cast<int>(DisplayMenuRowHeight);
    shown.width = static_cast<int>(std::ceil(content.size.width));
    shown.height = static_cast<int>(std::ceil(content.size.height)) + row;
    // The model's screen has its origin at the bottom left; X11's at the top left.
    const double screenHeight = Screen::main().frame().size.height;
    const int x = static_cast<int>(content.origin.x);
    // The menu row lies above the content, so the X window starts one row higher. On a screen 1080
    // high, with the content's top at 900 and a row of 30, y is 1080 - 900 - 30 = 150. The lower
    // bound of 0 keeps the menu row from starting above the screen.
    const int y = std::max(0, static_cast<int>(screenHeight - content.maxY()) - row);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, screen);
    // StructureNotifyMask is what brings the resize and destroy events that handleWindowEvent
    // relies on.
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                            KeyReleaseMask | StructureNotifyMask | FocusChangeMask;
    shown.x = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(shown.width),
                            static_cast<unsigned>(shown.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &attributes);
    // With this protocol set, a close request from the window manager arrives as a ClientMessage.
    // Without it the manager would typically cut the whole connection.
    XSetWMProtocols(display, shown.x, &deleteWindow, 1);
    setTitle(shown.x, window.title());
    XClassHint classHint{const_cast<char*>("quilo-color"), const_cast<char*>("Quilo-color")};
    XSetClassHint(display, shown.x, &classHint);
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = PMinSize | PPosition;
    hints->min_width = static_cast<int>(window.contentMinSize().width);
    // The model's minimum covers the content alone, so the menu row is added for the X window.
    hints->min_height = static_cast<int>(window.contentMinSize().height) + row;
    hints->x = x, hints->y = y;
    XSetWMNormalHints(display, shown.x, hints);
    XFree(hints);
}

// Another client may have destroyed the window since the display's events were last
// read: one round trip brings its DestroyNotify, so that the show after a window-close
// tool makes the window again instead of raising one that is gone.
void X11Display::State::forgetIfDestroyed(Window& window) {
    const auto it = windows.find(&window);
    // A window with no record, or with a record already reset, needs no round trip.
    if (it == windows.end() || !it->second.x) return;
    XSync(display, False);
    XEvent event;
    // The check takes the event out of the queue, so handleWindowEvent will not see it later and
    // reset the record of the new window. The reset clears both x and mapped, which makes
    // windowDidOrderIn create and map again.
    if (XCheckTypedWindowEvent(display, it->second.x, DestroyNotify, &event)) it->second = Shown{};
}

// Shows the window and paints it at once. The steps depend on each other: a lost X window is
// forgotten before create looks at the record, and mapped has to be true before paint, which skips
// unmapped windows.
void X11Display::windowDidOrderIn(Window& window) {
    State& s = *m_state;
    s.forgetIfDestroyed(window);
    s.create(window);
    State::Shown& shown = s.windows[&window];
    if (!shown.mapped) {
        XMapRaised(s.display, shown.x);
        shown.mapped = true;
    } else {
        XRaiseWindow(s.display, shown.x);
    }
    s.paint(window);
    // Xlib buffers requests; the flush sends them now and not at the next event read.
    XFlush(s.display);
}

// Hides the window but keeps its X window and record, so ordering it in again just maps it. A
// window that is unknown or already hidden is left alone.
void X11Display::windowDidOrderOut(Window& window) {
    State& s = *m_state;
    const auto it = s.windows.find(&window);
    if (it == s.windows.end() || !it->second.mapped) return;
    // The panel is a separate window on the root that holds the pointer and keyboard grabs, so it
    // would stay open without its owner if it were not closed here.
    if (s.panelOwner == &window) s.closePanel();
    XUnmapWindow(s.display, it->second.x);
    it->second.mapped = false;
    XFlush(s.display);
}

// Drops the X window and the record for good. The erase is also what handleWindowEvent checks
// after sending an event, to learn that the window closed while the event was handled.
void X11Display::windowWillDisappear(Window& window) {
    State& s = *m_state;
    const auto it = s.windows.find(&window);
    if (it == s.windows.end()) return;
    if (s.panelOwner == &window) s.closePanel();
    XDestroyWindow(s.display, it->second.x);
    s.windows.erase(it);
    XFlush(s.display);
}

// Gives 0 for a window that is unknown or not mapped. The const_cast serves the map lookup alone;
// nothing is changed through it.
unsigned long X11Display::xWindowFor(const Window& window) const {
    const auto it = m_state->windows.find(const_cast<Window*>(&window));
    return it == m_state->windows.end() || !it->second.mapped ? 0 : it->second.x;
}

// The count belongs to the current X window: it starts again from 0 if another client destroyed
// the window and the record was reset.
std::uint64_t X11Display::paintCount(const Window& window) const {
    const auto it = m_state->windows.find(const_cast<Window*>(&window));
    return it == m_state->windows.end() ? 0 : it->second.paints;
}

// Draws the whole window anew and copies it to the X window. If there is no mapped X window it
// returns before touching the display flags, so the pending drawing is not lost.
void X11Display::State::paint(Window& window) {
    Shown& shown = windows[&window];
    if (!shown.x || !shown.mapped) return;
    const auto image = DisplayImageForWindow(window, Application::shared().mainMenu());
    // Cleared after the picture is drawn, so that the next processEvents does not find the same
    // flags and paint the window again.
    if (View* view = window.contentView()) clearNeedsDisplay(*view);
    paintImage(shown.x, *image);
    ++shown.paints;
}

// Opens a menu panel below its title. One panel exists at a time, so an open one is closed first.
// The window must already have an X window, since its position is the base for the panel's.
void X11Display::State::openPanel(Window& window, Menu& menu, const Rect& title) {
    closePanel();
    const Shown& shown = windows[&window];
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, shown.x, RootWindow(display, screen), static_cast<int>(title.origin.x),
                          static_cast<int>(title.maxY()), &rootX, &rootY, &child);
    // This picture supplies the panel's size; paintPanel draws again once the panel's fields are
    // set.
    const auto image = drawPanel(menu, nullptr);
    XSetWindowAttributes attributes{};
    // Keeps the window manager from decorating or moving the panel, which has to stay where panelX
    // and panelY say it is.
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
    panel = XCreateWindow(display, RootWindow(display, screen), rootX, rootY,
                          static_cast<unsigned>(image->pixelsWide()), static_cast<unsigned>(image->pixelsHigh()), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    panelOwner = &window;
    panelMenu = &menu;
    panelHighlight = nullptr;
    panelX = rootX, panelY = rootY;
    XMapRaised(display, panel);
    // Clicks anywhere come to the panel while it is open, so one outside closes it.
    XGrabPointer(display, panel, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, 0, 0, CurrentTime);
    // The panel does not get the input focus from a window manager, so the grab is what brings
    // Escape to it.
    XGrabKeyboard(display, panel, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    paintPanel();
}

void X11Display::State::paintPanel() {
    if (!panel || !panelMenu) return;
    paintImage(panel, *drawPanel(*panelMenu, panelHighlight));
}

// Does nothing if no panel is open, so callers need not check. The grabs are released here too.
// Since the fields become null, a caller that still needs the owner must copy it first.
void X11Display::State::closePanel() {
    if (!panel) return;
    XUngrabPointer(display, CurrentTime);
    XUngrabKeyboard(display, CurrentTime);
    XDestroyWindow(display, panel);
    panel = 0;
    panelOwner = nullptr;
    panelMenu = nullptr;
    panelHighlight = nullptr;
}

// Follows the pointer over the open panel and chooses on release, so both click-then-click and
// press-drag-release work. The menu pointer must be set, which handle ensures by sending events
// here only while a panel is open.
void X11Display::State::handlePanelEvent(XEvent& event) {
    auto rowAt = [&](int x, int y) -> MenuItem* {
        for (const auto& row : panelRows(*panelMenu, nullptr)) {
            if (PointInRect({static_cast<double>(x), static_cast<double>(y)}, row.frame)) return row.item;
        }
        return nullptr;
    };
    switch (event.type) {
    case Expose:
        paintPanel();
        break;
    case MotionNotify: {
        // Root coordinates minus the panel's origin give panel coordinates. With the panel at
        // 200,150 a pointer at 230,160 becomes 30,10, which is in the first row if that is an
        // ordinary item, from 4 to 28.
        MenuItem* item = rowAt(event.xmotion.x_root - panelX, event.xmotion.y_root - panelY);
        // Repainting is limited to a change of row, because motion events arrive far more often
        // than the highlight moves.
        if (item != panelHighlight) {
            panelHighlight = item;
            paintPanel();
        }
        break;
    }
    case ButtonRelease: {
        MenuItem* item = rowAt(event.xbutton.x_root - panelX, event.xbutton.y_root - panelY);
        Window* owner = panelOwner;
        if (!item) {
            // Releasing over the menu row (the press that opened the panel) keeps it open.
            const auto it = windows.find(owner);
            if (it != windows.end()) {
                int wx = 0, wy = 0;
                ::Window child = 0;
                XTranslateCoordinates(display, RootWindow(display, screen), it->second.x, event.xbutton.x_root,
                                      event.xbutton.y_root, &wx, &wy, &child);
                // The height alone is compared, so a release anywhere along the row's level keeps
                // the panel open, even beside the window.
                if (wy >= 0 && wy < DisplayMenuRowHeight) break;
            }
            closePanel();
            break;
        }
        // Releasing on a separator or a disabled item leaves the panel open.
        if (!Menu::isChoosable(item)) break;
        // Closed before the action runs, so the grabs are gone if the action opens or closes
        // windows. The item belongs to the menu and not to the panel, so the pointer does not
        // depend on the panel's state.
        closePanel();
        Menu::performItem(item);
        break;
    }
    case KeyPress: {
        char text[8] = {};
        KeySym sym = 0;
        XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
        if (sym == XK_Escape) closePanel();
        break;
    }
    default:
        break;
    }
}

AlertPresenter& X11Display::alertPresenter() { return m_state->presenter; }

std::vector<unsigned long> X11Display::noticeWindows() const {
    std::vector<unsigned long> out;
    for (const auto& notice : m_state->notices) out.push_back(notice.x);
    return out;
}

// Copies a bitmap to an X window through Cairo, starting at the window's top left corner.
void X11Display::State::paintImage(::Window x, const BitmapImageRep& image) {
    auto pixels = toARGB(image);
    const int w = image.pixelsWide(), h = image.pixelsHigh();
    // Cairo does not copy the pixels, so the vector has to outlive this surface, which is
    // destroyed before the function returns. A stride of 4 * w is valid because ARGB32 lines need
    // no padding.
    cairo_surface_t* source = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                                  CAIRO_FORMAT_ARGB32, w, h, 4 * w);
    cairo_surface_t* target = cairo_xlib_surface_create(display, x, DefaultVisual(display, screen), w, h);
    cairo_t* cr = cairo_create(target);
    // The picture replaces what the window held, where the default operator would blend it over
    // the old contents.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    cairo_surface_destroy(source);
}

// The title in both names a window manager reads: _NET_WM_NAME in UTF-8, and the
// older WM_NAME as an encoded text property (Latin-1 where it suffices, else compound
// text), never raw UTF-8 bytes that it would show as Latin-1.
void X11Display::State::setTitle(::Window x, const std::string& title) {
    // The property carries an explicit length, so the string's terminator is not stored.
    XChangeProperty(display, x, netWMName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    char* list[] = {const_cast<char*>(title.c_str())};
    XTextProperty property{};
    int status = Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &property);
    // A positive status counts the characters that could not be converted, so this covers both an
    // error and a title outside the encoding. The first result is freed before the same structure
    // is used for the UTF-8 attempt.
    if (status != Success) {
        if (property.value) XFree(property.value);
        property = XTextProperty{};
        status = Xutf8TextListToTextProperty(display, list, 1, XUTF8StringStyle, &property);
    }
    if (status == Success) XSetWMName(display, x, &property);
    if (property.value) XFree(property.value);
}

// Shows an alert as a window of its own and returns without waiting. The picture and the button
// frames are stored in the notice, so the alert is not needed afterwards.
void X11Display::State::showNotice(const Alert& alert, const Window* parent) {
    Notice notice;
    notice.image = DisplayImageForAlert(alert);
    notice.buttons = noticeLayout(alert).buttons;
    const int w = notice.image->pixelsWide(), h = notice.image->pixelsHigh();
    // The default place is centred across the screen, with a third of the free height above. On a
    // 1920 by 1080 screen a notice of 420 by 120 goes to 750,320.
    int x = (DisplayWidth(display, screen) - w) / 2, y = (DisplayHeight(display, screen) - h) / 3;
    const auto it = parent ? windows.find(const_cast<Window*>(parent)) : windows.end();
    if (it != windows.end() && it->second.mapped) {
        // A sheet: centred on its window, below the menu row.
        ::Window child = 0;
        // In a window 800 wide the notice of 420 starts 190 in; in one 300 wide it starts at -60
        // and overhangs both sides equally.
        XTranslateCoordinates(display, it->second.x, RootWindow(display, screen), (it->second.width - w) / 2,
                              static_cast<int>(DisplayMenuRowHeight), &x, &y, &child);
    }
    XSetWindowAttributes attributes{};
    attributes.event_mask = ExposureMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
    notice.x = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                             0, CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &attributes);
    // Marks the notice as belonging to the parent, so that window managers keep it above that
    // window.
    if (it != windows.end()) XSetTransientForHint(display, notice.x, it->second.x);
    XSetWMProtocols(display, notice.x, &deleteWindow, 1);
    setTitle(notice.x, alert.messageText());
    XMapRaised(display, notice.x);
    notices.push_back(std::move(notice));
    XFlush(display);
}

// Returns true if the event belonged to a notice, which ends its handling in handle. The return
// value says nothing about whether the notice was closed.
bool X11Display::State::handleNoticeEvent(XEvent& event) {
    const auto it = std::find_if(notices.begin(), notices.end(), [&](const Notice& n) { return n.x == event.xany.window; });
    if (it == notices.end()) return false;
    bool close = false;
    switch (event.type) {
    case Expose:
        // Expose events come in series, and count tells how many follow. The whole picture is
        // painted, so doing it at the last one is enough.
        if (event.xexpose.count == 0) paintImage(it->x, *it->image);
        break;
    case ButtonRelease:
        for (const Rect& button : it->buttons) {
            // Any of the buttons dismisses the notice; which one it was is not recorded.
            close |= PointInRect({static_cast<double>(event.xbutton.x), static_cast<double>(event.xbutton.y)}, button);
        }
        break;
    case KeyPress: {
        char text[8] = {};
        KeySym sym = 0;
        XLookupString(&event.xkey, text, sizeof text, &sym, nullptr);
        close = sym == XK_Return || sym == XK_KP_Enter || sym == XK_Escape;
        break;
    }
    case ClientMessage:
        close = static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow;
        break;
    case DestroyNotify:  // by another client
        // The X window is already gone, so the record is dropped with no request to destroy it.
        notices.erase(it);
        return true;
    default:
        break;
    }
    if (close) {
        // Events for this window that are still on their way find no notice after the erase, and
        // handle drops them because no model window matches either.
        XDestroyWindow(display, it->x);
        notices.erase(it);
    }
    return true;
}

// Routes an event by its X window: first to a notice, then to the open panel, then to a model
// window. Events for windows no longer known are dropped, which is normal after one has been
// destroyed.
void X11Display::State::handle(XEvent& event) {
    if (handleNoticeEvent(event)) return;
    if (panel && event.xany.window == panel) {
        handlePanelEvent(event);
        return;
    }
    Window* window = windowFor(event.xany.window);
    if (!window) return;
    handleWindowEvent(*window, windows[window], event);
}

// Translates X events into application events and paints afterwards if one was sent or the size
// changed. Handlers may close the window and erase its record, so shown must not be used after an
// event has been sent.
void X11Display::State::handleWindowEvent(Window& window, Shown& shown, XEvent& event) {
    const double row = DisplayMenuRowHeight;
    const double contentHeight = shown.height - row;
    // Turns X11's top-left pixels into the content's bottom-left points. With a row of 30 and a
    // content height of 600, y 30 gives 600 and y 630 gives 0; a point in the menu row comes out
    // above 600.
    auto location = [&](int x, int y) { return Point{static_cast<double>(x), contentHeight - (y - row)}; };
    auto modifiers = [](unsigned state) {
        EventModifierFlags m = 0;
        if (state & ShiftMask) m |= EventModifierFlagShift;
        if (state & LockMask) m |= EventModifierFlagCapsLock;
        // Control plays Command's part on Linux desktops; Alt is Option.
        if (state & ControlMask) m |= EventModifierFlagCommand;
        if (state & Mod1Mask) m |= EventModifierFlagOption;
        return m;
    };
    Application& application = Application::shared();
    const double now = uptime();
    bool dispatched = false;
    switch (event.type) {
    case Expose:
        if (event.xexpose.count == 0) paint(window);
        return;
    case ConfigureNotify: {
        const int w = event.xconfigure.width, h = event.xconfigure.height;
        // Moving a window also brings this event, with the size unchanged, and needs no new
        // layout.
        if (w == shown.width && h == shown.height) return;
        shown.width = w, shown.height = h;
        // The X height includes the menu row, so that is taken off for the model; the bound keeps
        // a window lower than the row from giving a negative height.
        window.setContentSize({static_cast<double>(w), std::max(0.0, h - row)});
        dispatched = true;
        break;
    }
    case ClientMessage:
        // Returns without painting, since closing can erase the record.
        if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) window.performClose();
        return;
    case DestroyNotify:
        // Another client destroyed it: nothing is drawn into it any more, and the
        // next order-in makes it again.
        if (panelOwner == &window) closePanel();
        shown = Shown{};
        return;
    case ButtonPress: {
        const XButtonEvent& b = event.xbutton;
        // A left press in the menu row is used up here and does not reach the views, whether or
        // not it hits a title. Titles without a submenu open nothing.
        if (b.y < row && b.button == Button1) {
            if (Menu* menu = application.mainMenu()) {
                const auto frames = DisplayMenuRowTitleFrames(*menu);
                for (std::size_t i = 0; i < frames.size(); ++i) {
                    if (PointInRect({static_cast<double>(b.x), static_cast<double>(b.y)}, frames[i]) &&
                        menu->items()[i]->submenu()) {
                        openPanel(window, *menu->items()[i]->submenu(), frames[i]);
                    }
                }
            }
            return;
        }
        const Point p = location(b.x, b.y);
        // X11 reports the wheel as button presses: 4 and 5 for vertical, 6 and 7 for horizontal
        // steps. They are sent as scrolling of 10 per step and are not entered among the held
        // buttons.
        if (b.button == Button4 || b.button == Button5 || b.button == 6 || b.button == 7) {
            const double dy = b.button == Button4 ? 10 : b.button == Button5 ? -10 : 0;
            const double dx = b.button == 6 ? 10 : b.button == 7 ? -10 : 0;
            application.sendEvent(Event::scrollWheelEvent(p, modifiers(b.state), now, window.windowNumber(), dx, dy));
            dispatched = true;
            break;
        }
        if (b.button != Button1 && b.button != Button3) return;
        const bool near = std::abs(b.x - shown.lastClickX) < 4 && std::abs(b.y - shown.lastClickY) < 4;
        // A press counts on if it is less than 4 pixels from the last one on both axes and less
        // than 0.4 seconds after it. Three presses 0.3 seconds apart give 1, 2 and 3, because the
        // reference time moves with every press.
        shown.clickCount = (near && now - shown.lastClickTime < 0.4) ? shown.clickCount + 1 : 1;
        shown.lastClickTime = now, shown.lastClickX = b.x, shown.lastClickY = b.y;
        shown.buttons |= 1u << b.button;
        // Set before the event is sent, so that a handler that asks for the mouse location gets
        // the place of this event.
        Event::setMouseLocation(window.convertPointToScreen(p));
        application.sendEvent(Event::mouseEvent(b.button == Button1 ? EventType::LeftMouseDown : EventType::RightMouseDown, p,
                                                modifiers(b.state), now, window.windowNumber(), 0, shown.clickCount, 1));
        dispatched = true;
        break;
    }
    case ButtonRelease: {
        const XButtonEvent& b = event.xbutton;
        // A release is passed on only if its press was recorded here. This drops the releases of
        // wheel buttons and of presses that the menu row used up.
        if (!(shown.buttons & (1u << b.button))) return;
        shown.buttons &= ~(1u << b.button);
        const Point p = location(b.x, b.y);
        Event::setMouseLocation(window.convertPointToScreen(p));
        application.sendEvent(Event::mouseEvent(b.button == Button1 ? EventType::LeftMouseUp : EventType::RightMouseUp, p,
                                                modifiers(b.state), now, window.windowNumber(), 0, shown.clickCount, 0));
        dispatched = true;
        break;
    }
    case MotionNotify: {
        const XMotionEvent& m = event.xmotion;
        const Point p = location(m.x, m.y);
        Event::setMouseLocation(window.convertPointToScreen(p));
        EventType type = EventType::MouseMoved;
        // A held button turns motion into dragging, and the left one wins if both are down. Plain
        // movement is sent only to windows that asked for it.
        if (shown.buttons & (1u << Button1)) type = EventType::LeftMouseDragged;
        else if (shown.buttons & (1u << Button3)) type = EventType::RightMouseDragged;
        else if (!window.acceptsMouseMovedEvents()) return;
        application.sendEvent(Event::mouseEvent(type, p, modifiers(m.state), now, window.windowNumber(), 0, 0,
                                                type == EventType::MouseMoved ? 0 : 1));
        dispatched = true;
        break;
    }
    case KeyPress:
    case KeyRelease: {
        XKeyEvent key = event.xkey;
        char text[32] = {};
        KeySym sym = 0;
        const int n = XLookupString(&key, text, sizeof text - 1, &sym, nullptr);
        std::string characters(text, static_cast<std::size_t>(std::max(n, 0)));
        // The key without Control: what a key equivalent compares.
        XKeyEvent plain = key;
        // With Control held, the S key yields the control character 0x13; without it the lookup
        // gives the plain s that key equivalents are written with.
        plain.state &= ~static_cast<unsigned>(ControlMask);
        char plainText[32] = {};
        KeySym plainSym = 0;
        const int pn = XLookupString(&plain, plainText, sizeof plainText - 1, &plainSym, nullptr);
        std::string ignoring(plainText, static_cast<std::size_t>(std::max(pn, 0)));
        // The keys the views act on carry the platform's characters and key codes.
        std::uint16_t code = 0;
        char special = 0;
        switch (sym) {
        case XK_Return:
        case XK_KP_Enter:
            code = KeyCodeReturn, special = '\r';
            break;
        case XK_Tab:
        case XK_ISO_Left_Tab:  // Shift-Tab
            code = KeyCodeTab, special = '\t';
            break;
        case XK_BackSpace:
            code = KeyCodeDelete, special = '\x7f';
            break;
        case XK_Escape:
            code = KeyCodeEscape, special = '\x1b';
            break;
        default:
            break;
        }
        // Both strings get the same character, so these keys look alike to the views whatever
        // modifiers are held; the modifiers are passed separately.
        if (special) {
            characters.assign(1, special);
            ignoring.assign(1, special);
        }
        // Control is passed on as Command, so the event carries the plain character: Control with
        // S arrives as s with the Command flag and not as 0x13.
        if (key.state & ControlMask) characters = ignoring;
        if (characters.empty() && ignoring.empty()) return;  // modifiers alone
        application.sendEvent(Event::keyEvent(event.type == KeyPress ? EventType::KeyDown : EventType::KeyUp,
                                              location(key.x, key.y), modifiers(key.state), now, window.windowNumber(),
                                              characters, ignoring, false, code));
        dispatched = true;
        break;
    }
    default:
        return;
    }
    // The window may have gone away while its event was handled (a quit, a close).
    if (dispatched && windows.count(&window) && windows[&window].mapped) paint(window);
}

// Drains the connection, paints what still waits and then releases the reader. It runs on the main
// queue, called by the reader's block and by the refresh timer; with nothing pending it costs
// little more than a walk through the views.
void X11Display::processEvents() {
    State& s = *m_state;
    while (XPending(s.display) > 0) {
        XEvent event;
        XNextEvent(s.display, &event);
        s.handle(event);
    }
    for (auto& [window, shown] : s.windows) {
        // Hidden windows keep their flags, and windowDidOrderIn paints them when they are shown
        // again.
        if (shown.mapped && window->contentView() && anyNeedsDisplay(*window->contentView())) s.paint(*window);
    }
    XFlush(s.display);
    {
        std::lock_guard guard(s.lock);
        // Cleared only after the events have been read. If it were done earlier, the reader could
        // find the same data on the socket and queue a needless second call.
        s.posted = false;
    }
    s.wake.notify_all();
}

}  // namespace ns
