// SPDX-License-Identifier: Apache-2.0
// User defaults in a redirected root (checked with Python's plistlib), suite-name
// checks, writes of two processes, and distributed notifications between processes.
#include "foundation/NSUserDefaults.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/NSFileManager.h"
#include "foundation/NSRunLoop.h"

#include "QXTestSupport.h"

namespace {

std::string selfExecutable() {
    char buffer[PATH_MAX + 1] = {};
    const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Runs one role of this test program in a second process with the same defaults root.
int runChild(const std::string& root, const std::string& role) {
    const std::string command = "QX_TEST_DEFAULTS_ROOT='" + root + "' QX_TEST_CHILD_ROLE='" + role + "' '" +
                                selfExecutable() + "' --gtest_filter=NSUserDefaultsChild.Role > /dev/null 2>&1";
    return std::system(command.c_str());
}

using qxtest::runCommand;

class DefaultsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.empty());
        ns::UserDefaults::setRootDirectoryForTesting(root);
    }
    void TearDown() override {
        ns::RunLoop::main().runUntil(ns::uptime());
        ns::UserDefaults::setRootDirectoryForTesting("");
    }
    qxtest::TemporaryFolder folder{"qx-defaults"};
    const std::string root = folder.path();
};

// Not a test of its own: the second process of the tests below.
TEST(NSUserDefaultsChild, Role) {
    const char* role = std::getenv("QX_TEST_CHILD_ROLE");
    const char* root = std::getenv("QX_TEST_DEFAULTS_ROOT");
    if (!role || !root) GTEST_SKIP() << "runs only as the second process of the user-defaults tests";
    ns::UserDefaults::setRootDirectoryForTesting(root);
    if (std::string(role) == "write") {
        ASSERT_TRUE(ns::UserDefaults("com.quilo.color.preferences").setInteger(42, "fromChild"));
    } else if (std::string(role) == "post") {
        ASSERT_TRUE(ns::DistributedNotificationCenter::defaultCenter().post("com.quilo.color.theme.changed", "3"));
        ASSERT_TRUE(ns::DistributedNotificationCenter::defaultCenter().post("com.quilo.color.beta.preferences"));
    }
}

TEST_F(DefaultsFixture, ValuesRoundTripThroughTheSuiteFile) {
    ns::UserDefaults suite("com.quilo.color.preferences");
    ASSERT_TRUE(suite.isValid());
    EXPECT_EQ(suite.filePath(), root + "/com.quilo.color.preferences.plist");
    qx::Error error;
    ns::Dictionary frame;
    frame["x"] = 10.5;
    frame["w"] = 800;
    ASSERT_TRUE(suite.setBool(false, "betaDiagnosticsEnabled", &error)) << error.localizedDescription;
    ASSERT_TRUE(suite.setInteger(7, "themeIndex"));
    ASSERT_TRUE(suite.setDouble(0.375, "com.quilo.color.workspace.layerFraction.v3"));
    ASSERT_TRUE(suite.setObject(ns::Value("/Movies/Quilo调色LUT"), "com.quilo.color.lookLUTPreview.folder"));
    ASSERT_TRUE(suite.setObject(ns::Value(frame), "frame"));
    ASSERT_TRUE(suite.setObject(ns::Value(ns::Array{ns::Value("a.cube"), ns::Value("b.cube")}), "recent"));
    ASSERT_TRUE(suite.setObject(ns::Value::data("\x00\x01", 2), "blob"));
    ASSERT_TRUE(suite.setInteger(1, "gone"));
    ASSERT_TRUE(suite.removeObject("gone"));

    // A second object of the suite sees the values at once, and so does a fresh read.
    ns::UserDefaults other("com.quilo.color.preferences");
    EXPECT_EQ(other.integerForKey("themeIndex"), 7);
    ASSERT_TRUE(other.synchronize(&error)) << error.localizedDescription;
    EXPECT_FALSE(other.boolForKey("betaDiagnosticsEnabled"));
    EXPECT_TRUE(other.objectForKey("betaDiagnosticsEnabled").isBoolean());
    EXPECT_DOUBLE_EQ(other.doubleForKey("com.quilo.color.workspace.layerFraction.v3"), 0.375);
    EXPECT_EQ(other.stringForKey("com.quilo.color.lookLUTPreview.folder").value_or(""), "/Movies/Quilo调色LUT");
    EXPECT_EQ(other.dictionaryForKey("frame")["w"].integerValue(), 800);
    EXPECT_EQ(other.arrayForKey("recent").count(), 2u);
    EXPECT_EQ(other.dataForKey("blob").count(), 2u);
    EXPECT_TRUE(other.objectForKey("gone").isNil());
    EXPECT_TRUE(other.arrayForKey("frame").isNil());

    // Python's plistlib reads the file as a binary property list of the same values.
    const std::string dump = runCommand(
        qxtest::python() + " -c \"import plistlib,sys; f=open(sys.argv[1],'rb'); d=f.read(); "
        "print(d[:8]); v=plistlib.loads(d); print(sorted(v)); print(v['themeIndex'], v['betaDiagnosticsEnabled'], "
        "v['frame'], v['blob'], v['com.quilo.color.lookLUTPreview.folder'] == '/Movies/Quilo调色LUT')\" '" +
        suite.filePath() + "'");
    EXPECT_EQ(dump,
              "b'bplist00'\n['betaDiagnosticsEnabled', 'blob', 'com.quilo.color.lookLUTPreview.folder', "
              "'com.quilo.color.workspace.layerFraction.v3', 'frame', 'recent', 'themeIndex']\n"
              "7 False {'w': 800, 'x': 10.5} b'\\x00\\x01' True\n");

    // Writes are atomic: only the suite file and its lock remain in the folder.
    auto entries = ns::contentsOfDirectory(root, nullptr, true);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{".com.quilo.color.preferences.lock", "com.quilo.color.preferences.plist"}));
}

TEST_F(DefaultsFixture, TypedGettersConvertAndRegisteredDefaultsFillGaps) {
    ns::UserDefaults suite("com.quilo.color.test");
    suite.registerDefaults({{"betaDiagnosticsEnabled", ns::Value(true)}, {"themeIndex", ns::Value(3)}});
    EXPECT_TRUE(suite.boolForKey("betaDiagnosticsEnabled"));
    EXPECT_EQ(suite.integerForKey("themeIndex"), 3);
    ASSERT_TRUE(suite.setInteger(5, "themeIndex"));
    EXPECT_EQ(suite.integerForKey("themeIndex"), 5);
    EXPECT_EQ(suite.dictionaryRepresentation().size(), 2u);
    // Registered defaults are never written.
    EXPECT_EQ(runCommand(qxtest::python() + " -c \"import plistlib,sys; print(sorted(plistlib.load(open(sys.argv[1],'rb'))))\" '" +
                         suite.filePath() + "'"),
              "['themeIndex']\n");

    struct Row { ns::Value value; bool b; std::int64_t i; double d; };
    const Row rows[] = {
        {ns::Value("YES"), true, 0, 0},   {ns::Value("true"), true, 0, 0},   {ns::Value("no"), false, 0, 0},
        {ns::Value("12.75"), true, 12, 12.75}, {ns::Value("0"), false, 0, 0}, {ns::Value("abc"), false, 0, 0},
        {ns::Value(2.9), true, 2, 2.9},   {ns::Value(-2.9), true, -2, -2.9}, {ns::Value(ns::Array{}), false, 0, 0},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(suite.setObject(r.value, "k"));
        EXPECT_EQ(suite.boolForKey("k"), r.b) << r.value.description();
        EXPECT_EQ(suite.integerForKey("k"), r.i) << r.value.description();
        EXPECT_DOUBLE_EQ(suite.doubleForKey("k"), r.d) << r.value.description();
    }
    EXPECT_FALSE(suite.stringForKey("k").has_value());
    EXPECT_FALSE(suite.setObject(ns::Value(ns::Array{ns::Value()}), "nilInside")) << "nil is not a property list";
}

TEST_F(DefaultsFixture, SuiteNamesCannotLeaveTheFolder) {
    for (const char* name : {"", "../escape", "a/b", ".hidden", "a..b", "/etc/passwd", "com.quilo\n", "名字"}) {
        ns::UserDefaults suite(name);
        EXPECT_FALSE(suite.isValid()) << name;
        qx::Error error;
        EXPECT_FALSE(suite.setBool(true, "k", &error)) << name;
        EXPECT_NE(error.localizedDescription.find("Invalid preferences suite name"), std::string::npos);
        EXPECT_TRUE(suite.objectForKey("k").isNil());
    }
    EXPECT_FALSE(ns::UserDefaults::isValidSuiteName(std::string(201, 'a')));
    EXPECT_TRUE(ns::UserDefaults::isValidSuiteName("com.quilo.color.XPC"));
    auto entries = ns::contentsOfDirectory(root, nullptr, true);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    EXPECT_FALSE(ns::fileExists(ns::deletingLastPathComponent(root) + "/escape.plist"));
}

TEST_F(DefaultsFixture, TwoProcessesWritingDifferentKeysLoseNothing) {
    ns::UserDefaults suite("com.quilo.color.preferences");
    ASSERT_TRUE(suite.setInteger(1, "fromParent"));
    ASSERT_EQ(runChild(root, "write"), 0);
    // The child's write is visible after synchronize, and this process's next write
    // keeps it.
    EXPECT_EQ(suite.integerForKey("fromChild"), 0);
    ASSERT_TRUE(suite.synchronize());
    EXPECT_EQ(suite.integerForKey("fromChild"), 42);
    ns::UserDefaults stale("com.quilo.color.preferences");
    ASSERT_TRUE(stale.setInteger(2, "fromParent"));
    ASSERT_TRUE(suite.synchronize());
    EXPECT_EQ(suite.integerForKey("fromChild"), 42);
    EXPECT_EQ(suite.integerForKey("fromParent"), 2);

    // A corrupt file is reported by synchronize and replaced by the next write.
    ASSERT_TRUE(ns::writeFileAtomically(suite.filePath(), std::string_view("not a plist"), nullptr));
    qx::Error error;
    EXPECT_FALSE(suite.synchronize(&error));
    EXPECT_EQ(error.code, 3840);
    EXPECT_EQ(suite.integerForKey("fromParent"), 2) << "cached values stay";
    ASSERT_TRUE(suite.setInteger(3, "fromParent"));
    ASSERT_TRUE(suite.synchronize());
    EXPECT_EQ(suite.integerForKey("fromChild"), 42);
}

TEST_F(DefaultsFixture, DistributedNotificationsReachOtherProcessesAndThePoster) {
    ns::DistributedNotificationCenter center;
    std::vector<std::string> received;
    qx::Error error;
    auto theme = center.addObserver("com.quilo.color.theme.changed",
                                    [&](const std::string& name, const std::optional<std::string>& object) {
                                        EXPECT_TRUE(ns::isMainThread());
                                        received.push_back(name + "=" + object.value_or("<none>"));
                                    },
                                    &error);
    ASSERT_TRUE(theme) << error.localizedDescription;
    center.addObserver("com.quilo.color.beta.preferences",
                       [&](const std::string& name, const std::optional<std::string>& object) {
                           received.push_back(name + "=" + object.value_or("<none>"));
                       });
    // The channel folder is private to the user.
    struct stat st {};
    ASSERT_EQ(stat(ns::DistributedNotificationCenter::channelDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_EQ(runChild(root, "post"), 0);
    const double deadline = ns::uptime() + 10;
    while (received.size() < 2 && ns::uptime() < deadline) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    EXPECT_EQ(received, (std::vector<std::string>{"com.quilo.color.theme.changed=3", "com.quilo.color.beta.preferences=<none>"}));

    // The poster's own process hears its post too; a removed observer does not.
    received.clear();
    center.removeObserver(theme);
    ASSERT_TRUE(center.post("com.quilo.color.theme.changed", "4"));
    ASSERT_TRUE(center.post("com.quilo.color.beta.preferences"));
    while (received.empty() && ns::uptime() < deadline + 10) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    ns::RunLoop::main().runUntil(ns::uptime() + 0.05);
    EXPECT_EQ(received, (std::vector<std::string>{"com.quilo.color.beta.preferences=<none>"}));

    // Oversized names are refused; a stale socket left by a dead process is cleaned up.
    EXPECT_FALSE(center.post(std::string(2000, 'n')));
    const std::string stale = ns::DistributedNotificationCenter::channelDirectory() + "/999999-deadbeef.sock";
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // the file stays, nobody listens
    }
    ASSERT_TRUE(center.post("com.quilo.color.beta.preferences"));
    EXPECT_FALSE(ns::fileExists(stale));
}

TEST_F(DefaultsFixture, RestoringTheDefaultRootEndsTheRedirection) {
    EXPECT_EQ(ns::UserDefaults::rootDirectory(), root);
    EXPECT_EQ(ns::DistributedNotificationCenter::channelDirectory(), root + "/.notifications");
    ns::UserDefaults::setRootDirectoryForTesting("");
    const std::string standardRoot = ns::UserDefaults::rootDirectory();
    EXPECT_EQ(standardRoot, ns::userConfigDirectory() + "/quilo-color");
    // Saving rootDirectory() and setting it back, as a caller restoring state does,
    // leaves no redirection behind.
    ns::UserDefaults::setRootDirectoryForTesting(root);
    ns::UserDefaults::setRootDirectoryForTesting(standardRoot);
    if (!ns::userRuntimeDirectory().empty()) {
        EXPECT_EQ(ns::DistributedNotificationCenter::channelDirectory(),
                  ns::userRuntimeDirectory() + "/quilo-color/notifications");
    }
    ns::UserDefaults::setRootDirectoryForTesting(root);
}

}  // namespace
