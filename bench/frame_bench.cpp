// SPDX-License-Identifier: Apache-2.0
// The whole graded frame (QXGradedFrame.h: the frame, its grade and the
// colour-management state), through the renderer's top entry.
// Cases, measured in one run:
//   RowCopy     a row-kernel copy of the frame through a dispatch, its half floats
//               converted with F16C (metal_bench's F16CMemoryCopy is the same
//               copy without the dispatch);
//   MemoryCopy  memcpy of the frame's bytes in bands on the pool (the memory-copy
//               floor);
//   WholeFrame  the graded frame, a new source frame every render as video gives
//               them (QXGradedFrame's nextFrame: the picture pans by 3 pixels and
//               back, so the face analysis's raster changes and face detection
//               runs on every render, "detections_per_render" 1); counters: its
//               time as a multiple of both copies, in wall time and in processor
//               time summed over the threads ("cpu_x_row_copy", the like-for-like
//               measure of work), the texel storage held at its peak beyond the
//               source and destination frames ("peak_MB_over_frames") and the
//               storage taken fresh from the system per frame ("fresh_MB_per_frame",
//               0 once the pool is warm);
//   WholeFrameStill  the same frame rendered again and again (the face
//               analysis is cached: "detections_per_render" 0);
//   WholeFrameTightGlows  WholeFrame with both glows (halation's scatter and
//               bloom's diffusion) at a sigma under 3 px, where their blurs take
//               the direct taps: 2.9 unless QX_TIGHT_GLOW_SIGMA names another.
// Every case also splits its processor time per render by thread:
// "cpu_ms_renderer_threads" (the software GPU's workers and the rendering thread,
// which also runs face detection's own share) and "cpu_ms_other_threads" (OpenCV's
// pool, which face detection hands its scans to; "other_threads" counts the other
// threads alive). OpenCV keeps its own thread count (its pool's default, the
// processor count, whatever QX_METAL_THREADS says) unless QX_OPENCV_THREADS names
// one (cv::setNumThreads; 1 runs detection on the rendering thread alone).
// Threads: QX_METAL_THREADS, else 8. Iterations: QX_BENCH_ITERATIONS when set.
//
// `frame_bench --process-peak` instead renders the frame once in a fresh process
// and prints the process's own figures (from /proc/self/status): its resident
// size once the frame is set up (idle), the peak resident size of the render
// above it (VmHWM, reset before the render through /proc/self/clear_refs), and
// what holds it: the texel storage the pool's counter saw at its peak beyond the
// two frames, the pool's free storage after the render (every page of it was
// touched by the render), the heap's growth in use over idle (mapped chunks
// included, which mallinfo2's uordblks leaves out) and the free bytes the heap
// holds, the resident size after the render (anonymous memory and mapped files
// apart); then the peak of a second render of the frame, and the SHA-256 of the
// destination frame after the first render, so that a change meant to keep every
// bit can show it has (QX_FRAME_DUMP names a file to take the destination's
// halves, for comparing two builds texel by texel). The destination texture is
// made but not written in setting up, so its first writing (a frame, 66 MB at
// 4K) is part of the peak.
//
// `frame_bench --resident varied|fixed [frames]` renders a long session in a fresh
// process and prints its resident size at the end: "varied" gives every frame a
// new size (320 .. 3840 x 240 .. 2160, a fixed sequence), "fixed" renders the
// 3840 x 2160 frame panning as WholeFrame does; beside it the most texel storage
// live at once in the session (the largest frame's working set), the pool's free
// storage at the end and the process's peak resident size.
//
// At 4K the peak is meant to stay within 600 MB over idle. What holds it: the
// pool's pages (at the frame's peak, while the bloom blurs: the film's input and
// the frame it hands on, its image and diffused bloom, the bloom's three float
// planes and its blur's plane; the colour-management path's float frames, the
// local-contrast planes and the film's other slots used the same pages before and
// after: the base pass never holds the haze scratch and the stack's tile at
// once), the destination's first writing, the heap's caches (face detection,
// colour tables, per-thread row scratch) and code paged in.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "QXBenchSupport.h"
#include "QXGradedFrame.h"
#include "foundation/NSHash.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLThreadPool.h"
#include "vision/VNRequest.h"

namespace {

using namespace mtl;

void qxFrameBenchCopy(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxFrameBenchCopy)

// The graded frame, and the copies its time is a multiple of.
struct Frame : qxbench::GradedFrame {
    std::vector<std::uint8_t> memoryFrom, memoryTo;

    Frame() {
        memoryFrom.assign(width * height * 8, 1);
        memoryTo.assign(width * height * 8, 0);
    }
    void rowCopy() {
        qxbench::dispatchOnce(entry->device, entry->queue, "qxFrameBenchCopy", width, height, [&](ComputeCommandEncoder& e) {
            e.setTexture(source, 0);
            e.setTexture(destination, 1);
        });
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double g_rowCopy = 0, g_rowCopyCpu = 0, g_memoryCopy = 0;

using qxbench::processCpuSeconds;

template <class Body> void measure(benchmark::State& state, Body body, double* unit) {
    Frame& f = frame();
    if (!body(f)) {  // warm: programs, converters, pooled storage, the face analysis
        state.SkipWithError("the frame failed");
        return;
    }
    const std::size_t frames = f.source->allocatedSize() + f.destination->allocatedSize();
    TextureStorage::resetPeak();
    const std::uint64_t fresh = TextureStorage::freshBytes();
    const std::uint64_t detections = vn::counters::faceDetections();
    const qxbench::ThreadTimes& threadTimes = qxbench::ThreadTimes::process();
    const auto threadsBefore = qxbench::ThreadTimes::now();
    double total = 0, cpuTotal = 0;
    for (auto _ : state) {
        const double cpuStart = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        body(f);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuTotal += processCpuSeconds() - cpuStart;
    }
    const double mean = total / double(state.iterations()), cpuMean = cpuTotal / double(state.iterations());
    qxbench::reportThreadTimes(state, threadTimes.between(threadsBefore, qxbench::ThreadTimes::now()), state.iterations());
    if (unit) *unit = mean;
    if (unit == &g_rowCopy) g_rowCopyCpu = cpuMean;
    if (g_rowCopy > 0) state.counters["x_row_copy"] = mean / g_rowCopy;
    if (g_rowCopyCpu > 0) state.counters["cpu_x_row_copy"] = cpuMean / g_rowCopyCpu;
    if (g_memoryCopy > 0) state.counters["x_memory_copy"] = mean / g_memoryCopy;
    state.counters["threads"] = ThreadPool::shared().threadCount();
    state.counters["ms"] = mean * 1e3;
    state.counters["cpu_ms"] = cpuMean * 1e3;
    if (!unit) {
        const double peak = double(TextureStorage::peakLiveBytes()) - double(frames);
        state.counters["peak_MB_over_frames"] = peak / 1e6;
        state.counters["fresh_MB_per_frame"] = double(TextureStorage::freshBytes() - fresh) / 1e6 / double(state.iterations());
        state.counters["detections_per_render"] =
            double(vn::counters::faceDetections() - detections) / double(state.iterations());
    }
}

void RowCopy(benchmark::State& state) {
    measure(state, [](Frame& f) { f.rowCopy(); return true; }, &g_rowCopy);
}
void MemoryCopy(benchmark::State& state) {
    measure(state, [](Frame& f) {
        ThreadPool& pool = ThreadPool::shared();
        const std::size_t rowBytes = f.width * 8;
        pool.parallelFor(f.height, pool.rowsPerChunk(), [&](std::size_t a, std::size_t b) {
            std::memcpy(f.memoryTo.data() + a * rowBytes, f.memoryFrom.data() + a * rowBytes, (b - a) * rowBytes);
        });
        benchmark::DoNotOptimize(f.memoryTo.data());
        return true;
    }, &g_memoryCopy);
}
void WholeFrame(benchmark::State& state) {
    measure(state, [](Frame& f) {
        f.nextFrame();
        return f.render();
    }, nullptr);
}
void WholeFrameTightGlows(benchmark::State& state) {
    Frame& f = frame();
    const char* named = std::getenv("QX_TIGHT_GLOW_SIGMA");
    const float sigma = named ? float(std::atof(named)) : 2.9f;
    QXFilmSettings& film = f.uniforms.film;
    const float scatter = film.scatter, diffusion = film.diffusion;
    film.scatter = film.diffusion = sigma;
    WholeFrame(state);
    film.scatter = scatter, film.diffusion = diffusion;
}
void WholeFrameStill(benchmark::State& state) {
    measure(state, [](Frame& f) { return f.render(); }, nullptr);
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"); -1 when missing.
double processStatusMB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;  // kB
    return -1;
}

// The heap's bytes in use (mapped chunks included) and its free bytes.
struct HeapFigures {
    double inUse, free;
};
HeapFigures heapFigures() {
    const struct mallinfo2 info = mallinfo2();
    return {double(info.uordblks + info.hblkhd) / 1e6, double(info.fordblks) / 1e6};
}

int processPeak() {
    Frame& f = frame();
    const double idle = processStatusMB("VmRSS"), idleAnonymous = processStatusMB("RssAnon"),
                 idleFiles = processStatusMB("RssFile");
    const HeapFigures idleHeap = heapFigures();
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from the current size on
    TextureStorage::resetPeak();
    const std::size_t frames = f.source->allocatedSize() + f.destination->allocatedSize();
    if (!f.render()) return 1;
    const double peak = processStatusMB("VmHWM"), after = processStatusMB("VmRSS");
    const double anonymous = processStatusMB("RssAnon") - idleAnonymous, files = processStatusMB("RssFile") - idleFiles;
    const double texturePeak = (double(TextureStorage::peakLiveBytes()) - double(frames)) / 1e6;
    const double pooled = double(TextureStorage::pooledBytes()) / 1e6;
    const HeapFigures heap = heapFigures();
    std::string hash;
    {
        std::vector<std::uint8_t> written(f.width * f.height * 8);
        f.destination->getBytes(written.data(), f.width * 8, Region::make2D(0, 0, f.width, f.height), 0);
        hash = ns::hexString(ns::sha256(written.data(), written.size()));
        // The destination's halves, for comparing two builds texel by texel.
        if (const char* dump = std::getenv("QX_FRAME_DUMP"))
            std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char*>(written.data()),
                                                        std::streamsize(written.size()));
    }
    // A second render of the frame, from the size the first left.
    std::ofstream("/proc/self/clear_refs") << "5";
    if (!f.render()) return 1;
    const double again = processStatusMB("VmHWM");
    std::printf("{\"width\": %zu, \"height\": %zu, \"threads\": %u, \"idle_MB\": %.1f, \"peak_MB_over_idle\": %.1f, "
                "\"texture_peak_MB_over_frames\": %.1f, \"pooled_MB_after\": %.1f, \"heap_in_use_MB_after_over_idle\": %.1f, "
                "\"heap_free_MB_after\": %.1f, \"resident_MB_after_over_idle\": %.1f, \"anonymous_MB_after_over_idle\": %.1f, "
                "\"file_MB_after_over_idle\": %.1f, \"second_render_peak_MB_over_idle\": %.1f, \"destination_sha256\": \"%s\"}\n",
                f.width, f.height, ThreadPool::shared().threadCount(), idle, peak - idle, texturePeak, pooled,
                heap.inUse - idleHeap.inUse, heap.free, after - idle, anonymous, files, again - idle, hash.c_str());
    return 0;
}

// A long session, varied or fixed in size (see the top of the file).
int resident(bool varied, int frames) {
    Frame& f = frame();
    const double idle = processStatusMB("VmRSS");
    TextureStorage::resetPeak();
    const std::size_t live = TextureStorage::liveBytes();
    std::uint32_t seed = 77;
    auto next = [&seed](std::size_t low, std::size_t high) {
        seed = seed * 1664525u + 1013904223u;
        return low + std::size_t(seed >> 8) % (high - low + 1);
    };
    std::size_t largest = 0;
    for (int i = 0; i < frames; ++i) {
        if (varied) {
            const std::size_t w = next(320, 3840), h = next(240, 2160);
            f.resize(w, h);
            largest = std::max(largest, w * h);
        } else {
            f.nextFrame();
            largest = f.width * f.height;
        }
        if (!f.render()) return 1;
    }
    // The frames themselves (source, its pan and destination) are live storage too:
    // "live_texel_MB_after" is what the session's last frames hold over its first.
    std::printf("{\"session\": \"%s\", \"frames\": %d, \"threads\": %u, \"idle_MB\": %.1f, \"resident_MB_after\": %.1f, "
                "\"peak_resident_MB\": %.1f, \"most_live_texel_MB\": %.1f, \"pooled_MB_after\": %.1f, "
                "\"live_texel_MB_after\": %.1f, \"largest_frame_pixels\": %zu, \"face_detections\": %llu}\n",
                varied ? "varied" : "fixed", frames, ThreadPool::shared().threadCount(), idle, processStatusMB("VmRSS"),
                processStatusMB("VmHWM"), double(TextureStorage::peakLiveBytes() - live) / 1e6,
                double(TextureStorage::pooledBytes()) / 1e6, (double(TextureStorage::liveBytes()) - double(live)) / 1e6, largest,
                static_cast<unsigned long long>(vn::counters::faceDetections()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--process-peak") == 0) return processPeak();
    if (argc >= 3 && std::strcmp(argv[1], "--resident") == 0) {
        const bool varied = std::strcmp(argv[2], "varied") == 0;
        if (!varied && std::strcmp(argv[2], "fixed") != 0) return 2;
        return resident(varied, argc >= 4 ? std::atoi(argv[3]) : 300);
    }
    if (const char* threads = std::getenv("QX_OPENCV_THREADS")) cv::setNumThreads(std::atoi(threads));
    return qxbench::runCases(argc, argv, {
        {"RowCopy", RowCopy}, {"MemoryCopy", MemoryCopy}, {"WholeFrame", WholeFrame},
        {"WholeFrameTightGlows", WholeFrameTightGlows}, {"WholeFrameStill", WholeFrameStill}});
}
