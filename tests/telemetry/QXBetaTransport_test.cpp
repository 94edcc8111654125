// SPDX-License-Identifier: Apache-2.0
// The transport: the installation file, journals and their adoption, batches, and
// uploads against the loopback release server with exact acknowledgements.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <set>

#include "foundation/NSRunLoop.h"

#include "TelemetryTestSupport.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace {

using qx::beta::Recorder;
using qxtest::pendingNamed;

// A process identifier that names no living process: a child that has ended and was
// reaped.
pid_t deadPid() {
    // The number is read before wait(), because Child::wait() sets its own copy to -1. Reaping
    // matters too: an ended child that nobody has waited for keeps its process identifier.
    qxtest::Child child({"true"});
    const pid_t pid = child.pid();
    child.wait();
    return pid;
}

// Backdates a file's access and modification times. It counts from the real clock, not the manual
// one; this works because the test configuration's unixTime starts at the real time of set-up. The
// cast drops the fraction, so a file can look up to a second older than asked: at 1000.7, an age
// of 60 gives 940.
void setAge(const std::string& path, double seconds) {
    const double when = qxtest::realUnixTime() - seconds;
    utimbuf times{static_cast<time_t>(when), static_cast<time_t>(when)};
    utime(path.c_str(), &times);
}

// Builds a complete plug-in record that a journal can hold. Each call draws a new event_id, so
// records made in a loop stay distinct even with the same name and fields.
ns::Value eventRecord(const std::string& name, const ns::Dictionary& fields = {}) {
    return ns::Value(ns::Dictionary{{"event_id", ns::Value(ns::UUID::random().lowercaseString())},
                                    {"session_id", ns::Value(ns::UUID::random().lowercaseString())},
                                    {"source", ns::Value("plugin")},
                                    {"version", ns::Value("1.0")},
                                    {"build", ns::Value(7)},
                                    {"event", ns::Value(name)},
                                    {"occurred_at", ns::Value(1.7e9)},
                                    {"fields", ns::Value(fields)}});
}

// Writes a journal as if the process with this identifier had left it: the number stands both in
// the file name and in the body. The random part of the name lets several journals of one process
// lie side by side, which the test with two adopters needs.
std::string writeJournal(const std::string& folder, pid_t pid, const ns::Array& events) {
    ns::createDirectory(folder, true, nullptr, 0700);
    const std::string path =
        ns::appendPathComponent(folder, "pending-" + std::to_string(pid) + "-" + ns::UUID::random().lowercaseString() + ".json");
    const auto text = ns::valueToJSON(ns::Value(ns::Dictionary{{"pid", ns::Value(static_cast<long long>(pid))},
                                                               {"events", ns::Value(events)}}),
                                      {}, nullptr);
    ns::writeFileAtomically(path, *text, nullptr, 0600);
    return path;
}

// Settles first, so that work the recorder has already queued is counted, and then reads the queue
// inside sync(). The count includes the recorder's own process_start, so a fresh recorder with
// nothing to adopt gives 1.
std::size_t pendingCount(Recorder& recorder) {
    std::size_t n = 0;
    recorder.transport()->settle();
    recorder.transport()->sync([&] { n = recorder.transport()->pending().size(); });
    return n;
}

// Starts one upload when allowed and waits for its answer.
void upload(Recorder& recorder) {
    // One call sends one batch at most: with 21 events pending, the first upload takes 16 and a
    // second call is needed for the other 5.
    recorder.transport()->sync([&] { recorder.transport()->drain(); });
    recorder.transport()->settle();
}

// Returns the identifiers in queue order, so comparing two results also shows that the order has
// not changed.
std::vector<std::string> pendingIDs(Recorder& recorder) {
    std::vector<std::string> ids;
    recorder.transport()->settle();
    recorder.transport()->sync([&] {
        for (const ns::Value& e : recorder.transport()->pending()) ids.push_back(e["event_id"].string());
    });
    return ids;
}

// ------------------------------------------------------------------ installation

TEST(QXBetaTransport, TwoProcessesStartingTogetherShareOneInstallation) {
    qxtest::TemporaryFolder root("qx-telemetry");
    // Both helpers are started before either's output is read. readLine() blocks until a line
    // arrives, so reading from the first before starting the second would run them one after the
    // other and test no race.
    qxtest::Child first({QX_TELEMETRY_HELPER, "install", root.path()});
    qxtest::Child second({QX_TELEMETRY_HELPER, "install", root.path()});
    const std::string a = first.readLine(), b = second.readLine();
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(ns::UUID::isValidString(a)) << a;
    EXPECT_EQ(a, b);
    const auto text = ns::readTextFile(root.file("Beta/installation.txt"), nullptr);
    ASSERT_TRUE(text);
    // The comparison is exact: the file holds the identifier alone, with no line end.
    EXPECT_EQ(*text, a);
    struct stat info {};
    ASSERT_EQ(stat(root.file("Beta/installation.txt").c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries. Only
    // the owner may read or write the file, and only the owner may enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    stat(root.file("Beta").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(QXBetaTransport, AnAbandonedEmptyInstallationFileIsReplaced) {
    qxtest::TelemetryEnvironment environment;
    ns::createDirectory(environment.folder(), true, nullptr, 0700);
    const std::string path = ns::appendPathComponent(environment.folder(), "installation.txt");
    ns::writeFileAtomically(path, std::string_view(""), nullptr, 0600);
    // The age is what separates this test from the next one, where the same empty file is new and
    // stays untouched. It has to be set before the recorder is made, since the recorder looks at
    // the file as it starts.
    setAge(path, 60);
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    std::string id;
    bool ready = false;
    recorder->transport()->sync([&] {
        id = recorder->transport()->installationID();
        ready = recorder->transport()->isReady();
    });
    EXPECT_TRUE(ready);
    EXPECT_TRUE(ns::UUID::isValidString(id));
    EXPECT_EQ(ns::readTextFile(path, nullptr).value_or(""), id);
}

TEST(QXBetaTransport, AFreshEmptyInstallationFileIsLeftToItsWriter) {
    qxtest::TelemetryEnvironment environment;
    ns::createDirectory(environment.folder(), true, nullptr, 0700);
    const std::string path = ns::appendPathComponent(environment.folder(), "installation.txt");
    ns::writeFileAtomically(path, std::string_view(""), nullptr, 0600);
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    // Starts as the opposite of the expected answer, so the check fails if the block does not set
    // it.
    bool ready = true;
    recorder->transport()->sync([&] { ready = recorder->transport()->isReady(); });
    EXPECT_FALSE(ready);
    EXPECT_FALSE(recorder->enabled());
    // The fallback "x" tells a missing file from an empty one: had the recorder removed the file,
    // the comparison would fail.
    EXPECT_EQ(ns::readTextFile(path, nullptr).value_or("x"), "");
}

// ---------------------------------------------------------------------- journals

TEST(QXBetaTransport, ALiveProcessJournalIsAdoptedOnlyAfterItDies) {
    qxtest::TelemetryEnvironment environment;
    qxtest::Child child({QX_TELEMETRY_HELPER, "journal", environment.root(), "5"});
    // The helper's line is the signal to go on. Making the recorder earlier could let it scan the
    // folder before the child's journal is there, and the count of 1 below would then prove
    // nothing.
    ASSERT_EQ(child.readLine(), "ready");
    const pid_t childPid = child.pid();
    auto recorder = Recorder::make(environment.configuration());
    EXPECT_EQ(pendingCount(*recorder), 1u);  // process_start only
    auto journals = [&] {
        std::vector<std::string> names;
        const auto entries = ns::contentsOfDirectory(environment.folder(), nullptr);
        for (const auto& e : entries.value_or(std::vector<ns::FileInfo>{})) {
            // The dash after the number belongs to the match: without it, process 12 would also
            // claim the journals of process 123.
            if (e.name.rfind("pending-" + std::to_string(childPid) + "-", 0) == 0) names.push_back(e.name);
        }
        return names;
    };
    ASSERT_EQ(journals().size(), 1u);
    // Read while the child still lives, because adoption removes the file and its identifiers are
    // needed afterwards to find the adopted events in the queue.
    const ns::Value childEvents = qxtest::readJournal(ns::appendPathComponent(environment.folder(), journals()[0]));

    child.killNow();
    // Until it is reaped, a killed child still occupies its process identifier, so this wait has
    // to come before recoverPending().
    child.wait();
    std::size_t adopted = 0;
    // The result counts events, not journal files: one file gives 6 here.
    recorder->transport()->sync([&] { adopted = recorder->transport()->recoverPending(); });
    EXPECT_EQ(adopted, 6u);  // its process_start and five events
    EXPECT_TRUE(journals().empty());
    std::set<std::string> ids;
    for (const ns::Value& e : childEvents["events"].array()) ids.insert(e["event_id"].string());
    recorder->transport()->sync([&] {
        std::size_t found = 0;
        for (const ns::Value& e : recorder->transport()->pending()) {
            if (!ids.count(e["event_id"].string())) continue;
            ++found;
            // An adopted event names the process that recorded it, not the one that adopted it.
            EXPECT_EQ(e["fields"]["pid"], ns::Value(static_cast<long long>(childPid)));
        }
        EXPECT_EQ(found, 6u);
    });
}

TEST(QXBetaTransport, JournalsOfDeadProcessesAreAdoptedUpTo256OrDeletedWhenOld) {
    qxtest::TelemetryEnvironment environment;
    const pid_t dead = deadPid();
    ns::Array many;
    // The count field numbers the events from 0 to 299, so the first one left in the queue shows
    // how many were dropped before it.
    for (int i = 0; i < 300; ++i) many.push_back(eventRecord("registration", {{"count", ns::Value(i)}}));
    // Invalid events are skipped.
    ns::Dictionary bad = eventRecord("x").dictionary();
    bad["source"] = ns::Value("other");
    // Placed at the front, where it would disturb the numbers below if it took one of the 256
    // places: the total or the first remaining count would then be one lower.
    many.insert(many.begin(), ns::Value(bad));
    const std::string big = writeJournal(environment.folder(), dead, many);
    const std::string old = writeJournal(environment.folder(), dead, {eventRecord("update_check")});
    // Eight days puts this journal past the age at which it is still adopted. It is deleted, and
    // its update_check event must not turn up in the queue.
    setAge(old, 8 * 86400);
    const std::string tooBig = ns::appendPathComponent(environment.folder(), "pending-1-x.json");
    ns::writeFileAtomically(tooBig, std::string(qx::beta::kMaximumJournalBytes + 1, ' '), nullptr, 0600);

    auto recorder = Recorder::make(environment.configuration());
    // 256 adopted; process_start then finds the queue full and drops the oldest 32.
    std::vector<ns::Value> pending;
    recorder->transport()->settle();
    recorder->transport()->sync([&] { pending = recorder->transport()->pending(); });
    // Events 0 to 255 are adopted. Dropping the oldest 32 leaves 224, and process_start and
    // previous_session_pending make 226, with event 32 now at the front.
    ASSERT_EQ(pending.size(), 256u - 32u + 2u);
    EXPECT_EQ(pending[0]["fields"]["count"], ns::Value(32));
    EXPECT_EQ(pending.back()["event"], ns::Value("previous_session_pending"));
    // This is the number adopted, taken without regard to the 32 that were dropped afterwards.
    EXPECT_EQ(pending.back()["fields"]["count"], ns::Value(256));
    for (const auto& e : pending) EXPECT_NE(e["event"], ns::Value("update_check"));
    EXPECT_FALSE(ns::fileExists(big));
    EXPECT_FALSE(ns::fileExists(old));
    EXPECT_TRUE(ns::fileExists(tooBig));
}

TEST(QXBetaTransport, TwoAdoptersTakeADeadJournalOnce) {
    qxtest::TelemetryEnvironment environment;
    const pid_t dead = deadPid();
    ns::Array events;
    for (int i = 0; i < 40; ++i) events.push_back(eventRecord("registration"));
    // Five journals of 40 events make 200, below the limit of 256, so even one recorder taking
    // them all would drop nothing. The sum is therefore exact however the two share the files.
    for (int round = 0; round < 5; ++round) writeJournal(environment.folder(), dead, events);
    auto a = Recorder::make(environment.configuration());
    auto b = Recorder::make(environment.configuration());
    auto adoptedBy = [](Recorder& r) {
        std::size_t n = 0;
        r.transport()->settle();
        r.transport()->sync([&] {
            // The comparison adds 1 or 0. Filtering by name leaves out the events each recorder
            // makes about itself.
            for (const ns::Value& e : r.transport()->pending()) n += e["event"].string() == "registration";
        });
        return n;
    };
    EXPECT_EQ(adoptedBy(*a) + adoptedBy(*b), 200u);
    const auto entries = ns::contentsOfDirectory(environment.folder(), nullptr, true);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
        // Searches the whole name and not just its start, so a journal left behind under a longer
        // name that contains the old one is found as well.
        EXPECT_EQ(e.name.find("pending-" + std::to_string(dead) + "-"), std::string::npos) << e.name;
    }
}

TEST(QXBetaTransport, TheJournalKeepsTheNewestEventsWithin393216Bytes) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    // Each event carries 7,000 bytes of text, so 60 of them need at least 420,000 bytes and cannot
    // fit into the journal's 393,216. Some have to go.
    const ns::Dictionary large{{"frames", ns::Value(std::string(6000, 'f'))},
                               {"active_stages", ns::Value(std::string(1000, 'a'))}};
    for (int i = 0; i < 60; ++i) {
        ns::Dictionary fields = large;
        fields["count"] = ns::Value(i);
        recorder->event("hang_sample", ns::Value(fields));
    }
    recorder->transport()->settle();
    std::string journal;
    std::size_t pending = 0;
    recorder->transport()->sync([&] {
        journal = recorder->transport()->journalPath();
        pending = recorder->transport()->pending().size();
    });
    const auto info = ns::fileInfo(journal, nullptr);
    ASSERT_TRUE(info);
    EXPECT_LE(info->size, qx::beta::kMaximumJournalBytes);
    // The lower bound shows that no more is dropped than needed: the space left is less than 8,000
    // bytes, about one of these events.
    EXPECT_GT(info->size, qx::beta::kMaximumJournalBytes - 8000);
    const ns::Value events = qxtest::readJournal(journal)["events"];
    // The journal and the queue hold the same number of events, so what is cut from one is gone
    // from the other too.
    EXPECT_EQ(events.count(), pending);
    EXPECT_LT(pending, 60u);
    EXPECT_EQ(events[events.count() - 1]["fields"]["count"], ns::Value(59));
    struct stat mode {};
    stat(journal.c_str(), &mode);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
}

TEST(QXBetaTransport, TheOtherExecutablesSwitchReachesThisProcess) {
    qxtest::TelemetryEnvironment environment;
    auto configuration = environment.configuration();
    // The test configuration turns this off, so that other tests do not react to preference
    // notifications.
    configuration.observePreferences = true;
    auto recorder = Recorder::make(configuration);
    recorder->transport()->settle();
    EXPECT_TRUE(recorder->enabled());
    // The other executable stores the switch and posts the notification.
    ns::UserDefaults(qx::beta::kPreferencesSuite).setBool(false, qx::beta::kEnabledKey);
    ASSERT_TRUE(ns::DistributedNotificationCenter::defaultCenter().post(qx::beta::kPreferencesNotification));
    // Under the manual clock each step waits for main-queue work to arrive; the
    // notification's handler is among it.
    while (recorder->enabled()) {
        ns::RunLoop::main().runOnce(ns::uptime() + 1.0);
        recorder->transport()->settle();
    }
    EXPECT_FALSE(recorder->enabled());
    EXPECT_EQ(recorder->status()["enabled"], ns::Value(false));
}

// --------------------------------------------------------------------- the timer

void tick(Recorder& recorder) {
    // The configuration has no running timer, so this call stands in for one firing. Settling
    // afterwards lets the events it causes reach the queue before a test looks.
    recorder.transport()->sync([&] { recorder.transport()->tick(); });
    recorder.transport()->settle();
}

TEST(QXBetaTransport, ASuspensionIsNoStallButASilentMainLoopIs) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    // Puts a tick before the jump, so that the minute lies between two ticks, as it does when the
    // whole machine is suspended.
    tick(*recorder);
    // The machine sleeps a minute: the main loop could not answer, nor could the timer.
    environment.clock().advance(60.0);
    tick(*recorder);
    EXPECT_TRUE(pendingNamed(*recorder, "main_thread_stall").empty());
    // Now the timer keeps running while nothing updates m_mainReply, which is what a blocked main
    // loop looks like. After 6 s there is still no stall; the third tick records it.
    for (int i = 0; i < 3; ++i) {
        environment.clock().advance(3.0);
        tick(*recorder);
    }
    const auto stalls = pendingNamed(*recorder, "main_thread_stall");
    ASSERT_EQ(stalls.size(), 1u);
    // Three steps of 3 s give 9,000 ms. The suspended minute is not counted, or the delay would be
    // 69,000 ms.
    EXPECT_NEAR(stalls[0]["fields"]["main_delay_ms"].doubleValue(), 9000.0, 1e-6);
    const auto samples = pendingNamed(*recorder, "hang_sample");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["fields"]["sample_status"], ns::Value("unavailable"));  // no sampler configured
}

TEST(QXBetaTransport, AnOldSpanIsAnOperationStallOncePer30Seconds) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    const auto span = recorder->spanBegin("render", {});
    for (int i = 0; i < 6; ++i) {
        environment.clock().advance(1.0);
        // Pretends that the main loop has just answered. Otherwise the growing silence would raise
        // a main_thread_stall with a hang_sample of its own and spoil the counts below.
        recorder->m_mainReply = environment.clock().now();
        tick(*recorder);
    }
    EXPECT_TRUE(pendingNamed(*recorder, "operation_stall").empty());  // 6 s is not older than 6 s
    environment.clock().advance(1.0);
    recorder->m_mainReply = environment.clock().now();
    tick(*recorder);
    auto stalls = pendingNamed(*recorder, "operation_stall");
    ASSERT_EQ(stalls.size(), 1u);
    // The text pairs the open stage with its age: six steps of 1 s and one more make 7,000 ms.
    EXPECT_EQ(stalls[0]["fields"]["active_stages"], ns::Value("render: 7000ms"));
    EXPECT_EQ(stalls[0]["fields"]["status"], ns::Value("suspected"));
    const auto samples = pendingNamed(*recorder, "hang_sample");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["fields"]["stage"], ns::Value("operation_stall"));
    // The span is now 27 s old, but the first report was only 20 s ago, within the 30 s in which
    // it is not repeated.
    environment.clock().advance(20.0);
    recorder->m_mainReply = environment.clock().now();
    tick(*recorder);
    EXPECT_EQ(pendingNamed(*recorder, "operation_stall").size(), 1u);
    recorder->spanEnd(span, {});
}

TEST(QXBetaTransport, HotStageTotalsAreSummarisedOnceAMinute) {
    qxtest::TelemetryEnvironment environment;
    auto recorder = Recorder::make(environment.configuration());
    recorder->transport()->settle();
    // Two spans of 10 and 30 ms should give a count of 2, a sum of 40, a maximum of 30 and an
    // average of 20. The clock moves only by advance(), so the durations do not depend on how fast
    // the test runs.
    for (double ms : {10.0, 30.0}) {
        const auto span = recorder->spanBegin("tracking_frame", {});
        environment.clock().advance(ms / 1000.0);
        recorder->spanEnd(span, {});
    }
    // No minute has to pass first: the first tick already writes the summary and a process_health
    // event.
    tick(*recorder);
    const auto summaries = pendingNamed(*recorder, "performance_summary");
    ASSERT_EQ(summaries.size(), 1u);
    const ns::Value& f = summaries[0]["fields"];
    EXPECT_EQ(f["stage"], ns::Value("tracking_frame"));
    EXPECT_EQ(f["count"], ns::Value(2));
    EXPECT_NEAR(f["duration_ms"].doubleValue(), 40.0, 1e-6);
    EXPECT_NEAR(f["max_duration_ms"].doubleValue(), 30.0, 1e-6);
    EXPECT_NEAR(f["average_ms"].doubleValue(), 20.0, 1e-6);
    EXPECT_EQ(pendingNamed(*recorder, "process_health").size(), 1u);
}

// ------------------------------------------------------------------------ upload

// Uploads go to the loopback release server.
class QXBetaUpload : public ::testing::Test {
protected:
    // A server that did not report its port leaves it at 0. The fatal assertion in SetUp() then
    // keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(server.isRunning()); }
    qx::beta::Configuration configuration(const qxtest::TelemetryEnvironment& environment, bool app = false) {
        auto c = environment.configuration(app);
        // Without this route the configuration points to a closed local port, where each upload
        // fails.
        c.route = server.route();
        return c;
    }
    // GoogleTest makes a new fixture for each test, so every test begins with its own server and
    // an empty request log. Within one test the log keeps growing.
    qxtest::ReleaseServer server;
};

TEST_F(QXBetaUpload, UploadsInBatchesOfSixteenAndRemovesWhatWasAcknowledged) {
    qxtest::TelemetryEnvironment environment;
    // The explicit this-> is needed because the new variable hides the method of the same name
    // already in its own initialiser.
    const auto configuration = this->configuration(environment);
    auto recorder = Recorder::make(configuration);
    for (int i = 0; i < 20; ++i) recorder->event("registration", {});
    EXPECT_EQ(pendingCount(*recorder), 21u);
    upload(*recorder);
    EXPECT_EQ(pendingCount(*recorder), 5u);
    const ns::Dictionary status = recorder->status();
    EXPECT_EQ(status.at("pending"), ns::Value(5));
    EXPECT_TRUE(status.count("last_upload"));
    upload(*recorder);
    EXPECT_EQ(pendingCount(*recorder), 0u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["event_ids"].count(), 16u);
    EXPECT_EQ(requests[1]["event_ids"].count(), 5u);
    EXPECT_EQ(requests[0]["path"], ns::Value("/wp-json/quilo-color/v1/diagnostics"));
    // The oldest event leads the first batch; process_start was queued before the 20
    // registrations.
    EXPECT_EQ(requests[0]["events"][0]["event"], ns::Value("process_start"));
    EXPECT_EQ(requests[0]["events"][0]["build"], ns::Value(42));
}

TEST_F(QXBetaUpload, ABatchTooLargeIsCutBelow98305Bytes) {
    qxtest::TelemetryEnvironment environment;
    const auto configuration = this->configuration(environment);
    auto recorder = Recorder::make(configuration);
    // A batch of 16 would hold the small process_start and 15 of these, at least 105,000 bytes of
    // text. The byte limit therefore cuts it before the count limit does.
    const ns::Dictionary large{{"frames", ns::Value(std::string(6000, 'f'))},
                               {"active_stages", ns::Value(std::string(1000, 'a'))}};
    for (int i = 0; i < 20; ++i) recorder->event("hang_sample", ns::Value(large));
    EXPECT_EQ(pendingCount(*recorder), 21u);
    upload(*recorder);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["valid"].boolValue());  // the server refuses 98,305 bytes or more
    const std::size_t sent = requests[0]["event_ids"].count();
    EXPECT_GE(sent, 12u);
    EXPECT_LT(sent, 16u);
    // Events cut from the batch stay queued for a later upload and are not lost.
    EXPECT_EQ(pendingCount(*recorder), 21u - sent);
}

TEST_F(QXBetaUpload, OnlyAnExactAcknowledgementRemovesEvents) {
    const std::string other = "https://evil.example/wp-json/quilo-color/v1/diagnostics";
    const std::string dotted = "https://beta.quilocolor.com/wp-json/quilo-color/v1/../../x";
    const std::string allowed = "https://beta.quilocolor.com/wp-json/quilo-color/v1/diagnostics-again";
    // Each step in scenario answers one request, so its length is also the number of requests
    // expected. A refused redirect ends after one; the permitted one, on the same host and below
    // the same path, is followed and needs a second answer.
    struct Case {
        std::vector<std::string> scenario;
        bool accepted;
    } cases[] = {
        {{"ok"}, true},
        {{"partial"}, false},
        {{"number"}, false},
        {{"malformed"}, false},
        {{"oversized"}, false},
        {{"truncated"}, false},
        {{"status:500"}, false},
        {{"status:204"}, false},
        {{"redirect:" + other}, false},
        {{"redirect:" + dotted}, false},
        {{"redirect:" + allowed, "ok"}, true},
    };
    for (const Case& c : cases) {
        // A new environment for each case keeps the queue, the journal and the retry delay of a
        // failed case from reaching the next one.
        qxtest::TelemetryEnvironment environment;
        const auto configuration = this->configuration(environment);
        server.setScenario(c.scenario);
        // The server is shared by all cases and its log accumulates, so each case counts only what
        // was added since this point.
        const std::size_t before = server.requests().size();
        auto recorder = Recorder::make(configuration);
        recorder->event("registration", {});
        const auto ids = pendingIDs(*recorder);
        upload(*recorder);
        const auto requests = server.requests();
        EXPECT_EQ(requests.size() - before, c.scenario.size()) << c.scenario[0];
        double nextAttempt = 0;
        recorder->transport()->sync([&] { nextAttempt = recorder->transport()->nextAttempt(); });
        if (c.accepted) {
            EXPECT_TRUE(pendingIDs(*recorder).empty()) << c.scenario[0];
            EXPECT_EQ(nextAttempt, 0) << c.scenario[0];
        } else {
            EXPECT_EQ(pendingIDs(*recorder), ids) << c.scenario[0];
            // A failure sets the next attempt 30 s ahead in the configuration's Unix time. That
            // time stands still unless the manual clock is advanced, so the value can be checked
            // almost exactly.
            EXPECT_NEAR(nextAttempt, configuration.unixTime() + 30.0, 1e-6) << c.scenario[0];
        }
    }
    for (const ns::Value& request : server.requests()) {
        EXPECT_EQ(request["path"].string().find(".."), std::string::npos) << "a refused redirect was followed";
    }
}

TEST_F(QXBetaUpload, APartialAcknowledgementIsRetriedAfter30Seconds) {
    server.setScenario({"partial", "ok"});
    qxtest::TelemetryEnvironment environment;
    const auto configuration = this->configuration(environment);
    auto recorder = Recorder::make(configuration);
    recorder->event("registration", {});
    // Hides the tick() function above and adds the main loop's answer. Without it, the 27 s of
    // waiting would record stall events, and the pending set would no longer equal the first
    // batch.
    auto tick = [&] {
        recorder->m_mainReply = environment.clock().now();  // the main loop answers
        recorder->transport()->sync([&] { recorder->transport()->tick(); });
        recorder->transport()->settle();
    };
    tick();  // uploads process_start, the event and the first process_health
    ASSERT_EQ(server.requests().size(), 1u);
    std::set<std::string> first;
    const auto sent = server.requests();
    for (const auto& id : sent[0]["event_ids"].array()) first.insert(id.string());
    EXPECT_EQ(first.size(), 3u);
    for (int i = 0; i < 9; ++i) {
        environment.clock().advance(3.0);
        tick();
    }
    EXPECT_EQ(server.requests().size(), 1u);  // 27 s later: still waiting
    const auto waiting = pendingIDs(*recorder);
    EXPECT_EQ(std::set<std::string>(waiting.begin(), waiting.end()), first);
    // The tenth step of 3 s reaches the 30 s, and this tick sends the same three events again
    // under the same identifiers.
    environment.clock().advance(3.0);
    tick();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> second;
    for (const auto& id : requests[1]["event_ids"].array()) second.insert(id.string());
    EXPECT_EQ(second, first);
    EXPECT_TRUE(pendingIDs(*recorder).empty());
}

// ------------------------------------------------------------------ crash reports

std::string crashReport(const std::string& incident, const std::string& bundle) {
    // A report is two JSON documents, a header on the first line and the body after it. The header
    // carries the bundle and incident identifiers that the tests vary.
    const ns::Value header(ns::Dictionary{{"bundleID", ns::Value(bundle)},
                                          {"incident_id", ns::Value(incident)},
                                          {"app_version", ns::Value("1.2")},
                                          {"build_version", ns::Value("42")},
                                          {"timestamp", ns::Value("2026-12-13 18:00:00.00 +0000")}});
    const ns::Value body(ns::Dictionary{
        {"pid", ns::Value(77)},
        {"exception", ns::Value(ns::Dictionary{{"type", ns::Value("EXC_BAD_ACCESS")}, {"signal", ns::Value("SIGSEGV")}})},
        {"threads", ns::Value(ns::Array{ns::Value(ns::Dictionary{{"triggered", ns::Value(true)},
                                                                 {"frames", ns::Value(ns::Array{})}})})}});
    return *ns::valueToJSON(header, {}, nullptr) + "\n" + *ns::valueToJSON(body, {}, nullptr);
}

TEST_F(QXBetaUpload, TheApplicationUploadsEachCrashReportOnce) {
    qxtest::TelemetryEnvironment environment;
    const auto configuration = this->configuration(environment, true);
    const std::string reports = configuration.crashReportFolder;
    ns::createDirectory(reports, true, nullptr, 0700);
    // The report is written with uuidString(), while the queue, the upload and the stored list are
    // all compared with this lower-case form.
    const std::string incident = ns::UUID::random().lowercaseString();
    ns::writeFileAtomically(ns::appendPathComponent(reports, "Quilo调色 XPC Service-2026-12-13-180000.ips"),
                            crashReport(ns::UUID::fromString(incident)->uuidString(), "com.quilo.color.XPC"), nullptr);
    // The file name fits but the bundle identifier inside is foreign, so the report must be passed
    // over on its content.
    ns::writeFileAtomically(ns::appendPathComponent(reports, "Quilo调色-other.ips"),
                            crashReport(ns::UUID::random().uuidString(), "com.example.other"), nullptr);
    const std::string oldReport = ns::appendPathComponent(reports, "Quilo调色-old.ips");
    ns::writeFileAtomically(oldReport, crashReport(ns::UUID::random().uuidString(), "com.quilo.color"), nullptr);
    // This one has the right bundle and is left out for its age alone.
    setAge(oldReport, 8 * 86400);
    {
        // The inner block ends this recorder before the next is made, so that the second one
        // starts as a new run of the application would.
        auto recorder = Recorder::make(configuration);
        const auto ids = pendingIDs(*recorder);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), incident), 1);
        EXPECT_EQ(ids.size(), 2u);  // process_start and the one crash summary
        recorder->sendSummary();    // scans again (nothing new) and uploads
        EXPECT_TRUE(pendingIDs(*recorder).empty());
        int crashes = 0;
        for (const auto& request : server.requests()) {
            for (const auto& e : request["events"].array()) {
                if (e["event"].string() != "crash_summary") continue;
                ++crashes;
                EXPECT_EQ(e["event_id"], ns::Value(incident));
                // The role describes the process that crashed, here the XPC service, and not the
                // application that sends the report.
                EXPECT_EQ(e["fields"]["process_role"], ns::Value("plugin"));
                EXPECT_EQ(e["fields"]["signal"], ns::Value("SIGSEGV"));
            }
        }
        EXPECT_EQ(crashes, 1);
    }
    const auto seen = ns::readFile(ns::appendPathComponent(environment.folder(), "seen-crashes.plist"), nullptr);
    ASSERT_TRUE(seen);
    // Only the reported incident is remembered; the foreign and the old report leave no entry.
    EXPECT_EQ(*ns::readPropertyList(*seen, nullptr), ns::Value(ns::Array{ns::Value(incident)}));
    // The next start of the application does not report it again.
    auto again = Recorder::make(configuration);
    // The one event is the new recorder's process_start. It uses the same folder, and so the list
    // saved by the first.
    EXPECT_EQ(pendingIDs(*again).size(), 1u);
}

TEST(QXBetaTransport, ThePluginRoleReadsNoCrashReports) {
    qxtest::TelemetryEnvironment environment;
    auto configuration = environment.configuration(false);
    ns::createDirectory(configuration.crashReportFolder, true, nullptr, 0700);
    // The bundle identifier is one the application role accepts, so it is the role that keeps this
    // report out; the single pending event is process_start.
    ns::writeFileAtomically(ns::appendPathComponent(configuration.crashReportFolder, "Quilo调色-a.ips"),
                            crashReport(ns::UUID::random().uuidString(), "com.quilo.color.XPC"), nullptr);
    auto recorder = Recorder::make(configuration);
    EXPECT_EQ(pendingIDs(*recorder).size(), 1u);
}

}  // namespace
