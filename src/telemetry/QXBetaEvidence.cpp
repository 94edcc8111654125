// SPDX-License-Identifier: Apache-2.0
// Machine and process evidence, the hang sampler's run and digest, and the crash
// report digest.
//
// Linux sources: the model from /sys/devices/virtual/dmi/id, the operating system
// from /etc/os-release, cores and memory from sysconf, resident memory and threads
// from /proc/self, CPU time from getrusage.
#include "telemetry/QXBetaEvidence.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/NSFileManager.h"
#include "foundation/NSUUID.h"
#include "telemetry/QXBetaFields.h"
#include "telemetry/QXBetaText.h"

// Gathers facts about the machine and the process, runs an external sampler under a time limit,
// and reduces sampler text and crash reports to short digests. The sampler's output goes through a
// temporary file into the frame digest, whose result decides the reported outcome. The crash
// digest works on a header and body that are already parsed and yields one flat dictionary. Both
// digests drop text that looks like a path and are sanitised as their last step. No state is kept
// between calls.
extern char** environ;

namespace qx::beta {

namespace {

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space has no first character to keep; substr with npos would
    // throw.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first 64 KiB of a small system file. /proc and /sys files report a size that
// is not their length (0 or 4096), so they are read until their end.
std::string smallFile(const char* path) {
    std::string text;
    // O_NONBLOCK keeps the open from hanging on a pipe. A file that cannot be opened reads as
    // empty text, which the callers treat as unknown.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text;
    char buffer[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

std::string osVersion() {
    std::istringstream lines(smallFile("/etc/os-release"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of "PRETTY_NAME=", so PRETTY_NAME="Linux 1.0" leaves the quoted value,
        // and the next step takes the quotes off.
        std::string value = trim(line.substr(12));
        // Only a matching pair is removed. The size test keeps a single quote character from
        // counting as both ends, which would make the length below wrap.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    // Reached when the file is missing or names nothing: the kernel's name and release stand in.
    utsname names{};
    if (uname(&names) == 0) return std::string(names.sysname) + " " + names.release;
    return "unknown";
}

}  // namespace

ns::Dictionary environmentFields() {
    ns::Dictionary fields;
    std::string model = trim(smallFile("/sys/devices/virtual/dmi/id/product_name"));
    fields["model"] = ns::Value(model.empty() ? std::string("unknown") : model);
    fields["os_version"] = ns::Value(osVersion());
    // The editing host is not an installed application on Linux.
    fields["fcp_version"] = ns::Value("not-installed");
    // sysconf answers -1 on failure, which the lower bound turns into 1. Configured cores include
    // those that are offline.
    fields["cpu_cores"] = ns::Value(static_cast<long long>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF))));
    // Converted before multiplying, so the product cannot overflow an integer. 4194304 pages of
    // 4096 bytes are 17179869184 bytes, which the division by 2^30 turns into 16.
    const double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    fields["memory_gb"] = ns::Value(memory / 1073741824.0);
    return fields;
}

// The usage is marked available only after both /proc files have been parsed. An early return can
// already carry the CPU time, so callers must look at the flag before using memory or threads.
ProcessUsage processUsage() {
    ProcessUsage usage;
    rusage self{};
    if (getrusage(RUSAGE_SELF, &self) == 0) {
        // User and system time together, with the microseconds added as a fraction.
        usage.cpuSeconds = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                           static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) * 1e-6;
    }
    std::istringstream statm(smallFile("/proc/self/statm"));
    // The first two numbers of statm are the total and the resident size, both in pages.
    long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return usage;
    // /proc/self/stat: the command name sits in parentheses and may hold spaces; the
    // thread count is the 18th field after it.
    const std::string stat = smallFile("/proc/self/stat");
    // The last parenthesis is the one that ends the name, since the name may hold one itself: in
    // "12 (a) b) S 1" the fields start at S.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return usage;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Each pass overwrites the field, so the 18th, the thread count, is what remains. The first
    // one read is the state letter.
    for (int i = 0; i < 18 && (fields >> field); ++i) {
    }
    char* end = nullptr;
    const long long threads = std::strtoll(field.c_str(), &end, 10);
    // An empty string would pass the end test, because strtoll stops at once on the terminator, so
    // it is refused separately.
    if (field.empty() || *end != '\0') return usage;
    usage.available = true;
    // Pages to bytes: 2560 pages of 4096 bytes are 10485760.
    usage.residentBytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    usage.threads = threads;
    return usage;
}

SampleOutcome runSampler(const std::string& tool, pid_t pid, const std::string& folder,
                         const std::atomic<bool>& enabled, double limit) {
    // Blocks the calling thread until the sampler ends, the limit passes or the switch goes off.
    // This first status also stands for a failed start and for a sampler that ends with an error.
    SampleOutcome outcome{"unavailable", {}};
    if (tool.empty() || !enabled.load()) return outcome;
    // A random name keeps two runs in the same folder from sharing a file.
    const std::string output = ns::appendPathComponent(folder, "sample-" + ns::UUID::random().uuidString());
    const std::string pidText = std::to_string(pid);
    std::vector<std::string> arguments{tool, pidText, "1", "10", "-file", output};
    std::vector<char*> argv;
    // The pointers lead into the strings of the vector above, which must stay unchanged until the
    // spawn; that is why the list is complete before the first pointer is taken.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The sampler's result comes through its file, so its standard streams are kept away from this
    // process's own.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly; there is no child to wait for in this case.
    if (spawned != 0) return outcome;
    // Where Yama restricts tracing to ancestors, let the sampler (and the debugger it
    // runs) read this process's stacks.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);

    int status = 0;
    bool exited = false;
    // A steady clock, so that setting the system time neither shortens nor stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    // Polling instead of a blocking wait lets the loop notice within about 50 ms that the switch
    // went off.
    while (enabled.load() && std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the call returns 0 while the child runs. Once it returns the child, the
        // process is collected and must not be signalled again.
        if (waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
        // The sampler gets 100 ms to end by itself. SIGKILL cannot be caught or blocked, so the
        // last waitpid may then block; it also keeps the child from staying behind as a zombie.
        kill(child, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(child, &status, WNOHANG) != child) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        ns::removeItem(output, nullptr);
        outcome.status = "timeout_or_disabled";
        return outcome;
    }
    // Death by a signal and a non-zero exit code are treated alike, and whatever was written is
    // thrown away.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ns::removeItem(output, nullptr);
        return outcome;
    }
    ns::ReadOptions options;
    // The same 4 MiB at which the frame digest starts to check the length of its text.
    options.maxSize = 4 * 1024 * 1024;
    options.noFollow = true;
    const auto text = ns::readTextFile(output, nullptr, options);
    // Removed before the text is judged, so no outcome leaves the file behind.
    ns::removeItem(output, nullptr);
    outcome.frames = text ? QXBetaSampleFrames(ns::Value(*text)) : std::string();
    // An unreadable file ends here too, as empty text and so as "no_frames".
    outcome.status = outcome.frames.empty() ? "no_frames" : "captured";
    return outcome;
}

}  // namespace qx::beta

// ------------------------------------------------------------------ sampler digest

std::string QXBetaSampleFrames(const ns::Value& value) {
    if (!value.isString()) return {};
    const std::string& text = value.string();
    if (text.size() > 4194304) {
        // The limit counts characters; count them only when the bytes exceed it.
        std::size_t characters = 0;
        // Counts UTF-16 units from UTF-8 bytes: a continuation byte adds nothing, the lead byte of
        // a four-byte character adds 2, any other byte adds 1. A two-byte letter thus counts once.
        for (unsigned char c : text) characters += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
        if (characters > 4194304) return {};
    }
    // On threads other than the main one, a frame is kept only if it contains one of these.
    static constexpr std::array<std::string_view, 5> kProductMarks{"QX", "Quilo调色", "Metal", "Vision", "cv::"};
    std::vector<std::string> mainFrames;
    std::vector<std::string> productFrames;
    // Lines are skipped until the call graph starts. From then on a thread line decides which list
    // the frames below it go to, until the next thread line or the end of the graph.
    bool inGraph = false;
    bool mainThread = false;
    std::size_t start = 0;
    // The test includes the size itself so that a last line without a newline is read. For "a\nb"
    // the lines start at 0 and 2, then start becomes 4 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (!inGraph) {
            if (line == "Call graph:") inGraph = true;
            continue;
        }
        // What follows the graph also holds text that could pass for frames, so reading stops
        // here.
        if (line.rfind("Total number in stack", 0) == 0 || line.rfind("Binary Images:", 0) == 0) break;
        if (line.find("Thread_") != std::string_view::npos) {
            mainThread = line.find("com.apple.main-thread") != std::string_view::npos;
            continue;
        }
        if (line.find(" (in ") == std::string_view::npos) continue;
        std::string frame = [&] {
            const auto first = line.find_first_not_of(" \t\r");
            if (first == std::string_view::npos) return std::string();
            const auto last = line.find_last_not_of(" \t\r");
            return std::string(line.substr(first, last - first + 1));
        }();
        if (frame.size() > 500) {
            // Cut at a character boundary.
            std::size_t cut = 500;
            while (cut > 0 && (static_cast<unsigned char>(frame[cut]) & 0xC0) == 0x80) --cut;
            frame.resize(cut);
        }
        // A slash may mean a file path, so the whole frame is left out rather than trimmed.
        if (frame.find('/') != std::string::npos) continue;
        if (mainThread) {
            mainFrames.push_back(std::move(frame));
        } else if (productFrames.size() < 25 &&
                   std::any_of(kProductMarks.begin(), kProductMarks.end(),
                               [&](std::string_view mark) { return frame.find(mark) != std::string::npos; })) {
            productFrames.push_back(std::move(frame));
        }
    }
    // A call graph lists callers before the functions they call, so the end is the part nearest to
    // where the thread stood: of 40 frames the first 12 go. The product list keeps its first 25
    // instead.
    if (mainFrames.size() > 28) mainFrames.erase(mainFrames.begin(), mainFrames.end() - 28);
    if (mainFrames.empty() && productFrames.empty()) return {};
    auto join = [](const std::vector<std::string>& lines) {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
        return out;
    };
    const std::string digest = "main:\n" + join(mainFrames) + "\nproduct/work:\n" + join(productFrames);
    // The sanitiser works on named fields, so the digest is wrapped under the same key the crash
    // digest uses and then taken out again.
    return QXBetaString(QXBetaSafeFields(ns::Dictionary{{"frames", ns::Value(digest)}})["frames"]);
}

// -------------------------------------------------------------------- crash digest

namespace {

// Lets the digest read optional report keys without a check at each place: a value of another type
// counts as empty.
std::string stringOrEmpty(const ns::Value& value) { return value.isString() ? value.string() : std::string(); }

// The limit is in bytes. A letter "a" followed by a two-byte character, cut at 2, gives "a",
// because byte 2 lies inside the second character.
std::string cutCharacters(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Only known names and system libraries are passed on. Everything else becomes "other-image", so
// the digest does not reveal what else was loaded or where it is installed.
std::string imageName(const ns::Value& image) {
    static constexpr std::array<std::string_view, 4> kOwnImages{"Quilo调色", "Quilo调色 XPC Service", "FxPlug",
                                                                "PluginManager"};
    const std::string name = stringOrEmpty(image["name"]);
    if (std::find(kOwnImages.begin(), kOwnImages.end(), name) != kOwnImages.end()) return name;
    const std::string path = stringOrEmpty(image["path"]);
    // System libraries keep their file name: the macOS folders, and /usr/lib, /lib
    // and /lib64 where a Linux system keeps its libraries.
    static constexpr std::array<std::string_view, 4> kSystemPrefixes{"/System/Library/", "/usr/lib/", "/lib/",
                                                                     "/lib64/"};
    for (std::string_view prefix : kSystemPrefixes) {
        // The path decides, but the name is what is returned: /usr/lib/libm.so.6 with the name
        // libm.so.6 gives libm.so.6, while an image under /home does not match.
        if (path.rfind(prefix, 0) == 0) return ns::lastPathComponent(name);
    }
    return "other-image";
}

std::string numberText(const ns::Value& value) {
    if (value.isInteger() || value.isBoolean()) return std::to_string(value.integerValue());
    if (value.isReal()) {
        // The stream's default format keeps six significant digits; integers take the exact branch
        // above.
        std::ostringstream out;
        out << value.doubleValue();
        return out.str();
    }
    return "0";
}

bool anySymbolContains(const ns::Value& threads, std::initializer_list<std::string_view> marks) {
    for (const ns::Value& thread : threads.array()) {
        for (const ns::Value& frame : thread["frames"].array()) {
            const std::string symbol = stringOrEmpty(frame["symbol"]);
            for (std::string_view mark : marks) {
                if (symbol.find(mark) != std::string::npos) return true;
            }
        }
    }
    return false;
}

}  // namespace

ns::Value QXBetaCrashEvidence(const ns::Value& header, const ns::Value& body) {
    const std::string bundle = stringOrEmpty(header["bundleID"]);
    if (bundle != "com.quilo.color" && bundle != "com.quilo.color.XPC") return {};
    const ns::Value& threads = body["threads"];
    // One such symbol in any thread rejects the whole report: it comes from a diagnostics run or a
    // sanitizer build, not from ordinary use.
    if (anySymbolContains(threads, {"QXRunDiagnostics", "__asan", "__sanitizer"})) return {};

    const ns::Value* faulting = nullptr;
    const ns::Value& index = body["faultingThread"];
    // The index must be a whole number inside the list. With three threads, 3 is out of range and
    // 1.5 differs from its integer value; both fall through to the search for a marked thread.
    if (index.isNumber() && !index.isBoolean() && index.doubleValue() >= 0 &&
        index.doubleValue() < static_cast<double>(threads.count()) &&
        index.doubleValue() == static_cast<double>(index.integerValue())) {
        faulting = &threads[static_cast<std::size_t>(index.integerValue())];
    } else {
        // The first thread marked as triggered is taken. If there is none, the frames stay empty
        // and the other fields are still reported.
        for (const ns::Value& thread : threads.array()) {
            if (thread["triggered"].isBoolean() && thread["triggered"].boolValue()) {
                faulting = &thread;
                break;
            }
        }
    }
    std::string frames;
    if (faulting) {
        const ns::Value& images = body["usedImages"];
        std::size_t taken = 0;
        for (const ns::Value& frame : (*faulting)["frames"].array()) {
            // The count is compared before it is raised, so 32 frames pass and the 33rd ends the
            // loop.
            if (taken++ == 32) break;
            const ns::Value& imageIndex = frame["imageIndex"];
            // Stays nil when the index is missing or out of range, so the frame is kept with
            // "other-image" and "unknown" in its line.
            ns::Value image;
            if (imageIndex.isNumber() && imageIndex.doubleValue() >= 0 &&
                imageIndex.doubleValue() < static_cast<double>(images.count())) {
                image = images[static_cast<std::size_t>(imageIndex.integerValue())];
            }
            std::string symbol = cutCharacters(stringOrEmpty(frame["symbol"]), 300);
            if (symbol.find('/') != std::string::npos) symbol = "[symbol omitted]";
            // The usual case for reports of the program's own crash writer, which records only
            // image and offset.
            if (symbol.empty()) symbol = "unsymbolicated";
            const std::string uuid = stringOrEmpty(image["uuid"]);
            // One line per frame, such as "unsymbolicated | libm.so.6 + 4660 | unknown". The
            // identifier is passed on only if it has the form of a UUID.
            const std::string line = symbol + " | " + imageName(image) + " + " + numberText(frame["imageOffset"]) +
                                     " | " + (ns::UUID::isValidString(uuid) ? uuid : std::string("unknown"));
            frames += (frames.empty() ? "" : "\n") + line;
        }
    }
    const ns::Value& bundleInfo = body["bundleInfo"];
    const ns::Value& exception = body["exception"];
    const ns::Value& termination = body["termination"];
    auto either = [](const ns::Value& first, const ns::Value& second) {
        // The header wins whenever it holds a string, even an empty one; the body's bundle
        // information is used only otherwise.
        return first.isString() ? first.string() : stringOrEmpty(second);
    };
    ns::Dictionary fields;
    fields["source_version"] = ns::Value(either(header["app_version"], bundleInfo["CFBundleShortVersionString"]));
    fields["source_build"] = ns::Value(either(header["build_version"], bundleInfo["CFBundleVersion"]));
    // Checking the size first keeps the subtraction from wrapping for a short identifier.
    fields["process_role"] = ns::Value(bundle.size() >= 4 && bundle.compare(bundle.size() - 4, 4, ".XPC") == 0
                                           ? "plugin"
                                           : "app");
    fields["report_time"] = ns::Value(stringOrEmpty(header["timestamp"]));
    fields["exception"] = ns::Value(stringOrEmpty(exception["type"]));
    fields["signal"] = ns::Value(stringOrEmpty(exception["signal"]));
    fields["termination_namespace"] = ns::Value(stringOrEmpty(termination["namespace"]));
    fields["frames"] = ns::Value(frames);
    fields["os_version"] = ns::Value(stringOrEmpty(body["osVersion"]["train"]));
    // Numbers are added only when present, so that a missing code does not look like a code of 0.
    // Missing texts are sent as empty strings.
    if (termination["code"].isNumber()) fields["termination_code"] = termination["code"];
    if (body["pid"].isNumber()) fields["pid"] = body["pid"];

    std::string detail;
    // The newline after each item keeps a phrase from being found across the border of two items.
    for (const ns::Value& item : termination["details"].array()) detail += stringOrEmpty(item) + "\n";
    detail = qx::beta::text::lowercase(detail + stringOrEmpty(termination["indicator"]));
    // The first match wins, so the order matters: a text with both "Library not loaded" and
    // "signature" is reported as library_missing. The searched words are lower case because the
    // text was lowered above.
    const char* status = detail.find("library not loaded") != std::string::npos ? "library_missing"
                         : detail.find("symbol not found") != std::string::npos ? "symbol_missing"
                         : detail.find("signature") != std::string::npos        ? "signature_rejected"
                                                                                 : "system_report";
    fields["status"] = ns::Value(status);
    return ns::Value(QXBetaSafeFields(ns::Value(std::move(fields))));
}
