// SPDX-License-Identifier: Apache-2.0
// The companion application's shell under test: an AppDelegate on private folders,
// the real registry tool on a bundle with its embedded service, an updater whose
// release server is a stand-in answering with a local package, and a terminate hook
// that records instead of stopping the run loop.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "CompanionTestSupport.h"
#include "PackageFixture.h"
#include "appkit/NSAlert.h"
#include "appkit/NSApplication.h"
#include "appkit/NSView.h"
#include "companion/QXAppDelegate.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSUserDefaults.h"

namespace qxtest {

// Answers update checks with `manifest` and downloads with the package file.
struct LocalReleaseServer {
    ns::Value manifest;
    std::string packageFile;
    std::atomic<int> checks{0};

    qx::beta::HTTPResponse perform(const qx::beta::HTTPRequest& request) {
        if (!request.updates) {
            ++checks;
            return {true, 200, *ns::valueToJSON(manifest, {}, nullptr), ""};
        }
        const auto bytes = ns::readFile(packageFile, nullptr).value_or(ns::Bytes());
        qx::beta::HTTPResponse response;
        if (request.sink(reinterpret_cast<const char*>(bytes.data()), bytes.size())) response = {true, 200, "", ""};
        return response;
    }
};

struct AppFixture {
    TemporaryFolder folder{"qx-app"};
    EnvironmentOverride data{"XDG_DATA_HOME", folder / "data"};
    EnvironmentOverride state{"XDG_STATE_HOME", folder / "state"};
    EnvironmentOverride cache{"XDG_CACHE_HOME", folder / "cache"};
    // Signed packages and a verifier that trusts their key, for the tests that update.
    std::unique_ptr<PackageFixture> package;
    std::shared_ptr<LocalReleaseServer> server = std::make_shared<LocalReleaseServer>();
    std::shared_ptr<std::atomic<bool>> hostRunning = std::make_shared<std::atomic<bool>>(false);
    qx::companion::QXAppConfiguration configuration;
    std::unique_ptr<qx::companion::AppDelegate> app;
    int terminations = 0;
    std::vector<std::string> opened;

    AppFixture() {
        ns::UserDefaults::setRootDirectoryForTesting(folder / "preferences");
        ns::AccessibilityClearNotificationLog();
        using namespace qx::companion;
        configuration.version = "0.1.0";
        configuration.build = "8";
        auto& r = configuration.registration;
        r.bundlePath = folder / "Quilo.app";
        r.bundleIdentifier = "com.quilo.color";
        r.version = "0.1.0";
        r.build = "8";
        r.executable = folder / "Quilo.app/quilo-color";
        r.pid = 4242;
        r.toolPath = QX_BUNDLE_DIR "/quilo-color-pluginkit";
        r.recordFolder = folder / "data/com.quilo.color";
        r.discoveryDelay = 0;
        writeText(r.pluginPath() + "/Contents/Info.plist", infoPlist("com.quilo.color.XPC", "8", "0.1.0", true));

        auto& u = configuration.updater;
        u.applicationBuild = 8;
        u.updateFolder = folder / "updates";
        std::filesystem::create_directories(u.updateFolder);
        u.defaultsSuite = "com.quilo.color";
        u.cleanAtStart = false;
        u.perform = [s = server](const qx::beta::HTTPRequest& request, const std::atomic<bool>*) { return s->perform(request); };
        u.isRunning = [h = hostRunning](const std::string&) { return h->load(); };
        const std::string installer = folder / "installer";
        writeText(installer, "#!/bin/sh\nexit 0\n", true);
        u.installer = {installer};
        configuration.defaultsSuite = "com.quilo.color";
        configuration.applicationFolders = {folder / "Applications"};
        configuration.openURL = [this](const std::string& url, std::string*) {
            opened.push_back(url);
            return true;
        };
        server->manifest = ns::Value(ns::Dictionary{{"bundle_id", "com.quilo.color"}, {"channel", "beta"}, {"update_available", false}});
        ns::Application::shared().setTerminateHook([this] { ++terminations; });
    }

    ~AppFixture() {
        if (app) {
            ns::Application::shared().setDelegate(nullptr);
            app.reset();
        }
        // Let late work of the back ends finish while the folders still exist.
        for (int i = 0; i < 5; ++i) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
        ns::Application::shared().setTerminateHook(nullptr);
        ns::UserDefaults::setRootDirectoryForTesting("");
    }

    // Serves a signed package of build 9 and trusts its key.
    void servePackage() {
        package = std::make_unique<PackageFixture>();
        configuration.updater.updateFolder = package->verifier.updateFolder;
        configuration.updater.verifier = package->verifier;
        server->packageFile = package->package();
        server->manifest = PackageFixture::manifest(server->packageFile);
    }

    // Launches and waits until the first registration check and update check ended.
    qx::companion::AppDelegate& launch() {
        app = std::make_unique<qx::companion::AppDelegate>(configuration);
        ns::Application::shared().setDelegate(app.get());
        app->applicationDidFinishLaunching();
        settle();
        return *app;
    }

    void settle() {
        runMainUntil([&] {
            const auto state = app->registrationState();
            const std::string phase = app->updater()->phase();
            return state >= 2 && phase != "checking" && phase != "downloading" && phase != "validating";
        });
    }
};

}  // namespace qxtest
