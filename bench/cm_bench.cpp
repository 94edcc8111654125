// SPDX-License-Identifier: Apache-2.0
// The colour-management GPU program against OpenColorIO's own CPU processor on
// the same transform, in one run: the ACES output transform for an SDR Rec.709
// display from ACEScct (reference gamut compression on), over a 3840 x 2160
// RGBA32Float frame, at 1 thread and at 8 (the pool's count when smaller).
//   OCIOCPU/threads:N   the transform's OpenColorIO CPU processors applied in
//                       place to a copy of the frame, 16-row bands handed out
//                       by the same pool the software GPU runs on;
//   Program/threads:N   QXColorManagementGPU's compiled program over the frame,
//                       "x_ocio_cpu" against the line above.
// QX_BENCH_ITERATIONS fixes the iteration count, for callgrind_per_pixel.py.
// Generated programs are compiled into "bench-metal-programs" beside the
// executable, so the user's cache is left alone and a second run reuses them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "colormanagement/QXColorManagementGPU.h"
#include "colormanagement/QXColorTransform.h"
#include "colormanagement/QXColorTransformImpl.h"
#include "metal/MTLCommandBuffer.h"
#include "QXBenchSupport.h"
#include "metal/MTLDevice.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"

namespace {

namespace OCIO = qxcm::detail::OCIO;

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

struct Setup {
    std::shared_ptr<mtl::Device> device = mtl::CreateSystemDefaultDevice();
    std::shared_ptr<mtl::CommandQueue> queue = device->newCommandQueue();
    qxcm::Transform transform = qxcm::Transform::display(qxcm::Space::ACEScct, qxcm::Output::Rec709, true);
    std::shared_ptr<QXColorManagementGPU> program;
    std::shared_ptr<mtl::Texture> input, output;
    std::vector<float> pixels, work;

    Setup() {
        mtl::RuntimeCompiler::shared().setCacheDirectory(qxbench::executableDirectory() + "/bench-metal-programs");
        qx::Error error;
        program = QXColorManagementGPU::initWithDevice(device, transform, &error);
        if (!program) {
            std::fprintf(stderr, "cm_bench: %s\n", error.localizedDescription.c_str());
            std::exit(1);
        }
        // ACEScct code values over 0..1 (about 0.0073 to 222 in linear light), a
        // different ramp per channel so that hue and saturation vary.
        pixels.resize(kWidth * kHeight * 4);
        for (std::size_t y = 0; y < kHeight; ++y) {
            for (std::size_t x = 0; x < kWidth; ++x) {
                float* p = &pixels[(y * kWidth + x) * 4];
                p[0] = float(x) / kWidth;
                p[1] = float(y) / kHeight;
                p[2] = float((x + 2 * y) % kWidth) / kWidth;
                p[3] = 1.0f;
            }
        }
        work.resize(pixels.size());
        input = qxbench::newFrameTexture(*device, mtl::PixelFormat::RGBA32Float);
        output = qxbench::newFrameTexture(*device, mtl::PixelFormat::RGBA32Float);
        input->replaceRegion(mtl::Region::make2D(0, 0, kWidth, kHeight), 0, pixels.data(), kWidth * 16);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void runProgram(Setup& s) {
    qx::Error error;
    auto cb = s.queue->commandBuffer();
    if (!s.program->encodeInput(s.input, s.output, qxcm::Alpha::Straight, cb, std::uint64_t{1} << 31, &error)) {
        std::fprintf(stderr, "cm_bench: %s\n", error.localizedDescription.c_str());
        std::exit(1);
    }
    cb->commit();
    cb->waitUntilCompleted();
}

void runOCIO(Setup& s) {
    const auto& processors = s.transform.impl().cpuProcessors;
    auto& pool = mtl::ThreadPool::shared();
    pool.parallelFor(kHeight, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
        float* band = s.work.data() + begin * kWidth * 4;
        std::memcpy(band, s.pixels.data() + begin * kWidth * 4, (end - begin) * kWidth * 16);
        OCIO::PackedImageDesc desc(band, long(kWidth), long(end - begin), 4);
        for (const auto& cpu : processors) cpu->apply(desc);
    });
}

std::map<unsigned, double> g_ocio;

void measure(benchmark::State& state, bool program) {
    Setup& s = setup();
    auto& pool = mtl::ThreadPool::shared();
    pool.setThreadCount(unsigned(state.range(0)));
    auto body = program ? runProgram : runOCIO;
    body(s);  // warm
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body(s);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double mean = total / double(state.iterations());
    const unsigned threads = pool.threadCount();
    if (!program) g_ocio[threads] = mean;
    else if (g_ocio.count(threads)) state.counters["x_ocio_cpu"] = mean / g_ocio[threads];
    state.counters["threads"] = threads;
    state.counters["Mpx_per_s"] = double(kWidth * kHeight) / mean * 1e-6;
}

void BM_OCIOCPU(benchmark::State& state) { measure(state, false); }
void BM_Program(benchmark::State& state) { measure(state, true); }

}  // namespace

int main(int argc, char** argv) {
    // QX_BENCH_ITERATIONS fixes the iteration count (callgrind_per_pixel.py).
    const char* iterations = std::getenv("QX_BENCH_ITERATIONS");
    for (const long threads : {1L, 8L}) {
        for (const bool program : {false, true}) {
            auto* b = benchmark::RegisterBenchmark(program ? "ACESSDR4K/Program" : "ACESSDR4K/OCIOCPU",
                                                   program ? BM_Program : BM_OCIOCPU);
            b->ArgName("threads")->Arg(threads)->Unit(benchmark::kMillisecond)->UseRealTime();
            if (iterations) b->Iterations(std::max(1L, std::strtol(iterations, nullptr, 10)));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
