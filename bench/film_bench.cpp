// SPDX-License-Identifier: Apache-2.0
// The film and channel-mixer stage on a 3840 x 2160 frame: each part alone and
// every part at once (subtractive, halation, bloom, diffused grain, vignette,
// print look and a mix below 1), through renderFilmTool from tile to tile; and the
// film's three blurs alone, as the film runs them (HalationBlur: the clamped Core
// Image blur of radius 8 through the film's context; HalationBlurTight: the same
// of radius 2.5, direct taps; BloomBlur: the zero-edged one
// of radius 30; GrainBlur: the diffusion blur of grain size 3), each from the frame
// into an RGBA16Float texture; and halation with bloom as the unified path runs
// them, on display code values, alone and before a display tone mapping
// (FilmGlows...). Every case reports its time as a multiple of a
// row-kernel copy pass over the same frame, measured first in the same run
// ("x_copy"). Threads: QX_METAL_THREADS, else 8. QX_BENCH_ITERATIONS fixes the
// iteration count (bench/callgrind_per_pixel.py); QX_FRAME_WIDTH and
// QX_FRAME_HEIGHT another frame size (1920 x 1080 keeps callgrind runs short).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXUniforms.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexelRows.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "metal/MPSImageFilters.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer.h"

#include "QXBenchSupport.h"

using namespace mtl;

namespace {

void qxFilmBenchCopy(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxFilmBenchCopy)

const std::size_t kWidth = qxbench::frameDimension("QX_FRAME_WIDTH", qxbench::kFrameWidth);
const std::size_t kHeight = qxbench::frameDimension("QX_FRAME_HEIGHT", qxbench::kFrameHeight);

std::shared_ptr<Texture> newTexture(Device& device, PixelFormat format = PixelFormat::RGBA16Float) {
    TextureDescriptor d = TextureDescriptor::texture2D(format, kWidth, kHeight);
    d.usage = TextureUsageShaderRead | TextureUsageShaderWrite | TextureUsageRenderTarget;
    return device.newTexture(d);
}

struct Frame {
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    std::shared_ptr<Texture> source, destination, plane;  // plane: the halation's blurred luminance
    std::unique_ptr<QXExportTile> sourceTile, destinationTile;
    Frame() {
        qxbench::useEightThreads();
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        entry = renderer.device(0, nullptr);
        source = newTexture(*entry->device);
        destination = newTexture(*entry->device);
        plane = newTexture(*entry->device, PixelFormat::R32Float);
        // Ramps (red across, green down, blue a diagonal wave); red runs to 1.5 so
        // the film stages meet values above white.
        std::vector<float> row(kWidth * 4);
        std::vector<std::uint16_t> halves(row.size());
        for (std::size_t y = 0; y < kHeight; ++y) {
            for (std::size_t x = 0; x < kWidth; ++x) {
                const float rgba[4] = {1.5f * float(x) / float(kWidth), float(y) / float(kHeight),
                                       0.5f + 0.5f * std::sin(float(x + y) * 0.01f), 1.0f};
                std::copy(rgba, rgba + 4, &row[x * 4]);
            }
            convertFloatToHalf(row.data(), halves.data(), row.size());
            source->replaceRegion(Region::make2D(0, y, kWidth, 1), 0, halves.data(), kWidth * 8);
        }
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
    // One of the film's glow blurs of the source: the halation's of the
    // luminance with its edges repeated into a float plane, or the bloom's of
    // the colour with zero edges into the destination.
    void glowBlur(float sigma, bool bloom) {
        qx::Error error;
        const bool blurred = QXFilmGlowBlur(
            sigma, !bloom, bloom ? 3 : 1, false, kWidth, kHeight,
            [&](std::size_t y, float* const* rows) {
                if (!bloom) return QXFilmLuminanceRow(*source, y, rows[0]);
                thread_local std::vector<float> rgba;
                rgba.resize(kWidth * 4);
                readTexelRow(source->view(), y, 0, kWidth, rgba.data());
                for (std::size_t x = 0; x < kWidth; ++x)
                    for (std::size_t c = 0; c < 3; ++c) rows[c][x] = rgba[x * 4 + c];
            },
            bloom ? *destination : *plane, &error);
        if (!blurred) std::abort();
    }
    void grainBlur(float grainSize) {
        auto cb = entry->queue->commandBuffer();
        MPSImageGaussianBlur blur(entry->device, QXFilmGrainSigma(grainSize));
        blur.edgeMode = MPSImageEdgeMode::Clamp;
        blur.encode(cb, source, destination);
        cb->commit();
        cb->waitUntilCompleted();
    }
    void film(const char* type, const QXUniforms& u) {
        std::lock_guard<std::recursive_mutex> guard(renderer.renderLock());
        qx::Error error;
        if (!renderer.renderFilmTool(type, *sourceTile, *destinationTile, u, ns::Value(), *entry, &error)) std::abort();
    }
    // The film as the unified path runs it: on Rec.709 Gamma 2.4 code values, and
    // with `toneFollow` before an output transform's display tone mapping.
    void filmOnCodeValues(const QXUniforms& u, const QXFilmToneFollow& toneFollow) {
        renderer.setToolCodeValues(true);
        renderer.setToolToneFollow(toneFollow);
        film("film", u);
        renderer.setToolCodeValues(false);
        renderer.setToolToneFollow({});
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
// Halation and bloom on code values, then also before a display tone mapping
// (Rec.709, and Display P3 and Rec.2020: the floor in another gamut).
QXUniforms glows() {
    QXUniforms u = base();
    u.film.halationEnabled = 1, u.film.scatter = 8;
    u.film.bloomEnabled = 1;
    return u;
}
void BM_FilmGlowsOnCodeValues(benchmark::State& state) {
    const QXUniforms u = glows();
    measure(state, [&](Frame& f) { f.filmOnCodeValues(u, {}); }, false);
}
void BM_FilmGlowsToneMapped(benchmark::State& state) {
    const QXUniforms u = glows();
    measure(state, [&](Frame& f) { f.filmOnCodeValues(u, QXFilmToneFollowFor(22, 22)); }, false);
}
void BM_FilmGlowsToneMappedP3(benchmark::State& state) {
    const QXUniforms u = glows();
    measure(state, [&](Frame& f) { f.filmOnCodeValues(u, QXFilmToneFollowFor(22, 20)); }, false);
}
void BM_FilmGlowsToneMappedRec2020(benchmark::State& state) {
    const QXUniforms u = glows();
    measure(state, [&](Frame& f) { f.filmOnCodeValues(u, QXFilmToneFollowFor(22, 23)); }, false);
}
void BM_HalationBlur(benchmark::State& state) { measure(state, [](Frame& f) { f.glowBlur(8, false); }, false); }
void BM_HalationBlurTight(benchmark::State& state) { measure(state, [](Frame& f) { f.glowBlur(2.5f, false); }, false); }
void BM_BloomBlur(benchmark::State& state) { measure(state, [](Frame& f) { f.glowBlur(30, true); }, false); }
void BM_GrainBlur(benchmark::State& state) { measure(state, [](Frame& f) { f.grainBlur(3); }, false); }

}  // namespace

int main(int argc, char** argv) {
    return qxbench::runCases(argc, argv, {
        {"CopyRowKernel", BM_CopyRowKernel}, {"FilmEveryPart", BM_FilmEveryPart},
        {"ChannelMixer", BM_ChannelMixer},   {"FilmSubtractive", BM_FilmSubtractive},
        {"FilmHalation", BM_FilmHalation},   {"FilmBloom", BM_FilmBloom},
        {"FilmGrain", BM_FilmGrain},         {"FilmGrainDiffused", BM_FilmGrainDiffused},
        {"FilmVignette", BM_FilmVignette},   {"FilmPrint", BM_FilmPrint},
        {"HalationBlur", BM_HalationBlur},   {"HalationBlurTight", BM_HalationBlurTight},
        {"BloomBlur", BM_BloomBlur},         {"GrainBlur", BM_GrainBlur},
        {"FilmGlowsOnCodeValues", BM_FilmGlowsOnCodeValues},
        {"FilmGlowsToneMapped", BM_FilmGlowsToneMapped}, {"FilmGlowsToneMappedP3", BM_FilmGlowsToneMappedP3},
        {"FilmGlowsToneMappedRec2020", BM_FilmGlowsToneMappedRec2020}});
}
