// SPDX-License-Identifier: Apache-2.0
// Loading generated programs: what a program that is already in the cache costs
// to load (a colour-management program, built once by the first run), while
// another user keeps it loaded and when nothing does, and the first frame of a
// colour-managed state whose pipeline is not cached (the renderer's conversions
// built again from their programs), on a small frame so that the loads show.
// Processor time of the whole process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "QXBenchSupport.h"
#include "colormanagement/QXColorManagementGPU.h"
#include "colormanagement/QXColorTransform.h"
#include "effect/QXColorTables.h"
#include "effect/QXToolState.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace {

[[noreturn]] void fail(const qx::Error& error) {
    std::fprintf(stderr, "program_bench: %s\n", error.localizedDescription.c_str());
    std::exit(1);
}

void useBenchCache() {
    static const bool once = [] {
        mtl::RuntimeCompiler::shared().setCacheDirectory(qxbench::executableDirectory() + "/bench-metal-programs");
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        return true;
    }();
    (void)once;
}

// The kernel the colour-management pipeline wraps around OpenColorIO 2.1.2's
// Metal text for one 3D table (the run-time compiler tests' fixture).
const std::string& colourProgram() {
    static const std::string source = [] {
        std::ifstream in(std::string(QX_TEST_FIXTURES) + "/metal/ocio-2.1.2-msl-program.txt");
        std::stringstream ocio;
        ocio << in.rdbuf();
        if (ocio.str().empty()) fail(qx::Error(mtl::kLibraryErrorDomain, 0, "fixture program missing"));
        return "#include <metal_stdlib>\nusing namespace metal;\n" + ocio.str() +
               "\nkernel void qxCMSFrame(texture2d<float,access::read> src [[texture(0)]], texture2d<float,access::write> "
               "dst [[texture(1)]], texture3d<float> qxBound0 [[texture(2)]], sampler qxSampler0 [[sampler(0)]], "
               "constant uint &premult [[buffer(0)]], uint2 xy [[thread_position_in_grid]]) {\n"
               "float4 p=src.read(xy);p=qxOCIO(qxBound0,qxSampler0,float4(p.rgb,1));dst.write(p,xy);}\n";
    }();
    return source;
}

std::shared_ptr<mtl::Library> load() {
    static const auto device = mtl::CreateSystemDefaultDevice();
    qx::Error error;
    auto library = device->newLibrary(colourProgram(), mtl::CompileOptions{}, &error);
    if (!library) fail(error);
    return library;
}

// A cached program loaded while nothing else holds it.
void BM_WarmLoadAlone(benchmark::State& state) {
    useBenchCache();
    load();  // built once, on the first run
    for (auto _ : state) benchmark::DoNotOptimize(load());
}

// The same program loaded while another user (a pipeline on another device,
// another renderer's converter) keeps it loaded.
void BM_WarmLoadWhileLoaded(benchmark::State& state) {
    useBenchCache();
    const auto held = load();
    for (auto _ : state) benchmark::DoNotOptimize(load());
}

// Two version-2 states in turn, with the shared pipeline cache emptied before
// each frame: every frame is the first of its state.
void BM_FirstFrameAfterStateChange(benchmark::State& state) {
    useBenchCache();
    constexpr std::size_t w = 256, h = 144;
    QXRenderer renderer;
    qx::Error error;
    std::lock_guard<std::recursive_mutex> hold(renderer.renderLock());
    const QXDeviceEntryRef entry = renderer.device(0, &error);
    if (!entry) fail(error);
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA16Float, w, h);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    auto source = entry->device->newTexture(d), destination = entry->device->newTexture(d);
    std::vector<float> pixels(w * h * 4, 0.25f);
    std::vector<std::uint16_t> halves(pixels.size());
    mtl::convertFloatToHalf(pixels.data(), halves.data(), pixels.size());
    source->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, halves.data(), w * 8);
    const std::uint64_t registry = entry->device->registryID();
    QXExportTile src(source, registry), dst(destination, registry);
    src.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
    dst.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
    QXUniforms uniforms;
    QXDefaultUniforms(&uniforms);
    const ns::Value tools = QXInitialToolDocument();
    auto cm = [](int input) {
        return ns::Value(ns::Dictionary{{"version", ns::Value(2)}, {"mode", ns::Value(2)}, {"input", ns::Value(input)},
                                        {"output", ns::Value(int(qxcm::Output::Rec709))},
                                        {"gamutCompression", ns::Value(true)}});
    };
    const ns::Value states[] = {cm(int(qxcm::Space::SLog3SGamut3Cine)), cm(int(qxcm::Space::ACEScct))};
    auto render = [&](const ns::Value& s) {
        if (!renderer.renderManagedSource(src, dst, uniforms, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}),
                                          tools, s, 0, &error))
            fail(error);
    };
    for (const auto& s : states) render(s);  // programs built once, on the first run
    std::size_t turn = 0;
    for (auto _ : state) {
        QXColorManagementGPUCache::sharedCache().removeAllObjects();
        render(states[turn++ % 2]);
    }
}

}  // namespace

// QX_BENCH_ITERATIONS fixes the iteration count, so that callgrind's counts of
// two runs give the instructions of one iteration (bench/callgrind_per_pixel.py).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* iterations = std::getenv("QX_BENCH_ITERATIONS");
    using Case = std::pair<const char*, void (*)(benchmark::State&)>;
    const Case cases[] = {{"ProgramLoad/WarmAlone", BM_WarmLoadAlone},
                          {"ProgramLoad/WarmWhileLoaded", BM_WarmLoadWhileLoaded},
                          {"ProgramLoad/FirstFrameAfterStateChange", BM_FirstFrameAfterStateChange}};
    for (const auto& [name, body] : cases) {
        auto* b = benchmark::RegisterBenchmark(name, body)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
        if (iterations) b->Iterations(std::atoll(iterations));
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
