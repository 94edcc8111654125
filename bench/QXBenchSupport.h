// SPDX-License-Identifier: Apache-2.0
// Timing shared by the benchmark programs: wall time per iteration, reported as a
// ratio to a copy pass measured in the same run, since the machines are shared
// and absolute times wander. Also the 3840 x 2160 frame the image benchmarks run on,
// and a scratch folder for the files a benchmark must hand over by path.
#pragma once

#include <benchmark/benchmark.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"

namespace qxbench {

// The folder of the running executable (run-time programs are cached beside it).
inline std::string executableDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    const std::string s = path;
    return s.substr(0, s.rfind('/'));
}

// Runs `body` once to warm pooled storage and caches, then once per iteration;
// stores the mean in `copySeconds` when `isCopy`, and reports `ratio` (mean over
// the copy's mean) once a copy has been measured. The "copy" is whatever pass the
// program takes its ratios against.
template <class Body>
void measureAgainstCopy(benchmark::State& state, Body&& body, double& copySeconds, bool isCopy,
                        const char* ratio = "x_copy") {
    body();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double mean = total / double(state.iterations());
    if (isCopy) copySeconds = mean;
    if (copySeconds > 0) state.counters[ratio] = mean / copySeconds;
}

// One compute pass of the library function `name` over a width x height grid
// (threadgroups of 16 x 16), its bindings set by `bind(encoder)`; waits for it.
template <class Bind>
void dispatchOnce(const std::shared_ptr<mtl::Device>& device, const std::shared_ptr<mtl::CommandQueue>& queue,
                  const char* name, std::size_t width, std::size_t height, Bind&& bind) {
    static auto library = device->newDefaultLibrary();
    auto state = device->newComputePipelineState(library->newFunction(name), nullptr);
    auto cb = queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(state);
    bind(*enc);
    enc->dispatchThreads(mtl::GridSize{width, height, 1}, mtl::GridSize{16, 16, 1});
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

// ---- The frame ------------------------------------------------------------------------

inline constexpr std::size_t kFrameWidth = 3840, kFrameHeight = 2160;

// The frame size named by the environment variable `name` (16 .. 16384), else `fallback`.
inline std::size_t frameDimension(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    const long value = text ? std::atol(text) : 0;
    return value >= 16 && value <= 16384 ? std::size_t(value) : fallback;
}

// Eight worker threads, unless QX_METAL_THREADS names the count.
inline void useEightThreads() {
    if (!std::getenv("QX_METAL_THREADS")) mtl::ThreadPool::shared().setThreadCount(8);
}

// ---- Processor time -------------------------------------------------------------------

// Processor time of the whole process (every thread), in seconds.
inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// The process's processor time split by thread: the renderer's (the software
// GPU's workers and the calling thread, which takes chunks of every job and runs
// face detection) and all others (OpenCV's pool, when detection hands work to
// one), so that a total that grows with the thread count can be put down to one
// side.
class ThreadTimes {
public:
    struct Split {
        double renderer = 0, other = 0;  // seconds
        std::size_t otherThreads = 0;
    };
    // The process's, made on first use from the thread that renders.
    static const ThreadTimes& process() {
        static const ThreadTimes times;
        return times;
    }
    // Finds the software GPU's workers: a job of one chunk per thread in which
    // every chunk holds its thread until all have arrived (or a second has
    // passed), so that each thread takes exactly one.
    ThreadTimes() {
        mtl::ThreadPool& pool = mtl::ThreadPool::shared();
        const unsigned count = pool.threadCount(), all = pool.capacity();
        pool.setThreadCount(all);
        std::mutex mutex;
        std::atomic<unsigned> arrived{0};
        m_renderer.insert(gettid());
        pool.parallelFor(all, 1, [&](std::size_t, std::size_t) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                m_renderer.insert(gettid());
            }
            ++arrived;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (arrived.load() < all && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        });
        pool.setThreadCount(count);
    }
    // Processor time of every live thread so far, by thread id.
    static std::map<pid_t, double> now() {
        std::map<pid_t, double> times;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            const pid_t tid = pid_t(std::atol(entry.path().filename().c_str()));
            // The kernel's clock of one thread of this process (what
            // pthread_getcpuclockid gives for a thread one has a handle of).
            const clockid_t clock = clockid_t((~unsigned(tid) << 3) | 6u);
            timespec t{};
            if (tid > 0 && clock_gettime(clock, &t) == 0) times[tid] = double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
        }
        return times;
    }
    // What each side spent from `before` to `after` (threads started in between count from 0).
    Split between(const std::map<pid_t, double>& before, const std::map<pid_t, double>& after) const {
        Split split;
        for (const auto& [tid, seconds] : after) {
            const auto was = before.find(tid);
            const double spent = seconds - (was == before.end() ? 0.0 : was->second);
            if (m_renderer.count(tid)) {
                split.renderer += spent;
            } else {
                split.other += spent;
                ++split.otherThreads;
            }
        }
        return split;
    }

private:
    std::set<pid_t> m_renderer;
};

// Adds the per-render processor time of either side of `ThreadTimes` over
// `iterations` renders as "cpu_ms_renderer_threads" and "cpu_ms_other_threads", and how
// many other threads ran ("other_threads").
inline void reportThreadTimes(benchmark::State& state, const ThreadTimes::Split& split, std::size_t iterations) {
    state.counters["cpu_ms_renderer_threads"] = 1e3 * split.renderer / double(iterations);
    state.counters["cpu_ms_other_threads"] = 1e3 * split.other / double(iterations);
    state.counters["other_threads"] = double(split.otherThreads);
}

// A frame-sized texture of `format` that kernels read and write and a render pass
// can draw into.
inline std::shared_ptr<mtl::Texture> newFrameTexture(mtl::Device& device,
                                                     mtl::PixelFormat format = mtl::PixelFormat::RGBA16Float,
                                                     std::size_t width = kFrameWidth, std::size_t height = kFrameHeight) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, width, height);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    return device.newTexture(d);
}

// Writes `colour(x, y)` (four floats) into every pixel of a frame texture,
// row by row: as half floats into an RGBA16Float texture, as they are into an
// RGBA32Float one.
template <class Colour>
void fillFrame(mtl::Texture& texture, Colour&& colour) {
    const bool half = texture.pixelFormat() == mtl::PixelFormat::RGBA16Float;
    const std::size_t width = texture.width();
    std::vector<float> row(width * 4);
    std::vector<std::uint16_t> halves(row.size());
    for (std::size_t y = 0; y < texture.height(); ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::array<float, 4> rgba = colour(x, y);
            for (std::size_t c = 0; c < 4; ++c) row[x * 4 + c] = rgba[c];
        }
        const mtl::Region line = mtl::Region::make2D(0, y, width, 1);
        if (half) {
            mtl::convertFloatToHalf(row.data(), halves.data(), row.size());
            texture.replaceRegion(line, 0, halves.data(), width * 8);
        } else {
            texture.replaceRegion(line, 0, row.data(), width * 16);
        }
    }
}

// A tile over the whole of a frame texture on `device`, rows top first.
inline std::shared_ptr<QXExportTile> frameTile(const std::shared_ptr<mtl::Texture>& texture,
                                               const mtl::Device& device) {
    auto tile = std::make_shared<QXExportTile>(texture, device.registryID());
    tile->setBounds(fx::Rect{0, 0, std::int32_t(texture->width()), std::int32_t(texture->height())}, fx::kImageOriginTopLeft);
    return tile;
}

// Opaque colour components spread over 0..1 by a multiplicative hash of their
// place in the frame: no stage meets runs of equal values.
inline std::array<float, 4> hashedPixel(std::size_t x, std::size_t y) {
    std::array<float, 4> rgba{};
    for (std::size_t c = 0; c < 3; ++c)
        rgba[c] = float((((y * kFrameWidth + x) * 4 + c) * 2654435761u) % 1000) / 1000.0f;
    rgba[3] = 1.0f;
    return rgba;
}

// Opaque ramps: red across, green down, blue a diagonal wave.
inline std::array<float, 4> rampPixel(std::size_t x, std::size_t y) {
    return {float(x) / kFrameWidth, float(y) / kFrameHeight, 0.5f + 0.5f * std::sin(float(x + y) * 0.01f), 1.0f};
}

// A private folder under the temporary folder ($TMPDIR, else /tmp) for the files a
// benchmark hands over by path, made at first use under a unique name. It goes with
// its files when the program exits and also when it is stopped by SIGINT, SIGTERM or
// SIGHUP (the handler removes the files it was told of and the folder, then lets the
// signal end the program as it would have). Only SIGKILL leaves it behind.
class ScratchFolder {
public:
    static ScratchFolder& shared() {
        static ScratchFolder folder;
        return folder;
    }
    // The path of a file named `name` in the folder (the caller writes it); empty
    // when the folder could not be made or too many files were asked for.
    std::string file(const std::string& name) {
        if (m_folder[0] == 0 || m_count >= kFiles) return {};
        const std::string path = std::string(m_folder) + "/" + name;
        if (path.size() >= PATH_MAX) return {};
        const int slot = m_count.load();
        std::memcpy(m_files[slot], path.c_str(), path.size() + 1);
        m_count.store(slot + 1);  // published after the name is complete: the handler reads only whole names
        return path;
    }

private:
    static constexpr int kFiles = 16;

    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-bench-XXXXXX").string();
        if (pattern.size() >= PATH_MAX || !mkdtemp(pattern.data())) return;
        std::memcpy(m_folder, pattern.c_str(), pattern.size() + 1);
        std::atexit([] { shared().remove(); });
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = [](int received) {
                shared().remove();  // unlink and rmdir only: safe in a handler
                ::signal(received, SIG_DFL);
                ::raise(received);
            };
            sigemptyset(&action.sa_mask);
            sigaction(signal, &action, nullptr);
        }
    }
    void remove() {
        for (int i = 0, n = m_count.load(); i < n; ++i) ::unlink(m_files[i]);
        if (m_folder[0]) ::rmdir(m_folder);
    }

    char m_folder[PATH_MAX] = {};
    char m_files[kFiles][PATH_MAX] = {};
    std::atomic<int> m_count{0};  // lock-free, so a signal handler may read it
    static_assert(std::atomic<int>::is_always_lock_free);
};

// ---- The program ----------------------------------------------------------------------

// Registers the named cases in milliseconds of real time, each with the
// iteration count QX_BENCH_ITERATIONS fixes when it is set (callgrind_per_pixel.py
// counts instructions as the difference of two counts), and runs them.
using NamedCase = std::pair<const char*, void (*)(benchmark::State&)>;
inline int runCases(int argc, char** argv, std::initializer_list<NamedCase> cases) {
    benchmark::Initialize(&argc, argv);
    const char* iterations = std::getenv("QX_BENCH_ITERATIONS");
    for (const auto& [name, body] : cases) {
        auto* b = benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMillisecond)->UseRealTime();
        if (iterations) b->Iterations(std::atoll(iterations));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace qxbench
