// SPDX-License-Identifier: Apache-2.0
// The workspace window on the fake remote-window host: the request and its reply
// (interface versions, sessions, closing once), the layer list and its table, and the
// edits, each counted as host actions and named undo groups on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"
#include "foundation/NSUserDefaults.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameters.h"
#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "inspector/QXInspector.h"
#include "inspector/QXTheme.h"
#include "renderer/QXRenderer.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXColorWorkspaceService.h"

#include "WorkspaceTestSupport.h"

namespace {

// The remote-window host with the effect's parameters, counting the outermost actions
// that wrote something, undo groups by name, writes of the tool document and writes
// outside any action. (Refreshes read inside actions of their own, which write
// nothing and are not counted.)
class Host : public fx::testing::QXWorkspaceDiagnosticHost {
public:
    Host() { QXCreateParameters(this, nullptr); }
    void startAction(const void* initiator) override {
        if (actionDepth == 0) wrote = false;
        QXWorkspaceDiagnosticHost::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        QXWorkspaceDiagnosticHost::endAction(initiator);
        if (actionDepth == 0 && wrote) ++actions;
    }
    bool startUndoGroup(const std::string& name) override {
        undoNames.push_back(name);
        return QXWorkspaceDiagnosticHost::startUndoGroup(name);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const ns::Time& time) override {
        if (actionDepth <= 0) ++outside;
        wrote = true;
        if (pid == kToolsParameterID) ++toolWrites;
        return QXWorkspaceDiagnosticHost::setCustomParameterValue(value, pid, time);
    }
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        if (actionDepth <= 0) ++outside;
        wrote = true;
        ++floatWrites;
        return QXWorkspaceDiagnosticHost::setFloatValue(value, pid, time);
    }
    void resetCounts() {
        actions = toolWrites = floatWrites = outside = 0;
        undoNames.clear();
        undoStarts = undoEnds = 0;
    }
    double value(std::string_view key) { return values[QXDescriptorForKey(key)->pid]; }
    void set(std::string_view key, double v) { values[QXDescriptorForKey(key)->pid] = v; }
    ns::Value document() { return QXReadTools(this, ns::Time::zero()).document(); }
    void store(const ns::Value& document) {
        startAction(this);
        ASSERT_TRUE(QXWriteTools(this, document, ns::Time::zero()));
        endAction(this);
    }

    int actions = 0;
    int toolWrites = 0;
    int floatWrites = 0;
    int outside = 0;
    bool wrote = false;
    std::vector<std::string> undoNames;
};

// A host that has only the first remote-window interface.
class FixedSizeHost : public fx::testing::QXDiagnosticManager, public fx::RemoteWindowAPI {
public:
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        if (name == fx::RemoteWindowAPI::kProtocolName) return static_cast<fx::RemoteWindowAPI*>(this);
        return QXDiagnosticManager::apiForProtocol(name);
    }
    void remoteWindowOfSize(fx::Size size, fx::RemoteWindowReply reply) override {
        ++requests;
        requested = size;
        reply(parent, nullptr);
    }
    ns::View* parent = nullptr;
    int requests = 0;
    fx::Size requested;
};

// A host without any remote-window interface.
class PlainHost : public fx::testing::QXDiagnosticManager {};

struct WorkspaceFixture {
    Host host;
    ns::Window window{{0, 0, 840, 300}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXColorWorkspace> workspace;
    std::vector<std::string> errors;
    std::vector<ns::Value> canvas;
    std::vector<ns::ScopedObserver> observers;

    explicit WorkspaceFixture(ns::Size size = {840, 300}) {
        window.setContentSize(size);
        window.setContentView(std::make_shared<ns::View>(ns::Rect{{0, 0}, size}));
        host.parent = window.contentView();
        workspace = QXColorWorkspace::create(&host, nullptr, nullptr, "");
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        observers.emplace_back(center, center.addObserver(QXColorWorkspaceError, workspace.get(),
                                                          [this](const ns::Notification& n) {
                                                              errors.push_back(n.userInfo["message"].string());
                                                          }));
            // The workspace's own canvas requests (the mask editor sends plain ones).
        observers.emplace_back(center, center.addObserver(QXToolCanvasSelection, static_cast<fx::APIManager*>(&host),
                                                          [this](const ns::Notification& n) {
                                                              if (n.userInfo.contains("drawShape"))
                                                                  canvas.push_back(n.userInfo);
                                                          }));
    }
    void show() {
        workspace->showRelativeToView(nullptr);
        qxtest::drainMain();
        host.resetCounts();
    }
    std::vector<std::string> nodes() const {
        std::vector<std::string> out;
        for (const auto& row : workspace->layerRows()) out.push_back(row.mask.empty() ? row.node : row.node + "/" + row.mask);
        return out;
    }
    std::int64_t rowOf(const std::string& node, const std::string& mask = {}) const {
        const auto& rows = workspace->layerRows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].node == node && rows[i].mask == mask) return static_cast<std::int64_t>(i);
        return -1;
    }
    void select(const std::string& node, const std::string& mask = {}) {
        const std::int64_t row = rowOf(node, mask);
        ASSERT_GE(row, 0) << node;
        workspace->layerTable()->selectRowIndexes({row}, false);
    }
    void pressBypass(const std::string& node, const std::string& mask = {}) {
        QXWorkspaceCell* cell = workspace->cellForRow(rowOf(node, mask));
        ASSERT_NE(cell, nullptr) << node;
        cell->bypass()->performClick();
    }
    void toolbar(const std::string& type) {
        for (const auto& b : workspace->toolbarButtons())
            if (b->identifier() == type) b->performClick();
    }
};

// ---- presentation -------------------------------------------------------------------------

TEST(QXColorWorkspace, OneRequestOnTheNewestInterfaceAndOnlyTheCurrentReplyAttaches) {
    WorkspaceFixture f;
    f.host.asyncRemote = true;
    f.workspace->showRelativeToView(nullptr);
    f.workspace->showRelativeToView(nullptr);  // ignored while the first is pending
    EXPECT_EQ(f.host.requests, 1u);
    EXPECT_EQ(f.host.minimumRequested, (fx::Size{840, 300}));
    EXPECT_EQ(f.host.maximumRequested, (fx::Size{1440, 360}));
    EXPECT_FALSE(f.host.permissionFailure);
    EXPECT_TRUE(f.workspace->visible());
    ASSERT_TRUE(qxtest::runMainUntil([&] { return f.workspace->root()->superview() != nullptr; }));
    EXPECT_EQ(f.workspace->root()->superview(), f.window.contentView());
    EXPECT_EQ(f.workspace->root()->frame(), ns::Rect(0, 0, 840, 300));
    EXPECT_FALSE(f.workspace->opening());
    EXPECT_EQ(f.workspace->layerRows().size(), 4u);

    // The size toggle closes once on version 3 and asks again with the other maximum;
    // the reply to the request before it is dropped.
    ns::Control toggle;
    f.workspace->toggleWorkspaceSize(toggle);
    EXPECT_EQ(f.host.closes, 1u);
    EXPECT_EQ(f.host.requests, 2u);
    EXPECT_EQ(f.host.minimumRequested, (fx::Size{840, 300}));
    EXPECT_EQ(f.host.maximumRequested, (fx::Size{2400, 1200}));
    EXPECT_TRUE(f.workspace->expanded());
    const std::uint64_t session = f.workspace->session();
    f.workspace->close();
    EXPECT_EQ(f.host.closes, 2u);
    qxtest::drainMain();
    qxtest::runMainUntil([] { return false; }, 0.05);
    EXPECT_EQ(f.workspace->root()->superview(), nullptr);  // the late reply attached nothing
    EXPECT_GT(f.workspace->session(), session);
    EXPECT_FALSE(f.workspace->visible());
    // Closing again asks nothing more.
    f.workspace->close();
    EXPECT_EQ(f.host.closes, 2u);
}

TEST(QXColorWorkspace, HostsWithoutTheNewerInterfacesOrWithoutAnyAreHandled) {
    {
        // Version 1: a fixed size, and the host is never asked to close.
        ns::Window window({0, 0, 1120, 360}, ns::WindowStyleMaskBorderless);
        FixedSizeHost host;
        QXCreateParameters(&host, nullptr);
        host.parent = window.contentView();
        auto workspace = QXColorWorkspace::create(&host, nullptr, nullptr);
        workspace->showRelativeToView(nullptr);
        EXPECT_EQ(host.requests, 1);
        EXPECT_EQ(host.requested, (fx::Size{1120, 360}));
        EXPECT_EQ(workspace->root()->superview(), window.contentView());
        workspace->close();
        EXPECT_FALSE(workspace->visible());
    }
    {
        PlainHost host;
        auto workspace = QXColorWorkspace::create(&host, nullptr, nullptr);
        workspace->showRelativeToView(nullptr);
        EXPECT_FALSE(workspace->visible());
        EXPECT_EQ(workspace->lastError(), "当前宿主未提供外部工具窗口接口");
    }
    {
        WorkspaceFixture f;
        f.host.parent = nullptr;  // the host fails to make a window
        f.workspace->showRelativeToView(nullptr);
        EXPECT_FALSE(f.workspace->visible());
        EXPECT_EQ(f.workspace->lastError(), "宿主未能创建辅助窗口");
        EXPECT_EQ(f.errors, std::vector<std::string>{"宿主未能创建辅助窗口"});
    }
}

TEST(QXColorWorkspace, CloseAsksTheHostOnlyForAWindowItHasNotClosedItself) {
    WorkspaceFixture f;
    f.workspace->close();  // never shown
    EXPECT_EQ(f.host.closes, 0u);
    f.show();
    EXPECT_EQ(f.workspace->presentationWindow(), &f.window);
    // The host's own window closing tears the workspace down without asking back.
    ns::NotificationCenter::defaultCenter().post(ns::WindowWillCloseNotification, &f.window);
    EXPECT_FALSE(f.workspace->visible());
    EXPECT_EQ(f.workspace->root()->superview(), nullptr);
    EXPECT_EQ(f.host.closes, 0u);
    // Shown again and closed by the user: asked once, inside an action.
    f.show();
    ns::Control sender;
    f.workspace->closePressed(sender);
    EXPECT_EQ(f.host.closes, 1u);
    EXPECT_FALSE(f.host.permissionFailure);
}

// ---- layer list ---------------------------------------------------------------------------

TEST(QXColorWorkspace, DefaultListAndEveryBypassButtonInsideTheTable) {
    WorkspaceFixture f;
    f.show();
    EXPECT_EQ(f.nodes(), (std::vector<std::string>{"base:spider", "base:base", "base:hsl", "base:primary"}));
    // The 840 × 300 window: the table is as wide as its scroll view, rows 28 high,
    // every eye button within the table's visible part.
    ns::TableView* table = f.workspace->layerTable();
    const ns::Rect visible = f.workspace->layerScroll()->bounds();
    EXPECT_EQ(table->rowHeight(), 28);
    EXPECT_EQ(table->frame().width(), f.workspace->layerScroll()->contentSize().width);
    for (std::int64_t row = 0; row < table->numberOfRows(); ++row) {
        QXWorkspaceCell* cell = f.workspace->cellForRow(row);
        ASSERT_NE(cell, nullptr);
        const ns::Rect eye = cell->bypass()->convertRectToView(cell->bypass()->bounds(), f.workspace->layerScroll());
        EXPECT_TRUE(ns::ContainsRect(visible, eye)) << row << " " << ns::StringFromRect(eye);
        EXPECT_EQ(table->rectOfRow(row).height(), 28);
    }
    // A theme change redraws the rows and keeps the selection, which stays no user's.
    const std::int64_t theme = QXThemeIndex();
    QXSetThemeIndex(theme == QXThemeLightIndex ? QXThemeDarkIndex : QXThemeLightIndex);
    QXSetThemeIndex(theme);
    EXPECT_EQ(table->selectedRow(), 0);
    EXPECT_FALSE(f.workspace->hasUserSelection());
    // Unified colour management puts the output transform into the list.
    QXAssetState assets;
    assets.setColorManagement(QXUnifiedColorDefaults());
    f.host.startAction(&f);
    ASSERT_TRUE(QXWriteAssets(&f.host, assets, ns::Time::zero()));
    f.host.endAction(&f);
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, static_cast<fx::APIManager*>(&f.host));
    const auto nodes = f.nodes();
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), "output"), nodes.end());
}

// A row's switch and title come from the host at each refresh: the base stage is on
// while either of its two switches is (a layer's row reads its own), and a CST starter
// titles the primary row.
TEST(QXColorWorkspace, LayerRowsShowTheirSwitchesAndTitles) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    const std::string curve = QXInsertTool(document, "curve", "base:curve")["id"].string();
    f.host.store(document);
    f.show();
    const auto row = [&f](const std::string& node) {
        const std::int64_t index = f.rowOf(node);
        EXPECT_GE(index, 0) << node;
        return index < 0 ? QXWorkspaceLayerRow{} : f.workspace->layerRows()[static_cast<std::size_t>(index)];
    };
    EXPECT_EQ(row("base:primary").title, "一级调色");
    const std::uint32_t baseSwitch = QXToolSection("base")->enabled;
    const std::uint32_t colorSwitch = QXSectionForKey("color")->enabled;
    struct Case {
        double base, color;
        bool on;
    };
    for (const Case c : {Case{1, 1, true}, Case{0, 1, true}, Case{1, 0, true}, Case{0, 0, false}}) {
        f.host.values[baseSwitch] = c.base;
        f.host.values[colorSwitch] = c.color;
        ns::NotificationCenter::defaultCenter().post(QXModelChanged, static_cast<fx::APIManager*>(&f.host));
        EXPECT_EQ(row("base:base").enabled, c.on) << c.base << " " << c.color;
        EXPECT_TRUE(row(curve).enabled);
    }
    f.host.store(QXInitialToolDocument("cst"));
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, static_cast<fx::APIManager*>(&f.host));
    EXPECT_EQ(row("base:primary").title, "CST 色彩空间转换");
}

// ---- edits --------------------------------------------------------------------------------

TEST(QXColorWorkspace, AddingALayerIsOneActionAndOneGroupAndPlacesItAfterTheSelection) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    ASSERT_FALSE(QXAddSharedMask(document, 0).isNil());
    f.host.store(document);
    f.show();
    // A shared mask no layer uses is selected, which no layer can follow: the new
    // layer goes after the base tool of its own type.
    const std::string unused = QXSharedMasks(f.host.document())[0]["id"].string();
    f.select("shared", unused);
    f.host.resetCounts();
    f.toolbar("curve");
    EXPECT_EQ(f.host.actions, 1);
    EXPECT_EQ(f.host.undoNames, std::vector<std::string>{"添加调色模块"});
    EXPECT_EQ(f.host.undoEnds, 1);
    EXPECT_EQ(f.host.toolWrites, 1);
    EXPECT_EQ(f.host.outside, 0);
    ASSERT_EQ(f.host.document()["layers"].count(), 1u);
    const std::string curve = f.host.document()["layers"][0]["id"].string();
    EXPECT_EQ(*QXToolRootAnchor(f.host.document(), curve), "base:curve");
    // The list selected and titled the new layer (the base curve is present: 2).
    EXPECT_EQ(f.workspace->selectedNode(), curve);
    EXPECT_EQ(f.workspace->layerRows()[static_cast<std::size_t>(f.rowOf(curve))].title, "曲线 2");
    EXPECT_EQ(f.workspace->editorNode(), curve);
    ASSERT_NE(f.workspace->toolEditor(), nullptr);
    EXPECT_EQ(f.workspace->editorMode(), 0);

    // With that layer selected, a grading layer follows it directly; with a base tool
    // selected, the next layer follows that base tool.
    f.toolbar("grading");
    ASSERT_EQ(f.host.document()["layers"].count(), 2u);
    const std::string grading = f.workspace->selectedNode();
    EXPECT_EQ(QXToolWithID(f.host.document(), grading)["after"].string(), curve);
    f.select("base:hsl");
    f.toolbar("mixer");
    EXPECT_EQ(*QXToolRootAnchor(f.host.document(), f.workspace->selectedNode()), "base:hsl");
    // The lens button adds nothing.
    f.host.resetCounts();
    f.toolbar("lens");
    EXPECT_EQ(f.host.actions, 0);
    EXPECT_EQ(f.host.toolWrites, 0);
}

TEST(QXColorWorkspace, TheThirtyThirdLayerIsRefusedAndNothingIsWritten) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(QXInsertTool(document, "curve", "base:curve").isNil());
    f.host.store(document);
    f.show();
    // The fullest document the validators allow is listed whole.
    EXPECT_EQ(std::count_if(f.workspace->layerRows().begin(), f.workspace->layerRows().end(),
                            [](const QXWorkspaceLayerRow& r) { return r.type == "curve"; }),
              32);
    const ns::Value before = f.host.document();
    f.toolbar("curve");
    EXPECT_EQ(f.host.toolWrites, 0);
    EXPECT_TRUE(f.host.undoNames.empty());
    EXPECT_EQ(f.host.document(), before);
    EXPECT_EQ(f.workspace->lastError(), "模块达到上限，未添加");
}

TEST(QXColorWorkspace, TheFullestDocumentShowsAndStillEditsWhileTheLimitsRefuseMore) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    for (int i = 0; i < 32; ++i) ASSERT_FALSE(QXInsertTool(document, "hsl", "base:hsl").isNil());
    for (int i = 0; i < 64; ++i) ASSERT_FALSE(QXAddSharedMask(document, static_cast<std::uint32_t>(i % 6)).isNil());
    ASSERT_TRUE(QXAddSharedMask(document, 0).isNil());
    f.host.store(document);
    f.show();
    // Every layer and every unassigned shared mask has its row.
    const auto& rows = f.workspace->layerRows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.node == "shared"; }), 64);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.type == "hsl"; }), 33);
    // A 65th shared mask is refused without a write or a message.
    f.select("base:hsl");
    f.host.resetCounts();
    f.workspace->createWorkspaceMask(3);
    EXPECT_EQ(f.host.toolWrites, 0);
    EXPECT_TRUE(f.host.undoNames.empty());
    EXPECT_TRUE(f.errors.empty());
    // Bypassing a mask and a layer still writes.
    const std::string mask = QXSharedMasks(f.host.document())[63]["id"].string();
    f.pressBypass("shared", mask);
    EXPECT_EQ(f.host.toolWrites, 1);
    EXPECT_FALSE(QXSharedMaskWithID(f.host.document(), mask)["enabled"].boolValue());
    const std::string layer = f.host.document()["layers"][31]["id"].string();
    f.pressBypass(layer);
    EXPECT_EQ(f.host.actions, 2);
    EXPECT_FALSE(f.workspace->layerRows()[static_cast<std::size_t>(f.rowOf(layer))].enabled);
}

TEST(QXColorWorkspace, PagesSelectionRequestsAndBaseToolRows) {
    WorkspaceFixture f;
    f.show();
    f.select("base:hsl");
    // An unknown page is the tools page; "scopes" keeps the editor as it is.
    f.workspace->showPage("masks");
    EXPECT_EQ(f.workspace->editorMode(), 1);
    f.workspace->showPage("scopes");
    EXPECT_EQ(f.workspace->editorMode(), 1);
    EXPECT_FALSE(f.workspace->scopePane()->isHidden());
    f.workspace->showPage("tracking");
    EXPECT_EQ(f.workspace->editorMode(), 0);
    EXPECT_FALSE(f.workspace->toolEditor()->isHidden());
    EXPECT_TRUE(f.workspace->maskPane()->isHidden());

    // The LUT page without any look tool adds a look layer and shows it.
    f.host.resetCounts();
    f.workspace->showPage("lut");
    EXPECT_EQ(f.host.undoNames, std::vector<std::string>{"添加调色模块"});
    const std::string look = f.workspace->selectedNode();
    EXPECT_EQ(QXToolWithID(f.host.document(), look)["type"], ns::Value("look"));

    // The regular inspector's tool selection follows; other sources do not.
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    const void* host = static_cast<fx::APIManager*>(&f.host);
    center.post(QXWorkspaceToolSelection, host, ns::Value(ns::Dictionary{{"node", ns::Value("base:spider")}}));
    EXPECT_EQ(f.workspace->selectedNode(), look);
    center.post(QXWorkspaceToolSelection, host,
                ns::Value(ns::Dictionary{{"node", ns::Value("base:spider")}, {"source", ns::Value("inspector")}}));
    EXPECT_EQ(f.workspace->selectedNode(), "base:spider");
    EXPECT_EQ(f.workspace->editorNode(), "base:spider");

    // A removed base tool has no row even with masks and changed values; a base tool
    // with a changed value, or with masks, has one.
    ns::Value document = QXMutablePlist(f.host.document());
    ASSERT_TRUE(QXSetToolMasks(document, "base:curve", ns::Value(ns::Array{QXNewMask(0)})));
    ASSERT_TRUE(QXSetBaseToolRemoved(document, "hsl", true));
    f.host.store(document);
    const QXDescriptor* hsl = QXBaseToolDescriptors("hsl")[0];
    const QXDescriptor* levels = QXBaseToolDescriptors("levels")[0];
    f.host.values[hsl->pid] = hsl->defaultValue + 1;
    EXPECT_EQ(f.rowOf("base:levels"), -1);
    f.host.values[levels->pid] = levels->defaultValue + 1;
    center.post(QXModelChanged, host);
    EXPECT_EQ(f.rowOf("base:hsl"), -1);
    EXPECT_GE(f.rowOf("base:curve"), 0);
    EXPECT_GE(f.rowOf("base:levels"), 0);
}

TEST(QXColorWorkspace, ASharedMaskMadeWithALayerSelectedIsLinkedAndStartsTheCanvas) {
    WorkspaceFixture f;
    f.show();
    f.toolbar("curve");
    const std::string curve = f.workspace->selectedNode();
    f.host.resetCounts();
    f.canvas.clear();
    struct Case {
        std::int64_t kind;
        bool draw, drawShape;
    };
    for (const Case c : {Case{2, true, false}, Case{0, false, true}, Case{4, false, false}}) {
        f.select(curve);
        f.host.resetCounts();
        f.canvas.clear();
        ns::Button plus;
        f.workspace->addWorkspaceMask(*f.workspace->addMaskButton());
        ASSERT_NE(f.workspace->addMaskMenu(), nullptr);
        ASSERT_EQ(f.workspace->addMaskMenu()->numberOfItems(), 6);
        ns::MenuItem& item = *f.workspace->addMaskMenu()->items()[static_cast<std::size_t>(c.kind)];
        f.workspace->addWorkspaceMaskKind(item);
        EXPECT_EQ(f.host.actions, 1) << c.kind;
        EXPECT_EQ(f.host.undoNames, std::vector<std::string>{"创建共享蒙版"}) << c.kind;
        ASSERT_TRUE(f.workspace->selectedMask());
        const std::string mask = *f.workspace->selectedMask();
        EXPECT_EQ(QXToolIDsForSharedMask(f.host.document(), mask), std::vector<std::string>{curve});
        ASSERT_EQ(f.canvas.size(), 1u);
        EXPECT_EQ(f.canvas[0]["node"].string(), "shared");
        EXPECT_EQ(f.canvas[0]["mask"].string(), mask);
        EXPECT_EQ(f.canvas[0]["draw"].boolValue(), c.draw) << c.kind;
        EXPECT_EQ(f.canvas[0]["drawShape"].boolValue(), c.drawShape) << c.kind;
        EXPECT_EQ(f.workspace->editorMode(), 1);
        EXPECT_NE(f.workspace->maskEditor(), nullptr);
    }
    // The mask page lists a checkbox per tool row; the curve layer's is checked.
    const auto& boxes = f.workspace->assignmentBoxes();
    const auto box = std::find_if(boxes.begin(), boxes.end(), [&](const auto& b) { return b->identifier() == curve; });
    ASSERT_NE(box, boxes.end());
    EXPECT_EQ((*box)->state(), ns::ControlStateValueOn);
    EXPECT_EQ(boxes.size(), 5u);  // four base tools and the layer
}

TEST(QXColorWorkspace, BypassWritesTheSwitchesOfItsRowAndKeepsSharedAssignments) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    ns::Value layer = QXInsertTool(document, "curve", "base:curve");
    const std::string curve = layer["id"].string();
    const ns::Value mask = QXAddSharedMask(document, 0);
    const std::string shared = mask["id"].string();
    ASSERT_TRUE(QXSetSharedMaskAssigned(document, shared, curve, true));
    ASSERT_TRUE(QXSetSharedMaskAssigned(document, shared, "base:hsl", true));
    f.host.store(document);
    f.show();

    // A layer whose switch is 0.7 goes off.
    {
        f.host.startAction(&f);
        QXToolManager manager(&f.host, QXToolWithID(f.host.document(), curve));
        manager.startAction(&f);
        manager.setFloatValue(0.7, QXToolSection("curve")->enabled, ns::Time::zero());
        manager.endAction(&f);
        f.host.endAction(&f);
        f.host.resetCounts();
    }
    f.pressBypass(curve);
    EXPECT_EQ(f.host.actions, 1);
    EXPECT_EQ(f.host.undoNames, std::vector<std::string>{"启用或旁路模块与蒙版"});
    EXPECT_EQ(f.host.undoEnds, 1);
    EXPECT_FALSE(f.host.undoActive);
    EXPECT_EQ(QXToolUniforms(QXToolWithID(f.host.document(), curve)).curveSectionEnabled, 0.0f);
    EXPECT_FALSE(f.workspace->layerRows()[static_cast<std::size_t>(f.rowOf(curve))].enabled);

    // The base tool: its own switch is 0, the colour switch 1; both go to 0.
    const std::uint32_t baseSwitch = QXToolSection("base")->enabled;
    const std::uint32_t colorSwitch = QXSectionForKey("color")->enabled;
    f.host.values[baseSwitch] = 0;
    f.host.values[colorSwitch] = 1;
    f.host.resetCounts();
    f.pressBypass("base:base");
    EXPECT_EQ(f.host.values[baseSwitch], 0);
    EXPECT_EQ(f.host.values[colorSwitch], 0);
    EXPECT_EQ(f.host.actions, 1);

    // The shared mask's row under the hsl tool: the mask goes off for every user, and
    // both keep it.
    f.host.resetCounts();
    f.pressBypass("base:hsl", shared);
    EXPECT_EQ(f.host.toolWrites, 1);
    const ns::Value after = f.host.document();
    EXPECT_FALSE(QXSharedMaskWithID(after, shared)["enabled"].boolValue());
    EXPECT_EQ(QXToolIDsForSharedMask(after, shared), (std::vector<std::string>{"base:hsl", curve}));
}

TEST(QXColorWorkspace, PrimaryBypassLeavesTheSectionSwitchesAloneWhenColourIsUnified) {
    for (bool unified : {false, true}) {
        WorkspaceFixture f;
        if (unified) {
            QXAssetState assets;
            assets.setColorManagement(QXUnifiedColorDefaults());
            f.host.startAction(&f);
            ASSERT_TRUE(QXWriteAssets(&f.host, assets, ns::Time::zero()));
            f.host.endAction(&f);
        }
        f.show();
        const std::uint32_t master = QXDescriptorForKey("primaryMasterEnabled")->pid;
        const std::uint32_t input = QXSectionForKey("input")->enabled;
        f.host.values[master] = 1;
        f.host.values[input] = 1;
        f.pressBypass("base:primary");
        EXPECT_EQ(f.host.values[master], 0) << unified;
        EXPECT_EQ(f.host.values[input], unified ? 1 : 0) << unified;
    }
}

TEST(QXColorWorkspace, DeletingASharedMaskRemovesItsReferencesOnly) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    const std::string curve = QXInsertTool(document, "curve", "base:curve")["id"].string();
    const std::string a = QXAddSharedMask(document, 0)["id"].string();
    const std::string b = QXAddSharedMask(document, 1)["id"].string();
    for (const std::string& node : {curve, std::string("base:hsl")}) {
        ASSERT_TRUE(QXSetSharedMaskAssigned(document, a, node, true));
        ASSERT_TRUE(QXSetSharedMaskAssigned(document, b, node, true));
    }
    f.host.store(document);
    f.show();
    f.select(curve, a);
    EXPECT_EQ(f.workspace->editorMode(), 1);
    f.host.resetCounts();
    f.workspace->deleteWorkspaceSelection(*f.workspace->deleteLayerButton());
    EXPECT_EQ(f.host.actions, 1);
    EXPECT_EQ(f.host.undoNames, std::vector<std::string>{"删除蒙版对象"});
    const ns::Value after = f.host.document();
    EXPECT_TRUE(QXSharedMaskWithID(after, a).isNil());
    EXPECT_EQ(QXToolIDsForSharedMask(after, b), (std::vector<std::string>{"base:hsl", curve}));
    // The selection fell back to a row that exists.
    EXPECT_FALSE(f.workspace->selectedMask() && *f.workspace->selectedMask() == a);
    EXPECT_EQ(f.rowOf(curve, a), -1);
}

TEST(QXColorWorkspace, LinkingAToolsOwnMaskSharesItFirstAndARefusedWriteIsReported) {
    WorkspaceFixture f;
    ns::Value document = QXMutablePlist(f.host.document());
    const std::string curve = QXInsertTool(document, "curve", "base:curve")["id"].string();
    ns::Value own = QXNewMask(1);
    const std::string ownID = own["id"].string();
    ASSERT_TRUE(QXSetToolMasks(document, curve, ns::Value(ns::Array{own})));
    f.host.store(document);
    f.show();
    f.select(curve, ownID);
    const auto& boxes = f.workspace->assignmentBoxes();
    const auto hsl = std::find_if(boxes.begin(), boxes.end(), [](const auto& b) { return b->identifier() == "base:hsl"; });
    ASSERT_NE(hsl, boxes.end());
    f.host.resetCounts();
    (*hsl)->performClick();  // on
    EXPECT_EQ(f.host.actions, 1);
    EXPECT_EQ(f.host.undoNames, std::vector<std::string>{"关联共享蒙版模块"});
    const ns::Value after = f.host.document();
    ASSERT_EQ(QXSharedMasks(after).count(), 1u);
    const std::string shared = QXSharedMasks(after)[0]["id"].string();
    EXPECT_EQ(QXToolIDsForSharedMask(after, shared), (std::vector<std::string>{"base:hsl", curve}));

    // The host refuses the next link: reported, and the document stays as it was.
    f.host.rejectToolsWrites = true;
    const auto& again = f.workspace->assignmentBoxes();
    const auto spider =
        std::find_if(again.begin(), again.end(), [](const auto& b) { return b->identifier() == "base:spider"; });
    ASSERT_NE(spider, again.end());
    (*spider)->performClick();
    EXPECT_EQ(f.workspace->lastError(), "宿主未保存蒙版关联，原设置已保留");
    EXPECT_EQ(f.host.document(), after);
}

TEST(QXColorWorkspace, ARefusedStoredDocumentIsShownAsBaseToolsAndNeverWrittenBack) {
    WorkspaceFixture f;
    // A tools value that is not a document archive at all.
    f.host.custom[fx::testing::QXWorkspaceDiagnosticHost::kToolsParameterID] = ns::Value("garbage");
    f.show();
    EXPECT_EQ(f.nodes(), (std::vector<std::string>{"base:spider", "base:base", "base:hsl", "base:primary"}));
    f.select("base:hsl");
    ns::NotificationCenter::defaultCenter().post(QXModelChanged, static_cast<fx::APIManager*>(&f.host));
    EXPECT_EQ(f.host.toolWrites, 0);
    EXPECT_EQ(f.host.custom[fx::testing::QXWorkspaceDiagnosticHost::kToolsParameterID], ns::Value("garbage"));
}

}  // namespace

namespace {

TEST(QXColorWorkspaceService, AnInspectorsButtonAndPageRequestsOpenItsWorkspace) {
    QXRenderer renderer;
    Host host;
    ns::Window window({0, 0, 840, 300}, ns::WindowStyleMaskBorderless);
    host.parent = window.contentView();
    const QXInspectorViewMaker factory = QXWorkspaceInspectorViewFactory(qx::QXInspectorViewFactory());
    std::shared_ptr<ns::View> view = factory(&host, &renderer);
    auto* inspector = dynamic_cast<qx::QXInspector*>(view.get());
    ASSERT_NE(inspector, nullptr);
    // The inspector's own panel, as the host shows it.
    std::optional<ns::Window> panel(std::in_place, ns::Rect{0, 0, 360, 600}, ns::WindowStyleMaskBorderless);
    panel->setContentView(view);
    const std::shared_ptr<QXColorWorkspace> workspace = QXWorkspaceForManager(&host);
    ASSERT_NE(workspace, nullptr);
    inspector->workspaceButton()->performClick();
    EXPECT_EQ(host.requests, 1u);
    EXPECT_EQ(workspace->root()->superview(), window.contentView());
    // The viewer's mask request opens the mask page with a new shared pen mask.
    ns::NotificationCenter::defaultCenter().post(
        QXColorWorkspaceRequested, static_cast<fx::APIManager*>(&host),
        ns::Value(ns::Dictionary{{"page", ns::Value("masks")}, {"maskKind", ns::Value(2)}}));
    EXPECT_EQ(host.requests, 1u);  // already shown
    EXPECT_EQ(QXSharedMasks(host.document()).count(), 1u);
    EXPECT_EQ(workspace->editorMode(), 1);
    // A LUT row's browser closes the window (one LUT chooser on screen); the button
    // opens it again.
    const auto row = inspector->assetButtons().find("look0");
    ASSERT_NE(row, inspector->assetButtons().end());
    row->second.browse->performClick();
    EXPECT_FALSE(workspace->visible());
    EXPECT_EQ(host.closes, 1u);
    inspector->workspaceButton()->performClick();
    EXPECT_EQ(host.requests, 2u);
    EXPECT_TRUE(workspace->visible());
    // Without its inspector the workspace closes and is dropped.
    panel.reset();
    view.reset();
    EXPECT_EQ(QXWorkspaceForManager(&host), nullptr);
    EXPECT_EQ(host.closes, 2u);
}

}  // namespace

namespace {

TEST(QXColorWorkspace, ADividerDragStoresBothFractionsClampedAndReadsBackWithinBounds) {
    namespace t = ns::testing;
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    defaults.removeObject(QXWorkspaceLayerFractionKey);
    defaults.removeObject(QXWorkspaceScopeFractionKey);
    {
        WorkspaceFixture f({1120, 360});
        f.show();
        ns::SplitView& split = *f.workspace->splitView();
        const double divider = f.workspace->toolPane()->frame().maxX();
        EXPECT_NEAR(divider, 201.6, 1e-9);
        // Neither a resize of the window nor a divider moved by code stores anything.
        f.host.parent->setFrameSize({1200, 360});
        f.host.parent->setFrameSize({1120, 360});
        split.setPosition(250, 0);
        EXPECT_TRUE(defaults.objectForKey(QXWorkspaceLayerFractionKey).isNil());
        EXPECT_TRUE(defaults.objectForKey(QXWorkspaceScopeFractionKey).isNil());
        f.workspace->layoutWorkspace();
        // Dragged far right: held at the editor's 320, stored clamped to 0.40, and the
        // list then takes its 300-point maximum.
        t::drag(split, {divider + 0.5, 100}, {900, 100}, 3);
        EXPECT_DOUBLE_EQ(defaults.doubleForKey(QXWorkspaceLayerFractionKey), 0.40);
        EXPECT_NEAR(defaults.doubleForKey(QXWorkspaceScopeFractionKey), 0.27, 1e-9);
        EXPECT_DOUBLE_EQ(f.workspace->splitFraction(), 0.40);
        EXPECT_EQ(f.workspace->toolPane()->frame().width(), 300);
        f.workspace->close();
    }
    {
        WorkspaceFixture f;  // a new window reads the stored fractions
        EXPECT_DOUBLE_EQ(f.workspace->splitFraction(), 0.40);
    }
    defaults.setDouble(0.9, QXWorkspaceLayerFractionKey);
    defaults.setDouble(0.05, QXWorkspaceScopeFractionKey);
    {
        WorkspaceFixture f;  // out of bounds: the defaults
        EXPECT_DOUBLE_EQ(f.workspace->splitFraction(), 0.18);
        EXPECT_DOUBLE_EQ(f.workspace->scopeFraction(), 0.27);
    }
    defaults.removeObject(QXWorkspaceLayerFractionKey);
    defaults.removeObject(QXWorkspaceScopeFractionKey);
}

}  // namespace
