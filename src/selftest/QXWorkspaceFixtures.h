// SPDX-License-Identifier: Apache-2.0
// The workspace window fixtures of the self-test, shared by the groups that check the
// window, its scope strip and its LUT page (through Context::fixture): fixture A, a
// window titled "原片段" on a remote-window host inside a never-shown panel, and
// fixture B, a window titled "图层同步" on a host that watches every write, beside a
// regular inspector on the same host.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSWindow.h"
#include "effect/QXLUTLibrary.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "inspector/QXInspector.h"
#include "renderer/QXRenderer.h"
#include "workspace/QXColorWorkspace.h"

namespace qx::diagnostics {

class Context;

struct QXWorkspaceFixture {
    std::shared_ptr<fx::testing::QXWorkspaceDiagnosticHost> host;
    std::shared_ptr<QXRenderer> renderer;
    std::shared_ptr<QXLUTLibrary> library;
    std::unique_ptr<ns::Panel> panel;
    std::shared_ptr<QXColorWorkspace> workspace;
    // Fixture B only: the regular inspector on the same host.
    std::shared_ptr<QXInspector> inspector;
};

// Fixture A, made on first use: host, renderer, library "workspace-library" in the
// runtime folder, panel A (20, 30, 920 × 620) whose content view is the host's parent,
// and the window shown once.
QXWorkspaceFixture& QXWorkspaceFixtureA(Context& context);
// Fixture B, made on first use: as A with the library "stack-workspace-library", panel
// B (20, 30, 1120 × 360), writes watched, and the regular inspector.
QXWorkspaceFixture& QXWorkspaceFixtureB(Context& context);

// Lets the main queue run what a workspace gesture posted (40 ms in 2 ms steps).
void QXWorkspacePause();

// Selects the first tool row of `node` as the user does: the table's selection, then
// the selection callback (a click on the selected row re-applies it). False when no
// row shows the node.
bool QXWorkspaceSelectToolRow(QXColorWorkspace& workspace, const std::string& node);

}  // namespace qx::diagnostics
