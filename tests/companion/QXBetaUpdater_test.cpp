// SPDX-License-Identifier: Apache-2.0
#include "companion/QXBetaUpdater.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "../telemetry/TelemetryTestSupport.h"
#include "PackageFixture.h"
#include "companion/QXApplications.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSUserDefaults.h"

namespace qx_beta_updater_test {

using namespace qx::companion;
using qxtest::PackageFixture;
using qxtest::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// Drives the updater through checking, downloading, verifying, installing and cancelling, and
// compares the phases and messages it publishes. UpdaterFixture gives each test private folders
// and a script in place of the installer; the manifests and packages come either from a local
// release server over HTTP or from HeldServer, which replaces the transport inside the process.
// The updater finishes its work through the main run loop, so a test has to run that loop, usually
// through phaseAfter, before it looks at the outcome of a check or a download.
std::string json(const ns::Value& value) { return *ns::valueToJSON(value, {}, nullptr); }

// Names the same product and channel as a real offer, since an answer for another bundle_id counts
// as a failed check and not as "latest".
ns::Value noUpdate() {
    return ns::Value(ns::Dictionary{{"bundle_id", "com.quilo.color"}, {"channel", "beta"}, {"update_available", false}});
}

// An updater on a private update folder and preferences, with a fake installer that
// records its arguments.
struct UpdaterFixture {
    // Must stay the first member: the initialisers of preferences and installed below read
    // package.folder, and members are initialised in order of declaration.
    PackageFixture package;
    std::string preferences = package.folder / "preferences";
    std::string installed = package.folder / "installer-arguments";
    UpdaterConfiguration configuration;

    UpdaterFixture() {
        // This root is set by a static call, not per updater, so it is set before a test builds
        // one; the pending build number then lands in the fixture's folder.
        ns::UserDefaults::setRootDirectoryForTesting(preferences);
        // One below the build 9 that the package fixture's manifest offers, so that the offer
        // counts as newer.
        configuration.applicationBuild = 8;
        configuration.updateFolder = package.verifier.updateFolder;
        configuration.verifier = package.verifier;
        configuration.defaultsSuite = "com.quilo.color";
        // Hosts are found among the applications of a private folder.
        configuration.isRunning = [apps = applications()](const std::string& id) { return QXApplications({apps}).isRunning(id); };
        const std::string installer = package.folder / "installer";
        // Writes one argument per line, so a test can tell where each argument ends.
        qxtest::writeText(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + installed + "'\n", true);
        configuration.installer = {installer, "-fake"};
    }
    ~UpdaterFixture() { ns::UserDefaults::setRootDirectoryForTesting(""); }

    std::string applications() const { return package.folder / "Applications"; }
    // A host bundle whose executable is a copy of sleep; running it makes the host run.
    std::string makeMotion() const {
        const std::string motion = applications() + "/Motion.app";
        qxtest::writeText(motion + "/Contents/Info.plist",
                          "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.apple.motionapp</string>"
                          "<key>CFBundleExecutable</key><string>Motion</string></dict></plist>");
        fs::create_directories(motion + "/Contents/MacOS");
        // copy_file throws when the target exists, so makeMotion can be called only once per
        // fixture.
        fs::copy_file(fs::canonical("/bin/sleep"), motion + "/Contents/MacOS/Motion");
        return motion + "/Contents/MacOS/Motion";
    }

    // Sorted because directory iteration has no fixed order; throws if the update folder does not
    // exist.
    std::vector<std::string> updateFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(configuration.updateFolder)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Runs the main loop until the phase is none of those in busy, then returns the phase reached.
// Each intermediate phase has to be listed: with "validating" left out, a download would be
// reported as finished too early. If the wait gives up, the busy phase itself comes back and the
// caller's comparison fails.
std::string phaseAfter(QXBetaUpdater& updater, std::initializer_list<const char*> busy) {
    qxtest::runMainUntil([&] {
        for (const char* b : busy) {
            if (updater.phase() == b) return false;
        }
        return true;
    });
    return updater.phase();
}

TEST(QXBetaUpdater, ChecksDownloadsVerifiesAndInstallsAPrivateCopyThroughTheReleaseServer) {
    qxtest::ReleaseServer server;
    ASSERT_TRUE(server.isRunning());
    UpdaterFixture f;
    f.configuration.route = server.route();
    const std::string built = f.package.package();
    fs::create_directories(server.file("updates"));
    fs::copy_file(built, server.file("updates/q-9.pkg"));
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // before the check asks for it.
    std::ofstream(server.file("update.json")) << json(PackageFixture::manifest(built));

    QXBetaUpdater updater(f.configuration);
    EXPECT_EQ(updater.state().at("message"), ns::Value("启动时自动检查公测更新。"));
    std::vector<std::string> phases;
    // Records every notification, which also shows the short phases that phaseAfter passes over.
    updater.changed = [&](const ns::Dictionary& state) { phases.push_back(state.at("phase").string()); };

    updater.check();
    EXPECT_EQ(phaseAfter(updater, {"checking"}), "available");
    EXPECT_EQ(updater.state().at("message"), ns::Value("发现公测版 0.9（9）"));
    EXPECT_EQ(updater.state().at("version"), ns::Value("0.9"));
    EXPECT_EQ(server.requests().back()["path"],
              ns::Value("/wp-json/quilo-color/v1/update?bundle_id=com.quilo.color&channel=beta&current_build=8"));

    updater.download();
    EXPECT_EQ(phaseAfter(updater, {"downloading", "validating"}), "ready");
    // Each phase appears once, so progress within the download must not send further
    // notifications.
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "available", "downloading", "validating", "ready"}));
    EXPECT_DOUBLE_EQ(updater.downloadFraction(), 1.0);
    EXPECT_EQ(f.updateFiles(), std::vector<std::string>{"quilo-color-update-9.pkg"});

    // While Motion runs the installation waits, as often as asked.
    const std::string motion = f.makeMotion();
    QXApplications applications({f.applications()});
    EXPECT_FALSE(applications.isRunning("com.apple.motionapp"));
    auto host = std::make_unique<qxtest::Child>(std::vector<std::string>{motion, "60"});
    // The new process needs a moment before it runs the copied program, hence the wait.
    ASSERT_TRUE(qxtest::runMainUntil([&] { return applications.isRunning("com.apple.motionapp"); }));
    updater.install();
    updater.install();
    EXPECT_EQ(updater.phase(), "host_wait");
    EXPECT_EQ(updater.state().at("message"), ns::Value("请先保存并正常退出 FCP / Motion，再点击安装更新。不会强制退出宿主。"));
    EXPECT_FALSE(fs::exists(f.installed));
    host->killNow();
    // Reaps the killed child; until then it would remain in the process table as a zombie.
    host->wait();

    // After Motion quits: the installer gets a private copy whose digest is the manifest's.
    updater.install();
    // The phase is already set when install() returns, but the script runs as a process of its
    // own, so its output has to be waited for.
    EXPECT_EQ(updater.phase(), "installer");
    EXPECT_EQ(ns::UserDefaults("com.quilo.color").integerForKey(kPendingUpdateBuildKey), 9);
    ASSERT_TRUE(qxtest::runMainUntil([&] { return fs::exists(f.installed) && fs::file_size(f.installed) > 0; }));
    const std::string copy = f.configuration.updateFolder + "/quilo-color-install-9.pkg";
    EXPECT_EQ(*ns::readTextFile(f.installed, nullptr), "-fake\n" + copy + "\n");
    EXPECT_EQ(qxtest::sha256sum(copy), PackageFixture::manifest(built)["sha256"].string());
    // Mode 0600: no other account may read or replace the copy while the installer uses it.
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A package changed on disk after verification is never handed over.
    {
        std::ofstream(updater.package(), std::ios::app) << "x";
    }
    // The earlier verification does not carry over: one appended byte is enough to make this
    // second install end in "failed".
    updater.install();
    EXPECT_EQ(updater.phase(), "failed");
    EXPECT_EQ(updater.state().at("message"), ns::Value("更新包已更改或不可读。请重新检查并下载更新。"));
}

TEST(QXBetaUpdater, ChecksOnlyAcceptGoodManifestsAndDownloadsStopAtTheManifestSize) {
    qxtest::ReleaseServer server;
    ASSERT_TRUE(server.isRunning());
    UpdaterFixture f;
    f.configuration.route = server.route();
    const std::string built = f.package.package();
    ns::Dictionary good = PackageFixture::manifest(built).dictionary();
    // Works on a copy of the good manifest, so each case differs from an accepted offer in a
    // single field.
    const auto with = [&](const std::string& key, ns::Value value) {
        ns::Dictionary d = good;
        d[key] = std::move(value);
        return json(ns::Value(d));
    };
    // The numbers sit just past the limits: 33000 spaces exceed 32 KiB (32768 bytes), and build 8
    // equals the fixture's applicationBuild, which is a valid answer with nothing newer. The
    // number 1 does not pass for a boolean, nor 2.5 for a build.
    const struct {
        const char* name;
        std::string answer;  // empty: no answer file (404)
        const char* phase;
    } cases[] = {
        {"offer", json(ns::Value(good)), "available"},
        {"update_available given as 1", with("update_available", 1), "failed"},
        {"build 2.5", with("build", 2.5), "failed"},
        {"an equal build is the latest", with("build", 8), "latest"},
        {"no update", json(noUpdate()), "latest"},
        {"over 32 KiB", with("padding", std::string(33000, ' ')), "failed"},
        {"not JSON", "{\"bundle_id\":", "failed"},
        {"another product", json(ns::Value(ns::Dictionary{{"bundle_id", "com.other"}, {"channel", "beta"}, {"update_available", false}})), "failed"},
        {"no answer", "", "failed"},
    };
    // One updater serves all cases, so a check must also work from the phase the previous case
    // left, including "failed".
    QXBetaUpdater updater(f.configuration);
    for (const auto& c : cases) {
        // Without this the empty answer would still find the previous case's file instead of a
        // 404.
        fs::remove(server.file("update.json"));
        if (!c.answer.empty()) std::ofstream(server.file("update.json")) << c.answer;
        updater.check();
        EXPECT_EQ(phaseAfter(updater, {"checking"}), c.phase) << c.name;
        if (std::string(c.phase) == "failed") {
            EXPECT_EQ(updater.state().at("message"), ns::Value("暂时无法检查更新，不影响插件使用。")) << c.name;
        }
    }

    // The server sends more than the manifest promised: the download stops there.
    fs::create_directories(server.file("updates"));
    fs::copy_file(built, server.file("updates/q-9.pkg"));
    // Promises 100 bytes fewer than the server will send, while the other fields still describe
    // the real package.
    good["size"] = static_cast<long long>(fs::file_size(built)) - 100;
    std::ofstream(server.file("update.json")) << json(ns::Value(good));
    updater.check();
    ASSERT_EQ(phaseAfter(updater, {"checking"}), "available");
    updater.download();
    // A failed download falls back to "available", so the same build can be tried again, and no
    // partial file may remain.
    EXPECT_EQ(phaseAfter(updater, {"downloading", "validating"}), "available");
    EXPECT_EQ(updater.state().at("message"), ns::Value("更新包下载失败。"));
    EXPECT_TRUE(f.updateFiles().empty());
}

// Stands in for the release server: answers checks at once and holds a download
// until the test lets it finish.
struct HeldServer {
    ns::Value manifest;
    std::string packageFile;
    std::mutex lock;
    std::condition_variable changed;
    // False lets a download through at once; a test that wants to stop one sets it before calling
    // download().
    bool hold = false;
    int downloads = 0;
    int checks = 0;
    bool returned = false;

    // Requests without updates set are answered with the manifest, the others with the package.
    // The download count is announced before the wait on hold, so a test can tell that a transfer
    // has begun. The lock is released before the sink runs, and the whole package goes to the sink
    // in a single call; if the sink refuses it, the default response is returned.
    qx::beta::HTTPResponse perform(const qx::beta::HTTPRequest& request) {
        qx::beta::HTTPResponse response;
        if (!request.updates) {
            std::lock_guard guard(lock);
            ++checks;
            return {true, 200, json(manifest), ""};
        }
        {
            std::unique_lock guard(lock);
            ++downloads;
            changed.notify_all();
            changed.wait(guard, [&] { return !hold; });
        }
        const auto bytes = ns::readFile(packageFile, nullptr).value_or(ns::Bytes());
        if (request.sink(reinterpret_cast<const char*>(bytes.data()), bytes.size())) response = {true, 200, "", ""};
        std::lock_guard guard(lock);
        returned = true;
        changed.notify_all();
        return response;
    }
};

TEST(QXBetaUpdater, CancelDuringADownloadReturnsToAvailableAndDropsTheLateCompletion) {
    UpdaterFixture f;
    auto server = std::make_shared<HeldServer>();
    server->packageFile = f.package.package();
    server->manifest = PackageFixture::manifest(server->packageFile);
    server->hold = true;
    // The lambda shares ownership of the server, so it outlives a request still in progress. The
    // second argument is ignored, so perform runs to its end even after cancel().
    f.configuration.perform = [server](const qx::beta::HTTPRequest& r, const std::atomic<bool>*) { return server->perform(r); };
    QXBetaUpdater updater(f.configuration);
    std::vector<std::string> phases;
    updater.changed = [&](const ns::Dictionary& state) { phases.push_back(state.at("phase").string()); };
    updater.check();
    ASSERT_EQ(phaseAfter(updater, {"checking"}), "available");
    updater.download();
    {
        std::unique_lock guard(server->lock);
        // Makes sure the cancel meets a transfer in progress and not one yet to start. This blocks
        // the main thread without running its loop, so perform has to run on another thread.
        server->changed.wait(guard, [&] { return server->downloads == 1; });
    }
    // A check while downloading is ignored.
    updater.check();
    EXPECT_EQ(updater.phase(), "downloading");
    updater.cancel();
    EXPECT_EQ(updater.phase(), "available");
    EXPECT_EQ(updater.state().at("message"), ns::Value("已取消，不影响当前插件。"));
    {
        std::unique_lock guard(server->lock);
        server->hold = false;
        server->changed.notify_all();
        server->changed.wait(guard, [&] { return server->returned; });
    }
    // The late completion leaves nothing behind and publishes nothing.
    ASSERT_TRUE(qxtest::runMainUntil([&] { return f.updateFiles().empty(); }));
    // About 0.2 s of main loop time (20 × 0.01 s) in which a late completion could still arrive
    // and change the phase.
    for (int i = 0; i < 20; ++i) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    EXPECT_EQ(updater.phase(), "available");
    // The check made during the download never reached the server.
    EXPECT_EQ(server->checks, 1);
    EXPECT_EQ(phases, (std::vector<std::string>{"checking", "available", "downloading", "available"}));

    // Cancel with no newer build known returns to idle.
    server->manifest = noUpdate();
    updater.check();
    ASSERT_EQ(phaseAfter(updater, {"checking"}), "latest");
    updater.cancel();
    EXPECT_EQ(updater.phase(), "idle");
}

TEST(QXBetaUpdater, AFailedVerificationRemovesTheDownloadAndOffersTheBuildAgain) {
    UpdaterFixture f;
    auto server = std::make_shared<HeldServer>();
    server->packageFile = f.package.package("", 1);  // a foreign key
    // The manifest is made from this very package, so its digest matches and the signing key is
    // what gets the package rejected.
    server->manifest = PackageFixture::manifest(server->packageFile);
    f.configuration.perform = [server](const qx::beta::HTTPRequest& r, const std::atomic<bool>*) { return server->perform(r); };
    QXBetaUpdater updater(f.configuration);
    updater.check();
    ASSERT_EQ(phaseAfter(updater, {"checking"}), "available");
    updater.download();
    EXPECT_EQ(phaseAfter(updater, {"downloading", "validating"}), "available");
    EXPECT_EQ(updater.state().at("message"), ns::Value(kUpdateTeamMismatch));
    EXPECT_TRUE(f.updateFiles().empty());
    // Installing needs a verified package.
    updater.install();
    // With nothing verified, install() leaves the phase alone and moves to neither "host_wait" nor
    // "installer".
    EXPECT_EQ(updater.phase(), "available");
}

}  // namespace

}  // namespace qx_beta_updater_test
