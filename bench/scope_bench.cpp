// SPDX-License-Identifier: Apache-2.0
// The final-output scopes. What runs on the host's render thread after every frame:
//   Capture        a 3840 x 2160 RGBA16Float destination reduced to the 320 x 180
//                  sample (one GPU pass, the 921,600-byte copy, the sample object);
//   CanvasHistogram the output histogram of a new sample (inspector, viewer tools).
// What runs on the scope queue only while the scope page is open:
//   Measure        qxscope::measure of one sample;
//   Plots          the waveform, parade and vectorscope images of that measurement.
// Compare times within one run.
#include <benchmark/benchmark.h>

#include "effect/QXColorTables.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLDevice.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXScopeSample.h"

namespace {

std::vector<QXCompositeRGBA> gradientSample() {
    std::vector<QXCompositeRGBA> pixels(QXScopeSampleWidth * QXScopeSampleHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const float x = float(i % QXScopeSampleWidth) / 320.0f, y = float(i / QXScopeSampleWidth) / 180.0f;
        pixels[i] = {x * 1.2f - 0.1f, y, 1.0f - x * y, 0.5f + 0.5f * x};
    }
    return pixels;
}

void Capture(benchmark::State& state) {
    QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
    auto tile = fx::testing::QXDiagnosticTile::create(mtl::CreateSystemDefaultDevice(), 3840, 2160);
    QXRenderer renderer;
    std::int64_t frame = 0;
    for (auto _ : state) renderer.captureScopeTile(tile.get(), ns::Time::make(frame++, 25));
    if (!renderer.scopeLatest()) state.SkipWithError("no capture");
}

void CanvasHistogram(benchmark::State& state) {
    const std::vector<QXCompositeRGBA> pixels = gradientSample();
    const ns::Value data = ns::Value::data(pixels.data(), pixels.size() * sizeof(QXCompositeRGBA));
    for (auto _ : state) {
        const QXScopeSample sample(data, ns::Dictionary{}, ns::Time::zero(), 0, nullptr);
        benchmark::DoNotOptimize(sample.canvasHistogram());
    }
}

void Measure(benchmark::State& state) {
    const std::vector<QXCompositeRGBA> pixels = gradientSample();
    for (auto _ : state) benchmark::DoNotOptimize(qxscope::measure(pixels, QXScopeSampleWidth, QXScopeSampleHeight));
}

void Plots(benchmark::State& state) {
    const qxscope::Measurement m = qxscope::measure(gradientSample(), QXScopeSampleWidth, QXScopeSampleHeight);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qxscope::waveformImage(m.waveform));
        benchmark::DoNotOptimize(qxscope::paradeImage(m.parade));
        benchmark::DoNotOptimize(qxscope::vectorImage(m.vectorscope));
    }
}

}  // namespace

BENCHMARK(Capture)->Unit(benchmark::kMillisecond);
BENCHMARK(CanvasHistogram)->Unit(benchmark::kMillisecond);
BENCHMARK(Measure)->Unit(benchmark::kMillisecond);
BENCHMARK(Plots)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
