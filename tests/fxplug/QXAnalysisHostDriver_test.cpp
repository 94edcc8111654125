// SPDX-License-Identifier: Apache-2.0
// The host driver plays analysis passes as a host does: one pass per start the
// effect made on the probe, the range and set-up first, frames in the start's
// direction with the tile painted before each, a stop that interrupts, a playhead
// move, dropped frames, the end at the first refused frame, and the clean-up.
#include "fxplug/testing/QXAnalysisHostDriver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLDevice.h"

namespace {

using fx::testing::QXAnalysisHostDriver;
using fx::testing::QXAnalysisPassOptions;
using fx::testing::QXToolTrackingProbe;

// Records every call; answers the range it is told and refuses the frame at
// `refuseAt`.
struct RecordingAnalyzer final : fx::Analyzer {
    bool desiredAnalysisTimeRange(ns::TimeRange* range, const ns::TimeRange& input, qx::Error*) override {
        calls.push_back("range");
        *range = answer.isValid() ? answer : input;
        return true;
    }
    bool setupAnalysisForTimeRange(const ns::TimeRange&, const ns::Time& frameDuration, qx::Error*) override {
        calls.push_back("setup");
        duration = frameDuration;
        return true;
    }
    bool analyzeFrame(const fx::ImageTile&, const ns::Time& time, qx::Error* error) override {
        calls.push_back("frame " + std::to_string(time.value / 1001) + " painted " + std::to_string(painted) +
                        " state " + std::to_string(probe->state));
        if (time == refuseAt) return qx::fail(error, fx::makeError(fx::kFxErrorAnalysisNotRunning, "done"));
        return true;
    }
    bool cleanupAnalysis(qx::Error*) override {
        calls.push_back("cleanup state " + std::to_string(probe->state));
        return true;
    }
    QXToolTrackingProbe* probe = nullptr;
    ns::TimeRange answer = ns::TimeRange::invalid();
    ns::Time refuseAt = ns::Time::invalid();
    ns::Time duration;
    std::int64_t painted = -1;
    std::vector<std::string> calls;
};

struct DriverTest : ::testing::Test {
    DriverTest() {
        analyzer.probe = &probe;
        tile = fx::testing::QXDiagnosticTile::create(mtl::CopyAllDevices().front(), 16, 16);
        driver = std::make_unique<QXAnalysisHostDriver>(
            probe, analyzer, *tile, [this](std::int64_t k, const ns::Time&) { analyzer.painted = k; },
            ns::TimeRange::make(ns::Time::zero(), ns::Time::make(4004, 24000)), ns::Time::make(1001, 24000));
    }
    QXToolTrackingProbe probe;
    RecordingAnalyzer analyzer;
    std::unique_ptr<fx::testing::QXDiagnosticTile> tile;
    std::unique_ptr<QXAnalysisHostDriver> driver;
};

TEST_F(DriverTest, PlaysOnePassPerStartInItsDirection) {
    EXPECT_FALSE(driver->play().has_value());
    EXPECT_TRUE(analyzer.calls.empty());
    probe.startBackwardAnalysis(fx::AnalysisLocation::GPU, nullptr);
    ASSERT_EQ(driver->pendingPasses(), 1);
    const auto record = driver->play();
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->backward);
    EXPECT_TRUE(record->allFramesAnswered());
    const std::vector<std::string> expected = {"range", "setup", "frame 3 painted 3 state 2", "frame 2 painted 2 state 2",
                                               "frame 1 painted 1 state 2", "frame 0 painted 0 state 2",
                                               "cleanup state 3"};
    EXPECT_EQ(analyzer.calls, expected);
    EXPECT_EQ(analyzer.duration, ns::Time::make(1001, 24000));
    EXPECT_EQ(driver->pendingPasses(), 0);
}

TEST_F(DriverTest, StopsSkipsMovesThePlayheadAndEndsAtARefusal) {
    probe.startForwardAnalysis(fx::AnalysisLocation::GPU, nullptr);
    QXAnalysisPassOptions options;
    options.stopAfterFrames = 2;
    options.skipFrames = {1};
    options.movePlayheadAfterFrames = 1;
    options.playheadTime = ns::Time::make(3003, 24000);
    auto record = driver->play(options);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->stopped);
    ASSERT_EQ(record->frames.size(), 2u);
    EXPECT_EQ(record->frames[0].index, 0);
    EXPECT_EQ(record->frames[1].index, 2);
    EXPECT_EQ(probe.time, ns::Time::make(3003, 24000));
    EXPECT_EQ(analyzer.calls.back(), "cleanup state 4");

    analyzer.calls.clear();
    analyzer.answer = ns::TimeRange::make(ns::Time::make(1001, 24000), ns::Time::make(3003, 24000));
    analyzer.refuseAt = ns::Time::make(2002, 24000);
    probe.startForwardAnalysis(fx::AnalysisLocation::GPU, nullptr);
    record = driver->play();
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->frames.size(), 2u);
    EXPECT_FALSE(record->frames.back().answered);
    ASSERT_TRUE(record->error.has_value());
    EXPECT_TRUE(record->error->is(fx::kFxPlugErrorDomain, fx::kFxErrorAnalysisNotRunning));
    EXPECT_EQ(analyzer.calls.back(), "cleanup state 3");
    EXPECT_EQ(driver->frameIndex(ns::Time::make(4004, 48000)), 2);
    EXPECT_FALSE(driver->frameIndex(ns::Time::make(1, 24)).has_value());
}

}  // namespace
