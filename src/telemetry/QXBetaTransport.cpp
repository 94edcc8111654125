// SPDX-License-Identifier: Apache-2.0
// The telemetry transport: preparation, the installation identifier, recording,
// the journal and its adoption, batched uploads with exact acknowledgements, the
// timer's stall and health work, hang samples, crash-report scans and the switch.
//
// Everything here runs on `m_queue` except the upload itself (on `m_uploadQueue`,
// one request at a time) and the sampler (on `m_evidenceQueue`); both hand their
// results back to `m_queue`.
#include "telemetry/QXBetaTransport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "foundation/NSFileManager.h"
#include "foundation/NSJSON.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSUUID.h"
#include "foundation/NSUserDefaults.h"
#include "telemetry/QXBetaEvidence.h"
#include "telemetry/QXBetaFields.h"
#include "telemetry/QXBetaHTTP.h"

namespace qx::beta {

namespace {

constexpr const char* kInstallationFile = "installation.txt";
constexpr const char* kSeenCrashesFile = "seen-crashes.plist";
// An installation file that is still invalid this long after it was made was left
// by a process that died between creating and writing it.
constexpr double kAbandonedInstallationAge = 5.0;
constexpr double kJournalMaximumAge = 604800.0;
constexpr std::size_t kMaximumSeenCrashes = 1024;

bool isLowercaseUUID(const std::string& text) {
    return ns::UUID::isValidString(text) &&
           std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> compactJSON(const ns::Value& value) {
    return ns::valueToJSON(value, ns::JSONWriteOptions{}, nullptr);
}

bool processLives(long long pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// "pending-<pid>-<session>.json"
bool isJournalName(const std::string& name) {
    return name.rfind("pending-", 0) == 0 && ns::pathExtension(name) == "json";
}

// A journal being adopted is renamed ".adopting-<claimer pid>-<journal name>", which
// no other process takes for a journal; if the claimer dies before it finishes,
// the claim is taken over.
constexpr const char* kClaimPrefix = ".adopting-";

long long claimerOf(const std::string& name) {
    const std::string rest = name.substr(std::string(kClaimPrefix).size());
    char* end = nullptr;
    const long long pid = std::strtoll(rest.c_str(), &end, 10);
    return end && *end == '-' ? pid : 0;
}

// Waits until `flag` is set or `seconds` have passed.
void waitFor(const std::atomic<bool>& flag, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// How long the exit waits for a cancelled upload to leave the TLS library.
constexpr double kUploadExitWait = 3.0;

}  // namespace

struct QXBetaTransport::Upload {
    std::atomic<bool> cancelled{false};
};

// ------------------------------------------------------------------ construction

QXBetaTransport::QXBetaTransport(Recorder& recorder)
    : m_recorder(recorder),
      m_configuration(recorder.configuration()),
      m_source(recorder.configuration().bundleIdentifier == kServiceBundleIdentifier ? "plugin" : "app"),
      m_sessionID(ns::UUID::random().lowercaseString()),
      m_queue(std::make_unique<ns::SerialQueue>("com.quilo.color.beta-diagnostics")),
      m_uploadQueue(std::make_unique<ns::SerialQueue>("com.quilo.color.beta-upload")),
      m_evidenceQueue(std::make_unique<ns::SerialQueue>("com.quilo.color.beta-evidence")) {
    post([this] { prepare(); });
}

QXBetaTransport::~QXBetaTransport() {
    m_closing = true;
    if (m_observer) ns::DistributedNotificationCenter::defaultCenter().removeObserver(ns::ObserverToken{m_observer});
    m_queue->sync([this] {
        m_timer.cancel();
        if (m_sending) m_sending->cancelled = true;
    });
    // The work queues finish (cancelled or abandoned) and hand back to m_queue, which
    // is drained last.
    m_uploadQueue.reset();
    m_evidenceQueue.reset();
    m_queue.reset();
}

void QXBetaTransport::sync(const std::function<void()>& work) { m_queue->sync(work); }

void QXBetaTransport::settle() {
    // Twice: timers that fell due before the first pass run before the second.
    m_queue->sync([] {});
    m_queue->sync([] {});
    m_evidenceQueue->sync([] {});
    m_uploadQueue->sync([] {});
    m_queue->sync([] {});
}

void QXBetaTransport::record(std::string name, ns::Dictionary fields) {
    // Callers can hand in events far faster than the queue writes the journal. Beyond
    // a full pending list's worth waiting for the queue, new arrivals are dropped at
    // the door: the backlog (and the stop's wait behind it) stays short however long
    // the flood lasts.
    if (m_stopping.load() || m_waiting.fetch_add(1) >= kMaximumPending) {
        --m_waiting;
        return;
    }
    post([this, name = std::move(name), fields = std::move(fields)]() mutable {
        --m_waiting;
        if (!m_stopping.load()) enqueue(name, std::move(fields));
    });
}

void QXBetaTransport::stop(double wait) {
    // The exit's own record goes behind the events already queued: they are dropped
    // unstarted, so that it is reached within the wait however fast they came.
    m_stopping = true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    const ns::Dictionary exitFields{{"status", ns::Value("normal")}};
    post([this, done, exitFields] {
        // No firing after the exit's record. Cancelled here, on the queue, because the
        // timer is made by the preparation, which may not have run yet.
        m_timer.cancel();
        m_exitRecorded = true;
        enqueue("process_exit", exitFields);  // which writes the journal
        drain();
        *done = true;
    });
    waitFor(*done, wait);
    const bool written = done->load();
    // The process exits next, destroying the statics that the queue's work uses
    // (the redaction patterns among them): work not yet begun is dropped, and the
    // work in hand is waited for; it writes no journal from now on. An upload in
    // flight is told to give up; its answer is dropped with the rest.
    m_closing = true;
    m_queue->sync([this] {
        m_timer.cancel();
        if (m_sending) m_sending->cancelled = true;
    });
    // The work in hand outlasted the wait (a journal write on a slow disk: each ends
    // in two fsyncs), so the exit's record was dropped unstarted or left out of the
    // journal. The queue is idle and runs nothing more: the stop records the exit
    // and writes the journal itself, whole as ever (a rename) but unflushed, so that
    // a slow disk does not hold the exit a second time.
    if (!written) {
        if (!m_exitRecorded) enqueue("process_exit", exitFields);
        writeJournal(true);
    }
    // The upload runs inside the TLS library, whose state the exit tears down: a
    // transfer still running then would crash the exit. A cancelled transfer returns
    // at curl's next progress call (about once a second when nothing moves).
    auto idle = std::make_shared<std::atomic<bool>>(false);
    m_uploadQueue->async([idle] { *idle = true; });
    waitFor(*idle, kUploadExitWait);
}

void QXBetaTransport::post(ns::Task work) {
    m_queue->async([this, work = std::move(work)] {
        if (!m_closing) work();
    });
}

void QXBetaTransport::sendSummary() {
    post([this] {
        enqueue("diagnostic_summary", m_environment);
        if (m_source == "app") scanCrashSummaries();
        drain();
    });
}

void QXBetaTransport::preferencesChanged() {
    post([this] { settingsChanged(); });
}

// ------------------------------------------------------------------- preparation

bool QXBetaTransport::readInstallationID() {
    const std::string path = ns::appendPathComponent(m_configuration.folder, kInstallationFile);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const std::string id = ns::UUID::random().lowercaseString();
        [[maybe_unused]] const ssize_t written = write(fd, id.data(), id.size());
        fsync(fd);
        close(fd);
    }
    ns::ReadOptions options;
    options.maxSize = 4096;
    options.noFollow = true;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto text = ns::readTextFile(path, nullptr, options);
        const std::string candidate = trimmed(text.value_or(std::string()));
        if (ns::UUID::isValidString(candidate)) {
            m_installationID = ns::UUID::fromString(candidate)->lowercaseString();
            return true;
        }
        // A creator that died between its exclusive create and its write leaves an
        // empty or partial file, which would turn telemetry off for good. Once it is
        // old enough that no live creator can still be writing, replace it, under a
        // lock so that only one process does and every process reads the same one.
        const auto info = ns::fileInfo(path, nullptr);
        if (info && info->isRegularFile &&
            m_recorder.unixTime() - info->modificationTime > kAbandonedInstallationAge) {
            const std::string lockPath = ns::appendPathComponent(m_configuration.folder, ".installation.lock");
            const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lock >= 0 && flock(lock, LOCK_EX) == 0) {
                const std::string again = trimmed(ns::readTextFile(path, nullptr, options).value_or(std::string()));
                if (!ns::UUID::isValidString(again)) {
                    ns::writeFileAtomically(path, ns::UUID::random().lowercaseString(), nullptr, 0600);
                }
            }
            if (lock >= 0) close(lock);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void QXBetaTransport::prepare() {
    m_recorder.loadPreference();
    ns::createDirectory(m_configuration.folder, true, nullptr, 0700);
    if (m_source == "app") {
        if (const auto entries = ns::contentsOfDirectory(m_configuration.folder, nullptr)) {
            const double now = m_recorder.unixTime();
            for (const ns::FileInfo& entry : *entries) {
                if (entry.name.rfind("sample-", 0) == 0 && ns::UUID::isValidString(entry.name.substr(7)) &&
                    now - entry.modificationTime > 300) {
                    ns::removeItem(ns::appendPathComponent(m_configuration.folder, entry.name), nullptr);
                }
            }
        }
    }
    if (!readInstallationID()) {
        m_recorder.m_enabled = false;
        return;
    }
    m_environment = environmentFields();
    char name[128];
    std::snprintf(name, sizeof name, "pending-%d-%s.json", static_cast<int>(m_configuration.pid), m_sessionID.c_str());
    m_journal = ns::appendPathComponent(m_configuration.folder, name);

    ns::ReadOptions options;
    options.maxSize = 1 << 20;
    options.noFollow = true;
    if (const auto bytes = ns::readFile(ns::appendPathComponent(m_configuration.folder, kSeenCrashesFile), nullptr,
                                        options)) {
        if (const auto list = ns::readPropertyList(*bytes, nullptr); list && list->isArray()) {
            for (const ns::Value& item : list->array()) {
                if (item.isString() && ns::UUID::isValidString(item.string())) {
                    m_seenCrashes.insert(ns::UUID::fromString(item.string())->lowercaseString());
                }
            }
        }
    }
    const std::size_t adopted = recoverPending();
    m_ready = true;
    const double now = m_recorder.uptime();
    m_recorder.m_mainReply = now;
    m_lastTick = now;
    m_startedAt = now;

    ns::Dictionary start = m_environment;
    start["pid"] = ns::Value(static_cast<long long>(m_configuration.pid));
    enqueue("process_start", std::move(start));
    if (adopted > 0) enqueue("previous_session_pending", {{"count", ns::Value(static_cast<long long>(adopted))}});
    m_recorder.publishStatus({{"installation_id", ns::Value(m_installationID)},
                              {"enabled", ns::Value(m_recorder.enabled())},
                              {"pending", ns::Value(static_cast<long long>(m_pending.size()))}});
    if (m_configuration.timer) m_timer = m_queue->scheduleTimer(2.0, 3.0, [this] {
        if (!m_closing) tick();
    });
    if (m_configuration.observePreferences) {
        std::weak_ptr<Recorder> weak = m_recorder.weak_from_this();
        m_observer = ns::DistributedNotificationCenter::defaultCenter()
                         .addObserver(kPreferencesNotification,
                                      [weak](const std::string&, const std::optional<std::string>&) {
                                          auto recorder = weak.lock();
                                          if (recorder && recorder->transport()) {
                                              recorder->transport()->preferencesChanged();
                                          }
                                      })
                         .id;
    }
    if (m_source == "app") scanCrashSummaries();
}

// ----------------------------------------------------------------------- journal

ns::Value QXBetaTransport::adoptable(const ns::Value& event) const {
    if (!event.isDictionary()) return {};
    const ns::Value& id = event["event_id"];
    const ns::Value& session = event["session_id"];
    const std::string source = QXBetaString(event["source"]);
    if (!id.isString() || !ns::UUID::isValidString(id.string()) || !session.isString() ||
        !ns::UUID::isValidString(session.string()) || !event["version"].isString() || !event["build"].isNumber() ||
        !event["event"].isString() || (source != "app" && source != "plugin") || !event["fields"].isDictionary() ||
        !event["occurred_at"].isNumber()) {
        return {};
    }
    ns::Dictionary copy = event.dictionary();
    copy["fields"] = ns::Value(QXBetaSafeFields(event["fields"]));
    // Only the eight keys of an event record travel on.
    for (auto it = copy.begin(); it != copy.end();) {
        static constexpr std::array<std::string_view, 8> kKeys{"event_id", "session_id", "source", "version",
                                                               "build", "event", "occurred_at", "fields"};
        it = std::find(kKeys.begin(), kKeys.end(), it->first) == kKeys.end() ? copy.erase(it) : std::next(it);
    }
    return ns::Value(std::move(copy));
}

std::size_t QXBetaTransport::recoverPending() {
    const std::string& folder = m_configuration.folder;
    const auto entries = ns::contentsOfDirectory(folder, nullptr, true);
    if (!entries) return 0;
    ns::ReadOptions options;
    options.maxSize = kMaximumJournalBytes;
    options.noFollow = true;
    std::size_t adopted = 0;
    const std::string ownClaim = kClaimPrefix + std::to_string(m_configuration.pid) + "-";
    for (const ns::FileInfo& entry : *entries) {
        const bool claimed = entry.name.rfind(kClaimPrefix, 0) == 0;
        if (!entry.isRegularFile || entry.size > kMaximumJournalBytes) continue;
        if (claimed) {
            // A claim whose claimer died mid-way is taken over; the others are busy.
            const long long claimer = claimerOf(entry.name);
            if (claimer <= 0 || claimer == m_configuration.pid || processLives(claimer)) continue;
            if (!isJournalName(entry.name.substr(entry.name.find('-', std::string(kClaimPrefix).size()) + 1))) continue;
        } else if (entry.name.rfind("pending-", 0) != 0 || !isJournalName(entry.name)) {
            continue;
        }
        const std::string path = ns::appendPathComponent(folder, entry.name);
        const auto text = ns::readTextFile(path, nullptr, options);
        if (!text) continue;
        const auto parsed = ns::jsonToValue(*text, nullptr);
        if (!parsed || !parsed->isDictionary()) continue;
        const ns::Value& pid = (*parsed)["pid"];
        if (!pid.isNumber() || pid.doubleValue() <= 0 || pid.integerValue() == m_configuration.pid) continue;
        if (!claimed && processLives(pid.integerValue())) continue;
        // Claim the journal by renaming it: of two processes that found it dead, only
        // one rename succeeds, so its events are adopted once.
        const std::string original = claimed ? entry.name.substr(entry.name.find('-', std::string(kClaimPrefix).size()) + 1)
                                             : entry.name;
        const std::string claimPath = ns::appendPathComponent(folder, ownClaim + original);
        if (std::rename(path.c_str(), claimPath.c_str()) != 0) continue;
        const auto claimedText = ns::readTextFile(claimPath, nullptr, options);
        const auto journal = claimedText ? ns::jsonToValue(*claimedText, nullptr) : std::nullopt;
        if (journal && journal->isDictionary() && m_recorder.enabled() &&
            m_recorder.unixTime() - entry.modificationTime < kJournalMaximumAge) {
            for (const ns::Value& event : (*journal)["events"].array()) {
                if (m_pending.size() >= kMaximumPending) break;
                ns::Value copy = adoptable(event);
                if (copy.isNil()) continue;
                m_pending.push_back(std::move(copy));
                ++adopted;
            }
        }
        // The adopted events are in this process's journal before the claim goes.
        if (adopted > 0) persist();
        ns::removeItem(claimPath, nullptr);
    }
    return adopted;
}

void QXBetaTransport::persist() {
    // Once the stop closed the transport, the journal is its to write.
    if (!m_closing.load()) writeJournal(false);
}

void QXBetaTransport::writeJournal(bool atExit) {
    if (m_journal.empty()) return;
    std::optional<std::string> data;
    for (;;) {
        data = compactJSON(ns::Dictionary{{"pid", ns::Value(static_cast<long long>(m_configuration.pid))},
                                          {"events", ns::Value(m_pending)}});
        if (!data || data->size() <= kMaximumJournalBytes || m_pending.size() < 2) break;
        m_pending.erase(m_pending.begin());
    }
    if (!data) return;
    // Disk errors are ignored: telemetry goes on in memory.
    if (atExit) {
        ns::writeFileAtomicallyUnflushed(m_journal, *data, nullptr, 0600);
        return;
    }
    if (m_configuration.beforeJournalWrite) m_configuration.beforeJournalWrite();
    ns::writeFileAtomically(m_journal, *data, nullptr, 0600);
}

// --------------------------------------------------------------------- recording

ns::Dictionary QXBetaTransport::eventFields(ns::Dictionary fields) const {
    fields = QXBetaSafeFields(ns::Value(std::move(fields)));
    if (!fields.count("pid")) fields["pid"] = ns::Value(static_cast<long long>(m_configuration.pid));
    const auto& arguments = m_configuration.arguments;
    if (std::find(arguments.begin(), arguments.end(), "--diagnostics-probe") != arguments.end()) {
        fields["phase"] = ns::Value("verification");
    }
    return fields;
}

void QXBetaTransport::enqueue(const std::string& name, ns::Dictionary fields) {
    if (!m_ready || !m_recorder.enabled()) return;
    static constexpr std::array<std::string_view, 5> kLimited{"render_error", "inspector_refresh", "render",
                                                              "plugin_state", "tracking_frame"};
    if (std::find(kLimited.begin(), kLimited.end(), name) != kLimited.end()) {
        const double now = m_recorder.uptime();
        const double interval = name == "render_error" ? 5.0 : 30.0;
        const auto last = m_lastEvents.find(name);
        if (last != m_lastEvents.end() && now - last->second < interval) return;
        m_lastEvents[name] = now;
    }
    if (m_pending.size() >= kMaximumPending) m_pending.erase(m_pending.begin(), m_pending.begin() + 32);
    ns::Dictionary record;
    record["event_id"] = ns::Value(ns::UUID::random().lowercaseString());
    record["session_id"] = ns::Value(m_sessionID);
    record["source"] = ns::Value(m_source);
    record["version"] = ns::Value(m_configuration.version.empty() ? std::string("0.0") : m_configuration.version);
    record["build"] = ns::Value(m_configuration.build);
    record["event"] = ns::Value(name);
    record["occurred_at"] = ns::Value(m_recorder.unixTime());
    record["fields"] = ns::Value(eventFields(std::move(fields)));
    m_pending.push_back(ns::Value(std::move(record)));
    persist();
}

// ------------------------------------------------------------------------ upload

void QXBetaTransport::drain() {
    if (!m_ready || !m_recorder.enabled() || m_sending || m_pending.empty() ||
        m_recorder.unixTime() < m_nextAttempt) {
        return;
    }
    std::size_t count = std::min(kMaximumBatchEvents, m_pending.size());
    std::optional<std::string> body;
    for (;;) {
        ns::Array batch(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
        body = compactJSON(ns::Dictionary{{"bundle_id", ns::Value(kProductBundleIdentifier)},
                                          {"installation_id", ns::Value(m_installationID)},
                                          {"events", ns::Value(std::move(batch))}});
        if (!body || body->size() < kMaximumBodyBytes || count < 2) break;
        --count;
    }
    if (!body || body->size() >= kMaximumBodyBytes) {
        // One event alone is too large to send (or cannot be written): drop it.
        m_pending.erase(m_pending.begin());
        persist();
        return;
    }
    ns::Array batch(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(count));
    auto upload = std::make_shared<Upload>();
    m_sending = upload;
    HTTPRequest request;
    request.url = uploadURL();
    request.method = "POST";
    request.contentType = "application/json";
    request.body = std::move(*body);
    request.route = m_configuration.route;
    m_uploadQueue->async([this, upload, request = std::move(request), batch = std::move(batch)] {
        const HTTPResponse response = performHTTPRequest(request, &upload->cancelled);
        bool accepted = false;
        if (response.completed && response.status == 200) {
            const auto answer = ns::jsonToValue(response.body, nullptr);
            // `accepted` must be JSON true: a server that means "stored" says so; a
            // number in its place is a different answer and is retried.
            if (answer && answer->isDictionary() && (*answer)["accepted"].isBoolean() &&
                (*answer)["accepted"].boolValue() && (*answer)["event_ids"].isArray()) {
                std::set<std::string> sent, returned;
                bool wellFormed = true;
                for (const ns::Value& event : batch) sent.insert(event["event_id"].string());
                for (const ns::Value& id : (*answer)["event_ids"].array()) {
                    if (!id.isString()) wellFormed = false;
                    returned.insert(id.string());
                }
                accepted = wellFormed && sent == returned;
            }
        }
        post([this, upload, accepted, batch] { finishUpload(upload, accepted, batch); });
    });
}

void QXBetaTransport::finishUpload(const std::shared_ptr<Upload>& upload, bool accepted, const ns::Array& batch) {
    // An upload cancelled by switching off no longer owns the queue's state.
    if (upload != m_sending) return;
    m_sending.reset();
    if (accepted) {
        std::set<std::string> sent;
        bool crashes = false;
        for (const ns::Value& event : batch) {
            sent.insert(event["event_id"].string());
            if (event["event"].string() == "crash_summary") {
                m_seenCrashes.insert(event["event_id"].string());
                crashes = true;
            }
        }
        if (crashes) {
            ns::Array list;
            for (const std::string& id : m_seenCrashes) list.push_back(ns::Value(id));
            if (list.size() > kMaximumSeenCrashes) list.erase(list.begin(), list.end() - kMaximumSeenCrashes);
            if (const auto bytes = ns::writePropertyList(ns::Value(list), ns::PropertyListFormat::XML, nullptr)) {
                ns::writeFileAtomically(ns::appendPathComponent(m_configuration.folder, kSeenCrashesFile), *bytes,
                                        nullptr, 0600);
            }
        }
        m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                       [&](const ns::Value& event) { return sent.count(event["event_id"].string()); }),
                        m_pending.end());
        m_nextAttempt = 0;
        m_recorder.publishStatus({{"installation_id", ns::Value(m_installationID)},
                                  {"enabled", ns::Value(m_recorder.enabled())},
                                  {"pending", ns::Value(static_cast<long long>(m_pending.size()))},
                                  {"last_upload", ns::Value(m_recorder.unixTime())}});
    } else {
        m_nextAttempt = m_recorder.unixTime() + 30.0;
    }
    persist();
}

// ---------------------------------------------------------------------- the timer

ns::Dictionary QXBetaTransport::resources(double now) {
    ns::Dictionary fields;
    fields["pid"] = ns::Value(static_cast<long long>(m_configuration.pid));
    fields["uptime_s"] = ns::Value(now - m_startedAt);
    const ProcessUsage usage = processUsage();
    if (usage.available) {
        fields["memory_mb"] = ns::Value(usage.residentBytes / 1048576.0);
        fields["thread_count"] = ns::Value(usage.threads);
        if (m_previousCPU >= 0 && now > m_previousResourceTime) {
            fields["cpu_percent"] =
                ns::Value(std::max(0.0, (usage.cpuSeconds - m_previousCPU) / (now - m_previousResourceTime) * 100.0));
        }
        m_previousCPU = usage.cpuSeconds;
        m_previousResourceTime = now;
    }
    return fields;
}

std::string QXBetaTransport::activeStages(double now) {
    std::string out;
    std::lock_guard<std::mutex> guard(m_recorder.m_spanLock);
    for (const auto& [id, span] : m_recorder.m_active) {
        const double age = now - span.start;
        if (age <= 6.0) continue;
        char text[64];
        std::snprintf(text, sizeof text, ": %.0fms", age * 1000.0);
        out += (out.empty() ? "" : "; ") + span.stage + text;
    }
    return out;
}

void QXBetaTransport::tick() {
    const double now = m_recorder.uptime();
    // A gap this long means the process or the machine was suspended, not stalled.
    if (now - m_lastTick > 15.0) m_recorder.m_mainReply = now;
    m_lastTick = now;
    if (m_recorder.enabled()) {
        const std::string stages = activeStages(now);
        const double delay = now - m_recorder.m_mainReply.load();
        if ((delay > 6.0 || !stages.empty()) && now - m_lastStall > 30.0) {
            m_lastStall = now;
            const std::string name = delay > 6.0 ? "main_thread_stall" : "operation_stall";
            ns::Dictionary fields = resources(now);
            fields["status"] = ns::Value("suspected");
            fields["main_delay_ms"] = ns::Value(delay * 1000.0);
            fields["active_stages"] = ns::Value(stages);
            enqueue(name, std::move(fields));
            captureSample(name);
        }
        if (now - m_lastMaintenance >= 60.0) {
            m_lastMaintenance = now;
            enqueue("process_health", resources(now));
            std::map<std::string, Metric, std::less<>> metrics;
            {
                std::lock_guard<std::mutex> guard(m_recorder.m_spanLock);
                metrics.swap(m_recorder.m_metrics);
            }
            for (const auto& [stage, metric] : metrics) {
                enqueue("performance_summary",
                        {{"stage", ns::Value(stage)},
                         {"count", ns::Value(metric.count)},
                         {"duration_ms", ns::Value(metric.durationMs)},
                         {"max_duration_ms", ns::Value(metric.maxDurationMs)},
                         {"average_ms", ns::Value(metric.durationMs / (metric.count < 2 ? 1.0
                                                                                        : static_cast<double>(metric.count)))}});
            }
            if (m_source == "app") {
                const std::size_t adopted = recoverPending();
                if (adopted > 0) enqueue("previous_session_pending", {{"count", ns::Value(static_cast<long long>(adopted))}});
                scanCrashSummaries();
            }
        }
    }
    drain();
}

// --------------------------------------------------------------------- evidence

void QXBetaTransport::captureSample(const std::string& stage) {
    const double now = m_recorder.uptime();
    if (m_sampling.load() || now - m_lastSample < 120.0) return;
    if (now - m_sampleWindow > 3600.0) {
        m_sampleWindow = now;
        m_sampleCount = 0;
    } else if (m_sampleCount > 5) {
        return;
    }
    m_sampling = true;
    m_lastSample = now;
    ++m_sampleCount;
    m_evidenceQueue->async([this, stage] {
        const SampleOutcome outcome =
            runSampler(m_configuration.samplerTool, m_configuration.pid, m_configuration.folder, m_recorder.m_enabled);
        post([this, stage, outcome] { finishSample(stage, outcome.status, outcome.frames); });
    });
}

void QXBetaTransport::finishSample(const std::string& stage, const std::string& status, const std::string& frames) {
    m_sampling = false;
    enqueue("hang_sample", {{"stage", ns::Value(stage)},
                            {"sample_status", ns::Value(status)},
                            {"frames", ns::Value(frames)},
                            {"pid", ns::Value(static_cast<long long>(m_configuration.pid))}});
    drain();
}

void QXBetaTransport::scanCrashSummaries() {
    if (!m_ready || !m_recorder.enabled() || m_configuration.crashReportFolder.empty()) return;
    auto entries = ns::contentsOfDirectory(m_configuration.crashReportFolder, nullptr);
    if (!entries) return;
    std::sort(entries->begin(), entries->end(),
              [](const ns::FileInfo& a, const ns::FileInfo& b) { return a.modificationTime > b.modificationTime; });
    std::set<std::string> known;
    for (const ns::Value& event : m_pending) known.insert(event["event_id"].string());
    const double now = m_recorder.unixTime();
    std::size_t examined = 0, recorded = 0;
    ns::ReadOptions options;
    options.maxSize = 8 * 1024 * 1024;
    options.noFollow = true;
    for (const ns::FileInfo& entry : *entries) {
        if (examined++ >= 512 || recorded >= 12 || m_pending.size() >= 240) break;
        if (ns::pathExtension(entry.name) != "ips" || entry.name.rfind("Quilo调色", 0) != 0 ||
            !entry.isRegularFile || entry.size > options.maxSize || now - entry.modificationTime >= kJournalMaximumAge) {
            continue;
        }
        const auto text = ns::readTextFile(ns::appendPathComponent(m_configuration.crashReportFolder, entry.name),
                                           nullptr, options);
        if (!text) continue;
        const auto newline = text->find('\n');
        if (newline == std::string::npos) continue;
        const auto header = ns::jsonToValue(std::string_view(*text).substr(0, newline), nullptr);
        const auto body = ns::jsonToValue(std::string_view(*text).substr(newline + 1), nullptr);
        if (!header || !header->isDictionary() || !body || !body->isDictionary() || body->count() == 0) continue;
        const std::string incident = [&] {
            const std::string raw = QXBetaString((*header)["incident_id"]);
            std::string lower = raw;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return lower;
        }();
        if (!isLowercaseUUID(incident) || m_seenCrashes.count(incident) || known.count(incident)) continue;
        const ns::Value fields = QXBetaCrashEvidence(*header, *body);
        if (fields.isNil()) continue;
        // Ready and enabled (checked above), so the record is appended last.
        enqueue("crash_summary", fields.dictionary());
        ns::Dictionary record = m_pending.back().dictionary();
        record["event_id"] = ns::Value(incident);
        m_pending.back() = ns::Value(std::move(record));
        known.insert(incident);
        ++recorded;
        persist();
    }
}

// ----------------------------------------------------------------------- switch

void QXBetaTransport::settingsChanged() {
    const bool enabled = m_recorder.loadPreference();
    if (!enabled) {
        if (m_sending) {
            m_sending->cancelled = true;
            m_sending.reset();
        }
        m_pending.clear();
        persist();
        std::lock_guard<std::mutex> guard(m_recorder.m_spanLock);
        m_recorder.m_active.clear();
        m_recorder.m_metrics.clear();
    }
    m_recorder.publishStatus({{"installation_id", ns::Value(m_installationID)},
                              {"enabled", ns::Value(enabled)},
                              {"pending", ns::Value(static_cast<long long>(m_pending.size()))}});
}

}  // namespace qx::beta
