// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the LUT page (target, selection context and commit). Placeholder
// bodies; the LUT page's owner replaces this file whole.
#include "workspace/QXColorWorkspace.h"

#include "foundation/NSProgress.h"

void QXColorWorkspace::bindLUTTarget() {}
void QXColorWorkspace::ensureBrowser() {}
void QXColorWorkspace::previewChanged(const ns::Notification*) {}
void QXColorWorkspace::closeLUTPage() {}
ns::Value QXColorWorkspace::selectionContextAtTime(const ns::Time&) { return {}; }
std::optional<ns::Value> QXColorWorkspace::selectionContext() { return std::nullopt; }
std::shared_ptr<ns::Progress> QXColorWorkspace::selectLUT(const std::string&, LUTCompletion) { return nullptr; }
bool QXColorWorkspace::commitLUT(const std::string&, qx::Error*) { return false; }
bool QXColorWorkspace::commitLUT(const std::string&, const ns::Value&, qx::Error*) { return false; }
