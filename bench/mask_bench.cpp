// SPDX-License-Identifier: Apache-2.0
// The masked blend (qxToolBlend) on a 3840 x 2160 RGBA16Float frame, each case
// also as a multiple of the blend without masks ("x_plain", the kernel's floor:
// two loads and a store): a feathered ellipse, a colour qualifier, and a curved
// pen path of 96 points, once small (its bounding box culls most of the frame)
// and once covering the whole frame, soft and hard-edged. Threads: QX_METAL_THREADS, else 8.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "effect/QXToolState.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXRenderer.h"

#include "QXBenchSupport.h"

namespace {

// Times one blend of two full-size frames under different mask lists. A single lazily built
// fixture holds the renderer, device entry and three textures, and every case reuses it. Each
// benchmark builds its mask entries and hands them to the shared timing helper, which runs the
// fixture's blend as the timed body. The unmasked case shares its time with the others through a
// file-level variable, so it has to run before them for their ratios to mean anything.
constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

struct Frame {
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    std::shared_ptr<mtl::Texture> before, after, output;
    Frame() {
        qxbench::useEightThreads();
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        entry = renderer.device(0, nullptr);
        before = qxbench::newFrameTexture(*entry->device);
        after = qxbench::newFrameTexture(*entry->device);
        output = qxbench::newFrameTexture(*entry->device);
        qxbench::fillFrame(*before, qxbench::rampPixel);
        // The graded image: the ramps in reverse channel order, lifted and compressed.
        qxbench::fillFrame(*after, [](std::size_t x, std::size_t y) {
            const std::array<float, 4> b = qxbench::rampPixel(x, y);
            // Only colour is remapped: a channel at 0 becomes 0.1 and one at 1 becomes 0.9, while
            // alpha stays 1.
            return std::array<float, 4>{b[2] * 0.8f + 0.1f, b[1] * 0.8f + 0.1f, b[0] * 0.8f + 0.1f, 1.0f};
        });
    }
    // Runs one complete blend and blocks until it is done, so a caller's timing also covers making
    // the mask buffer and the command buffer.
    void blend(const std::vector<QXToolMaskEntry>& entries) {
        QXMaskHeader header{};
        header.count = std::uint32_t(entries.size());
        header.extentU = header.extentV = 1.0f;
        header.faces = 1;
        // With no masks the buffer still has room for one entry, while header.count stays 0;
        // encodeBlend thus gets a buffer of nonzero length in every case.
        auto buffer = entries.empty() ? entry->device->newBuffer(sizeof(QXToolMaskEntry))
                                      : entry->device->newBuffer(entries.data(), entries.size() * sizeof(QXToolMaskEntry));
        auto commands = entry->queue->commandBuffer();
        renderer.encodeBlend(before, after, output, buffer, header, *entry, *commands);
        commands->commit();
        commands->waitUntilCompleted();
    }
};

// Built on the first call and kept for the whole run, so the textures are filled once.
Frame& frame() {
    static Frame f;
    return f;
}

// Starts from a zeroed entry, so any parameter not set here is 0. The hue and neutral fields are
// filled for every kind; only the pen kind also gets a path.
QXToolMaskEntry mask(std::uint32_t kind, float size) {
    QXToolMaskEntry e{};
    QXMaskParameters& p = e.parameters;
    p.version = 1;
    p.kind = kind;
    p.centerX = p.centerY = 0.5f;
    p.width = p.height = size;
    p.angle = 0.3f;
    p.feather = 0.3f;
    p.strength = 1.0f;
    p.imageAspect = float(kWidth) / float(kHeight);
    p.flags = kind == QXMaskKindHSL ? 2u : 0u;
    p.hueCoreHalfWidth = 1.0f / 12.0f;
    p.hueSoftWidth = 1.0f / 24.0f;
    p.neutralChromaLow = 0.002f;
    p.neutralChromaHigh = 0.02f;
    p.inputWhite = p.inputGamma = p.outputWhite = 1.0f;
    if (kind == QXMaskKindPen) {
        // A rounded square: four curved edges of 24 points each.
        struct Node {
            // The field order is the byte layout handed to QXMaskPathFromNodes: six floats, 24
            // bytes a node, 96 bytes for the four.
            float x, y, inX, inY, outX, outY;
        };
        const Node nodes[4] = {{-0.5f, -0.5f, -0.5f, -0.2f, -0.2f, -0.5f},
                               {0.5f, -0.5f, 0.2f, -0.5f, 0.5f, -0.2f},
                               {0.5f, 0.5f, 0.5f, 0.2f, 0.2f, 0.5f},
                               {-0.5f, 0.5f, -0.2f, 0.5f, -0.5f, 0.2f}};
        std::uint8_t bytes[sizeof nodes];
        std::memcpy(bytes, nodes, sizeof nodes);
        // Only a pointer is passed, with no node count, so the array must keep the length the
        // reader expects.
        e.path = QXMaskPathFromNodes(bytes);
    }
    return e;
}

// Stays 0 until the unmasked case has run.
double g_plainSeconds = 0;

void measure(benchmark::State& state, const std::vector<QXToolMaskEntry>& entries, bool plain) {
    // Fetched before timing starts, which keeps the fixture's construction out of the first case's
    // measured body.
    Frame& f = frame();
    qxbench::measureAgainstCopy(state, [&] { f.blend(entries); }, g_plainSeconds, plain, "x_plain");
    state.counters["threads"] = mtl::ThreadPool::shared().threadCount();
}

void BM_BlendWithoutMasks(benchmark::State& state) { measure(state, {}, true); }
void BM_BlendEllipse(benchmark::State& state) { measure(state, {mask(QXMaskKindEllipse, 0.5f)}, false); }
void BM_BlendHueQualifier(benchmark::State& state) { measure(state, {mask(QXMaskKindHSL, 0.5f)}, false); }
void BM_BlendSmallPath(benchmark::State& state) { measure(state, {mask(QXMaskKindPen, 0.15f)}, false); }
void BM_BlendFramePath(benchmark::State& state) { measure(state, {mask(QXMaskKindPen, 1.5f)}, false); }
void BM_BlendFramePathHard(benchmark::State& state) {
    QXToolMaskEntry hard = mask(QXMaskKindPen, 1.5f);
    // Feather is the sole difference from BM_BlendFramePath, so comparing the two shows what the
    // soft edge costs.
    hard.parameters.feather = 0.0f;
    measure(state, {hard}, false);
}

}  // namespace

// Registered first because benchmarks run in registration order and the later ratios need this
// time. Real time is used since the work is spread over pool threads, which the calling thread's
// processor time would miss.
BENCHMARK(BM_BlendWithoutMasks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendEllipse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendHueQualifier)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendSmallPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendFramePath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendFramePathHard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
