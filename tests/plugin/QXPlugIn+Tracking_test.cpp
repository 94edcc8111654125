// SPDX-License-Identifier: Apache-2.0
// Region tracking through the host's analysis, played by the host driver on the
// fake parameter host and the tracking probe: whole passes forward, backward and
// both ways over a texture with known motion, one merged write at the end (counted
// write by write, with the host action and the undo group it falls in), passes that
// the host stops, that see the playhead move, the mask change, a dropped frame, a
// cancel or a frame without texture, the refusals of a request, and the previews
// coalesced on the injectable clock.
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/testing/QXAnalysisHostDriver.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "fxplug/testing/QXToolTrackingProbe.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "plugin/QXPlugIn+Tracking.h"
#include "plugin/QXPlugIn.h"
#include "selftest/QXTrackingFrames.h"
#include "tracking/QXToolCapture.h"

namespace qx_plug_in_tracking_test {

namespace {

using fx::testing::QXAnalysisHostDriver;
using fx::testing::QXAnalysisPassOptions;
using fx::testing::QXAnalysisPassRecord;
using fx::testing::QXDiagnosticManager;
using fx::testing::QXDiagnosticTile;
using fx::testing::QXToolTrackingProbe;

const ns::Time kFrame = ns::Time::make(1001, 24000);

ns::Time frameTime(std::int64_t k) { return ns::Time::make(1001 * k, 24000); }

// The parameter host, counting every write of the tool document with the host
// action depth and the undo group it happened in.
class CountingHost : public QXDiagnosticManager {
public:
    void startAction(const void* initiator) override {
        ++actionDepth;
        QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        --actionDepth;
        QXDiagnosticManager::endAction(initiator);
    }
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID id, const ns::Time& time) override {
        if (id == QXToolsParameterID) {
            ++documentWrites;
            writesOutsideAction += actionDepth > 0 ? 0 : 1;
            writesOutsideUndo += undoActive ? 0 : 1;
        }
        return QXDiagnosticManager::setCustomParameterValue(value, id, time);
    }
    int actionDepth = 0;
    int documentWrites = 0;
    int writesOutsideAction = 0;
    int writesOutsideUndo = 0;
};

// The left half of a tile's image, as a host hands a tile of a larger image.
struct PartialTile final : fx::ImageTile {
    const QXDiagnosticTile& whole;
    explicit PartialTile(const QXDiagnosticTile& t) : whole(t) {}
    fx::Rect imagePixelBounds() const override { return whole.bounds; }
    fx::Rect tilePixelBounds() const override { return fx::Rect{0, 0, whole.bounds.right / 2, whole.bounds.top}; }
    fx::ImageOrigin imageOrigin() const override { return whole.imageOrigin(); }
    double pixelAspect() const override { return 1; }
    fx::ColorSpaceRef colorSpace() const override { return nullptr; }
    fx::SurfaceRef ioSurface() const override { return nullptr; }
    fx::TextureRef metalTextureForDevice(const mtl::Device& d) const override { return whole.metalTextureForDevice(d); }
    std::uint64_t deviceRegistryID() const override { return whole.deviceRegistryID(); }
};

class TrackingPass : public ::testing::Test {
protected:
    void SetUp() override {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        ASSERT_TRUE(QXCreateParameters(&host, nullptr));
        device = mtl::CopyAllDevices().front();
        tile = QXDiagnosticTile::create(device, 320, 192);
        ASSERT_NE(tile, nullptr);
        mask = QXNewMask(QXMaskKindRectangle);
        QXMaskParameters p = QXMaskAtTime(mask, ns::Time::zero());
        p.width = 0.65f;
        p.height = 0.65f;
        p.feather = 0;
        ns::Dictionary m = mask.mutableDictionary();
        m["parameters"] = QXMaskParametersData(p);
        mask = ns::Value(std::move(m));
        ns::Value document = QXInitialToolDocument();
        ns::Dictionary d = document.mutableDictionary();
        d["baseMasks"] = ns::Value(ns::Dictionary{{"hsl", ns::Value(ns::Array{mask})}});
        document = ns::Value(std::move(d));
        ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
        original = QXReadTools(&host, ns::Time::zero()).document();
        host.documentWrites = host.writesOutsideAction = host.writesOutsideUndo = 0;
        effect = std::make_unique<QXPlugIn>(&probe);
        observer = ns::NotificationCenter::defaultCenter().addObserver(
            QXToolTrackingStatus, &probe, [this](const ns::Notification& note) { statuses.push_back(note.userInfo); },
            this);
        driver = std::make_unique<QXAnalysisHostDriver>(
            probe, *effect, *tile, [this](std::int64_t k, const ns::Time&) { paint(k); },
            ns::TimeRange::make(ns::Time::zero(), ns::Time::make(6006, 24000)), kFrame);
    }
    void TearDown() override {
        ns::NotificationCenter::defaultCenter().removeObserver(this);
        pump(0.05);
        effect.reset();
    }

    virtual void paint(std::int64_t k) {
        if (flatFrames.count(k)) {
            std::vector<std::uint16_t> flat(320 * 192 * 4, 0x2E66);
            for (std::size_t i = 3; i < flat.size(); i += 4) flat[i] = 0x3C00;
            tile->texture->replaceRegion(mtl::Region::make2D(0, 0, 320, 192), 0, flat.data(), 320 * 8);
            return;
        }
        if (k == cancelAt) {
            ns::NotificationCenter::defaultCenter().post(
                QXToolTrack, &probe, ns::Value(ns::Dictionary{{"mask", mask["id"]}, {"direction", 9}}));
        }
        qx::diagnostics::writeTrackingFrame(*tile, *device, std::int32_t(k));
    }

    static void pump(double seconds) { ns::RunLoop::main().runUntil(ns::uptime() + seconds); }

    void request(std::int64_t direction, std::int64_t atFrame) {
        probe.time = frameTime(atFrame);
        probe.state = fx::kAnalysisStateNone;
        ns::NotificationCenter::defaultCenter().post(
            QXToolTrack, &probe,
            ns::Value(ns::Dictionary{{"node", "base:hsl"}, {"mask", mask["id"]}, {"direction", direction}}));
    }

    ns::Value trackedMask() {
        const ns::Value document = QXReadTools(&host, ns::Time::zero()).document();
        return QXMasksForTool(document, "base:hsl")[0];
    }
    std::size_t keyCount() { return trackedMask()["keys"].count(); }
    bool documentUnchanged() { return QXReadTools(&host, ns::Time::zero()).document() == original; }
    std::string lastMessage() const {
        for (auto it = statuses.rbegin(); it != statuses.rend(); ++it)
            if ((*it)["message"].isString()) return (*it)["message"].string();
        return {};
    }

    CountingHost host;
    QXToolTrackingProbe probe{&host};
    std::shared_ptr<mtl::Device> device;
    std::unique_ptr<QXDiagnosticTile> tile;
    ns::Value mask;
    ns::Value original;
    std::unique_ptr<QXPlugIn> effect;
    std::unique_ptr<QXAnalysisHostDriver> driver;
    ns::ObserverToken observer{};
    std::vector<ns::Value> statuses;
    std::set<std::int64_t> flatFrames;
    std::int64_t cancelAt = -1;
};

// Forward from frame 0: six keys, the centre at frame 5 moved by the texture's
// (10, 5) pixels, and exactly one write, inside a host action and one undo group.
TEST_F(TrackingPass, ForwardPassWritesOnceAtTheEnd) {
    request(1, 0);
    ASSERT_EQ(driver->pendingPasses(), 1);
    const std::vector<QXAnalysisPassRecord> passes = driver->playAll();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_TRUE(passes[0].allFramesAnswered());
    EXPECT_EQ(passes[0].frames.size(), 6u);
    EXPECT_EQ(passes[0].range, ns::TimeRange::make(ns::Time::zero(), ns::Time::make(6006, 24000)));
    pump(0.1);
    EXPECT_EQ(keyCount(), 6u);
    const QXMaskParameters at5 = QXMaskAtTime(trackedMask(), frameTime(5));
    EXPECT_NEAR(at5.centerX, 0.5 + 10.0 / 320.0, 0.004);
    EXPECT_NEAR(at5.centerY, 0.5 + 5.0 / 192.0, 0.004);
    EXPECT_EQ(host.documentWrites, 1);
    EXPECT_EQ(host.writesOutsideAction, 0);
    EXPECT_EQ(host.writesOutsideUndo, 0);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(lastMessage(), "正向跟踪完成 · 6 个轨迹键");
    EXPECT_FALSE(effect->trackingActive());
    // The working images are released with the pass.
    const ns::Value devices = effect->toolCaptureDevices();
    for (const auto& [id, entry] : devices.dictionary()) {
        for (const char* key : {"encoded", "bytes", "buffer", "previewBuffer"}) EXPECT_FALSE(entry.contains(key)) << key;
    }
}

// Backward from frame 5 down to 0: the host is asked for [0, 6F) and gets the
// frames latest first; the keys at frame 0 are back at the start.
TEST_F(TrackingPass, BackwardPassRunsLatestFirst) {
    request(-1, 5);
    const std::vector<QXAnalysisPassRecord> passes = driver->playAll();
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_TRUE(passes[0].backward);
    ASSERT_EQ(passes[0].frames.size(), 6u);
    EXPECT_EQ(passes[0].frames.front().index, 5);
    EXPECT_EQ(passes[0].frames.back().index, 0);
    EXPECT_TRUE(passes[0].allFramesAnswered());
    pump(0.1);
    EXPECT_EQ(keyCount(), 6u);
    const QXMaskParameters at0 = QXMaskAtTime(trackedMask(), ns::Time::zero());
    EXPECT_NEAR(at0.centerX, 0.5 - 10.0 / 320.0, 0.004);
    EXPECT_NEAR(at0.centerY, 0.5 - 5.0 / 192.0, 0.004);
    EXPECT_EQ(host.documentWrites, 1);
    EXPECT_EQ(host.undoStarts, 1);
}

// Both ways from frame 2: forward over 2..5, then (started by the effect after
// the first clean-up) backward over 2..0; the start frame is counted once, in the
// keys and in the progress, and the whole job writes once.
TEST_F(TrackingPass, TwoWayPassSharesTheStartAndWritesOnce) {
    request(0, 2);
    const std::vector<QXAnalysisPassRecord> passes = driver->playAll();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_FALSE(passes[0].backward);
    EXPECT_TRUE(passes[1].backward);
    EXPECT_EQ(passes[0].frames.size(), 4u);
    EXPECT_EQ(passes[1].frames.size(), 3u);
    EXPECT_TRUE(passes[0].allFramesAnswered() && passes[1].allFramesAnswered());
    EXPECT_EQ(probe.backwardStarts, 1);
    pump(0.1);
    EXPECT_EQ(keyCount(), 6u);
    EXPECT_EQ(host.documentWrites, 1);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(lastMessage(), "双向跟踪完成 · 6 个轨迹键");
    std::int64_t completed = 0;
    bool sawBackward = false;
    for (const ns::Value& s : statuses) {
        if (!s.contains("shape")) continue;
        EXPECT_GE(s["completed"].integerValue(), completed);
        completed = s["completed"].integerValue();
        EXPECT_EQ(s["total"].integerValue(), 6);
        sawBackward = sawBackward || s["backward"].boolValue();
    }
    EXPECT_TRUE(sawBackward);
    EXPECT_EQ(completed, 6);
}

// The two ways a pass ends early from outside, and the viewer's own stop, agree:
// the keys recorded so far are merged and written once, inside one host action
// and one undo group, at the host's current time. The host stops after 20 of 48
// frames; the playhead moves away after two of six; the user cancels at frame 3.
TEST_F(TrackingPass, StoppedMovedAndCancelledPassesWriteTheirKeysOnce) {
    struct Case {
        const char* name;
        std::int64_t frames;  // the clip's length
        std::optional<std::int32_t> stopAfter;
        std::optional<std::int32_t> moveAfter;
        std::int64_t cancelAt;
        std::size_t keys;
        std::string message;
    };
    const Case cases[] = {
        {"host stop", 48, 20, std::nullopt, -1, 20, "正向跟踪完成 · 20 个轨迹键"},
        {"moved playhead", 6, std::nullopt, 2, -1, 6, "正向跟踪完成 · 6 个轨迹键"},
        {"viewer stop", 6, std::nullopt, std::nullopt, 3, 3, "已取消；保留最后连续可信轨迹"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QXWriteTools(&host, original, ns::Time::zero()));
        host.documentWrites = host.writesOutsideAction = host.writesOutsideUndo = 0;
        host.undoStarts = host.undoEnds = 0;
        cancelAt = c.cancelAt;
        // Each case plays on a driver of its own clip length, which counts the
        // analyses started from zero.
        probe.forwardStarts = probe.backwardStarts = 0;
        QXAnalysisHostDriver clip(probe, *effect, *tile, [this](std::int64_t k, const ns::Time&) { paint(k); },
                                  ns::TimeRange::make(ns::Time::zero(), frameTime(c.frames)), kFrame);
        request(1, 0);
        QXAnalysisPassOptions options;
        options.stopAfterFrames = c.stopAfter;
        options.movePlayheadAfterFrames = c.moveAfter;
        options.playheadTime = frameTime(4);
        const std::vector<QXAnalysisPassRecord> passes = clip.playAll(options);
        ASSERT_EQ(passes.size(), 1u);
        EXPECT_EQ(passes[0].stopped, c.stopAfter.has_value());
        pump(0.1);
        EXPECT_EQ(keyCount(), c.keys);
        const ns::Value keys = trackedMask()["keys"];
        ASSERT_EQ(keys.count(), c.keys);
        EXPECT_EQ(keys[c.keys - 1]["value"].integerValue(), 1001 * std::int64_t(c.keys - 1));
        EXPECT_EQ(host.documentWrites, 1);
        EXPECT_EQ(host.writesOutsideAction, 0);
        EXPECT_EQ(host.writesOutsideUndo, 0);
        EXPECT_EQ(host.undoStarts, 1);
        EXPECT_EQ(host.undoEnds, 1);
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_FALSE(effect->trackingActive());
    }
    cancelAt = -1;
}

// A mask edited while the pass runs is left as edited.
TEST_F(TrackingPass, MaskChangedUnderThePassIsNotOverwritten) {
    request(1, 0);
    QXAnalysisPassOptions noCleanUp;
    noCleanUp.cleanUp = false;
    ASSERT_TRUE(driver->play(noCleanUp).has_value());
    ns::Value document = QXReadTools(&host, ns::Time::zero()).document();
    ns::Dictionary edited = mask.mutableDictionary();
    edited["enabled"] = false;
    ASSERT_TRUE(QXSetToolMasks(document, "base:hsl", ns::Value(ns::Array{ns::Value(std::move(edited))})));
    ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
    const ns::Value expected = QXReadTools(&host, ns::Time::zero()).document();
    const int writes = host.documentWrites;
    effect->cleanupAnalysis(nullptr);
    pump(0.1);
    EXPECT_EQ(QXReadTools(&host, ns::Time::zero()).document(), expected);
    EXPECT_EQ(host.documentWrites, writes);
    EXPECT_EQ(host.undoStarts, 0);
    EXPECT_EQ(lastMessage(), "目标工具或蒙版已更改，已丢弃过期跟踪结果");
}

// The ends a pass can meet on the way, each with its answer to the host and what
// it keeps: a cancel and a frame without texture end quietly (FxPlug code 24) and
// keep the trusted keys before them, written whole in one write; a dropped frame
// stops the pass with the tracking domain's code 2 and keeps the keys up to the gap.
TEST_F(TrackingPass, EndsKeepOnlyTheTrustedPrefix) {
    struct Case {
        const char* name;
        std::int64_t cancelAt = -1;
        std::int64_t flatAt = -1;
        std::int64_t skip = -1;
        const char* domain;
        std::int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {"cancel", 3, -1, -1, fx::kFxPlugErrorDomain, 24, "已取消；保留最后连续可信轨迹"},
        {"flat frame", -1, 3, -1, fx::kFxPlugErrorDomain, 24, "，已保留 3 帧可信轨迹；可调整区域后从此处继续"},
        {"dropped frame", -1, -1, 3, "com.quilo.color.tracking", 2, "宿主帧序列不连续，停在最后可信帧"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QXWriteTools(&host, original, ns::Time::zero()));
        host.documentWrites = 0;
        host.undoStarts = host.undoEnds = 0;
        flatFrames.clear();
        if (c.flatAt >= 0) flatFrames.insert(c.flatAt);
        cancelAt = c.cancelAt;
        request(1, 0);
        QXAnalysisPassOptions options;
        if (c.skip >= 0) options.skipFrames = {c.skip};
        const std::vector<QXAnalysisPassRecord> passes = driver->playAll(options);
        ASSERT_EQ(passes.size(), 1u);
        ASSERT_EQ(passes[0].frames.size(), 4u);
        EXPECT_FALSE(passes[0].frames.back().answered);
        ASSERT_TRUE(passes[0].error.has_value());
        EXPECT_EQ(passes[0].error->domain, c.domain);
        EXPECT_EQ(passes[0].error->code, c.code);
        // The loss text names the tracker's reason first, then what is kept.
        if (c.code == 24) {
            EXPECT_NE(passes[0].error->localizedDescription.find(c.message), std::string::npos);
        }
        pump(0.1);
        EXPECT_EQ(keyCount(), 3u);
        EXPECT_EQ(host.documentWrites, 1);
        EXPECT_EQ(host.undoStarts, 1);
        EXPECT_NE(lastMessage().find(c.message), std::string::npos) << lastMessage();
        // Any later frame is refused quietly: no pass runs.
        qx::Error late;
        EXPECT_FALSE(effect->analyzeFrame(*tile, frameTime(4), &late));
        EXPECT_TRUE(late.is(fx::kFxPlugErrorDomain, 24));
    }
    cancelAt = -1;
}

// A frame without texture at the start, and host frames the capture cannot read:
// the pass ends at once with its message and writes nothing.
TEST_F(TrackingPass, UnusableFirstFramesWriteNothing) {
    flatFrames.insert(0);
    request(1, 0);
    std::vector<QXAnalysisPassRecord> passes = driver->playAll();
    ASSERT_EQ(passes.size(), 1u);
    ASSERT_EQ(passes[0].frames.size(), 1u);
    EXPECT_TRUE(passes[0].error && passes[0].error->is(fx::kFxPlugErrorDomain, 24));
    pump(0.1);
    EXPECT_EQ(lastMessage(), "蒙版内纹理不足，原蒙版已保留");
    EXPECT_TRUE(documentUnchanged());

    // A tile that covers only part of its image, and one too narrow to track.
    flatFrames.clear();
    PartialTile partial(*tile);
    const std::unique_ptr<QXDiagnosticTile> narrow = QXDiagnosticTile::create(device, 15, 192);
    ASSERT_NE(narrow, nullptr);
    for (const fx::ImageTile* frame : {static_cast<const fx::ImageTile*>(&partial),
                                       static_cast<const fx::ImageTile*>(narrow.get())}) {
        request(1, 0);
        ns::TimeRange range;
        ASSERT_TRUE(effect->desiredAnalysisTimeRange(&range, ns::TimeRange::make(ns::Time::zero(), frameTime(6)),
                                                     nullptr));
        ASSERT_TRUE(effect->setupAnalysisForTimeRange(range, kFrame, nullptr));
        qx::Error error;
        EXPECT_FALSE(effect->analyzeFrame(*frame, ns::Time::zero(), &error));
        EXPECT_TRUE(error.is("com.quilo.color.tracking", 2)) << error.domain << " " << error.code;
        EXPECT_EQ(error.localizedDescription, "宿主未返回完整源画面");
        pump(0.1);
        EXPECT_TRUE(documentUnchanged());
        EXPECT_FALSE(effect->trackingActive());
    }
    EXPECT_EQ(host.documentWrites, 0);
}

// Requests the effect refuses before arming, each with its status and no state.
TEST_F(TrackingPass, RefusedRequestsArmNothing) {
    // A pen path of two nodes.
    ns::Dictionary pen = QXNewMask(QXMaskKindPen).mutableDictionary();
    ns::Bytes two(pen["nodes"].bytes().begin(), pen["nodes"].bytes().begin() + 48);
    pen["nodes"] = ns::Value::data(two);
    const ns::Value penMask(std::move(pen));
    ns::Value document = original;
    ASSERT_TRUE(QXSetToolMasks(document, "base:spider", ns::Value(ns::Array{penMask})));
    ASSERT_TRUE(QXWriteTools(&host, document, ns::Time::zero()));
    ns::NotificationCenter::defaultCenter().post(
        QXToolTrack, &probe, ns::Value(ns::Dictionary{{"node", "base:spider"}, {"mask", penMask["id"]}, {"direction", 1}}));
    pump(0.05);
    EXPECT_EQ(lastMessage(), "跟踪需要矩形、椭圆或闭合钢笔区域");
    EXPECT_EQ(driver->pendingPasses(), 0);

    ns::NotificationCenter::defaultCenter().post(
        QXToolTrack, &probe, ns::Value(ns::Dictionary{{"node", "base:hsl"}, {"mask", "no-such-mask"}, {"direction", 1}}));
    pump(0.05);
    EXPECT_EQ(lastMessage(), "请先选择当前工具的启用蒙版");

    probe.state = fx::kAnalysisStateRunning;
    ns::NotificationCenter::defaultCenter().post(
        QXToolTrack, &probe, ns::Value(ns::Dictionary{{"node", "base:hsl"}, {"mask", mask["id"]}, {"direction", 1}}));
    pump(0.05);
    EXPECT_EQ(lastMessage(), "宿主未就绪，请等待当前分析结束");
    EXPECT_EQ(driver->pendingPasses(), 0);
    EXPECT_FALSE(effect->trackingActive());

    // A request while a pass runs.
    request(1, 0);
    EXPECT_TRUE(effect->trackingActive());
    ns::NotificationCenter::defaultCenter().post(
        QXToolTrack, &probe, ns::Value(ns::Dictionary{{"node", "base:hsl"}, {"mask", mask["id"]}, {"direction", 1}}));
    pump(0.05);
    EXPECT_EQ(lastMessage(), "请先取消当前跟踪");
    EXPECT_EQ(driver->pendingPasses(), 1);
}

// A request while the canvas draws (pen or shape) or while a canvas commit waits
// on the main queue is refused with the canvas status: nothing is armed, no
// analysis starts and nothing is written. Once the commit has run, the same
// request starts a pass.
TEST_F(TrackingPass, RequestsWhileTheCanvasDrawsAreRefused) {
    const std::string refusal = "请先完成或取消蒙版绘制，再开始跟踪。";
    const auto select = [this](bool pen, bool shape) {
        ns::NotificationCenter::defaultCenter().post(
            QXToolCanvasSelection, &probe,
            ns::Value(ns::Dictionary{{"node", "base:hsl"},
                                     {"mask", mask["id"]},
                                     {"document", QXReadTools(&host, ns::Time::zero()).document()},
                                     {"draw", pen},
                                     {"drawShape", shape}}));
        pump(0.02);
    };
    const auto expectRefused = [&](const char* what) {
        SCOPED_TRACE(what);
        statuses.clear();
        request(1, 0);
        pump(0.05);
        EXPECT_EQ(lastMessage(), refusal);
        EXPECT_EQ(driver->pendingPasses(), 0);
        EXPECT_EQ(probe.forwardStarts + probe.backwardStarts, 0);
        EXPECT_FALSE(effect->trackingActive());
        EXPECT_EQ(host.undoStarts, 0);
        EXPECT_TRUE(documentUnchanged());
    };
    select(true, false);
    expectRefused("pen drawing");
    select(false, true);
    expectRefused("shape drawing");

    // A drag of the mask's body ends in a commit queued on the main queue.
    select(false, false);
    effect->toolCanvasEvent(QXCanvasMouseDown, ns::Point{0.5, 0.5}, 1, 0, 0, ns::Time::zero());
    effect->toolCanvasEvent(QXCanvasMouseDragged, ns::Point{0.52, 0.5}, 1, 0, 0, ns::Time::zero());
    effect->toolCanvasEvent(QXCanvasMouseUp, ns::Point{0.52, 0.5}, 1, 0, 0, ns::Time::zero());
    statuses.clear();
    request(1, 0);
    EXPECT_EQ(driver->pendingPasses(), 0);
    EXPECT_FALSE(effect->trackingActive());
    EXPECT_EQ(host.documentWrites, 0);
    pump(0.05);
    // The commit's own status follows the refusal.
    bool refused = false;
    for (const ns::Value& status : statuses) refused = refused || status["message"] == ns::Value(refusal);
    EXPECT_TRUE(refused);
    EXPECT_EQ(host.documentWrites, 1);  // the canvas commit, not a track

    request(1, 0);
    EXPECT_TRUE(effect->trackingActive());
    EXPECT_EQ(driver->pendingPasses(), 1);
}

// Single steps: forward from frame 2 analyses 2 and 3, writes, and moves the
// playhead to frame 3 on the timeline (clip offset included); a third frame ends
// the pass quietly.
TEST_F(TrackingPass, SingleStepMovesThePlayhead) {
    probe.timelineOffset = ns::Time::make(4, 1);
    request(2, 2);
    ns::TimeRange range;
    ASSERT_TRUE(effect->desiredAnalysisTimeRange(&range, ns::TimeRange::make(ns::Time::zero(), frameTime(6)), nullptr));
    EXPECT_EQ(range, ns::TimeRange::make(frameTime(2), ns::Time::make(2002, 24000)));
    ASSERT_TRUE(effect->setupAnalysisForTimeRange(range, kFrame, nullptr));
    for (std::int64_t k : {2, 3}) {
        paint(k);
        EXPECT_TRUE(effect->analyzeFrame(*tile, frameTime(k), nullptr)) << k;
    }
    paint(4);
    qx::Error error;
    EXPECT_FALSE(effect->analyzeFrame(*tile, frameTime(4), &error));
    EXPECT_TRUE(error.is(fx::kFxPlugErrorDomain, 24));
    pump(0.1);
    EXPECT_EQ(keyCount(), 2u);
    EXPECT_EQ(probe.seekCount, 1);
    EXPECT_EQ(probe.seekTime, ns::Time::make(4, 1) + frameTime(3));
    EXPECT_EQ(probe.time, frameTime(3));
}

// Previews are coalesced: frames analysed within one 33 ms window post once, the
// newest, with its progress text.
TEST_F(TrackingPass, PreviewsCoalesceToTheNewest) {
    auto clock = std::make_shared<ns::ManualClock>();
    ns::ClockOverride usingClock(clock);
    request(1, 0);
    ns::RunLoop::main().runUntil(ns::uptime());
    statuses.clear();
    ns::TimeRange range;
    ASSERT_TRUE(effect->desiredAnalysisTimeRange(&range, ns::TimeRange::make(ns::Time::zero(), frameTime(6)), nullptr));
    ASSERT_TRUE(effect->setupAnalysisForTimeRange(range, kFrame, nullptr));
    for (std::int64_t k = 0; k < 3; ++k) {
        paint(k);
        ASSERT_TRUE(effect->analyzeFrame(*tile, frameTime(k), nullptr));
    }
    clock->advance(0.03);
    ns::RunLoop::main().runUntil(ns::uptime());
    EXPECT_TRUE(statuses.empty());
    clock->advance(0.004);
    ns::RunLoop::main().runUntil(ns::uptime());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["completed"].integerValue(), 3);
    EXPECT_EQ(statuses[0]["message"].string(), "正向 · 3 / 6 帧 · 50%");
    EXPECT_EQ(statuses[0]["rgba"].count(), 320u * 192u * 4u);
    EXPECT_TRUE(statuses[0]["tracking"].boolValue());
    effect->cleanupAnalysis(nullptr);
    clock->advance(0.1);
    ns::RunLoop::main().runUntil(ns::uptime());
}

}  // namespace

namespace {

// The range a pass asks for, by direction, with the clip's ends and bad times.
TEST(TrackingRange, ByDirectionAndClipEnds) {
    const ns::Time f = ns::Time::make(1001, 24000);
    const ns::TimeRange clip = ns::TimeRange::make(ns::Time::zero(), ns::Time::make(6006, 24000));
    const auto range = [](std::int64_t start, std::int64_t end) {
        return ns::TimeRange::fromTimeToTime(ns::Time::make(start, 24000), ns::Time::make(end, 24000));
    };
    const struct {
        std::int64_t reference;
        bool backward, single;
        ns::TimeRange expected;
    } cases[] = {
        {2002, false, false, range(2002, 6006)}, {2002, true, false, range(0, 3003)},
        {2002, false, true, range(2002, 4004)},  {2002, true, true, range(1001, 3003)},
        {0, true, false, range(0, 1001)},        {0, true, true, range(0, 1001)},
        {5005, false, true, range(5005, 6006)},  {5005, false, false, range(5005, 6006)},
    };
    for (const auto& c : cases) {
        const std::optional<ns::TimeRange> r =
            QXTrackingAnalysisRange(clip, ns::Time::make(c.reference, 24000), f, c.backward, c.single);
        ASSERT_TRUE(r.has_value()) << c.reference;
        EXPECT_EQ(*r, c.expected) << c.reference << (c.backward ? " backward" : " forward") << (c.single ? " single" : "");
    }
    // The reference outside the clip, at its end, of another epoch; no frame length.
    EXPECT_FALSE(QXTrackingAnalysisRange(clip, ns::Time::make(6006, 24000), f, false, false));
    EXPECT_FALSE(QXTrackingAnalysisRange(clip, ns::Time::make(-1001, 24000), f, true, false));
    EXPECT_FALSE(QXTrackingAnalysisRange(clip, ns::Time::makeWithEpoch(1001, 24000, 1), f, false, false));
    EXPECT_FALSE(QXTrackingAnalysisRange(clip, ns::Time::make(1001, 24000), ns::Time::zero(), false, false));
    EXPECT_FALSE(QXTrackingAnalysisRange(clip, ns::Time::invalid(), f, false, false));
}

// Outlines by kind: the rectangle's corners, 128 points on the ellipse, a pen
// path's segments (one point for a straight one, min(24, 256 / n) for a curve),
// and nothing for a pen path of two nodes.
TEST(TrackingOutline, ByMaskKind) {
    QXMaskParameters seed{};
    seed.kind = QXMaskKindRectangle;
    EXPECT_EQ(QXTrackingOutline(seed, ns::Value()).size(), 4u);
    seed.kind = QXMaskKindEllipse;
    const std::vector<qx::FlowPoint> ellipse = QXTrackingOutline(seed, ns::Value());
    ASSERT_EQ(ellipse.size(), 128u);
    EXPECT_FLOAT_EQ(ellipse[0].x, 0.5f);
    EXPECT_NEAR(ellipse[32].y, 0.5f, 1e-7);

    seed.kind = QXMaskKindPen;
    // Four nodes; the first has its outgoing handle off its anchor, so segment 0 is
    // curved and the other three straight.
    std::vector<float> nodes = {-0.5f, -0.5f, -0.5f, -0.5f, 0.0f,  -0.8f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f,
                                0.5f,  0.5f,  0.5f,  0.5f,  0.5f,  0.5f,  -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f};
    const ns::Value data = ns::Value::data(nodes.data(), nodes.size() * 4);
    const std::vector<qx::FlowPoint> pen = QXTrackingOutline(seed, data);
    ASSERT_EQ(pen.size(), 24u + 3u);
    EXPECT_FLOAT_EQ(pen[0].x, -0.5f);
    // t = 1/2 on the curve: (P0 + 3 C1 + 3 C2 + P3) / 8.
    EXPECT_NEAR(pen[12].x, (-0.5f + 3 * 0.0f + 3 * 0.5f + 0.5f) / 8, 1e-6);
    EXPECT_NEAR(pen[12].y, (-0.5f + 3 * -0.8f + 3 * -0.5f - 0.5f) / 8, 1e-6);
    EXPECT_TRUE(QXTrackingOutline(seed, ns::Value::data(nodes.data(), 12 * 4)).empty());
}

}  // namespace

}  // namespace qx_plug_in_tracking_test
