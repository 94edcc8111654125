// SPDX-License-Identifier: Apache-2.0
// The viewer parameter bridge: the frame the host displays at the end of a clip,
// snapshots published per frame time, and gestures that write one undo step only
// while the host still shows the gesture's frame.
#include "plugin/QXViewerParameterBridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "effect/QXModel.h"
#include "effect/QXParameters.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSRunLoop.h"
#include "fxplug/FxHostServices.h"
#include "fxplug/testing/QXDiagnosticManager.h"
#include "ViewerRailFixture.h"

namespace {

using qxtest::drain;
using ns::Time;

// Adds to the diagnostic host what these tests have to control: clip timing, the playhead, refused
// writes and unreadable values. It also counts host actions, so a test can tell how the bridge
// grouped its writes and whether one was made outside an action.
class TimedHost : public fx::testing::QXDiagnosticManager, public fx::TimingAPI_v4 {
public:
    fx::HostAPI* apiForProtocol(std::string_view name) override {
        if (name == fx::TimingAPI_v4::kProtocolName) {
            // Returning null is how a host without timing support looks to the bridge.
            if (!timed) return nullptr;
            // The cast picks the timing base explicitly. With two base classes the pointers to
            // them differ, and the caller will treat the result as the timing interface.
            return static_cast<fx::TimingAPI_v4*>(this);
        }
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
    void startAction(const void* initiator) override {
        // Actions may nest. Just the outermost one clears the flag, so a write in an inner action
        // still counts for the outer one.
        if (depth++ == 0) wrote = false;
        QXDiagnosticManager::startAction(initiator);
    }
    void endAction(const void* initiator) override {
        QXDiagnosticManager::endAction(initiator);
        // An action that ended without an accepted write is not counted; writeActions therefore
        // measures actions that changed something.
        if (--depth == 0 && wrote) ++writeActions;
    }
    // A write outside an action is counted; a refused parameter is not written.
    bool setFloatValue(double value, fx::ParameterID pid, const Time& time) override {
        // Counted before the refusal check, so even a refused attempt outside an action shows up.
        if (depth == 0) ++writesOutsideActions;
        if (refused.contains(pid)) return false;
        wrote = true;
        return QXDiagnosticManager::setFloatValue(value, pid, time);
    }
    // Custom values are not subject to the refused set, so a failure can be provoked at a float
    // parameter while the token or mesh write goes through.
    bool setCustomParameterValue(const ns::Value& value, fx::ParameterID pid, const Time& time) override {
        if (depth == 0) ++writesOutsideActions;
        wrote = true;
        return QXDiagnosticManager::setCustomParameterValue(value, pid, time);
    }
    bool getFloatValue(double* value, fx::ParameterID pid, const Time& time) override {
        // The caller's variable is left untouched, so code that ignores the false result would
        // work with its own initial value.
        if (unreadable.contains(pid)) return false;
        return QXDiagnosticManager::getFloatValue(value, pid, time);
    }

    // The default clip runs from 0 to 4 seconds at 25 frames per second: 100 frames, the last of
    // them at 99/25.
    bool timed = true;
    std::optional<Time> start = Time::zero();
    std::optional<Time> duration = Time::make(4, 1);
    std::optional<Time> frame = Time::make(1, 25);
    Time now = Time::zero();
    std::vector<std::string> titles;
    // Parameters whose float writes the host turns down; a test may clear the set in the middle of
    // a gesture.
    std::set<fx::ParameterID> refused;
    // Parameters whose value the host does not give.
    std::set<fx::ParameterID> unreadable;
    int depth = 0;
    bool wrote = false;
    int writeActions = 0;
    int writesOutsideActions = 0;
};

ns::Value numbers(std::initializer_list<std::pair<std::string, double>> pairs) {
    ns::Dictionary d;
    for (const auto& [k, v] : pairs) d[k] = ns::Value(v);
    return ns::Value(d);
}

// Throws on an unknown key, so a renamed parameter fails the test with its name instead of
// dereferencing null.
const QXDescriptor& descriptor(const char* key) {
    const QXDescriptor* found = QXDescriptorForKey(key);
    if (!found) throw std::runtime_error(std::string("no descriptor ") + key);
    return *found;
}

// The base tool type whose descriptors hold the key.
std::string ownerType(const char* key) {
    for (const std::string_view type : QXToolTypes()) {
        for (const QXDescriptor* d : QXBaseToolDescriptors(type)) {
            if (d && d->key == key) return std::string(type);
        }
    }
    // Empty when no tool type holds the key. Callers that build "base:" + type have to check for
    // this, or they would test an unknown node by accident.
    return {};
}


// A clip's end time is exclusive: a playhead standing there shows the last frame, which begins one
// frame duration earlier. Every other time comes back as it was given.
TEST(QXViewerParameterBridge, DisplayedFrameIsOneFrameEarlierOnlyAtTheExclusiveEnd) {
    TimedHost host;
    struct Case {
        const char* name;
        Time start, duration, frame, time, expected;
    };
    // At the end, 4 s less 1/25 s gives 99/25. In the clip from 1 s lasting 1/50 s, the end is
    // 51/50 and one frame less would be 49/50, before the start, so the result is held at 1 s. A
    // zero or invalid frame duration leaves nothing to subtract.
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
        // Validity is compared as well as the value, so an invalid time can be matched only by
        // another invalid one.
        EXPECT_TRUE(shown == c.expected && shown.isValid() == c.expected.isValid()) << c.name;
    }
    // Without the timing interface the clip's end is unknown, so even 4 s is returned unchanged.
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
    // The record is published as its raw bytes, so a reader must check this size before copying a
    // struct out of it.
    EXPECT_EQ(snapshot["uniforms"].bytes().size(), sizeof(QXUniforms));
    EXPECT_EQ(snapshot["document"], document);
    EXPECT_EQ(snapshot["timeValue"].integerValue(), 1);
    EXPECT_EQ(snapshot["timeScale"].integerValue(), 24);
    EXPECT_FALSE(snapshot.contains("spider"));
    // Lookup goes by the frame's time and does not fall back to a neighbour: 2/24 has no snapshot
    // although 1/24 has one.
    EXPECT_TRUE(bridge.snapshotAtTime(Time::make(2, 24)).isNil());

    // Assets join the snapshot of their own time only.
    bridge.publishAssets(QXAssetState(), Time::make(2, 24));
    EXPECT_FALSE(bridge.snapshotAtTime(t).contains("spider"));
    bridge.publishAssets(QXAssetState(), t);
    // An asset state without a mesh still adds the key, with empty data. A reader can thus tell
    // "assets known, no mesh" from "assets not published yet".
    EXPECT_EQ(bridge.snapshotAtTime(t)["spider"], ns::Value::data(ns::Bytes()));

    // A document that is not a tool document, a missing record or a time that is not
    // numeric change nothing.
    bridge.publishUniforms(&record, ns::Value(ns::Dictionary{{"schema", ns::Value(99)}}), Time::make(3, 24));
    bridge.publishUniforms(nullptr, document, Time::make(3, 24));
    bridge.publishUniforms(&record, document, Time::invalid());
    // The refused publications above must not disturb a good snapshot that is already kept.
    EXPECT_TRUE(bridge.snapshotAtTime(t).isDictionary());

    // The viewer's selected node travels with the snapshot.
    ns::NotificationCenter::defaultCenter().post(QXWorkspaceToolSelection, &host,
                                                 ns::Value(ns::Dictionary{{"node", ns::Value("base:hsl")}}));
    EXPECT_EQ(bridge.snapshotAtTime(t)["selectedNode"], ns::Value("base:hsl"));

    // Invalidation drops the kept snapshots and also closes the way in: the publication after it,
    // with arguments accepted earlier, leaves nothing behind.
    bridge.invalidate();
    EXPECT_TRUE(bridge.snapshotAtTime(t).isNil());
    bridge.publishUniforms(&record, document, t);
    EXPECT_TRUE(bridge.snapshotAtTime(t).isNil());
}

// begin, change and end queue their work, and drain() runs it on the main queue. Checks of the
// host therefore come after a drain, and the frame is compared with the playhead when the work
// runs, not when it is requested.
TEST(QXViewerParameterBridge, GestureWritesOneUndoStepWhileTheFrameIsShown) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor* exposure = QXDescriptorForKey("exposure");
    const QXDescriptor* contrast = QXDescriptorForKey("contrast");
    const Time t = Time::zero();
    // Values are passed by descriptor key; their number has to match the descriptors of the
    // gesture.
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
    // Ten different values from 0.1 to 1.0. They are not merged while they wait in the queue,
    // which the ten model changes below confirm.
    for (int i = 1; i <= 10; ++i) bridge.changeValues(values({{"exposure", i / 10.0}}));
    EXPECT_NE(bridge.endGesture(), 0u);
    drain();
    EXPECT_DOUBLE_EQ(host.values[exposure->pid], 1.0);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    ASSERT_EQ(host.titles.size(), 1u);
    // With one parameter the undo title names it, so the title depends on the descriptor and not
    // on the node.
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
    // Lets 0.6 reach the host while its frame is still shown. Without this drain the whole drag
    // would run after the move and write nothing.
    drain();
    host.now = Time::make(1, 25);
    bridge.changeValues(values({{"exposure", 0.9}}));
    bridge.endGesture();
    drain();
    // The value written before the move stays; it is neither replaced by 0.9 nor taken back.
    EXPECT_DOUBLE_EQ(host.values[exposure->pid], 0.6);
    EXPECT_EQ(host.undoStarts, host.undoEnds);
    // The playhead returns to the gesture time, so the refusals below cannot be explained by a
    // wrong frame.
    host.now = t;

    // An unknown node opens no writer; the other begins are refused outright: a value
    // that is not a number, a count mismatch, a time that is not numeric, a repeated
    // target.
    const std::size_t undoBefore = host.titles.size();
    // The node is judged on the main queue, so this begin is accepted first and dropped when the
    // queue runs. The refused ones below return 0 at once.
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
    // titles records each attempt to open a group, so an equal count proves that none was even
    // requested.
    EXPECT_EQ(host.titles.size(), undoBefore);
    EXPECT_DOUBLE_EQ(host.values[exposure->pid], 0.6);
}


// The sanitiser treats the kinds differently: a popup value is rounded and must then be a
// permitted choice, a boolean becomes 0 or 1, and a float is clamped. Input that is not finite or
// a range that makes no sense is refused for the float cases.
TEST(QXViewerParameterBridge, SanitiserSnapsPopupsRoundsBooleansAndRefusesBadValues) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    QXDescriptor listed;  // a popup with allowed values
    listed.kind = QXParameterKind::Popup;
    listed.min = 0;
    listed.max = 2;
    listed.values = {0, 1, 2};
    QXDescriptor outside = listed;  // an allowed value beyond the range
    // 5 is listed, but the maximum is set to 4: being listed is not enough, the range has to allow
    // the value too.
    outside.values = {0, 1, 5};
    outside.max = 4;
    QXDescriptor indexed;  // a popup of option indices
    indexed.kind = QXParameterKind::Popup;
    indexed.min = 0;
    indexed.max = 5;
    // Three options make 0, 1 and 2 valid indices, although the range goes to 5.
    indexed.options = {"a", "b", "c"};
    QXDescriptor flag;
    flag.kind = QXParameterKind::Bool;
    flag.min = 0;
    flag.max = 1;
    QXDescriptor slider;
    slider.min = -5;
    slider.max = 5;
    QXDescriptor open = slider;
    open.min = nan;
    QXDescriptor reversed = slider;
    // The minimum of 6 lies above the maximum of 5, so no value could be clamped into the range.
    reversed.min = 6;
    struct Case {
        const char* name;
        const QXDescriptor* descriptor;
        double value;
        bool accepted;
        double expected;
    };
    // Some traced values: 2.4 rounds to 2, 0.5 rounds up to 1, 3.6 becomes 4 and -0.6 becomes -1,
    // both of which are not listed. For the indexed popup 2.6 becomes 3, one past the last option.
    // A popup is refused outside its choices where a slider given 1000 ends at 5.
    const Case cases[] = {
        {"popup snaps to the nearest allowed value", &listed, 2.4, true, 2},
        {"popup rounds before matching", &listed, 0.5, true, 1},
        {"popup beyond its values", &listed, 3.6, false, 0},
        {"popup below its values", &listed, -0.6, false, 0},
        {"popup value outside the range", &outside, 5, false, 0},
        {"popup index", &indexed, 1.6, true, 2},
        {"popup index past the options", &indexed, 2.6, false, 0},
        {"popup negative index", &indexed, -0.6, false, 0},
        {"bool just below a half", &flag, 0.49, true, 0},
        {"bool at a half", &flag, 0.5, true, 1},
        {"bool far above", &flag, 7, true, 1},
        {"bool far below", &flag, -3, true, 0},
        {"float clamped to max", &slider, 1000, true, 5},
        {"float clamped to min", &slider, -1000, true, -5},
        {"float inside", &slider, 0.25, true, 0.25},
        {"NaN", &slider, nan, false, 0},
        {"infinity", &slider, inf, false, 0},
        {"bound not finite", &open, 0, false, 0},
        {"reversed range", &reversed, 0, false, 0},
        {"no descriptor", nullptr, 0, false, 0},
    };
    for (const Case& c : cases) {
        // The sentinel shows that a refusal leaves the output untouched; a caller must look at the
        // result before using it.
        double out = -99;
        EXPECT_EQ(QXViewerSanitizeValue(c.descriptor, c.value, &out), c.accepted) << c.name;
        EXPECT_EQ(out, c.accepted ? c.expected : -99) << c.name;
    }
    // A catalogue popup: the grain hold's allowed values.
    double out = 0;
    EXPECT_TRUE(QXViewerSanitizeValue(&descriptor("filmGrainHold"), 3.4, &out));
    EXPECT_EQ(out, 3);
    EXPECT_FALSE(QXViewerSanitizeValue(&descriptor("filmDensityMode"), 0, &out));
}

// The canonical descriptor is the catalogue's own object. A caller's copy is only used to find it,
// so altered ranges or titles in a copy cannot get into a gesture.
TEST(QXViewerParameterBridge, CanonicalDescriptorNeedsTheSamePidAndKey) {
    const QXDescriptor& exposure = descriptor("exposure");
    QXDescriptor copy = exposure;
    EXPECT_EQ(QXViewerCanonicalDescriptor(&exposure), &exposure);
    EXPECT_EQ(QXViewerCanonicalDescriptor(&copy), &exposure);
    // The pid still belongs to exposure, but the key now names another parameter. Neither one
    // wins; the pair is refused.
    copy.key = "contrast";
    EXPECT_EQ(QXViewerCanonicalDescriptor(&copy), nullptr);
    copy = exposure;
    copy.pid = 1;  // no such parameter
    EXPECT_EQ(QXViewerCanonicalDescriptor(&copy), nullptr);
    // The cast chooses the pointer overload; there is also one that takes a dictionary value.
    EXPECT_EQ(QXViewerCanonicalDescriptor(static_cast<const QXDescriptor*>(nullptr)), nullptr);

    const ns::Value pid(static_cast<long long>(exposure.pid));
    EXPECT_EQ(QXViewerCanonicalDescriptor(ns::Value(ns::Dictionary{{"pid", pid}, {"key", ns::Value("exposure")}})),
              &exposure);
    // Wrong types, a mismatch and something that is not a dictionary.
    EXPECT_EQ(QXViewerCanonicalDescriptor(ns::Value(ns::Dictionary{{"pid", ns::Value("2001")},
                                                                   {"key", ns::Value("exposure")}})),
              nullptr);
    // A fractional pid must not be truncated to the valid one below it.
    EXPECT_EQ(QXViewerCanonicalDescriptor(ns::Value(ns::Dictionary{{"pid", ns::Value(exposure.pid + 0.5)},
                                                                   {"key", ns::Value("exposure")}})),
              nullptr);
    EXPECT_EQ(QXViewerCanonicalDescriptor(ns::Value(ns::Dictionary{{"pid", pid}, {"key", ns::Value("contrast")}})),
              nullptr);
    // The right number in the wrong container is refused as well, without a lookup into the array.
    EXPECT_EQ(QXViewerCanonicalDescriptor(ns::Value(ns::Array{pid})), nullptr);

    // A begin with a foreign descriptor or a value that does not sanitise is refused.
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    copy = exposure;
    copy.key = "contrast";
    // The begin goes through the same canonical check, so the foreign copy gives gesture 0 before
    // anything is queued.
    EXPECT_EQ(bridge.beginParameter(&copy, "base:base", 0, Time::zero()), 0u);
    EXPECT_EQ(bridge.beginParameter(&descriptor("filmDensityMode"), "base:film", 0, Time::zero()), 0u);
    // 1.2 is accepted because it is sanitised first; the 0 on the line above is not one of this
    // popup's choices.
    EXPECT_NE(bridge.beginParameter(&descriptor("filmDensityMode"), "base:film", 1.2, Time::zero()), 0u);
}

// One host is used throughout, so the counters run on: each section compares undoStarts and
// undoEnds with the totals left by the one before.
TEST(QXViewerParameterBridge, EachGestureIsOneUndoGroupAndWritesOnlyChangedValues) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor& exposure = descriptor("exposure");
    const Time t = Time::zero();

    // Each changed value is one host action; the drag is one undo group, closed
    // once although the end comes twice.
    const std::uint64_t gesture = bridge.beginParameter(&exposure, "base:base", 0, t);
    // A gesture counts as pending from its begin until the main queue has closed it. endGesture()
    // alone does not end that state, as the checks around the drain show.
    EXPECT_TRUE(bridge.gesturePending(gesture));
    // The values 0.25, 0.5, 0.75 and 1 are four real changes and give four write actions.
    for (int i = 1; i <= 4; ++i) bridge.changeValue(i / 4.0);
    // Unchanged within a relative 1e-6: nothing is written.
    bridge.changeValue(1 + 1e-7);
    EXPECT_EQ(bridge.endGesture(), gesture);
    // The second end finds no open gesture and returns 0, so ending twice is harmless to the undo
    // group.
    EXPECT_EQ(bridge.endGesture(), 0u);
    EXPECT_TRUE(bridge.gesturePending(gesture));
    drain();
    EXPECT_FALSE(bridge.gesturePending(gesture));
    EXPECT_EQ(host.writeActions, 4);
    EXPECT_EQ(host.writesOutsideActions, 0);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 1.0);

    // A drag that returns the value it began with opens no undo group.
    bridge.beginParameter(&exposure, "base:base", 1, t);
    // The undo group is opened by the first value that differs, not by the begin. Both values here
    // equal the host's 1 within the tolerance, so no empty step appears in the undo list.
    bridge.changeValue(1);
    bridge.changeValue(1 - 1e-7);
    bridge.endGesture();
    drain();
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.writeActions, 4);

    // A stale begin (the host holds 1): nothing is written.
    bridge.beginParameter(&exposure, "base:base", 0.5, t);
    bridge.changeValue(0.75);
    bridge.endGesture();
    drain();
    // The begin claimed 0.5 while the host held 1. The mismatch shows that the caller worked from
    // an old value, and writing 0.75 would overwrite a change it had not seen.
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 1.0);
    EXPECT_EQ(host.undoStarts, 1);

    // A host value beyond the range is not written back clamped: the begin value
    // (the clamped one) differs from the host's, so the writer never opens.
    host.values[exposure.pid] = 1000;
    bridge.beginParameter(&exposure, "base:base", 1000, t);
    bridge.changeValue(0.25);
    bridge.endGesture();
    drain();
    EXPECT_EQ(host.values[exposure.pid], 1000);
    EXPECT_EQ(host.undoStarts, 1);
    // Puts back a value within the range, so the following begins with 1 match the host again.
    host.values[exposure.pid] = 1;

    // A parameter of another tool type: refused on the main queue.
    bridge.beginParameter(&exposure, "base:hsl", 1, t);
    // Exposure belongs to "base:base", not to the hsl node named in the begin, so the queued
    // values are ignored.
    bridge.changeValue(0.25);
    bridge.endGesture();
    drain();
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 1.0);
    EXPECT_EQ(host.undoStarts, 1);

    // The playhead moves between the begin and the main queue: nothing is written.
    bridge.beginParameter(&exposure, "base:base", 1, t);
    host.now = Time::make(1, 25);
    // The begin is still waiting in the queue when the playhead moves, so the writer finds another
    // frame and does not open.
    bridge.changeValue(0.25);
    bridge.endGesture();
    drain();
    host.now = t;
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 1.0);
    EXPECT_EQ(host.undoStarts, 1);

    // A publication of another frame ends an abandoned gesture and closes its group.
    QXUniforms record;
    QXDefaultUniforms(&record);
    bridge.beginParameter(&exposure, "base:base", 1, t);
    bridge.changeValue(0.5);
    // Running the queue here opens the group and writes 0.5; the gesture stays open, with two
    // starts against one end.
    drain();
    EXPECT_EQ(host.undoStarts, 2);
    EXPECT_EQ(host.undoEnds, 1);
    // A host that renders another frame is the sign that the drag was left behind. This ends the
    // gesture even though endGesture() has not been called.
    host.now = Time::make(1, 25);
    bridge.publishUniforms(&record, QXInitialToolDocument(), host.now);
    drain();
    EXPECT_EQ(host.undoEnds, 2);
    host.now = t;
    // Back at the first frame, the value must still be ignored: returning to the gesture's time
    // does not revive a gesture that was ended.
    bridge.changeValue(0.75);
    drain();
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 0.5);
    bridge.endGesture();

    // invalidate closes a live group; later values write nothing.
    bridge.beginParameter(&exposure, "base:base", 0.5, t);
    bridge.changeValue(0.25);
    drain();
    EXPECT_EQ(host.undoStarts, 3);
    bridge.invalidate();
    // Checked without a drain: on the main thread invalidate() closes the group before it returns,
    // while the host is sure to be there.
    EXPECT_EQ(host.undoEnds, 3);
    bridge.changeValue(0.125);
    drain();
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 0.25);
    EXPECT_FALSE(bridge.gesturePending(100));
}

// Changing the working gamut also changes parameters that depend on it: the configured marker, the
// bypass flags and the inspector token. They are one unit, so the host must end up with all of the
// new values or all of the old ones.
TEST(QXViewerParameterBridge, ColourManagementCompanionsAreWrittenAndRolledBackTogether) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor& gamut = descriptor("cmworkingGamut");
    const QXDescriptor& configured = descriptor("cmConfigured");
    const QXDescriptor& bypass = descriptor("cmbypassExposure");
    const QXDescriptor& tone = descriptor("cmbypassTone");
    const std::string node = "base:" + ownerType("cmworkingGamut");
    // An empty owner would leave the bare prefix, and every gesture below would then fail for the
    // wrong reason.
    ASSERT_NE(node, "base:");
    ASSERT_EQ(configured.pid, 2236u);
    const Time t = Time::zero();
    // Schema 1 stands for a project saved before the current token form; the gesture is expected
    // to raise it.
    QXInspectorToken legacy;
    legacy.setSchema(1);
    auto schema = [&] { return QXInspectorToken::unarchive(host.custom[QXInspectorParameterID])->schema(); };
    // Recreates the old project before a section: token at schema 1, not configured, both bypass
    // flags on. The gamut and the undo counters are left as they are.
    auto reset = [&] {
        host.custom[QXInspectorParameterID] = legacy.archive();
        host.values[configured.pid] = 0;
        host.values[bypass.pid] = 1;
        host.values[tone.pid] = 1;
    };
    const double start = host.values[gamut.pid];
    // Picks a listed value that differs from the current one; with the same value the gesture
    // would count as unchanged and no companion would be written.
    const double other = gamut.values.at(0) == start ? gamut.values.at(1) : gamut.values.at(0);

    // A refused companion write puts the gamut, the configuration, the bypass flags
    // and the token back, in the same action, and ends the gesture.
    reset();
    // The refusal is placed on a companion and not on the gamut itself, so there are earlier
    // writes that have to be undone.
    host.refused = {tone.pid};
    bridge.beginParameter(&gamut, node, start, t);
    bridge.changeValue(other);
    drain();
    EXPECT_EQ(host.values[gamut.pid], start);
    EXPECT_EQ(host.values[configured.pid], 0);
    EXPECT_EQ(host.values[bypass.pid], 1);
    EXPECT_EQ(host.values[tone.pid], 1);
    EXPECT_EQ(schema(), 1);
    // The group had been opened before the failure; it is closed at once, without waiting for
    // endGesture().
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(host.writesOutsideActions, 0);
    // The host accepts the write again, so if the next value has no effect, that is because the
    // gesture has ended.
    host.refused.clear();
    bridge.changeValue(other);
    drain();
    EXPECT_EQ(host.values[gamut.pid], start);
    bridge.endGesture();

    // Accepted: configuration on, every bypass flag off, the token upgraded, all in
    // the gesture's one group.
    bridge.beginParameter(&gamut, node, start, t);
    bridge.changeValue(other);
    drain();
    EXPECT_EQ(host.values[gamut.pid], other);
    EXPECT_EQ(host.values[configured.pid], 1);
    EXPECT_EQ(host.values[bypass.pid], 0);
    EXPECT_EQ(host.values[tone.pid], 0);
    EXPECT_EQ(schema(), QXInspectorToken::kCurrentSchema);
    EXPECT_EQ(host.undoStarts, 2);
    // Somebody else switches a bypass flag on: the companion no longer matches, so
    // the drag stops and the flag stays.
    host.values[bypass.pid] = 1;
    bridge.changeValue(start);
    bridge.endGesture();
    drain();
    // The change back to the start value is not written either: the companions are checked before
    // the main parameter is touched.
    EXPECT_EQ(host.values[gamut.pid], other);
    EXPECT_EQ(host.values[bypass.pid], 1);
    EXPECT_EQ(host.undoEnds, 2);

    // Black and white alone on an old project marks colour management as not set up.
    const QXDescriptor& mono = descriptor("blackWhiteMix");
    const std::string monoNode = "base:" + ownerType("blackWhiteMix");
    reset();
    const double mix = host.values[mono.pid];
    bridge.beginParameter(&mono, monoNode, mix, t);
    // Chooses whichever of 0.25 and 0.75 lies on the other side of one half, so the value is a
    // real change whatever the default is.
    bridge.changeValue(mix > 0.5 ? 0.25 : 0.75);
    bridge.endGesture();
    drain();
    // The marker has three states here: 0 for the untouched old project, 1 once colour management
    // was set up and -1 when another control upgraded the token without setting it up. The bypass
    // flags stay on in the last case.
    EXPECT_EQ(host.values[configured.pid], -1);
    EXPECT_EQ(host.values[bypass.pid], 1);
    EXPECT_EQ(schema(), QXInspectorToken::kCurrentSchema);
    EXPECT_EQ(host.undoStarts, 3);
    EXPECT_EQ(host.undoEnds, 3);

    // Here a marker the host does not give before the batch counts as never
    // configured: it is marked so.
    reset();
    host.values[configured.pid] = 1;
    // The host holds 1 but does not give it, so the bridge cannot know that the project was
    // configured.
    host.unreadable = {configured.pid};
    const double monoStart = host.values[mono.pid];
    bridge.beginParameter(&mono, monoNode, monoStart, t);
    bridge.changeValue(monoStart > 0.5 ? 0.25 : 0.75);
    bridge.endGesture();
    drain();
    host.unreadable.clear();
    EXPECT_EQ(host.values[mono.pid], monoStart > 0.5 ? 0.25 : 0.75);
    // The stored 1 is replaced by -1, and the gesture still succeeds: an unreadable marker does
    // not stop the write.
    EXPECT_EQ(host.values[configured.pid], -1);
    EXPECT_EQ(schema(), QXInspectorToken::kCurrentSchema);
    EXPECT_EQ(host.undoStarts, 4);
    EXPECT_EQ(host.undoEnds, 4);
}

// Both parameters are written in one action. The host accepts the first and refuses the second, so
// the first has to be put back, or the curve point would move along one axis only.
TEST(QXViewerParameterBridge, RefusedSecondWriteRestoresTheFirstAndEndsTheGesture) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor& x = descriptor("masterX0");
    const QXDescriptor& y = descriptor("curveY0");
    const double x0 = host.values[x.pid], y0 = host.values[y.pid];
    host.refused = {y.pid};
    bridge.beginParameters({&x, &y}, "base:curve", numbers({{"masterX0", x0}, {"curveY0", y0}}), Time::zero());
    bridge.changeValues(numbers({{"masterX0", 0.7}, {"curveY0", 50}}));
    drain();
    host.refused.clear();
    // The refusal has been lifted, so unchanged values after this call show that the gesture was
    // over.
    bridge.changeValues(numbers({{"masterX0", 0.8}, {"curveY0", 60}}));
    bridge.endGesture();
    drain();
    EXPECT_EQ(host.values[x.pid], x0);
    EXPECT_EQ(host.values[y.pid], y0);
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    EXPECT_EQ(host.writesOutsideActions, 0);
}

// No new frame is rendered between the write and the read. The saved values must therefore be
// patched into the kept snapshot, or the viewer would draw the old curve until the next
// publication.
TEST(QXViewerParameterBridge, CurveEndPutsTheSavedValuesIntoTheSnapshot) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor& x = descriptor("masterX0");
    const QXDescriptor& y = descriptor("curveY0");
    // Both parameters need a place in the uniform record; the offsets used below have no meaning
    // without one.
    ASSERT_TRUE(x.hasSlot() && y.hasSlot());
    QXUniforms record;
    QXDefaultUniforms(&record);
    const Time t = Time::zero();
    // Publishes the defaults first, since there must be a snapshot at this time for the gesture's
    // end to update.
    bridge.publishUniforms(&record, QXInitialToolDocument(), t);
    bridge.beginParameters({&x, &y}, "base:curve",
                           numbers({{"masterX0", host.values[x.pid]}, {"curveY0", host.values[y.pid]}}), t);
    bridge.changeValues(numbers({{"masterX0", 0.25}, {"curveY0", 40}}));
    bridge.endCurveGesture();
    drain();
    const ns::Bytes uniforms = bridge.snapshotAtTime(t)["uniforms"].bytes();
    // Fatal, because the copies below read at offsets that assume a complete record.
    ASSERT_EQ(uniforms.size(), sizeof(QXUniforms));
    float slot = 0;
    // The field is copied out as bytes; the buffer carries no promise of alignment for a float.
    std::memcpy(&slot, uniforms.data() + x.offset, sizeof slot);
    EXPECT_EQ(slot, 0.25f);
    std::memcpy(&slot, uniforms.data() + y.offset, sizeof slot);
    EXPECT_EQ(slot, 40.f);
}

TEST(QXViewerParameterBridge, SpiderGestureWritesValidMeshesInOneGroup) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor& enabled = descriptor("spiderEnabled");
    const std::string node = "base:" + ownerType("spiderEnabled");
    ASSERT_EQ(node, "base:spider");
    // A mesh travels as the raw bytes of its struct, so its size is part of its validity: the
    // 10-byte blob below is refused.
    auto blob = [](const qx::SpiderMesh& mesh) { return ns::Value::data(&mesh, sizeof mesh); };
    qx::SpiderMesh mesh = qx::defaultMesh();
    qx::SpiderMesh unpinned = mesh;
    // The pin at the centre must be set. Clearing that one is enough to make an otherwise default
    // mesh invalid.
    unpinned.pins[unpinned.centre()] = 0;
    const Time t = Time::zero();
    const double on = host.values[enabled.pid];
    const ns::Value before = QXReadAssets(&host, t).spiderMesh();
    // The begin compares against what the host holds. A host without a mesh is expressed as empty
    // data, not as nil.
    const ns::Value none = before.isData() ? before : ns::Value::data(ns::Bytes());

    EXPECT_EQ(bridge.beginSpider(blob(unpinned), node, on, t), 0u);
    EXPECT_EQ(bridge.beginSpider(ns::Value::data(ns::Bytes(10)), node, on, t), 0u);
    ASSERT_NE(bridge.beginSpider(none, node, on, t), 0u);
    // The two valid changes move the same point by 0.05 each; the host must end with the second
    // mesh, 0.1 from the default.
    mesh.x[0] += 0.05f;
    bridge.changeSpider(blob(unpinned));  // refused, the gesture goes on
    bridge.changeSpider(blob(mesh));
    mesh.x[0] += 0.05f;
    // The invalid mesh sent earlier neither ended the gesture nor reached the host, so this write
    // still belongs to the same undo group.
    bridge.changeSpider(blob(mesh));
    bridge.endGesture();
    drain();
    EXPECT_EQ(QXReadAssets(&host, t).spiderMesh(), blob(mesh));
    EXPECT_EQ(host.undoStarts, 1);
    EXPECT_EQ(host.undoEnds, 1);
    ASSERT_FALSE(host.titles.empty());
    EXPECT_EQ(host.titles.back(), "画面调整 · 蜘蛛盘");
}

TEST(QXViewerParameterBridge, RequestsPostOnlyWhatTheyAccept) {
    TimedHost host;
    QXViewerParameterBridge bridge(&host);
    std::vector<std::pair<std::string, ns::Value>> posted;
    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    // The name is captured by value because the lambda's parameter is gone when a notification
    // arrives; the list is captured by reference and outlives the observers.
    auto watch = [&](const char* name) {
        return ns::ScopedObserver(center, center.addObserver(name, &host, [&posted, name](const ns::Notification& n) {
            posted.emplace_back(name, n.userInfo);
        }));
    };
    ns::ScopedObserver a = watch(QXViewerToolRequested);
    ns::ScopedObserver b = watch(QXColorWorkspaceRequested);
    ns::ScopedObserver c = watch(QXViewerWhiteBalanceRequested);

    bridge.requestTool("hsl");
    bridge.requestTool("nothing");
    bridge.requestMask(2);
    // The kinds 3 and -1 lie on either side of what is accepted and are dropped without a
    // notification.
    bridge.requestMask(3);
    bridge.requestMask(-1);
    bridge.requestWhiteBalanceAtTime(Time::make(3, 25));
    bridge.requestWhiteBalanceAtTime(Time::invalid());
    // This page name leaves no trace in the list either, which is why three notifications are
    // expected from eight requests.
    bridge.requestWorkspacePage("output");
    EXPECT_TRUE(posted.empty());  // posted on the main queue
    drain();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].first, QXViewerToolRequested);
    EXPECT_EQ(posted[0].second["type"], ns::Value("hsl"));
    EXPECT_EQ(posted[1].second["page"], ns::Value("masks"));
    // A mask request has no notification of its own: it asks the colour workspace for its "masks"
    // page and adds the kind.
    EXPECT_EQ(posted[1].second["maskKind"].integerValue(), 2);
    EXPECT_EQ(Time::fromDictionary(posted[2].second["time"]), Time::make(3, 25));

    EXPECT_TRUE(bridge.canvasHistogramAtTime(Time::zero()).isNil());  // no renderer
    bridge.invalidate();
    // Both requests would be accepted on a live bridge, so the unchanged count is due to the
    // invalidation.
    bridge.requestTool("hsl");
    bridge.requestMask(0);
    drain();
    EXPECT_EQ(posted.size(), 3u);
}

// From another thread nothing says the host outlives the queued close: the writer
// is dropped without a call to the host, and nothing more is written.
TEST(QXViewerParameterBridge, InvalidationOffTheMainThreadDropsTheWriterWithoutTheHost) {
    TimedHost host;
    ASSERT_TRUE(QXCreateParameters(&host, nullptr));
    QXViewerParameterBridge bridge(&host);
    const QXDescriptor& exposure = descriptor("exposure");
    bridge.beginParameter(&exposure, "base:base", 0, Time::zero());
    bridge.changeValue(0.5);
    // Runs the begin and the first value, so a writer with an open undo group exists when the
    // other thread invalidates the bridge.
    drain();
    ASSERT_EQ(host.undoStarts, 1);
    // join() makes sure the invalidation is complete before the next value is sent, so the outcome
    // does not depend on timing.
    std::thread([&] { bridge.invalidate(); }).join();
    bridge.changeValue(0.75);
    drain();
    // The host's group stays open, unlike after an invalidation on the main thread. Closing it
    // would need a call to a host that may already be gone.
    EXPECT_EQ(host.undoEnds, 0);
    EXPECT_DOUBLE_EQ(host.values[exposure.pid], 0.5);
}

}  // namespace
