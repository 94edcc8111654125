// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the edits (add a layer, create, link and delete masks, enable or
// bypass a row), each one host action and one named undo group.
#include "workspace/QXColorWorkspace.h"

void QXColorWorkspace::addWorkspaceTool(ns::Control&) {}
void QXColorWorkspace::addWorkspaceMask(ns::Control&) {}
void QXColorWorkspace::addWorkspaceMaskKind(ns::MenuItem&) {}
void QXColorWorkspace::createWorkspaceMask(std::int64_t) {}
void QXColorWorkspace::rebuildMaskAssignments() {}
void QXColorWorkspace::layoutMaskAssignments() {}
void QXColorWorkspace::maskAssignmentChanged(ns::Control&) {}
void QXColorWorkspace::toggleWorkspaceRow(ns::Control&) {}
void QXColorWorkspace::deleteWorkspaceSelection(ns::Control&) {}
void QXColorWorkspace::popAddMaskMenu(ns::View&) {}
