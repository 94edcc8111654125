// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the layer list, its cells and selection, the editor pane and the
// pages.
#include "workspace/QXColorWorkspace.h"

void QXColorWorkspace::buildToolWorkspace() {}
void QXColorWorkspace::layoutToolWorkspace() {}
double QXColorWorkspace::constrainSplitPosition(ns::SplitView&, double proposed, std::int64_t) { return proposed; }
bool QXColorWorkspace::resizeSubviewsWithOldSize(ns::SplitView&, ns::Size) { return false; }
void QXColorWorkspace::didResizeSubviews(ns::SplitView&) {}
bool QXColorWorkspace::workspaceBaseVisible(const std::string&, const ns::Value&, const ns::Time&) { return false; }
void QXColorWorkspace::refreshToolWorkspace(const ns::Notification*) {}
std::int64_t QXColorWorkspace::numberOfRowsInTableView(ns::TableView&) {
    return static_cast<std::int64_t>(m_layerRows.size());
}
std::shared_ptr<ns::TableRowView> QXColorWorkspace::rowViewFor(ns::TableView&, std::int64_t) { return nullptr; }
std::shared_ptr<ns::View> QXColorWorkspace::viewFor(ns::TableView&, ns::TableColumn*, std::int64_t) { return nullptr; }
void QXColorWorkspace::selectionDidChange(ns::TableView&) {}
void QXColorWorkspace::workspaceRowClicked(ns::Control&) {}
void QXColorWorkspace::editWorkspaceRowMask(ns::Control&) {}
void QXColorWorkspace::workspaceCanvasSelection(const ns::Notification&) {}
void QXColorWorkspace::externalWorkspaceToolSelection(const ns::Notification&) {}
void QXColorWorkspace::rebuildWorkspaceEditor() {}
void QXColorWorkspace::showPage(const std::string&, std::optional<std::int64_t>) {}
void QXColorWorkspace::pageChanged(const ns::Notification*) {}
QXWorkspaceCell* QXColorWorkspace::cellForRow(std::int64_t) const { return nullptr; }
std::string QXColorWorkspace::typeOfNode(const std::string&) const { return {}; }
ns::Value QXColorWorkspace::layerForNode(const std::string&) const { return {}; }
bool QXColorWorkspace::isLayer(const std::string&) const { return false; }
void QXColorWorkspace::restoreSelection() {}
void QXColorWorkspace::selectRow(std::int64_t) {}

void QXWorkspaceCell::resizeSubviewsWithOldSize(ns::Size) {}
void QXWorkspaceRow::drawSelectionInRect(const ns::Rect&) {}
void QXWorkspaceRow::drawSeparatorInRect(const ns::Rect&) {}
