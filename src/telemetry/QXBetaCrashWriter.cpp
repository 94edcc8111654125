// SPDX-License-Identifier: Apache-2.0
// The crash writer (see QXBetaCrashWriter.h). Only the handler's part below
// "at the crash" runs in signal context; it uses no allocation, no locks and no
// stdio: a static buffer, clock_gettime, backtrace (its unwinder loaded beforehand),
// open, write, fsync, close and raise.
#include "telemetry/QXBetaCrashWriter.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "foundation/NSFileManager.h"
#include "foundation/NSUUID.h"

namespace qx::beta {

namespace {

// Turns a fatal signal or an uncaught exception into one JSON report file. Installation does the
// allocating work ahead of time: it records the loaded images' address ranges, builds the file
// path and two fixed pieces of text, and sets the handlers last, so that they find everything
// ready. At the crash those pieces are joined in a static buffer with the time, the exception and
// the frames, then written out. An uncaught exception is reported first and then aborts; the
// signal this raises finds the report flag set and adds no second report.
constexpr std::size_t kMaximumImages = 512;
constexpr int kMaximumFrames = 64;

// The loaded segments lie from start up to but not including end; base is the load address that
// frame offsets are counted from, which can differ from start.
struct ImageRange {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uintptr_t base;
};

// Entry i here describes the same image as entry i of usedImages in the report. A frame's
// imageIndex relies on the two staying in step.
ImageRange gImages[kMaximumImages];
std::size_t gImageCount = 0;
// Everything of the report that is known before the crash.
std::string* gPath = nullptr;
std::string* gHeaderStart = nullptr;  // up to the timestamp's value
std::string* gBodyStart = nullptr;    // up to the exception
std::atomic<bool> gInstalled{false};
// Set by the first report and never cleared, so a further crash, even one inside the writer,
// cannot start another.
std::atomic<bool> gWriting{false};
// The report buffer below is larger than this signal stack, so it has to be static rather than a
// local.
alignas(16) char gAlternateStack[128 * 1024];
char gBuffer[256 * 1024];

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The build id as a UUID-shaped identifier (its first 16 bytes, zero-padded).
std::string buildIdentifier(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        const auto* cursor = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        const unsigned char* end = cursor + header.p_memsz;
        while (cursor + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(cursor);
            const unsigned char* name = cursor + sizeof(ElfW(Nhdr));
            // Names and descriptors are padded to 4 bytes: a 5-byte name occupies 8, while "GNU"
            // with its null occupies exactly 4.
            const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                std::array<std::uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), desc, std::min<std::size_t>(16, note->n_descsz));
                return ns::UUID(bytes).uuidString();
            }
            cursor = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return "unknown";
}

struct ImageScan {
    std::string json;
    std::string executableName;
    std::string executablePath;
};

// Called by dl_iterate_phdr for one loaded object at a time. A nonzero return stops the walk, so
// images beyond the limit are left out and their frames get index -1.
int collectImage(dl_phdr_info* info, std::size_t, void* context) {
    auto* scan = static_cast<ImageScan*>(context);
    if (gImageCount == kMaximumImages) return 1;
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        start = std::min<std::uintptr_t>(start, info->dlpi_addr + header.p_vaddr);
        end = std::max<std::uintptr_t>(end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
    }
    // An object without loadable segments adds neither a range nor a JSON entry, so the indexes
    // stay aligned.
    if (start >= end) return 0;
    // The walk visits the main program first, usually with an empty name, so its name and path
    // come from the installer.
    const bool executable = gImageCount == 0;
    std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (executable && path.empty()) path = scan->executablePath;
    const std::string name = executable ? scan->executableName : ns::lastPathComponent(path);
    gImages[gImageCount++] = ImageRange{start, end, info->dlpi_addr};
    scan->json += std::string(scan->json.size() > 1 ? "," : "") + "{\"name\":" + jsonString(name) +
                  ",\"path\":" + jsonString(path) + ",\"uuid\":" + jsonString(buildIdentifier(info)) + "}";
    return 0;
}

// ------------------------------------------------------------ at the crash

struct Writer {
    std::size_t length = 0;
    void add(const char* text, std::size_t n) {
        // Text that does not fit is cut, so length never passes the end of the buffer.
        if (n > sizeof gBuffer - length) n = sizeof gBuffer - length;
        std::memcpy(gBuffer + length, text, n);
        length += n;
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void add(const std::string& text) { add(text.data(), text.size()); }
    // Decimal digits, zero-padded to `width` (at most 20, the digits of 2^64).
    void number(unsigned long long value, std::size_t width = 0) {
        char digits[20];
        std::size_t n = 0;
        // Digits are collected lowest first and emitted in reverse: 7 at width 2 is stored as 7, 0
        // and written as 07. The do loop gives zero its one digit.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && n < sizeof digits);
        while (n < width && n < sizeof digits) digits[n++] = '0';
        while (n > 0) add(&digits[--n], 1);
    }
    void signedNumber(long long value) {
        if (value < 0) {
            add("-");
            // Adding 1 before negating keeps the lowest long long from overflowing: -1 becomes 0,
            // then 1 as an unsigned value.
            number(static_cast<unsigned long long>(-(value + 1)) + 1);
        } else {
            number(static_cast<unsigned long long>(value));
        }
    }
};

// "2026-12-13 18:00:00 +0000" from Unix seconds (days to civil date, proleptic
// Gregorian calendar).
void addTimestamp(Writer& out, long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 becomes
    // day -1 with 86399 seconds, that is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 from 1970-01-01 to 0000-03-01, since years counted from March have their leap
    // day last; an era is 400 years of 146097 days. For 1970-01-01, 719468 gives era 4, day of era
    // 135080, year of era 369, day of year 306 and mp 10, hence day 1, month 1 and year 369 + 1600
    // + 1.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    out.number(static_cast<unsigned long long>(year), 4);
    out.add("-");
    out.number(static_cast<unsigned long long>(month), 2);
    out.add("-");
    out.number(static_cast<unsigned long long>(day), 2);
    out.add(" ");
    out.number(static_cast<unsigned long long>(rest / 3600), 2);
    out.add(":");
    out.number(static_cast<unsigned long long>(rest / 60 % 60), 2);
    out.add(":");
    out.number(static_cast<unsigned long long>(rest % 60), 2);
    out.add(" +0000");
}

// SIGABRT takes the default here and in the next two functions; it is the one handled signal
// without a case.
const char* exceptionType(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS: return "EXC_BAD_ACCESS";
        case SIGILL: return "EXC_BAD_INSTRUCTION";
        case SIGFPE: return "EXC_ARITHMETIC";
        case SIGTRAP: return "EXC_BREAKPOINT";
        default: return "EXC_CRASH";
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGTRAP: return "SIGTRAP";
        default: return "SIGABRT";
    }
}

const char* indicator(int signal) {
    switch (signal) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating point exception";
        case SIGTRAP: return "Trace/BPT trap";
        default: return "Abort trap";
    }
}

void addFrame(Writer& out, bool first, std::uintptr_t address) {
    long long index = -1;
    // An address outside the recorded images keeps its raw value and index -1. Otherwise
    // subtracting the base removes the load placement: 0x5123 with base 0x5000 gives 0x123,
    // written as 291.
    std::uintptr_t offset = address;
    for (std::size_t i = 0; i < gImageCount; ++i) {
        if (address >= gImages[i].start && address < gImages[i].end) {
            index = static_cast<long long>(i);
            offset = address - gImages[i].base;
            break;
        }
    }
    out.add(first ? "{\"imageIndex\":" : ",{\"imageIndex\":");
    out.signedNumber(index);
    out.add(",\"imageOffset\":");
    out.number(offset);
    out.add(",\"symbol\":\"\"}");
}

// `pc` is the faulting instruction (0 when unknown: the frames of the caller are used).
void writeReport(int signal, std::uintptr_t pc, const char* detail) {
    if (gWriting.exchange(true) || !gPath) return;
    Writer out;
    out.add(*gHeaderStart);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    addTimestamp(out, now.tv_sec);
    // Ends the header object on a line of its own; the body follows as a second JSON object.
    out.add("\"}\n");
    out.add(*gBodyStart);
    out.add("\"exception\":{\"type\":\"");
    out.add(exceptionType(signal));
    out.add("\",\"signal\":\"");
    out.add(signalName(signal));
    out.add("\"},\"termination\":{\"namespace\":\"SIGNAL\",\"code\":");
    out.number(static_cast<unsigned>(signal));
    out.add(",\"indicator\":\"");
    out.add(indicator(signal));
    out.add(": ");
    out.number(static_cast<unsigned>(signal));
    out.add(detail);
    out.add("\"},\"threads\":[{\"triggered\":true,\"frames\":[");
    void* frames[kMaximumFrames];
    const int count = backtrace(frames, kMaximumFrames);
    // Skip the handler's own frames: start at the faulting instruction and continue
    // with the frames after it, or after the signal trampoline.
    int from = count > 2 ? 2 : count;
    bool first = true;
    if (pc != 0) {
        addFrame(out, true, pc);
        first = false;
        // The backtrace can contain pc itself: if it stands at index 3, the listing resumes at 4
        // and pc is not repeated.
        for (int i = 0; i < count; ++i) {
            if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) from = i + 1;
        }
    }
    for (int i = from; i < count; ++i) {
        addFrame(out, first, reinterpret_cast<std::uintptr_t>(frames[i]));
        first = false;
    }
    out.add("]}]}\n");
    // O_EXCL makes the open fail on an existing file instead of overwriting it, and mode 0600
    // limits access to the owner.
    const int fd = open(gPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::size_t written = 0;
    // A write may accept only part of the data, so the loop continues from what was taken.
    while (written < out.length) {
        const ssize_t n = write(fd, gBuffer + written, out.length - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    fsync(fd);
    close(fd);
}

void onSignal(int signal, siginfo_t*, void* context) {
    std::uintptr_t pc = 0;
#if defined(__x86_64__)
    if (context) pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    writeReport(signal, pc, "");
    // The handler was reset to the default: the signal, blocked while this runs,
    // ends the process as soon as the handler returns.
    raise(signal);
}

// There is no faulting instruction, so pc is 0; the indicator reads "Abort trap: 6 (uncaught
// exception)".
void onTerminate() {
    writeReport(SIGABRT, 0, " (uncaught exception)");
    std::abort();
}

}  // namespace

bool installCrashWriter(const CrashWriterSetup& setup) {
    if (gInstalled.exchange(true)) return true;
    if (!ns::createDirectory(setup.folder, true, nullptr, 0700)) return false;

    const bool service = setup.bundleIdentifier == "com.quilo.color.XPC";
    ImageScan scan;
    scan.executableName = service ? "Quilo调色 XPC Service" : "Quilo调色";
    char executable[PATH_MAX];
    // readlink adds no null terminator, so the returned length bounds the copy; on failure the
    // path stays empty.
    const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n > 0) scan.executablePath.assign(executable, static_cast<std::size_t>(n));
    scan.json = "[";
    dl_iterate_phdr(collectImage, &scan);
    scan.json += "]";

    const std::string incident = ns::UUID::random().uuidString();
    const std::string pid = std::to_string(getpid());
    // The three strings are never freed, so a crash during process exit can still read them.
    gPath = new std::string(ns::appendPathComponent(
        setup.folder, scan.executableName + "-" + pid + "-" + incident.substr(0, 8) + ".ips"));
    const std::string version = setup.version.empty() ? "0.0" : setup.version;
    const std::string build = std::to_string(setup.build);
    gHeaderStart = new std::string(
        "{\"app_name\":" + jsonString(scan.executableName) + ",\"app_version\":" + jsonString(version) +
        ",\"build_version\":" + jsonString(build) + ",\"bundleID\":" + jsonString(setup.bundleIdentifier) +
        ",\"incident_id\":" + jsonString(incident) + ",\"os_version\":" + jsonString(setup.osVersion) +
        ",\"timestamp\":\"");
    // The object is left open after faultingThread; index 0 is the single thread that writeReport
    // adds.
    gBodyStart = new std::string(
        "{\"pid\":" + pid + ",\"procName\":" + jsonString(ns::lastPathComponent(scan.executablePath)) +
        ",\"bundleInfo\":{\"CFBundleShortVersionString\":" + jsonString(version) +
        ",\"CFBundleVersion\":" + jsonString(build) + "},\"osVersion\":{\"train\":" + jsonString(setup.osVersion) +
        "},\"usedImages\":" + scan.json + ",\"faultingThread\":0,");

    // Load the unwinder now: its first use allocates and opens libgcc_s.
    void* warm[4];
    backtrace(warm, 4);

    stack_t alternate{};
    alternate.ss_sp = gAlternateStack;
    alternate.ss_size = sizeof gAlternateStack;
    // The handler can then run even when the normal stack is exhausted; the setting applies to the
    // calling thread.
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaction(signal, &action, nullptr);
    std::set_terminate(onTerminate);
    return true;
}

}  // namespace qx::beta
