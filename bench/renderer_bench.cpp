// SPDX-License-Identifier: Apache-2.0
// The primary colour-space kernels on a 3840 x 2160 RGBA32Float frame, each
// reported against a row-kernel copy measured in the same run ("x_copy").
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXCMRender.h"

#include "QXBenchSupport.h"

using namespace mtl;

namespace {

// Moves n pixels per load and store, in the same row-kernel form as a block-wise pass, so the
// baseline carries no per-pixel call.
void qxRendererBenchCopy(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxRendererBenchCopy)

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

// Source, destination and queue are shared by the cases. The device must stay declared before the
// queue, whose initialiser uses it.
struct Bench {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Texture> source, destination;
    Bench() {
        source = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        destination = qxbench::newFrameTexture(*device, PixelFormat::RGBA32Float);
        // With a width of 3840, red runs from -0.05 to just under 1.05: negative up to column 174,
        // above 1 from column 3666. Green stays within 0.1 to 0.9 and blue within 0.05 to 0.85, so
        // only red leaves the 0 to 1 range.
        qxbench::fillFrame(*source, [](std::size_t x, std::size_t y) {  // S-Log3-like codes, some out of range
            return std::array<float, 4>{-0.05f + 1.1f * float(x) / kWidth, 0.1f + 0.8f * float(y) / kHeight,
                                        0.45f + 0.4f * std::sin(float(x + y) * 0.01f), 1.0f};
        });
    }
    // A null b0 or b1 leaves its buffer slot unbound, which is how the copy runs with textures
    // alone. A kernel that reads parameters needs them in slot 0, then slot 1.
    void dispatch(const char* name, const void* b0 = nullptr, std::size_t l0 = 0, const void* b1 = nullptr,
                  std::size_t l1 = 0) {
        qxbench::dispatchOnce(device, queue, name, kWidth, kHeight, [&](ComputeCommandEncoder& enc) {
            enc.setTexture(source, 0);
            enc.setTexture(destination, 1);
            if (b0) enc.setBytes(b0, l0, 0);
            if (b1) enc.setBytes(b1, l1, 1);
        });
    }
};

// Built by the first body that runs, then reused, so later cases don't allocate or fill the
// textures again.
Bench& bench() {
    static Bench b;
    return b;
}

// Shared by the cases as the copy time they are compared with; BM_Copy alone passes isCopy as
// true.
double g_copy = 0;

template <class Body> void measure(benchmark::State& state, Body body, bool isCopy) {
    qxbench::measureAgainstCopy(state, [&] { body(bench()); }, g_copy, isCopy);
}

QXCMSettings gradedSettings() {
    QXCMSettings cm{};
    cm.inputTransfer = 28, cm.inputGamut = 27, cm.workingTransfer = 10, cm.workingGamut = 16;
    cm.outputTransfer = 1002, cm.outputGamut = 22, cm.toneMapping = 1;
    cm.inputEnabled = cm.basisEnabled = cm.outputEnabled = 1;
    cm.exposure = 0.3f, cm.saturation = 1.2f, cm.contrast = 0.2f, cm.white = 1.05f;
    cm.toe = 0.6f, cm.shoulder = 0.4f, cm.chromaMix = 0.5f, cm.highlights = -0.2f;
    return cm;
}

void BM_Copy(benchmark::State& state) {
    measure(state, [](Bench& b) { b.dispatch("qxRendererBenchCopy"); }, true);
}
void BM_PrimaryCSTSLog3ToIntermediate(benchmark::State& state) {
    // The values pair up with gradedSettings: 27 and 28 are its input gamut and transfer, 16 and
    // 10 its working ones. Gamut therefore comes before transfer here, the reverse of the
    // assignments there.
    const CSTParams k{27, 28, 16, 10, 0};
    measure(state, [&](Bench& b) { b.dispatch("qxPrimaryCST", &k, sizeof k); }, false);
}
void BM_PrimaryCSTToneMappedDisplay(benchmark::State& state) {
    const CSTParams k{16, 10, 22, 1002, 1};
    measure(state, [&](Bench& b) { b.dispatch("qxPrimaryCST", &k, sizeof k); }, false);
}
void BM_PrimaryGradeFull(benchmark::State& state) {
    // Built once, outside the timed body, so turning the settings into a block is not part of the
    // measured time.
    const QXCMRenderBlock block = QXCMRender(gradedSettings());
    // Source and target are the same pair, the output gamut and transfer of gradedSettings.
    const CSTParams extra{22, 1002, 22, 1002, 0};
    measure(state, [&](Bench& b) { b.dispatch("qxPrimaryGrade", &block, sizeof block, &extra, sizeof extra); }, false);
}

}  // namespace

// Registered first so that the copy is timed before the cases that are reported against it. Real
// time is used because processor time of the calling thread would miss work done on pool threads.
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrimaryCSTSLog3ToIntermediate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrimaryCSTToneMappedDisplay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PrimaryGradeFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
