// SPDX-License-Identifier: Apache-2.0
// The workspace window's scope pane on the fake workspace host: sampling that
// follows the window and steps back from the input's end boundary, the pane's texts,
// the host-scopes button, and the tracking panel that covers the plots during a pass
// and gives them back when the user asks.
#include <gtest/gtest.h>

#include <optional>

#include "appkit/NSWindow.h"
#include "effect/QXNotifications.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXWorkspaceDiagnosticHost.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXScopeSample.h"
#include "WorkspaceTestSupport.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXScopePlot.h"
#include "workspace/QXTrackingPreview.h"

namespace {

// The fake host with the timing and command interfaces the scope pane asks for.
class ScopeHost : public fx::testing::QXWorkspaceDiagnosticHost, public fx::TimingAPI_v4, public fx::CommandAPI {
public:
    // Both switches are read on every call, so a test can withdraw an interface after the
    // workspace exists and the next lookup gets null. Each branch binds to the named base first,
    // which fixes the subobject the returned pointer refers to; converting this directly would be
    // ambiguous if HostAPI is inherited along more than one path. Names not handled here fall
    // through to the diagnostic host.
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        if (name == fx::TimingAPI_v4::kProtocolName) {
            if (!timing) return nullptr;
            fx::TimingAPI_v4& api = *this;
            return &api;
        }
        if (name == fx::CommandAPI::kProtocolName) {
            if (!commands) return nullptr;
            fx::CommandAPI& api = *this;
            return &api;
        }
        return QXWorkspaceDiagnosticHost::apiForProtocol(name);
    }
    // Together with the two values below, this describes an input running from 0 to 240/24 = 10
    // seconds, whose last frame starts at 239/24 = 9.958333 seconds. The end-boundary test depends
    // on these numbers.
    std::optional<ns::Time> frameDuration() override { return ns::Time::make(1, 24); }
    std::optional<ns::Time> startTimeOfInputToFilter() override { return ns::Time::zero(); }
    std::optional<ns::Time> durationTimeOfInputToFilter() override { return ns::Time::make(240, 24); }
    // The call is recorded with the action depth at that moment, before the outcome is decided, so
    // refused commands are logged as well. The error text is written only on refusal, and only
    // when the caller passed somewhere to put it.
    bool performCommand(fx::HostCommand command, qx::Error* error) override {
        performed.push_back({command, actionDepth});
        if (refuse && error) error->localizedDescription = "宿主拒绝";
        return !refuse;
    }

    bool timing = true;
    // False makes the lookup return null, so performCommand cannot be reached at all; refuse
    // instead lets the command arrive and fail with the host's own text. The workspace reports the
    // two cases differently.
    bool commands = true;
    bool refuse = false;
    std::vector<std::pair<fx::HostCommand, std::int64_t>> performed;
};

// The workspace is given pointers to the host and renderer, so it is declared last: members are
// destroyed in reverse order, and it goes first. The parameters and the host's parent view are set
// up before the workspace is created.
struct ScopesFixture {
    ScopesFixture() {
        EXPECT_TRUE(QXCreateParameters(&host, nullptr));
        host.parent = window.contentView();
        workspace = QXColorWorkspace::create(&host, &renderer, nullptr, "原片段");
    }
    // Some tests close the workspace themselves, so close() has to tolerate a second call on the
    // same object.
    ~ScopesFixture() { workspace->close(); }

    void show() {
        workspace->showRelativeToView(nullptr);
        // Work that showing the window leaves on the main queue runs here, before the test looks
        // at the result.
        qxtest::drainMain();
    }
    // Posted with the host as the notification's object. Tests assert straight after this call
    // without draining the queue, so they rely on delivery being finished when post returns.
    void postStatus(ns::Dictionary info) {
        ns::NotificationCenter::defaultCenter().post(QXToolTrackingStatus, &host, ns::Value(std::move(info)));
    }

    ScopeHost host;
    QXRenderer renderer;
    ns::Window window{{20, 30, 920, 620}, ns::WindowStyleMaskTitled | ns::WindowStyleMaskResizable};
    std::shared_ptr<QXColorWorkspace> workspace;
};

ns::Dictionary firstFrame() {
    QXMaskParameters p{};
    p.version = 1;
    p.centerX = p.centerY = 0.5f;
    p.width = p.height = 0.3f;
    p.strength = 1;
    p.imageAspect = 1;
    return {{"tracking", true},
            {"mask", "m1"},
            {"message", "正向 · 3 / 6 帧 · 50%"},
            {"shape", QXMaskParametersData(p)},
            {"rgba", ns::Value::data(std::vector<std::uint8_t>{255, 0, 0, 255})},
            {"width", 1},
            {"height", 1},
            {"time", 0.08},
            {"aspect", 1},
            {"total", 6},
            {"completed", 3}};
}

TEST(QXColorWorkspaceScopes, SamplingFollowsTheWindowAndStepsBackFromTheInputsEnd) {
    ScopesFixture f;
    EXPECT_FALSE(f.renderer.scopeEnabled());
    {
        // On the end boundary of a 10-second input at 24 frames per second.
        f.host.workspaceTime = ns::Time::make(10, 1);
        // The capture has to be open before show(), because the sampling that writes the line
        // happens during it.
        ns::LogCapture log;
        f.show();
        ASSERT_TRUE(f.workspace->visible());
        EXPECT_TRUE(f.renderer.scopeEnabled());
        // The request at 10 seconds is moved back by one frame: 10 - 1/24 = 9.958333333, the start
        // of the last frame. Exactly one line is expected.
        EXPECT_EQ(log.linesContaining("quilo_scope_end_boundary requested=10.000000000 display=9.958333333").size(), 1u);
        EXPECT_FALSE(f.host.permissionFailure);
        // A depth of zero means each action opened while sampling was also ended.
        EXPECT_EQ(f.host.actionDepth, 0);
    }
    f.workspace->close();
    EXPECT_FALSE(f.renderer.scopeEnabled());
    {
        // Anywhere else the playhead is measured as it is.
        f.host.workspaceTime = ns::Time::make(5, 1);
        // A fresh capture in its own scope, so the line logged by the first showing cannot be
        // counted here. Showing the same workspace again after close() must turn sampling back on.
        ns::LogCapture log;
        f.show();
        EXPECT_TRUE(f.renderer.scopeEnabled());
        EXPECT_TRUE(log.linesContaining("quilo_scope_end_boundary").empty());
    }
}

TEST(QXColorWorkspaceScopes, FourAccessiblePlotsAndTheTextsBeforeAMeasurement) {
    ScopesFixture f;
    f.show();
    ASSERT_EQ(f.workspace->scopePlots().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const QXScopePlot& plot = *f.workspace->scopePlots()[i];
        // A plot's index in the list is also its mode, which is why the label check below can use
        // i == 3 to pick the one plot with the extra suffix.
        EXPECT_EQ(plot.mode(), static_cast<std::int64_t>(i));
        EXPECT_TRUE(plot.isAccessibilityElement());
        EXPECT_EQ(plot.accessibilityLabel(), QXScopeTitle(plot.mode()) + (i == 3 ? "（含肤色指示线）" : "") +
                                                 " · 等待画面 · 有效取样 0");
        EXPECT_EQ(plot.toolTip(), "当前效果最终输出 · 显示参考");
        EXPECT_FALSE(plot.isHidden());
        EXPECT_GT(plot.frame().width(), 100);
        EXPECT_EQ(plot.superview(), f.workspace->scopePane());
    }
    EXPECT_EQ(f.workspace->plot(), f.workspace->scopePlots()[0].get());
    EXPECT_EQ(f.workspace->descriptionLabel()->stringValue(), "示波器 · 显示参考");
    EXPECT_EQ(f.workspace->statusLabel()->stringValue(),
              "示波器采集当前效果的最终输出。播放、移动时间线或调整颜色后更新；透明像素不计入。");
    EXPECT_TRUE(f.workspace->statusLabel()->isHidden());
    EXPECT_TRUE(f.workspace->trackingPreview()->isHidden());
    // The panel already fills the pane while hidden, so it covers the plots as soon as it is
    // revealed.
    EXPECT_EQ(f.workspace->trackingPreview()->frame(), f.workspace->scopePane()->bounds());
}

TEST(QXColorWorkspaceScopes, APublishedMeasurementReachesEveryPlotAndTheTexts) {
    ScopesFixture f;
    f.show();
    // A grey capture of the renderer's sample size, published as the render path does.
    const std::vector<QXCompositeRGBA> grey(57600, QXCompositeRGBA{0.25f, 0.25f, 0.25f, 0.5f});
    // A capture needs a ticket first. Its generation goes into the sample and the ticket itself is
    // handed back on publishing, so the two must come from the same begin call.
    const auto ticket = f.renderer.beginScopeCapture();
    ASSERT_TRUE(ticket.has_value());
    f.renderer.publishScopeCapture(
        std::make_shared<QXScopeSample>(ns::Value::data(grey.data(), grey.size() * sizeof(QXCompositeRGBA)),
                                        ns::Dictionary{{"time", 0.5}}, ns::Time::make(1, 2), ticket->generation,
                                        nullptr),
        *ticket);
    // The measurement reaches the views asynchronously, so the test runs the main loop until a
    // raster appears. It has to wait on a plot that gets one: the histogram's stays null, as
    // checked below.
    ASSERT_TRUE(qxtest::runMainUntil([&] { return f.workspace->plot()->raster() != nullptr; }));
    const ns::Value metadata = f.renderer.scopeMetadata();
    for (const auto& plot : f.workspace->scopePlots()) {
        // Identity, not equality: the four plots share the renderer's own metadata object.
        EXPECT_TRUE(sameObject(plot->metadata(), metadata));
        EXPECT_EQ(plot->raster() != nullptr, plot->mode() != QXScopeModeHistogram);
        // No pixel has zero alpha, so all 57600 count as valid.
        EXPECT_NE(plot->accessibilityLabel().find("有效取样 57600"), std::string::npos);
        EXPECT_EQ(plot->toolTip(), QXScopePlotToolTip(metadata));
    }
    EXPECT_EQ(f.workspace->descriptionLabel()->stringValue(), metadata["domain"].string());
    EXPECT_EQ(f.workspace->descriptionLabel()->toolTip(), QXScopeDescriptionToolTip(metadata));
    EXPECT_EQ(f.workspace->statusLabel()->stringValue(), QXScopeStatusText(metadata));
    EXPECT_NE(f.workspace->statusLabel()->stringValue().find("0.500 秒 · 有效 57600"), std::string::npos);

}

TEST(QXColorWorkspaceScopes, HostScopesButtonIsOneHostActionOrAClearError) {
    ScopesFixture f;
    f.show();
    f.workspace->hostScopesButton()->performClick();
    ASSERT_EQ(f.host.performed.size(), 1u);
    EXPECT_EQ(f.host.performed[0].first, 14u);
    EXPECT_EQ(f.host.performed[0].second, 1);  // inside the action
    // The action opened around the command is closed again; the checks after the refusals make
    // sure that holds on failure too.
    EXPECT_EQ(f.host.actionDepth, 0);

    f.host.refuse = true;
    f.workspace->hostScopesButton()->performClick();
    EXPECT_EQ(f.workspace->lastError(), "宿主拒绝");
    // refuse is still true here, so the different message shows that the command was not
    // attempted: the interface lookup came back null first.
    f.host.commands = false;
    f.workspace->hostScopesButton()->performClick();
    EXPECT_EQ(f.workspace->lastError(), "当前宿主无法切换 FCP 示波器");
    EXPECT_EQ(f.host.actionDepth, 0);
}

TEST(QXColorWorkspaceScopes, TrackingPanelCoversThePlotsUntilTheUserReturns) {
    ScopesFixture f;
    // A status while the window is not shown changes nothing.
    f.postStatus(firstFrame());
    EXPECT_TRUE(f.workspace->trackingPreview()->isHidden());

    f.show();
    f.postStatus(firstFrame());
    QXTrackingPreview& panel = *f.workspace->trackingPreview();
    // Lays the panel out now, as the preview's width and height are checked below.
    panel.layoutSubtreeIfNeeded();
    ASSERT_FALSE(panel.isHidden());
    for (const auto& plot : f.workspace->scopePlots()) EXPECT_TRUE(plot->isHidden());
    EXPECT_TRUE(f.workspace->descriptionLabel()->isHidden());
    EXPECT_TRUE(f.workspace->hostScopesButton()->isHidden());
    EXPECT_EQ(panel.progress()->accessibilityValue().doubleValue(), 0.5);
    EXPECT_NE(panel.preview()->accessibilityLabel().find("0.080"), std::string::npos);
    EXPECT_TRUE(panel.preview()->clipsToBounds());
    EXPECT_GT(panel.preview()->frame().width(), 200);
    EXPECT_GT(panel.preview()->frame().height(), 120);

    // A status without "tracking" is not the tracker's and is ignored.
    f.postStatus({{"message", "其他"}});
    EXPECT_EQ(panel.status()->stringValue(), "正向 · 3 / 6 帧 · 50%");

    // Stop while running asks the analysis to cancel, and only that.
    std::vector<ns::Value> requests;
    // Declared after requests, so it is destroyed first and the handler cannot run with a dangling
    // reference to the vector. It listens for this host only.
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    QXToolTrack, &f.host,
                                    [&](const ns::Notification& n) { requests.push_back(n.userInfo); }));
    panel.actionButton()->performClick();
    ASSERT_EQ(requests.size(), 1u);
    // The whole dictionary is compared, so an additional key in the cancel request would fail the
    // test.
    EXPECT_EQ(requests[0], ns::Value(ns::Dictionary{{"direction", 9}}));
    // Asking to cancel does not end the pass by itself; the panel stays until a status with
    // "tracking" false arrives.
    EXPECT_FALSE(panel.isHidden());

    // The end of the pass keeps the last frame; the button then returns to the scopes.
    f.postStatus({{"message", "已取消；保留最后连续可信轨迹"}, {"tracking", false}});
    EXPECT_FALSE(panel.isHidden());
    EXPECT_NE(panel.preview()->accessibilityLabel().find("0.080"), std::string::npos);
    EXPECT_EQ(panel.actionButton()->title(), "返回示波器");
    panel.actionButton()->performClick();
    // The same button now has a different effect: still one request, so the second click returned
    // to the scopes without posting another cancel.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(panel.isHidden());
    for (const auto& plot : f.workspace->scopePlots()) EXPECT_FALSE(plot->isHidden());
    EXPECT_FALSE(f.workspace->hostScopesButton()->isHidden());
}

TEST(QXColorWorkspaceScopes, SelectingAnotherMaskDismissesOnlyAFinishedPanel) {
    ScopesFixture f;
    f.show();
    QXTrackingPreview& panel = *f.workspace->trackingPreview();
    // Calls the workspace's handler directly instead of posting through the notification center.
    const auto select = [&](const char* mask) {
        f.workspace->workspaceCanvasSelection(
            ns::Notification{QXToolCanvasSelection, &f.host, ns::Value(ns::Dictionary{{"mask", mask}})});
    };
    f.postStatus(firstFrame());
    select("m2");  // still running: the panel stays
    EXPECT_FALSE(panel.isHidden());
    // This status ends the pass without naming a mask, so the panel has to remember "m1" from the
    // first frame for the next two selections to be told apart.
    f.postStatus({{"message", "完成"}, {"tracking", false}});
    select("m1");  // the mask it shows: it stays
    EXPECT_FALSE(panel.isHidden());
    select("m2");
    EXPECT_TRUE(panel.isHidden());
    EXPECT_FALSE(f.workspace->plot()->isHidden());
}

TEST(QXColorWorkspaceScopes, CloseResetsTheTrackingPanelAndGivesBackThePlots) {
    ScopesFixture f;
    f.show();
    f.postStatus(firstFrame());
    // Makes sure the panel is up with a pass still running, so the close below interrupts it
    // instead of finding it already finished.
    ASSERT_FALSE(f.workspace->trackingPreview()->isHidden());
    f.workspace->close();
    EXPECT_TRUE(f.workspace->trackingPreview()->isHidden());
    EXPECT_FALSE(f.workspace->trackingPreview()->running());
    EXPECT_EQ(f.workspace->trackingPreview()->maskID(), "");
    // The plots are unhidden even though the window is closed, so hiding them for the pass does
    // not carry over to a later showing.
    for (const auto& plot : f.workspace->scopePlots()) EXPECT_FALSE(plot->isHidden());
}

}  // namespace
