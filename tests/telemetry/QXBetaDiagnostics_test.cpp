// SPDX-License-Identifier: Apache-2.0
// The recorder: who records, spans and their events, hot-stage metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "TelemetryTestSupport.h"
#include "foundation/NSFileManager.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace {

using qx::beta::Recorder;
using qxtest::pendingNamed;

TEST(QXBetaRecorder, OnlyProductProcessesRecord) {
    qxtest::TelemetryEnvironment environment;
    auto other = environment.configuration();
    other.bundleIdentifier = "com.example.tool";
    auto selfTest = environment.configuration();
    selfTest.arguments = {"--self-test"};
    for (auto& configuration : {other, selfTest}) {
        auto recorder = Recorder::make(configuration);
        EXPECT_FALSE(recorder->isProduct());
        EXPECT_EQ(recorder->transport(), nullptr);
        EXPECT_EQ(recorder->spanBegin("plugin_init", {}), 0u);
        recorder->event("render_error", ns::Value(ns::Dictionary{{"stage", ns::Value("x")}}));
        EXPECT_TRUE(recorder->enabled());
        EXPECT_TRUE(recorder->status().empty());
    }
    EXPECT_FALSE(ns::directoryExists(environment.folder()));
    // This test program is no product process either.
    EXPECT_EQ(QXBetaSpanBegin("plugin_init"), 0u);
    EXPECT_TRUE(QXBetaStatus().empty());
}

TEST(QXBetaRecorder, RefusesThe129thOpenSpan) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    std::vector<std::uint64_t> spans;
    for (int i = 0; i < 128; ++i) spans.push_back(recorder->spanBegin("render", {}));
    EXPECT_EQ(spans.front(), 1u);
    EXPECT_EQ(spans.back(), 128u);
    EXPECT_EQ(recorder->spanBegin("render", {}), 0u);
    recorder->spanEnd(spans.front(), {});
    // The refused identifier was used up.
    EXPECT_EQ(recorder->spanBegin("render", {}), 130u);
    recorder->spanEnd(0, {});
}

TEST(QXBetaRecorder, HotStageSendsAnEventFrom100Milliseconds) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    const auto quick = recorder->spanBegin("render", ns::Value(ns::Dictionary{{"width", ns::Value(1920)}}));
    environment.clock().advance(0.0999);
    recorder->spanEnd(quick, ns::Value(ns::Dictionary{{"status", ns::Value("passed")}}));
    EXPECT_TRUE(pendingNamed(*recorder, "render").empty());
    {
        std::lock_guard<std::mutex> guard(recorder->m_spanLock);
        ASSERT_EQ(recorder->m_metrics.count("render"), 1u);
        EXPECT_EQ(recorder->m_metrics["render"].count, 1);
        EXPECT_NEAR(recorder->m_metrics["render"].durationMs, 99.9, 1e-6);
    }
    const auto slow = recorder->spanBegin("render", ns::Value(ns::Dictionary{{"width", ns::Value(1920)}}));
    environment.clock().advance(0.1);
    recorder->spanEnd(slow, ns::Value(ns::Dictionary{{"status", ns::Value("failed")}}));
    const auto events = pendingNamed(*recorder, "render");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fields"]["phase"], ns::Value("end"));
    EXPECT_EQ(events[0]["fields"]["status"], ns::Value("failed"));
    EXPECT_EQ(events[0]["fields"]["width"], ns::Value(1920));
    EXPECT_NEAR(events[0]["fields"]["duration_ms"].doubleValue(), 100.0, 1e-6);
    std::lock_guard<std::mutex> guard(recorder->m_spanLock);
    EXPECT_EQ(recorder->m_metrics["render"].count, 2);
    EXPECT_NEAR(recorder->m_metrics["render"].maxDurationMs, 100.0, 1e-6);
}

TEST(QXBetaRecorder, OtherStagesSendBeginAndEnd) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    const auto span = recorder->spanBegin(
        "gpu_pipeline", ns::Value(ns::Dictionary{{"pipeline", ns::Value("base")}, {"gpu", ns::Value("soft")}}));
    environment.clock().advance(0.25);
    recorder->spanEnd(span, ns::Value(ns::Dictionary{{"gpu", ns::Value("other")}, {"status", ns::Value("passed")}}));
    const auto events = pendingNamed(*recorder, "gpu_pipeline");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["fields"]["phase"], ns::Value("begin"));
    EXPECT_EQ(events[0]["fields"]["gpu"], ns::Value("soft"));
    EXPECT_EQ(events[1]["fields"]["phase"], ns::Value("end"));
    EXPECT_EQ(events[1]["fields"]["pipeline"], ns::Value("base"));
    EXPECT_EQ(events[1]["fields"]["gpu"], ns::Value("other"));
    EXPECT_NEAR(events[1]["fields"]["duration_ms"].doubleValue(), 250.0, 1e-6);
    EXPECT_EQ(events[1]["fields"]["pid"], ns::Value(static_cast<long long>(getpid())));
}

TEST(QXBetaRecorder, RateLimitsHotEvents) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    for (int i = 0; i < 3; ++i) recorder->event("render_error", {});
    EXPECT_EQ(pendingNamed(*recorder, "render_error").size(), 1u);
    environment.clock().advance(5.0);
    recorder->event("render_error", {});
    EXPECT_EQ(pendingNamed(*recorder, "render_error").size(), 2u);
    recorder->event("render", {});
    environment.clock().advance(29.0);
    recorder->event("render", {});
    EXPECT_EQ(pendingNamed(*recorder, "render").size(), 1u);
}

TEST(QXBetaRecorder, StopRecordsTheExitInTheJournal) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    recorder->stop();
    recorder->transport()->settle();
    std::string journal;
    recorder->transport()->sync([&] { journal = recorder->transport()->journalPath(); });
    const ns::Value events = qxtest::readJournal(journal)["events"];
    ASSERT_EQ(events.count(), 2u);
    EXPECT_EQ(events[1]["event"], ns::Value("process_exit"));
    EXPECT_EQ(events[1]["fields"]["status"], ns::Value("normal"));
    EXPECT_EQ(qxtest::readJournal(journal)["pid"], ns::Value(static_cast<long long>(getpid())));
}

// Four threads record flat out, far faster than the queue writes its journal. The
// stop may drop what they queued but never its own record of a normal exit.
TEST(QXBetaRecorder, StopRecordsTheExitWhileEventsArriveFasterThanTheQueueDrains) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    std::atomic<bool> finished{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const ns::Value fields(ns::Dictionary{{"count", ns::Value(t)}});
            while (!finished.load()) recorder->event("registration", fields);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    recorder->stop();
    finished = true;
    for (std::thread& thread : threads) thread.join();
    recorder->transport()->settle();
    std::string journal;
    recorder->transport()->sync([&] { journal = recorder->transport()->journalPath(); });
    const ns::Value events = qxtest::readJournal(journal)["events"];
    ASSERT_GE(events.count(), 1u);
    EXPECT_EQ(events[events.count() - 1]["event"].string(), "process_exit");
    EXPECT_EQ(events[events.count() - 1]["fields"]["status"].string(), "normal");
}

// While the queue is busy, at most a full pending list's worth of events waits for
// it; later arrivals are dropped at once instead of piling up without end. A stop
// then drops those still waiting and records its exit.
TEST(QXBetaRecorder, AtMostAFullPendingListWaitsForABusyQueue) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        recorder->transport()->sync([&] {
            holding = true;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 300; ++i) recorder->event("registration", ns::Value(ns::Dictionary{{"count", ns::Value(i)}}));
    EXPECT_EQ(recorder->transport()->waitingEvents(), qx::beta::kMaximumPending);
    release = true;
    holder.join();
    recorder->stop();
    recorder->transport()->settle();
    EXPECT_EQ(recorder->transport()->waitingEvents(), 0u);
    std::string journal;
    recorder->transport()->sync([&] { journal = recorder->transport()->journalPath(); });
    const ns::Value events = qxtest::readJournal(journal)["events"];
    ASSERT_GE(events.count(), 1u);
    EXPECT_EQ(events[events.count() - 1]["event"].string(), "process_exit");
}

TEST(QXBetaRecorder, SwitchingOffDropsEverythingAndRewritesTheJournal) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->event("registration", {});
    const auto span = recorder->spanBegin("device_prepare", {});
    recorder->transport()->settle();
    std::string journal;
    recorder->transport()->sync([&] { journal = recorder->transport()->journalPath(); });
    EXPECT_GE(qxtest::readJournal(journal)["events"].count(), 2u);

    recorder->setEnabled(false);
    recorder->transport()->settle();
    EXPECT_FALSE(recorder->enabled());
    EXPECT_EQ(recorder->spanBegin("device_prepare", {}), 0u);
    const ns::Value written = qxtest::readJournal(journal);
    ASSERT_TRUE(written["events"].isArray());
    EXPECT_EQ(written["events"].count(), 0u);
    EXPECT_EQ(recorder->status()["enabled"], ns::Value(false));
    EXPECT_EQ(recorder->status()["pending"], ns::Value(0));
    {
        std::lock_guard<std::mutex> guard(recorder->m_spanLock);
        EXPECT_TRUE(recorder->m_active.empty());
    }
    recorder->spanEnd(span, {});
    // The preference is shared with the other executable.
    EXPECT_FALSE(ns::UserDefaults(qx::beta::kPreferencesSuite).boolForKey(qx::beta::kEnabledKey));

    recorder->setEnabled(true);
    recorder->event("registration", {});
    EXPECT_EQ(pendingNamed(*recorder, "registration").size(), 1u);
}

// A product process quits at several points around its timer's first firings (2 s,
// then every 3 s): early (its preparation and first upload may still be running),
// before, just at and after one. Its exit then lingers past the next firings with
// telemetry's statics already destroyed. Once stopped, nothing of telemetry runs:
// the journal ends with "process_exit" and the process ends cleanly (under
// AddressSanitizer a late firing is a use of freed memory; an upload still inside
// the TLS library when the exit tears it down crashes).
// In the held cases the stop comes while the journal write of the event recorded
// just before it is held for a second, twice the stop's wait, as a slow disk
// holds its fsyncs (once with the timer's first firing queued behind it): the
// held event and then the exit's record are in the journal all the same. In the
// last case the write held is the stop's own, the one that carries the exit's
// record: the stop, past its wait, does not record the exit again.
TEST(QXBetaEndToEnd, NothingRunsAfterTheStopWhileTheProcessExits) {
    struct Case {
        std::string quit;
        std::string hold;   // empty: no write held
        std::string write;  // "stop": the write held is the stop's own
    };
    const std::vector<Case> cases{{"0.1", "", ""},    {"0.5", "", ""},    {"1.9", "", ""},
                                  {"2.0", "", ""},    {"2.1", "", ""},    {"2.5", "", ""},
                                  {"0.5", "1.0", ""}, {"1.5", "1.0", ""}, {"0.5", "1.0", "stop"}};
    std::vector<std::unique_ptr<qxtest::TemporaryFolder>> roots;
    std::vector<std::unique_ptr<qxtest::Child>> helpers;
    for (const Case& c : cases) {
        roots.push_back(std::make_unique<qxtest::TemporaryFolder>("qx-telemetry-exit"));
        std::vector<std::string> arguments{QX_TELEMETRY_HELPER, "exit", roots.back()->path(), c.quit, "6.5"};
        if (!c.hold.empty()) arguments.push_back(c.hold);
        if (!c.write.empty()) arguments.push_back(c.write);
        helpers.push_back(std::make_unique<qxtest::Child>(arguments));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("quit after " + cases[i].quit + " s" +
                     (cases[i].hold.empty() ? "" : ", a write held " + cases[i].hold + " s") +
                     (cases[i].write.empty() ? "" : " (the stop's)"));
        EXPECT_EQ(helpers[i]->wait(), 0);
        const std::string folder = roots[i]->file("Beta");
        std::vector<std::string> journals;
        for (const ns::FileInfo& entry : ns::contentsOfDirectory(folder, nullptr).value_or(std::vector<ns::FileInfo>{}))
            if (entry.name.rfind("pending-", 0) == 0) journals.push_back(entry.name);
        ASSERT_EQ(journals.size(), 1u);
        const ns::Value events = qxtest::readJournal(ns::appendPathComponent(folder, journals[0]))["events"];
        ASSERT_GE(events.count(), 2u);
        EXPECT_EQ(events[events.count() - 1]["event"].string(), "process_exit");
        std::size_t exits = 0;
        for (const ns::Value& event : events.array()) exits += event["event"].string() == "process_exit" ? 1 : 0;
        EXPECT_EQ(exits, 1u);
        if (!cases[i].hold.empty()) {
            EXPECT_EQ(events[events.count() - 2]["event"].string(),
                      cases[i].write.empty() ? "lut_export" : "registration");
        }
    }
}

}  // namespace
