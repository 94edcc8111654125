// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: construction, presentation in the host's remote window, lifetime,
// header layout, errors and palette.
#include "workspace/QXColorWorkspace.h"

#include "effect/QXToolManager.h"
#include "inspector/QXInspector.h"
#include "inspector/QXToolMaskPanel.h"
#include "workspace/QXLUTBrowser.h"

std::shared_ptr<QXColorWorkspace> QXColorWorkspace::create(fx::APIManager* manager, QXRenderer* renderer,
                                                           std::shared_ptr<QXLUTLibrary> library,
                                                           const std::string& title,
                                                           std::shared_ptr<QXToolManager> ownedManager) {
    auto workspace = std::make_shared<QXColorWorkspace>(Token{}, manager, renderer, std::move(library), title,
                                                        std::move(ownedManager));
    workspace->build();
    return workspace;
}

QXColorWorkspace::QXColorWorkspace(Token, fx::APIManager* manager, QXRenderer* renderer,
                                   std::shared_ptr<QXLUTLibrary> library, const std::string& title,
                                   std::shared_ptr<QXToolManager> ownedManager)
    : m_manager(manager),
      m_ownedManager(std::move(ownedManager)),
      m_renderer(renderer),
      m_library(std::move(library)),
      m_lifetime(std::make_shared<QXWorkspaceLifetime>()),
      m_title(title.empty() ? QXColorWorkspaceDefaultTitle : title) {
    m_lifetime->setOwner(this);
}

QXColorWorkspace::~QXColorWorkspace() {
    close();
    m_lifetime->setOwner(nullptr);
}

void QXColorWorkspace::build() {}
void QXColorWorkspace::showRelativeToView(ns::View*) {}
void QXColorWorkspace::close() {}
fx::CustomParameterActionAPI_v4* QXColorWorkspace::actionAPI() const { return nullptr; }
fx::APIManager* QXColorWorkspace::rootHost() const { return m_manager; }
fx::APIManager* QXColorWorkspace::lutManager() const { return m_lutTarget ? m_lutTarget.get() : m_manager; }
void QXColorWorkspace::reportError(const std::optional<std::string>&) {}
void QXColorWorkspace::attachToParent(ns::View*) {}
void QXColorWorkspace::parentChanged(const ns::Notification*) {}
void QXColorWorkspace::remoteClosed(const ns::Notification*) {}
void QXColorWorkspace::closePressed(ns::Control&) {}
void QXColorWorkspace::toggleWorkspaceSize(ns::Control&) {}
void QXColorWorkspace::layoutWorkspace() {}
void QXColorWorkspace::updatePalette() {}
void QXColorWorkspace::themeChanged(const ns::Notification*) {}
void QXColorWorkspace::requestRemoteWindow(std::uint64_t) {}
void QXColorWorkspace::observeParent(ns::View*) {}
void QXColorWorkspace::observeWindow(ns::Window*) {}

void QXWorkspaceRoot::drawRect(const ns::Rect&) {}
void QXWorkspaceRoot::resizeSubviewsWithOldSize(ns::Size oldSize) { View::resizeSubviewsWithOldSize(oldSize); }
