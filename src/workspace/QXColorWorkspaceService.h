// SPDX-License-Identifier: Apache-2.0
// How the effect reaches its workspace window. The workspace library sits above the
// inspector, so the service wraps the inspector's view factory: every inspector gets
// one workspace over the same API manager and renderer, titled "Quilo调色 · 当前片段";
// its "控制面板" button brings the window up, and QXColorWorkspaceRequested (object:
// the manager, {"page": …}, optionally {"maskKind": n}) from the viewer opens the page
// it names. Either first re-announces the node the inspector last saw selected in the
// window (QXWorkspaceToolSelection from the inspector), so the window opens on it and a
// shown window turns to that node's tool page; except that the button and the masks
// and scopes pages keep the window's own selection of a row of shared masks (which the
// window never announces, so it is the newer one: the faces just imported, a shared
// mask or stamp picked there). The tracking pass's {"page": "tracking"} only brings up
// a window not shown, on its current page.
// Neither opens anything while the inspector is in no window or has no renderer.
// Opening closes the inspector's LUT browser first. A workspace closes when its
// inspector leaves its window or goes, and is dropped at the next look-up once the
// inspector has gone; the inspector's last reference is what keeps it; main thread
// only.
#pragma once

#include <functional>
#include <memory>

#include "fxplug/FxAPIManager.h"

namespace ns {
class View;
}

class QXColorWorkspace;
class QXRenderer;

using QXInspectorViewMaker = std::function<std::shared_ptr<ns::View>(fx::APIManager*, QXRenderer*)>;

// The inspector factory `base` with a workspace for each inspector it makes.
QXInspectorViewMaker QXWorkspaceInspectorViewFactory(QXInspectorViewMaker base);

// The workspace of an inspector's manager while that inspector lives, else null.
std::shared_ptr<QXColorWorkspace> QXWorkspaceForManager(fx::APIManager* manager);
