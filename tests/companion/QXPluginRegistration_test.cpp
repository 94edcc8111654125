// SPDX-License-Identifier: Apache-2.0
#include "companion/QXPluginRegistration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "CompanionTestSupport.h"
#include "companion/QXBundle.h"
#include "companion/QXCommand.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "fxplug/FxPlugInRegistry.h"

namespace qx_plugin_registration_test {

using namespace qx::companion;
using qxtest::TemporaryFolder;

namespace {

// Identifier and version form one token, as in the first field of a listing line. The rows below
// that change the version to 1.0 or leave it out must not match.
const std::string kService = "com.quilo.color.XPC(1.1)";

TEST(QXRegistryContainsPlugin, ReadsTheListingByItsRules) {
    TemporaryFolder folder;
    const std::string plugin = folder / "App/Contents/PlugIns/Service.pluginkit";
    std::filesystem::create_directories(plugin);
    // The link gives the same bundle a second path, so the two link rows match only when paths are
    // compared by the folder they lead to, not as text.
    std::filesystem::create_directory_symlink(folder / "App", folder / "Link");
    const std::string viaLink = folder / "Link/Contents/PlugIns/Service.pluginkit";
    const std::string missing = folder / "Gone/Service.pluginkit";

    // Each row is a tool result, the path looked for and the verdict. A matching line has four
    // tab-separated fields: plus sign with identifier and version, UUID, date, path. The "three
    // fields" row lacks the date, so its path sits in third place and is not accepted.
    struct Case {
        const char* name;
        long long code;
        std::string output;
        std::string expected;
        bool found;
    } cases[] = {
        {"match", 0, "+    " + kService + "\tUUID\t2026-01-01\t" + plugin + "\n", plugin, true},
        {"plus and spaces around", 0, "  +  " + kService + "  \tU\tD\t " + plugin + " ", plugin, true},
        {"listed through a link", 0, "+ " + kService + "\tU\tD\t" + viaLink + "\r\n", plugin, true},
        {"expected through a link", 0, "+ " + kService + "\tU\tD\t" + plugin, viaLink, true},
        {"second line after CR", 0, "noise\r+ " + kService + "\tU\tD\t" + plugin, plugin, true},
        {"other copy", 0, "+ " + kService + "\tU\tD\t" + folder / "Other/Service.pluginkit", plugin, false},
        {"version 1.0", 0, "+ com.quilo.color.XPC(1.0)\tU\tD\t" + plugin, plugin, false},
        {"no version", 0, "+ com.quilo.color.XPC\tU\tD\t" + plugin, plugin, false},
        {"three fields", 0, "+ " + kService + "\tU\t" + plugin, plugin, false},
        {"two plus signs", 0, "++ " + kService + "\tU\tD\t" + plugin, plugin, false},
        {"non-zero exit", 1, "+ " + kService + "\tU\tD\t" + plugin, plugin, false},
        {"missing path equals itself", 0, "+ " + kService + "\tU\tD\t" + missing, missing, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QXRegistryContainsPlugin({c.code, c.output}, c.expected), c.found) << c.name;
    }
}

// A registration set-up: an application bundle with its embedded service, a private
// data folder for the registry and the record, and the tool under test.
struct Registry {
    // Declaration order matters: the override and the configuration both build paths from this
    // folder, so it must be constructed first and destroyed last.
    TemporaryFolder folder{"qx-registration"};
    // The tool's process and fx::discoverPlugIns in this process have to see the same registry,
    // and the user's own must stay untouched.
    qxtest::EnvironmentOverride data{"XDG_DATA_HOME", folder / "data"};
    RegistrationConfiguration configuration;

    explicit Registry(std::string tool = QX_BUNDLE_DIR "/quilo-color-pluginkit") {
        configuration.bundlePath = folder / "Quilo.app";
        configuration.bundleIdentifier = "com.quilo.color";
        configuration.version = "0.1.0";
        configuration.build = "7";
        configuration.executable = "/opt/quilo/quilo-color";
        configuration.pid = 4242;
        configuration.toolPath = std::move(tool);
        configuration.recordFolder = folder / "data/com.quilo.color";
        // No pause between discoveries, so a test in which this copy is never listed does not wait
        // between its repeated tries.
        configuration.discoveryDelay = 0;
        // Build and version repeat the configuration's "7" and "0.1.0"; a service whose build
        // differs counts as incomplete and never reaches the tool.
        qxtest::writeText(configuration.pluginPath() + "/Contents/Info.plist",
                          qxtest::infoPlist("com.quilo.color.XPC", "7", "0.1.0", true));
    }
    // Writes a stand-alone shell script to serve as the tool and returns its path for toolPath.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = folder / name;
        qxtest::writeText(path, "#!/bin/sh\n" + body + "\n", true);
        return path;
    }
    // Reads the file afresh on each call, so a test can look again after confirmHost() has changed
    // it. A missing or unparsable file gives an empty value.
    ns::Value record() const {
        auto text = ns::readTextFile(configuration.recordFolder + "/Registration.json", nullptr);
        return text ? ns::jsonToValue(*text, nullptr).value_or(ns::Value()) : ns::Value();
    }
};

// The two states in which a check ends. Tests poll this while running the main loop, because
// checkRegistration() returns with the check still under way.
bool finished(const QXPluginRegistration& r) {
    return r.registrationState() == QXPluginRegistration::Registered ||
           r.registrationState() == QXPluginRegistration::Failed;
}

TEST(QXPluginRegistration, RegistersWithTheRealToolAndHostsDiscoverThisCopy) {
    Registry setup;
    QXPluginRegistration registration(setup.configuration);
    registration.checkRegistration();
    // Looked at before the main loop runs, so this is the state checkRegistration() itself leaves
    // behind on return.
    EXPECT_TRUE(registration.isRunning());
    EXPECT_EQ(registration.display().retryTitle, "检查中…");
    // A second request while the first runs changes nothing.
    registration.checkRegistration();
    ASSERT_TRUE(qxtest::runMainUntil([&] { return finished(registration); }));
    EXPECT_EQ(registration.registrationState(), QXPluginRegistration::Registered);
    EXPECT_EQ(registration.display().statusTitle, "✓ 插件注册成功");
    EXPECT_EQ(registration.display().statusDetail, kPluginRegistered);
    EXPECT_TRUE(registration.display().confirmEnabled);

    const ns::Value record = setup.record();
    EXPECT_EQ(record["status"], ns::Value("registered"));
    EXPECT_EQ(record["registered"], ns::Value(true));
    EXPECT_EQ(record["submissionAccepted"], ns::Value(true));
    EXPECT_EQ(record["confirmationMethod"], ns::Value("exact-path-discovery"));
    EXPECT_EQ(record["pid"], ns::Value(4242));
    // The listing made ahead of the submission. The registry is still empty at that point, and the
    // tool exits with 0 all the same.
    EXPECT_EQ(record["before"]["code"], ns::Value(0));
    struct stat info {};
    ASSERT_EQ(stat((setup.configuration.recordFolder + "/Registration.json").c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // What the registry holds is what a host finds.
    const auto found = fx::discoverPlugIns("com.quilo.color.XPC");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, setup.configuration.pluginPath());
    // This is the plug-in's own version, the one in kService, not the bundle version 0.1.0 or
    // build 7.
    EXPECT_EQ(found[0].version, "1.1");

    // Accepted only because the check ended as Registered; it adds the user's confirmation to the
    // record already on disk.
    registration.confirmHost();
    EXPECT_EQ(setup.record()["hostVerification"], ns::Value("user-confirmed"));
}

TEST(QXPluginRegistration, FailsWithoutToolRunForAnIncompleteService) {
    Registry setup;
    // Replaces the property list the fixture wrote. Only the build differs, 6 against the
    // configured 7, and that alone makes the service incomplete.
    qxtest::writeText(setup.configuration.pluginPath() + "/Contents/Info.plist",
                      qxtest::infoPlist("com.quilo.color.XPC", "6", "0.1.0", true));  // another build
    QXPluginRegistration registration(setup.configuration);
    bool orderedOut = false;
    registration.orderOut = [&] { orderedOut = true; };
    registration.checkRegistration();
    ASSERT_TRUE(qxtest::runMainUntil([&] { return finished(registration); }));
    EXPECT_EQ(registration.registrationState(), QXPluginRegistration::Failed);
    EXPECT_EQ(registration.display().statusDetail, kPluginIncomplete);
    EXPECT_EQ(registration.display().exitDetail, "注册尚未完成，应用会保留此窗口以便重试。");
    const ns::Value record = setup.record();
    EXPECT_EQ(record["status"], ns::Value("failed"));
    // The first tool run would leave its result under "before", so the missing key shows that not
    // even the listing was started.
    EXPECT_FALSE(record.contains("before"));
    EXPECT_TRUE(fx::discoverPlugIns("com.quilo.color.XPC").empty());
    // Confirmation needs a registered check.
    registration.confirmHost();
    EXPECT_FALSE(orderedOut);
    EXPECT_EQ(setup.record()["hostVerification"], ns::Value());
}

// The script branches on its first argument: "-a" prints "refused" and exits with 3, while any
// other call prints a matching line. The doubled backslashes reach the shell as \t, which its
// printf turns into the tabs the parser needs.
TEST(QXPluginRegistration, FailedSubmissionWhoseDiscoverySucceedsCountsAsRegistered) {
    Registry setup;
    // Lists this copy, but refuses every submission.
    setup.configuration.toolPath = setup.script(
        "tool", "if [ \"$1\" = -a ]; then echo refused; exit 3; fi\nprintf '+    com.quilo.color.XPC(1.1)\\tU\\tD\\t%s\\n' \"" +
                    setup.configuration.pluginPath() + "\"");
    QXPluginRegistration registration(setup.configuration);
    registration.checkRegistration();
    ASSERT_TRUE(qxtest::runMainUntil([&] { return finished(registration); }));
    EXPECT_EQ(registration.registrationState(), QXPluginRegistration::Registered);
    const ns::Value record = setup.record();
    // Acceptance follows the exit status of the "-a" run, while "registered" follows the later
    // discovery, so the two can disagree as they do here.
    EXPECT_EQ(record["submissionAccepted"], ns::Value(false));
    EXPECT_EQ(record["registered"], ns::Value(true));
    EXPECT_EQ(record["submission"]["code"], ns::Value(3));
    EXPECT_EQ(record["submission"]["output"], ns::Value("refused\n"));
}

TEST(QXPluginRegistration, UnlistedCopyFailsAfterFourDiscoveriesAndMissingToolRecordsMinusOne) {
    Registry setup;
    // Every run of the script appends its arguments as one line. A listing call prints nothing and
    // exits with 0, so the tool appears to work but never lists this copy.
    const std::string calls = setup.folder / "calls";
    // The submission waits for the test (at most 5 s), so that a request can be made
    // while it runs however fast the machine gets through the check.
    const std::string go = setup.folder / "go";
    setup.configuration.toolPath = setup.script(
        "tool", "echo \"$*\" >> '" + calls + "'\nif [ \"$1\" = -a ]; then i=0; while [ ! -e '" + go +
                    "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; fi");
    QXPluginRegistration registration(setup.configuration);
    registration.checkRegistration();
    // Requests during the check (before and after the submission starts) are ignored:
    // the tool runs exactly six times.
    registration.checkRegistration();
    // The script cannot finish the submission until the "go" file exists, so this state holds long
    // enough for the next request to arrive in the middle of it. Writing the file earlier would
    // lose that guarantee.
    ASSERT_TRUE(qxtest::runMainUntil([&] { return registration.registrationState() == QXPluginRegistration::Submitting; }));
    registration.checkRegistration();
    qxtest::writeText(go, "");
    ASSERT_TRUE(qxtest::runMainUntil([&] { return finished(registration); }));
    EXPECT_EQ(registration.registrationState(), QXPluginRegistration::Failed);
    EXPECT_EQ(registration.display().statusDetail, kPluginNotRegistered);
    EXPECT_TRUE(registration.display().retryEnabled);
    EXPECT_FALSE(registration.display().confirmEnabled);
    EXPECT_EQ(setup.record()["confirmationMethod"], ns::Value("unconfirmed"));
    const std::string listing = "-m -v -i com.quilo.color.XPC\n";
    // Comparing the whole log checks order and arguments as well as the count: one listing before,
    // one submission, then four discoveries, 1 + 1 + 4 = 6.
    EXPECT_EQ(*ns::readTextFile(calls, nullptr),
              listing + "-a " + setup.configuration.pluginPath() + "\n" + listing + listing + listing + listing);

    // The second registration shares the record folder, so the record read below is the one this
    // run wrote over the first.
    setup.configuration.toolPath = setup.folder / "no-such-tool";
    QXPluginRegistration missing(setup.configuration);
    missing.checkRegistration();
    ASSERT_TRUE(qxtest::runMainUntil([&] { return finished(missing); }));
    EXPECT_EQ(missing.registrationState(), QXPluginRegistration::Failed);
    const ns::Value record = setup.record();
    // A tool that cannot be started does not cut the check short: all three stages are tried, and
    // each keeps code -1 with a text saying what went wrong.
    for (const char* key : {"before", "submission", "after"}) {
        EXPECT_EQ(record[key]["code"], ns::Value(-1)) << key;
        EXPECT_FALSE(record[key]["output"].string().empty()) << key;
    }
}

TEST(QXRunPluginKit, StopsHangingToolsAndDrainsLargeOutput) {
    Registry setup;
    // A short limit keeps the test quick; the default is measured in a test of its own.
    setup.configuration.toolLimit = 0.3;
    // A hanging tool and the child it started are both stopped.
    const std::string child = setup.folder / "child-pid";
    // The background sleep has its process id saved before exec turns the shell into the second
    // sleep. Stopping only the process that was started would leave the first one running.
    setup.configuration.toolPath = setup.script("hang", "sleep 60 & echo $! > '" + child + "'\nexec sleep 60");
    const ToolResult hung = QXRunPluginKit(setup.configuration, {"-m"});
    // A time-out has its own code, apart from -1 for a tool that could not be started and from the
    // tool's own exit statuses.
    EXPECT_EQ(hung.code, -2);
    EXPECT_EQ(hung.output, kPluginKitTimeout);
    const pid_t sleeper = std::stoi(*ns::readTextFile(child, nullptr));
    // Killed; reaped by init shortly after, so only "gone or a zombie" is certain.
    const std::string state = qxtest::runCommand("ps -o stat= -p " + std::to_string(sleeper));
    EXPECT_TRUE(state.empty() || state[0] == 'Z') << state;

    // 100 KiB is more than a pipe holds: the tool must not block into a time-out.
    setup.configuration.toolLimit = 5;
    // Writes 102400 times "x" to standard output, then "done" to standard error once the pipeline
    // has ended. The expected text therefore also shows that both streams land in one output, in
    // the order written.
    setup.configuration.toolPath = setup.script("large", "head -c 102400 /dev/zero | tr '\\000' x\necho done >&2");
    const ToolResult large = QXRunPluginKit(setup.configuration, {"-m"});
    EXPECT_EQ(large.code, 0);
    EXPECT_EQ(large.output, std::string(102400, 'x') + "done\n");

    // A tool that fails by itself keeps its exit status, and its error text is returned as output.
    setup.configuration.toolPath = setup.script("exit", "echo nope >&2\nexit 5");
    const ToolResult failed = QXRunPluginKit(setup.configuration, {});
    EXPECT_EQ(failed.code, 5);
    EXPECT_EQ(failed.output, "nope\n");
}

// Leaves toolLimit at its default. The lower bound shows the tool is not stopped early; the upper
// one allows for a slow machine yet stays far below the 60 seconds the script would sleep.
TEST(QXRunPluginKit, RealLimitOfEightSeconds) {
    Registry setup;
    setup.configuration.toolPath = setup.script("hang", "exec sleep 60");
    const auto start = std::chrono::steady_clock::now();
    const ToolResult hung = QXRunPluginKit(setup.configuration, {"-m"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(hung.code, -2);
    EXPECT_GE(seconds, 8.0);
    EXPECT_LT(seconds, 20.0);
}

TEST(FxPlugInKitTool, RegistersAndListsCopiesKeepingOnePerPath) {
    Registry setup;
    const std::string tool = QX_BUNDLE_DIR "/quilo-color-pluginkit";
    const std::string other = setup.folder / "Other.pluginkit";
    qxtest::writeText(other + "/Contents/Info.plist", qxtest::infoPlist("com.quilo.color.XPC", "7", "0.1.0", true));
    // Three submissions of two paths, the first one repeated. The repeat must replace its earlier
    // record, which is why the listing below has two lines and not three.
    for (const std::string& path : {setup.configuration.pluginPath(), other, setup.configuration.pluginPath()}) {
        // Unlike qxtest::runCommand, which takes a shell line and gives back its text, this
        // runCommand takes a program, its arguments and a limit in seconds, and reports the exit
        // status too.
        EXPECT_EQ(runCommand(tool, {"-a", path}, 5).exitStatus, 0);
    }
    const auto listing = runCommand(tool, {"-m", "-v", "-i", "com.quilo.color.XPC"}, 5);
    EXPECT_EQ(listing.exitStatus, 0);
    EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '\n'), 2);
    EXPECT_TRUE(QXRegistryContainsPlugin({0, listing.output}, other));
    // The "-i" option filters by identifier, and an identifier nobody registered gives an empty
    // listing.
    EXPECT_EQ(runCommand(tool, {"-m", "-i", "other.id"}, 5).output, "");

    // A bundle without the plug-in attributes is refused and leaves the registry as it was.
    const std::string bare = setup.folder / "Bare.pluginkit";
    // Same identifier and build as the accepted bundles; only the last two arguments are left out,
    // so the missing attributes are the sole reason for the refusal.
    qxtest::writeText(bare + "/Contents/Info.plist", qxtest::infoPlist("com.quilo.color.XPC", "7"));
    const auto refused = runCommand(tool, {"-a", bare}, 5);
    EXPECT_EQ(refused.exitStatus, 1);
    // Listing without "-i" shows every record. Both belong to the one identifier, so the text must
    // equal the earlier listing, UUIDs and dates included.
    EXPECT_EQ(runCommand(tool, {"-m", "-v"}, 5).output, listing.output);
    EXPECT_EQ(runCommand(tool, {"-x"}, 5).exitStatus, 64);
    // A damaged registry is reported with the way out, never overwritten; the way out works.
    qxtest::writeText(fx::plugInRegistryPath(), "{\"plugins\": 3}");
    const auto damaged = runCommand(tool, {"-a", other}, 5);
    EXPECT_EQ(damaged.exitStatus, 1);
    EXPECT_NE(damaged.output.find("move it aside or delete it"), std::string::npos) << damaged.output;
    EXPECT_EQ(*ns::readTextFile(fx::plugInRegistryPath(), nullptr), "{\"plugins\": 3}");
    std::filesystem::remove(fx::plugInRegistryPath());
    EXPECT_EQ(runCommand(tool, {"-a", other}, 5).exitStatus, 0);
}

// A record whose path carries a line break and a second listing line must not make
// the registration check believe this copy is registered: the tool refuses such a
// registry (the writer never makes one) instead of printing it.
TEST(FxPlugInKitTool, ARecordCannotForgeASecondListingLine) {
    Registry setup;
    const std::string tool = QX_BUNDLE_DIR "/quilo-color-pluginkit";
    // Built like the "match" row of the first test: printed on a line of its own, it would pass
    // for a registration of this copy.
    const std::string forged = "+    " + kService + "\tU\tD\t" + setup.configuration.pluginPath();
    // Line feed, carriage return and vertical tab, then the UTF-8 forms of next line (U+0085) and
    // line separator (U+2028). The listing parser does split at a lone carriage return, so a line
    // feed is not the only break that matters.
    for (const std::string& lineBreak : {std::string("\n"), std::string("\r"), std::string("\v"),
                                         std::string("\xC2\x85"), std::string("\xE2\x80\xA8")}) {
        // The record's own version is 1.0 and its path starts elsewhere, so it cannot match by
        // itself; only the text after the line break could.
        const ns::Value record(ns::Dictionary{{"identifier", "com.quilo.color.XPC"},
                                              {"version", "1.0"},
                                              {"protocol", "FxPlug"},
                                              {"path", "/opt/Other.pluginkit" + lineBreak + forged},
                                              {"uuid", "U"},
                                              {"date", "D"}});
        qxtest::writeText(fx::plugInRegistryPath(),
                          *ns::valueToJSON(ns::Value(ns::Dictionary{{"plugins", ns::Value(ns::Array{record})}}), {}, nullptr));
        const auto listing = runCommand(tool, {"-m", "-v", "-i", "com.quilo.color.XPC"}, 5);
        EXPECT_EQ(listing.exitStatus, 1);
        // Checked apart from the verdict below, since a non-zero exit status alone already makes
        // QXRegistryContainsPlugin answer false, even if the forged line had been printed.
        EXPECT_EQ(listing.output.find(forged), std::string::npos) << listing.output;
        EXPECT_FALSE(QXRegistryContainsPlugin({listing.exitStatus, listing.output}, setup.configuration.pluginPath()));
    }
}

}  // namespace

}  // namespace qx_plugin_registration_test
