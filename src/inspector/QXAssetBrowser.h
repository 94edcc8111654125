// SPDX-License-Identifier: Apache-2.0
// The thumbnail LUT browser as the inspector's LUT rows open it. The browser itself
// belongs to the workspace library, which hosts the inspector and so cannot be
// linked by it: the process registers a factory at start-up (the service does, with
// the workspace's browser), and a row's "browse" opens nothing while none is
// registered. Main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSView.h"
#include "appkit/NSGeometry.h"
#include "foundation/NSProgress.h"
#include "foundation/QXError.h"

class QXLUTLibrary;

namespace qx {

class QXAssetBrowser {
public:
    // The owner's choice of a LUT: starts applying the path (empty: no LUT), calls the
    // completion on the main queue with null or the error, and returns the progress.
    using SelectionCompletion = std::function<void(const qx::Error* error)>;
    using Selection = std::function<std::shared_ptr<ns::Progress>(const std::string& path,
                                                                  SelectionCompletion completion)>;

    virtual ~QXAssetBrowser() = default;

    virtual ns::Size minimumContentSize() const = 0;
    virtual ns::Size maximumContentSize() const = 0;
    virtual ns::Size preferredContentSize() const = 0;
    // In a popover beside the view.
    virtual void showRelativeToView(ns::View& view) = 0;
    // Filling a view of a window the host made; `close` runs when the browser closes.
    virtual void showInRemoteParent(ns::View& parent, std::function<void()> close) = 0;
    virtual void close() = 0;
    // The strip of recently used LUTs, filling a view the owner lays out (a workspace
    // editor's look card).
    virtual void embedRecentInView(ns::View& view) = 0;
    // Whether it is shown (false once closed).
    virtual bool visible() const = 0;
    // The renderer's new LUT preview picture (null: the built-in chart); the
    // thumbnails are drawn again from it.
    virtual void updatePreview(std::shared_ptr<const ns::Bytes> preview) = 0;
    virtual void updatePalette(const std::map<std::string, ns::Color, std::less<>>& palette) = 0;
    // The recent strip marks the tile of the path as chosen (nothing elsewhere).
    virtual void refreshRecentSelection(const std::string& path) = 0;
};

// What a browser is made with: the library, the renderer's LUT preview picture (null:
// the built-in chart), the slot's current path, the inspector's palette and the
// selection that commits a choice to the slot.
struct QXAssetBrowserRequest {
    std::shared_ptr<QXLUTLibrary> library;
    std::shared_ptr<const ns::Bytes> preview;
    std::string selectedPath;
    std::map<std::string, ns::Color, std::less<>> palette;
    QXAssetBrowser::Selection selection;
};

using QXAssetBrowserFactory = std::function<std::shared_ptr<QXAssetBrowser>(QXAssetBrowserRequest request)>;

// The process's factory (empty until registered); defined with the LUT rows.
void QXSetAssetBrowserFactory(QXAssetBrowserFactory factory);
const QXAssetBrowserFactory& QXRegisteredAssetBrowserFactory();

}  // namespace qx
