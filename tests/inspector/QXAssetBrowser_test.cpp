// SPDX-License-Identifier: Apache-2.0
// A LUT row's "browse": the registered browser is made for the slot's current path
// and shown in the window the host makes for it (by the newest remote-window
// interface the host offers) or in a popover at the row's button; one browser at a
// time, late host replies for a replaced browser dropped, and a choice in the browser
// committed to the row's slot. The inspector's browsers follow the renderer's new
// previews and the theme, and the colour-management panel the latest render's chain.
#include "inspector/QXAssetBrowser.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QXTestSupport.h"
#include "appkit/NSWindow.h"
#include "effect/QXColorTables.h"
#include "effect/QXCustomValues.h"
#include "effect/QXLUTLibrary.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "inspector/QXInspector.h"
#include "inspector/QXInspectorLayout.h"
#include "inspector/QXLUTAssetRow.h"
#include "inspector/QXTheme.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "workspace/QXLUTBrowser.h"
#include "workspace/QXLUTBrowserAsset.h"
#include "InspectorTestSupport.h"

namespace {

using qxtest::spinUntil;
using qx::QXAssetBrowser;
using qx::QXAssetBrowserRequest;
using qx::QXLUTAssetRows;

// A browser that records how it was shown.
struct FakeBrowser : QXAssetBrowser {
    QXAssetBrowserRequest request;
    ns::View* popoverAt = nullptr;
    ns::View* parent = nullptr;
    std::function<void()> closeAction;
    bool shownOnMainThread = false;
    int closes = 0;

    ns::Size minimumContentSize() const override { return {420, 300}; }
    ns::Size maximumContentSize() const override { return {1400, 1000}; }
    ns::Size preferredContentSize() const override { return {760, 520}; }
    void showRelativeToView(ns::View& view) override {
        popoverAt = &view;
        shownOnMainThread = ns::isMainThread();
    }
    void showInRemoteParent(ns::View& view, std::function<void()> close) override {
        parent = &view;
        closeAction = std::move(close);
        shownOnMainThread = ns::isMainThread();
    }
    void close() override {
        ++closes;
        if (auto action = std::exchange(closeAction, nullptr)) action();
    }
    void embedRecentInView(ns::View& view) override { recentIn = &view; }
    bool visible() const override { return closes == 0 && (popoverAt || parent || recentIn); }
    void updatePreview(std::shared_ptr<const ns::Bytes> preview) override { previews.push_back(std::move(preview)); }
    void updatePalette(const QXPalette& palette) override { palettes.push_back(palette); }
    void refreshRecentSelection(const std::string& path) override { recentSelections.push_back(path); }
    ns::View* recentIn = nullptr;
    std::vector<std::shared_ptr<const ns::Bytes>> previews;
    std::vector<QXPalette> palettes;
    std::vector<std::string> recentSelections;
};

// The parameter host offering the remote-window interfaces up to `version` (0: none).
// Requests must come inside a host action; replies go out at once with `parent`
// unless `holdReplies` keeps them for the test.
class RemoteHost : public fx::testing::QXDiagnosticManager,
                   public fx::RemoteWindowAPI,
                   public fx::RemoteWindowAPI_v2,
                   public fx::RemoteWindowAPI_v3 {
public:
    explicit RemoteHost(int version) : m_version(version) { QXCreateParameters(this, nullptr); }

    fx::HostAPI* apiForProtocol(std::string_view name) override {
        const int needed = name == RemoteWindowAPI::kProtocolName      ? 1
                           : name == RemoteWindowAPI_v2::kProtocolName ? 2
                           : name == RemoteWindowAPI_v3::kProtocolName ? 3
                                                                       : 0;
        if (needed == 0) return QXDiagnosticManager::apiForProtocol(name);
        if (needed > m_version) return nullptr;
        return this;
    }
    void startAction(const void* initiator) override {
        if (depth == 0) wroteInAction = false;
        ++depth;
        QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        --depth;
        QXDiagnosticManager::endAction(initiator);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID id, const ns::Time& time) override {
        if (depth == 0) ++writesOutside;
        else if (!std::exchange(wroteInAction, true)) ++writeActions;
        return QXDiagnosticManager::setCustomParameterValue(value, id, time);
    }
    void remoteWindowOfSize(fx::Size size, fx::RemoteWindowReply reply) override {
        request("size", size, size, std::move(reply));
    }
    void remoteWindowWithMinimumSize(fx::Size minimum, fx::Size maximum, fx::RemoteWindowReply reply) override {
        request("range", minimum, maximum, std::move(reply));
    }
    void closeRemoteWindow() override {
        ++closes;
        closedInAction = closedInAction && depth > 0;
    }

    std::vector<std::string> requests;
    std::vector<fx::Size> sizes;
    std::vector<fx::RemoteWindowReply> held;
    ns::View* parent = nullptr;
    bool holdReplies = false;
    bool requestedInAction = true;
    bool closedInAction = true;
    int closes = 0;
    int depth = 0;
    int writeActions = 0;  // host actions that wrote a value
    int writesOutside = 0;
    bool wroteInAction = false;

private:
    void request(const char* kind, fx::Size a, fx::Size b, fx::RemoteWindowReply reply) {
        requests.push_back(kind);
        sizes = {a, b};
        requestedInAction = requestedInAction && depth > 0;
        if (holdReplies)
            held.push_back(std::move(reply));
        else
            reply(parent, nullptr);
    }
    int m_version;
};

class AssetBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        library = QXLUTLibrary::create(folder / "library");
        qx::QXSetAssetBrowserFactory([this](QXAssetBrowserRequest request) -> std::shared_ptr<QXAssetBrowser> {
            auto browser = std::make_shared<FakeBrowser>();
            browser->request = std::move(request);
            made.push_back(browser);
            return browser;
        });
    }
    void TearDown() override {
        rows.reset();
        qx::QXSetAssetBrowserFactory({});
        spinUntil([] { return true; });
    }

    void makeRows(fx::APIManager* host) {
        rows = std::make_unique<QXLUTAssetRows>(QXLUTAssetRows::Context{host, library, nullptr, {}, {}, nullptr, {}});
        for (std::string_view key : qx::QXAssetKeys)
            window.contentView()->addSubview(rows->assetRow(std::string(key), "LUT " + std::string(key)));
    }
    ns::Button& browse(const std::string& key) { return *rows->rowViews(key)->browse; }

    qxtest::TemporaryFolder folder{"qx-assetbrowser"};
    ns::Window window{{0, 0, 300, 400}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXLUTLibrary> library;
    std::unique_ptr<QXLUTAssetRows> rows;
    std::vector<std::shared_ptr<FakeBrowser>> made;
};

TEST_F(AssetBrowserTest, TheNewestRemoteWindowInterfaceHoldsTheBrowserElseAPopoverAtTheButton) {
    struct Case {
        int version;
        std::vector<std::string> requests;
        fx::Size first, second;
        bool inParent;
        int remoteCloses;  // after the browser closes
    };
    const Case cases[] = {
        {3, {"range"}, {420, 300}, {1400, 1000}, true, 1},
        {2, {"range"}, {420, 300}, {1400, 1000}, true, 0},
        {1, {"size"}, {760, 520}, {760, 520}, true, 0},
        {0, {}, {}, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        made.clear();
        RemoteHost host(c.version);
        ns::View remote({0, 0, 800, 600});
        host.parent = &remote;
        makeRows(&host);
        browse("look2").performClick();
        ASSERT_EQ(made.size(), 1u);
        const FakeBrowser& b = *made[0];
        EXPECT_EQ(host.requests, c.requests);
        if (!c.requests.empty()) {
            EXPECT_EQ(host.sizes[0], c.first);
            EXPECT_EQ(host.sizes[1], c.second);
        }
        EXPECT_TRUE(host.requestedInAction);
        EXPECT_EQ(b.parent, c.inParent ? &remote : nullptr);
        EXPECT_EQ(b.popoverAt, c.inParent ? nullptr : &browse("look2"));
        EXPECT_EQ(rows->browser(), made[0]);
        made[0]->close();
        EXPECT_EQ(host.closes, c.remoteCloses);
        EXPECT_TRUE(host.closedInAction);
        EXPECT_EQ(host.depth, 0);
        rows.reset();
    }
}

TEST_F(AssetBrowserTest, TheBrowserOpensOnTheSlotsPathAndCommitsItsChoiceToThatSlot) {
    RemoteHost host(0);
    const std::string before = folder / "before.cube", chosen = folder / "chosen.cube";
    for (const std::string& path : {before, chosen})
        std::ofstream(path) << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    QXAssetState assets;
    assets.setPaths(ns::Value(ns::Dictionary{{"look3", ns::Value(before)}}));
    QXWriteAssets(&host, assets, ns::Time::zero());
    makeRows(&host);
    browse("look3").performClick();
    ASSERT_EQ(made.size(), 1u);
    const QXAssetBrowserRequest& request = made[0]->request;
    EXPECT_EQ(request.selectedPath, before);
    EXPECT_EQ(request.library, library);
    EXPECT_EQ(request.palette, QXThemePalette());
    ASSERT_TRUE(request.selection);
    std::optional<bool> succeeded;
    EXPECT_NE(request.selection(chosen, [&](const qx::Error* e) { succeeded = e == nullptr; }), nullptr);
    ASSERT_TRUE(spinUntil([&] { return succeeded.has_value(); }));
    EXPECT_TRUE(*succeeded);
    EXPECT_EQ(QXReadAssets(&host, ns::Time::zero()).path("look3"), chosen);
    EXPECT_EQ(QXReadAssets(&host, ns::Time::zero()).path("look0"), "");

    // Once the rows have gone the browser is closed, and a late choice commits nothing.
    const auto selection = request.selection;
    rows.reset();
    EXPECT_EQ(made[0]->closes, 1);
    std::optional<qx::Error> late;
    selection(before, [&](const qx::Error* e) { late = e ? *e : qx::Error(); });
    ASSERT_TRUE(spinUntil([&] { return late.has_value(); }));
    EXPECT_TRUE(late->is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    EXPECT_EQ(QXReadAssets(&host, ns::Time::zero()).path("look3"), chosen);
}

TEST_F(AssetBrowserTest, ANewBrowseReplacesTheOpenBrowserAndLateRepliesAreDropped) {
    RemoteHost host(3);
    ns::View remote({0, 0, 800, 600});
    host.holdReplies = true;
    makeRows(&host);
    browse("input").performClick();
    browse("look0").performClick();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->closes, 1);
    EXPECT_EQ(made[1]->closes, 0);
    ASSERT_EQ(host.held.size(), 2u);
    host.held[0](&remote, nullptr);
    EXPECT_EQ(made[0]->parent, nullptr);
    EXPECT_EQ(made[0]->popoverAt, nullptr);
    // A reply from another thread is shown on the main thread; a reply without a view
    // falls back to the popover at the row's button.
    std::thread([&] { host.held[1](nullptr, nullptr); }).join();
    ASSERT_TRUE(spinUntil([&] { return made[1]->popoverAt != nullptr; }));
    EXPECT_EQ(made[1]->popoverAt, &browse("look0"));
    EXPECT_TRUE(made[1]->shownOnMainThread);
}

TEST_F(AssetBrowserTest, NothingOpensWithoutARegisteredBrowser) {
    qx::QXSetAssetBrowserFactory({});
    RemoteHost host(3);
    makeRows(&host);
    browse("look1").performClick();
    EXPECT_EQ(rows->browser(), nullptr);
    EXPECT_TRUE(host.requests.empty());
}

TEST_F(AssetBrowserTest, TheInspectorsBrowseButtonOpensTheBrowserForItsSlot) {
    RemoteHost host(0);
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, nullptr);
    inspector->refresh();
    window.setContentView(inspector);
    const auto row = inspector->assetButtons().find("look0");
    ASSERT_NE(row, inspector->assetButtons().end());
    row->second.browse->performClick();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->popoverAt, row->second.browse.get());
    EXPECT_EQ(inspector->assetRows().browser(), made[0]);
}

// Out of its window the inspector takes no LUT: the browser a row opened closes with
// the window, as it does when the inspector goes, rather than let a pick be dropped.
TEST_F(AssetBrowserTest, LeavingItsWindowClosesTheInspectorsBrowser) {
    RemoteHost host(3);
    ns::View remote({0, 0, 800, 600});
    host.parent = &remote;
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, nullptr);
    window.setContentView(inspector);
    inspector->assetButtons().at("look2").browse->performClick();
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(made[0]->visible());
    window.setContentView(std::make_shared<ns::View>(ns::Rect{0, 0, 300, 400}));
    EXPECT_EQ(made[0]->closes, 1);
    EXPECT_FALSE(made[0]->visible());
    EXPECT_EQ(inspector->assetRows().browser(), nullptr);
    EXPECT_EQ(host.closes, 1);  // the host's window too
    EXPECT_EQ(host.depth, 0);
    // Back in a window the button opens a new one.
    window.setContentView(inspector);
    inspector->assetButtons().at("look2").browse->performClick();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made[1]->visible());
    window.setContentView(nullptr);  // while the host lives
    EXPECT_EQ(host.closes, 2);
}

// A workspace look editor hosts the recent-LUT strip below its rows; a choice there
// loads the first look slot in one host action.
TEST_F(AssetBrowserTest, AWorkspaceLookEditorEmbedsTheRecentStripThatLoadsTheFirstLook) {
    RemoteHost host(0);
    const std::string chosen = folder / "recent.cube";
    std::ofstream(chosen) << "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, nullptr, "look");
    inspector->setFrame({0, 0, 424, 235});
    inspector->refresh();
    window.setContentView(inspector);
    inspector->layoutNow();

    const ns::View* recentView = inspector->recentHost();
    ASSERT_NE(recentView, nullptr);
    EXPECT_EQ(recentView->identifier(), "recentLUTs");
    const qx::QXInspectorCard& card = inspector->cards().front();
    EXPECT_EQ(recentView->superview(), card.view.get());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->recentIn, recentView);
    EXPECT_EQ(made[0]->request.selectedPath, "");
    EXPECT_EQ(made[0]->request.library, inspector->assetRows().library());
    EXPECT_EQ(made[0]->request.palette, QXThemePalette());

    // The frames the layout arithmetic gives for the card's shown rows.
    std::vector<const ns::View*> rows;
    for (const auto& view : card.body)
        if (!view->isHidden()) rows.push_back(view.get());
    const ns::Size content = inspector->scroll()->contentSize();
    const qx::QXLookRecentLayout expected = qx::QXLayoutLookWithRecentStrip(
        std::max(content.height - 12, 160.0), std::max(content.width - 24, 280.0), rows.size());
    ASSERT_FALSE(rows.empty());
    for (std::size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k]->frame(), expected.rows[k]) << k;
    EXPECT_EQ(recentView->frame(), expected.recent);
    double bottom = 0;
    for (const ns::View* row : rows) bottom = std::max(bottom, row->frame().origin.y + row->frame().size.height);
    EXPECT_GT(recentView->frame().origin.y, bottom);

    const int before = host.writeActions;
    std::optional<bool> succeeded;
    made[0]->request.selection(chosen, [&](const qx::Error* e) { succeeded = e == nullptr; });
    ASSERT_TRUE(spinUntil([&] { return succeeded.has_value(); }));
    EXPECT_TRUE(*succeeded);
    EXPECT_EQ(host.writeActions - before, 1);
    EXPECT_EQ(host.writesOutside, 0);
    EXPECT_EQ(QXReadAssets(&host, ns::Time::zero()).path("look0"), chosen);
    EXPECT_EQ(QXReadAssets(&host, ns::Time::zero()).path("look1"), "");
}

TEST_F(AssetBrowserTest, WithoutARegisteredBrowserTheRecentHostStaysEmpty) {
    qx::QXSetAssetBrowserFactory({});
    RemoteHost host(0);
    const std::shared_ptr<qx::QXInspector> look = qx::QXInspector::make(&host, nullptr, "look");
    ASSERT_NE(look->recentHost(), nullptr);
    EXPECT_TRUE(look->recentHost()->subviews().empty());
    // Only a workspace look editor has the strip.
    EXPECT_EQ(qx::QXInspector::make(&host, nullptr, "hsl")->recentHost(), nullptr);
    EXPECT_EQ(qx::QXInspector::make(&host, nullptr)->recentHost(), nullptr);
}

// The factory the service registers: the workspace's browser fills the host's window
// and, when the user closes it, the host closes that window in a host action.
TEST_F(AssetBrowserTest, TheWorkspaceBrowserFillsTheHostsWindowAndClosesIt) {
    qx::QXSetAssetBrowserFactory(qx::QXLUTBrowserAssetFactory());
    RemoteHost host(3);
    ns::Window remoteWindow({0, 0, 900, 620}, ns::WindowStyleMaskBorderless);
    host.parent = remoteWindow.contentView();
    makeRows(&host);
    browse("look0").performClick();
    ASSERT_NE(rows->browser(), nullptr);
    EXPECT_FALSE(remoteWindow.contentView()->subviews().empty());
    const ns::Size minimum = QXLUTBrowser::minimumContentSize();
    EXPECT_EQ(host.sizes[0], (fx::Size{minimum.width, minimum.height}));
    rows->browser()->close();
    EXPECT_EQ(host.closes, 1);
    EXPECT_TRUE(host.closedInAction);
    EXPECT_TRUE(remoteWindow.contentView()->subviews().empty());
}

// Frames through the renderer on the software GPU under a manual clock: each render
// comes after the preview interval, so it captures its picture as the preview, and
// the host's primaries decide the colour chain it records.
class AssetBrowserFrames {
public:
    AssetBrowserFrames() {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        QXDefaultUniforms(&m_uniforms);
    }
    // A flat frame of the grey level; the renderer's notices are delivered on return.
    void render(float grey, std::int64_t primaries) {
        m_clock->advance(1);
        qx::Error error;
        const QXDeviceEntryRef entry = renderer.device(0, &error);
        ASSERT_TRUE(entry) << error.localizedDescription;
        const auto source = fx::testing::QXDiagnosticTile::create(entry->device, 64, 48);
        const auto destination = fx::testing::QXDiagnosticTile::create(entry->device, 64, 48);
        ASSERT_TRUE(source && destination);
        std::vector<std::uint16_t> texels(64 * 48 * 4, mtl::halfFromFloat(grey));
        for (std::size_t i = 3; i < texels.size(); i += 4) texels[i] = mtl::halfFromFloat(1);
        source->texture->replaceRegion(mtl::Region::make2D(0, 0, 64, 48), 0, texels.data(), 64 * 8);
        ASSERT_TRUE(renderer.renderSource(*source, *destination, m_uniforms, ns::Value(ns::Dictionary{}),
                                          ns::Value::data(ns::Bytes()),
                                          QXToolRenderSnapshot(QXInitialToolDocument(), ns::Time::zero()),
                                          ns::Value(ns::Dictionary{}), primaries, &error))
            << error.localizedDescription;
        ns::RunLoop::main().runUntil(ns::uptime());
    }

    QXRenderer renderer;

private:
    std::shared_ptr<ns::ManualClock> m_clock = std::make_shared<ns::ManualClock>();
    ns::ClockOverride m_override{m_clock};
    QXUniforms m_uniforms{};
};

// A workspace look editor holds two browsers: its recent strip and the one a LUT row
// opened. A theme switch gives both the new palette.
TEST_F(AssetBrowserTest, AThemeSwitchGivesBothBrowsersTheNewPalette) {
    const qxtest::ScopedTheme light(QXThemeLightIndex);
    RemoteHost host(0);
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, nullptr, "look");
    window.setContentView(inspector);
    inspector->assetButtons().at("look1").browse->performClick();
    ASSERT_EQ(made.size(), 2u);
    ASSERT_NE(made[0]->recentIn, nullptr);
    ASSERT_NE(made[1]->popoverAt, nullptr);
    const QXPalette before = QXThemePalette();
    for (const auto& browser : made) browser->palettes.clear();

    const qxtest::ScopedTheme dark(QXThemeDarkIndex);
    ASSERT_NE(QXThemePalette(), before);
    for (const auto& browser : made) {
        ASSERT_EQ(browser->palettes.size(), 1u);
        EXPECT_EQ(browser->palettes.back(), QXThemePalette());
    }
}

// A render that captures a new preview redraws the thumbnails of every shown browser
// from the renderer's LUT preview; a closed browser is left alone.
TEST_F(AssetBrowserTest, ARenderThatChangesThePreviewRedrawsTheShownBrowsersThumbnails) {
    AssetBrowserFrames frames;
    RemoteHost host(0);
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, &frames.renderer, "look");
    window.setContentView(inspector);
    inspector->assetButtons().at("look2").browse->performClick();
    ASSERT_EQ(made.size(), 2u);

    frames.render(0.25f, 1);
    const QXPreviewData first = frames.renderer.lookLUTPreview();
    ASSERT_NE(first, nullptr);
    for (const auto& browser : made) {
        ASSERT_EQ(browser->previews.size(), 1u);
        EXPECT_EQ(browser->previews.back(), first);
    }

    made[1]->close();
    frames.render(0.5f, 1);
    const QXPreviewData second = frames.renderer.lookLUTPreview();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(*second, *first);
    ASSERT_EQ(made[0]->previews.size(), 2u);
    EXPECT_EQ(made[0]->previews.back(), second);
    EXPECT_EQ(made[1]->previews.size(), 1u);
}

// Every refresh tells the recent strip which LUT the first look slot now holds.
TEST_F(AssetBrowserTest, EveryRefreshShowsTheRecentStripTheFirstLooksLUT) {
    RemoteHost host(0);
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, nullptr, "look");
    ASSERT_EQ(made.size(), 1u);
    ASSERT_FALSE(made[0]->recentSelections.empty());
    EXPECT_EQ(made[0]->recentSelections.back(), "");
    for (const std::string& path : {std::string(folder / "a.cube"), std::string()}) {
        QXAssetState assets;
        assets.setPaths(ns::Value(ns::Dictionary{{"look0", ns::Value(path)}, {"look1", ns::Value(folder / "b.cube")}}));
        ASSERT_TRUE(QXWriteAssets(&host, assets, ns::Time::zero()));
        const std::size_t calls = made[0]->recentSelections.size();
        inspector->refresh();
        ASSERT_EQ(made[0]->recentSelections.size(), calls + 1);
        EXPECT_EQ(made[0]->recentSelections.back(), path);
    }
}

// The colour-management panel shows the colour chain of the latest render: a render
// for other host primaries changes it without any parameter change.
TEST_F(AssetBrowserTest, ARenderThatChangesTheColourContextUpdatesThePanelsChain) {
    AssetBrowserFrames frames;
    RemoteHost host(0);
    ns::Dictionary camera = QXManagedColorDefaults().mutableDictionary();
    camera["mode"] = ns::Value(2);
    QXAssetState assets;
    assets.setColorManagement(ns::Value(std::move(camera)));
    ASSERT_TRUE(QXWriteAssets(&host, assets, ns::Time::zero()));
    const std::shared_ptr<qx::QXInspector> inspector = qx::QXInspector::make(&host, &frames.renderer);
    window.setContentView(inspector);
    ASSERT_NE(inspector->managedPanel(), nullptr);
    const ns::TextField& label = inspector->managedPanel()->contextLabel();
    const std::string none = label.stringValue();

    std::vector<std::string> chains;
    for (const std::int64_t primaries : {1, 0}) {
        frames.render(0.25f + 0.25f * static_cast<float>(primaries), primaries);
        const ns::Value context = frames.renderer.colorContext();
        ASSERT_TRUE(context["destination"].isString());
        EXPECT_EQ(label.stringValue(),
                  context["source"].string() + " → ACEScct → " + context["destination"].string());
        chains.push_back(label.stringValue());
    }
    EXPECT_NE(chains[0], none);
    EXPECT_NE(chains[0], chains[1]);
}

}  // namespace
