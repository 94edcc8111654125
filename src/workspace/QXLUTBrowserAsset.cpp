// SPDX-License-Identifier: Apache-2.0
#include "workspace/QXLUTBrowserAsset.h"

#include <utility>

#include "workspace/QXLUTBrowser.h"

namespace qx {

namespace {

// Adapts a shared QXLUTBrowser to the QXAssetBrowser interface, so code that knows just the
// interface can show, embed, update and close it. The factory at the end unpacks a request,
// creates the browser and wraps it here; later calls are forwarded, with references passed on as
// pointers and the preview and palette converted to the types the browser takes. The adapter has
// no state besides the shared pointer, which keeps the browser alive for as long as the adapter
// exists.
class LUTBrowserAsset final : public QXAssetBrowser {
public:
    explicit LUTBrowserAsset(std::shared_ptr<QXLUTBrowser> browser) : m_browser(std::move(browser)) {}

    ns::Size minimumContentSize() const override { return QXLUTBrowser::minimumContentSize(); }
    ns::Size maximumContentSize() const override { return QXLUTBrowser::maximumContentSize(); }
    ns::Size preferredContentSize() const override { return QXLUTBrowser::preferredContentSize(); }
    void showRelativeToView(ns::View& view) override { m_browser->showRelativeToView(&view); }
    void showInRemoteParent(ns::View& parent, std::function<void()> close) override {
        m_browser->showInRemoteParent(&parent, std::move(close));
    }
    void close() override { m_browser->close(); }
    void embedRecentInView(ns::View& view) override { m_browser->embedRecentInView(&view); }
    bool visible() const override { return m_browser->visible(); }
    void updatePreview(std::shared_ptr<const ns::Bytes> preview) override {
        // A null pointer becomes nullopt, so "no preview" stays distinct from a preview with zero
        // bytes.
        m_browser->updatePreview(preview ? std::optional<ns::Bytes>(*preview) : std::nullopt);
    }
    void updatePalette(const std::map<std::string, ns::Color, std::less<>>& palette) override {
        m_browser->updatePalette(QXBrowserPalette(palette.begin(), palette.end()));
    }
    void refreshRecentSelection(const std::string& path) override { m_browser->refreshRecentSelection(path); }

private:
    std::shared_ptr<QXLUTBrowser> m_browser;
};

}  // namespace

QXAssetBrowserFactory QXLUTBrowserAssetFactory() {
    // The request is taken by value so that its members can be moved out.
    return [](QXAssetBrowserRequest request) -> std::shared_ptr<QXAssetBrowser> {
        std::optional<ns::Bytes> preview;
        if (request.preview) preview = *request.preview;
        auto browser = QXLUTBrowser::create(std::move(request.library), std::move(preview),
                                            std::move(request.selectedPath),
                                            QXBrowserPalette(request.palette.begin(), request.palette.end()),
                                            std::move(request.selection));
        // Creation can yield null, which is passed on as a null asset browser: the forwarding
        // methods dereference m_browser without checking it.
        return browser ? std::make_shared<LUTBrowserAsset>(std::move(browser)) : nullptr;
    };
}

}  // namespace qx
