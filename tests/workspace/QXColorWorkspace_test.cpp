// SPDX-License-Identifier: Apache-2.0
// The workspace window on the fake remote-window host: the request and its reply
// (interface versions, sessions, closing once), the layer list and its table, and the
// edits, each counted as host actions and named undo groups on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSWindow.h"
#include "effect/QXCustomValues.h"
#include "effect/QXManagedColorState.h"
#include "effect/QXModel.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameters.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "inspector/QXInspector.h"
#include "workspace/QXColorWorkspace.h"

#include "WorkspaceTestSupport.h"

namespace {

// The remote-window host with the effect's parameters, counting outermost actions,
// undo groups by name, writes of the tool document and writes outside any action.
class Host : public fx::testing::QXWorkspaceDiagnosticHost {
public:
    Host() { QXCreateParameters(this, nullptr); }
    void startAction(const void* initiator) override {
        if (actionDepth == 0) ++actions;
        QXWorkspaceDiagnosticHost::startAction(initiator);
    }
    bool startUndoGroup(const std::string& name) override {
        undoNames.push_back(name);
        return QXWorkspaceDiagnosticHost::startUndoGroup(name);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const ns::Time& time) override {
        if (actionDepth <= 0) ++outside;
        if (pid == kToolsParameterID) ++toolWrites;
        return QXWorkspaceDiagnosticHost::setCustomParameterValue(value, pid, time);
    }
    bool setFloatValue(double value, fx::ParameterID pid, const ns::Time& time) override {
        if (actionDepth <= 0) ++outside;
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

struct Fixture {
    Host host;
    ns::Window window{{0, 0, 840, 300}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXColorWorkspace> workspace;
    std::vector<std::string> errors;
    std::vector<ns::Value> canvas;
    std::vector<ns::ScopedObserver> observers;

    explicit Fixture(ns::Size size = {840, 300}) {
        window.setContentSize(size);
        window.setContentView(std::make_shared<ns::View>(ns::Rect{{0, 0}, size}));
        host.parent = window.contentView();
        workspace = QXColorWorkspace::create(&host, nullptr, nullptr, "");
        ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
        observers.emplace_back(center, center.addObserver(QXColorWorkspaceError, workspace.get(),
                                                          [this](const ns::Notification& n) {
                                                              errors.push_back(n.userInfo["message"].string());
                                                          }));
        observers.emplace_back(center, center.addObserver(QXToolCanvasSelection, static_cast<fx::APIManager*>(&host),
                                                          [this](const ns::Notification& n) {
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
    Fixture f;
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
        Fixture f;
        f.host.parent = nullptr;  // the host fails to make a window
        f.workspace->showRelativeToView(nullptr);
        EXPECT_FALSE(f.workspace->visible());
        EXPECT_EQ(f.workspace->lastError(), "宿主未能创建辅助窗口");
        EXPECT_EQ(f.errors, std::vector<std::string>{"宿主未能创建辅助窗口"});
    }
}

TEST(QXColorWorkspace, CloseAsksTheHostOnlyForAWindowItHasNotClosedItself) {
    Fixture f;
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
    Fixture f;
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

}  // namespace
