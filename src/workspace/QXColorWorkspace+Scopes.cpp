// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the scope pane and the tracking preview's wiring. Placeholder
// bodies until the scope views land; the scope views' owner replaces this file whole.
#include "workspace/QXColorWorkspace.h"

void QXColorWorkspace::buildScopePane() {}
void QXColorWorkspace::layoutScopePane() {}
void QXColorWorkspace::closeScopes() {}
void QXColorWorkspace::updateScopeSampling() {}
void QXColorWorkspace::trackingSelectionChanged(const std::string&) {}
void QXColorWorkspace::scopeChanged(const ns::Notification*) {}
void QXColorWorkspace::toggleHostScopes(ns::Control&) {}
void QXColorWorkspace::setTrackingPreviewVisible(bool) {}
void QXColorWorkspace::trackingPreviewChanged(const ns::Notification&) {}
void QXColorWorkspace::trackingPreviewAction(ns::Control&) {}
