// SPDX-License-Identifier: Apache-2.0
// The renderer's top entry on a 3840 x 2160 RGBA16Float frame, each case reported
// as a multiple of a copy pass of the same frame in the same run ("x_copy"):
//   Copy            the copy pass (per-pixel kernel, as the base-pass bench's)
//   TileCopy        the renderer's tile copy (the render pass every stack ends with)
//   EmptyDocument   the top entry with the empty tool document and a light grade:
//                   one whole base-stage pass straight into the destination
//   TwoLayers       an HSL layer anchored after the curve and a curve layer at the
//                   tail: the stages cut into three segments, two layer passes and
//                   the final copy, each into a work tile of its own
//   LevelRotation   the empty document turned by 3 degrees: the pass into the 32-bit
//                   intermediate over the whole image, then the rotated copy
// Threads: QX_METAL_THREADS, else 8.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXToolState.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

#include "QXBenchSupport.h"

namespace {

using namespace mtl;

void qxEntryBenchCopy(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxEntryBenchCopy)

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

struct Frame {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Texture> source, destination;
    std::shared_ptr<QXExportTile> sourceTile, destinationTile;
    QXRenderer renderer;
    QXDeviceEntryRef entry;

    Frame() {
        qxbench::useEightThreads();
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        source = qxbench::newFrameTexture(*device);
        destination = qxbench::newFrameTexture(*device);
        qxbench::fillFrame(*source, qxbench::hashedPixel);
        sourceTile = qxbench::frameTile(source, *device);
        destinationTile = qxbench::frameTile(destination, *device);
        std::lock_guard<std::recursive_mutex> hold(renderer.renderLock());
        entry = renderer.device(device->registryID(), nullptr);
    }

    void copy() {
        qxbench::dispatchOnce(device, queue, "qxEntryBenchCopy", kWidth, kHeight, [&](ComputeCommandEncoder& e) {
            e.setTexture(source, 0);
            e.setTexture(destination, 1);
        });
    }
    bool tileCopy() {
        std::lock_guard<std::recursive_mutex> hold(renderer.renderLock());
        return entry && renderer.copyTile(*sourceTile, *destinationTile, *entry, nullptr);
    }
    bool render(const QXUniforms& u, const ns::Value& tools) {
        return renderer.renderSource(*sourceTile, *destinationTile, u, ns::Value(ns::Dictionary{}),
                                     ns::Value::data(ns::Bytes()), tools, ns::Value(), -1, nullptr);
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double g_copySeconds = 0;

// Skips the case when its first run fails; otherwise times it against the copy.
template <class Body> void measure(benchmark::State& state, Body body, bool isCopy) {
    Frame& f = frame();
    if (!body(f)) {
        state.SkipWithError("the render failed");
        return;
    }
    qxbench::measureAgainstCopy(state, [&] { body(f); }, g_copySeconds, isCopy);
    state.counters["threads"] = ThreadPool::shared().threadCount();
}

// A light grade in the unmanaged render: exposure and contrast.
QXUniforms graded() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.configured = -1.0f;
    u.exposure = 0.3f;
    u.contrast = 20.0f;
    return u;
}

ns::Value twoLayers() {
    ns::Value document = QXMutablePlist(QXInitialToolDocument());
    ns::Value hsl = QXInsertTool(document, "hsl", "base:curve");
    ns::Value curve = QXInsertTool(document, "curve", "base:primary");
    ns::Array layers = document["layers"].mutableArray();
    for (ns::Value& layer : layers) {
        ns::Dictionary d = layer.mutableDictionary();
        ns::Dictionary values = layer["values"].mutableDictionary();
        if (layer["id"] == hsl["id"]) values["hsl0_0"] = ns::Value(40);
        if (layer["id"] == curve["id"]) {
            values["curveY3"] = ns::Value(15);
            d.erase("after");  // at the tail
        }
        d["values"] = ns::Value(std::move(values));
        layer = ns::Value(std::move(d));
    }
    ns::Dictionary edited = document.mutableDictionary();
    edited["layers"] = ns::Value(std::move(layers));
    return ns::Value(std::move(edited));
}

ns::Value rotated() {
    ns::Dictionary d = QXInitialToolDocument().mutableDictionary();
    d["levelRotation"] = ns::Value(0.05235987755982988);  // 3 degrees
    return ns::Value(std::move(d));
}

void Copy(benchmark::State& state) {
    measure(state, [](Frame& f) { f.copy(); return true; }, true);
}
void TileCopy(benchmark::State& state) {
    measure(state, [](Frame& f) { return f.tileCopy(); }, false);
}
void EmptyDocument(benchmark::State& state) {
    const QXUniforms u = graded();
    const ns::Value tools = QXInitialToolDocument();
    measure(state, [&](Frame& f) { return f.render(u, tools); }, false);
}
void TwoLayers(benchmark::State& state) {
    const QXUniforms u = graded();
    const ns::Value tools = twoLayers();
    measure(state, [&](Frame& f) { return f.render(u, tools); }, false);
}
void LevelRotation(benchmark::State& state) {
    const QXUniforms u = graded();
    const ns::Value tools = rotated();
    measure(state, [&](Frame& f) { return f.render(u, tools); }, false);
}

}  // namespace

BENCHMARK(Copy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TileCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EmptyDocument)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TwoLayers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LevelRotation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
