// SPDX-License-Identifier: Apache-2.0
// The film and channel-mixer stage on a 3840 x 2160 frame: each part alone and
// every part at once (subtractive, halation, bloom, diffused grain, vignette,
// print look and a mix below 1), through renderFilmTool from tile to tile. Every
// case reports its time as a multiple of a row-kernel copy pass over the same
// frame, measured first in the same run ("x_copy"). Threads: QX_METAL_THREADS,
// else 8.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXUniforms.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

#include "QXBenchSupport.h"

using namespace mtl;

namespace {

void qxFilmBenchCopy(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxFilmBenchCopy)

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

struct Frame {
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    std::shared_ptr<Texture> source, destination;
    std::unique_ptr<QXExportTile> sourceTile, destinationTile;
    Frame() {
        qxbench::useEightThreads();
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        entry = renderer.device(0, nullptr);
        source = qxbench::newFrameTexture(*entry->device);
        destination = qxbench::newFrameTexture(*entry->device);
        // Red runs to 1.5 so the film stages meet values above white.
        qxbench::fillFrame(*source, [](std::size_t x, std::size_t y) {
            std::array<float, 4> rgba = qxbench::rampPixel(x, y);
            rgba[0] *= 1.5f;
            return rgba;
        });
        sourceTile = std::make_unique<QXExportTile>(source, entry->device->registryID());
        destinationTile = std::make_unique<QXExportTile>(destination, entry->device->registryID());
    }
    void copy() {
        static auto state = entry->device->newComputePipelineState(entry->device->newDefaultLibrary()->newFunction("qxFilmBenchCopy"), nullptr);
        auto cb = entry->queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(state);
        enc->setTexture(source, 0);
        enc->setTexture(destination, 1);
        enc->dispatchThreads(GridSize{kWidth, kHeight, 1}, GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
    }
    void film(const char* type, const QXUniforms& u) {
        std::lock_guard<std::recursive_mutex> guard(renderer.renderLock());
        qx::Error error;
        if (!renderer.renderFilmTool(type, *sourceTile, *destinationTile, u, ns::Value(), *entry, &error)) std::abort();
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double g_copySeconds = 0;

// The first run warms pooled storage, pipelines and the print look.
void measure(benchmark::State& state, const std::function<void(Frame&)>& body, bool isCopy) {
    Frame& f = frame();
    qxbench::measureAgainstCopy(state, [&] { body(f); }, g_copySeconds, isCopy);
}

QXUniforms base() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    return u;
}

QXUniforms everything() {
    QXUniforms u = base();
    QXFilmSettings& f = u.film;
    f.mix = 0.8f;
    f.subtractiveEnabled = 1, f.gammaCyan = 1.3f, f.density = 0.3f;
    f.halationEnabled = 1, f.scatter = 8, f.boost = 1.5f, f.dyeTransmission = 30;
    f.bloomEnabled = 1, f.diffusion = 30, f.intensity = 50;
    f.grainEnabled = 1, f.grainAmount = 0.5f, f.grainSize = 3, f.grainColor = 0.3f;
    f.vignetteEnabled = 1, f.vignetteIntensity = 0.8f;
    u.filmPrint.x = 1, u.filmPrint.y = 1;
    u.filmFrameKey = 12;
    return u;
}

void film(benchmark::State& state, const char* type, void (*edit)(QXUniforms&)) {
    QXUniforms u = base();
    edit(u);
    measure(state, [&](Frame& f) { f.film(type, u); }, false);
}

void BM_CopyRowKernel(benchmark::State& state) { measure(state, [](Frame& f) { f.copy(); }, true); }
void BM_FilmEveryPart(benchmark::State& state) {
    const QXUniforms u = everything();
    measure(state, [&](Frame& f) { f.film("film", u); }, false);
}
void BM_ChannelMixer(benchmark::State& state) { film(state, "mixer", [](QXUniforms& u) { u.mixerRed.y = 0.2f; }); }
void BM_FilmSubtractive(benchmark::State& state) {
    film(state, "film", [](QXUniforms& u) { u.film.subtractiveEnabled = 1, u.film.gammaCyan = 1.3f; });
}
void BM_FilmHalation(benchmark::State& state) {
    film(state, "film", [](QXUniforms& u) { u.film.halationEnabled = 1, u.film.scatter = 8; });
}
void BM_FilmBloom(benchmark::State& state) { film(state, "film", [](QXUniforms& u) { u.film.bloomEnabled = 1; }); }
void BM_FilmGrain(benchmark::State& state) {
    film(state, "film", [](QXUniforms& u) { u.film.grainEnabled = 1, u.film.grainAmount = 0.5f; });
}
void BM_FilmGrainDiffused(benchmark::State& state) {
    film(state, "film", [](QXUniforms& u) { u.film.grainEnabled = 1, u.film.grainAmount = 0.5f, u.film.grainSize = 3; });
}
void BM_FilmVignette(benchmark::State& state) { film(state, "film", [](QXUniforms& u) { u.film.vignetteEnabled = 1; }); }
void BM_FilmPrint(benchmark::State& state) { film(state, "film", [](QXUniforms& u) { u.filmPrint.x = 1; }); }

}  // namespace

BENCHMARK(BM_CopyRowKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmEveryPart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelMixer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmSubtractive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmHalation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmBloom)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmGrain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmGrainDiffused)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmVignette)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilmPrint)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
