// SPDX-License-Identifier: Apache-2.0
// The base stages' maths chained as the fused base pass runs them (tone with the
// local contrast, curves, levels, balance, OKLab chroma, black-and-white, skin
// protection), every stage active, in the row form on a 3840 x 2160 RGBA16Float
// frame, against a copy pass in the same run ("x_copy"), at 8 and 2 threads.
// The original reference's view (the lift and haze factor of the local-contrast
// stages) is read from a second RGBA32Float texture, as the pass reads its planes.
// BM_ChromaRows runs the OKLab chroma stage alone (saturation and vibrance, every
// other stage neutral), the largest single stage of the chain.
// QX_BENCH_HASH=1 labels each case but the copy with the SHA-256 of the frame it
// wrote, so that a change meant to keep every bit can show it has.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/NSHash.h"

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXBaseStageMath.h"

#include "QXBenchSupport.h"

using namespace mtl;

namespace {

qx::base::BaseStagePlan g_plan;
qx::base::BaseStagePlan g_chromaPlan;

void qxBenchBaseCopyRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxBenchBaseCopyRows)

void qxBenchBaseStagesRows(pixels<access::read> src, pixels<access::write> dst, pixels<access::read> local,
                           RowSpan span) {
    const qx::base::BaseStagePlan& plan = g_plan;
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        const rows::Pixels8 l = local.load(x, span.y, n);
        const qx::base::LocalSample<rows::f32x8> sample{l.r, l.g};
        const rows::f32x8 face = rows::f32x8{} + 1.0f;
        qx::base::applyStages(plan, 0, 11, &sample, static_cast<const rows::f32x8*>(nullptr), face, false, p.r, p.g,
                              p.b);
        dst.store(p, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxBenchBaseStagesRows)

void qxBenchChromaRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    const qx::base::BaseStagePlan& plan = g_chromaPlan;
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        const rows::f32x8 face = rows::f32x8{} + 1.0f;
        qx::base::applyStages(plan, 8, 8, static_cast<const qx::base::LocalSample<rows::f32x8>*>(nullptr),
                              static_cast<const rows::f32x8*>(nullptr), face, false, p.r, p.g, p.b);
        dst.store(p, x, span.y, n);
    });
}
QX_REGISTER_FUNCTION(qxBenchChromaRows)

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

QXUniforms activeUniforms() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.baseSectionEnabled = u.colorSectionEnabled = 1;
    u.curveSectionEnabled = u.levelsSectionEnabled = u.colorBalanceSectionEnabled = u.blackWhiteSectionEnabled = 1;
    u.exposure = 0.5f, u.contrast = 30, u.highlights = -40, u.shadows = 30, u.whites = 20, u.blacks = -10;
    u.saturation = 15, u.vibrance = 30, u.texture = 20, u.clarity = 30, u.dehaze = 15;
    u.curveX = {0.25f, 0.5f, 0.75f, -1}, u.curveShadows = 5, u.curveLights = 4;
    u.redCurveX = {0.3f, -1}, u.redCurveShadows = 6;
    u.levelsInputBlack = {8, 0, 0, 0}, u.levelsGamma = {1.1f, 1, 1, 1};
    u.colorBalanceMidtones = {10, -5, 8, 0};
    u.cm.blackWhiteMix = 0.3f;
    u.skinProtection = {1, 60, 28, 0};
    return u;
}

struct Frame {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Texture> source, destination, local;
    Frame() {
        g_plan = qx::base::makeBaseStagePlan(activeUniforms(), 0.6f);
        QXUniforms chroma;
        QXDefaultUniforms(&chroma);
        chroma.colorSectionEnabled = 1;
        chroma.saturation = 15, chroma.vibrance = 30;
        g_chromaPlan = qx::base::makeBaseStagePlan(chroma, 0.5f);
        source = qxbench::newFrameTexture(*device);
        destination = qxbench::newFrameTexture(*device);
        local = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        qxbench::fillFrame(*source, qxbench::rampPixel);
        // The local-contrast view: the gain and veil of the ramps' luminance,
        // its blurs a little off it, its range a little wider and a light haze.
        qxbench::fillFrame(*local, [](std::size_t x, std::size_t y) {
            const std::array<float, 4> p = qxbench::rampPixel(x, y);
            const float luma = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
            float gain, haze;
            const float blurs[qx::base::kLocalBlurs] = {luma * 0.98f, luma * 0.98f, luma * 1.01f, luma * 1.01f};
            const float low = std::min({p[0], p[1], p[2]}), high = std::max({p[0], p[1], p[2]});
            qx::base::localGain(g_plan.local, qx::base::LocalRadii{}, luma, blurs, low, high, low * 0.9f, high * 1.1f,
                                gain);
            qx::base::localHaze(g_plan.local, 0.1f, haze);
            return std::array<float, 4>{gain, haze, 0.0f, 0.0f};
        });
    }
    std::string destinationHash() const {
        std::vector<std::uint8_t> bytes(kWidth * kHeight * 8);
        destination->getBytes(bytes.data(), kWidth * 8, Region::make2D(0, 0, kWidth, kHeight), 0);
        return ns::hexString(ns::sha256(bytes.data(), bytes.size()));
    }
    void dispatch(const char* name) {
        qxbench::dispatchOnce(device, queue, name, kWidth, kHeight, [&](ComputeCommandEncoder& e) {
            e.setTexture(source, 0);
            e.setTexture(destination, 1);
            e.setTexture(local, 2);
        });
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double g_copySeconds[2] = {0, 0};  // by thread setting: 8, 2

void measure(benchmark::State& state, const char* kernel, bool isCopy) {
    const int threads = int(state.range(0));
    ThreadPool::shared().setThreadCount(std::size_t(threads));
    Frame& f = frame();
    qxbench::measureAgainstCopy(state, [&] { f.dispatch(kernel); }, g_copySeconds[threads == 8 ? 0 : 1], isCopy);
    state.counters["threads"] = threads;
    // Worked out after the timed runs, and only when asked for.
    if (!isCopy && std::getenv("QX_BENCH_HASH")) state.SetLabel("sha256 " + f.destinationHash());
}

void BM_CopyRows(benchmark::State& state) { measure(state, "qxBenchBaseCopyRows", true); }
void BM_BaseStagesRows(benchmark::State& state) { measure(state, "qxBenchBaseStagesRows", false); }
void BM_ChromaRows(benchmark::State& state) { measure(state, "qxBenchChromaRows", false); }

}  // namespace

// Copy first at each thread count, so each ratio is taken side by side in one run.
// QX_BENCH_ITERATIONS fixes the iteration count (bench/callgrind_per_pixel.py
// counts instructions as the difference of two counts).
int main(int argc, char** argv) {
    const char* iterations = std::getenv("QX_BENCH_ITERATIONS");
    for (const long threads : {8L, 2L}) {
        for (auto* b : {benchmark::RegisterBenchmark("BM_CopyRows", BM_CopyRows),
                        benchmark::RegisterBenchmark("BM_BaseStagesRows", BM_BaseStagesRows),
                        benchmark::RegisterBenchmark("BM_ChromaRows", BM_ChromaRows)}) {
            b->Arg(threads)->Unit(benchmark::kMillisecond)->UseRealTime();
            if (iterations) b->Iterations(std::max(1L, std::strtol(iterations, nullptr, 10)));
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
