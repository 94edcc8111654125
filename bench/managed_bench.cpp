// SPDX-License-Identifier: Apache-2.0
// The colour-managed render path (version 2, mode 2: S-Log3 / S-Gamut3.Cine input,
// the ACES output transform for an SDR Rec.709 display with reference gamut
// compression) over a 3840 x 2160 RGBA16Float host frame (QX_FRAME_WIDTH and
// QX_FRAME_HEIGHT name another size, e.g. 1920 x 1080 for callgrind), at 8 threads
// (QX_METAL_THREADS names another count), in one run:
//   Copy          the path's copy pass (qxManagedCopy) alone, the unit of "x_copy";
//   OCIOCPU       OpenColorIO's own CPU processors of the path's two transforms
//                 (S-Log3 -> ACEScct, ACEScct -> display) applied in place to an
//                 RGBA32Float copy of the frame, 16-row bands handed out by the pool
//                 the software GPU runs on: the unit of "x_ocio_cpu";
//   ManagedPath   renderManagedSource, host tile to host tile, every stage included
//                 (the carrier, both conversions, the output transform
//                 stopping at the Rec.709 display's light so that no display-space
//                 profile runs, the destination profile and the final copy).
// QX_BENCH_ITERATIONS fixes the iteration count, for callgrind_per_pixel.py.
// Generated programs are compiled into "bench-metal-programs" beside the executable.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "colormanagement/QXColorTransform.h"
#include "colormanagement/QXColorTransformImpl.h"
#include "effect/QXColorTables.h"
#include "effect/QXToolState.h"
#include "QXBenchSupport.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace {

namespace OCIO = qxcm::detail::OCIO;

const std::size_t kWidth = qxbench::frameDimension("QX_FRAME_WIDTH", qxbench::kFrameWidth);
const std::size_t kHeight = qxbench::frameDimension("QX_FRAME_HEIGHT", qxbench::kFrameHeight);

[[noreturn]] void fail(const qx::Error& error) {
    std::fprintf(stderr, "managed_bench: %s\n", error.localizedDescription.c_str());
    std::exit(1);
}

struct Setup {
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    std::shared_ptr<mtl::Texture> source, destination, scratch;
    std::unique_ptr<QXExportTile> sourceTile, destinationTile;
    ns::Value state = ns::Value(ns::Dictionary{{"version", ns::Value(2)},
                                               {"mode", ns::Value(2)},
                                               {"input", ns::Value(int(qxcm::Space::SLog3SGamut3Cine))},
                                               {"output", ns::Value(int(qxcm::Output::Rec709))},
                                               {"gamutCompression", ns::Value(true)}});
    ns::Value tools = QXInitialToolDocument();
    QXUniforms uniforms;
    qxcm::Transform input = qxcm::Transform::convert(qxcm::Space::SLog3SGamut3Cine, qxcm::Space::ACEScct);
    qxcm::Transform output = qxcm::Transform::display(qxcm::Space::ACEScct, qxcm::Output::Rec709, true);
    std::vector<float> pixels, work;


    Setup() {
        mtl::RuntimeCompiler::shared().setCacheDirectory(qxbench::executableDirectory() + "/bench-metal-programs");
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        QXDefaultUniforms(&uniforms);
        qx::Error error;
        std::lock_guard<std::recursive_mutex> hold(renderer.renderLock());
        entry = renderer.device(0, &error);
        if (!entry) fail(error);
        // A 4K frame in RGBA32Float needs a colour budget above 1 GiB.
        entry->device->setRecommendedMaxWorkingSetSize(std::uint64_t(8) << 30);
        // Camera code values carried as sRGB-decoded linear light: ramps per channel.
        pixels.resize(kWidth * kHeight * 4);
        for (std::size_t y = 0; y < kHeight; ++y)
            for (std::size_t x = 0; x < kWidth; ++x) {
                float* p = &pixels[(y * kWidth + x) * 4];
                p[0] = float(x) / kWidth;
                p[1] = float(y) / kHeight;
                p[2] = float((x + 2 * y) % kWidth) / kWidth;
                p[3] = 1.0f;
            }
        work.resize(pixels.size());
        std::vector<std::uint16_t> halves(pixels.size());
        mtl::convertFloatToHalf(pixels.data(), halves.data(), pixels.size());
        auto frameTexture = [&](mtl::PixelFormat format) {
            mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, kWidth, kHeight);
            d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
            return entry->device->newTexture(d);
        };
        source = frameTexture(mtl::PixelFormat::RGBA16Float);
        destination = frameTexture(mtl::PixelFormat::RGBA16Float);
        scratch = frameTexture(mtl::PixelFormat::RGBA32Float);
        source->replaceRegion(mtl::Region::make2D(0, 0, kWidth, kHeight), 0, halves.data(), kWidth * 8);
        const std::uint64_t registry = entry->device->registryID();
        sourceTile = std::make_unique<QXExportTile>(source, registry);
        destinationTile = std::make_unique<QXExportTile>(destination, registry);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void runCopy(Setup& s) {
    qx::Error error;
    std::lock_guard<std::recursive_mutex> hold(s.renderer.renderLock());
    if (!s.renderer.managedDispatch("qxManagedCopy", {s.source, s.scratch}, nullptr, 0, nullptr, 0, *s.entry, &error))
        fail(error);
}

void runOCIO(Setup& s) {
    auto& pool = mtl::ThreadPool::shared();
    pool.parallelFor(kHeight, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
        float* band = s.work.data() + begin * kWidth * 4;
        std::memcpy(band, s.pixels.data() + begin * kWidth * 4, (end - begin) * kWidth * 16);
        OCIO::PackedImageDesc desc(band, long(kWidth), long(end - begin), 4);
        for (const auto& cpu : s.input.impl().cpuProcessors) cpu->apply(desc);
        for (const auto& cpu : s.output.impl().cpuProcessors) cpu->apply(desc);
    });
}

void runManaged(Setup& s) {
    qx::Error error;
    std::lock_guard<std::recursive_mutex> hold(s.renderer.renderLock());
    if (!s.renderer.renderManagedSource(*s.sourceTile, *s.destinationTile, s.uniforms, ns::Value(ns::Dictionary{}),
                                        ns::Value::data(ns::Bytes{}), s.tools, s.state, 0, &error))
        fail(error);
}

double g_copy = 0, g_ocio = 0;

void measure(benchmark::State& state, void (*body)(Setup&), double* unit) {
    Setup& s = setup();
    auto& pool = mtl::ThreadPool::shared();
    qxbench::useEightThreads();
    body(s);  // warm: programs, converters, scratch storage
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body(s);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double mean = total / double(state.iterations());
    if (unit) *unit = mean;
    if (g_copy > 0) state.counters["x_copy"] = mean / g_copy;
    if (g_ocio > 0) state.counters["x_ocio_cpu"] = mean / g_ocio;
    state.counters["threads"] = pool.threadCount();
    state.counters["Mpx_per_s"] = double(kWidth * kHeight) / mean * 1e-6;
}

void BM_Copy(benchmark::State& state) { measure(state, runCopy, &g_copy); }
void BM_OCIOCPU(benchmark::State& state) { measure(state, runOCIO, &g_ocio); }
void BM_Managed(benchmark::State& state) { measure(state, runManaged, nullptr); }

}  // namespace

int main(int argc, char** argv) {
    return qxbench::runCases(argc, argv, {
        {"ManagedACES4K/Copy", BM_Copy}, {"ManagedACES4K/OCIOCPU", BM_OCIOCPU}, {"ManagedACES4K/ManagedPath", BM_Managed}});
}
