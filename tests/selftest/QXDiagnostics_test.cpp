// SPDX-License-Identifier: Apache-2.0
// The self-test frame: recorder, stop on a failed required check, exception path,
// report format, progress lines, runtime folder and its isolation.
#include "selftest/QXDiagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/NSDispatch.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUUID.h"
#include "QXTestSupport.h"

namespace qx_diagnostics_test {

namespace {

using qx::diagnostics::Context;
using qx::diagnostics::Group;

// Output streams captured in memory.
class Captured {
public:
    // The stream keeps the addresses of the buffer and size members and stores through them. Both
    // are declared before m_file, so their own initializers have run by now; declared after it,
    // they could overwrite what the stream had stored.
    Captured() : m_file(open_memstream(&m_buffer, &m_size)) {}
    // Closing comes first because it flushes and may still move the buffer. After that the memory
    // belongs to the caller and has to be freed here.
    ~Captured() {
        std::fclose(m_file);
        std::free(m_buffer);
    }
    std::FILE* file() { return m_file; }
    // The buffer pointer and the size are only up to date after a flush, and a later write may
    // move the buffer, so the text is returned as a copy. The stream stays open and can be read
    // again after more writing.
    std::string text() {
        std::fflush(m_file);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_file;
};

struct Outcome {
    // Neither of the values the tests expect, 0 and 1, so an outcome that was never filled in
    // cannot pass for a finished run.
    int status = -1;
    std::string output;
    std::string progress;
    // Holds a discarded value when the output is not valid JSON; tests check is_discarded() where
    // that is in question.
    nlohmann::json report;
};

class QXDiagnosticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with paths
        // built on an empty folder name.
        ASSERT_FALSE(m_folder.path().empty());
        // Only a path at this point; nothing is created here. One test replaces it with the path
        // of a regular file to make the run fail.
        m_cache = m_folder.file("cache");
        ::unsetenv("QUILO_DIAGNOSTICS_PROGRESS");
    }
    // Repeated after the test because a body that sets the variable can end early on a failed
    // ASSERT; otherwise the setting would leak into later tests in the same process.
    void TearDown() override { ::unsetenv("QUILO_DIAGNOSTICS_PROGRESS"); }

    // Runs the groups with the report going to `reportTo` when given, else to memory.
    Outcome run(const std::vector<Group>& groups, std::FILE* reportTo = nullptr) {
        // Both captures live only as long as this call, so their text is copied into the outcome
        // before it returns.
        Captured output;
        Captured progress;
        qx::diagnostics::SuiteOptions options;
        // With a stream of the caller's, the captured output stays empty. The outcome then has an
        // empty output and a discarded report, and only status and progress say anything.
        options.output = reportTo ? reportTo : output.file();
        options.progress = progress.file();
        options.cacheDirectory = m_cache;
        options.bundlePath = "/opt/quilo/bundle";
        Outcome outcome;
        outcome.status = qx::diagnostics::runSuite(groups, options);
        outcome.output = output.text();
        outcome.progress = progress.text();
        // The last argument turns exceptions off: text that does not parse gives a discarded
        // value, which a test can report together with the raw output.
        outcome.report = nlohmann::json::parse(outcome.output, nullptr, false);
        return outcome;
    }

    // Needs a report that was parsed and has a "results" array; indexing a const JSON object with
    // an absent key is undefined behaviour.
    static std::vector<std::string> names(const nlohmann::json& report) {
        std::vector<std::string> result;
        for (const auto& entry : report["results"]) result.push_back(entry["name"].get<std::string>());
        return result;
    }

    qxtest::TemporaryFolder m_folder{"qx-selftest"};
    std::string m_cache;
};

// One check of each kind, both passing. The detail 1.5 is looked for again in the written report.
void passingChecks(Context& context) {
    context.record("first-check", true, {{"value", ns::Value(1.5)}});
    context.need("second-check", true);
}

void failingRecord(Context& context) { context.record("soft-failure", false, {{"error", ns::Value("x")}}); }

// The failed need leaves this function by an exception, so the last record is never reached. Its
// absence from the report is what the test looks for.
void failingNeed(Context& context) {
    context.record("before-stop", true);
    context.need("metal-device", false);
    context.record("never-recorded", true);
}

// Placed in a second group to show whether the suite went on after the first one.
void laterCheck(Context& context) { context.record("later-check", true); }

TEST_F(QXDiagnosticsTest, PassingRunWritesTheFullReportAndExitsZero) {
    const Outcome outcome = run({{"Passing", passingChecks}});
    EXPECT_EQ(outcome.status, 0);
    ASSERT_FALSE(outcome.report.is_discarded()) << outcome.output;
    const auto& report = outcome.report;

    // Exactly the report's keys, written in sorted order, then one newline.
    std::vector<std::string> keys;
    // The parsed object keeps its keys sorted whatever their order in the text, so this list only
    // proves which keys exist. The order as written is checked separately below, in the raw
    // output.
    for (const auto& item : report.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bundlePath", "checks", "gpu", "limitations", "pass", "results",
                                              "runtimePath", "scope"}));
    std::size_t last = 0;
    for (const std::string& key : keys) {
        // Finds the first place where the quoted key occurs. "pass" also occurs inside each
        // result, but the report's own one comes earlier, because "pass" sorts before "results".
        const std::size_t at = outcome.output.find("\"" + key + "\"");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GE(at, last);
        last = at;
    }
    EXPECT_EQ(outcome.output.back(), '\n');

    EXPECT_EQ(report["pass"], true);
    // The two checks of the group plus "runtime-directory", which the suite records itself before
    // any group runs. That is also why the group's results start at index 1 here and in the tests
    // below.
    EXPECT_EQ(report["checks"], 3);
    EXPECT_EQ(report["results"].size(), 3u);
    // The value that stands when no group has called setGPUName().
    EXPECT_EQ(report["gpu"], "unavailable");
    EXPECT_EQ(report["bundlePath"], "/opt/quilo/bundle");
    ASSERT_EQ(report["limitations"].size(), 2u);
    EXPECT_TRUE(report["scope"].is_string());
    EXPECT_EQ(names(report), (std::vector<std::string>{"runtime-directory", "first-check", "second-check"}));
    EXPECT_EQ(report["results"][1]["value"], 1.5);
    EXPECT_TRUE(outcome.progress.empty());  // no progress without the variable

    // A fresh folder named by an upper-case UUID inside the fixed per-user place.
    const std::string runtime = report["runtimePath"];
    const std::string parent = m_cache + "/com.quilo.color/verification-runtime/";
    // Fatal, because substr() below throws when the path is shorter than the expected parent.
    ASSERT_EQ(runtime.compare(0, parent.size(), parent), 0) << runtime;
    const std::string name = runtime.substr(parent.size());
    EXPECT_TRUE(ns::UUID::isValidString(name));
    // Parsing and printing the name again must give the same text, so the folder has to use the
    // spelling uuidString() writes, not just one that can be parsed.
    EXPECT_EQ(name, ns::UUID::fromString(name)->uuidString());
    // The run is over by now, so this also shows that the suite leaves its runtime folder in
    // place.
    EXPECT_TRUE(ns::directoryExists(runtime));
    EXPECT_EQ(report["results"][0]["path"], runtime);
    EXPECT_EQ(report["results"][0]["pass"], true);
}

TEST_F(QXDiagnosticsTest, FailedRecordLetsTheRunContinueButFailsIt) {
    // Unlike a failed need, a failed record throws nothing: the next group still runs, and the
    // failure shows in the final verdict and the exit status.
    const Outcome outcome = run({{"Soft", failingRecord}, {"Later", laterCheck}});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.report["pass"], false);
    EXPECT_EQ(names(outcome.report),
              (std::vector<std::string>{"runtime-directory", "soft-failure", "later-check"}));
    EXPECT_EQ(outcome.report["results"][1]["pass"], false);
}

TEST_F(QXDiagnosticsTest, FailedNeedStopsTheSuiteWithDiagnosticException) {
    ::setenv("QUILO_DIAGNOSTICS_PROGRESS", "", 1);  // defined though empty
    // The variable was set to an empty string just above, so its presence switches progress on,
    // not its value.
    const Outcome outcome = run({{"Stop", failingNeed}, {"Later", laterCheck}});
    EXPECT_EQ(outcome.status, 1);
    const auto& report = outcome.report;
    EXPECT_EQ(report["pass"], false);
    EXPECT_EQ(names(report), (std::vector<std::string>{"runtime-directory", "before-stop", "metal-device",
                                                       "diagnostic-exception"}));
    // The exception is counted like a check: runtime-directory, before-stop, metal-device and
    // diagnostic-exception make 4.
    EXPECT_EQ(report["checks"], 4);
    const auto& exception = report["results"][3];
    EXPECT_EQ(exception["pass"], false);
    EXPECT_EQ(exception["exception"], "QXDiagnosticStop");
    // The stop carries the name of the required check that failed, which tells the reader of the
    // report why the run ended.
    EXPECT_EQ(exception["message"], "metal-device");
    EXPECT_EQ(report["gpu"], "unavailable");
    // One line per result, written as each was recorded; the stop itself is a result.
    EXPECT_EQ(outcome.progress,
              "PASS runtime-directory\nPASS before-stop\nFAIL metal-device\nFAIL diagnostic-exception\n");
}

TEST_F(QXDiagnosticsTest, ExceptionsOfTheCodeUnderTestEndTheRunWithTheirNames) {
    struct Case {
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*group)(Context&);
        const char* exception;
        const char* message;
    };
    // The three rows cover a standard exception, whose type and text are reported; a diagnostic
    // exception with an empty name and message, where "unknown" fills both; and a thrown int,
    // which has neither.
    const Case cases[] = {
        {[](Context&) { throw std::runtime_error("texture lost"); }, "std::runtime_error", "texture lost"},
        {[](Context&) { throw qx::diagnostics::DiagnosticException("", ""); }, "unknown", "unknown"},
        {[](Context&) { throw 7; }, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run({{"Throws", c.group}, {"Later", laterCheck}});
        EXPECT_EQ(outcome.status, 1);
        // Two results are the runtime folder and the exception, so the "Later" group did not run.
        // Fatal, because index 1 is read next.
        ASSERT_EQ(outcome.report["results"].size(), 2u) << outcome.output;
        const auto& last = outcome.report["results"][1];
        EXPECT_EQ(last["name"], "diagnostic-exception");
        EXPECT_EQ(last["exception"], c.exception);
        EXPECT_EQ(last["message"], c.message);
    }
}

TEST_F(QXDiagnosticsTest, DetailsCannotReplaceNameOrVerdict) {
    // The details use the reserved keys "name" and "pass" with contrary values. The recorded name
    // and verdict must win, while the unreserved key "kept" comes through.
    const Outcome outcome = run({{"Details", [](Context& context) {
                                      context.record("real-name", true,
                                                     {{"name", ns::Value("fake")}, {"pass", ns::Value(false)},
                                                      {"kept", ns::Value("yes")}});
                                      context.record("real-name", true);
                                  }}});
    EXPECT_EQ(outcome.status, 0);
    const auto& results = outcome.report["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["name"], "real-name");
    EXPECT_EQ(results[1]["pass"], true);
    EXPECT_EQ(results[1]["kept"], "yes");
    // The same name twice gives two results; absent details give just name and pass.
    EXPECT_EQ(results[2].size(), 2u);
    EXPECT_EQ(results[2]["name"], "real-name");
}

// A check recorded from its comparisons passes only when every one held, and its
// result carries what each compared: a failure shows the value seen next to the one
// wanted, also for the comparisons that held.
TEST_F(QXDiagnosticsTest, ComparisonsReportWhatTheyCompared) {
    const Outcome outcome = run({{"Compared", [](Context& context) {
                                      qx::diagnostics::Comparisons held;
                                      held.equal("keys", ns::Value(6), ns::Value(6));
                                      // The difference is 0.00005, well within the tolerance of
                                      // 0.004, so this holds although the two numbers are not
                                      // equal.
                                      held.near("centerX", 0.5312, 0.53125, 0.004);
                                      context.record("all-held", held);
                                      qx::diagnostics::Comparisons missed;
                                      missed.equal("keys", ns::Value(5), ns::Value(6));
                                      // Misses, as 0.02 is above the maximum of 0.01. The next
                                      // line holds, as 30 is at least 21, so the failed check
                                      // carries hits and misses side by side.
                                      missed.atMost("maximumError", 0.02, 0.01);
                                      missed.atLeast("changed", 30, 21);
                                      // NaN compares false with everything, so no tolerance can
                                      // make this hold.
                                      missed.near("nan", std::nan(""), 0, 1);
                                      missed.holds("released", true);
                                      // Operands the report cannot carry are kept as null.
                                      const std::size_t three = 3;
                                      const char* none = nullptr;
                                      missed.same("count", three, 3);
                                      missed.same("title", none, nullptr);
                                      // The operands do differ, so the comparison holds, but raw
                                      // bytes have no JSON form and are written as null. The
                                      // result therefore shows null on both sides with "held"
                                      // true.
                                      missed.differ("bytes", ns::Value::data(ns::Bytes{1, 2}), ns::Value());
                                      context.record("one-missed", missed, {{"error", ns::Value("none")}});
                                  }}});
    const auto& results = outcome.report["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["pass"], true);
    // Whole objects are compared, so an extra or missing field in the written comparison fails
    // too.
    EXPECT_EQ(results[1]["keys"], nlohmann::json({{"actual", 6}, {"expected", 6}, {"held", true}}));
    EXPECT_EQ(results[1]["centerX"]["tolerance"], 0.004);
    const auto& missed = results[2];
    EXPECT_EQ(missed["pass"], false);
    EXPECT_EQ(missed["keys"], nlohmann::json({{"actual", 5}, {"expected", 6}, {"held", false}}));
    EXPECT_EQ(missed["error"], "none");  // the caller's own detail beside the comparisons
    EXPECT_EQ(missed["maximumError"], nlohmann::json({{"actual", 0.02}, {"maximum", 0.01}, {"held", false}}));
    EXPECT_EQ(missed["changed"]["held"], true);
    EXPECT_EQ(missed["nan"]["held"], false);
    // A bare condition has no operands to show and is written as a plain boolean, not as an object
    // with "held".
    EXPECT_EQ(missed["released"], true);
    EXPECT_EQ(missed["count"], nlohmann::json({{"left", 3}, {"right", 3}, {"held", true}}));
    EXPECT_EQ(missed["title"], nlohmann::json({{"left", nullptr}, {"right", nullptr}, {"held", true}}));
    EXPECT_EQ(missed["bytes"], nlohmann::json({{"left", nullptr}, {"right", nullptr}, {"held", true}}));
    // The single check with missed comparisons is enough to fail the run, even though the check
    // before it passed.
    EXPECT_EQ(outcome.status, 1);
}

// Comparisons noted by a check's helpers go to the next check recorded, in order,
// and only to that one.
TEST_F(QXDiagnosticsTest, NotedComparisonsGoToTheNextCheckOnly) {
    const Outcome outcome = run({{"Noted", [](Context& context) {
                                      // Notes are made without a context, so check helpers need
                                      // not be handed one. They are held outside it until the next
                                      // record picks them up.
                                      qx::diagnostics::noteComparison("near", true, {{"actual", ns::Value(0.5)}});
                                      qx::diagnostics::noteComparison("undoGroups", false,
                                                                      {{"undoStarts", ns::Value(2)}});
                                      // This record takes both notes and clears them, so the next
                                      // one has no "compared" key at all. Its verdict is the one
                                      // given here; the notes only explain it.
                                      context.record("helper-check", false);
                                      context.record("plain-check", true);
                                  }}});
    const auto& results = outcome.report["results"];
    ASSERT_EQ(results.size(), 3u);
    const auto& compared = results[1]["compared"];
    ASSERT_EQ(compared.size(), 2u);
    // The label passed to the note is stored under "what", and the extra values sit beside it on
    // the same level.
    EXPECT_EQ(compared[0], nlohmann::json({{"what", "near"}, {"held", true}, {"actual", 0.5}}));
    EXPECT_EQ(compared[1]["what"], "undoGroups");
    EXPECT_EQ(compared[1]["held"], false);
    EXPECT_EQ(compared[1]["undoStarts"], 2);
    EXPECT_FALSE(results[2].contains("compared"));
}

TEST_F(QXDiagnosticsTest, NonFiniteDetailsKeepTheReportValidAndTheCheckVisible) {
    const Outcome outcome = run({{"NonFinite", [](Context& context) {
                                      const double inf = std::numeric_limits<double>::infinity();
                                      // The details hold NaN directly and both infinities inside
                                      // an array, so the replacement has to reach nested values as
                                      // well.
                                      context.record("parity", false,
                                                     {{"maxAbsoluteError", ns::Value(std::nan(""))},
                                                      {"nested", ns::Value(ns::Array{ns::Value(inf), ns::Value(-inf)})}});
                                      context.record("after", true);
                                  }}});
    ASSERT_FALSE(outcome.report.is_discarded()) << outcome.output;
    EXPECT_EQ(outcome.status, 1);  // the check's own verdict, not the encoding, fails the run
    const auto& parity = outcome.report["results"][1];
    EXPECT_EQ(parity["name"], "parity");
    // JSON has no numbers for these values, so they are written as strings and the reader can
    // still see what was measured.
    EXPECT_EQ(parity["maxAbsoluteError"], "NaN");
    EXPECT_EQ(parity["nested"], nlohmann::json::array({"Infinity", "-Infinity"}));
    EXPECT_EQ(outcome.report["results"][2]["name"], "after");

    // A passing check whose details JSON cannot carry still fails the run: the value
    // stays visible, the check keeps its own verdict, the report's "pass" is false.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        const Outcome passing = run({{"NaNDetail", [bad](Context& context) {
                                          context.record("measured", true,
                                                         {{"ratio", ns::Value(ns::Array{ns::Value(1.0), ns::Value(bad)})}});
                                      }}});
        ASSERT_FALSE(passing.report.is_discarded()) << passing.output;
        // Here the check itself passed, so the failing status can only come from the value that
        // JSON cannot carry.
        EXPECT_EQ(passing.status, 1);
        EXPECT_EQ(passing.report["pass"], false);
        EXPECT_EQ(passing.report["results"][1]["pass"], true);
        // Index 0 is the ordinary 1.0; the non-finite value follows it in the array.
        EXPECT_EQ(passing.report["results"][1]["ratio"][1], std::isnan(bad) ? "NaN" : "Infinity");
    }
}

TEST_F(QXDiagnosticsTest, ReportThatCannotBeWrittenFailsTheRun) {
    // A broken pipe must come back as EPIPE, not end the test program.
    struct sigaction ignore {};
    // Receives the process-wide SIGPIPE handling in force before the test, so that it can be put
    // back after the loop.
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    struct Case {
        const char* what;
        // A function and not an open stream, so each stream is opened just before its own run.
        std::FILE* (*open)();
    };
    const Case cases[] = {
        // Buffered: every write succeeds and only the final flush fails.
        {"full device, flush fails", [] { return std::fopen("/dev/full", "w"); }},
        // Unbuffered: the write itself fails and the flush has nothing left to do.
        {"full device, write fails",
         [] {
             // Writes to /dev/full fail as on a disk with no space left, while opening it
             // succeeds.
             std::FILE* file = std::fopen("/dev/full", "w");
             // The buffering mode has to be set before anything else is done with the stream.
             if (file) std::setvbuf(file, nullptr, _IONBF, 0);
             return file;
         }},
        // A stream that cannot be written at all, as a closed standard output.
        {"stream not open for writing", [] { return std::fopen("/dev/null", "r"); }},
        // Whoever reads the report has gone away.
        {"reader gone",
         [] {
             int fds[2];
             // The cast gives both return statements the same type; a bare nullptr would clash
             // with the FILE* returned below, and the lambda's return type could not be deduced.
             if (::pipe(fds) != 0) return static_cast<std::FILE*>(nullptr);
             ::close(fds[0]);
             // The stream takes over the write end, so closing the stream closes the descriptor.
             // With the read end already closed, writing to it gives EPIPE.
             return ::fdopen(fds[1], "w");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* file = c.open();
        ASSERT_NE(file, nullptr);
        // The report goes to the broken stream, so the outcome's output and report are empty and
        // only status and progress can be checked.
        const Outcome outcome = run({{"Passing", passingChecks}}, file);
        // The suite leaves the stream open, so closing it is up to the test.
        std::fclose(file);
        EXPECT_EQ(outcome.status, 1);
        // This message reaches the progress stream although the progress variable is not set: it
        // is not one of the optional lines.
        EXPECT_NE(outcome.progress.find("the self-test report could not be written"), std::string::npos)
            << outcome.progress;
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(QXDiagnosticsTest, PathBytesThatAreNotUTF8KeepTheReportValid) {
    const Outcome outcome = run({{"Latin1Path", [](Context& context) {
                                      // The byte E9 would start a three-byte sequence in UTF-8,
                                      // but a full stop follows it, so the path is not valid
                                      // UTF-8.
                                      context.record("lut-file-read", true, {{"path", ns::Value("/tmp/caf\xe9.cube")}});
                                  }}});
    ASSERT_FALSE(outcome.report.is_discarded()) << outcome.output;
    EXPECT_EQ(outcome.status, 0);
    // The bad byte becomes U+FFFD, the bytes EF BF BD, and the rest of the path is kept. Unlike a
    // non-finite number, this does not fail the run.
    EXPECT_EQ(outcome.report["results"][1]["path"], "/tmp/caf\xef\xbf\xbd.cube");
}

TEST_F(QXDiagnosticsTest, UnencodableReportIsReplacedByTheFailureLine) {
    const Outcome outcome = run({{"Data", [](Context& context) {
                                      // Raw bytes given as a plain detail are not turned into
                                      // null, as they are for a comparison's operand; they make
                                      // the whole report impossible to encode.
                                      context.record("raw-bytes", true, {{"bytes", ns::Value::data(ns::Bytes{1, 2})}});
                                  }}});
    EXPECT_EQ(outcome.status, 1);
    // The replacement line is itself valid JSON with "pass" false, so a program reading the output
    // still gets a verdict.
    EXPECT_EQ(outcome.output, "{\"pass\":false,\"error\":\"Unable to encode diagnostics JSON\"}\n");
}

TEST_F(QXDiagnosticsTest, GroupsSeeTheRunsOwnFoldersAndTheUserFoldersComeBack) {
    ::setenv("XDG_CONFIG_HOME", "/nonexistent/config-before", 1);
    ::unsetenv("XDG_DATA_HOME");
    // Filled in while the group runs and compared afterwards, when the suite has put the
    // environment back. One variable was set before the run and the other was not, so both ways of
    // restoring are covered.
    std::string configInside;
    std::string dataInside;
    std::string runtimeInside;
    const Outcome outcome = run({{"Folders", [&](Context& context) {
                                      configInside = ns::userConfigDirectory();
                                      dataInside = ns::userDataDirectory();
                                      runtimeInside = context.runtimePath();
                                      context.setGPUName("Quilo Software GPU");
                                  }}});
    (void)outcome;
    EXPECT_EQ(outcome.report["gpu"], "Quilo Software GPU");
    ASSERT_FALSE(runtimeInside.empty());
    // A prefix comparison: the folder has to lie inside the runtime folder, wherever exactly that
    // is.
    EXPECT_EQ(configInside.compare(0, runtimeInside.size(), runtimeInside), 0) << configInside;
    EXPECT_EQ(dataInside.compare(0, runtimeInside.size(), runtimeInside), 0) << dataInside;
    EXPECT_STREQ(std::getenv("XDG_CONFIG_HOME"), "/nonexistent/config-before");
    // A variable that was not set before must be unset again, not left behind as an empty string.
    EXPECT_EQ(std::getenv("XDG_DATA_HOME"), nullptr);
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(QXDiagnosticsTest, UnusableCacheFolderFailsTheFirstRequiredCheck) {
    // A regular file stands where the cache folder should be, so no folder can be created below
    // it.
    const std::string blocker = m_cache + "-file";
    ASSERT_TRUE(ns::writeFileAtomically(blocker, std::string_view("not a folder"), nullptr));
    // run() reads this member when it is called, so the change has to come before the call.
    m_cache = blocker;
    const Outcome outcome = run({{"Later", laterCheck}});
    EXPECT_EQ(outcome.status, 1);
    // The runtime folder is a required check, so its failure stops the suite before the first
    // group: "later-check" is missing.
    EXPECT_EQ(names(outcome.report), (std::vector<std::string>{"runtime-directory", "diagnostic-exception"}));
    EXPECT_EQ(outcome.report["runtimePath"], "");
    EXPECT_NE(outcome.report["results"][0]["error"], "");
    EXPECT_EQ(outcome.report["results"][1]["message"], "runtime-directory");
}

TEST_F(QXDiagnosticsTest, WaitRunsTheMainRunLoopUntilTheConditionOrTheLimit) {
    bool delivered = false;
    // The block is only queued; it runs when the main run loop is next served, which is why the
    // flag is still false on the next line.
    ns::mainQueue().async([&delivered] { delivered = true; });
    EXPECT_FALSE(delivered);
    // The arguments are the condition, the limit in seconds and the length of one step.
    EXPECT_TRUE(Context::waitUntil([&delivered] { return delivered; }, 2.0, 0.002));
    EXPECT_FALSE(Context::waitUntil([] { return false; }, 0.02, 0.005));  // runs out: false, no error
}

TEST_F(QXDiagnosticsTest, WaitAndPauseMoveAManualClockInsteadOfWaitingForIt) {
    auto clock = std::make_shared<ns::ManualClock>(500.0);
    // Stays in force until the end of the test, so the waits below advance this clock and do not
    // take real time.
    ns::ClockOverride override(clock);

    // A reply 0.3 s away arrives during the wait, in steps of the wait's own size.
    bool replied = false;
    ns::mainQueue().asyncAfter(0.3, [&replied] { replied = true; });
    EXPECT_TRUE(Context::waitUntil([&replied] { return replied; }, 2.0, 0.01));
    EXPECT_GE(clock->now(), 500.3 - 1e-9);
    // The reply is due at 500.3 and the clock moves in steps of 0.01, so the wait may overshoot by
    // at most one step, to 500.31. The 1e-9 allows for rounding.
    EXPECT_LT(clock->now(), 500.3 + 0.01 + 1e-9);

    // A wait that runs out stops at its limit, having run what fell due at the limit.
    const double start = clock->now();
    bool atLimit = false;
    ns::mainQueue().asyncAfter(0.5, [&atLimit] { atLimit = true; });
    EXPECT_FALSE(Context::waitUntil([] { return false; }, 0.5, 0.002));
    // The 250 steps of 0.002 must end on the limit itself and not drift away from it through
    // added-up rounding.
    EXPECT_DOUBLE_EQ(clock->now(), start + 0.5);
    EXPECT_TRUE(atLimit);

    // A pause moves the clock by its length and lets a repeating timer fire on time.
    int ticks = 0;
    // First due after 0.05 s, then each 0.05 s: within the pause of 0.16 s it fires at 0.05, 0.10
    // and 0.15, and the next would be at 0.20. That gives the 3 ticks expected below.
    const ns::Timer timer = ns::mainQueue().scheduleTimer(0.05, 0.05, [&ticks] { ++ticks; });
    const double before = clock->now();
    Context::pause(0.16, 0.005);
    // The callback holds a reference to a local counter, so the timer must not outlive this test.
    timer.cancel();
    EXPECT_DOUBLE_EQ(clock->now(), before + 0.16);
    EXPECT_EQ(ticks, 3);
}

}  // namespace

}  // namespace qx_diagnostics_test
