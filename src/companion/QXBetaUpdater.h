// SPDX-License-Identifier: Apache-2.0
// QXBetaUpdater: finds a newer beta build on the release server, downloads and
// verifies its package and hands a private copy to the installer, never while a host
// runs. Every change is published as a state dictionary {phase, message, version}
// on the main thread.
//
// Public methods run on the main thread. Requests and verification run on the
// updater's serial session queue; every check, download and cancel increments the
// generation, and a completion that carries an older one is dropped (its download
// removed). The manifest is capped at 32 KiB; a download ends as soon as it passes
// the manifest's size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "companion/QXUpdatePackage.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSValue.h"
#include "telemetry/QXBetaHTTP.h"

namespace qx::companion {

inline constexpr const char* kPendingUpdateBuildKey = "betaPendingUpdateBuild";
inline constexpr std::size_t kMaximumManifestBytes = 32768;

struct UpdaterConfiguration {
    long long applicationBuild = 0;  // CFBundleVersion (0 when none)
    std::string updateFolder;        // QXUpdateFolder()
    beta::UploadRoute route;
    // The request itself (libcurl); tests may stand in for it.
    std::function<beta::HTTPResponse(const beta::HTTPRequest&, const std::atomic<bool>*)> perform;
    QXPackageVerifier verifier;
    // Whether an application with this bundle identifier runs.
    std::function<bool(const std::string&)> isRunning;
    // The installer command; the package's path is appended as its last argument.
    std::vector<std::string> installer{"/usr/bin/xdg-open"};
    // Where the pending build is stored (the standard user defaults when empty).
    std::string defaultsSuite;
    // Removes stale inspection folders when the updater is made.
    bool cleanAtStart = true;

    static UpdaterConfiguration forProcess(long long applicationBuild);
};

class QXBetaUpdater {
public:
    explicit QXBetaUpdater(UpdaterConfiguration configuration);
    ~QXBetaUpdater();
    QXBetaUpdater(const QXBetaUpdater&) = delete;
    QXBetaUpdater& operator=(const QXBetaUpdater&) = delete;

    void check();
    void download();
    void install();
    void cancel();
    // Publishes a state (on the main thread; from another thread asynchronously).
    void emit(const std::string& phase, const std::string& message);

    ns::Dictionary state() const { return m_state; }
    std::string phase() const;
    double downloadFraction() const;
    const ns::Value& manifest() const { return m_manifest; }
    const std::string& package() const { return m_package; }

    static bool validateManifest(const ns::Value& manifest, qx::Error* error) {
        return QXValidateManifest(manifest, error);
    }

    std::function<void(const ns::Dictionary&)> changed;

    struct Shared;

private:
    long long offeredBuild() const;

    std::shared_ptr<Shared> m_shared;
    ns::Dictionary m_state;
    ns::Value m_manifest;
    std::string m_package;
    std::unique_ptr<ns::SerialQueue> m_session;
};

}  // namespace qx::companion
