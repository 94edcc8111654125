// SPDX-License-Identifier: Apache-2.0
// The telemetry recorder behind the plain functions of QXBetaDiagnostics.h and its
// transport.
//
// qx::beta::Recorder holds the process-wide state (the switch, the main-loop pulse,
// open spans and hot-stage metrics, the published status). QXBetaTransport turns
// calls into event records on its serial queue, keeps them in a per-process journal
// (JSON, at most 393,216 bytes, 0600) so that they survive a crash, adopts journals
// left by dead processes, uploads batches of at most 16 events and 98,305 bytes to
// the release server and removes exactly the events the server acknowledged. Its
// timer (every 3 s) detects stalls, takes hang samples, and once a minute reports
// process health and hot-stage totals.
//
// The process has one recorder made from Configuration::forProcess(); tests make
// their own with a temporary folder, a manual clock and a route to a loopback server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/NSDispatch.h"
#include "foundation/NSValue.h"
#include "telemetry/QXBetaHTTP.h"

namespace qx::beta {

inline constexpr const char* kProductBundleIdentifier = "com.quilo.color";
inline constexpr const char* kServiceBundleIdentifier = "com.quilo.color.XPC";
inline constexpr const char* kPreferencesSuite = "com.quilo.color.preferences";
inline constexpr const char* kEnabledKey = "betaDiagnosticsEnabled";
inline constexpr const char* kPreferencesNotification = "com.quilo.color.beta.preferences";

inline constexpr std::size_t kMaximumOpenSpans = 128;
inline constexpr std::size_t kMaximumPending = 256;
inline constexpr std::size_t kMaximumJournalBytes = 393216;
inline constexpr std::size_t kMaximumBatchEvents = 16;
inline constexpr std::size_t kMaximumBodyBytes = 98305;  // a body must be shorter

struct Configuration {
    std::string bundleIdentifier;
    std::vector<std::string> arguments;
    std::string folder;             // the telemetry folder
    std::string crashReportFolder;  // where crash reports are read
    std::string preferencesSuite = kPreferencesSuite;
    std::string version;            // empty: the bundle has none ("0.0" is sent)
    long long build = 0;
    pid_t pid = 0;
    // The system uptime: seconds that keep counting while the machine sleeps, so
    // that a suspension shows as a gap (CLOCK_BOOTTIME). Tests pass a manual clock.
    std::shared_ptr<ns::Clock> uptimeClock;
    // Unix time in seconds; tests tie it to their manual clock.
    std::function<double()> unixTime;
    UploadRoute route;
    // The hang sampler (a tool of ours that writes the sampler layout).
    std::string samplerTool;
    // The main-run-loop pulse and the preference observer (both on the main queue).
    bool mainPulse = true;
    bool observePreferences = true;
    // The 3-second timer; tests that drive tick() by hand turn it off.
    bool timer = true;
    // The crash writer's signal handlers (process-wide; product processes only).
    bool crashWriter = false;
    // Runs on the queue before each journal write: tests hold a write there, as a
    // slow disk holds its fsyncs.
    std::function<void()> beforeJournalWrite;

    // This process: the identity given to QXBetaSetProcessIdentity, the XDG folders,
    // the boot-time clock and the installed sampler.
    static Configuration forProcess(std::string bundleIdentifier, std::vector<std::string> arguments);
};

// The release server's upload address.
std::string uploadURL();

class QXBetaTransport;

struct Span {
    std::string stage;
    double start = 0;
    ns::Dictionary fields;
};

struct Metric {
    long long count = 0;
    double durationMs = 0;
    double maxDurationMs = 0;
};

bool isHotStage(std::string_view stage);

class Recorder : public std::enable_shared_from_this<Recorder> {
public:
    // Runs the one-time start of a process with this configuration.
    static std::shared_ptr<Recorder> make(Configuration configuration);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool isProduct() const { return m_product; }
    bool enabled() const { return m_enabled.load(); }
    void setEnabled(bool enabled);
    ns::Dictionary status() const;
    void event(std::string_view name, const ns::Value& fields);
    std::uint64_t spanBegin(std::string_view stage, const ns::Value& fields);
    void spanEnd(std::uint64_t span, const ns::Value& fields);
    // The final flush (QXBetaStop); afterwards the recorder records nothing and
    // nothing of telemetry runs, so that the process can exit. Once only.
    void stop();
    void sendSummary();

    const Configuration& configuration() const { return m_configuration; }
    double uptime() const;
    double unixTime() const;
    // The transport, or null in a process that records nothing.
    QXBetaTransport* transport() const { return m_transport.get(); }

    // Shared with the transport.
    std::atomic<bool> m_enabled{true};
    std::atomic<double> m_mainReply{0};
    std::atomic<std::uint64_t> m_span{0};
    mutable std::mutex m_spanLock;
    std::map<std::uint64_t, Span> m_active;
    std::map<std::string, Metric, std::less<>> m_metrics;
    void publishStatus(ns::Dictionary status);
    // Re-reads the preference (the distributed notification's work).
    bool loadPreference();

private:
    explicit Recorder(Configuration configuration);
    void start();

    Configuration m_configuration;
    bool m_product = false;
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_statusLock;
    ns::Dictionary m_status;
    ns::Timer m_pulse;
    std::unique_ptr<QXBetaTransport> m_transport;
};

// The process-wide recorder (created by the first telemetry call).
Recorder& processRecorder();
// Replaces the process-wide recorder before its first use (test helpers that play a
// product process). Has no effect once telemetry started.
void installProcessRecorder(Configuration configuration);

class QXBetaTransport {
public:
    explicit QXBetaTransport(Recorder& recorder);
    ~QXBetaTransport();
    QXBetaTransport(const QXBetaTransport&) = delete;
    QXBetaTransport& operator=(const QXBetaTransport&) = delete;

    // Work from the recorder's calls, run on the queue.
    void record(std::string name, ns::Dictionary fields);
    // "process_exit", journal and upload; waits at most `wait` seconds for them.
    // Events handed in before and not yet recorded are dropped, so that the exit's
    // record is not left waiting behind them.
    // Then the transport stops for good: its timer and queued work never run again,
    // and stop returns once the work in hand has finished. When that work (a slow
    // journal write) kept the exit's record from the journal past the wait, the
    // stop records it and writes the journal itself, without waiting for the disk.
    void stop(double wait);
    void sendSummary();
    void preferencesChanged();

    // Runs `work` on the queue and waits for it (tests, and waits on the queue).
    void sync(const std::function<void()>& work);
    // Waits until the queue, the upload in flight and the sampler have settled.
    void settle();

    // The methods of the queue (public for tests, which call them through sync()).
    void prepare();
    std::size_t recoverPending();
    void enqueue(const std::string& name, ns::Dictionary fields);
    void persist();
    void drain();
    ns::Dictionary resources(double now);
    void captureSample(const std::string& stage);
    void tick();
    std::string activeStages(double now);
    void settingsChanged();
    void scanCrashSummaries();

    // State for tests (read on the queue).
    const ns::Array& pending() const { return m_pending; }
    bool isReady() const { return m_ready; }
    const std::string& installationID() const { return m_installationID; }
    const std::string& sessionID() const { return m_sessionID; }
    const std::string& journalPath() const { return m_journal; }
    const std::set<std::string>& seenCrashes() const { return m_seenCrashes; }
    double nextAttempt() const { return m_nextAttempt; }
    bool isSending() const { return static_cast<bool>(m_sending); }
    // Events handed in that the queue has not taken up yet (any thread).
    std::size_t waitingEvents() const { return m_waiting.load(); }

    struct Upload;

private:
    // Queues work that runs unless the transport has stopped by the time it starts.
    void post(ns::Task work);
    bool readInstallationID();
    ns::Value adoptable(const ns::Value& event) const;
    void finishUpload(const std::shared_ptr<Upload>& upload, bool accepted, const ns::Array& batch);
    void finishSample(const std::string& stage, const std::string& status, const std::string& frames);
    ns::Dictionary eventFields(ns::Dictionary fields) const;
    // Writes the journal; `atExit`: the stop's last write, not flushed to the disk.
    void writeJournal(bool atExit);

    Recorder& m_recorder;
    const Configuration& m_configuration;
    std::string m_source;
    std::string m_sessionID;
    std::string m_installationID;
    std::string m_journal;
    ns::Array m_pending;
    std::set<std::string> m_seenCrashes;
    std::map<std::string, double> m_lastEvents;
    std::shared_ptr<Upload> m_sending;
    ns::Dictionary m_environment;
    double m_nextAttempt = 0;
    double m_lastTick = 0;
    double m_lastStall = -1e300;
    double m_lastMaintenance = -1e300;
    double m_lastSample = -1e300;
    double m_sampleWindow = -1e300;
    double m_previousCPU = -1;
    double m_previousResourceTime = 0;
    double m_startedAt = 0;
    std::uint64_t m_sampleCount = 0;
    std::atomic<bool> m_sampling{false};
    std::atomic<bool> m_closing{false};
    // Set by stop(): events queued before it are dropped unstarted.
    std::atomic<bool> m_stopping{false};
    // The stop's job reached its record of the exit (on the queue; read by the stop
    // once the queue is idle).
    bool m_exitRecorded = false;
    // Events handed to record() that the queue has not yet taken up.
    std::atomic<std::size_t> m_waiting{0};
    bool m_ready = false;
    ns::Timer m_timer;
    std::uint64_t m_observer = 0;

    // Destroyed first to last in reverse: the queue outlives the work queues that
    // hand their results back to it.
    std::unique_ptr<ns::SerialQueue> m_queue;
    std::unique_ptr<ns::SerialQueue> m_uploadQueue;
    std::unique_ptr<ns::SerialQueue> m_evidenceQueue;
};

}  // namespace qx::beta
