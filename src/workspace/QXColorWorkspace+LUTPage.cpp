// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the LUT page. The page edits the first look LUT ("look0") of one
// target: the look layer selected in the list, else the effect's own look tool. The
// LUT browser is embedded in the LUT pane; a click on a thumbnail prepares the LUT on
// the renderer and, when the preparation ends, commits it against the context the
// click was made in (QXWorkspaceLUT.h). Only the newest click of the current window
// session can write: a later click, a change of target, `close` and a reset of the
// target's look LUTs in any view (QXLUTLoadRegistry.h) void every result still
// pending, which then ends with the user-cancelled error.
#include "workspace/QXColorWorkspace.h"

#include <optional>
#include <utility>

#include "effect/QXCustomValues.h"
#include "effect/QXHostAction.h"
#include "effect/QXLUTFile.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSProgress.h"
#include "inspector/QXLUTLoadRegistry.h"
#include "renderer/QXRendererViews.h"
#include "workspace/QXLUTBrowser.h"
#include "workspace/QXWorkspaceLUT.h"

namespace {

std::optional<ns::Bytes> previewBytes(QXRendererViews* renderer) {
    if (!renderer) return std::nullopt;
    const QXPreviewData preview = renderer->lookLUTPreview();
    if (!preview) return std::nullopt;
    return *preview;
}

}  // namespace

void QXColorWorkspace::bindLUTTarget() {
    fx::APIManager* root = rootHost();
    std::shared_ptr<fx::APIManager> target;
    const ns::Value layer = layerForNode(m_selectedNode);
    if (!layer.isNil() && layer["type"] == ns::Value("look"))
        target = std::make_shared<QXToolManager>(root, layer);
    else
        // The root host is not ours: an aliasing pointer that owns nothing.
        target = std::shared_ptr<fx::APIManager>(std::shared_ptr<void>(), root);

    if (m_lutTarget && QXWorkspaceLUTTargetNode(m_lutTarget.get()) == QXWorkspaceLUTTargetNode(target.get())) return;

    ++m_selectionID;
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    if (m_browser) {
        const bool closing = std::exchange(m_closing, true);
        m_browser->close();
        m_browser.reset();
        m_closing = closing;
    }
    m_lutTarget = std::move(target);
}

void QXColorWorkspace::ensureBrowser() {
    if (m_browser && m_browser->visible()) return;
    if (m_browser) {
        const bool closing = std::exchange(m_closing, true);
        if (!m_browser->closed()) m_browser->close();
        m_browser.reset();
        m_closing = closing;
    }

    fx::APIManager* target = lutManager();
    auto* action = target ? target->api<fx::CustomParameterActionAPI_v4>() : nullptr;
    // A window made without a library (as some hosts of the window in tests are) has no
    // browser to show: the page says so instead of opening an empty one.
    if (!action || !m_library) {
        reportError(std::string(QXWorkspaceLUTUnreadableMessage));
        return;
    }
    std::string selected;
    {
        qx::QXHostActionScope scope(action, this);
        selected = QXReadAssets(target, action->currentTime()).path(QXWorkspaceLUTSlot);
    }

    std::shared_ptr<QXWorkspaceLifetime> lifetime = m_lifetime;
    QXLUTBrowser::Selection selection = [lifetime](const std::string& path,
                                                   QXLUTBrowser::SelectionCompletion completion)
        -> std::shared_ptr<ns::Progress> {
        QXColorWorkspace* owner = lifetime->owner();
        if (owner && !owner->m_closed) return owner->selectLUT(path, std::move(completion));
        if (completion) {
            const qx::Error cancelled = qx::QXLUTLoadCancelledError();
            completion(&cancelled);
        }
        return nullptr;
    };
    m_browser = QXLUTBrowser::create(m_library, previewBytes(m_renderer), selected, QXWorkspacePalette(),
                                     std::move(selection));
    m_browser->embedInView(m_lutPane.get(), [lifetime] {
        QXColorWorkspace* owner = lifetime->owner();
        if (!owner || owner->m_closing || owner->m_closed) return;
        owner->m_editorMode = 0;
        owner->pageChanged(nullptr);
    });
}

void QXColorWorkspace::previewChanged(const ns::Notification*) {
    if (!m_visible || m_editorMode != 2 || !m_browser) return;
    m_browser->updatePreview(previewBytes(m_renderer));
}

void QXColorWorkspace::closeLUTPage() {
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    if (!m_browser) return;
    const bool closing = std::exchange(m_closing, true);
    m_browser->close();
    m_browser.reset();
    m_closing = closing;
}

ns::Value QXColorWorkspace::selectionContextAtTime(const ns::Time& time) {
    return QXWorkspaceSelectionContextAtTime(lutManager(), time);
}

std::optional<ns::Value> QXColorWorkspace::selectionContext() {
    ns::Value context = QXWorkspaceSelectionContext(lutManager(), this);
    if (context.isNil()) return std::nullopt;
    return context;
}

std::shared_ptr<ns::Progress> QXColorWorkspace::selectLUT(const std::string& path, LUTCompletion completion) {
    if (m_selectionTask) m_selectionTask->cancel();
    m_selectionTask.reset();
    const std::uint64_t session = m_session;
    const std::uint64_t selectionID = ++m_selectionID;
    const std::optional<ns::Value> context = selectionContext();
    // Registered for the process: a reset of the target's first look slot, in the
    // inspector as here, voids the choice.
    auto load = std::make_shared<qx::QXLUTLoad>(qx::QXLUTLoadSlotFor(lutManager(), QXWorkspaceLUTSlot));

    // The result holds the lifetime box and the counters, never the workspace: it may
    // run after the window closed or the user chose again, and then writes nothing.
    auto result = [lifetime = m_lifetime, path, context, completion, session, selectionID,
                   load](const qx::Error* prepared) {
        QXColorWorkspace* owner = lifetime->owner();
        if (!owner || owner->m_closed || owner->m_session != session || owner->m_selectionID != selectionID) {
            if (completion) {
                const qx::Error cancelled = qx::QXLUTLoadCancelledError();
                completion(&cancelled);
            }
            return;
        }
        owner->m_selectionTask.reset();
        std::optional<qx::Error> failure;
        if (!load->current())
            // The slot was reset after the click: the reset stands and the page says
            // the choice was cancelled.
            failure = qx::QXLUTLoadCancelledError();
        else if (prepared)
            failure = *prepared;
        if (!failure) {
            qx::Error error;
            if (!owner->commitLUT(path, context.value_or(ns::Value()), &error)) failure = std::move(error);
        }
        if (failure) owner->reportError(failure->localizedDescription);
        if (completion) completion(failure ? &*failure : nullptr);
    };

    if (!path.empty() && context) {
        m_selectionTask = m_renderer ? m_renderer->prepareLUTPath(path, std::move(result))
                                     : QXLUTPrepareAsync(path, std::move(result));
        load->track(m_selectionTask);
        return m_selectionTask;
    }
    // Nothing to prepare: the result still arrives after this call returns, once.
    auto progress = std::make_shared<ns::Progress>(1);
    progress->setCompletedUnitCount(1);
    ns::mainQueue().async([result = std::move(result)] { result(nullptr); });
    return progress;
}

bool QXColorWorkspace::commitLUT(const std::string& path, qx::Error* error) {
    return commitLUT(path, selectionContext().value_or(ns::Value()), error);
}

bool QXColorWorkspace::commitLUT(const std::string& path, const ns::Value& expected, qx::Error* error) {
    return QXWorkspaceCommitLUT(lutManager(), path, expected, m_library.get(), this, error);
}
