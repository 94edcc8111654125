// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: construction, presentation in the host's remote window, lifetime,
// header layout, errors and palette.
#include "workspace/QXColorWorkspace.h"

#include <cmath>
#include <exception>
#include <utility>

#include "appkit/NSFont.h"
#include "appkit/NSImage.h"
#include "appkit/NSStringDrawing.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSWindow.h"
#include "effect/QXHostAction.h"
#include "effect/QXToolManager.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSProgress.h"
#include "fxplug/FxHostServices.h"
#include "inspector/QXInspector.h"
#include "inspector/QXToolMaskPanel.h"
#include "renderer/QXRendererViews.h"
#include "workspace/QXLUTBrowser.h"

namespace {

constexpr const char* kNoActionMessage = "宿主暂时无法打开辅助工作区，请重新选择当前效果后重试";
constexpr const char* kNoRemoteWindowMessage = "当前宿主未提供外部工具窗口接口";
constexpr const char* kNoWindowMessage = "宿主未能创建辅助窗口";
constexpr const char* kUnfinishedMessage = "辅助工作区操作未完成";

std::shared_ptr<QXThemeLabel> label(const std::string& text, double size, double weight = ns::FontWeightRegular) {
    auto l = QXThemeLabel::labelWithString(text);
    l->setFont(ns::Font::systemFontOfSize(size, weight));
    return l;
}

// Replaces the first "%@" and nothing else, so "%@ · 辅助工作区" with "A" gives "A · 辅助工作区". The value
// is not scanned again, so a title that itself contains "%@" appears as written. A pattern without
// the mark comes back unchanged.
std::string format1(std::string pattern, const std::string& value) {
    const auto at = pattern.find("%@");
    if (at != std::string::npos) pattern.replace(at, 2, value);
    return pattern;
}

// Rejects NaN and infinity, which parentChanged() must not pass on as a view's origin.
bool finite(ns::Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

fx::Size hostSize(ns::Size size) { return {size.width, size.height}; }

}  // namespace

// ---- names ------------------------------------------------------------------------------

QXBrowserPalette QXWorkspacePalette() {
    QXBrowserPalette palette;
    // The theme's colours are copied first so that the four greys below replace any entries with
    // the same keys; the other colours stay as the theme has them.
    for (const auto& [key, colour] : QXThemePalette()) palette[key] = colour;
    const bool light = QXThemeIsLight();
    const auto white = [](double w) { return ns::Color::colorWithWhite(w, 1); };
    palette["background"] = white(light ? 0.88 : 0.145);
    palette["card"] = white(light ? 0.84 : 0.17);
    palette["field"] = white(light ? 0.78 : 0.23);
    palette["border"] = white(light ? 0.60 : 0.31);
    return palette;
}

// ---- small views ------------------------------------------------------------------------

void QXWorkspaceRoot::drawRect(const ns::Rect& dirtyRect) {
    // Painting is limited to the part of the dirty area inside this view, and an empty overlap
    // skips the drawing calls.
    const ns::Rect fill = ns::IntersectionRect(dirtyRect, bounds());
    if (fill.isEmpty()) return;
    // These are the same two greys as "background" in QXWorkspacePalette(). Change both places
    // together, or the root and the layer table will differ in shade.
    ns::Color::colorWithWhite(QXThemeIsLight() ? 0.88 : 0.145, 1).setFill();
    ns::RectFill(fill);
}

void QXWorkspaceRoot::resizeSubviewsWithOldSize(ns::Size oldSize) {
    // The base class applies the autoresizing first and the owner's layout then sets the final
    // frames. In the other order autoresizing would shift frames just calculated. A root without
    // an owner stops after the first step.
    View::resizeSubviewsWithOldSize(oldSize);
    if (m_owner) m_owner->layoutWorkspace();
}

// ---- construction -----------------------------------------------------------------------

std::shared_ptr<QXColorWorkspace> QXColorWorkspace::create(fx::APIManager* manager, QXRenderer* renderer,
                                                           std::shared_ptr<QXLUTLibrary> library,
                                                           const std::string& title,
                                                           std::shared_ptr<QXToolManager> ownedManager) {
    // Two steps: the constructor fills the fields and sets the box's owner, and build() then makes
    // the views and observers on the finished object.
    auto workspace = std::make_shared<QXColorWorkspace>(Token{}, manager, renderer, std::move(library), title,
                                                        std::move(ownedManager));
    workspace->build();
    return workspace;
}

// The manager is held as a plain pointer, while ownedManager is a shared reference kept for the
// life of the workspace. An empty title is replaced by the default, so the heading and the LUT
// explanation have a name to show.
QXColorWorkspace::QXColorWorkspace(Token, fx::APIManager* manager, QXRenderer* renderer,
                                   std::shared_ptr<QXLUTLibrary> library, const std::string& title,
                                   std::shared_ptr<QXToolManager> ownedManager)
    : m_manager(manager),
      m_ownedManager(std::move(ownedManager)),
      m_renderer(QXRendererViewsOf(renderer)),
      m_library(std::move(library)),
      m_lifetime(std::make_shared<QXWorkspaceLifetime>()),
      m_title(title.empty() ? QXColorWorkspaceDefaultTitle : title) {
    m_lifetime->setOwner(this);
}

QXColorWorkspace::~QXColorWorkspace() {
    // close() comes first, while the box still has its owner and the views still exist. Clearing
    // the owner next turns blocks already queued on the main queue into no-ops, and the observers
    // are removed after that.
    close();
    m_lifetime->setOwner(nullptr);
    m_observers.clear();
    m_scopeObservers.clear();
    // The views are shared and may outlive the workspace, so their plain pointers back to it are
    // cleared here.
    if (m_root) m_root->setOwner(nullptr);
    if (m_scopePane) m_scopePane->setOwner(nullptr);
    if (m_layerTable) {
        m_layerTable->setDataSource(nullptr);
        m_layerTable->setDelegate(nullptr);
    }
    if (m_split) m_split->setDelegate(nullptr);
}

void QXColorWorkspace::build() {
    const auto box = m_lifetime;
    // Turns a member method into a control action. The action holds the box and the method
    // pointer, so a button that outlives the workspace calls nothing.
    const auto act = [box](void (QXColorWorkspace::*method)(ns::Control&)) {
        return [box, method](ns::Control& sender) {
            if (QXColorWorkspace* self = box->owner()) (self->*method)(sender);
        };
    };

    // The root, the header and the panes that exist before the split view.
    m_root = std::make_shared<QXWorkspaceRoot>(QXWorkspaceInitialFrame);
    m_root->setIdentifier(QXColorWorkspaceIdentifier);
    // Resizing the root may call layoutWorkspace() from now on. Until the split view exists that
    // method returns at once, so a half-built workspace is not laid out.
    m_root->setOwner(this);
    m_root->setClipsToBounds(true);
    m_root->setAccessibilityLabel(QXColorWorkspaceAccessibilityLabel);

    m_heading = label(format1("%@ · 辅助工作区", m_title), 14, ns::FontWeightSemibold);
    m_root->addSubview(m_heading);
    m_heading->setHidden(true);

    m_close = QXWorkspaceButton("关闭", act(&QXColorWorkspace::closePressed));
    m_close->setTitle("");
    m_close->setImage(ns::Image::imageWithSystemSymbolName("xmark", "关闭控制面板"));
    m_close->setImagePosition(ns::ImagePosition::ImageOnly);
    m_close->setContentTintColor(QXThemeColor("text"));
    m_root->addSubview(m_close);

    // Created without a title or picture, because layoutWorkspace() sets the symbol, label and
    // tooltip from m_expanded each time it runs to the end.
    m_sizeMode = QXWorkspaceButton("", act(&QXColorWorkspace::toggleWorkspaceSize));
    m_sizeMode->setImagePosition(ns::ImagePosition::ImageOnly);
    m_root->addSubview(m_sizeMode);

    m_scopePane = std::make_shared<QXWorkspaceRoot>();
    m_scopePane->setClipsToBounds(true);
    m_root->addSubview(m_scopePane);
    m_lutPane = std::make_shared<ns::View>();
    m_root->addSubview(m_lutPane);
    m_lutPane->setHidden(true);

    m_hostScopes = QXWorkspaceButton("FCP", act(&QXColorWorkspace::toggleHostScopes));
    m_hostScopes->setToolTip("切换宿主示波器");
    m_scopePane->addSubview(m_hostScopes);
    m_description = label("示波器 · 显示参考", 10);
    m_scopePane->addSubview(m_description);

    // The plots and the tracking preview, and their observers.
    buildScopePane();

    m_status = label("", 11);
    m_status->setMaximumNumberOfLines(3);
    m_status->setLineBreakMode(ns::LineBreakMode::WordWrapping);
    m_scopePane->addSubview(m_status);

    m_lutExplanation =
        label(format1("应用位置：%@ · 风格1。缩略图以输入画面预览；示波器查看最终调色结果。", m_title), 11);
    m_root->addSubview(m_lutExplanation);
    m_lutExplanation->setHidden(true);

    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    if (m_renderer) {
        m_observers.emplace_back(center, center.addObserver(QXPreviewDidChange, m_renderer,
                                                            [box](const ns::Notification& n) {
                                                                if (auto* self = box->owner()) self->previewChanged(&n);
                                                            }));
    }
    // The theme belongs to no single object, so no sender is named here, unlike the preview
    // observer above, which is tied to this renderer.
    m_observers.emplace_back(center, center.addObserver(QXThemeDidChange, nullptr, [box](const ns::Notification& n) {
        if (auto* self = box->owner()) self->themeChanged(&n);
    }));

    // Must come before the three calls below: the layout needs the split view, toolbar and editor
    // host, and updatePalette() colours the layer table if there is one. scopeChanged(nullptr)
    // then fills the caption and status from whatever metadata the renderer has now.
    buildToolWorkspace();
    updatePalette();
    scopeChanged(nullptr);
    layoutWorkspace();
}

// ---- host interfaces --------------------------------------------------------------------

fx::CustomParameterActionAPI_v4* QXColorWorkspace::actionAPI() const {
    return m_manager ? m_manager->api<fx::CustomParameterActionAPI_v4>() : nullptr;
}

fx::APIManager* QXColorWorkspace::rootHost() const {
    // A tool manager stands between the workspace and the host, so its host is returned; another
    // manager is taken to be the host itself. The cast of a null manager gives null, and so does
    // the method.
    if (auto* tool = dynamic_cast<QXToolManager*>(m_manager)) return tool->host();
    return m_manager;
}

// A LUT target, when set, takes the place of the workspace's own manager.
fx::APIManager* QXColorWorkspace::lutManager() const { return m_lutTarget ? m_lutTarget.get() : m_manager; }

// ---- presentation -----------------------------------------------------------------------

void QXColorWorkspace::showRelativeToView(ns::View* view) {
    // The state below is handled on the main thread, so a call from elsewhere queues itself there
    // and returns before anything has opened.
    if (!ns::isMainThread()) {
        const auto box = m_lifetime;
        ns::mainQueue().async([box, view] {
            if (auto* self = box->owner()) self->showRelativeToView(view);
        });
        return;
    }
    // A second request while one is pending is dropped. The reply, an early error or close()
    // clears the flag.
    if (m_opening) return;
    m_closed = false;
    m_lifetime->setOwner(this);
    m_opening = true;
    // Each opening gets its own number and close() raises it again. If session 5 is closed the
    // counter goes to 6, so a late reply that carries 5 is recognised and ignored.
    const std::uint64_t session = ++m_session;
    m_lastError.clear();
    if (!actionAPI()) {
        // Cleared before reporting, otherwise the test above would block every later attempt.
        m_opening = false;
        reportError(std::string(kNoActionMessage));
        return;
    }
    requestRemoteWindow(session);
}

// Asks for a window through the newest interface the host offers, version 3, then 2, then 1. The
// reply may come during the call or later, on any thread, and leads to attachToParent() or
// reportError().
void QXColorWorkspace::requestRemoteWindow(std::uint64_t session) {
    fx::CustomParameterActionAPI_v4* action = actionAPI();
    const auto box = m_lifetime;
    fx::RemoteWindowReply reply = [box, session](ns::View* view, const qx::Error* error) {
        std::optional<std::string> message;
        // The text is copied out of the error now, because the handler may run later on the main
        // queue, when the pointer may no longer be valid.
        if (!view) message = error && !error->localizedDescription.empty() ? error->localizedDescription : kNoWindowMessage;
        const auto handle = [box, session, view, message] {
            QXColorWorkspace* self = box->owner();
            // Checked before m_opening is cleared, so a stale reply cannot mark a newer request as
            // finished.
            if (!self || self->m_closed || self->m_session != session) return;
            self->m_opening = false;
            if (view) {
                self->attachToParent(view);
            } else {
                self->reportError(message);
            }
        };
        // A reply from another thread hops to the main queue without blocking that
        // thread: a host thread waiting on the main thread could deadlock against a
        // main thread that waits on the host.
        if (ns::isMainThread()) {
            handle();
        } else {
            ns::mainQueue().async(handle);
        }
    };
    bool missing = false;
    {
        // The host's end of the action is sent even when the request throws.
        qx::QXHostActionScope scope(action, this);
        // Versions 3 and 2 take a minimum and a maximum size, and the maximum depends on
        // m_expanded. Version 1 takes one fixed size, so there the expanded mode does not affect
        // the request.
        if (auto* v3 = m_manager->api<fx::RemoteWindowAPI_v3>()) {
            v3->remoteWindowWithMinimumSize(hostSize(QXWorkspaceMinimumSize),
                                            hostSize(m_expanded ? QXWorkspaceExpandedMaximumSize
                                                                : QXWorkspaceStripMaximumSize),
                                            std::move(reply));
        } else if (auto* v2 = m_manager->api<fx::RemoteWindowAPI_v2>()) {
            v2->remoteWindowWithMinimumSize(hostSize(QXWorkspaceMinimumSize),
                                            hostSize(m_expanded ? QXWorkspaceExpandedMaximumSize
                                                                : QXWorkspaceStripMaximumSize),
                                            std::move(reply));
        } else if (auto* v1 = m_manager->api<fx::RemoteWindowAPI>()) {
            v1->remoteWindowOfSize(hostSize(QXWorkspaceFixedSize), std::move(reply));
        } else {
            missing = true;
        }
    }
    // Reported after the block above, so the host action has ended before observers of the error
    // run.
    if (missing) {
        m_opening = false;
        reportError(std::string(kNoRemoteWindowMessage));
    }
}

void QXColorWorkspace::observeParent(ns::View* parent) {
    // The same parent keeps its observers. For a new one the old observers go first, so a former
    // parent can no longer trigger the layout; null just detaches.
    if (parent == m_remoteParent) return;
    m_parentObservers.clear();
    m_remoteParent = parent;
    if (!parent) return;
    // A view sends these notifications only when told to, and without them the workspace would not
    // follow the host's resizing.
    parent->setPostsFrameChangedNotifications(true);
    parent->setPostsBoundsChangedNotifications(true);
    const auto box = m_lifetime;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    for (const char* name : {ns::ViewFrameDidChangeNotification, ns::ViewBoundsDidChangeNotification}) {
        m_parentObservers.emplace_back(center, center.addObserver(name, parent, [box](const ns::Notification& n) {
            if (auto* self = box->owner()) self->parentChanged(&n);
        }));
    }
}

void QXColorWorkspace::observeWindow(ns::Window* window) {
    // Follows one window at a time. Assigning an empty observer drops the old one before the new
    // window is recorded, and null leaves nothing observed.
    if (window == m_presentationWindow) return;
    m_windowObserver = {};
    m_presentationWindow = window;
    if (!window) return;
    const auto box = m_lifetime;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    m_windowObserver = ns::ScopedObserver(
        center, center.addObserver(ns::WindowWillCloseNotification, window, [box](const ns::Notification& n) {
            if (auto* self = box->owner()) self->remoteClosed(&n);
        }));
}

void QXColorWorkspace::attachToParent(ns::View* parent) {
    if (!parent) return;
    observeParent(parent);
    // The root may still sit in an earlier parent, so it is taken out before it gets its new frame
    // and superview.
    m_root->removeFromSuperview();
    m_root->setFrame(parent->bounds());
    m_root->setAutoresizingMask(ns::ViewWidthSizable | ns::ViewHeightSizable);
    parent->addSubview(m_root);
    // Must be set before parentChanged() below, which returns at once while the workspace is not
    // visible.
    m_visible = true;
    m_root->setHidden(false);
    refreshToolWorkspace(nullptr);
    pageChanged(nullptr);
    parentChanged(nullptr);
    // The host finishes its window after handing over the view.
    const auto box = m_lifetime;
    const std::uint64_t session = m_session;
    ns::mainQueue().async([box, session] {
        QXColorWorkspace* self = box->owner();
        // The workspace may have been closed, or closed and reopened, before this block runs. The
        // session number tells the second case apart, where m_closed is false again.
        if (!self || self->m_closed || self->m_session != session) return;
        ns::Window* window = self->m_root->window();
        // The window is read again here, since the root may have had none, or a different one,
        // when the view was handed over. Its closing is observed from this point on.
        if (window != self->m_presentationWindow) self->observeWindow(window);
        self->parentChanged(nullptr);
    });
}

void QXColorWorkspace::parentChanged(const ns::Notification*) {
    if (!m_visible || !m_remoteParent) return;
    ns::Window* window = m_remoteParent->window();
    // A host that hands over its window's content view displaced from the content
    // rectangle would leave the workspace out of line with its window.
    if (window && window->contentView() == m_remoteParent && m_remoteParent->superview()) {
        // The content rectangle goes from screen to window coordinates here and to the superview's
        // on the next line, because a frame origin is measured in the superview. If the target is
        // (0, 0) and the parent sits at (0, 28), it is moved to (0, 0).
        const ns::Point origin = window->convertRectFromScreen(window->contentRectForFrameRect(window->frame())).origin;
        const ns::Point target = m_remoteParent->superview()->convertPointFromView(origin, nullptr);
        // Moving the parent sends a frame notification that leads back into this method. The
        // comparison ends that loop: on the second pass the origin already equals the target.
        if (finite(target) && !(target == m_remoteParent->frame().origin)) m_remoteParent->setFrameOrigin(target);
    }
    m_root->setFrame(m_remoteParent->bounds());
    layoutWorkspace();
}

// The flag tells close() that the host is already closing the window, so it clears up without
// asking the host to close it again. The former value is put back for nested calls.
void QXColorWorkspace::remoteClosed(const ns::Notification*) {
    const bool was = m_closing;
    m_closing = true;
    close();
    m_closing = was;
}

void QXColorWorkspace::closePressed(ns::Control&) { close(); }

// The maximum size is fixed when the window is requested, so changing mode means closing and
// opening again. The flag flips between the two, and close() has cleared m_opening, so the new
// request is not refused.
void QXColorWorkspace::toggleWorkspaceSize(ns::Control&) {
    const bool expanded = m_expanded;
    close();
    m_expanded = !expanded;
    showRelativeToView(nullptr);
}

void QXColorWorkspace::close() {
    // Makes repeated calls harmless, for example the close button followed by the host's closing
    // notification and then the destructor.
    if (m_closed) return;
    // Worked out before the flags below are cleared. A request still waiting for its reply does
    // not count as never shown, so the host is still told to close.
    const bool neverShown = !m_visible && !m_opening && !m_remoteParent;
    m_closed = true;
    m_visible = false;
    m_opening = false;
    ++m_session;
    ++m_selectionID;

    // Keeps the caller's value apart from the one set next: the test at the end needs to know
    // whether the host began the closing.
    const bool wasClosing = m_closing;
    m_closing = true;
    // The running LUT preparation, the embedded browser, scope sampling and the
    // tracking panel.
    closeLUTPage();
    closeScopes();
    // Dropping the pointer alone would not stop the work, so the task is cancelled first.
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    if (m_renderer) m_renderer->setScopeEnabled(false);
    if (m_browser) m_browser->close();
    m_browser.reset();

    // Each editor is taken out of its container before its reference is dropped, as the container
    // would otherwise keep it.
    if (m_toolEditor) m_toolEditor->removeFromSuperview();
    m_toolEditor.reset();
    m_editorNode.clear();
    if (m_maskScroll) m_maskScroll->setDocumentView(nullptr);
    m_maskEditorView.reset();
    m_maskEditor = nullptr;
    m_maskNode.clear();

    // The pointers are cleared along with the observers. If the host hands over the same view next
    // time, observeParent() would otherwise see no change and register nothing.
    m_parentObservers.clear();
    m_remoteParent = nullptr;
    m_windowObserver = {};
    m_presentationWindow = nullptr;
    if (m_root) m_root->removeFromSuperview();

    // Only version 3 can close the host's window; a window the host is already
    // closing is not closed again.
    if (!neverShown && !wasClosing) {
        if (fx::CustomParameterActionAPI_v4* action = actionAPI()) {
            qx::QXHostActionScope scope(action, this);
            if (auto* v3 = m_manager->api<fx::RemoteWindowAPI_v3>()) v3->closeRemoteWindow();
        }
    }
    m_closing = wasClosing;
}

// ---- layout, errors, palette ------------------------------------------------------------

void QXColorWorkspace::layoutWorkspace() {
    // Resizing the root during build() can lead here before the split view exists, so this returns
    // until there is something to lay out.
    if (!m_root || !m_split) return;
    const ns::Rect bounds = m_root->bounds();
    const QXWorkspaceHeaderFrames header = QXWorkspaceHeaderLayout(bounds.width(), bounds.height());
    m_heading->setHidden(true);
    m_toolbarScroll->setFrame(header.toolbarScroll);
    m_sizeMode->setFrame(header.sizeMode);
    m_close->setFrame(header.close);

    // The symbol and text name what the next click will do, not the present state: an expanded
    // workspace offers to shrink.
    const char* symbol = m_expanded ? "arrow.down.right.and.arrow.up.left" : "arrow.up.left.and.arrow.down.right";
    const char* text = m_expanded ? "收为窄条" : "扩大工作区";
    m_sizeMode->setImage(ns::Image::imageWithSystemSymbolName(symbol, text));
    m_sizeMode->setAccessibilityLabel(text);
    m_sizeMode->setToolTip(text);
    m_sizeMode->setContentTintColor(QXThemeColor("text"));

    // The flag is true just while the split view's frame is set from here. Restoring the former
    // value, not false, keeps an outer resize marked if the calls nest.
    const bool was = m_sizingSplit;
    m_sizingSplit = true;
    m_split->setFrame(header.split);
    m_sizingSplit = was;
    layoutToolWorkspace();

    // Read after the split view and the tool workspace have been laid out, since the bounds used
    // here and below depend on that result.
    m_lutPane->setFrame(m_editorHost->bounds());
    m_lutExplanation->setHidden(true);

    // The scope pane's caption and buttons; its plots and the tracking panel follow.
    const ns::Rect pane = m_scopePane->bounds();
    const QXWorkspaceScopeFrames scopes = QXWorkspaceScopeLayout(pane.width(), pane.height());
    m_description->setFrame(scopes.description);
    m_hostScopes->setFrame(scopes.hostScopes);
    m_status->setHidden(true);
    layoutScopePane();
}

// Keeps the text in m_lastError, writes it to the status label and posts it with this workspace as
// sender. No message gives the general sentence, but a message that is present and empty stays
// empty.
void QXColorWorkspace::reportError(const std::optional<std::string>& message) {
    m_lastError = message ? *message : std::string(kUnfinishedMessage);
    if (m_status) {
        m_status->setStringValue(m_lastError);
        m_status->setToolTip(m_lastError);
    }
    ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceError, this,
                                                 ns::Value(ns::Dictionary{{"message", ns::Value(m_lastError)}}));
}

void QXColorWorkspace::updatePalette() {
    if (m_root) {
        // As the inspector does: platform controls (the mask page's check boxes and
        // pop-ups) take their colours from the appearance, not from the palette.
        m_root->setAppearanceName(QXThemeIsLight() ? ns::NSAppearanceNameAqua : ns::NSAppearanceNameDarkAqua);
        m_root->setNeedsDisplay(true);
    }
    if (m_heading) m_heading->setTextColor(QXThemeColor("text"));
    // Skips labels that do not exist.
    for (const auto& l : {m_description, m_status, m_lutExplanation})
        if (l) l->setTextColor(QXThemeColor("secondary"));
    if (m_layerTable) {
        m_layerTable->setBackgroundColor(QXWorkspacePalette()["background"]);
        // The cells take their title colour from the palette when they are made.
        m_layerTable->reloadData();
        // Selecting the row again is no user selection.
        const bool refreshing = m_refreshingStack;
        // Set while the row is selected again, so that code reading the flag can tell this from a
        // user's click. The former value is restored, because a stack refresh may already be under
        // way.
        m_refreshingStack = true;
        if (!m_layerRows.empty()) restoreSelection();
        m_refreshingStack = refreshing;
    }
    if (m_browser) m_browser->updatePalette(QXWorkspacePalette());
}

void QXColorWorkspace::themeChanged(const ns::Notification*) { updatePalette(); }
