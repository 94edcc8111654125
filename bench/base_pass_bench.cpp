// SPDX-License-Identifier: Apache-2.0
// The base-stage pass on a 3840 x 2160 RGBA16Float frame, each case reported as
// a multiple of a copy pass of the same frame in the same run
// ("x_copy"):
//   Copy              the copy pass (per-pixel kernel, as the metal bench's)
//   CopyRows          the same copy as a row kernel
//   DefaultPass       every section at its neutral value (bypassed stages cost
//                     nothing; what remains is un-premultiplication and the draw)
//   TablesLook        white balance, HSL and grading tables and one 33-point
//                     look LUT
//   TablesLookSpider  white balance, HSL and grading tables, one 33-point look
//                     LUT and a dragged spider mesh in the one draw
//   MaskedTablesLookSpider  the same with a feathered ellipse on the look tool
//                     (the masked fragment: the look stage mixed by its weight)
//   ToneStage         the tone sliders alone (exposure, contrast, highlights,
//                     shadows, whites, blacks), the whites statistic included
//   ArithmeticStages  every arithmetic stage active (tone, texture, clarity and
//                     dehaze with their planes built before the draw, curves,
//                     levels, balance, saturation and vibrance, black and white,
//                     skin protection), the whites statistic included
//   LocalPlanes       the local-contrast planes alone (the gain of texture and
//                     clarity with the blurs and channel ranges it reads, and the
//                     dehaze veil), as ArithmeticStages builds them before its draw
// Threads: QX_METAL_THREADS, else 8. QX_BENCH_ITERATIONS fixes the iteration
// count (bench/callgrind_per_pixel.py --bench counts instructions that way).
// QX_BENCH_HASH=1 labels each case but Copy with the SHA-256 of what it wrote
// (the destination frame; LocalPlanes its two planes), so that a change meant
// to keep every bit can show it has.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "effect/QXColorTables.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "foundation/NSHash.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXLocalContrastPlanes.h"
#include "renderer/QXRenderer.h"

#include "QXBenchSupport.h"

namespace {

using namespace mtl;

// The copy pass every ratio is taken against: a per-pixel kernel, as the metal
// bench's copy; the row-form copy is listed beside it.
void qxBaseBenchCopy(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxBaseBenchCopy)

void qxBaseBenchCopyRows(pixels<access::read> src, pixels<access::write> dst, RowSpan span) {
    rows::forEachBlock(span, [&](uint x, uint n) { dst.store(src.load(x, span.y, n), x, span.y, n); });
}
QX_REGISTER_FUNCTION(qxBaseBenchCopyRows)

constexpr std::size_t kWidth = qxbench::kFrameWidth, kHeight = qxbench::kFrameHeight;

struct Frame {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<CommandQueue> queue = device->newCommandQueue();
    std::shared_ptr<Texture> source, destination;
    std::shared_ptr<QXExportTile> sourceTile, destinationTile;
    QXRenderer renderer;
    std::string cube;
    QXDeviceEntry entry;  // the planes case's own kernels and buffers

    Frame() {
        qxbench::useEightThreads();
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        source = qxbench::newFrameTexture(*device);
        destination = qxbench::newFrameTexture(*device);
        qxbench::fillFrame(*source, qxbench::hashedPixel);
        sourceTile = qxbench::frameTile(source, *device);
        destinationTile = qxbench::frameTile(destination, *device);
        cube = qxbench::ScratchFolder::shared().file("look.cube");
        std::ofstream out(cube);
        out << "LUT_3D_SIZE 33\n";
        for (int b = 0; b < 33; ++b)
            for (int g = 0; g < 33; ++g)
                for (int r = 0; r < 33; ++r)
                    out << std::pow(r / 32.0, 1.2) << " " << g / 32.0 * 0.9 << " " << std::sqrt(b / 32.0) << "\n";
    }

    void copy(const char* name) {
        qxbench::dispatchOnce(device, queue, name, kWidth, kHeight, [&](ComputeCommandEncoder& e) {
            e.setTexture(source, 0);
            e.setTexture(destination, 1);
        });
    }
    // The planes of the source for texture, clarity and dehaze together, built
    // into one command buffer and waited for.
    bool planes() {
        qx::Error error;
        if (!entry.device) {
            entry.device = device;
            entry.library = device->newLibrary(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib", &error);
            entry.queue = queue;
        }
        qx::base::LocalContrastPlan plan;
        plan.neutral = false, plan.texture = 20, plan.clarity = 30, plan.dehaze = 15;
        auto commands = queue->commandBuffer();
        QXLocalPlanes out;
        if (!QXEncodeLocalPlanes(entry, *commands, source, plan, false, true, &out, &error)) return false;
        commands->commit();
        commands->waitUntilCompleted();
        planesBuilt = out.planes;
        return commands->status() == CommandBufferStatus::Completed;
    }
    std::shared_ptr<Buffer> planesBuilt;
    std::string planesHash() const {
        return ns::hexString(ns::sha256(planesBuilt->contents(), kWidth * kHeight * qx::base::kLocalPlanes * 4));
    }
    std::string destinationHash() const {
        std::vector<std::uint8_t> bytes(kWidth * kHeight * 8);
        destination->getBytes(bytes.data(), kWidth * 8, Region::make2D(0, 0, kWidth, kHeight), 0);
        return ns::hexString(ns::sha256(bytes.data(), bytes.size()));
    }
    bool pass(const QXUniforms& u, const ns::Value& paths, const ns::Value& spider,
              const ns::Value& masks = ns::Value(ns::Dictionary{})) {
        return renderer.renderLegacy(*sourceTile, *destinationTile, u, paths, spider, masks, nullptr);
    }
};

Frame& frame() {
    static Frame f;
    return f;
}

double g_copySeconds = 0;

// What a case writes: the baseline copy, the destination frame, or the planes.
enum class Writes { copy, frame, planes };

template <class Body> void measure(benchmark::State& state, Body body, Writes writes = Writes::frame) {
    Frame& f = frame();
    if (!body(f)) {  // warm: pooled storage and caches
        state.SkipWithError("the pass failed");
        return;
    }
    qxbench::measureAgainstCopy(state, [&] { body(f); }, g_copySeconds, writes == Writes::copy);
    state.counters["threads"] = ThreadPool::shared().threadCount();
    // Worked out after the timed runs, and only when asked for.
    if (writes != Writes::copy && std::getenv("QX_BENCH_HASH"))
        state.SetLabel("sha256 " + (writes == Writes::planes ? f.planesHash() : f.destinationHash()));
}

QXUniforms neutral() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.configured = -1.0f;  // unmanaged: no colour-management pre-pass
    return u;
}

void Copy(benchmark::State& state) {
    measure(state, [](Frame& f) { f.copy("qxBaseBenchCopy"); return true; }, Writes::copy);
}

void CopyRows(benchmark::State& state) {
    measure(state, [](Frame& f) { f.copy("qxBaseBenchCopyRows"); return true; });
}

void DefaultPass(benchmark::State& state) {
    const QXUniforms u = neutral();
    measure(state, [&](Frame& f) { return f.pass(u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{})); });
}

QXUniforms tablesAndLook() {
    QXUniforms u = neutral();
    u.colorSectionEnabled = u.temperatureEnabled = u.tintEnabled = 1.0f;
    u.temperature = 30.0f;
    u.tint = -20.0f;
    u.hslSectionEnabled = 1.0f;
    u.hslSatA = {20, 0, -30, 0};
    u.colorGradingSectionEnabled = 1.0f;
    u.colorGradingGlobal = {40, 30, 10, 0};
    u.lookSectionEnabled = 1.0f;
    u.postLUTStrength = 0.8f;
    return u;
}

void TablesLook(benchmark::State& state) {
    const QXUniforms u = tablesAndLook();
    measure(state, [&](Frame& f) {
        return f.pass(u, ns::Value(ns::Dictionary{{"look0", ns::Value(f.cube)}}), ns::Value::data(ns::Bytes{}));
    });
}

ns::Value draggedSpider() {
    qx::SpiderSelection selection;
    selection.set(2);
    return ns::Value::data(qx::meshData(qx::moveMesh(qx::defaultMesh(), selection, 0.03, -0.02)));
}

QXUniforms tablesLookSpider() {
    QXUniforms u = tablesAndLook();
    u.spiderSectionEnabled = 1.0f;
    u.spiderMix = 1.0f;
    return u;
}

void TablesLookSpider(benchmark::State& state) {
    const QXUniforms u = tablesLookSpider();
    const ns::Value spider = draggedSpider();
    measure(state, [&](Frame& f) {
        return f.pass(u, ns::Value(ns::Dictionary{{"look0", ns::Value(f.cube)}}), spider);
    });
}

void MaskedTablesLookSpider(benchmark::State& state) {
    const QXUniforms u = tablesLookSpider();
    const ns::Value spider = draggedSpider();
    ns::Dictionary mask = QXNewMask(QXMaskKindEllipse).mutableDictionary();
    QXMaskParameters p = *QXMaskParametersFromData(mask["parameters"]);
    p.width = 0.5f, p.height = 0.6f, p.feather = 0.3f;
    mask["parameters"] = QXMaskParametersData(p);
    const ns::Value masks(ns::Dictionary{{"look", ns::Value(ns::Array{ns::Value(std::move(mask))})}});
    measure(state, [&](Frame& f) {
        return f.pass(u, ns::Value(ns::Dictionary{{"look0", ns::Value(f.cube)}}), spider, masks);
    });
}

void ToneStage(benchmark::State& state) {
    QXUniforms u = neutral();
    u.baseSectionEnabled = 1;
    u.exposure = 0.5f, u.contrast = 30, u.highlights = -40, u.shadows = 30, u.whites = 20, u.blacks = -10;
    u.skinProtection.x = 0;
    measure(state, [&](Frame& f) { return f.pass(u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{})); });
}

void ArithmeticStages(benchmark::State& state) {
    QXUniforms u = neutral();
    u.baseSectionEnabled = u.colorSectionEnabled = 1;
    u.curveSectionEnabled = u.levelsSectionEnabled = u.colorBalanceSectionEnabled = u.blackWhiteSectionEnabled = 1;
    u.exposure = 0.5f, u.contrast = 30, u.highlights = -40, u.shadows = 30, u.whites = 20, u.blacks = -10;
    u.saturation = 15, u.vibrance = 30, u.texture = 20, u.clarity = 30, u.dehaze = 15;
    u.curveX = {0.25f, 0.5f, 0.75f, -1}, u.curveShadows = 5, u.curveLights = 4;
    u.levelsInputBlack = {8, 0, 0, 0}, u.levelsGamma = {1.1f, 1, 1, 1};
    u.colorBalanceMidtones = {10, -5, 8, 0};
    u.cm.blackWhiteMix = 0.3f;
    u.skinProtection = {1, 60, 28, 0};
    measure(state, [&](Frame& f) { return f.pass(u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{})); });
}

void LocalPlanes(benchmark::State& state) {
    measure(state, [](Frame& f) { return f.planes(); }, Writes::planes);
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::runCases(argc, argv, {
        {"Copy", Copy}, {"CopyRows", CopyRows}, {"DefaultPass", DefaultPass}, {"TablesLook", TablesLook},
        {"TablesLookSpider", TablesLookSpider}, {"MaskedTablesLookSpider", MaskedTablesLookSpider},
        {"ToneStage", ToneStage}, {"ArithmeticStages", ArithmeticStages}, {"LocalPlanes", LocalPlanes}});
}
