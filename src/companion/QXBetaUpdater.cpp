// SPDX-License-Identifier: Apache-2.0
#include "companion/QXBetaUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "companion/QXApplications.h"
#include "companion/QXBundle.h"
#include "companion/QXCommand.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSUUID.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace qx::companion {

namespace {

// Takes a beta update from the check for a newer build through download and validation to the
// opening of the system installer. State changes happen on the main thread; the network and
// package work runs on the m_session queue and reports back through Shared::post. Queued work
// holds Shared and not the updater, which may be gone before the work ends. Each check or download
// that starts, and each cancel, raises the generation, and results carrying an older number are
// dropped. The phase decides which step may run next, and install() relies on the package path
// that a validated download leaves in m_package.
constexpr const char* kHosts[] = {"com.apple.FinalCut", "com.apple.FinalCutApp", "com.apple.motionapp",
                                  "com.apple.motionappApp"};

// check() does nothing during these phases. "ready", "host_wait" and "installer" are not among
// them, so a new check may start from there.
bool isBusy(const std::string& phase) { return phase == "checking" || phase == "downloading" || phase == "validating"; }

double unixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec);
}

std::string offerMessage(const ns::Value& manifest) {
    const auto build = QXWholeNumber(manifest["build"], 1, 999'999'999).value_or(0);
    return "发现公测版 " + QXBetaString(manifest["version"]) + "（" + std::to_string(build) + "）";
}

// The offered build of a manifest that offers one, else 0.
long long offeredBuildOf(const ns::Value& manifest) {
    // The type is tested before the value is read. A build outside 1 to 999,999,999 gives 0, the
    // same as no offer.
    if (!manifest["update_available"].isBoolean() || !manifest["update_available"].boolValue()) return 0;
    return QXWholeNumber(manifest["build"], 1, 999'999'999).value_or(0);
}

// Copies `source` into a new 0600 file in our private folder and, once the copy is
// whole, gives the SHA-256 of the copy and moves it to `target`. The installer gets
// the copy: the file checked is the file used.
std::optional<std::string> privateCopy(const std::string& source, const std::string& target) {
    // O_NOFOLLOW makes the open fail if the source itself is a symbolic link.
    const int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return std::nullopt;
    const std::string temporary = target + "." + ns::UUID::random().uuidString() + ".part";
    // O_EXCL insists on a new file, so nothing already lying under that name is written to.
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return std::nullopt;
    }
    ns::Bytes piece(std::size_t{1} << 20);
    bool good = true;
    for (;;) {
        const ssize_t n = read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good = n == 0;
            break;
        }
        // A short write counts as failure here, so the copy is either whole or given up.
        if (write(out, piece.data(), static_cast<std::size_t>(n)) != n) {
            good = false;
            break;
        }
    }
    close(in);
    // fsync() stands first so that it runs even after a failed copy; with the operands swapped it
    // would be skipped.
    good = fsync(out) == 0 && good;
    close(out);
    if (good) {
        // The digest is taken before the rename, so the target name appears only once the copy is
        // complete and readable. The rename replaces an earlier copy in one step.
        const auto copied = QXFileDigest(temporary);
        if (copied && rename(temporary.c_str(), target.c_str()) == 0) return copied;
    }
    unlink(temporary.c_str());
    return std::nullopt;
}

}  // namespace

struct QXBetaUpdater::Shared {
    UpdaterConfiguration configuration;
    // The number of the current task. Queued work remembers the number it started with and
    // compares it to see whether it has been overtaken.
    std::atomic<std::uint32_t> generation{0};
    // Written by the download on the queue and read by downloadFraction() on the main thread,
    // hence atomic.
    std::atomic<std::uint64_t> received{0};
    std::atomic<long long> expected{0};
    std::shared_ptr<std::atomic<bool>> cancel;  // of the current task (main thread)
    QXBetaUpdater* owner = nullptr;            // main thread; null once the updater is gone

    // Runs `work` on the main thread while the updater lives and `taskGeneration` is
    // still current; `dropped` otherwise.
    static void post(const std::shared_ptr<Shared>& shared, std::uint32_t taskGeneration,
                     std::function<void(QXBetaUpdater&)> work, std::function<void()> dropped = {}) {
        // Both tests run on the main thread, directly before the work, so a task cancelled while
        // this block was waiting is still caught.
        ns::mainQueue().async([shared, taskGeneration, work = std::move(work), dropped = std::move(dropped)] {
            if (shared->owner && shared->generation.load() == taskGeneration) work(*shared->owner);
            else if (dropped) dropped();
        });
    }
};

UpdaterConfiguration UpdaterConfiguration::forProcess(long long applicationBuild) {
    UpdaterConfiguration c;
    c.applicationBuild = applicationBuild;
    c.updateFolder = QXUpdateFolder();
    c.verifier = QXPackageVerifier::standard();
    return c;
}

QXBetaUpdater::QXBetaUpdater(UpdaterConfiguration configuration)
    : m_shared(std::make_shared<Shared>()), m_session(std::make_unique<ns::SerialQueue>("com.quilo.color.update")) {
    m_shared->configuration = std::move(configuration);
    m_shared->owner = this;
    auto& c = m_shared->configuration;
    // Defaults fill only what the caller left empty, so a configuration can bring its own
    // transport and its own test for running applications.
    if (!c.perform) c.perform = [](const beta::HTTPRequest& r, const std::atomic<bool>* cancel) { return beta::performHTTPRequest(r, cancel); };
    if (!c.isRunning) c.isRunning = [](const std::string& id) { return QXApplications().isRunning(id); };
    if (c.verifier.updateFolder.empty()) c.verifier.updateFolder = c.updateFolder;
    m_state = {{"phase", "idle"}, {"message", "启动时自动检查公测更新。"}, {"version", ""}};
    if (c.cleanAtStart && !c.updateFolder.empty()) {
        // The folder is captured by value, so the clean-up does not depend on the updater still
        // existing.
        ns::globalQueue().async([folder = c.updateFolder] { QXRemoveStaleInspections(folder, unixNow()); });
    }
}

QXBetaUpdater::~QXBetaUpdater() {
    // The order matters. The raised number makes a running task discard its file, the flag ends
    // its transfer, and the null owner stops work already waiting on the main queue; only then is
    // the session queue released.
    ++m_shared->generation;
    if (m_shared->cancel) m_shared->cancel->store(true);
    m_shared->owner = nullptr;
    m_session.reset();  // the transfer in flight ends at once; the queue drains
}

std::string QXBetaUpdater::phase() const { return QXBetaString(ns::Value(m_state)["phase"]); }

long long QXBetaUpdater::offeredBuild() const { return offeredBuildOf(m_manifest); }

double QXBetaUpdater::downloadFraction() const {
    const long long size = m_shared->expected.load();
    // Before the first download the size is 0, which would otherwise be the divisor. 30,000,000 of
    // 120,000,000 bytes gives 0.25.
    if (size <= 0) return 0;
    return std::min(1.0, static_cast<double>(m_shared->received.load()) / static_cast<double>(size));
}

void QXBetaUpdater::emit(const std::string& phase, const std::string& message) {
    if (!ns::isMainThread()) {
        // Captures the shared state and not `this`, since the updater may be destroyed before the
        // block runs.
        ns::mainQueue().async([shared = m_shared, phase, message] {
            if (shared->owner) shared->owner->emit(phase, message);
        });
        return;
    }
    // The version is read from m_manifest, so a new manifest must be stored before emit() is
    // called.
    m_state = {{"phase", phase}, {"message", message}, {"version", QXBetaString(m_manifest["version"])}};
    if (changed) changed(m_state);
}

void QXBetaUpdater::check() {
    if (isBusy(phase())) return;
    auto shared = m_shared;
    const std::uint32_t generation = ++shared->generation;
    if (shared->cancel) shared->cancel->store(true);
    // Each task gets a flag of its own. Resetting the old one could revive the task just told to
    // stop.
    auto cancel = shared->cancel = std::make_shared<std::atomic<bool>>(false);
    shared->received = 0;  // a check downloads no package
    emit("checking", "正在检查公测更新…");
    m_session->async([shared, generation, cancel] {
        const auto& c = shared->configuration;
        beta::HTTPRequest request;
        request.url = QXBetaUpdateCheckURL(std::to_string(c.applicationBuild));
        request.updates = false;
        request.idleTimeout = 6;
        request.totalTimeout = 300;
        request.maximumBodyBytes = kMaximumManifestBytes;
        request.route = c.route;
        const beta::HTTPResponse response = c.perform(request, cancel.get());
        ns::Value body;
        bool good = false;
        if (response.completed && response.status == 200) {
            // A body that does not parse becomes an empty value, which the dictionary test below
            // rejects.
            body = ns::jsonToValue(response.body, nullptr).value_or(ns::Value());
            // The answer must name this application and the beta channel. The full manifest is
            // validated only when it offers an update; an answer without one needs no package
            // fields.
            good = body.isDictionary() && body["bundle_id"].isString() &&
                   body["bundle_id"] == ns::Value(kApplicationBundleIdentifier) && body["channel"].isString() &&
                   body["channel"] == ns::Value("beta") && body["update_available"].isBoolean() &&
                   (!body["update_available"].boolValue() || QXValidateManifest(body, nullptr));
        }
        // -1 means that the request did not complete; 0 in a failed check means that an answer
        // came but could not be used.
        const long long errorCode = response.completed ? 0 : -1;
        Shared::post(shared, generation, [good, body, errorCode](QXBetaUpdater& u) {
            if (!good) {
                u.emit("failed", "暂时无法检查更新，不影响插件使用。");
                QXBetaEvent("update_check", ns::Value(ns::Dictionary{{"status", "failed"}, {"error_code", errorCode}}));
                return;
            }
            // Replaced only after a good answer, so a failed check leaves the earlier manifest in
            // place.
            u.m_manifest = body;
            const long long offered = u.offeredBuild();
            // Only a higher number counts: with build 120 running, an offer of 120 or 119 is
            // reported as the latest version.
            const bool available = offered > u.m_shared->configuration.applicationBuild;
            if (available) u.emit("available", offerMessage(body));
            else u.emit("latest", "当前已是最新公测版。");
            QXBetaEvent("update_check", ns::Value(ns::Dictionary{{"status", available ? "available" : "latest"}}));
        });
    });
}

void QXBetaUpdater::download() {
    // Since starting a download leaves this phase, a second call during the download does nothing.
    if (phase() != "available") return;
    qx::Error manifestError;
    if (!QXValidateManifest(m_manifest, &manifestError)) {
        emit("failed", manifestError.localizedDescription);
        return;
    }
    if (offeredBuild() <= m_shared->configuration.applicationBuild) return;
    auto shared = m_shared;
    const std::uint32_t generation = ++shared->generation;
    if (shared->cancel) shared->cancel->store(true);
    auto cancel = shared->cancel = std::make_shared<std::atomic<bool>>(false);
    // The queue works on its own copy, because m_manifest belongs to the main thread and a later
    // check may replace it.
    const ns::Value manifest = m_manifest;
    const long long size = QXWholeNumber(manifest["size"], 1, 1'073'741'824).value_or(0);
    shared->received = 0;
    shared->expected = size;
    emit("downloading", "正在下载公测更新，可随时取消。");
    m_session->async([shared, generation, cancel, manifest, size] {
        const auto& c = shared->configuration;
        const std::string build = std::to_string(offeredBuildOf(manifest));
        const std::string target = ns::appendPathComponent(c.updateFolder, "quilo-color-update-" + build + ".pkg");
        qx::Error error;
        bool ok = false;
        if (ns::createDirectory(c.updateFolder, true, &error, 0700)) {
            // The random part keeps an overtaken download and its successor from writing to the
            // same file.
            const std::string part = target + "." + ns::UUID::random().uuidString() + ".part";
            const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                beta::HTTPRequest request;
                request.url = manifest["download_url"].string();
                request.updates = true;
                request.idleTimeout = 30;
                request.totalTimeout = 300;
                // Ends the transfer as soon as it passes the promised size.
                request.maximumBodyBytes = static_cast<std::size_t>(size);
                request.route = c.route;
                // write() may take only part of the data, so the loop goes on with the rest: of
                // 1000 bytes with 600 written, 400 remain. The result false reports that the data
                // could not be stored.
                request.sink = [fd, shared](const char* data, std::size_t length) {
                    while (length > 0) {
                        const ssize_t n = write(fd, data, length);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) return false;
                        data += n;
                        length -= static_cast<std::size_t>(n);
                        shared->received += static_cast<std::uint64_t>(n);
                    }
                    return true;
                };
                const beta::HTTPResponse response = c.perform(request, cancel.get());
                // Flushed before the close and the rename, so a write error that shows up only now
                // still fails the download.
                const bool written = fsync(fd) == 0;
                close(fd);
                // Overtaken during the transfer: the partial file goes and nothing is reported,
                // because whoever raised the number has taken over the phase.
                if (shared->generation.load() != generation) {
                    unlink(part.c_str());
                    return;
                }
                if (response.completed && response.status == 200 && written) {
                    ns::removeItem(target, nullptr);
                    ok = rename(part.c_str(), target.c_str()) == 0;
                    if (!ok) error = QXUpdateError("更新包下载失败。");
                } else {
                    error = QXUpdateError("更新包下载失败。");
                }
                // After a successful rename this name no longer exists and the call has no effect;
                // in the other cases it removes the partial file.
                unlink(part.c_str());
            } else {
                error = QXUpdateError("更新包下载失败。");
            }
        }
        if (ok) {
            // Only the message goes to the main thread; the validation itself goes on here, on the
            // queue.
            Shared::post(shared, generation, [](QXBetaUpdater& u) { u.emit("validating", "正在验证完整性、签名、公证和插件版本…"); });
            ok = QXValidatePackage(target, manifest, c.verifier, &error);
            if (!ok && error.localizedDescription.empty()) error = QXUpdateError(kUpdateNotVerified);
        }
        // Tested again because validation takes time, in which cancel() or the destructor may have
        // raised the number.
        if (shared->generation.load() != generation) {
            ns::removeItem(target, nullptr);
            return;
        }
        if (!ok) ns::removeItem(target, nullptr);
        // The last argument covers a cancel that arrives after the test above but before this
        // block runs. The package would otherwise stay behind with no one holding its path.
        Shared::post(
            shared, generation,
            [ok, target, error](QXBetaUpdater& u) {
                if (!ok) {
                    // Goes back to "available" and not to "failed", because download() starts only
                    // from there and the user can try again at once.
                    u.emit("available", error.localizedDescription);
                    QXBetaEvent("update_download", ns::Value(ns::Dictionary{{"status", "failed"}, {"error_code", error.code}}));
                    return;
                }
                // Set before emit(), so a `changed` handler that calls install() straight away
                // finds the path.
                u.m_package = target;
                u.emit("ready", "更新包已通过校验。保存并退出 FCP / Motion 后可安装。");
                QXBetaEvent("update_validation", ns::Value(ns::Dictionary{{"status", "passed"}}));
            },
            [target] { ns::removeItem(target, nullptr); });
    });
}

void QXBetaUpdater::install() {
    const std::string current = phase();
    // "host_wait" lets the user try again after quitting the host, and "installer" lets the
    // installer be opened once more.
    if (current != "ready" && current != "host_wait" && current != "installer") return;
    const auto& c = m_shared->configuration;
    for (const char* host : kHosts) {
        if (c.isRunning(host)) {
            emit("host_wait", "请先保存并正常退出 FCP / Motion，再点击安装更新。不会强制退出宿主。");
            QXBetaEvent("update_installer", ns::Value(ns::Dictionary{{"status", "waiting_for_host"}}));
            return;
        }
    }
    // The installer gets a private copy whose digest is checked after copying, so
    // the file cannot change between the check and its use.
    const long long build = offeredBuild();
    const std::string copy =
        ns::appendPathComponent(c.updateFolder, "quilo-color-install-" + std::to_string(build) + ".pkg");
    // Without a package path nothing is copied, and the empty digest leads to the same failure as
    // an unreadable file.
    const auto digest = m_package.empty() ? std::nullopt : privateCopy(m_package, copy);
    if (!digest || *digest != QXBetaString(m_manifest["sha256"])) {
        // A digest means that the copy was put in place but does not match, so it is removed.
        // Without one, privateCopy() has already cleared its temporary file.
        if (digest) ns::removeItem(copy, nullptr);
        emit("failed", "更新包已更改或不可读。请重新检查并下载更新。");
        return;
    }
    // The first element is the program and the rest are its leading arguments: {"prog", "-a"}
    // gives "-a" and then the copy. The condition keeps the start from passing the end of an empty
    // list.
    std::vector<std::string> arguments(c.installer.begin() + (c.installer.empty() ? 0 : 1), c.installer.end());
    arguments.push_back(copy);
    std::string error;
    // The test for an empty list comes first, because front() needs an element.
    if (c.installer.empty() || !launchDetached(c.installer.front(), arguments, &error)) {
        emit("failed", "无法打开系统安装程序，请重试。");
        return;
    }
    // The pending build is recorded only once the installer has been launched, so a failed launch
    // leaves no such record.
    if (c.defaultsSuite.empty()) {
        ns::UserDefaults::standard().setInteger(build, kPendingUpdateBuildKey);
    } else {
        ns::UserDefaults(c.defaultsSuite).setInteger(build, kPendingUpdateBuildKey);
    }
    emit("installer", "已打开系统安装程序，请按提示授权并完成安装。");
    QXBetaEvent("update_installer", ns::Value(ns::Dictionary{{"status", "system_installer_opened"}}));
}

void QXBetaUpdater::cancel() {
    // Raised before emit(), so a result still on its way cannot overwrite the phase set below.
    ++m_shared->generation;
    if (m_shared->cancel) m_shared->cancel->store(true);
    // With a newer build still on offer the phase returns to "available", from which download()
    // can start again; otherwise it becomes "idle".
    emit(offeredBuild() > m_shared->configuration.applicationBuild ? "available" : "idle", "已取消，不影响当前插件。");
}

}  // namespace qx::companion
