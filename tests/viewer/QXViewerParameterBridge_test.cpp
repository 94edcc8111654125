// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge: the frame the host displays at the end of a clip,
// snapshots published per frame time, and gestures that write one undo step only
// while the host still shows the gesture's frame.
#include "viewer/QXViewerParameterBridge.h"

#include <gtest/gtest.h>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXDiagnosticManager.h"

namespace {

using ns::Time;

class TimedHost : public fx::testing::QXDiagnosticManager, public fx::TimingAPI_v4 {
public:
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        if (name == fx::TimingAPI_v4::kProtocolName) return timed ? static_cast<fx::TimingAPI_v4*>(this) : nullptr;
        return QXDiagnosticManager::apiForProtocol(name);
    }
    std::optional<Time> startTimeOfInputToFilter() override { return start; }
    std::optional<Time> durationTimeOfInputToFilter() override { return duration; }
    std::optional<Time> frameDuration() override { return frame; }
    Time currentTime() override { return now; }
    bool startUndoGroup(const std::string& name) override {
        titles.push_back(name);
        return QXDiagnosticManager::startUndoGroup(name);
    }

    bool timed = true;
    std::optional<Time> start = Time::zero();
    std::optional<Time> duration = Time::make(4, 1);
    std::optional<Time> frame = Time::make(1, 25);
    Time now = Time::zero();
    std::vector<std::string> titles;
};

void drain() { ns::RunLoop::main().runUntil(ns::uptime()); }

TEST(QXViewerParameterBridge, DisplayedFrameIsOneFrameEarlierOnlyAtTheExclusiveEnd) {
    TimedHost host;
    struct Case {
        const char* name;
        Time start, duration, frame, time, expected;
    };
    const Case cases[] = {
        {"exclusive end", Time::zero(), Time::make(4, 1), Time::make(1, 25), Time::make(4, 1), Time::make(99, 25)},
        {"inside", Time::zero(), Time::make(4, 1), Time::make(1, 25), Time::make(2, 1), Time::make(2, 1)},
        {"zero frame", Time::zero(), Time::make(4, 1), Time::zero(), Time::make(4, 1), Time::make(4, 1)},
        {"invalid frame", Time::zero(), Time::make(4, 1), Time::invalid(), Time::make(4, 1), Time::make(4, 1)},
        {"never before start", Time::make(1, 1), Time::make(1, 50), Time::make(1, 25), Time::make(51, 50),
         Time::make(1, 1)},
        {"not numeric", Time::zero(), Time::make(4, 1), Time::make(1, 25), Time::invalid(), Time::invalid()},
    };
    for (const Case& c : cases) {
        host.start = c.start;
        host.duration = c.duration;
        host.frame = c.frame;
        const Time shown = QXHostDisplayedFrameTime(&host, c.time);
        EXPECT_TRUE(shown == c.expected && shown.isValid() == c.expected.isValid()) << c.name;
    }
    host.timed = false;
    EXPECT_EQ(QXHostDisplayedFrameTime(&host, Time::make(4, 1)), Time::make(4, 1));
}

TEST(QXViewerParameterBridge, SnapshotsAreKeptPerFrameTime) {
    TimedHost host;
    QXViewerParameterBridge bridge(&host);
    QXUniforms record;
    QXDefaultUniforms(&record);
    record.exposure = 0.25f;
    const ns::Value document = QXInitialToolDocument();
    const Time t = Time::make(1, 24);

    bridge.publishUniforms(&record, document, t);
    ns::Value snapshot = bridge.snapshotAtTime(t);
    ASSERT_TRUE(snapshot.isDictionary());
    EXPECT_EQ(snapshot["uniforms"].bytes().size(), sizeof(QXUniforms));
    EXPECT_EQ(snapshot["document"], document);
    EXPECT_EQ(snapshot["timeValue"].integerValue(), 1);
    EXPECT_EQ(snapshot["timeScale"].integerValue(), 24);
    EXPECT_FALSE(snapshot.contains("spider"));
    EXPECT_TRUE(bridge.snapshotAtTime(Time::make(2, 24)).isNil());

    // Assets join the snapshot of their own time only.
    bridge.publishAssets(QXAssetState(), Time::make(2, 24));
    EXPECT_FALSE(bridge.snapshotAtTime(t).contains("spider"));
    bridge.publishAssets(QXAssetState(), t);
    EXPECT_EQ(bridge.snapshotAtTime(t)["spider"], ns::Value::data(ns::Bytes()));

    // A document that is not a tool document, a missing record or a time that is not
    // numeric change nothing.
    bridge.publishUniforms(&record, ns::Value(ns::Dictionary{{"schema", ns::Value(99)}}), Time::make(3, 24));
    bridge.publishUniforms(nullptr, document, Time::make(3, 24));
    bridge.publishUniforms(&record, document, Time::invalid());
    EXPECT_TRUE(bridge.snapshotAtTime(t).isDictionary());

    // The viewer's selected node travels with the snapshot.
    ns::NotificationCenter::defaultCenter().post(QXWorkspaceToolSelection, &host,
                                                 ns::Value(ns::Dictionary{{"node", ns::Value("base:hsl")}}));
    EXPECT_EQ(bridge.snapshotAtTime(t)["selectedNode"], ns::Value("base:hsl"));

    bridge.invalidate();
    EXPECT_TRUE(bridge.snapshotAtTime(t).isNil());
    bridge.publishUniforms(&record, document, t);
    EXPECT_TRUE(bridge.snapshotAtTime(t).isNil());
}

TEST(QXViewerParameterBridge, GestureWritesOneUndoStepWhileTheFrameIsShown) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor* exposure = QXDescriptorForKey("exposure");
    const QXDescriptor* contrast = QXDescriptorForKey("contrast");
    const Time t = Time::zero();
    auto values = [](std::initializer_list<std::pair<const char*, double>> pairs) {
        ns::Dictionary d;
        for (const auto& [k, v] : pairs) d[k] = ns::Value(v);
        return ns::Value(d);
    };

    int changes = 0;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver observer(center,
                                center.addObserver(QXModelChanged, &host, [&](const ns::Notification&) { ++changes; }));

    // Ten steps of one slider: ten writes, one undo step with the slider's title.
    EXPECT_NE(bridge.beginParameters({exposure}, "base:base", values({{"exposure", 0.0}}), t), 0u);
    for (int i = 1; i <= 10; ++i) bridge.changeValues(values({{"exposure", i / 10.0}}));
    EXPECT_NE(bridge.endGesture(), 0u);
    drain();
    EXPECT_DOUBLE_EQ(host.values[exposure->pid], 1.0);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    ASSERT_EQ(host.titles.size(), 1u);
    EXPECT_EQ(host.titles[0], "画面调整 · " + exposure->title);
    EXPECT_EQ(changes, 10);

    // Two parameters: the graphic controls' title.
    bridge.beginParameters({exposure, contrast}, "base:base", values({{"exposure", 1.0}, {"contrast", 0.0}}), t);
    bridge.changeValues(values({{"exposure", 0.5}, {"contrast", 0.25}}));
    bridge.endGesture();
    drain();
    EXPECT_EQ(host.titles.back(), "画面调整 · 图形控件");
    EXPECT_DOUBLE_EQ(host.values[contrast->pid], 0.25);

    // The playhead moves during the drag: the writer closes and nothing more is written.
    bridge.beginParameters({exposure}, "base:base", values({{"exposure", 0.5}}), t);
    bridge.changeValues(values({{"exposure", 0.6}}));
    drain();
    host.now = Time::make(1, 25);
    bridge.changeValues(values({{"exposure", 0.9}}));
    bridge.endGesture();
    drain();
    EXPECT_DOUBLE_EQ(host.values[exposure->pid], 0.6);
    EXPECT_EQ(host.undoStarts, host.undoEnds);
    host.now = t;

    // An unknown node opens no writer; the other begins are refused outright: a value
    // that is not a number, a count mismatch, a time that is not numeric, a repeated
    // target.
    const std::size_t undoBefore = host.titles.size();
    bridge.beginParameters({exposure}, "base:nothing", values({{"exposure", 0.0}}), t);
    drain();
    bridge.changeValues(values({{"exposure", 0.3}}));
    bridge.endGesture();
    EXPECT_EQ(bridge.beginParameters({exposure}, "base:base", ns::Value(ns::Dictionary{{"exposure", ns::Value("x")}}),
                                     t),
              0u);
    EXPECT_EQ(bridge.beginParameters({exposure}, "base:base", values({}), t), 0u);
    EXPECT_EQ(bridge.beginParameters({exposure}, "base:base", values({{"exposure", 0.0}}), Time::invalid()), 0u);
    EXPECT_EQ(bridge.beginParameters({exposure, exposure}, "base:base", values({{"exposure", 0.0}}), t), 0u);
    drain();
    EXPECT_EQ(host.titles.size(), undoBefore);
    EXPECT_DOUBLE_EQ(host.values[exposure->pid], 0.6);
}

}  // namespace
