// SPDX-License-Identifier: Apache-2.0
// The recorder: one-time start, the user's switch, spans and hot-stage metrics, the
// published status, and the plain functions the rest of the system calls.
//
// Callers' threads only read atomics and take the span lock briefly; sanitising
// happens on the caller's thread so that no caller object is read later, and
// everything else is handed to the transport's queue.
#include "telemetry/QXBetaDiagnostics.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/NSFileManager.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaCrashWriter.h"
#include "telemetry/QXBetaEvidence.h"
#include "telemetry/QXBetaTransport.h"

#ifndef QX_BETA_VERSION
// Gates, times and forwards the telemetry of one process. The plain functions at the end reach a
// single recorder, which is built on first use from the identity or configuration stored
// beforehand, so those must be set before any other call. Starting it decides whether the process
// takes part at all; only then are the switch loaded and the transport created. Events pass the
// gates, have their fields sanitised and go to the transport. Spans wait in a map under the span
// lock until they are ended and then return as events, while hot stages are also summed into
// metrics.
#define QX_BETA_VERSION "0.0"
#endif
#ifndef QX_BETA_BUILD
#define QX_BETA_BUILD 0
#endif

namespace qx::beta {

namespace {

// CLOCK_BOOTTIME: unlike the monotonic clock it keeps counting through a suspension,
// so a sleeping machine shows as a gap between two ticks, which the tick ignores.
class BootClock final : public ns::Clock {
public:
    // Seconds as a double: 12 s and 500000000 ns give 12.5. The zeroed timespec makes a failed
    // call read as 0.
    double now() const override {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

double realUnixTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string executableFolder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // empty result tells the caller that the folder is unknown.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return ns::deletingLastPathComponent(std::string(buffer, static_cast<std::size_t>(n)));
}

// A stage listed here records no begin event, and an end event only from 100 ms up. Its other
// spans show up in the metrics alone.
constexpr std::array<std::string_view, 4> kHotStages{"inspector_refresh", "render", "tracking_frame",
                                                     "plugin_state"};

// The lock guards all three fields. When a configuration is installed it wins, and the identifier
// and arguments are not used.
struct ProcessIdentity {
    std::mutex lock;
    std::string bundleIdentifier;
    std::vector<std::string> arguments;
    std::optional<Configuration> installed;
};

ProcessIdentity& identity() {
    static ProcessIdentity* instance = new ProcessIdentity();  // lives as long as the process
    return *instance;
}

}  // namespace

bool isHotStage(std::string_view stage) {
    return std::find(kHotStages.begin(), kHotStages.end(), stage) != kHotStages.end();
}

std::string uploadURL() { return "https://" + std::string(kQXBetaServerHost) + "/wp-json/quilo-color/v1/diagnostics"; }

Configuration Configuration::forProcess(std::string bundleIdentifier, std::vector<std::string> arguments) {
    Configuration c;
    c.bundleIdentifier = std::move(bundleIdentifier);
    c.arguments = std::move(arguments);
    // The folder name is fixed, not taken from the identifier, so the service and the application
    // work in the same folder for one user.
    c.folder = ns::appendPathComponent(ns::appendPathComponent(ns::userDataDirectory(), "com.quilo.color"), "Beta");
    c.crashReportFolder = ns::appendPathComponent(ns::userStateDirectory(), "DiagnosticReports");
    c.version = QX_BETA_VERSION;
    c.build = QX_BETA_BUILD;
    c.pid = getpid();
    c.uptimeClock = std::make_shared<BootClock>();
    c.unixTime = realUnixTime;
    const std::string folder = executableFolder();
    // With an unknown folder the path is not set, rather than becoming a relative one; the sampler
    // run answers "unavailable" for an empty path.
    if (!folder.empty()) c.samplerTool = ns::appendPathComponent(folder, "quilo-color-sample");
    c.crashWriter = true;
    return c;
}

// ---------------------------------------------------------------------- recorder

std::shared_ptr<Recorder> Recorder::make(Configuration configuration) {
    // start() cannot move into the constructor: it calls weak_from_this(), which yields a usable
    // pointer only once a shared_ptr owns the object.
    std::shared_ptr<Recorder> recorder(new Recorder(std::move(configuration)));
    recorder->start();
    return recorder;
}

// Fills the gaps of a partly filled configuration, so that uptime() and unixTime() can call their
// clocks unchecked. A pid of 0 counts as not given.
Recorder::Recorder(Configuration configuration) : m_configuration(std::move(configuration)) {
    if (!m_configuration.uptimeClock) m_configuration.uptimeClock = std::make_shared<BootClock>();
    if (!m_configuration.unixTime) m_configuration.unixTime = realUnixTime;
    if (m_configuration.pid == 0) m_configuration.pid = getpid();
}

// The transport was built with a reference to this recorder, so it is released here, while the
// other members still exist.
Recorder::~Recorder() {
    m_pulse.cancel();
    m_transport.reset();
}

double Recorder::uptime() const { return m_configuration.uptimeClock->now(); }
double Recorder::unixTime() const { return m_configuration.unixTime(); }

void Recorder::start() {
    const auto& arguments = m_configuration.arguments;
    const bool selfTest = std::find(arguments.begin(), arguments.end(), "--self-test") != arguments.end();
    m_product = (m_configuration.bundleIdentifier == kProductBundleIdentifier ||
                 m_configuration.bundleIdentifier == kServiceBundleIdentifier) &&
                !selfTest;
    // In any other process the transport stays null, and the calls that depend on it return early.
    if (!m_product) return;
    if (m_configuration.crashWriter) {
        // Installed before the preference is read, so it does not depend on the switch. A refusal
        // is ignored and telemetry starts without it.
        installCrashWriter({m_configuration.crashReportFolder, m_configuration.bundleIdentifier,
                            m_configuration.version, m_configuration.build,
                            QXBetaString(environmentFields()["os_version"])});
    }
    loadPreference();
    // Seeded with the current time so that the main thread does not look overdue before the first
    // pulse. From then on the value advances only while the main run loop runs its timers.
    m_mainReply = uptime();
    if (m_configuration.mainPulse) {
        // A weak pointer, so the timer does not keep the recorder alive; a pulse after its end
        // does nothing.
        std::weak_ptr<Recorder> weak = weak_from_this();
        m_pulse = ns::RunLoop::main().scheduleTimer(1.0, 1.0, [weak] {
            if (auto self = weak.lock()) self->m_mainReply = self->uptime();
        });
    }
    // Telemetry's threads (the transport's queue, and the upload and sampler threads
    // it starts) inherit this mask: they never take a signal meant for the process,
    // such as the SIGTERM the service waits for. Faults stay theirs.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    // Linux kills a thread's process without running the handler when a fault such as SIGSEGV is
    // raised while blocked, so the crash writer would write no report.
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    m_transport = std::make_unique<QXBetaTransport>(*this);
    // The mask is needed only while the transport starts its threads; the calling thread gets its
    // own back.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// An absent value counts as on: true is registered as the default, and nil is read as true as
// well. The result is also stored in m_enabled, which the callers' gates read.
bool Recorder::loadPreference() {
    ns::UserDefaults suite(m_configuration.preferencesSuite);
    suite.registerDefaults({{kEnabledKey, ns::Value(true)}});
    suite.synchronize();
    const ns::Value stored = suite.objectForKey(kEnabledKey);
    const bool enabled = stored.isNil() ? true : suite.boolForKey(kEnabledKey);
    m_enabled = enabled;
    return enabled;
}

void Recorder::setEnabled(bool enabled) {
    // Set first, so that other threads' events and spans are refused before the slower store is
    // done. The post comes after synchronize(), so that a receiver which reloads can find the new
    // value.
    m_enabled = enabled;
    ns::UserDefaults suite(m_configuration.preferencesSuite);
    suite.setBool(enabled, kEnabledKey);
    suite.synchronize();
    ns::DistributedNotificationCenter::defaultCenter().post(kPreferencesNotification);
    // The notification reaches this process too, but only through its main run loop;
    // the transport reloads at once so that switching off takes effect without one.
    if (m_transport) m_transport->preferencesChanged();
}

ns::Dictionary Recorder::status() const {
    std::lock_guard<std::mutex> guard(m_statusLock);
    return m_status;
}

// The status is stored before the post is queued, so an observer that calls status() gets this one
// or a later one.
void Recorder::publishStatus(ns::Dictionary status) {
    {
        std::lock_guard<std::mutex> guard(m_statusLock);
        m_status = std::move(status);
    }
    ns::mainQueue().async(
        [] { ns::NotificationCenter::defaultCenter().post(kQXBetaDiagnosticsChanged); });
}

void Recorder::event(std::string_view name, const ns::Value& fields) {
    if (!m_product || m_stopped.load() || !m_enabled.load() || !m_transport) return;
    m_transport->record(std::string(name), QXBetaSafeFields(fields));
}

std::uint64_t Recorder::spanBegin(std::string_view stage, const ns::Value& fields) {
    if (!m_product || m_stopped.load() || !m_enabled.load()) return 0;
    // The identifier is taken before the limit is tested; a refused span just leaves a gap in the
    // numbering.
    const std::uint64_t identifier = ++m_span;
    Span span{std::string(stage), uptime(), QXBetaSafeFields(fields)};
    const bool hot = isHotStage(stage);
    // Copied before the span moves into the map, because its fields are gone from here afterwards.
    ns::Dictionary beginFields = hot ? ns::Dictionary{} : span.fields;
    {
        std::lock_guard<std::mutex> guard(m_spanLock);
        // Tested under the same lock as the insertion, so concurrent begins cannot pass the limit
        // together.
        if (m_active.size() >= kMaximumOpenSpans) return 0;
        m_active.emplace(identifier, std::move(span));
    }
    if (!hot) {
        beginFields["phase"] = ns::Value("begin");
        event(stage, ns::Value(std::move(beginFields)));
    }
    return identifier;
}

void Recorder::spanEnd(std::uint64_t identifier, const ns::Value& fields) {
    if (identifier == 0) return;
    Span span;
    {
        // Taking the span out under the lock makes a second end with the same identifier find
        // nothing, so no span is counted twice.
        std::lock_guard<std::mutex> guard(m_spanLock);
        auto found = m_active.find(identifier);
        if (found == m_active.end()) return;
        span = std::move(found->second);
        m_active.erase(found);
    }
    // Checked only after the removal, so that a span ended while telemetry is off still frees its
    // place among the open ones.
    if (!m_enabled.load() || m_stopped.load()) return;
    const double duration = (uptime() - span.start) * 1000.0;
    if (isHotStage(span.stage)) {
        {
            std::lock_guard<std::mutex> guard(m_spanLock);
            Metric& metric = m_metrics[span.stage];
            metric.count += 1;
            metric.durationMs += duration;
            metric.maxDurationMs = std::max(metric.maxDurationMs, duration);
        }
        // A hot span of 99.9 ms stays in the metric only; one of exactly 100 ms is also recorded
        // as an event.
        if (duration < 100.0) return;
    }
    ns::Dictionary merged = span.fields;
    // An end field replaces a begin field of the same name. The duration and phase are set last
    // and replace both.
    for (const auto& [key, value] : QXBetaSafeFields(fields)) merged[key] = value;
    merged["duration_ms"] = ns::Value(duration);
    merged["phase"] = ns::Value("end");
    event(span.stage, ns::Value(std::move(merged)));
}

void Recorder::stop() {
    // Render threads may still call in while the process exits; they find it stopped.
    if (m_stopped.exchange(true)) return;
    m_pulse.cancel();
    if (m_product && m_transport) m_transport->stop(0.5);
}

void Recorder::sendSummary() {
    if (m_product && m_transport) m_transport->sendSummary();
}

// ---------------------------------------------------------------------- the process

Recorder& processRecorder() {
    // Kept for the life of the process: render threads may call in during exit.
    static std::shared_ptr<Recorder>* recorder = [] {
        // Runs once, on the first call from any thread, while concurrent callers wait. The
        // identity is read only here.
        ProcessIdentity& id = identity();
        std::lock_guard<std::mutex> guard(id.lock);
        Configuration configuration = id.installed ? *id.installed
                                                   : Configuration::forProcess(id.bundleIdentifier, id.arguments);
        return new std::shared_ptr<Recorder>(Recorder::make(std::move(configuration)));
    }();
    return **recorder;
}

// Only stores the configuration; it takes effect if the recorder has not been built yet.
void installProcessRecorder(Configuration configuration) {
    ProcessIdentity& id = identity();
    std::lock_guard<std::mutex> guard(id.lock);
    id.installed = std::move(configuration);
}

}  // namespace qx::beta

void QXBetaSetProcessIdentity(std::string bundleIdentifier, std::vector<std::string> arguments) {
    auto& id = qx::beta::identity();
    std::lock_guard<std::mutex> guard(id.lock);
    id.bundleIdentifier = std::move(bundleIdentifier);
    id.arguments = std::move(arguments);
}

// Building the recorder is what starts telemetry, so the other calls here start it too if they
// come first, apart from ending span 0.
void QXBetaStart() { qx::beta::processRecorder(); }

void QXBetaStop() { qx::beta::processRecorder().stop(); }

bool QXBetaEnabled() { return qx::beta::processRecorder().enabled(); }

void QXBetaSetEnabled(bool enabled) { qx::beta::processRecorder().setEnabled(enabled); }

ns::Dictionary QXBetaStatus() { return qx::beta::processRecorder().status(); }

void QXBetaSendSummary() { qx::beta::processRecorder().sendSummary(); }

void QXBetaEvent(std::string_view name, const ns::Value& fields) { qx::beta::processRecorder().event(name, fields); }

std::uint64_t QXBetaSpanBegin(std::string_view stage, const ns::Value& fields) {
    return qx::beta::processRecorder().spanBegin(stage, fields);
}

void QXBetaSpanEnd(std::uint64_t span, const ns::Value& fields) {
    // Ending never starts telemetry: a span identifier can only come from a begin.
    if (span == 0) return;
    qx::beta::processRecorder().spanEnd(span, fields);
}
