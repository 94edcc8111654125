// SPDX-License-Identifier: Apache-2.0
// Evidence end to end, with real product-role processes and the loopback release
// server: a stalled main loop gives "main_thread_stall" and a captured
// "hang_sample"; a process killed by SIGSEGV leaves a crash report that the next
// start of the application uploads once as "crash_summary". Also the hang sampler
// tool on a live process, and the sampler's failure statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "TelemetryTestSupport.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "telemetry/QXBetaEvidence.h"

namespace {

using qx::beta::Recorder;

// Gathers matches across every request the server holds, not just the latest one. A size check on
// the result therefore catches an event sent twice in one request as well as one sent again in a
// later request.
std::vector<ns::Value> uploadedNamed(const qxtest::ReleaseServer& server, const std::string& name) {
    std::vector<ns::Value> out;
    for (const ns::Value& request : server.requests()) {
        for (const ns::Value& event : request["events"].array()) {
            if (event["event"].string() == name) out.push_back(event);
        }
    }
    return out;
}

TEST(QXBetaEndToEnd, AStalledMainLoopIsReportedWithAHangSample) {
    qxtest::ReleaseServer server;
    ASSERT_TRUE(server.isRunning());
    qxtest::TemporaryFolder root("qx-telemetry");
    const auto route = server.route();
    qxtest::Child helper({QX_TELEMETRY_HELPER, "stall", root.path(), route.connectTo, route.caFile,
                          QX_BUNDLE_DIR "/quilo-color-sample"});
    // The helper must report that it is done and exit with 0 before the server's requests are
    // read. After that it can add no more uploads, so the counts below are final.
    EXPECT_EQ(helper.readLine(), "done");
    EXPECT_EQ(helper.wait(), 0);
    const auto stalls = uploadedNamed(server, "main_thread_stall");
    // One long stall must give one event, not one for each check made while the loop stays
    // blocked. ASSERT ends the test here, because the next lines index the first element.
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0]["fields"]["status"], ns::Value("suspected"));
    EXPECT_GT(stalls[0]["fields"]["main_delay_ms"].doubleValue(), 6000.0);
    EXPECT_TRUE(stalls[0]["fields"]["thread_count"].isNumber());
    const auto samples = uploadedNamed(server, "hang_sample");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]["fields"]["stage"], ns::Value("main_thread_stall"));
    EXPECT_EQ(samples[0]["fields"]["sample_status"], ns::Value("captured"));
    const std::string frames = samples[0]["fields"]["frames"].string();
    // rfind with position 0 can only match at the start, so this is a prefix test: the digest must
    // open with the main thread's section.
    EXPECT_EQ(frames.rfind("main:\n", 0), 0u) << frames;
    EXPECT_NE(frames.find("(in qx_telemetry_helper)"), std::string::npos) << frames;
    // The leading newline makes the heading start its own line, after the main thread's frames.
    EXPECT_NE(frames.find("\nproduct/work:\n"), std::string::npos) << frames;
    // The sample file was removed.
    const auto entries = ns::contentsOfDirectory(root.file("Beta"), nullptr);
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) EXPECT_NE(entry.name.rfind("sample-", 0), 0u) << entry.name;
}

TEST(QXBetaEndToEnd, ACrashIsUploadedOnceByTheNextApplicationStart) {
    qxtest::ReleaseServer server;
    ASSERT_TRUE(server.isRunning());
    qxtest::TelemetryEnvironment environment;
    // Under the sanitizers the crash must reach the process's own handler.
    setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_abort=0", 1);
    qxtest::Child helper({QX_TELEMETRY_HELPER, "crash", environment.root()});
    EXPECT_EQ(helper.readLine(), "ready");
    // Kept to compare with the pid field of the uploaded event. That field must name the process
    // that crashed, not the one that uploads the report.
    const pid_t helperPid = helper.pid();
    // A death by signal is given as 128 plus the signal number, as shells do. SIGSEGV is 11 on
    // Linux, so the expected value is 139. A helper that caught the signal and exited normally
    // would fail here.
    EXPECT_EQ(helper.wait(), 128 + SIGSEGV);
    // Cleared once the helper has ended, so that children started by later tests do not inherit
    // the setting.
    unsetenv("ASAN_OPTIONS");
    auto reports = ns::contentsOfDirectory(environment.path("DiagnosticReports"), nullptr);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ((*reports)[0].name.rfind("Quilo调色 XPC Service-", 0), 0u);

    // Built from the same environment whose root the helper was given, so this recorder looks
    // where the crash report was left. Only the route is replaced, to send uploads to the loopback
    // server.
    auto configuration = environment.configuration(true);
    configuration.route = server.route();
    std::string incident;
    {
        // The inner block lets go of this recorder before the second one is made from the same
        // configuration, so the test plays two starts one after the other.
        auto app = Recorder::make(configuration);
        app->transport()->settle();
        // The queue is read inside sync, and the lambda writes to a local by reference. The check
        // that follows relies on sync returning only after the lambda has run.
        app->transport()->sync([&] {
            for (const auto& e : app->transport()->pending()) {
                if (e["event"].string() == "crash_summary") incident = e["event_id"].string();
            }
        });
        // The event has to be waiting before sendSummary is called. Its id is the thread through
        // the rest of the test: the upload and the list of seen crashes must both carry it.
        ASSERT_FALSE(incident.empty());
        app->sendSummary();
        app->transport()->settle();
    }
    const auto crashes = uploadedNamed(server, "crash_summary");
    ASSERT_EQ(crashes.size(), 1u);
    const ns::Value& fields = crashes[0]["fields"];
    EXPECT_EQ(crashes[0]["event_id"], ns::Value(incident));
    EXPECT_EQ(fields["process_role"], ns::Value("plugin"));
    EXPECT_EQ(fields["signal"], ns::Value("SIGSEGV"));
    EXPECT_EQ(fields["exception"], ns::Value("EXC_BAD_ACCESS"));
    EXPECT_EQ(fields["termination_code"], ns::Value(SIGSEGV));
    EXPECT_EQ(fields["pid"], ns::Value(static_cast<long long>(helperPid)));
    EXPECT_EQ(fields["status"], ns::Value("system_report"));
    const std::string frames = fields["frames"].string();
    EXPECT_EQ(frames.rfind("unsymbolicated | Quilo调色 XPC Service + ", 0), 0u) << frames;
    EXPECT_NE(frames.find("| libc.so.6 + "), std::string::npos) << frames;
    const auto seen = ns::readFile(ns::appendPathComponent(environment.folder(), "seen-crashes.plist"), nullptr);
    ASSERT_TRUE(seen);
    // Comparing the whole array proves that the list holds this one id, with no duplicate and
    // nothing else.
    EXPECT_EQ(*ns::readPropertyList(*seen, nullptr), ns::Value(ns::Array{ns::Value(incident)}));

    // The start after that knows it.
    auto again = Recorder::make(configuration);
    again->transport()->settle();
    again->transport()->sync([&] {
        for (const auto& e : again->transport()->pending()) EXPECT_NE(e["event"], ns::Value("crash_summary"));
    });
}

TEST(QXBetaCrashWriter, AnUncaughtExceptionLeavesAReport) {
    qxtest::TemporaryFolder root("qx-telemetry");
    setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_abort=0", 1);
    qxtest::Child helper({QX_TELEMETRY_HELPER, "throw", root.path()});
    EXPECT_EQ(helper.readLine(), "ready");
    // An exception that nobody catches ends in std::terminate, which aborts by default. SIGABRT is
    // 6, so the expected status is 134.
    EXPECT_EQ(helper.wait(), 128 + SIGABRT);
    unsetenv("ASAN_OPTIONS");
    const auto reports = ns::contentsOfDirectory(root.file("DiagnosticReports"), nullptr);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 1u);  // the abort that follows writes no second report
    const auto text = ns::readTextFile(root.file("DiagnosticReports/" + (*reports)[0].name), nullptr);
    ASSERT_TRUE(text);
    // A report is two JSON documents in one file: the first line is the header, and everything
    // after the first newline is the body. Each part is parsed on its own.
    const auto newline = text->find('\n');
    ASSERT_NE(newline, std::string::npos);
    const auto header = ns::jsonToValue(text->substr(0, newline), nullptr);
    const auto body = ns::jsonToValue(text->substr(newline + 1), nullptr);
    ASSERT_TRUE(header && body);
    EXPECT_TRUE(ns::UUID::isValidString((*header)["incident_id"].string()));
    EXPECT_EQ((*header)["bundleID"], ns::Value("com.quilo.color.XPC"));
    // Runs a report written by a real process through the digest function, so a change to the
    // writer's keys that the reader does not follow shows up here.
    const ns::Value fields = QXBetaCrashEvidence(*header, *body);
    ASSERT_TRUE(fields.isDictionary());
    EXPECT_EQ(fields["signal"], ns::Value("SIGABRT"));
    EXPECT_EQ(fields["exception"], ns::Value("EXC_CRASH"));
    // The writer's own calendar arithmetic against the C library's.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char day[16];
    // The trailing space in the format makes the prefix cover the full date and its separator.
    // That is 11 characters plus the terminator, which fits the 16-byte buffer.
    std::strftime(day, sizeof day, "%Y-%m-%d ", &utc);
    EXPECT_EQ(fields["report_time"].string().rfind(day, 0), 0u) << fields["report_time"].string();
    // Only the length of the literal counts, not its date: 10 for the day, 8 for the time, 5 for
    // the zone and 2 spaces make 25. Fractions of a second would make the text longer and fail.
    EXPECT_EQ(fields["report_time"].string().size(), std::string("2026-12-13 18:00:00 +0000").size());
    EXPECT_NE(fields["frames"].string().find("| Quilo调色 XPC Service + "), std::string::npos);
}

TEST(QXBetaEvidence, DescribesTheMachineAndTheProcess) {
    const ns::Dictionary environment = qx::beta::environmentFields();
    EXPECT_FALSE(QXBetaString(environment.at("model")).empty());
    EXPECT_FALSE(QXBetaString(environment.at("os_version")).empty());
    EXPECT_EQ(environment.at("fcp_version"), ns::Value("not-installed"));
    EXPECT_GE(environment.at("cpu_cores").integerValue(), 1);
    EXPECT_GT(environment.at("memory_gb").doubleValue(), 0.0);
    const auto usage = qx::beta::processUsage();
    // The other numbers mean something only when the usage could be read, so the test stops here
    // if it could not.
    ASSERT_TRUE(usage.available);
    EXPECT_GE(usage.threads, 1);
    // The bound is 1 MiB and also guards the unit: 8 MiB counted in 4 KiB pages would be 2048 and
    // fail.
    EXPECT_GT(usage.residentBytes, 1 << 20);
    EXPECT_GE(usage.cpuSeconds, 0.0);
}

TEST(QXBetaSampler, ReportsWhyNoFramesCameBack) {
    qxtest::TemporaryFolder folder("qx-telemetry");
    std::atomic<bool> enabled{true};
    EXPECT_EQ(qx::beta::runSampler(folder.file("missing-tool"), getpid(), folder.path(), enabled).status,
              "unavailable");
    // This tool exists and runs but exits with a failure, which gives the same status as a tool
    // that is missing.
    EXPECT_EQ(qx::beta::runSampler("/bin/false", getpid(), folder.path(), enabled).status, "unavailable");
    // A tool that succeeds without writing anything.
    EXPECT_EQ(qx::beta::runSampler("/bin/true", getpid(), folder.path(), enabled).status, "no_frames");
    // A tool that hangs is ended at the limit.
    const std::string hanging = folder.file("hanging-tool");
    // Mode 0700 makes the script executable. With exec, sleep takes over the shell's process, so
    // ending the tool leaves no separate sleep behind.
    ns::writeFileAtomically(hanging, std::string_view("#!/bin/sh\nexec sleep 30\n"), nullptr, 0700);
    // The limit of 0.2 seconds is far below the 30 the script sleeps, so only the time limit can
    // end this run early.
    const auto hung = qx::beta::runSampler(hanging, getpid(), folder.path(), enabled, 0.2);
    EXPECT_EQ(hung.status, "timeout_or_disabled");
    EXPECT_TRUE(hung.frames.empty());
    enabled = false;
    // The same tool gave "no_frames" above while the flag was true, so the different status here
    // comes from the flag alone.
    EXPECT_EQ(qx::beta::runSampler("/bin/true", getpid(), folder.path(), enabled).status, "unavailable");
    ns::removeItem(hanging, nullptr);
    // The script is deleted first, so anything still in the folder would be left over from one of
    // the sampler runs, including the one that was cut off.
    EXPECT_TRUE(ns::contentsOfDirectory(folder.path(), nullptr)->empty());
}

}  // namespace
