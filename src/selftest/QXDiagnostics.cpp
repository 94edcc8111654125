// SPDX-License-Identifier: Apache-2.0
// The frame of the self-test: the runtime folder, the check groups in order, the
// stop on a failed required check, the JSON report and the exit status.
#include "selftest/QXDiagnostics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <unistd.h>
#include <utility>

#include "foundation/NSFileManager.h"
#include "foundation/NSUUID.h"
#include "foundation/NSUserDefaults.h"

int QXRunDiagnostics() {
    // A standard output or error that was closed when the process started must stay
    // unwritable: left free, the descriptor would go to the first file a check opens,
    // and the report would land in that file and count as written. /dev/null opened
    // for reading holds the place and makes every write to it fail.
    bool reportUnwritable = false;
    for (const int descriptor : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        if (descriptor == STDOUT_FILENO) reportUnwritable = true;
        const int holder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (holder >= 0 && holder != descriptor) {
            ::dup2(holder, descriptor);
            ::close(holder);
        }
    }
    // Nobody can read a report with no standard output to go to: the run fails
    // at once rather than after every check.
    if (reportUnwritable) {
        std::fprintf(stderr, "quilo-color-service: the self-test report could not be written: %s\n",
                     std::strerror(EBADF));
        return 1;
    }
    return qx::diagnostics::runSuite(qx::diagnostics::defaultGroups(), {});
}

namespace qx::diagnostics {

#define QX_DIAGNOSTIC_GROUP(topic) void QXDiagnostics##topic(Context& context);
#include "selftest/QXDiagnosticGroups.def"
#undef QX_DIAGNOSTIC_GROUP

// The check groups in the order the run takes them (QXDiagnosticGroups.def).
const std::vector<Group>& defaultGroups() {
    static const std::vector<Group> groups = {
#define QX_DIAGNOSTIC_GROUP(topic) Group{#topic, &QXDiagnostics##topic},
#include "selftest/QXDiagnosticGroups.def"
#undef QX_DIAGNOSTIC_GROUP
    };
    return groups;
}

namespace {

// What the report says it covers; true of the Linux build, where the software GPU and
// its shared-memory textures stand in for Metal and IOSurface and no video host runs.
constexpr const char* kScope =
    "In-process checks of the service's own code against fake FxPlug hosts; the software GPU stands in for "
    "Metal and its shared-memory textures for IOSurface; no GUI, no video host and no live host document.";
constexpr const char* kLimitations[2] = {
    "Finite states and small synthetic frames; no video host runs on Linux, so host discovery, inspector "
    "interaction inside a host, timeline persistence and host export require separate acceptance.",
    "Checks compare the system against its own reference models; independent colour accuracy is covered by "
    "the unit tests' outside oracles (OpenColorIO tools, ffmpeg, published test values).",
};

constexpr const char* kEncodeFailureLine = "{\"pass\":false,\"error\":\"Unable to encode diagnostics JSON\"}";

// The user's settings and data folders, redirected into the run's own folder for as
// long as the run lasts, so that nothing a check does reaches the user's real
// preferences, LUT library, telemetry files or logs.
class RuntimeIsolation {
public:
    explicit RuntimeIsolation(const std::string& runtimePath) {
        m_previousDefaultsRoot = ns::UserDefaults::rootDirectory();
        redirect("XDG_CONFIG_HOME", ns::appendPathComponent(runtimePath, "config"));
        redirect("XDG_DATA_HOME", ns::appendPathComponent(runtimePath, "data"));
        redirect("XDG_STATE_HOME", ns::appendPathComponent(runtimePath, "state"));
        redirect("XDG_VIDEOS_DIR", ns::appendPathComponent(runtimePath, "Videos"));
        ns::UserDefaults::setRootDirectoryForTesting(ns::appendPathComponent(runtimePath, "Preferences"));
    }
    ~RuntimeIsolation() {
        ns::UserDefaults::setRootDirectoryForTesting(m_previousDefaultsRoot);
        for (const auto& [name, value] : m_previous) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    RuntimeIsolation(const RuntimeIsolation&) = delete;
    RuntimeIsolation& operator=(const RuntimeIsolation&) = delete;

private:
    void redirect(const char* name, const std::string& path) {
        const char* previous = std::getenv(name);
        m_previous.emplace(name, previous ? std::optional<std::string>(previous) : std::nullopt);
        ::setenv(name, path.c_str(), 1);
    }

    std::string m_previousDefaultsRoot;
    std::map<std::string, std::optional<std::string>> m_previous;
};

std::string executableFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return ns::deletingLastPathComponent(std::string(buffer, static_cast<std::size_t>(length)));
}

std::string demangledName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string orUnknown(const std::string& text) { return text.empty() ? std::string("unknown") : text; }

// ns::Value to JSON. Non-finite reals have no JSON form: they become strings so that
// one measurement cannot hide the whole report, and clear `finite`, because a result
// that JSON cannot carry fails the run whatever the check's own verdict. Data and
// dates have no JSON form either and fail the encoding.
bool toJSON(const ns::Value& value, nlohmann::json& out, bool& finite) {
    switch (value.kind()) {
        case ns::Kind::Nil:
            out = nullptr;
            return true;
        case ns::Kind::Boolean:
            out = value.boolValue();
            return true;
        case ns::Kind::Integer:
            if (value.isUnsigned()) {
                out = value.unsignedValue();
            } else {
                out = value.integerValue();
            }
            return true;
        case ns::Kind::Real: {
            const double d = value.doubleValue();
            if (!std::isfinite(d)) finite = false;
            if (std::isnan(d)) {
                out = "NaN";
            } else if (std::isinf(d)) {
                out = d > 0 ? "Infinity" : "-Infinity";
            } else {
                out = d;
            }
            return true;
        }
        case ns::Kind::String:
            out = value.string();
            return true;
        case ns::Kind::Array: {
            out = nlohmann::json::array();
            for (const ns::Value& element : value.array()) {
                nlohmann::json item;
                if (!toJSON(element, item, finite)) return false;
                out.push_back(std::move(item));
            }
            return true;
        }
        case ns::Kind::Dictionary: {
            out = nlohmann::json::object();
            for (const auto& [key, element] : value.dictionary()) {
                nlohmann::json item;
                if (!toJSON(element, item, finite)) return false;
                out[key] = std::move(item);
            }
            return true;
        }
        case ns::Kind::Data:
        case ns::Kind::Date:
            return false;
    }
    return false;
}

// Writes the report line and flushes; false when any write or the flush failed (a
// full device, a closed or broken standard output), with errno kept from the failure.
bool writeReport(std::FILE* output, std::string_view text) {
    bool written = std::fwrite(text.data(), 1, text.size(), output) == text.size();
    int failure = written ? 0 : errno;
    if (written && std::fputc('\n', output) == EOF) {
        written = false;
        failure = errno;
    }
    // Flushed also after a failed write, so that nothing stays behind in the buffer.
    if (std::fflush(output) != 0 && written) {
        written = false;
        failure = errno;
    }
    if (written && std::ferror(output)) written = false;
    errno = failure;
    return written;
}

struct Encoded {
    std::optional<std::string> text;  // nullopt when the report cannot be encoded
    bool finite = true;               // every number in the results is finite
};

Encoded encode(const Run& run, const std::string& gpu, const std::string& bundlePath,
               const std::string& runtimePath) {
    Encoded encoded;
    nlohmann::json results = nlohmann::json::array();
    for (const ns::Dictionary& result : run.results()) {
        nlohmann::json item;
        if (!toJSON(ns::Value(result), item, encoded.finite)) return encoded;
        results.push_back(std::move(item));
    }
    // nlohmann::json keeps object keys sorted, as the report asks.
    nlohmann::json report = {
        {"pass", run.pass() && encoded.finite},
        {"checks", run.results().size()},
        {"gpu", gpu},
        {"bundlePath", bundlePath},
        {"runtimePath", runtimePath},
        {"results", std::move(results)},
        {"scope", kScope},
        {"limitations", {kLimitations[0], kLimitations[1]}},
    };
    try {
        // Linux paths need not be UTF-8: bytes that are not become U+FFFD rather than
        // costing the whole report.
        encoded.text = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        encoded.text.reset();
    }
    return encoded;
}

}  // namespace

std::optional<std::string> encodeReport(const Run& run, const std::string& gpu, const std::string& bundlePath,
                                        const std::string& runtimePath) {
    return encode(run, gpu, bundlePath, runtimePath).text;
}

int runSuite(const std::vector<Group>& groups, const SuiteOptions& options) {
    Run run(options.progress);
    std::optional<RuntimeIsolation> isolation;
    Context context(run, std::string());
    std::string runtimePath;
    std::string gpu = "unavailable";

    try {
        const std::string cache = options.cacheDirectory.empty() ? ns::userCacheDirectory() : options.cacheDirectory;
        const std::string parent = ns::appendPathComponent(
            ns::appendPathComponent(cache, "com.quilo.color"), "verification-runtime");
        const std::string path = ns::appendPathComponent(parent, ns::UUID::random().uuidString());
        qx::Error error;
        const bool created = ns::createDirectory(path, true, &error, 0700);
        run.need("runtime-directory", created,
                 {{"path", ns::Value(path)},
                  {"error", ns::Value(errorText(error))}});
        runtimePath = path;
        context.setRuntimePath(path);
        isolation.emplace(path);

        for (const Group& group : groups) {
            group.run(context);
            if (context.gpuName()) gpu = *context.gpuName();
        }
    } catch (const DiagnosticException& exception) {
        run.record("diagnostic-exception", false,
                   {{"exception", ns::Value(orUnknown(exception.name()))},
                    {"message", ns::Value(orUnknown(exception.reason()))}});
    } catch (const std::exception& exception) {
        run.record("diagnostic-exception", false,
                   {{"exception", ns::Value(demangledName(typeid(exception)))},
                    {"message", ns::Value(orUnknown(exception.what()))}});
    } catch (...) {
        run.record("diagnostic-exception", false,
                   {{"exception", ns::Value("unknown")}, {"message", ns::Value("unknown")}});
    }
    if (context.gpuName()) gpu = *context.gpuName();

    const std::string bundlePath = options.bundlePath.empty() ? executableFolder() : options.bundlePath;
    const Encoded encoded = encode(run, gpu, bundlePath, runtimePath);
    if (!encoded.text || !encoded.finite) run.fail();
    const bool written = writeReport(options.output, encoded.text ? *encoded.text : kEncodeFailureLine);
    if (!written) {
        // Whoever launched the run reads the report; without it the run cannot pass.
        const int failure = errno;
        run.fail();
        if (options.progress) {
            std::fprintf(options.progress, "quilo-color-service: the self-test report could not be written: %s\n",
                         failure ? std::strerror(failure) : "write error");
        }
    }
    return run.pass() ? 0 : 1;
}

}  // namespace qx::diagnostics
