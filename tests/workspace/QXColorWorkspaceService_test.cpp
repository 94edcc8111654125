// SPDX-License-Identifier: Apache-2.0
// The service's workspace window follows the inspector it was made for: it opens only
// from an inspector in a window and with a renderer, closes when the inspector leaves
// its window (the inspector's LUT loads are cancelled with it) and when the inspector
// goes; a tracking request only brings it up; opening it closes the inspector's LUT
// browser first. Counted on the fake remote-window host.
#include "workspace/QXColorWorkspaceService.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QXTestSupport.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSScriptedPresenters.h"
#include "appkit/testing/NSEventBuilders.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSValuePath.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "inspector/QXAssetBrowser.h"
#include "inspector/QXInspector.h"
#include "renderer/QXRenderer.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXLUTBrowserAsset.h"

#include "WorkspaceTestSupport.h"

namespace workspace_service_test {

class ServiceHost : public fx::testing::QXWorkspaceDiagnosticHost {
public:
    ServiceHost() { QXCreateParameters(this, nullptr); }
};

class QXColorWorkspaceServiceLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        host.parent = remote.contentView();
        view = QXWorkspaceInspectorViewFactory(qx::QXInspectorViewFactory())(&host, &renderer);
        inspector = dynamic_cast<qx::QXInspector*>(view.get());
        ASSERT_NE(inspector, nullptr);
        workspace = QXWorkspaceForManager(&host);
        ASSERT_NE(workspace, nullptr);
    }
    void TearDown() override {
        qx::QXSetAssetBrowserFactory({});
        qxtest::drainMain();
    }

    void request(const std::string& page) {
        ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceRequested, static_cast<fx::APIManager*>(&host),
                                                     ns::Value(ns::Dictionary{{"page", ns::Value(page)}}));
    }

    // Outlives the windows made on it: a workspace turns its scopes off as it closes.
    QXRenderer renderer;
    ServiceHost host;
    ns::Window remote{{0, 0, 1120, 360}, ns::WindowStyleMaskBorderless};
    ns::Window editorWindow{{0, 0, 360, 600}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<ns::View> view;
    qx::QXInspector* inspector = nullptr;
    std::shared_ptr<QXColorWorkspace> workspace;
};

TEST_F(QXColorWorkspaceServiceLifetime, LeavingItsWindowClosesTheWorkspaceAndCancelsTheInspectorsLUTLoads) {
    editorWindow.setContentView(view);
    inspector->workspaceButton()->performClick();
    ASSERT_TRUE(workspace->visible());
    EXPECT_EQ(host.requests, 1u);

    qxtest::TemporaryFolder folder("qx-workspace-service");
    const std::string cube = folder / "late.cube";
    qxtest::writeFile(cube, qxtest::identityCube());
    const std::shared_ptr<ns::Progress> load = inspector->assetRows().setAssetPath(cube, "look1");
    ASSERT_NE(load, nullptr);
    ASSERT_TRUE(inspector->assetRows().loading("look1"));

    editorWindow.setContentView(std::make_shared<ns::View>(ns::Rect{0, 0, 360, 600}));
    EXPECT_FALSE(workspace->visible());
    EXPECT_EQ(host.closes, 1u);
    EXPECT_EQ(workspace->root()->superview(), nullptr);
    EXPECT_TRUE(load->isCancelled());
    EXPECT_FALSE(inspector->assetRows().loading("look1"));
    qxtest::drainMain();
    EXPECT_EQ(QXReadAssets(&host, ns::Time::zero()).path("look1"), "");

    // Back in a window, the button opens it again.
    editorWindow.setContentView(view);
    inspector->workspaceButton()->performClick();
    EXPECT_TRUE(workspace->visible());
    EXPECT_EQ(host.requests, 2u);
}

// The window closes as the inspector goes with its own window, once, and the service
// forgets it.
TEST_F(QXColorWorkspaceServiceLifetime, TheWorkspaceClosesWhenItsInspectorGoes) {
    {
        ns::Window panel{{0, 0, 360, 600}, ns::WindowStyleMaskBorderless};
        panel.setContentView(view);
        inspector->workspaceButton()->performClick();
        ASSERT_TRUE(workspace->visible());
    }
    inspector = nullptr;
    view.reset();
    EXPECT_FALSE(workspace->visible());
    EXPECT_EQ(host.closes, 1u);
    EXPECT_EQ(workspace->root()->superview(), nullptr);
    EXPECT_EQ(QXWorkspaceForManager(&host), nullptr);
    EXPECT_EQ(host.closes, 1u);
}

// An inspector in no window (its panel closed) or without a renderer opens nothing,
// from its button or from a request, the tracking pass's included.
TEST_F(QXColorWorkspaceServiceLifetime, NoWindowOpensFromAnInspectorOutOfItsWindowOrWithoutARenderer) {
    for (const std::string page : {"tracking", "tools", "masks"}) {
        SCOPED_TRACE(page);
        request(page);
    }
    inspector->workspaceButton()->performClick();
    EXPECT_FALSE(workspace->visible());
    EXPECT_EQ(host.requests, 0u);
    EXPECT_EQ(workspace->root()->superview(), nullptr);

    // In a window, but made without a renderer.
    ServiceHost bare;
    bare.parent = remote.contentView();
    const std::shared_ptr<ns::View> unrendered = QXWorkspaceInspectorViewFactory(qx::QXInspectorViewFactory())(&bare, nullptr);
    editorWindow.setContentView(unrendered);
    ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceRequested, static_cast<fx::APIManager*>(&bare),
                                                 ns::Value(ns::Dictionary{{"page", ns::Value("tracking")}}));
    dynamic_cast<qx::QXInspector&>(*unrendered).workspaceButton()->performClick();
    EXPECT_FALSE(QXWorkspaceForManager(&bare)->visible());
    EXPECT_EQ(bare.requests, 0u);
    editorWindow.setContentView(nullptr);
}

TEST_F(QXColorWorkspaceServiceLifetime, ATrackingRequestBringsUpTheWindowWithoutTurningItsPage) {
    editorWindow.setContentView(view);
    request("tracking");
    EXPECT_TRUE(workspace->visible());
    EXPECT_EQ(host.requests, 1u);
    // The LUT page (the first request adds the look layer it shows).
    request("lut");
    if (workspace->editorMode() != 2) request("lut");
    ASSERT_EQ(workspace->editorMode(), 2);
    request("tracking");
    EXPECT_EQ(workspace->editorMode(), 2);
    EXPECT_TRUE(workspace->visible());
    EXPECT_EQ(host.requests, 1u);
    EXPECT_EQ(host.closes, 0u);
}

// The inspector's window edits the clip in hand and says so. Its button brings the
// window up on the node last selected there, which turns a shown window to that
// node's tool page; a viewer's request turns the page it names.
TEST_F(QXColorWorkspaceServiceLifetime, TheButtonTurnsAShownWindowToTheRememberedNodesToolPage) {
    EXPECT_EQ(workspace->title(), "Quilo调色 · 当前片段");
    EXPECT_EQ(workspace->heading()->stringValue(), "Quilo调色 · 当前片段 · 辅助工作区");
    editorWindow.setContentView(view);
    editorWindow.layoutIfNeeded();
    QXThemeButton& button = *inspector->workspaceButton();
    const auto press = [&] {
        const ns::Rect b = button.bounds();
        ns::testing::click(button, {b.midX(), b.midY()});
    };
    press();
    ASSERT_TRUE(workspace->visible());
    request("lut");
    if (workspace->editorMode() != 2) request("lut");
    ASSERT_EQ(workspace->editorMode(), 2);
    const std::string look = workspace->selectedNode();
    ASSERT_EQ(inspector->workspaceSelectedNode(), look);
    press();
    EXPECT_EQ(workspace->editorMode(), 0);
    EXPECT_EQ(workspace->selectedNode(), look);
    EXPECT_EQ(workspace->editorNode(), look);
    EXPECT_EQ(host.requests, 1u);
    // A request without a page names the tools page.
    request("lut");
    ASSERT_EQ(workspace->editorMode(), 2);
    ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceRequested, static_cast<fx::APIManager*>(&host),
                                                 ns::Value(ns::Dictionary{}));
    EXPECT_EQ(workspace->editorMode(), 0);
    request("masks");
    EXPECT_EQ(workspace->editorMode(), 1);
    press();
    EXPECT_EQ(workspace->editorMode(), 0);
    EXPECT_EQ(host.requests, 1u);
}

// The inspector keeps the node last announced for the window: by the window's own
// list or by a card of the inspector, never an empty one. Its button re-announces it
// before the window is asked for, so a window closed meanwhile opens on it; with
// nothing announced yet, and on the tracking pass's request, nothing is posted.
TEST_F(QXColorWorkspaceServiceLifetime, TheWindowOpensOnTheNodeLastSelectedForIt) {
    std::vector<std::pair<std::string, std::uint64_t>> reposts;  // node, window requests by then
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver counting(
        center, center.addObserver(QXWorkspaceToolSelection, static_cast<fx::APIManager*>(&host),
                                   [&](const ns::Notification& n) {
                                       if (n.userInfo["source"] == ns::Value("inspector"))
                                           reposts.emplace_back(n.userInfo["node"].string(), host.requests);
                                   }));
    const auto cardHeader = [&](const std::string& key) -> ns::Button& { return *inspector->cardForKey(key)->header; };
    editorWindow.setContentView(view);
    EXPECT_EQ(inspector->workspaceSelectedNode(), "");
    inspector->workspaceButton()->performClick();
    ASSERT_TRUE(workspace->visible());
    EXPECT_TRUE(reposts.empty());

    // The window's own selection: the row it opened on, then a row the user picks.
    ASSERT_FALSE(workspace->selectedNode().empty());
    EXPECT_EQ(inspector->workspaceSelectedNode(), workspace->selectedNode());
    std::int64_t hsl = -1;
    for (std::size_t i = 0; i < workspace->layerRows().size(); ++i)
        if (workspace->layerRows()[i].node == "base:hsl") hsl = static_cast<std::int64_t>(i);
    ASSERT_GE(hsl, 0);
    workspace->layerTable()->selectRowIndexes({hsl}, false);
    EXPECT_EQ(inspector->workspaceSelectedNode(), "base:hsl");
    // A card click announces its node to the window (the inspector posts it).
    cardHeader("spider").performClick();
    EXPECT_EQ(inspector->workspaceSelectedNode(), "base:spider");
    // No node, or an empty one, is no selection.
    center.post(QXWorkspaceToolSelection, static_cast<fx::APIManager*>(&host),
                ns::Value(ns::Dictionary{{"node", ns::Value("")}, {"source", ns::Value("inspector")}}));
    center.post(QXWorkspaceToolSelection, static_cast<fx::APIManager*>(&host), ns::Value(ns::Dictionary{}));
    EXPECT_EQ(inspector->workspaceSelectedNode(), "base:spider");

    // Closed, then another card: the button opens the window on that card's node,
    // announced before the window is asked for.
    workspace->close();
    reposts.clear();
    cardHeader("hsl").performClick();
    EXPECT_EQ(inspector->workspaceSelectedNode(), "base:hsl");
    reposts.clear();
    inspector->workspaceButton()->performClick();
    ASSERT_TRUE(workspace->visible());
    EXPECT_EQ(reposts, (std::vector<std::pair<std::string, std::uint64_t>>{{"base:hsl", 1u}}));
    EXPECT_EQ(host.requests, 2u);
    EXPECT_EQ(workspace->selectedNode(), "base:hsl");
    EXPECT_EQ(workspace->editorNode(), "base:hsl");
    EXPECT_EQ(workspace->editorMode(), 0);
    // The tracking pass only brings the window up: it announces nothing.
    workspace->close();
    reposts.clear();
    request("tracking");
    EXPECT_TRUE(workspace->visible());
    EXPECT_TRUE(reposts.empty());
}

// The viewer's face import as the bridge makes it: a shared rectangle added in one
// host action, selected on the canvas inside it, the change noticed, and the window's
// "masks" page asked for on a later turn of the main queue. Answers the mask's id.
std::string importFaceAsTheViewerDoes(ServiceHost& host) {
    host.startAction(&host);
    ns::Value document = QXMutablePlist(QXReadTools(&host, host.currentTime()).document());
    const ns::Value mask = QXAddSharedMask(document, QXMaskKindRectangle);
    EXPECT_FALSE(mask.isNil());
    EXPECT_TRUE(QXWriteTools(&host, document, host.currentTime()));
    const std::string id = mask["id"].string();
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    auto* manager = static_cast<fx::APIManager*>(&host);
    center.post(QXToolCanvasSelection, manager,
                ns::Value(ns::Dictionary{{"node", ns::Value("shared")},
                                         {"mask", ns::Value(id)},
                                         {"document", QXReadTools(&host, host.currentTime()).document()}}));
    host.endAction(&host);
    center.post(QXModelChanged, manager);
    ns::mainQueue().async([manager] {
        ns::NotificationCenter::defaultCenter().post(QXColorWorkspaceRequested, manager,
                                                     ns::Value(ns::Dictionary{{"page", ns::Value("masks")}}));
    });
    qxtest::drainMain();
    return id;
}

std::int64_t rowOf(const QXColorWorkspace& workspace, const std::string& node, const std::string& mask = {}) {
    for (std::size_t i = 0; i < workspace.layerRows().size(); ++i)
        if (workspace.layerRows()[i].node == node && workspace.layerRows()[i].mask == mask)
            return static_cast<std::int64_t>(i);
    return -1;
}

// After a face import the masks page shows the new face's mask with its editor, though
// the inspector remembers an older node: the window's own selection of a row of shared
// masks is the newer one and is not turned back to that node. So with the window shown
// when the faces come, and with it closed (it opens on them).
TEST_F(QXColorWorkspaceServiceLifetime, AFaceImportEndsOnItsMaskWithItsEditor) {
    editorWindow.setContentView(view);
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "closed");
        inspector->workspaceButton()->performClick();
        ASSERT_TRUE(workspace->visible());
        const std::int64_t hsl = rowOf(*workspace, "base:hsl");
        ASSERT_GE(hsl, 0);
        workspace->layerTable()->selectRowIndexes({hsl}, false);
        ASSERT_EQ(inspector->workspaceSelectedNode(), "base:hsl");
        if (!shown) workspace->close();
        const std::uint64_t requests = host.requests;

        const std::string face = importFaceAsTheViewerDoes(host);
        EXPECT_TRUE(workspace->visible());
        EXPECT_EQ(host.requests, requests + (shown ? 0 : 1));
        EXPECT_EQ(workspace->selectedNode(), "shared");
        EXPECT_EQ(workspace->selectedMask(), face);
        EXPECT_EQ(workspace->editorMode(), 1);
        EXPECT_EQ(workspace->maskNode(), "shared");
        ASSERT_NE(workspace->maskEditor(), nullptr);
        EXPECT_FALSE(workspace->maskPane()->isHidden());
        EXPECT_EQ(workspace->selectionTitle()->stringValue(), "蒙版 · 编辑与跟踪");
        EXPECT_EQ(workspace->layerTable()->selectedRow(), rowOf(*workspace, "shared", face));
    }
}

// Reopened after the user picked a row of shared masks (an unassigned mask, a stamp),
// the window shows that row again; a card clicked since still turns it to the card's
// tool, and so does a request for the tools page to the tool remembered.
TEST_F(QXColorWorkspaceServiceLifetime, ReopeningShowsTheRowOfSharedMasksLastSelected) {
    ns::Value document = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
    const std::string unassigned = QXAddSharedMask(document, QXMaskKindEllipse)["id"].string();
    const ns::Value stamp = QXAddSharedMask(document, QXMaskKindEllipse);
    ns::Array masks = document["sharedMasks"].mutableArray();
    for (ns::Value& m : masks)
        if (m["id"] == stamp["id"])
            m = ns::replacingValue(m, {"stampSource"}, ns::Value(ns::Array{0.2, 0.2, 0.1, 0.1}));
    document = ns::replacingValue(document, {"sharedMasks"}, ns::Value(std::move(masks)));
    host.startAction(&host);
    ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
    host.endAction(&host);
    editorWindow.setContentView(view);

    for (const std::string& mask : {unassigned, stamp["id"].string()}) {
        SCOPED_TRACE(mask);
        inspector->workspaceButton()->performClick();
        ASSERT_TRUE(workspace->visible());
        // An older node remembered first, then the row picked in the window.
        workspace->layerTable()->selectRowIndexes({rowOf(*workspace, "base:hsl")}, false);
        ASSERT_EQ(inspector->workspaceSelectedNode(), "base:hsl");
        const std::int64_t row = rowOf(*workspace, "shared", mask);
        ASSERT_GE(row, 0);
        workspace->layerTable()->selectRowIndexes({row}, false);
        ASSERT_EQ(workspace->editorMode(), 1);
        workspace->close();

        inspector->workspaceButton()->performClick();
        ASSERT_TRUE(workspace->visible());
        EXPECT_EQ(workspace->selectedNode(), "shared");
        EXPECT_EQ(workspace->selectedMask(), mask);
        EXPECT_EQ(workspace->layerTable()->selectedRow(), row);
        EXPECT_EQ(workspace->editorMode(), 1);
        ASSERT_NE(workspace->maskEditor(), nullptr);
        EXPECT_EQ(workspace->maskNode(), "shared");
        // The scopes keep it; the tools page, which a shared row has none of, turns to the
        // node remembered.
        request("scopes");
        EXPECT_EQ(workspace->selectedMask(), mask);
        EXPECT_EQ(workspace->editorMode(), 1);
        request("tools");
        EXPECT_EQ(workspace->selectedNode(), "base:hsl");
        EXPECT_EQ(workspace->selectedMask(), std::nullopt);
        EXPECT_EQ(workspace->editorMode(), 0);
        workspace->close();
    }
    inspector->cardForKey("spider")->header->performClick();
    inspector->workspaceButton()->performClick();
    EXPECT_EQ(workspace->selectedNode(), "base:spider");
    EXPECT_EQ(workspace->selectedMask(), std::nullopt);
    EXPECT_EQ(workspace->editorNode(), "base:spider");
    EXPECT_EQ(workspace->editorMode(), 0);
}

// A row is picked as the user does: a click on it in the window's list.
void clickRow(QXColorWorkspace& workspace, std::int64_t row) {
    ns::TableView& table = *workspace.layerTable();
    const ns::Rect r = table.rectOfRow(row);
    ns::testing::click(table, {r.minX() + 28, r.midY()});
}

// The document with an unassigned shared mask, a stamp and a mask of the base curve
// tool; answers their ids.
struct PickedMasks {
    std::string unassigned, stamp, curve;
};
PickedMasks writeMasks(ServiceHost& host) {
    ns::Value document = QXMutablePlist(QXReadTools(&host, ns::Time::zero()).document());
    PickedMasks ids;
    ids.unassigned = QXAddSharedMask(document, QXMaskKindEllipse)["id"].string();
    ids.stamp = QXAddSharedMask(document, QXMaskKindEllipse)["id"].string();
    ns::Array masks = document["sharedMasks"].mutableArray();
    for (ns::Value& m : masks)
        if (m["id"] == ns::Value(ids.stamp))
            m = ns::replacingValue(m, {"stampSource"}, ns::Value(ns::Array{0.2, 0.2, 0.1, 0.1}));
    document = ns::replacingValue(document, {"sharedMasks"}, ns::Value(std::move(masks)));
    const ns::Value curve = QXNewMask(QXMaskKindRectangle);
    ids.curve = curve["id"].string();
    document = ns::replacingValue(document, {"baseMasks"},
                                  ns::Value(ns::Dictionary{{"curve", ns::Value(ns::Array{curve})}}));
    host.startAction(&host);
    EXPECT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
    host.endAction(&host);
    return ids;
}

// A row of shared masks counts only while the document still holds its mask. The user
// picks HSL 混色, then a shared mask or a stamp, and closes the window; the mask goes
// (the host's undo of its creation, 全部重置, a preset saved without it). The button,
// the masks and scopes pages and the tracking pass then open the window on HSL 混色,
// which the inspector keeps remembering, not on the first row. No parameter is read
// outside a host action, though the fake host would answer such a read all the same.
TEST_F(QXColorWorkspaceServiceLifetime, AGoneSharedMasksRowGivesWayToTheRememberedTool) {
    qxtest::TemporaryFolder folder{"qx-workspace-service"};
    ns::testing::ScriptedPanelPresenter panels;
    editorWindow.setContentView(view);
    inspector->layoutNow();
    const auto press = [](ns::Button& button) {
        ns::testing::click(button, {button.bounds().midX(), button.bounds().midY()});
    };
    // Saved before any mask exists.
    const std::string preset = folder / "plain.json";
    panels.choose({preset});
    press(*inspector->saveButton());
    const std::map<fx::ParameterID, ns::Value> unmasked = host.custom;

    struct Way {
        const char* what;
        std::function<void()> take;
    };
    const Way ways[] = {
        {"its creation undone", [&] { host.custom[QXToolsParameterID] = unmasked.at(QXToolsParameterID); }},
        {"全部重置", [&] { press(*inspector->resetAllButton()); }},
        {"a preset without it",
         [&] {
             panels.choose({preset});
             press(*inspector->loadButton());
         }},
    };
    const std::function<void()> opens[] = {
        [&] { press(*inspector->workspaceButton()); },
        [&] { request("masks"); },
        [&] { request("scopes"); },
        [&] { request("tracking"); },
    };
    const char* openNames[] = {"the button", "masks", "scopes", "tracking"};
    // The test's own look at the document, read as the views read it: in a host action.
    const auto held = [&](const std::string& mask) {
        host.startAction(&host);
        const ns::Value document = QXReadTools(&host, host.currentTime()).document();
        host.endAction(&host);
        return QXSharedMaskWithID(document, mask).isDictionary();
    };
    for (const bool stamp : {false, true}) {
        for (const Way& way : ways) {
            for (std::size_t o = 0; o < std::size(opens); ++o) {
                SCOPED_TRACE(testing::Message() << (stamp ? "a stamp, " : "a shared mask, ") << way.what << ", "
                                                << openNames[o]);
                const PickedMasks ids = writeMasks(host);
                host.readsOutsideAction = 0;
                press(*inspector->workspaceButton());
                ASSERT_TRUE(workspace->visible());
                clickRow(*workspace, rowOf(*workspace, "base:hsl"));
                ASSERT_EQ(inspector->workspaceSelectedNode(), "base:hsl");
                const std::string mask = stamp ? ids.stamp : ids.unassigned;
                clickRow(*workspace, rowOf(*workspace, "shared", mask));
                ASSERT_EQ(workspace->selectedMask(), mask);
                workspace->closeButton()->performClick();
                ASSERT_FALSE(workspace->visible());

                way.take();
                qxtest::drainMain();
                ASSERT_FALSE(held(mask));
                opens[o]();
                ASSERT_TRUE(workspace->visible());
                EXPECT_EQ(workspace->selectedNode(), "base:hsl");
                EXPECT_EQ(workspace->selectedMask(), std::nullopt);
                EXPECT_EQ(workspace->editorNode(), "base:hsl");
                EXPECT_EQ(inspector->workspaceSelectedNode(), "base:hsl");
                // Each view, the check of the row among them, reads the host's
                // parameters inside a host action of its own.
                EXPECT_EQ(host.readsOutsideAction, 0u);
                workspace->close();
            }
        }
    }
}

// The remembered tool, not a row of shared masks, gets a mask asked for by kind: the
// new mask applies to HSL 混色. And a closed window keeps only a shared mask picked on
// the canvas: a mask of the curve tool picked there while it is closed is not where
// the tracking pass brings it up, neither in a new effect whose inspector remembers no
// tool (the window opens on its first row) nor once HSL 混色 is remembered.
TEST_F(QXColorWorkspaceServiceLifetime, ANewMaskGoesToTheRememberedToolAndAClosedWindowKeepsOnlySharedPicks) {
    editorWindow.setContentView(view);
    inspector->layoutNow();
    const PickedMasks ids = writeMasks(host);
    const auto curveMaskPickedWhileClosed = [&] {
        ns::NotificationCenter::defaultCenter().post(
            QXToolCanvasSelection, static_cast<fx::APIManager*>(&host),
            ns::Value(ns::Dictionary{{"node", ns::Value("base:curve")},
                                     {"mask", ns::Value(ids.curve)},
                                     {"document", QXReadTools(&host, ns::Time::zero()).document()}}));
        request("tracking");
        ASSERT_TRUE(workspace->visible());
        EXPECT_EQ(workspace->selectedMask(), std::nullopt);
    };
    ASSERT_EQ(inspector->workspaceSelectedNode(), "");
    curveMaskPickedWhileClosed();
    EXPECT_EQ(workspace->layerTable()->selectedRow(), 0);
    EXPECT_EQ(workspace->selectedNode(), workspace->layerRows().front().node);
    workspace->close();

    inspector->workspaceButton()->performClick();
    ASSERT_TRUE(workspace->visible());
    clickRow(*workspace, rowOf(*workspace, "base:hsl"));
    clickRow(*workspace, rowOf(*workspace, "shared", ids.unassigned));
    ASSERT_EQ(workspace->selectedMask(), ids.unassigned);
    workspace->close();

    host.undoStarts = host.undoEnds = 0;
    ns::NotificationCenter::defaultCenter().post(
        QXColorWorkspaceRequested, static_cast<fx::APIManager*>(&host),
        ns::Value(ns::Dictionary{{"page", ns::Value("masks")}, {"maskKind", ns::Value(QXMaskKindEllipse)}}));
    ASSERT_TRUE(workspace->visible());
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    ASSERT_TRUE(workspace->selectedMask());
    const std::string made = *workspace->selectedMask();
    EXPECT_NE(made, ids.unassigned);
    EXPECT_EQ(QXToolIDsForSharedMask(QXReadTools(&host, ns::Time::zero()).document(), made),
              std::vector<std::string>{"base:hsl"});
    EXPECT_EQ(workspace->selectedNode(), "base:hsl");
    EXPECT_EQ(inspector->workspaceSelectedNode(), "base:hsl");

    clickRow(*workspace, rowOf(*workspace, "base:hsl"));
    ASSERT_EQ(workspace->selectedMask(), std::nullopt);
    workspace->close();
    curveMaskPickedWhileClosed();
    EXPECT_EQ(workspace->selectedNode(), "base:hsl");
    EXPECT_EQ(workspace->editorNode(), "base:hsl");
}

// One LUT chooser on screen: the button and a tracking request alike close the
// browser the inspector's LUT row opened before the workspace comes up.
TEST_F(QXColorWorkspaceServiceLifetime, OpeningTheWorkspaceClosesTheInspectorsLUTBrowserFirst) {
    qx::QXSetAssetBrowserFactory(qx::QXLUTBrowserAssetFactory());
    editorWindow.setContentView(view);
    for (const std::string page : {"tools", "tracking"}) {
        SCOPED_TRACE(page);
        inspector->assetButtons().at("look0").browse->performClick();
        const std::shared_ptr<qx::QXAssetBrowser> browser = inspector->assetRows().browser();
        ASSERT_NE(browser, nullptr);
        ASSERT_TRUE(browser->visible());
        ASSERT_FALSE(workspace->visible());
        if (page == "tools") inspector->workspaceButton()->performClick();
        else request(page);
        EXPECT_EQ(inspector->assetRows().browser(), nullptr);
        EXPECT_FALSE(browser->visible());
        EXPECT_TRUE(workspace->visible());
    }
}

}  // namespace workspace_service_test
