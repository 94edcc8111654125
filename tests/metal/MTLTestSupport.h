// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the software GPU tests: textures from float data and
// back, one-dispatch runs, and for generated programs a latch on their way, a
// request stopped midway and compilers put in front of the system's.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLFaults.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLTexture.h"

namespace qxtest {

inline std::shared_ptr<mtl::Texture> makeTexture(mtl::PixelFormat format, std::size_t w, std::size_t h, std::size_t d = 1) {
    mtl::TextureDescriptor desc = mtl::TextureDescriptor::texture2D(format, w, h);
    if (d > 1) {
        desc.textureType = mtl::TextureType::Type3D;
        desc.depth = d;
    }
    desc.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    return mtl::CreateSystemDefaultDevice()->newTexture(desc);
}

// RGBA float data in, stored as the texture's format (RGBA16Float or RGBA32Float).
inline void upload(mtl::Texture& t, const std::vector<float>& rgba) {
    const std::size_t w = t.width(), h = t.height(), d = t.depth();
    if (t.pixelFormat() == mtl::PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> halves(rgba.size());
        mtl::convertFloatToHalf(rgba.data(), halves.data(), rgba.size());
        t.replaceRegion(mtl::Region::make3D(0, 0, 0, w, h, d), 0, halves.data(), w * 8, w * h * 8);
    } else {
        t.replaceRegion(mtl::Region::make3D(0, 0, 0, w, h, d), 0, rgba.data(), w * 16, w * h * 16);
    }
}

inline std::vector<float> download(const mtl::Texture& t) {
    const std::size_t w = t.width(), h = t.height(), d = t.depth();
    std::vector<float> rgba(w * h * d * 4);
    if (t.pixelFormat() == mtl::PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> halves(rgba.size());
        t.getBytes(halves.data(), w * 8, w * h * 8, mtl::Region::make3D(0, 0, 0, w, h, d), 0);
        mtl::convertHalfToFloat(halves.data(), rgba.data(), rgba.size());
    } else {
        t.getBytes(rgba.data(), w * 16, w * h * 16, mtl::Region::make3D(0, 0, 0, w, h, d), 0);
    }
    return rgba;
}

inline std::vector<std::uint16_t> downloadHalves(const mtl::Texture& t) {
    std::vector<std::uint16_t> halves(t.width() * t.height() * 4);
    t.getBytes(halves.data(), t.width() * 8, mtl::Region::make2D(0, 0, t.width(), t.height()), 0);
    return halves;
}

inline std::shared_ptr<mtl::ComputePipelineState> pipeline(const char* name, qx::Error* error = nullptr) {
    auto device = mtl::CreateSystemDefaultDevice();
    return device->newComputePipelineState(device->newDefaultLibrary()->newFunction(name), error);
}

// The system compiler the run-time compiler would take: the first executable
// "c++" on PATH, or "".
inline std::string systemCompiler() {
    const char* path = std::getenv("PATH");
    for (std::string dirs = path ? path : "/usr/bin:/bin"; !dirs.empty();) {
        const std::size_t end = dirs.find(':');
        const std::string candidate = dirs.substr(0, end) + "/c++";
        if (candidate[0] == '/' && access(candidate.c_str(), X_OK) == 0) return candidate;
        dirs = end == std::string::npos ? std::string() : dirs.substr(end + 1);
    }
    return {};
}

// Puts a compiler in front of the system's: a shell script "c++" with `body`
// (after "#!/bin/sh"), in a folder "tools" made in `folder`. The folder to put at
// the head of PATH, or "" when it could not be made.
inline std::string installCompiler(const std::string& folder, const std::string& body) {
    const std::string tools = folder + "/tools";
    if (mkdir(tools.c_str(), 0700) != 0 && errno != EEXIST) return {};
    std::ofstream script(tools + "/c++", std::ios::trunc);
    script << "#!/bin/sh\n" << body;
    script.close();
    if (!script || chmod((tools + "/c++").c_str(), 0700) != 0) return {};
    return tools;
}

// A compiler in front of the system's that compiles a text once and copies that
// object for every later build of the same text: for tests whose requests each
// build, at the cost of a copy. The folder to put at the head of PATH.
inline std::string installCopyingCompiler(const std::string& folder) {
    const std::string real = systemCompiler();
    if (real.empty()) return {};
    return installCompiler(folder,
                           "source=; output=; next=\n"
                           "for argument; do\n"
                           "  [ \"$next\" = o ] && output=$argument\n"
                           "  next=; [ \"$argument\" = -o ] && next=o\n"
                           "  source=$argument\n"
                           "done\n"
                           "if [ -f '" + folder + "/object' ] && cmp -s \"$source\" '" + folder + "/source'; then\n"
                           "  exec cp '" + folder + "/object' \"$output\"\n"
                           "fi\n'" + real + "' \"$@\" || exit 1\n"
                           "cp \"$source\" '" + folder + "/source' && cp \"$output\" '" + folder + "/object'\n");
}

// What a hook on the steps of generated programs shares with the test helper
// that set it. The hook holds it as well: a thread that copied the hook before
// the helper removed it, that still runs in it, or that is waking in it reaches
// only this, which lives as long as the last of them.
struct ProgramStepState {
    std::mutex mutex;
    std::condition_variable changed;
    int arrivals = 0;
    pid_t first = 0;
    bool released = false;

    // False when fewer than `count` requests arrived within the (generous) limit.
    bool awaitArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrivals >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// Holds requests for generated programs at one step of their way until released:
// every request that reaches it, or only the first (the others pass), as long as
// a test wants a build to last. Counts the requests that arrived.
class ProgramStepLatch {
public:
    enum class Holds { Every, First };
    explicit ProgramStepLatch(mtl::faults::ProgramStep step, Holds holds = Holds::Every)
        : m_state(std::make_shared<ProgramStepState>()) {
        mtl::faults::setProgramStepHook([state = m_state, step, holds](mtl::faults::ProgramStep reached) {
            if (reached != step) return;
            std::unique_lock<std::mutex> lock(state->mutex);
            if (++state->arrivals == 1) state->first = gettid();
            state->changed.notify_all();
            if (holds == Holds::First && state->arrivals > 1) return;
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
    ~ProgramStepLatch() {
        mtl::faults::setProgramStepHook({});
        release();
    }
    ProgramStepLatch(const ProgramStepLatch&) = delete;
    ProgramStepLatch& operator=(const ProgramStepLatch&) = delete;
    // False when fewer than `count` requests arrived within the (generous) limit.
    bool awaitArrivals(int count) { return m_state->awaitArrivals(count); }
    int arrivals() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->arrivals;
    }
    // The thread that arrived first, or 0.
    pid_t firstArrival() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->first;
    }
    void release() { m_state->release(); }

private:
    std::shared_ptr<ProgramStepState> m_state;
};

// How a test ends a program request midway: its thread cancelled (a forced
// unwind) while it waits at a step, an exception of a kind the code does not
// know thrown there, or a standard exception of a kind it does not expect.
enum class RequestEnding { Cancelled, Exception, StandardException };
struct RequestStopped {};

inline const char* requestEndingName(RequestEnding ending) {
    switch (ending) {
    case RequestEnding::Cancelled: return "cancelled";
    case RequestEnding::Exception: return "an exception of another kind";
    case RequestEnding::StandardException: return "a std::runtime_error";
    }
    return "?";
}

// The text of the std::runtime_error that ends a request.
inline constexpr const char* kRequestStoppedText = "the test stopped this request";

// The endings this build can try. The sanitizers cannot follow a thread
// cancelled inside a call they intercept (AddressSanitizer fails its own check
// as it unwinds; ThreadSanitizer loses sight of the thread's later locks and
// reports races that are none), so under them only the exceptions are tried.
inline std::vector<RequestEnding> requestEndings() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return {RequestEnding::Exception, RequestEnding::StandardException};
#else
    return {RequestEnding::Cancelled, RequestEnding::Exception, RequestEnding::StandardException};
#endif
}

// Parks the first request that reaches `step` there (the others pass) until the
// test ends it as `ending` says: its thread cancelled where it waits, or let go
// to throw. The hook goes with this object, which lets a request still parked
// go to throw.
class StoppedRequest {
public:
    StoppedRequest(mtl::faults::ProgramStep step, RequestEnding ending)
        : m_ending(ending), m_state(std::make_shared<ProgramStepState>()) {
        mtl::faults::setProgramStepHook([state = m_state, step, ending](mtl::faults::ProgramStep reached) {
            if (reached != step) return;
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->arrivals++ != 0) return;
            state->first = gettid();
            state->changed.notify_all();
            if (ending == RequestEnding::Cancelled) {
                lock.unlock();
                while (true) pause();  // a cancellation point: the thread ends here
            }
            state->changed.wait(lock, [&] { return state->released; });
            lock.unlock();
            if (ending == RequestEnding::Exception) throw RequestStopped{};
            throw std::runtime_error(kRequestStoppedText);
        });
    }
    ~StoppedRequest() {
        mtl::faults::setProgramStepHook({});
        m_state->release();
    }
    StoppedRequest(const StoppedRequest&) = delete;
    StoppedRequest& operator=(const StoppedRequest&) = delete;
    // False when no request reached the step within the (generous) limit.
    bool awaitParked() { return m_state->awaitArrivals(1); }
    // The parked request's thread, or 0 before one came.
    pid_t parked() {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->first;
    }
    // Ends the parked request, whose thread is `thread`.
    void end(pthread_t thread) {
        if (m_ending == RequestEnding::Cancelled) pthread_cancel(thread);
        else m_state->release();
    }

private:
    RequestEnding m_ending;
    std::shared_ptr<ProgramStepState> m_state;
};

}  // namespace qxtest
