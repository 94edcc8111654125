// SPDX-License-Identifier: Apache-2.0
// LUT export, each case reported as a multiple of one base-stage pass over the
// same 65-point lattice (4225 x 65 RGBA32Float pixels) in the same run
// ("x_base_pass"):
//   BasePass65   one whole base-stage pass of the grade over the lattice
//   Export65     the colour-managed export: lattice fill, the render through the
//                top entry, read-back, 274,625 rows of text and the atomic write
//   Export33     the export without colour management (33 points, RGBA16Float)
// The grade: white balance, HSL and grading tables and basic sliders.
// Threads: QX_METAL_THREADS, else 8.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "QXBenchSupport.h"
#include "effect/QXColorTables.h"
#include "effect/QXManagedColorState.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXLUTExport.h"
#include "renderer/QXRenderer.h"

namespace {

using namespace mtl;

QXUniforms grade() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.cm.configured = -1.0f;
    u.skinProtection.x = 0.0f;
    u.baseSectionEnabled = u.exposureEnabled = u.contrastEnabled = 1.0f;
    u.exposure = 0.3f;
    u.contrast = 15.0f;
    u.colorSectionEnabled = u.temperatureEnabled = u.tintEnabled = 1.0f;
    u.temperature = 30.0f;
    u.tint = -20.0f;
    u.hslSectionEnabled = 1.0f;
    u.hslSatA = {20, 0, -30, 0};
    u.colorGradingSectionEnabled = 1.0f;
    u.colorGradingGlobal = {40, 30, 10, 0};
    return u;
}

struct Bench {
    std::shared_ptr<Device> device = CreateSystemDefaultDevice();
    std::shared_ptr<QXExportTile> source, destination;
    QXRenderer renderer;
    std::string folder;

    Bench() {
        if (!std::getenv("QX_METAL_THREADS")) ThreadPool::shared().setThreadCount(8);
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        const std::size_t n = QXExportManagedLatticeSize;
        TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::RGBA32Float, n * n, n);
        d.usage = TextureUsageShaderRead | TextureUsageShaderWrite | TextureUsageRenderTarget;
        auto input = device->newTexture(d), output = device->newTexture(d);
        const std::vector<float> lattice = QXExportLattice(int(n));
        input->replaceRegion(Region::make2D(0, 0, n * n, n), 0, lattice.data(), n * n * 16);
        source = std::make_shared<QXExportTile>(input, device->registryID());
        destination = std::make_shared<QXExportTile>(output, device->registryID());
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-export-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) folder = pattern;
    }
    ~Bench() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    bool basePass() {
        return renderer.renderLegacy(*source, *destination, grade(), ns::Value(ns::Dictionary{}),
                                     ns::Value::data(ns::Bytes{}), ns::Value(ns::Array{}), nullptr);
    }
    bool exportLUT(bool managed) {
        return renderer.exportLUT(folder + "/bench.cube", grade(), ns::Value(ns::Dictionary{}),
                                  ns::Value::data(ns::Bytes{}), ns::Value(),
                                  managed ? QXManagedColorDefaults() : ns::Value(), nullptr);
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

double g_basePassSeconds = 0;

template <class Body> void measure(benchmark::State& state, Body body, bool isBase) {
    Bench& b = bench();
    bool ok = !b.folder.empty();
    qxbench::measureAgainstCopy(state, [&] { ok = body(b) && ok; }, g_basePassSeconds, isBase, "x_base_pass");
    if (!ok) state.SkipWithError("the run failed");
    state.counters["threads"] = ThreadPool::shared().threadCount();
}

void BasePass65(benchmark::State& state) {
    measure(state, [](Bench& b) { return b.basePass(); }, true);
}
void Export65(benchmark::State& state) {
    measure(state, [](Bench& b) { return b.exportLUT(true); }, false);
}
void Export33(benchmark::State& state) {
    measure(state, [](Bench& b) { return b.exportLUT(false); }, false);
}

}  // namespace

BENCHMARK(BasePass65)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Export65)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Export33)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
