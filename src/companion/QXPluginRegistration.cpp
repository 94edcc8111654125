// SPDX-License-Identifier: Apache-2.0
#include "companion/QXPluginRegistration.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "companion/QXBundle.h"
#include "companion/QXCommand.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaDiagnostics.h"
#include "companion/QXResolvedPath.h"

namespace qx::companion {

namespace {

// Registers the embedded plug-in through the registry tool and keeps the display state and
// diagnostics of the attempt. A check sets the state, then queues a job that inspects the
// plug-in's bundle, lists the registry, submits the path and lists again until that exact path
// appears or the attempts run out. The job works on its own copy of the configuration and changes
// the registration object only through closures posted to the main queue. When a run finishes, its
// results are merged into the diagnostics and written as a JSON record, which is written again
// when the user confirms the host.
constexpr RegistrationDisplay::Colour kGreen{0.26, 0.86, 0.53};
constexpr RegistrationDisplay::Colour kOrange{1.0, 0.67, 0.3};
constexpr RegistrationDisplay::Colour kFailedTitle{1.0, 0.75, 0.4};

// Strips the space character only, so tabs stay; text made of spaces alone gives an empty string.
std::string trimSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// Lines split at every line break NSString knows: CR, LF, NEL, LS and PS.
std::vector<std::string> lines(const std::string& text) {
    // CR LF counts as two breaks, so "a\r\nb" gives "a", "" and "b". The registry search skips the
    // extra empty line because it has too few fields.
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C) breakLength = 1;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) breakLength = 2;
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength) {
            out.push_back(std::move(current));
            current.clear();
            // The loop's own ++i steps over one byte of the break; this skips the rest, for
            // example 2 more for the three-byte LS.
            i += breakLength - 1;
        } else {
            current += static_cast<char>(c);
        }
    }
    out.push_back(std::move(current));
    return out;
}

// Empty fields are kept: "a", two tabs and "b" give "a", "" and "b". A line therefore has one
// field more than it has tabs, and the positions stay fixed.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

// The target is looked up when the closure runs, not when it is posted, so work for a destroyed
// registration is dropped. This relies on the object being destroyed on the main thread; elsewhere
// it could vanish between the test and the call.
void post(std::weak_ptr<QXPluginRegistration*> weak, std::function<void(QXPluginRegistration&)> work) {
    ns::mainQueue().async([weak = std::move(weak), work = std::move(work)] {
        if (auto self = weak.lock(); self && *self) work(**self);
    });
}

// Everything one run needs, held by a shared pointer so that it survives the pauses between
// discovery attempts. Once queued, it is touched only by one queue job at a time.
struct Check {
    RegistrationConfiguration configuration;
    std::weak_ptr<QXPluginRegistration*> owner;
    ToolResult before, submission, after;
    bool hasAfter = false;
    int attempts = 0;
};

// Success rests on the listing alone. A submission that returned 0 but whose path never appeared
// is recorded as accepted yet not registered, and a path that is listed counts even if the
// submission failed.
void finish(const std::shared_ptr<Check>& check, bool found) {
    ns::Dictionary results{
        {"before", check->before.dictionary()},
        {"submission", check->submission.dictionary()},
        {"after", check->hasAfter ? check->after.dictionary() : ns::Value(ns::Dictionary{})},
        {"registered", found},
        {"discoveryVerified", found},
        {"submissionAccepted", check->submission.code == 0},
        {"hostVerification", "awaiting-user-confirmation"},
        {"confirmationMethod", found ? "exact-path-discovery" : "unconfirmed"},
    };
    const std::string message = found ? kPluginRegistered : kPluginNotRegistered;
    post(check->owner, [found, message, results](QXPluginRegistration& r) { r.finishRegistration(found, message, results); });
}

// The attempt is counted before the limit is tested, so at least one listing runs. With
// discoveryAttempts at 3 there are at most 3 listings and 2 pauses, and only the last listing is
// kept.
void discover(const std::shared_ptr<Check>& check) {
    ++check->attempts;
    check->after = QXRunPluginKit(check->configuration, {"-m", "-v", "-i", kPluginBundleIdentifier});
    check->hasAfter = true;
    const bool found = QXRegistryContainsPlugin(check->after, check->configuration.pluginPath());
    if (found || check->attempts >= check->configuration.discoveryAttempts) {
        finish(check, found);
        return;
    }
    // Scheduling the next attempt rather than sleeping leaves the serial queue free during the
    // pause.
    QXPluginRegistrationQueue().asyncAfter(check->configuration.discoveryDelay, [check] { discover(check); });
}

// The plug-in must carry the same build as the application, compared as text: a numeric
// CFBundleVersion is refused even if its digits match.
bool embeddedServiceIsComplete(const RegistrationConfiguration& configuration) {
    const ns::Value info = QXReadInfoPlist(configuration.pluginPath());
    const ns::Value& attributes = info["PlugInKit"]["Attributes"];
    return info["CFBundleIdentifier"] == ns::Value(kPluginBundleIdentifier) && info["CFBundleVersion"].isString() &&
           info["CFBundleVersion"].string() == configuration.build &&
           attributes["com.apple.protocol"] == ns::Value(kPluginProtocol) &&
           attributes["com.apple.version"] == ns::Value(kPluginProtocolVersion);
}

}  // namespace

// Created on first use and shared by every registration in the process, so their queued tool runs
// do not overlap.
ns::SerialQueue& QXPluginRegistrationQueue() {
    static ns::SerialQueue queue("com.quilo.color.registration");
    return queue;
}

ns::Value ToolResult::dictionary() const { return ns::Value(ns::Dictionary{{"code", code}, {"output", output}}); }

RegistrationConfiguration RegistrationConfiguration::forProcess(std::string bundleIdentifier, std::string version,
                                                                std::string build) {
    RegistrationConfiguration c;
    c.bundleIdentifier = std::move(bundleIdentifier);
    c.version = std::move(version);
    c.build = std::move(build);
    char buffer[PATH_MAX];
    // readlink does not terminate the buffer, so the returned length is used. If it fails,
    // executable stays empty.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) c.executable.assign(buffer, static_cast<std::size_t>(n));
    c.pid = getpid();
    // The other paths derive from the executable's folder: /opt/q/app gives the bundle /opt/q and
    // the tool /opt/q/quilo-color-pluginkit.
    c.bundlePath = ns::deletingLastPathComponent(c.executable);
    c.toolPath = ns::appendPathComponent(c.bundlePath, "quilo-color-pluginkit");
    // The user default names another registry tool (an absolute path) where one is
    // installed elsewhere.
    if (const auto configured = ns::UserDefaults::standard().stringForKey(kPluginKitToolPathKey);
        configured && !configured->empty() && configured->front() == '/') {
        // A relative value is ignored, since the tool is started without a search of PATH.
        c.toolPath = *configured;
    }
    c.recordFolder = ns::appendPathComponent(ns::userDataDirectory(), "com.quilo.color");
    return c;
}

std::string RegistrationConfiguration::pluginPath() const {
    return ns::appendPathComponent(bundlePath, QXPluginRelativePath);
}

// Folds every outcome into one code, so callers need only test for 0: -1 when the tool did not
// start, -2 on a time-out, 128 after a signal, otherwise its own exit status. For the first two,
// output holds the reason instead of the tool's text.
ToolResult QXRunPluginKit(const RegistrationConfiguration& configuration, const std::vector<std::string>& arguments) {
    const CommandResult run = runCommand(configuration.toolPath, arguments, configuration.toolLimit);
    switch (run.status) {
    case CommandResult::Status::FailedToStart:
        return {-1, run.error.empty() ? kPluginKitStartFailure : run.error};
    case CommandResult::Status::TimedOut:
        return {-2, kPluginKitTimeout};
    case CommandResult::Status::Signalled:
        // Ended by a signal: no exit status; report the failure as a non-zero code.
        return {128, run.output};
    case CommandResult::Status::Exited:
        break;
    }
    return {run.exitStatus, run.output};
}

// A failed listing counts as not containing the plug-in. Both paths are resolved before
// comparison, so another installed copy with the same identifier does not match.
bool QXRegistryContainsPlugin(const ToolResult& listing, const std::string& path) {
    if (listing.code != 0) return false;
    const std::string expected = resolvedPath(path);
    const std::string service = std::string(kPluginBundleIdentifier) + "(" + kPluginProtocolVersion + ")";
    for (const std::string& line : lines(listing.output)) {
        const auto parts = fields(line);
        // A usable line has at least four tab-separated fields, the service first and the path
        // last.
        if (parts.size() <= 3) continue;
        std::string first = trimSpaces(parts.front());
        // "+ com.quilo.color.XPC(1.1)" becomes "com.quilo.color.XPC(1.1)". Any other leading mark,
        // such as "-", stays and makes the comparison fail.
        if (!first.empty() && first.front() == '+') first = trimSpaces(std::string_view(first).substr(1));
        if (first != service) continue;
        if (resolvedPath(trimSpaces(parts.back())) == expected) return true;
    }
    return false;
}

// m_self is a shared cell pointing back at this object; queued work holds it weakly and so never
// keeps the registration alive.
QXPluginRegistration::QXPluginRegistration(RegistrationConfiguration configuration)
    : m_configuration(std::move(configuration)), m_self(std::make_shared<QXPluginRegistration*>(this)) {}

// Clears the cell, so that a holder of a strong reference to it also finds no object.
QXPluginRegistration::~QXPluginRegistration() { *m_self = nullptr; }

std::string QXPluginRegistration::recordPath() const {
    return ns::appendPathComponent(m_configuration.recordFolder, "Registration.json");
}

void QXPluginRegistration::notify() {
    if (changed) changed();
}

// Does nothing while a run is in progress, so repeated requests do not start a second one.
void QXPluginRegistration::checkRegistration() {
    if (isRunning()) return;
    m_state = Checking;
    m_display.retryEnabled = false;
    m_display.retryTitle = "检查中…";
    m_display.statusTitle = "正在检查插件…";
    m_display.statusColour = {1, 1, 1};
    m_display.statusDetail = "正在检查本机插件登记，随后自动提交注册。";
    m_display.progressIndeterminate = true;
    m_display.confirmEnabled = false;
    const auto& c = m_configuration;
    // Replaces the whole dictionary, so results and a host confirmation from an earlier run do not
    // leak into this one.
    m_diagnostics = {
        {"bundleID", c.bundleIdentifier}, {"version", c.version},           {"build", c.build},
        {"executable", c.executable},     {"pid", static_cast<long long>(c.pid)}, {"plugin", c.pluginPath()},
        {"status", "checking"},
    };
    m_hasRecord = true;
    // Observers see the checking state before any work is queued.
    notify();

    auto check = std::make_shared<Check>();
    check->configuration = m_configuration;
    check->owner = m_self;
    QXPluginRegistrationQueue().async([check] {
        // An incomplete plug-in ends the run before the tool is started; with empty results, the
        // record keeps only the basic fields and the failed status.
        if (!embeddedServiceIsComplete(check->configuration)) {
            post(check->owner, [](QXPluginRegistration& r) { r.finishRegistration(false, kPluginIncomplete, {}); });
            return;
        }
        // This listing is kept for the record only: a plug-in that is already registered is
        // submitted again.
        check->before = QXRunPluginKit(check->configuration, {"-m", "-v", "-i", kPluginBundleIdentifier});
        post(check->owner, [](QXPluginRegistration& r) { r.submissionStarted(); });
        // The exit code is not tested here, because discovery decides the outcome.
        check->submission = QXRunPluginKit(check->configuration, {"-a", check->configuration.pluginPath()});
        discover(check);
    });
}

// Arrives through the main queue, so it applies only if the run is still in the checking state.
void QXPluginRegistration::submissionStarted() {
    if (m_state != Checking) return;
    m_state = Submitting;
    m_display.statusTitle = "正在注册插件…";
    m_display.statusDetail = "正在向系统提交插件注册，并核对当前安装位置。";
    notify();
}

// Ends a run on the main thread, for success and failure alike. Once termination has begun the
// result is dropped: no state change, record or event.
void QXPluginRegistration::finishRegistration(bool success, const std::string& message, const ns::Dictionary& results) {
    if (m_terminating) return;
    m_state = success ? Registered : Failed;
    m_display.progressIndeterminate = false;
    m_display.progress = success ? 100 : 0;
    m_display.tint = success ? kGreen : kOrange;
    m_display.statusTitle = success ? "✓ 插件注册成功" : "需要重新检查";
    m_display.statusColour = success ? kGreen : kFailedTitle;
    m_display.statusDetail = message;
    m_display.retryEnabled = true;
    m_display.retryTitle = "重新检查";
    m_display.confirmEnabled = success;
    // Results overwrite fields of the same name; status is set after the loop so that it always
    // reflects success.
    for (const auto& [key, value] : results) m_diagnostics[key] = value;
    m_diagnostics["status"] = success ? "registered" : "failed";
    // The return value is ignored, so a record that cannot be written does not turn a successful
    // registration into a failure.
    writeDiagnostics();
    QXBetaEvent("registration", ns::Value(ns::Dictionary{{"status", success ? "registered" : "failed"}}));
    // Must follow the assignment of m_state, because the refresh returns early in any state but
    // Registered.
    if (success) refreshBackgroundState();
    else m_display.exitDetail = "注册尚未完成，应用会保留此窗口以便重试。";
    notify();
}

// Changes the text without calling notify; finishRegistration notifies once afterwards.
void QXPluginRegistration::refreshBackgroundState() {
    if (m_state != Registered) return;
    m_display.exitDetail = QXBetaEnabled() ? "后台诊断已开启。关闭窗口后继续运行，可从菜单栏重新打开或退出。"
                                           : "诊断已关闭。应用保持运行，可从菜单栏退出。";
}

// Accepted only after a successful registration. It replaces "awaiting-user-confirmation" in the
// record and saves it before asking for the window to be ordered out.
void QXPluginRegistration::confirmHost() {
    if (m_state != Registered) return;
    QXBetaEvent("host_confirmed", ns::Value(ns::Dictionary{{"status", "user_confirmed"}}));
    m_diagnostics["hostVerification"] = "user-confirmed";
    writeDiagnostics();
    if (orderOut) orderOut();
}

// Modes 0700 and 0600 keep the record private to its owner, and the atomic write means a reader
// finds either the old or the new record, not a partial one. If the folder or the JSON fails, the
// existing file is left alone.
bool QXPluginRegistration::writeDiagnostics(qx::Error* error) const {
    if (!ns::createDirectory(m_configuration.recordFolder, true, error, 0700)) return false;
    const auto json = ns::valueToJSON(ns::Value(m_diagnostics), {.sortedKeys = true, .prettyPrinted = true}, error);
    return json && ns::writeFileAtomically(recordPath(), *json, error, 0600);
}

}  // namespace qx::companion
