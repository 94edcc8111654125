// SPDX-License-Identifier: Apache-2.0
// Per-frame cost of region tracking's work on the software GPU and the CPU, each
// as a multiple of one 3840 x 2160 copy pass in the same run ("x_copy"):
//   Copy                the 4K copy pass (per-pixel kernel) every ratio is taken against
//   Capture1080p        the grey capture of a 1920 x 1080 half-float tile (gamma
//                       encode, 8-bit conversion, grey bytes)
//   Capture4K           the same at 3840 x 2160
//   Capture4KPreview    the 4K capture with the 640 x 360 tracking preview
//   Capture6K           a 5760 x 3240 tile, scaled down to 3840 x 2160 by the
//                       widened Lanczos on the way
//   CaptureTrack1080p   capture plus one tracker step (features, forward and
//                       backward flow, affine fit) on a texture moving 2 px right
//                       and 1 px down per frame
//   CaptureTrack4K      the same at 3840 x 2160
// Threads: 8 (the bench support's default).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "QXBenchSupport.h"
#include "effect/QXColorTables.h"
#include "fxplug/FxImageTile.h"
#include "metal/MTLLibrary.h"
#include "renderer/QXExportTile.h"
#include "tracking/QXOpenCVTracker.h"
#include "tracking/QXToolCapture.h"

namespace {

using namespace mtl;

void qxCaptureBenchCopy(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxCaptureBenchCopy)

// A grey texture of 4 x 4-pixel hashed cells shifted by (2k, k) pixels.
std::shared_ptr<Texture> movingTexture(Device& device, std::size_t w, std::size_t h, int k) {
    auto t = device.newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, w, h));
    std::vector<std::uint16_t> row(w * 4);
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint32_t cx = std::uint32_t((long(x) - 2 * k) / 4 + 100000), cy = std::uint32_t((long(y) - k) / 4 + 100000);
            std::uint32_t z = cx * 73856093u ^ cy * 19349663u;
            z ^= z >> 13;
            const float v = 0.05f + 0.6f * float(((z * 40801u) >> 8) & 255u) / 255.0f;
            const std::uint16_t half = halfFromFloat(v);
            row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = half;
            row[x * 4 + 3] = halfFromFloat(1.0f);
        }
        t->replaceRegion(Region::make2D(0, y, w, 1), 0, row.data(), w * 8);
    }
    return t;
}

std::shared_ptr<QXExportTile> tileOf(const std::shared_ptr<Texture>& texture, const Device& device) {
    auto tile = std::make_shared<QXExportTile>(texture, device.registryID());
    tile->setBounds(fx::Rect{0, 0, std::int32_t(texture->width()), std::int32_t(texture->height())},
                    fx::kImageOriginTopLeft);
    return tile;
}

struct Bench {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Texture> source, destination;
    qx::QXToolCapture capture{[] { return std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib"; }};

    Bench() {
        qxbench::useEightThreads();
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        source = qxbench::newFrameTexture(*device);
        destination = qxbench::newFrameTexture(*device);
        qxbench::fillFrame(*source, qxbench::hashedPixel);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

double g_copySeconds = 0;

void Copy(benchmark::State& state) {
    Bench& b = bench();
    qxbench::measureAgainstCopy(state, [&] {
        qxbench::dispatchOnce(b.device, b.queue, "qxCaptureBenchCopy", qxbench::kFrameWidth, qxbench::kFrameHeight,
                              [&](ComputeCommandEncoder& e) {
                                  e.setTexture(b.source, 0);
                                  e.setTexture(b.destination, 1);
                              });
    }, g_copySeconds, true);
}

void capture(benchmark::State& state, std::size_t w, std::size_t h, bool preview) {
    Bench& b = bench();
    const auto tile = tileOf(movingTexture(*b.device, w, h, 0), *b.device);
    ns::Value out;
    if (!b.capture.grayFrame(*tile, preview ? &out : nullptr, nullptr).valid()) {
        state.SkipWithError("the capture failed");
        return;
    }
    qxbench::measureAgainstCopy(state, [&] { b.capture.grayFrame(*tile, preview ? &out : nullptr, nullptr); },
                                g_copySeconds, false);
}

void Capture1080p(benchmark::State& state) { capture(state, 1920, 1080, false); }
void Capture4K(benchmark::State& state) { capture(state, 3840, 2160, false); }
void Capture4KPreview(benchmark::State& state) { capture(state, 3840, 2160, true); }
void Capture6K(benchmark::State& state) { capture(state, 5760, 3240, false); }

// Capture and one tracker step per iteration, over frames alternating between two
// positions of the texture; the tracker is seeded again whenever a step fails.
void captureTrack(benchmark::State& state, std::size_t w, std::size_t h) {
    Bench& b = bench();
    const std::shared_ptr<QXExportTile> tiles[2] = {tileOf(movingTexture(*b.device, w, h, 0), *b.device),
                                                    tileOf(movingTexture(*b.device, w, h, 1), *b.device)};
    qx::OpenCVTracker tracker;
    const qx::TrackerROI roi{0.5f, 0.5f, 0.3f, 0.3f, 0.0f};
    if (!tracker.reset(b.capture.grayFrame(*tiles[0], nullptr, nullptr), roi)) {
        state.SkipWithError("the tracker could not be seeded");
        return;
    }
    int k = 1, resets = 0;
    qxbench::measureAgainstCopy(state, [&] {
        const qx::GrayFrame frame = b.capture.grayFrame(*tiles[k & 1], nullptr, nullptr);
        if (!tracker.track(frame).valid) {
            tracker.reset(frame, roi);
            ++resets;
        }
        ++k;
    }, g_copySeconds, false);
    state.counters["resets"] = resets;
}

void CaptureTrack1080p(benchmark::State& state) { captureTrack(state, 1920, 1080); }
void CaptureTrack4K(benchmark::State& state) { captureTrack(state, 3840, 2160); }

}  // namespace

BENCHMARK(Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Capture1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Capture4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Capture4KPreview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Capture6K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CaptureTrack1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CaptureTrack4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
