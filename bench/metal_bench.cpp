// SPDX-License-Identifier: Apache-2.0
// The software GPU on a 3840 x 2160 frame, each case against its baseline in the
// same run (a shared machine makes absolute times wander; ratios hold better):
//   F16CMemoryCopy          a plain copy of the RGBA16Float frame through F16C
//                           (half to float and back, 8 lanes per instruction) on
//                           the same pool threads: the floor of any half pass;
//   CopyRowKernel           the copy as a row kernel, "x_f16c_copy" against it;
//   CopyPerPixelKernel      the copy in the per-pixel form, the same ratio;
//   LUT33PerPixel/...       the 33^3 trilinear LUT pass written per pixel;
//   LUT33Export/...         the renderer's qxLUTExportKernel (row form),
//                           "x_per_pixel" against the per-pixel pass of its format;
//   GaussianBlurSigma2/20   the blur filter, "x_f16c_copy";
//   EmptyDispatch           a row kernel that does nothing over the frame: the
//                           fixed cost of one pass (reported in microseconds);
//   PoolShed/N              the texture pool giving back N free heap blocks of
//                           64 B to 4 KiB (a trim), "x_heap_free" against
//                           HeapFree/N, the heap freeing as many blocks directly.
//
// Threads: QX_METAL_THREADS, else 8 (or the machine's count). For the side-by-side
// run with ffmpeg (bench/lut3d_vs_ffmpeg.py), QX_BENCH_FRAME names a planar
// gbrpf32le frame of 3840 x 2160 and QX_BENCH_CUBE a .cube file; both replace
// the built-in frame and lattice. QX_BENCH_ITERATIONS fixes the iteration count
// (bench/callgrind_per_pixel.py counts instructions that way).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/QXLUTFile.h"
#include "metal/MPSImageFilters.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/kernels/QXLUTExportPixels.h"

#include "QXBenchSupport.h"

using namespace mtl;

namespace {

void qxBenchCopy(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxBenchCopy)

void qxBenchCopyRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxBenchCopyRows)

// Does nothing: its dispatch is the fixed cost of a pass (command buffer,
// bindings, waking the pool's threads and waiting for them).
void qxBenchNothingRows(pixels<access::write> dst, RowSpan span) {
    (void)dst;
    (void)span;
}
QX_REGISTER_FUNCTION(qxBenchNothingRows)

QX_REGISTER_FUNCTION_AS(qxBenchLUTPixels, qxLUTExportPixels)

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

std::vector<float> readFile(const char* path, std::size_t floats) {
    std::vector<float> data(floats);
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(data.data()), std::streamsize(floats * sizeof(float)))) {
        std::fprintf(stderr, "metal_bench: %s does not hold a %zu x %zu gbrpf32le frame\n", path, kWidth, kHeight);
        std::exit(2);
    }
    return data;
}

// The frame as RGBA floats: QX_BENCH_FRAME's planes (G, B, R) or a smooth pattern.
std::vector<float> framePixels() {
    std::vector<float> rgba(kWidth * kHeight * 4);
    const std::size_t plane = kWidth * kHeight;
    if (const char* path = std::getenv("QX_BENCH_FRAME")) {
        const std::vector<float> planar = readFile(path, plane * 3);
        for (std::size_t i = 0; i < plane; ++i) {
            rgba[i * 4 + 0] = planar[2 * plane + i];
            rgba[i * 4 + 1] = planar[i];
            rgba[i * 4 + 2] = planar[plane + i];
            rgba[i * 4 + 3] = 1.0f;
        }
        return rgba;
    }
    for (std::size_t y = 0; y < kHeight; ++y) {
        for (std::size_t x = 0; x < kWidth; ++x) {
            float* p = &rgba[(y * kWidth + x) * 4];
            p[0] = float(x) / kWidth;
            p[1] = float(y) / kHeight;
            p[2] = 0.5f + 0.5f * std::sin(float(x + y) * 0.01f);
            p[3] = 1.0f;
        }
    }
    return rgba;
}

// The lattice: QX_BENCH_CUBE read by the effect's .cube reader, or a smooth 33^3 map.
std::vector<float> latticeValues(std::uint32_t& n) {
    std::vector<float> values;
    if (const char* path = std::getenv("QX_BENCH_CUBE")) {
        qx::Error error;
        if (!QXLUTReadCube(path, values, n, &error)) {
            std::fprintf(stderr, "metal_bench: %s: %s\n", path, error.localizedDescription.c_str());
            std::exit(2);
        }
        return values;
    }
    n = 33;
    for (int b = 0; b < 33; ++b)
        for (int g = 0; g < 33; ++g)
            for (int r = 0; r < 33; ++r)
                values.insert(values.end(), {std::pow(r / 32.0f, 0.8f), g / 32.0f * 0.9f, std::sqrt(b / 32.0f), 1.0f});
    return values;
}

struct Frame {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Library> library = device->newDefaultLibrary();
    std::shared_ptr<Texture> source16, destination16, source32, destination32, lut;
    std::shared_ptr<SamplerState> linear;
    std::map<std::string, std::shared_ptr<ComputePipelineState>> pipelines;

    Frame() {
        qxbench::useEightThreads();
        source16 = qxbench::newFrameTexture(*device, PixelFormat::RGBA16Float);
        destination16 = qxbench::newFrameTexture(*device, PixelFormat::RGBA16Float);
        source32 = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        destination32 = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        const std::vector<float> rgba = framePixels();
        std::vector<std::uint16_t> halves(rgba.size());
        convertFloatToHalf(rgba.data(), halves.data(), rgba.size());
        source16->replaceRegion(Region::make2D(0, 0, kWidth, kHeight), 0, halves.data(), kWidth * 8);
        source32->replaceRegion(Region::make2D(0, 0, kWidth, kHeight), 0, rgba.data(), kWidth * 16);

        std::uint32_t n = 0;
        const std::vector<float> lattice = latticeValues(n);
        TextureDescriptor l;
        l.textureType = TextureType::Type3D;
        l.pixelFormat = PixelFormat::RGBA32Float;
        l.width = l.height = l.depth = n;
        l.usage = TextureUsageShaderRead;
        lut = device->newTexture(l);
        lut->replaceRegion(Region::make3D(0, 0, 0, n, n, n), 0, lattice.data(), n * 16, n * n * 16);
        SamplerDescriptor s;
        s.minFilter = s.magFilter = SamplerMinMagFilter::Linear;
        linear = device->newSamplerState(s);
    }
    // One pass of `name` as the renderer dispatches it: its own command buffer,
    // 16 x 16 groups over the frame; textures bound in the order given.
    void dispatch(const char* name, std::initializer_list<std::shared_ptr<Texture>> textures) {
        auto& state = pipelines[name];
        if (!state) state = device->newComputePipelineState(library->newFunction(name), nullptr);
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(state);
        int index = 0;
        for (const auto& t : textures) enc->setTexture(t, index++);
        enc->setSamplerState(linear, 0);
        enc->dispatchThreads(GridSize{kWidth, kHeight, 1}, GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        if (cb->status() != CommandBufferStatus::Completed) {
            std::fprintf(stderr, "metal_bench: %s failed\n", name);
            std::exit(1);
        }
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

// One row of RGBA16Float through F16C: eight halves (two pixels) to eight floats
// and back per step; rows are a multiple of two pixels.
[[gnu::target("avx2,f16c")]] void copyRowF16C(const unsigned char* from, unsigned char* to, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels * 8; i += 16) {
        const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
}

void f16cMemoryCopy(Frame& f) {
    const TextureView from = f.source16->view(), to = f.destination16->view();
    ThreadPool::shared().parallelFor(kHeight, ThreadPool::shared().rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) copyRowF16C(from.data + y * from.rowBytes, to.data + y * to.rowBytes, kWidth);
    });
}

void blur(Frame& f, float sigma) {
    auto cb = f.queue->commandBuffer();
    MPSImageGaussianBlur filter(f.device, sigma);
    filter.edgeMode = MPSImageEdgeMode::Clamp;
    filter.encode(cb, f.source16, f.destination16);
    cb->commit();
    cb->waitUntilCompleted();
}

std::map<std::string, double> g_baselines;

// Times `body` per iteration; `baseline` names the case this one is a multiple of
// (empty: the case is a baseline, stored under `name`).
template <class Body> void measure(benchmark::State& state, const std::string& name, const std::string& baseline, Body body) {
    Frame& f = frame();
    body(f);  // warm: pipelines, pooled storage and caches
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body(f);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double mean = total / double(state.iterations());
    if (baseline.empty()) g_baselines[name] = mean;
    else if (g_baselines.count(baseline)) state.counters["x_" + baseline] = mean / g_baselines[baseline];
    state.counters["threads"] = ThreadPool::shared().threadCount();
    state.counters["Mpx_per_s"] = double(kWidth * kHeight) / mean * 1e-6;
}

void registerAll() {
    using Body = std::function<void(Frame&)>;
    struct Case {
        const char* name;
        const char* baseline;
        Body body;
    };
    const std::vector<Case> cases = {
        {"F16CMemoryCopy", "", [](Frame& f) { f16cMemoryCopy(f); }},
        {"CopyRowKernel", "f16c_copy", [](Frame& f) { f.dispatch("qxBenchCopyRows", {f.source16, f.destination16}); }},
        {"CopyPerPixelKernel", "f16c_copy", [](Frame& f) { f.dispatch("qxBenchCopy", {f.source16, f.destination16}); }},
        {"LUT33PerPixel/RGBA16Float", "", [](Frame& f) { f.dispatch("qxBenchLUTPixels", {f.source16, f.lut, f.destination16}); }},
        {"LUT33Export/RGBA16Float", "per_pixel_16",
         [](Frame& f) { f.dispatch("qxLUTExportKernel", {f.source16, f.lut, f.destination16}); }},
        {"LUT33PerPixel/RGBA32Float", "", [](Frame& f) { f.dispatch("qxBenchLUTPixels", {f.source32, f.lut, f.destination32}); }},
        {"LUT33Export/RGBA32Float", "per_pixel_32",
         [](Frame& f) { f.dispatch("qxLUTExportKernel", {f.source32, f.lut, f.destination32}); }},
        {"GaussianBlurSigma2", "f16c_copy", [](Frame& f) { blur(f, 2.0f); }},
        {"GaussianBlurSigma20", "f16c_copy", [](Frame& f) { blur(f, 20.0f); }},
        {"EmptyDispatch", "", [](Frame& f) { f.dispatch("qxBenchNothingRows", {f.destination16}); }},
    };
    // Baselines are stored under the short names the ratios use.
    const std::map<std::string, std::string> baselineKey = {{"F16CMemoryCopy", "f16c_copy"},
                                                             {"LUT33PerPixel/RGBA16Float", "per_pixel_16"},
                                                             {"LUT33PerPixel/RGBA32Float", "per_pixel_32"}};
    const char* iterations = std::getenv("QX_BENCH_ITERATIONS");
    for (const Case& c : cases) {
        const std::string key = baselineKey.count(c.name) ? baselineKey.at(c.name) : c.name;
        const std::string baseline = c.baseline;
        Body body = c.body;
        auto* b = benchmark::RegisterBenchmark(c.name, [key, baseline, body](benchmark::State& state) {
            measure(state, key, baseline, body);
        });
        b->Unit(c.name == std::string("EmptyDispatch") ? benchmark::kMicrosecond : benchmark::kMillisecond)->UseRealTime();
        if (iterations) b->Iterations(std::max(1L, std::strtol(iterations, nullptr, 10)));
    }
}

// N blocks of 64 B to 4 KiB, in whole 64-byte steps, in a fixed order.
std::vector<std::size_t> smallBlockSizes(std::size_t n) {
    std::vector<std::size_t> sizes(n);
    std::uint32_t seed = 12345;
    for (std::size_t& size : sizes) {
        seed = seed * 1664525u + 1013904223u;
        size = 64 * (1 + (seed >> 8) % 64);
    }
    return sizes;
}

// Processor time of this thread, in seconds: the pool's shedding runs on the
// caller's thread, and wall time wanders on a shared machine.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Times `give` (which hands back the blocks `take` made) per iteration; the heap
// case is the baseline stored under "heap_free/N".
template <class Take, class Give>
void measureBlocks(benchmark::State& state, bool baseline, Take take, Give give) {
    const std::string key = "heap_free/" + std::to_string(state.range(0));
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        take();
        state.ResumeTiming();
        const double start = threadSeconds();
        give();
        total += threadSeconds() - start;
    }
    const double mean = total / double(state.iterations());
    if (baseline) g_baselines[key] = mean;
    else if (g_baselines.count(key)) state.counters["x_heap_free"] = mean / g_baselines[key];
    state.counters["ns_per_block"] = mean / double(state.range(0)) * 1e9;
}

// The baseline of the pool's shedding: the heap taking back as many blocks.
void heapFree(benchmark::State& state) {
    const std::vector<std::size_t> sizes = smallBlockSizes(std::size_t(state.range(0)));
    std::vector<void*> blocks(sizes.size());
    measureBlocks(
        state, true, [&] { for (std::size_t i = 0; i < sizes.size(); ++i) blocks[i] = std::aligned_alloc(64, sizes[i]); },
        [&] { for (void* block : blocks) std::free(block); });
}

// A trim with N small free blocks in the pool: each goes back, oldest first.
void poolShed(benchmark::State& state) {
    const std::vector<std::size_t> sizes = smallBlockSizes(std::size_t(state.range(0)));
    std::vector<std::unique_ptr<TextureStorage>> held(sizes.size());
    measureBlocks(
        state, false,
        [&] {
            TextureStorage::trimPool();
            for (std::size_t i = 0; i < sizes.size(); ++i) held[i] = TextureStorage::allocate(sizes[i]);
            for (auto& storage : held) storage.reset();
        },
        [] { TextureStorage::trimPool(); });
}

void registerPool() {
    for (const long n : {10000L, 100000L}) {
        benchmark::RegisterBenchmark("HeapFree", heapFree)->Arg(n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("PoolShed", poolShed)->Arg(n)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!cpu::has(cpu::F16C | cpu::AVX2)) {
        std::fprintf(stderr, "metal_bench: the F16C copy baseline needs a processor with AVX2 and F16C\n");
        return 1;
    }
    registerAll();
    registerPool();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
