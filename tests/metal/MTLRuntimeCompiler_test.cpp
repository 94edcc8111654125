// SPDX-License-Identifier: Apache-2.0
// Programs compiled at run time: bit-identical to a built-in twin, compile errors
// as library errors with diagnostics, the private cache, and a program in the
// form the colour-management generator emits.
#include "metal/MTLRuntimeCompiler.h"

#include <gtest/gtest.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "MTLTestSupport.h"
#include "foundation/NSHash.h"
#include "metal/MTLCPUFeatureLimit.h"
#include "metal/MTLCPUFeatures.h"
#include "metal/MTLFaults.h"
#include "metal/MTLFastMath.h"
#include "QXTestSupport.h"

namespace mtl_runtime_compiler_test {

using namespace mtl;

namespace {

// The built-in twin of the generated kernel below: the same text, but for pow,
// which a program takes from the fast-math header and a built-in kernel names.
void qxTestTwin(texture2d<float, access::read> src, texture2d<float, access::write> dst, const float& gain, uint2 gid) {
    const float4 p = src.read(gid);
    const float3 x = max(p.rgb * gain, float3(0.0f));
    float3 c(fast::single::pow(x.x, 1.0f / 2.4f), fast::single::pow(x.y, 1.0f / 2.4f), fast::single::pow(x.z, 1.0f / 2.4f));
    c = mix(c, float3(dot(c, float3(0.2126f, 0.7152f, 0.0722f))), 0.25f);
    dst.write(float4(c + sin(float(gid.x) * 0.1f) * 0.01f, p.a), gid);
}
QX_REGISTER_FUNCTION(qxTestTwin)

const char* kTwinSource = R"(#include <metal_stdlib>
using namespace metal;

kernel void qxTestTwinGenerated(texture2d<float, access::read> src [[texture(0)]],
                                texture2d<float, access::write> dst [[texture(1)]],
                                constant float &gain [[buffer(0)]],
                                uint2 gid [[thread_position_in_grid]]) {
    const float4 p = src.read(gid);
    float3 c = pow(max(p.rgb * gain, float3(0.0f)), float3(1.0f / 2.4f));
    c = mix(c, float3(dot(c, float3(0.2126f, 0.7152f, 0.0722f))), 0.25f);
    dst.write(float4(c + sin(float(gid.x) * 0.1f) * 0.01f, p.a), gid);
}
)";

class MTLRuntimeCompiler : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(programs.path().empty());
        directory = programs.file("nested");
        RuntimeCompiler::shared().setCacheDirectory(directory);
        device = CreateSystemDefaultDevice();
    }
    std::shared_ptr<Texture> runKernel(const std::shared_ptr<ComputePipelineState>& state, const std::shared_ptr<Texture>& src,
                                       const void* bytes, std::size_t length) {
        auto dst = qxtest::makeTexture(src->pixelFormat(), src->width(), src->height());
        auto cb = device->newCommandQueue()->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(state);
        enc->setTexture(src, 0);
        enc->setTexture(dst, 1);
        if (bytes) enc->setBytes(bytes, length, 0);
        enc->dispatchThreads(GridSize{src->width(), src->height(), 1}, GridSize{16, 16, 1});
        enc->endEncoding();
        cb->commit();
        EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
        return dst;
    }
    qxtest::TemporaryFolder programs{"qx-metal-programs"};
    std::string directory;
    std::shared_ptr<Device> device;
};

TEST_F(MTLRuntimeCompiler, GeneratedKernelMatchesItsBuiltInTwinAndIsCached) {
    qx::Error error;
    const std::uint64_t before = RuntimeCompiler::shared().compilations();
    auto library = device->newLibrary(kTwinSource, CompileOptions{}, &error);
    ASSERT_NE(library, nullptr) << error.localizedDescription;
    EXPECT_EQ(library->functionNames(), std::vector<std::string>{"qxTestTwinGenerated"});
    auto generated = device->newComputePipelineState(library->newFunction("qxTestTwinGenerated"), &error);
    ASSERT_NE(generated, nullptr);
    auto builtIn = qxtest::pipeline("qxTestTwin");

    auto src = qxtest::makeTexture(PixelFormat::RGBA16Float, 53, 29);
    std::vector<float> data(53 * 29 * 4);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::fmod(float(i) * 0.618f, 1.7f) - 0.2f;
    qxtest::upload(*src, data);
    const float gain = 1.3f;
    const auto a = qxtest::downloadHalves(*runKernel(generated, src, &gain, sizeof gain));
    const auto b = qxtest::downloadHalves(*runKernel(builtIn, src, &gain, sizeof gain));
    EXPECT_EQ(a, b);

    // The same text again comes from the cache, compiled once.
    auto again = device->newLibrary(kTwinSource, CompileOptions{}, &error);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(RuntimeCompiler::shared().compilations(), before + 1);
    struct stat st;
    ASSERT_EQ(stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The text of a program whose one kernel, `name`, does nothing.
std::string emptyProgram(const std::string& name) {
    return "#include <metal_stdlib>\nusing namespace metal;\nkernel void " + name +
           "(uint2 gid [[thread_position_in_grid]]) {}\n";
}

// Programs loaded one after another while the first stays loaded are each their
// own: the loader must not take the second file for the first (both are opened
// through a descriptor whose number the first one's release would free).
TEST_F(MTLRuntimeCompiler, ProgramsLoadedInTurnKeepTheirOwnFunctions) {
    const std::string first = emptyProgram("qxFirstProgram"), second = emptyProgram("qxSecondProgram");
    qx::Error error;
    for (int round = 0; round < 2; ++round) {  // compiled, then from the cache
        auto a = device->newLibrary(first, CompileOptions{}, &error);
        ASSERT_NE(a, nullptr) << error.localizedDescription;
        auto b = device->newLibrary(second, CompileOptions{}, &error);
        ASSERT_NE(b, nullptr) << error.localizedDescription;
        EXPECT_EQ(a->functionNames(), std::vector<std::string>{"qxFirstProgram"}) << round;
        EXPECT_EQ(b->functionNames(), std::vector<std::string>{"qxSecondProgram"}) << round;
    }
}

// The descriptors of this process open on a compiled program in `folder`.
std::set<int> programDescriptors(const std::string& folder) {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == folder && target.extension() == ".so")
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// A program loaded twice stays loaded while either load lives, but the loader
// knows it by the descriptor name of its first load only. Once that load is
// released, its descriptor number comes free while the program is still loaded;
// a later program opened on that number must still be itself, not the program
// that name once stood for. The compiler opens its folder (two descriptors in
// turn along the path) before the program, so the later program is loaded with
// every number below the freed one taken, and with one of them left free.
TEST_F(MTLRuntimeCompiler, AProgramLoadedTwiceDoesNotStandInForALaterOne) {
    const std::string first = emptyProgram("qxTwiceLoadedProgram"), second = emptyProgram("qxLaterProgram");
    qx::Error error;
    ASSERT_NE(device->newLibrary(second, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    for (const int leftFree : {0, 1}) {
        const std::set<int> before = programDescriptors(directory);
        auto once = device->newLibrary(first, CompileOptions{}, &error);
        ASSERT_NE(once, nullptr) << error.localizedDescription;
        std::set<int> opened = programDescriptors(directory);
        for (const int fd : before) opened.erase(fd);
        ASSERT_EQ(opened.size(), 1u);
        const int freed = *opened.begin();
        auto twice = device->newLibrary(first, CompileOptions{}, &error);
        ASSERT_NE(twice, nullptr) << error.localizedDescription;
        once.reset();
        std::vector<int> taken;
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < freed;
             fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
            taken.push_back(fd);
        if (leftFree && !taken.empty()) {
            close(taken.back());
            taken.pop_back();
        }
        close(freed);  // the last open took it
        auto later = device->newLibrary(second, CompileOptions{}, &error);
        for (const int fd : taken) close(fd);
        ASSERT_NE(later, nullptr) << error.localizedDescription;
        EXPECT_EQ(later->functionNames(), std::vector<std::string>{"qxLaterProgram"}) << leftFree << " left free";
        EXPECT_EQ(twice->functionNames(), std::vector<std::string>{"qxTwiceLoadedProgram"}) << leftFree << " left free";
    }
}

// A program's exponentials and logarithms are the fast-math header's
// single-precision family, bit for bit, in scalar and in float3 / float4 form;
// it is built for the processor.
TEST_F(MTLRuntimeCompiler, ProgramMathsIsTheFastMathHeader) {
    const char* source = R"(#include <metal_stdlib>
using namespace metal;
kernel void qxTestScalarMaths(texture2d<float, access::read> src [[texture(0)]],
                              texture2d<float, access::write> dst [[texture(1)]], uint2 gid [[thread_position_in_grid]]) {
    const float4 p = src.read(gid);
    dst.write(float4(pow(p.x, p.y), log2(p.z) + log(p.w), exp2(p.x) + exp(p.y), log10(p.z) + exp10(p.w)), gid);
}
kernel void qxTestVectorMaths(texture2d<float, access::read> src [[texture(0)]],
                              texture2d<float, access::write> dst [[texture(1)]], uint2 gid [[thread_position_in_grid]]) {
    const float4 p = src.read(gid);
    const float3 q = powr(p.rgb, p.gbr) + log2(p.rgb) + exp10(p.brg);
    dst.write(float4(q, pow(p, float4(2.2f)).w) + exp(p.wzyx) + log(p) + log10(p) + exp2(p), gid);
}
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
kernel void qxTestBuiltForAVX2(uint2 gid [[thread_position_in_grid]]) {}
#endif
)";
    qx::Error error;
    auto library = device->newLibrary(source, CompileOptions{}, &error);
    ASSERT_NE(library, nullptr) << error.localizedDescription;
    auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, 37, 3);
    std::vector<float> data(37 * 3 * 4);
    const float special[] = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN, 1e-42f, 65504.0f, -2.5f};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = i % 6 == 5 ? special[i / 6 % 10] : std::fmod(float(i) * 0.377f, 3.1f) - 0.3f;
    qxtest::upload(*src, data);
    auto run = [&](const char* name) {
        auto state = device->newComputePipelineState(library->newFunction(name), &error);
        EXPECT_NE(state, nullptr) << name;
        return qxtest::download(*runKernel(state, src, nullptr, 0));
    };
    // Built for the processor's AVX2, FMA and F16C when it has them.
    EXPECT_EQ(library->newFunction("qxTestBuiltForAVX2") != nullptr, cpu::has(cpu::AVX2 | cpu::FMA | cpu::F16C));
    auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b)); };
    const std::vector<float> scalar = run("qxTestScalarMaths"), vector = run("qxTestVectorMaths");
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const float x = data[i], y = data[i + 1], z = data[i + 2], w = data[i + 3];
        const float s[4] = {fast::single::pow(x, y), fast::single::log2(z) + fast::single::log(w), fast::single::exp2(x) + fast::single::exp(y), fast::single::log10(z) + fast::single::exp10(w)};
        const float q[3] = {fast::single::pow(x, y) + fast::single::log2(x) + fast::single::exp10(z), fast::single::pow(y, z) + fast::single::log2(y) + fast::single::exp10(x), fast::single::pow(z, x) + fast::single::log2(z) + fast::single::exp10(y)};
        const float in[4] = {x, y, z, w};
        for (int k = 0; k < 4; ++k) {
            const float v = (k < 3 ? q[k] : fast::single::pow(w, 2.2f)) + fast::single::exp(in[3 - k]) + fast::single::log(in[k]) + fast::single::log10(in[k]) + fast::single::exp2(in[k]);
            EXPECT_TRUE(same(scalar[i + k], s[k])) << "scalar, pixel " << i / 4 << " lane " << k;
            EXPECT_TRUE(same(vector[i + k], v)) << "vector, pixel " << i / 4 << " lane " << k;
        }
    }
}

// The eight-pixel min and max of a program (built for the processor, where they
// take its minimum and maximum instructions) give the one-pixel functions' bits
// for every pair of the rule-testing values, NaN on either side and zeros of
// either sign included, with the first operand read from the image or written
// in the program as a number, which the compiler folds.
TEST_F(MTLRuntimeCompiler, ProgramWideMinAndMaxGiveTheOnePixelBits) {
    const char* source = R"(#include <metal_stdlib>
using namespace metal;
kernel void qxTestWideMinMax(texture2d<float, access::read> src [[texture(0)]],
                             texture2d<float, access::write> dst [[texture(1)]], uint2 gid [[thread_position_in_grid]]) {
    const float4 p = src.read(gid);
    const wide::f1 x(p.x), y(p.y);
    dst.write(float4(wide::min(x, y).v[0], wide::max(x, y).v[0], wide::min(wide::f1(0.25f), y).v[0],
                     wide::max(wide::f1(-0.0f), y).v[0]), gid);
}
)";
    qx::Error error;
    auto library = device->newLibrary(source, CompileOptions{}, &error);
    ASSERT_NE(library, nullptr) << error.localizedDescription;
    const float values[] = {NAN, -INFINITY, -2.5f, -1.0f, -0.0f, 0.0f, 1e-42f, 0.25f, 1.0f, 65504.0f, INFINITY};
    constexpr int kCount = int(sizeof values / sizeof values[0]);
    auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, kCount, kCount);
    std::vector<float> data;
    for (float x : values)
        for (float y : values) data.insert(data.end(), {x, y, 0.0f, 1.0f});
    qxtest::upload(*src, data);
    auto state = device->newComputePipelineState(library->newFunction("qxTestWideMinMax"), &error);
    ASSERT_NE(state, nullptr) << error.localizedDescription;
    const std::vector<float> out = qxtest::download(*runKernel(state, src, nullptr, 0));
    auto bits = [](float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const float x = data[i], y = data[i + 1];
        const float expected[4] = {mtl::min(x, y), mtl::max(x, y), mtl::min(0.25f, y), mtl::max(-0.0f, y)};
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(bits(out[i + k]), bits(expected[k])) << "case " << k << " of (" << x << ", " << y << ")";
    }
}

TEST_F(MTLRuntimeCompiler, CompileErrorIsALibraryErrorWithDiagnostics) {
    const std::string broken = std::string(kTwinSource) + "\nkernel void qxBroken(uint2 gid [[thread_position_in_grid]]) {\n"
                                                          "    float4 p = undeclaredValue;\n}\n";
    qx::Error error;
    EXPECT_EQ(device->newLibrary(broken, CompileOptions{}, &error), nullptr);
    EXPECT_TRUE(error.is(kLibraryErrorDomain, LibraryErrorCompileFailure));
    EXPECT_NE(error.localizedDescription.find("program_source:15"), std::string::npos) << error.localizedDescription;
    EXPECT_NE(error.localizedDescription.find("undeclaredValue"), std::string::npos);
    EXPECT_EQ(error.localizedDescription.find(directory), std::string::npos);  // the temp path is not shown

    CompileOptions fast;
    fast.fastMathEnabled = true;
    EXPECT_EQ(device->newLibrary(kTwinSource, fast, &error), nullptr);
    EXPECT_TRUE(error.is(kLibraryErrorDomain, LibraryErrorUnsupported));
}

// A sampler written in a program gets one filter for minification and
// magnification; asking for two different ones does not compile.
TEST_F(MTLRuntimeCompiler, ProgramSamplerWithTwoDifferentFiltersDoesNotCompile) {
    auto program = [](const char* options) {
        return std::string("#include <metal_stdlib>\nusing namespace metal;\n"
                           "kernel void qxSamplerOptions(texture2d<float> t [[texture(0)]], device float* out [[buffer(0)]],"
                           " uint gid [[thread_position_in_grid]]) {\n"
                           "    constexpr sampler s(") + options + ");\n"
                           "    out[gid] = t.sample(s, float2(0.5f, 0.5f)).r;\n}\n";
    };
    qx::Error error;
    for (const char* options : {"mag_filter::linear, min_filter::nearest", "filter::linear, min_filter::nearest"}) {
        EXPECT_EQ(device->newLibrary(program(options), CompileOptions{}, &error), nullptr) << options;
        EXPECT_TRUE(error.is(kLibraryErrorDomain, LibraryErrorCompileFailure)) << options;
        EXPECT_NE(error.localizedDescription.find("samplerMinificationFilterDiffersFromMagnificationFilter"), std::string::npos)
            << options << ": " << error.localizedDescription;
    }
    for (const char* options : {"mag_filter::linear, min_filter::linear, address::clamp_to_edge"})
        EXPECT_NE(device->newLibrary(program(options), CompileOptions{}, &error), nullptr) << options << ": " << error.localizedDescription;
}

TEST_F(MTLRuntimeCompiler, FindsExportedFunctionNames) {
    const std::string text =
        "kernel void a1(uint2 g) {}\nvertex RasterizerData v_main(uint vid) { return {}; }\n"
        "fragment float4 frag(RasterizerData in) { return in.position; }\nvoid helperkernel(void);\n"
        "// kernel void in a comment still counts as a name only if it is a declaration\n";
    EXPECT_EQ(RuntimeCompiler::exportedFunctionNames(text), (std::vector<std::string>{"a1", "v_main", "frag"}));
}

// The program text as the colour-management generator builds it around
// OpenColorIO 2.1.2's Metal shader text (a fixture made by that version).
TEST_F(MTLRuntimeCompiler, CompilesAColourManagementProgram) {
    std::ifstream in(std::string(QX_TEST_FIXTURES) + "/metal/ocio-2.1.2-msl-program.txt");
    std::stringstream ocio;
    ocio << in.rdbuf();
    ASSERT_FALSE(ocio.str().empty());
    const std::string source =
        "#include <metal_stdlib>\nusing namespace metal;\n" + ocio.str() +
        "\nkernel void qxCMSFrame(texture2d<float,access::read> src [[texture(0)]], texture2d<float,access::write> dst "
        "[[texture(1)]], texture3d<float> qxBound0 [[texture(2)]], sampler qxSampler0 [[sampler(0)]], "
        "constant uint &premult [[buffer(0)]], uint2 xy [[thread_position_in_grid]]) {\n"
        "if(any(xy >= uint2(src.get_width(),src.get_height()))) return;\nfloat4 p=src.read(xy);\n"
        "p=select(float4(0),p,isfinite(p));float a=p.a;\nif(premult) { p.rgb/=max(a,1e-5f);p=select(float4(0),p,isfinite(p)); }\n"
        "p=qxOCIO(qxBound0,qxSampler0,float4(p.rgb,1));p=select(float4(0),p,isfinite(p));p.a=a;\n"
        "if(premult){p.rgb*=a;p=select(float4(0),p,isfinite(p));}\ndst.write(p,xy);}\n";
    qx::Error error;
    auto library = device->newLibrary(source, CompileOptions{}, &error);
    ASSERT_NE(library, nullptr) << error.localizedDescription;
    auto state = device->newComputePipelineState(library->newFunction("qxCMSFrame"), &error);
    ASSERT_NE(state, nullptr);

    // A 5^3 identity lattice in the program's blue-fastest order.
    auto lut = qxtest::makeTexture(PixelFormat::RGBA32Float, 5, 5, 5);
    std::vector<float> lattice;
    for (int r = 0; r < 5; ++r)
        for (int g = 0; g < 5; ++g)
            for (int b = 0; b < 5; ++b) lattice.insert(lattice.end(), {r / 4.0f, g / 4.0f, b / 4.0f, 1.0f});
    qxtest::upload(*lut, lattice);
    auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, 4, 1);
    qxtest::upload(*src, {0.5f, 0.25f, 0.1f, 1.0f, NAN, 1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 0.0f, 1.0f, 1e6f, 1e6f, 1e6f, 1.0f});
    auto dst = qxtest::makeTexture(PixelFormat::RGBA32Float, 4, 1);
    SamplerDescriptor linear;
    linear.minFilter = linear.magFilter = SamplerMinMagFilter::Linear;
    const std::uint32_t premult = 1;
    auto cb = device->newCommandQueue()->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(state);
    enc->setTexture(src, 0);
    enc->setTexture(dst, 1);
    enc->setTexture(lut, 2);
    enc->setSamplerState(device->newSamplerState(linear), 0);
    enc->setBytes(&premult, 4, 0);
    enc->dispatchThreads(GridSize{4, 1, 1}, GridSize{32, 1, 1});
    enc->endEncoding();
    cb->commit();
    ASSERT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->error()->localizedDescription;
    for (float v : qxtest::download(*dst)) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
}

const char* kTinySource = "#include <metal_stdlib>\nusing namespace metal;\n"
                          "kernel void qxTiny(device float* out [[buffer(0)]], uint gid [[thread_position_in_grid]]) {"
                          " out[gid] = 1.0f; }\n";

// Sets or clears an environment variable for one scope.
struct ScopedVariable {
    std::string name;
    std::optional<std::string> saved;
    ScopedVariable(const char* n, const char* value) : name(n) {
        if (const char* old = std::getenv(n)) saved = old;
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~ScopedVariable() {
        if (saved) setenv(name.c_str(), saved->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

TEST(MTLRuntimeCompilerCache, FolderIsTheXDGCacheFolderOrNone) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/cache", "/h", "/x/cache/com.quilo.color/metal-programs"},
        {"relative/cache", "/h", "/h/.cache/com.quilo.color/metal-programs"},  // a relative XDG path is ignored
        {nullptr, "/h", "/h/.cache/com.quilo.color/metal-programs"},
        {nullptr, nullptr, ""},
        {"", "", ""},
        {"cache", "h", ""},
    };
    for (const Case& c : cases) {
        ScopedVariable xdg("XDG_CACHE_HOME", c.xdg);
        ScopedVariable home("HOME", c.home);
        EXPECT_EQ(RuntimeCompiler::defaultCacheDirectory(), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
    // No folder: compiling fails and says why, rather than using a shared folder.
    RuntimeCompiler compiler{std::string()};
    qx::Error error;
    EXPECT_EQ(compiler.compile(kTinySource, CompileOptions{}, &error), nullptr);
    EXPECT_NE(error.localizedDescription.find("XDG_CACHE_HOME"), std::string::npos) << error.localizedDescription;
    EXPECT_EQ(compiler.compilations(), 0u);
}

// Every folder the cache path runs through must be one that only root or we can
// change (a sticky folder such as /tmp is fine); the folders it creates are ours
// and private.
TEST(MTLRuntimeCompilerCache, RefusesFoldersOthersCanChangeAndMakesItsOwnPrivate) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const bool root = geteuid() == 0;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: ours
        bool accepted;
    };
    const Case cases[] = {
        {"private", 0700, 0, true},
        {"readable", 0755, 0, true},
        {"sticky", 01777, 0, true},
        {"group-writable", 0775, 0, false},
        {"world-writable", 0777, 0, false},
        {"someone-elses", 0755, 4242, false},
    };
    for (const Case& c : cases) {
        if (c.owner && !root) continue;  // only root can give a folder away
        const std::string parent = scratch.path() + "/" + c.name;
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
        if (c.owner) {
            ASSERT_EQ(chown(parent.c_str(), c.owner, c.owner), 0);
        }
        RuntimeCompiler compiler(parent + "/made/by/cache");
        qx::Error error;
        auto library = compiler.compile(kTinySource, CompileOptions{}, &error);
        EXPECT_EQ(library != nullptr, c.accepted) << c.name << ": " << error.localizedDescription;
        if (!c.accepted) {
            EXPECT_EQ(compiler.compilations(), 0u) << c.name;
            continue;
        }
        for (const char* made : {"/made", "/made/by", "/made/by/cache"}) {
            struct stat st;
            ASSERT_EQ(lstat((parent + made).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name << made;
            EXPECT_EQ(st.st_uid, geteuid());
        }
    }
    // . and .. are resolved where the folders exist (the tests' shared cache is
    // named so); below a folder still to be made they are refused.
    qx::Error dotted;
    EXPECT_NE(RuntimeCompiler(scratch.path() + "/private/./made/../made/by/cache").compile(kTinySource, CompileOptions{}, &dotted),
              nullptr) << dotted.localizedDescription;
    EXPECT_EQ(RuntimeCompiler(scratch.path() + "/private/new/../cache").compile(kTinySource, CompileOptions{}, &dotted), nullptr);
    EXPECT_NE(dotted.localizedDescription.find(".."), std::string::npos) << dotted.localizedDescription;
    // The cache folder itself must be ours; an existing one of ours is made private.
    const std::string existing = scratch.path() + "/existing";
    ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
    qx::Error error;
    EXPECT_NE(RuntimeCompiler(existing).compile(kTinySource, CompileOptions{}, &error), nullptr);
    struct stat st;
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (root) {
        ASSERT_EQ(chown(existing.c_str(), 4242, 4242), 0);
        EXPECT_EQ(RuntimeCompiler(existing).compile(kTinySource, CompileOptions{}, &error), nullptr);
        // A link to a folder of ours is followed, and its real path is checked.
        const std::string foreignParent = scratch.path() + "/foreign-parent";
        ASSERT_EQ(mkdir(foreignParent.c_str(), 0777), 0);
        ASSERT_EQ(chmod(foreignParent.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((foreignParent + "/ours").c_str(), 0700), 0);
        ASSERT_EQ(symlink((foreignParent + "/ours").c_str(), (scratch.path() + "/link").c_str()), 0);
        EXPECT_EQ(RuntimeCompiler(scratch.path() + "/link/cache").compile(kTinySource, CompileOptions{}, &error), nullptr);
    }
}

// A cached object is loaded only when it is a regular file of ours that nobody
// else may write; anything else is built again in its place.
TEST(MTLRuntimeCompilerCache, LoadsOnlyObjectsThatAreOursAndPrivate) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    RuntimeCompiler compiler(folder);
    qx::Error error;
    ASSERT_NE(compiler.compile(kTinySource, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    std::string object;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".so") object = entry.path();
    ASSERT_FALSE(object.empty());
    struct stat st;
    ASSERT_EQ(lstat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u);  // stored so that only we may write it
    const std::string other = scratch.path() + "/other.so";
    // Another program's object, to stand under this one's name.
    const std::string anotherProgram = scratch.path() + "/another.so";
    {
        RuntimeCompiler elsewhere(scratch.path() + "/elsewhere");
        ASSERT_NE(elsewhere.compile(emptyProgram("qxOtherTiny"), CompileOptions{}, &error), nullptr)
            << error.localizedDescription;
        for (const auto& entry : std::filesystem::directory_iterator(scratch.path() + "/elsewhere"))
            if (entry.path().extension() == ".so") std::filesystem::copy_file(entry.path(), anotherProgram);
    }

    struct Tamper {
        const char* name;
        std::function<void()> apply;
        bool rootOnly;
    };
    const Tamper tampers[] = {
        {"group-writable", [&] { chmod(object.c_str(), 0775); }, false},
        {"world-writable", [&] { chmod(object.c_str(), 0666); }, false},
        {"a link", [&] {
             std::filesystem::copy_file(object, other, std::filesystem::copy_options::overwrite_existing);
             unlink(object.c_str());
             ASSERT_EQ(symlink(other.c_str(), object.c_str()), 0);
         }, false},
        {"someone else's", [&] { ASSERT_EQ(chown(object.c_str(), 4242, 4242), 0); }, true},
        {"another program", [&] {
             std::filesystem::copy_file(anotherProgram, object, std::filesystem::copy_options::overwrite_existing);
         }, false},
    };
    EXPECT_NE(compiler.compile(kTinySource, CompileOptions{}, &error), nullptr);
    EXPECT_EQ(compiler.compilations(), 1u);  // untouched: from the cache
    for (const Tamper& t : tampers) {
        if (t.rootOnly && geteuid() != 0) continue;
        t.apply();
        const std::uint64_t before = compiler.compilations();
        EXPECT_NE(compiler.compile(kTinySource, CompileOptions{}, &error), nullptr) << t.name;
        EXPECT_EQ(compiler.compilations(), before + 1) << t.name << ": loaded without being built again";
        ASSERT_EQ(lstat(object.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << t.name;
        EXPECT_EQ(st.st_uid, geteuid()) << t.name;
        EXPECT_EQ(st.st_mode & 022, 0u) << t.name;
    }
}

// Compilers that ask for the same program at once (threads here; processes that
// start together alike) build it once: the others wait and load what it stored.
TEST(MTLRuntimeCompilerCache, ProgramAskedForAtOnceIsBuiltOnce) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    constexpr int kCompilers = 4;
    std::vector<std::unique_ptr<RuntimeCompiler>> compilers;
    for (int i = 0; i < kCompilers; ++i) compilers.push_back(std::make_unique<RuntimeCompiler>(folder));
    std::atomic<int> ready{0};
    // The programs stay loaded until every thread is done: unloading one while
    // another thread loads it is the loader's business, which ThreadSanitizer
    // cannot see into.
    std::vector<std::shared_ptr<Library>> built(kCompilers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCompilers; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < kCompilers) std::this_thread::yield();
            qx::Error error;
            built[std::size_t(i)] = compilers[std::size_t(i)]->compile(kTinySource, CompileOptions{}, &error);
        });
    for (auto& t : threads) t.join();
    for (const auto& library : built) EXPECT_NE(library, nullptr);
    std::uint64_t compilations = 0;
    for (auto& c : compilers) compilations += c->compilations();
    EXPECT_EQ(compilations, 1u);
}

// The one stored program of `folder` (its name ends in ".so"), or "".
std::string storedProgram(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".so") return entry.path();
    return {};
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts `bytes` in place of the file at `path` (stored programs are read-only).
void replaceFile(const std::string& path, const std::string& bytes) {
    const std::string next = path + ".next";
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ASSERT_EQ(chmod(next.c_str(), 0500), 0);
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
}

// The names in `folder`, sorted (a build leaves no lock behind).
std::vector<std::string> folderFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A stored program is the compiler's object, then "\nqx-program-digest 1\n", the
// program's key in 64 hexadecimal digits and the SHA-256 of all that comes before
// the digest.
constexpr std::string_view kDigestMagic = "\nqx-program-digest 1\n";
constexpr std::size_t kTrailer = kDigestMagic.size() + 64 + 32;

std::string sealed(const std::string& object, const std::string& key) {
    std::string bytes = object + std::string(kDigestMagic) + key;
    const ns::SHA256Digest digest = ns::sha256(bytes);
    return bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Offset and size of the section `name` of a 64-bit ELF object.
std::pair<std::size_t, std::size_t> elfSection(const std::string& object, const char* name) {
    Elf64_Ehdr header;
    std::memcpy(&header, object.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), object.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    const char* names = object.data() + sections[header.e_shstrndx].sh_offset;
    for (const Elf64_Shdr& section : sections)
        if (std::strcmp(names + section.sh_name, name) == 0) return {section.sh_offset, section.sh_size};
    ADD_FAILURE() << "no section " << name;
    return {0, 0};
}

// The damage probe: a kernel that writes one colour, small enough to build in
// about a second.
const std::string kProbeSource = "#include <metal_stdlib>\nusing namespace metal;\n"
                                 "kernel void qxDamageProbe(texture2d<float, access::read> src [[texture(0)]],"
                                 " texture2d<float, access::write> dst [[texture(1)]], uint2 gid [[thread_position_in_grid]]) {"
                                 " dst.write(src.read(gid) * 0.5f + float4(0.25f), gid); }\n";

// Cached programs damaged as a power cut, a full disk or a failing disk leaves
// them, or left by an older build: each is refused before the loader maps it
// (the loader would fault on an object cut short), removed, built again once,
// and the program then runs. The program stored in its place is whole: the next
// process loads it without building it.
TEST_F(MTLRuntimeCompiler, DamagedCachedProgramsAreRefusedAndBuiltAgainOnce) {
    qx::Error error;
    ASSERT_NE(device->newLibrary(kProbeSource, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string path = storedProgram(directory);
    ASSERT_FALSE(path.empty());
    const std::string good = fileBytes(path);
    ASSERT_GT(good.size(), kTrailer + 4096);
    const std::string object = good.substr(0, good.size() - kTrailer);
    const std::string key = good.substr(object.size() + kDigestMagic.size(), 64);
    ASSERT_EQ(sealed(object, key), good);
    const auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = char(bytes[at] ^ 0x5a);
        return bytes;
    };
    const auto [text, textSize] = elfSection(object, ".text");
    const auto [symbols, symbolsSize] = elfSection(object, ".dynsym");
    const auto [names, namesSize] = elfSection(object, ".dynstr");
    const std::size_t keyName = object.find("qxProgramKey", names);
    ASSERT_LT(keyName, names + namesSize);
    std::string keyless = object;
    keyless[keyName + 11] = 'z';  // the key's symbol is gone; the object is otherwise whole
    std::string anotherKey = key;
    anotherKey[0] = anotherKey[0] == 'a' ? 'b' : 'a';

    struct Damage {
        std::string name;
        std::string bytes;
    };
    std::vector<Damage> damages;
    for (const std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(63), std::size_t(100), std::size_t(1000),
                                     std::size_t(4096), object.size() / 2, object.size() - 1000, object.size() - 1,
                                     object.size() + 1, good.size() - 32, good.size() - 1})
        damages.push_back({"cut to " + std::to_string(length) + " bytes", good.substr(0, length)});
    damages.push_back({"zero-filled", std::string(good.size(), '\0')});
    damages.push_back({"a byte of the code flipped", flipped(text + textSize / 2)});
    damages.push_back({"a byte of the symbol table flipped", flipped(symbols + symbolsSize / 2)});
    damages.push_back({"a byte of the symbol names flipped", flipped(names + 1)});
    damages.push_back({"a byte of the file header flipped", flipped(offsetof(Elf64_Ehdr, e_phoff))});
    damages.push_back({"a byte of the program headers flipped", flipped(sizeof(Elf64_Ehdr) + 8)});
    damages.push_back({"a wrong digest", flipped(good.size() - 1)});
    damages.push_back({"another program's key", sealed(object, anotherKey)});
    damages.push_back({"an older build's program (no digest)", object});
    damages.push_back({"a program without the key (digest good)", sealed(keyless, key)});

    auto src = qxtest::makeTexture(PixelFormat::RGBA32Float, 4, 2);
    qxtest::upload(*src, std::vector<float>(4 * 2 * 4, 0.5f));
    for (const Damage& damage : damages) {
        replaceFile(path, damage.bytes);
        faults::resetCounters();
        auto library = device->newLibrary(kProbeSource, CompileOptions{}, &error);
        ASSERT_NE(library, nullptr) << damage.name << ": " << error.localizedDescription;
        Counters c = faults::counters();
        EXPECT_EQ(c.programsRefused, 1u) << damage.name;
        EXPECT_EQ(c.programBuilds, 1u) << damage.name;
        EXPECT_EQ(c.programLoads, 1u) << damage.name;
        {
            auto state = device->newComputePipelineState(library->newFunction("qxDamageProbe"), &error);
            ASSERT_NE(state, nullptr) << damage.name;
            for (const float v : qxtest::download(*runKernel(state, src, nullptr, 0))) EXPECT_EQ(v, 0.5f) << damage.name;
        }
        library.reset();  // unloaded with its pipeline: the next request reads the stored program
        ASSERT_NE(device->newLibrary(kProbeSource, CompileOptions{}, &error), nullptr) << damage.name;
        c = faults::counters();
        EXPECT_EQ(c.programBuilds, 1u) << damage.name << ": the program stored again is not whole";
        EXPECT_EQ(c.programLoads, 2u) << damage.name;
        EXPECT_EQ(folderFiles(directory).size(), 1u) << damage.name;
    }
}

// The descriptors and mappings of this process on files of `folder`.
std::size_t mappingsOf(const std::string& folder) {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) count += line.find(folder + "/") != std::string::npos;
    return count;
}

// A program asked for again while it is loaded (another pipeline, another
// device's converter, another thread) is the same loaded object, counted: one
// load, one descriptor, kept open exactly as long as the object is loaded; the
// last user's release unloads it and closes its descriptor.
TEST_F(MTLRuntimeCompiler, AProgramIsLoadedOnceAndSharedWhileItsUsersLive) {
    qx::Error error;
    const std::string first = emptyProgram("qxSharedProgram"), second = emptyProgram("qxSharedNeighbour");
    ASSERT_NE(device->newLibrary(first, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    ASSERT_NE(device->newLibrary(second, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    ASSERT_TRUE(programDescriptors(directory).empty());
    ASSERT_EQ(mappingsOf(directory), 0u);
    faults::resetCounters();
    auto a = device->newLibrary(first, CompileOptions{}, &error);
    ASSERT_NE(a, nullptr) << error.localizedDescription;
    const std::set<int> opened = programDescriptors(directory);
    ASSERT_EQ(opened.size(), 1u);
    // Users on several threads, taking and dropping the program and its neighbour.
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                qx::Error e;
                auto same = device->newLibrary(first, CompileOptions{}, &e);
                auto neighbour = device->newLibrary(second, CompileOptions{}, &e);
                if (!same || !neighbour || &same->newFunction("qxSharedProgram")->entry() !=
                                               &a->newFunction("qxSharedProgram")->entry())
                    ++failures;
                if ((i + t) % 3 == 0) neighbour.reset();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto b = device->newLibrary(first, CompileOptions{}, &error);
    EXPECT_EQ(programDescriptors(directory), opened);  // the neighbour is unloaded again
    EXPECT_EQ(faults::counters().programBuilds, 0u);
    if (cpu::has(cpu::F16C)) {
        // Under a feature limit the same text is another program (built without
        // the processor's extensions), not the one loaded.
        const cpu::FeatureLimit portable(0u);
        auto plain = device->newLibrary(first, CompileOptions{}, &error);
        ASSERT_NE(plain, nullptr) << error.localizedDescription;
        EXPECT_NE(&plain->newFunction("qxSharedProgram")->entry(), &a->newFunction("qxSharedProgram")->entry());
    }
    a.reset();
    EXPECT_EQ(programDescriptors(directory), opened);  // b still holds it
    EXPECT_GT(mappingsOf(directory), 0u);
    b.reset();
    EXPECT_TRUE(programDescriptors(directory).empty());
    EXPECT_EQ(mappingsOf(directory), 0u);  // unloaded with its last user
}

// A full cache folder: a build that cannot write its source, its object or the
// stored program fails and leaves nothing of itself behind; the next request,
// with room again, builds the program.
TEST_F(MTLRuntimeCompiler, ABuildOnAFullDiskFailsAndLeavesNothingBehind) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writes past the limit fail (EFBIG) as on a full disk, here and in the compiler.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    const std::string source = emptyProgram("qxOnAFullDisk");
    for (const rlim_t room : {rlim_t(64), rlim_t(4096), rlim_t(15000)}) {
        qxtest::TemporaryFolder scratch{"qx-metal-full"};
        ASSERT_FALSE(scratch.path().empty());
        RuntimeCompiler compiler(scratch.path() + "/cache");
        struct rlimit full = saved;
        full.rlim_cur = room;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        qx::Error error;
        for (int request = 0; request < 3; ++request)
            EXPECT_EQ(compiler.compile(source, CompileOptions{}, &error), nullptr) << room << " bytes of room";
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(folderFiles(scratch.path() + "/cache"), std::vector<std::string>{}) << room << " bytes of room";
        EXPECT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    }
    std::signal(SIGXFSZ, previous);
}

// Threads that ask at once for a stored program that nobody has loaded load it
// once: one fetches it, the others wait for it and share it.
TEST(MTLRuntimeCompilerCache, AProgramAskedForByManyThreadsAtOnceIsLoadedOnce) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    RuntimeCompiler compiler(scratch.path() + "/cache");
    const std::string source = emptyProgram("qxAskedForAtOnce");
    qx::Error error;
    ASSERT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    constexpr int kThreads = 8;
    for (int round = 0; round < 5; ++round) {  // stored, and unloaded between rounds
        faults::resetCounters();
        std::atomic<int> ready{0};
        std::vector<std::shared_ptr<Library>> libraries(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                qx::Error e;
                libraries[std::size_t(i)] = compiler.compile(source, CompileOptions{}, &e);
            });
        for (auto& t : threads) t.join();
        const Counters c = faults::counters();
        EXPECT_EQ(c.programLoads, 1u) << "round " << round;
        EXPECT_EQ(c.programBuilds, 0u) << "round " << round;
        ASSERT_NE(libraries[0], nullptr);
        for (const auto& library : libraries) {
            ASSERT_NE(library, nullptr);
            EXPECT_EQ(&library->newFunction("qxAskedForAtOnce")->entry(), &libraries[0]->newFunction("qxAskedForAtOnce")->entry());
        }
    }
}

// The store's system calls as they were made: the call, whether its descriptor
// was a folder, the file it named, and for a rename the new name.
struct StoreCall {
    std::string call;
    bool folder = false;
    ino_t inode = 0;
    std::string to;
};
std::mutex storeCallsMutex;
std::vector<StoreCall> storeCalls;

void recordStoreCall(const std::string& call, int fd, const char* name = nullptr, const char* to = nullptr) {
    struct stat st {};
    if (name) fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW);
    else fstat(fd, &st);
    std::lock_guard<std::mutex> lock(storeCallsMutex);
    storeCalls.push_back({call, S_ISDIR(st.st_mode), st.st_ino, to ? to : ""});
}
ssize_t recordedPwrite(int fd, const void* bytes, std::size_t count, off_t at) {
    recordStoreCall("pwrite", fd);
    return ::pwrite(fd, bytes, count, at);
}
int recordedFsync(int fd) {
    recordStoreCall("fsync", fd);
    return ::fsync(fd);
}
int recordedRenameat(int fromFolder, const char* from, int toFolder, const char* to) {
    recordStoreCall("renameat", fromFolder, from, to);
    return ::renameat(fromFolder, from, toFolder, to);
}

// A built program reaches its name only once its bytes are on the disk, and the
// folder is flushed after the rename: the trailer written, the file flushed,
// renamed into place, then the folder flushed, in that order.
TEST(MTLRuntimeCompilerCache, AProgramIsFlushedBeforeItIsNamedAndTheFolderAfter) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    RuntimeCompiler compiler(folder);
    {
        std::lock_guard<std::mutex> lock(storeCallsMutex);
        storeCalls.clear();
    }
    faults::setProgramStoreCalls({recordedPwrite, recordedFsync, recordedRenameat});
    qx::Error error;
    auto library = compiler.compile(emptyProgram("qxFlushedInOrder"), CompileOptions{}, &error);
    faults::resetProgramStoreCalls();
    ASSERT_NE(library, nullptr) << error.localizedDescription;
    const std::string stored = storedProgram(folder);
    struct stat program, cache;
    ASSERT_EQ(stat(stored.c_str(), &program), 0);
    ASSERT_EQ(stat(folder.c_str(), &cache), 0);
    std::vector<std::string> seen;
    for (const StoreCall& c : storeCalls) {
        const std::string what = c.inode == program.st_ino && !c.folder ? "program"
                                 : c.folder && c.inode == cache.st_ino ? "folder"
                                                                       : "another file";
        std::string step = c.call + "(" + what + (c.to.empty() ? "" : " as " + c.to) + ")";
        if (seen.empty() || seen.back() != step) seen.push_back(step);  // a write may take several calls
    }
    const std::string name = std::filesystem::path(stored).filename();
    EXPECT_EQ(seen, (std::vector<std::string>{"pwrite(program)", "fsync(program)", "renameat(program as " + name + ")",
                                              "fsync(folder)"}));
}

// The highest descriptor this process has open.
int highestDescriptor() {
    int highest = 2;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

// Takes every descriptor this process may still open but `free` of them (the
// limit is lowered first, so that this is quick), and gives them back when it goes.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int free) {
        for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
            m_taken.push_back(fd);
        for (int i = 0; i < free && !m_taken.empty(); ++i) {
            close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~DescriptorsTaken() {
        for (const int fd : m_taken) close(fd);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    std::vector<int> m_taken;
};

// A load that runs out of descriptors (the folder, the file or the loader's own)
// fails as that, and removes nothing: the stored program is neither refused nor
// built again, and loads once descriptors are free. Tried with 0 to 8 free.
TEST(MTLRuntimeCompilerCache, AShortageOfDescriptorsIsReportedAndRemovesNoProgram) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    const std::string source = emptyProgram("qxShortOfDescriptors");
    qx::Error error;
    ASSERT_NE(RuntimeCompiler(folder).compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string stored = storedProgram(folder);
    struct stat before;
    ASSERT_EQ(stat(stored.c_str(), &before), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(highestDescriptor() + 64);  // quick to fill
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool reported = false, loaded = false;
    for (int free = 0; free <= 8 && !loaded; ++free) {
        RuntimeCompiler compiler(folder);
        faults::resetCounters();
        std::shared_ptr<Library> library;
        {
            const DescriptorsTaken taken(free);
            library = compiler.compile(source, CompileOptions{}, &error);
        }
        if (library) {
            loaded = true;
        } else {
            reported = true;
            EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain) << free << " free: " << error.localizedDescription;
            EXPECT_EQ(error.code, EMFILE) << free << " free: " << error.localizedDescription;
        }
        const Counters c = faults::counters();
        EXPECT_EQ(c.programsRefused, 0u) << free << " free";
        EXPECT_EQ(c.programBuilds, 0u) << free << " free";
        struct stat after;
        EXPECT_EQ(stat(stored.c_str(), &after), 0) << free << " free";
        EXPECT_EQ(after.st_ino, before.st_ino) << free << " free";
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(loaded);
}

// Under a program's name, entries that no build writes (a pipe, a folder, a file
// far larger than any program) are refused without being read and built again:
// never a hang, never an abort.
TEST(MTLRuntimeCompilerCache, EntriesNoBuildWritesAreRefusedAndBuiltAgain) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    RuntimeCompiler compiler(folder);
    const std::string source = emptyProgram("qxUnderItsName");
    qx::Error error;
    ASSERT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string path = storedProgram(folder);
    struct Entry {
        const char* name;
        std::function<bool()> make;
    };
    const Entry entries[] = {
        {"a pipe", [&] { return mkfifo(path.c_str(), 0600) == 0; }},
        {"a folder", [&] { return mkdir(path.c_str(), 0700) == 0; }},
        {"a sparse file of 1 TiB", [&] {
             const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0500);
             const bool made = fd >= 0 && ftruncate(fd, off_t{1} << 40) == 0;
             if (fd >= 0) close(fd);
             return made;
         }},
    };
    for (const Entry& entry : entries) {
        ASSERT_EQ(unlink(path.c_str()), 0) << entry.name;
        ASSERT_TRUE(entry.make()) << entry.name;
        faults::resetCounters();
        std::promise<std::shared_ptr<Library>> result;
        std::future<std::shared_ptr<Library>> library = result.get_future();
        std::thread loader([&] { result.set_value(compiler.compile(source, CompileOptions{}, &error)); });
        const bool finished = library.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!finished) close(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // a reader of the pipe gets its end
        loader.join();
        EXPECT_TRUE(finished) << entry.name << ": the load hung";
        EXPECT_NE(library.get(), nullptr) << entry.name << ": " << error.localizedDescription;
        const Counters c = faults::counters();
        EXPECT_EQ(c.programsRefused, 1u) << entry.name;
        EXPECT_EQ(c.programBuilds, 1u) << entry.name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << entry.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.name;
    }
}

// Runs `body` in a child process, which ends when it returns.
pid_t inChildProcess(const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(0);
    }
    return child;
}

std::string keyLike(char digit) { return std::string(64, digit); }

// Sets the file's times `minutes` back.
void ageFile(const std::string& path, int minutes) {
    const struct timespec then[2] = {{time(nullptr) - minutes * 60, 0}, {time(nullptr) - minutes * 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// What dead builds left is removed: a build killed while its compiler runs
// leaves its source (and the object the compiler goes on to write) and its lock,
// which go when the program is next built; other programs' leftovers go when the
// folder is next used, while what live builds hold (a locked source, a held
// lock, a source just made and not yet locked) stays. Files that no lock tells
// about (an earlier version's builds, an object whose source is gone) go once 10
// minutes old, and stay while younger.
TEST(MTLRuntimeCompilerCache, WhatDeadBuildsLeftIsRemoved) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    const std::string inUse = emptyProgram("qxFolderInUse"), killed = emptyProgram("qxKilledMidway");
    qx::Error error;
    ASSERT_NE(RuntimeCompiler(folder).compile(inUse, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::vector<std::string> stored = folderFiles(folder);
    ASSERT_EQ(stored.size(), 1u);

    const pid_t child = inChildProcess([&] {
        faults::setProgramStepHook([](faults::ProgramStep step) {
            if (step == faults::ProgramStep::Compile) raise(SIGKILL);
        });
        qx::Error e;
        RuntimeCompiler(folder).compile(killed, CompileOptions{}, &e);
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string deadSource;
    for (const std::string& name : folderFiles(folder))
        if (name.find(".build-") != std::string::npos && name.ends_with(".cpp")) deadSource = folder + "/" + name;
    ASSERT_FALSE(deadSource.empty()) << "the killed build left no source";
    {
        // The compiler it started runs on, holding the source's lock: wait for its end.
        const int fd = open(deadSource.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        bool ended = false;
        for (int waited = 0; waited < 120000 && !(ended = flock(fd, LOCK_EX | LOCK_NB) == 0); waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close(fd);
        ASSERT_TRUE(ended) << "the killed build's compiler did not end";
    }
    EXPECT_GT(folderFiles(folder).size(), 2u);  // its source, its lock and likely its object

    struct Leftover {
        std::string name;
        bool stays;
        int minutesOld;
        std::string text;
    };
    const std::string dead = keyLike('a') + ".build-0123456789abcdef", live = keyLike('b') + ".build-0123456789abcdef";
    const std::string unlockedYet = keyLike('c') + ".build-0123456789abcdef", stale = keyLike('d') + ".build-0123456789abcdef";
    const std::string older = keyLike('e') + ".0123456789abcdef", olderRecent = keyLike('f') + ".0123456789abcdef";
    const std::string olderYoung = keyLike('4') + ".0123456789abcdef";
    const std::string loneOld = keyLike('5') + ".build-0123456789abcdef", loneYoung = keyLike('6') + ".build-0123456789abcdef";
    const std::vector<Leftover> leftovers = {
        {dead + ".cpp", false, 0, "source"},          // a dead build's source
        {dead + ".so", false, 0, "object"},           // and its object
        {live + ".cpp", true, 0, "source"},           // a live build's (locked below)
        {live + ".so", true, 0, "object"},
        {unlockedYet + ".cpp", true, 0, ""},          // just made, not yet locked
        {stale + ".cpp", false, 20, ""},              // never written, long ago
        {older + ".cpp", false, 20, "source"},        // an earlier version's dead build
        {older + ".log", false, 20, "log"},
        {older + ".so", false, 20, "object"},
        {olderRecent + ".cpp", true, 0, "source"},    // an earlier version's build, maybe running
        {olderYoung + ".cpp", true, 9, "source"},     // and one still young enough to be running
        {loneOld + ".so", false, 10, "object"},       // an object whose build's source is gone, old enough
        {loneYoung + ".so", true, 9, "object"},       // and one whose build may still be storing it
        {keyLike('1') + ".lock", false, 0, ""},       // a lock nobody holds
        {keyLike('2') + ".lock", true, 0, ""},        // a lock held (below)
        {keyLike('3') + ".so", true, 0, "a program"}, // a stored program is no leftover
    };
    for (const Leftover& l : leftovers) {
        writeText(folder + "/" + l.name, l.text);
        if (l.minutesOld) ageFile(folder + "/" + l.name, l.minutesOld);
    }
    const int liveLock = open((folder + "/" + live + ".cpp").c_str(), O_RDONLY | O_CLOEXEC);
    const int heldLock = open((folder + "/" + keyLike('2') + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(liveLock, LOCK_EX), 0);
    ASSERT_EQ(flock(heldLock, LOCK_EX), 0);

    // The folder in use (a stored program loaded): other programs' leftovers go.
    faults::resetCounters();
    ASSERT_NE(RuntimeCompiler(folder).compile(inUse, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    EXPECT_EQ(faults::counters().programBuilds, 0u);
    for (const Leftover& l : leftovers)
        EXPECT_EQ(std::filesystem::exists(folder + "/" + l.name), l.stays) << l.name;

    // The killed program built again: nothing of the killed build is left.
    ASSERT_NE(RuntimeCompiler(folder).compile(killed, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    EXPECT_EQ(faults::counters().programBuilds, 1u);
    close(liveLock);
    close(heldLock);
    std::vector<std::string> left;
    for (const std::string& name : folderFiles(folder)) {
        const bool expected = std::any_of(leftovers.begin(), leftovers.end(),
                                          [&](const Leftover& l) { return l.stays && l.name == name; });
        if (!expected && name.find(".build-") != std::string::npos) left.push_back(name);
        if (!expected && name.ends_with(".lock")) left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(folderFiles(folder).size(), 2u + std::size_t(std::count_if(leftovers.begin(), leftovers.end(),
                                                                           [](const Leftover& l) { return l.stays; })));
}

// A process stopped while it holds a program's build lock (a debugger, a job
// control stop) holds nobody for good: another process asking for the program
// waits for a while (shortened here), then builds its own copy.
TEST(MTLRuntimeCompilerCache, ABuildLockHeldByAStoppedProcessHoldsNobodyForGood) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    const std::string source = emptyProgram("qxHeldByAStoppedProcess");
    int holding[2];
    ASSERT_EQ(pipe2(holding, O_CLOEXEC), 0);
    const pid_t child = inChildProcess([&] {
        faults::setProgramStepHook([told = holding[1]](faults::ProgramStep step) {
            if (step != faults::ProgramStep::Build) return;
            if (write(told, "!", 1) != 1) _exit(2);
            raise(SIGSTOP);
            _exit(0);
        });
        qx::Error e;
        RuntimeCompiler(folder).compile(source, CompileOptions{}, &e);
    });
    ASSERT_GT(child, 0);
    close(holding[1]);
    char mark = 0;
    const ssize_t got = read(holding[0], &mark, 1);
    close(holding[0]);
    int status = 0;
    ASSERT_EQ(got, 1) << "the child did not reach its build";
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    RuntimeCompiler compiler(folder);
    compiler.setBuildLockWait(std::chrono::milliseconds(300));
    std::promise<std::shared_ptr<Library>> result;
    std::future<std::shared_ptr<Library>> library = result.get_future();
    qx::Error error;
    std::thread asker([&] { result.set_value(compiler.compile(source, CompileOptions{}, &error)); });
    const bool proceeded = library.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    kill(child, SIGCONT);  // it ends, and its lock with it
    asker.join();
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(proceeded) << "the request waited for the stopped holder";
    EXPECT_NE(library.get(), nullptr) << error.localizedDescription;
    EXPECT_EQ(compiler.compilations(), 1u);
}

// The cache folder on a private mount of a memory file system (needs a mount
// namespace). A disk with room for the program's source but not for its object:
// the compiler's complaint reaches the error. A file system mounted noexec,
// where no program can run: an error of its own (EACCES) that names the folder,
// before anything is built or removed, whether the folder is empty or holds
// the program (which stays).
TEST(MTLRuntimeCompilerCache, CacheFoldersOnPrivateMountsSayWhatIsWrong) {
    struct Mount {
        const char* name;
        unsigned long flags;
        const char* options;
    };
    const Mount mounts[] = {{"a full disk", 0, "size=4k,mode=0700"},
                            {"a noexec mount", MS_NOEXEC, "size=1m,mode=0700"}};
    const std::string source = emptyProgram("qxOnAPrivateMount");
    for (const Mount& m : mounts) {
        const bool noexec = m.flags & MS_NOEXEC;
        qxtest::TemporaryFolder scratch{"qx-metal-cache"};
        ASSERT_FALSE(scratch.path().empty());
        const std::string folder = scratch.path() + "/cache", elsewhere = scratch.path() + "/elsewhere";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        std::string program, programName;  // a stored program, for the noexec mount
        if (noexec) {
            qx::Error error;
            ASSERT_NE(RuntimeCompiler(elsewhere).compile(source, CompileOptions{}, &error), nullptr)
                << error.localizedDescription;
            program = fileBytes(storedProgram(elsewhere));
            programName = std::filesystem::path(storedProgram(elsewhere)).filename();
        }
        // What each request said: its error's domain and code, the builds and the
        // folder's files after it, then its text.
        const qxtest::ChildOutcome child = qxtest::runInChildProcess([&] {
            std::string text = "skip";
            if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("qx-private", folder.c_str(), "tmpfs", m.flags, m.options) == 0) {
                setenv("LC_ALL", "C", 1);
                text.clear();
                for (int request = 0; request < (noexec ? 2 : 1); ++request) {
                    if (request == 1) replaceFile(folder + "/" + programName, program);
                    faults::resetCounters();
                    qx::Error e;
                    const bool built = RuntimeCompiler(folder).compile(source, CompileOptions{}, &e) != nullptr;
                    std::vector<std::string> files = folderFiles(folder);
                    text += built ? "built\n"
                                  : e.domain + " " + std::to_string(e.code) + " " +
                                        std::to_string(faults::counters().programBuilds) + " " +
                                        std::to_string(files.size()) + "\n" + e.localizedDescription + "\n";
                }
            }
            return text;
        });
        ASSERT_TRUE(WIFEXITED(child.status)) << m.name << ": " << child.status;
        const std::string& text = child.text;
        if (text == "skip") GTEST_SKIP() << "no private mount of a memory file system here";
        if (!noexec) {
            EXPECT_NE(text.find("MTLLibraryErrorDomain 3 1 0\nCompilation failed: "), std::string::npos) << text;
            EXPECT_NE(text.find(std::strerror(ENOSPC)), std::string::npos) << text;
            continue;
        }
        // Both requests refused, the first in an empty folder, the second with a
        // program stored: nothing built, nothing written, the program kept.
        const auto refused = [&](int files) {
            return std::string(qx::kPOSIXErrorDomain) + " " + std::to_string(EACCES) + " 0 " + std::to_string(files) +
                   "\nProgram cache folder " + std::filesystem::canonical(folder).string() +
                   " is on a file system that does not allow running programs (mounted noexec)\n";
        };
        EXPECT_EQ(text, refused(0) + refused(1)) << m.name;
    }
}

// How a failed load of a stored program is judged: a shortage of descriptors,
// memory or address space (at the open, the read, or in the loader, whose words
// here are glibc's) fails the request as that shortage, in the POSIX domain,
// and leaves the program to load at the next request, neither removed nor built
// again; so does a folder where programs cannot run (mounted noexec), as an
// error of its own that names the folder. Only a file found damaged goes, and
// with it an object, under a valid digest, that can never load here whatever
// memory is free (another machine's, or with a load segment that no process
// could map), which the loader would refuse in the words of a shortage, or
// fault on.
TEST(MTLRuntimeCompilerCache, LoadFailuresAreShortagesUnlessTheFileIsDamaged) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    const std::string tools = qxtest::installCopyingCompiler(scratch.path());  // a build again is a copy
    ASSERT_FALSE(tools.empty());
    const ScopedVariable path("PATH", (tools + ":" + std::getenv("PATH")).c_str());
    RuntimeCompiler compiler(folder);
    const std::string source = emptyProgram("qxJudgedLoads");
    qx::Error error;
    ASSERT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string good = fileBytes(storedProgram(folder));
    const std::string object = good.substr(0, good.size() - kTrailer);
    const std::string key = good.substr(object.size() + kDigestMagic.size(), 64);
    // The stored program with its ELF header, or the header of its second load
    // segment (its code), changed; sealed again.
    const auto withHeader = [&](const std::function<void(Elf64_Ehdr&)>& change) {
        std::string bytes = object;
        Elf64_Ehdr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        change(header);
        std::memcpy(bytes.data(), &header, sizeof header);
        return sealed(bytes, key);
    };
    const auto withLoadSegment = [&](const std::function<void(Elf64_Phdr&)>& change) {
        std::string bytes = object;
        Elf64_Ehdr header;
        std::memcpy(&header, bytes.data(), sizeof header);
        for (std::size_t i = 0, loads = 0; i < header.e_phnum; ++i) {
            Elf64_Phdr segment;
            char* at = bytes.data() + header.e_phoff + i * sizeof segment;
            std::memcpy(&segment, at, sizeof segment);
            if (segment.p_type != PT_LOAD || ++loads != 2) continue;
            change(segment);
            std::memcpy(at, &segment, sizeof segment);
        }
        return sealed(bytes, key);
    };
    using faults::ProgramLoadCall;
    const std::string name = "/proc/self/fd/9: ";
    struct Case {
        const char* name;
        std::optional<faults::ProgramLoadFault> fault;
        std::string stored;        // in place of the stored program, when not empty
        unsigned long folderFlags; // the folder's file system taken as mounted so
        int code;                  // in the POSIX domain; 0: the file is damaged
    };
    const Case cases[] = {
        {"open: no memory", {{ProgramLoadCall::Open, ENOMEM, ""}}, "", 0, ENOMEM},
        {"open: no descriptors", {{ProgramLoadCall::Open, EMFILE, ""}}, "", 0, EMFILE},
        {"open: no descriptors in the system", {{ProgramLoadCall::Open, ENFILE, ""}}, "", 0, ENFILE},
        {"read: no memory", {{ProgramLoadCall::Read, ENOMEM, ""}}, "", 0, ENOMEM},
        {"read: a failing disk", {{ProgramLoadCall::Read, EIO, ""}}, "", 0, EIO},
        {"load: no address space for a segment",
         {{ProgramLoadCall::Load, 0, name + "failed to map segment from shared object"}}, "", 0, ENOMEM},
        {"load: no address space for zero-fill pages", {{ProgramLoadCall::Load, 0, name + "cannot map zero-fill pages"}},
         "", 0, ENOMEM},
        {"load: no memory",
         {{ProgramLoadCall::Load, 0, name + "cannot create shared object descriptor: " + std::strerror(ENOMEM)}}, "", 0,
         ENOMEM},
        {"load: no memory for its lists", {{ProgramLoadCall::Load, 0, name + "cannot allocate symbol search list"}}, "", 0,
         ENOMEM},
        {"load: no memory for the object", {{ProgramLoadCall::Load, 0, name + "cannot create shared object descriptor"}},
         "", 0, ENOMEM},
        {"load: no memory for the name", {{ProgramLoadCall::Load, 0, name + "cannot open shared object file"}}, "", 0,
         ENOMEM},
        {"load: no memory for its message", {{ProgramLoadCall::Load, 0, "out of memory"}}, "", 0, ENOMEM},
        {"load: no descriptors",
         {{ProgramLoadCall::Load, 0, name + "cannot open shared object file: " + std::strerror(EMFILE)}}, "", 0, EMFILE},
        {"a folder mounted noexec", std::nullopt, "", ST_NOEXEC, EACCES},
        {"load: a damaged object", {{ProgramLoadCall::Load, 0, name + "file too short"}}, "", 0, 0},
        {"an AArch64 object", std::nullopt, withHeader([](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }), 0, 0},
        {"an i386 object", std::nullopt, withHeader([](Elf64_Ehdr& h) { h.e_machine = EM_386; }), 0, 0},
        {"a 32-bit object", std::nullopt, withHeader([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), 0, 0},
        {"a big-endian object", std::nullopt,
         withHeader([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }), 0, 0},
        {"a load segment 64 TiB from the others", std::nullopt,
         withLoadSegment([](Elf64_Phdr& p) { p.p_vaddr += Elf64_Addr{1} << 46; }), 0, 0},
        {"a load segment past the end of the address space", std::nullopt,
         withLoadSegment([](Elf64_Phdr& p) {
             p.p_vaddr = ~Elf64_Addr{0} - 4095;
             p.p_memsz = std::max<Elf64_Xword>(p.p_filesz, 8192);
         }), 0, 0},
        {"a load segment 1 TiB beyond its file", std::nullopt,
         withLoadSegment([](Elf64_Phdr& p) { p.p_filesz += Elf64_Xword{1} << 40; }), 0, 0},
        {"a load segment of 16 TiB", std::nullopt,
         withLoadSegment([](Elf64_Phdr& p) { p.p_memsz += Elf64_Xword{1} << 44; }), 0, 0},
        {"a load segment of 1 TiB", std::nullopt,
         withLoadSegment([](Elf64_Phdr& p) { p.p_memsz += Elf64_Xword{1} << 40; }), 0, 0},
    };
    for (const Case& c : cases) {
        const std::string stored = storedProgram(folder);
        if (!c.stored.empty()) replaceFile(stored, c.stored);
        struct stat before;
        ASSERT_EQ(stat(stored.c_str(), &before), 0) << c.name;
        faults::resetCounters();
        if (c.fault) faults::failProgramLoad(*c.fault);
        faults::addProgramFolderMountFlags(c.folderFlags);
        auto library = compiler.compile(source, CompileOptions{}, &error);
        faults::reset();
        Counters counters = faults::counters();
        if (c.code) {
            EXPECT_EQ(library, nullptr) << c.name;
            EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain) << c.name << ": " << error.localizedDescription;
            EXPECT_EQ(error.code, c.code) << c.name << ": " << error.localizedDescription;
            EXPECT_EQ(counters.programsRefused, 0u) << c.name;
            EXPECT_EQ(counters.programBuilds, 0u) << c.name;
            struct stat after;
            EXPECT_EQ(stat(stored.c_str(), &after), 0) << c.name;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
            library = compiler.compile(source, CompileOptions{}, &error);
            EXPECT_NE(library, nullptr) << c.name << ": " << error.localizedDescription;
            EXPECT_EQ(faults::counters().programBuilds, 0u) << c.name;
        } else {
            EXPECT_NE(library, nullptr) << c.name << ": " << error.localizedDescription;
            EXPECT_EQ(counters.programsRefused, 1u) << c.name;
            EXPECT_EQ(counters.programBuilds, 1u) << c.name;
        }
    }
    // The noexec folder's error names the folder and what is wrong with it.
    faults::addProgramFolderMountFlags(ST_NOEXEC);
    EXPECT_EQ(compiler.compile(source, CompileOptions{}, &error), nullptr);
    faults::reset();
    EXPECT_NE(error.localizedDescription.find(std::filesystem::canonical(folder).string() + " is on a file system"),
              std::string::npos) << error.localizedDescription;
    EXPECT_NE(error.localizedDescription.find("mounted noexec"), std::string::npos) << error.localizedDescription;
}

// The largest file taken for a program is 64 MiB: a whole program of ours (its
// object, padding, its trailer) of exactly that size loads as it stands, and one
// a byte longer is refused and built again.
TEST(MTLRuntimeCompilerCache, ProgramsOfMoreThan64MiBAreRefused) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    RuntimeCompiler compiler(folder);
    const std::string source = emptyProgram("qxAtTheSizeLimit");
    qx::Error error;
    ASSERT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string path = storedProgram(folder);
    const std::string good = fileBytes(path);
    const std::string object = good.substr(0, good.size() - kTrailer);
    const std::string key = good.substr(object.size() + kDigestMagic.size(), 64);
    for (const std::size_t size : {std::size_t{64} << 20, (std::size_t{64} << 20) + 1}) {
        const bool tooLarge = size > std::size_t{64} << 20;
        replaceFile(path, sealed(object + std::string(size - kTrailer - object.size(), '\0'), key));
        ASSERT_EQ(std::filesystem::file_size(path), size);
        faults::resetCounters();
        EXPECT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << size << ": " << error.localizedDescription;
        const Counters c = faults::counters();
        EXPECT_EQ(c.programsRefused, tooLarge ? 1u : 0u) << size << " bytes";
        EXPECT_EQ(c.programBuilds, tooLarge ? 1u : 0u) << size << " bytes";
    }
}

// The size of this process's address space, from /proc.
std::size_t addressSpace() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::size_t(std::stoull(line.substr(7))) * 1024;
    return 0;
}

// A load short of address space (the process at its RLIMIT_AS: the loader's
// mappings, or the memory to read the file into, refused) fails as a shortage
// of memory and removes nothing; with room to spare the program loads. Tried in
// a child process, from no room to 1.5 MiB of room.
TEST(MTLRuntimeCompilerCache, AShortageOfAddressSpaceIsReportedAndRemovesNoProgram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is address space that a limit at the process's size refuses";
#endif
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    const std::string source = emptyProgram("qxShortOfAddressSpace");
    qx::Error error;
    ASSERT_NE(RuntimeCompiler(folder).compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string stored = storedProgram(folder);
    struct stat before;
    ASSERT_EQ(stat(stored.c_str(), &before), 0);
    const qxtest::ChildOutcome child = qxtest::runInChildProcess([&] {
        std::string text;
        bool short_ = false, loaded = false;
        struct rlimit saved;
        getrlimit(RLIMIT_AS, &saved);
        faults::resetCounters();
        for (std::size_t room = 0; room <= std::size_t{3} << 19; room += std::size_t{64} << 10) {
            RuntimeCompiler compiler(folder);
            qx::Error e;
            struct rlimit limit = saved;
            limit.rlim_cur = rlim_t(addressSpace() + room);
            if (setrlimit(RLIMIT_AS, &limit) != 0) text += "the limit could not be set\n";
            auto library = compiler.compile(source, CompileOptions{}, &e);
            const bool ok = library != nullptr;
            library.reset();
            setrlimit(RLIMIT_AS, &saved);
            if (ok) loaded = true;
            else if (e.domain == qx::kPOSIXErrorDomain && e.code == ENOMEM) short_ = true;
            else text += std::to_string(room) + " bytes of room: " + e.domain + " " + std::to_string(e.code) + " " +
                         e.localizedDescription + "\n";
        }
        const Counters c = faults::counters();
        if (c.programsRefused || c.programBuilds)
            text += "refused " + std::to_string(c.programsRefused) + ", built " + std::to_string(c.programBuilds) + "\n";
        if (!short_) text += "no load was short of address space\n";
        if (!loaded) text += "no load had room enough\n";
        return text;
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "the child ended with status " << child.status;
    EXPECT_EQ(child.text, "");
    struct stat after;
    ASSERT_EQ(stat(stored.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
}

// A build whose compiler cannot be started for want of descriptors (its pipe,
// or the descriptors the compiler is handed) fails as that shortage, in the
// POSIX domain as a load's does, and not as a compile failure. Tried with 0 to
// 16 descriptors free, until the program is built.
TEST(MTLRuntimeCompilerCache, AShortageOfDescriptorsWhileBuildingIsReportedAsOne) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string folder = scratch.path() + "/cache";
    const std::string source = emptyProgram("qxBuiltShortOfDescriptors");
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = rlim_t(highestDescriptor() + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    qx::Error error;
    bool reported = false, built = false;
    for (int free = 0; free <= 16 && !built; ++free) {
        RuntimeCompiler compiler(folder);
        std::shared_ptr<Library> library;
        {
            const DescriptorsTaken taken(free);
            library = compiler.compile(source, CompileOptions{}, &error);
        }
        if (library) {
            built = true;
        } else {
            reported = true;
            EXPECT_EQ(error.domain, qx::kPOSIXErrorDomain) << free << " free: " << error.localizedDescription;
            EXPECT_EQ(error.code, EMFILE) << free << " free: " << error.localizedDescription;
        }
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(built);
}

// Builds whose compiler fails, cannot be started or makes an object that can
// never load here each fail, at every request, as what they are, and leave no
// file in the folder: a compiler that writes its object and then fails is a
// failed compile; one that is not there to start (its interpreter missing:
// ENOENT, a folder in its place: EACCES) is a failed compile too, not a
// shortage, which only EMFILE, ENFILE, ENOMEM and EAGAIN are; another
// machine's object is refused and reported, built once per request, not again
// and again.
TEST(MTLRuntimeCompilerCache, BuildsThatFailSayWhyAndLeaveNothing) {
    const std::string real = qxtest::systemCompiler();
    ASSERT_FALSE(real.empty());
    const std::string output = "output=; next=\n"
                               "for argument; do\n"
                               "  [ \"$next\" = o ] && output=$argument\n"
                               "  next=; [ \"$argument\" = -o ] && next=o\n"
                               "done\n";
    struct Compiler {
        const char* name;
        std::string file;  // the compiler's text; empty: a folder in its place
        std::int64_t code; // in MTLLibraryErrorDomain
        const char* text;  // a part of the error's text
        std::uint64_t builds;  // a request's
    };
    const Compiler compilers[] = {
        {"writes its object, then fails",
         "#!/bin/sh\n" + output +
             "printf 'part of an object' > \"$output\"\necho 'qx: failed after writing' >&2\nexit 1\n",
         LibraryErrorCompileFailure, "qx: failed after writing", 1},
        {"its interpreter is not there", "#!/nonexistent/qx-shell\n", LibraryErrorCompileFailure,
         "Compiler could not be started", 0},
        {"a folder in its place", "", LibraryErrorCompileFailure, "Compiler could not be started", 0},
        {"makes AArch64 objects",
         "#!/bin/sh\n" + output + "'" + real + "' \"$@\" || exit 1\n" +
             "printf '\\267\\000' | dd of=\"$output\" bs=1 seek=18 conv=notrunc 2>/dev/null\n",
         LibraryErrorInternal, "is for another machine", 1},
    };
    for (const Compiler& c : compilers) {
        qxtest::TemporaryFolder scratch{"qx-metal-cache"};
        ASSERT_FALSE(scratch.path().empty());
        const std::string folder = scratch.path() + "/cache", tools = scratch.path() + "/tools";
        ASSERT_EQ(mkdir(tools.c_str(), 0700), 0);
        if (c.file.empty()) {
            ASSERT_EQ(mkdir((tools + "/c++").c_str(), 0700), 0);
        } else {
            writeText(tools + "/c++", c.file);
            ASSERT_EQ(chmod((tools + "/c++").c_str(), 0700), 0);
        }
        const ScopedVariable path("PATH", (tools + ":" + std::getenv("PATH")).c_str());
        RuntimeCompiler compiler(folder);
        for (int request = 0; request < 2; ++request) {
            faults::resetCounters();
            qx::Error error;
            EXPECT_EQ(compiler.compile(emptyProgram("qxBuiltInVain"), CompileOptions{}, &error), nullptr) << c.name;
            EXPECT_EQ(error.domain, kLibraryErrorDomain) << c.name << ": " << error.localizedDescription;
            EXPECT_EQ(error.code, c.code) << c.name << ": " << error.localizedDescription;
            EXPECT_NE(error.localizedDescription.find(c.text), std::string::npos)
                << c.name << ": " << error.localizedDescription;
            EXPECT_EQ(faults::counters().programBuilds, c.builds) << c.name << ", request " << request;
            EXPECT_EQ(folderFiles(folder), std::vector<std::string>{}) << c.name << ", request " << request;
        }
    }
}

// A program stored while its build lock is held (another process builds it) is
// taken at the next look, and the looks are never more than 0.1 s apart, however
// long the wait has lasted: here the program appears after 10 s of a wait of 180,
// on a simulated clock.
TEST(MTLRuntimeCompilerCache, AProgramStoredDuringTheBuildLockWaitIsTakenAtOnce) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    const std::string built = scratch.path() + "/built", folder = scratch.path() + "/waiting";
    const std::string source = emptyProgram("qxStoredWhileWaiting");
    qx::Error error;
    ASSERT_NE(RuntimeCompiler(built).compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    const std::string program = fileBytes(storedProgram(built));
    const std::string name = std::filesystem::path(storedProgram(built)).filename();
    const std::string key = name.substr(0, 64);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int builderLock = open((folder + "/" + key + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(builderLock, 0);
    ASSERT_EQ(flock(builderLock, LOCK_EX), 0);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    constexpr auto kAppears = std::chrono::seconds(10);
    Clock::duration waited{};
    bool stored = false;
    RuntimeCompiler compiler(folder);
    compiler.setBuildLockWait(std::chrono::minutes(3));
    compiler.setWaitClock({[&] { return start + waited; },
                           [&](Clock::duration pause) {
                               waited += pause;
                               if (!stored && waited >= kAppears) {  // the builder stored it during this pause
                                   replaceFile(folder + "/" + name, program);
                                   stored = true;
                               }
                           }});
    faults::resetCounters();
    EXPECT_NE(compiler.compile(source, CompileOptions{}, &error), nullptr) << error.localizedDescription;
    close(builderLock);
    EXPECT_TRUE(stored);
    EXPECT_EQ(faults::counters().programBuilds, 0u) << "the waiter built a copy of its own";
    EXPECT_LE(waited - kAppears, std::chrono::milliseconds(100))
        << "the program was taken " << std::chrono::duration<double>(waited - kAppears).count() << " s after it appeared";
}

// Waits until each of `threads` but `except` is asleep (in a wait); false when
// one is not within the (generous) limit.
bool awaitAsleep(const std::vector<std::atomic<pid_t>>& threads, pid_t except) {
    for (const auto& tid : threads) {
        int looks = 0;
        while (tid == 0 || (tid != except && !qxtest::threadStaysAsleep(tid)))
            if (++looks > 6000) return false;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Threads that ask for a program while another thread's build of it fails take
// that failure: one build, not one by each waiting thread in turn.
TEST(MTLRuntimeCompilerCache, ThreadsWaitingForAFailedBuildShareItsFailure) {
    qxtest::TemporaryFolder scratch{"qx-metal-cache"};
    ASSERT_FALSE(scratch.path().empty());
    RuntimeCompiler compiler(scratch.path() + "/cache");
    const std::string broken = "#include <metal_stdlib>\nusing namespace metal;\n"
                               "kernel void qxNeverBuilt(uint2 gid [[thread_position_in_grid]]) { qxUndeclared(gid); }\n";
    constexpr int kThreads = 4;
    std::vector<std::atomic<pid_t>> tids(kThreads);
    std::vector<qx::Error> errors(kThreads);
    std::vector<std::shared_ptr<Library>> libraries(kThreads);
    std::vector<std::thread> threads;
    {
        // The first build held (its lock taken, its source not yet written).
        qxtest::ProgramStepLatch hold(faults::ProgramStep::Build, qxtest::ProgramStepLatch::Holds::First);
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                tids[std::size_t(i)] = gettid();
                libraries[std::size_t(i)] = compiler.compile(broken, CompileOptions{}, &errors[std::size_t(i)]);
            });
        EXPECT_TRUE(hold.awaitArrivals(1)) << "no thread reached the build";
        const pid_t holder = hold.firstArrival();
        EXPECT_TRUE(awaitAsleep(tids, holder)) << "a thread did not come to wait for the build";
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(compiler.compilations(), 1u);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(libraries[std::size_t(i)], nullptr);
        EXPECT_EQ(errors[std::size_t(i)].domain, kLibraryErrorDomain) << errors[std::size_t(i)].localizedDescription;
        EXPECT_EQ(errors[std::size_t(i)].code, LibraryErrorCompileFailure) << errors[std::size_t(i)].localizedDescription;
        EXPECT_NE(errors[std::size_t(i)].localizedDescription.find("qxUndeclared"), std::string::npos);
    }
}

// A process as /proc tells of it: its state letter ('Z': a zombie), its parent
// and its process group.
struct ProcessEntry {
    pid_t pid = 0;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string text = fileBytes(entry.path() / "stat");
        const std::size_t close = text.rfind(')');  // the name before it may hold anything
        ProcessEntry p;
        p.pid = pid_t(std::stol(name));
        if (close == std::string::npos ||
            std::sscanf(text.c_str() + close + 1, " %c %d %d", &p.state, &p.parent, &p.group) != 3)
            continue;
        found.push_back(p);
    }
    return found;
}

// The children of this process, zombies included.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> children;
    for (const ProcessEntry& p : processes())
        if (p.parent == getpid()) children.push_back(p.pid);
    return children;
}

// The processes of process group `group` that still run (zombies are done).
std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> running;
    for (const ProcessEntry& p : processes())
        if (p.group == group && p.state != 'Z') running.push_back(p.pid);
    return running;
}

// A build ended midway, while its compiler runs, leaves nothing in flight and
// nothing running, whether its thread is cancelled (a forced unwind through the
// build), an exception of a kind the build does not know passes through it, or
// a standard exception of a kind it does not expect (which the request answers
// as an internal error, not as a failed compile): the compiler (here one whose first run would last ten minutes, in two
// processes) ends with every process of its group and is reaped, no file of
// the build is left, a thread waiting for that build is answered with a failure,
// and the program asked for again is built again. Within generous limits: a
// request left in flight would wait for ever, one that waited for its compiler
// ten minutes.
TEST(MTLRuntimeCompilerCache, ABuildEndedMidwayIsBuiltAgainWhenAskedFor) {
    using qxtest::RequestEnding;
    const std::string real = qxtest::systemCompiler();
    ASSERT_FALSE(real.empty());
    for (const RequestEnding how : qxtest::requestEndings()) {
        const char* name = qxtest::requestEndingName(how);
        qxtest::TemporaryFolder scratch{"qx-metal-cache"};
        ASSERT_FALSE(scratch.path().empty());
        const std::string folder = scratch.path() + "/cache", ran = scratch.path() + "/ran";
        const std::string tools = qxtest::installCompiler(
            scratch.path(),
            "if [ ! -e '" + ran + "' ]; then : > '" + ran + "'; sleep 600 & wait; fi\nexec '" + real + "' \"$@\"\n");
        ASSERT_FALSE(tools.empty());
        const ScopedVariable path("PATH", (tools + ":" + std::getenv("PATH")).c_str());
        const std::string source = emptyProgram("qxEndedMidway");
        std::vector<std::atomic<pid_t>> tids(2);
        struct Request {
            std::string folder, source;
            std::atomic<pid_t>* tid;
            qx::Error error;
            std::shared_ptr<Library> library;
            bool stopped = false;
        };
        const auto run = [](void* request) -> void* {
            auto* r = static_cast<Request*>(request);
            *r->tid = gettid();
            try {
                r->library = RuntimeCompiler(r->folder).compile(r->source, CompileOptions{}, &r->error);
            } catch (const qxtest::RequestStopped&) {
                r->stopped = true;
            }
            return nullptr;
        };
        // Both requests outlive the test should one of them wait for ever.
        auto stopped = std::make_unique<Request>(Request{folder, source, &tids[0], {}, {}});
        auto waiting = std::make_unique<Request>(Request{folder, source, &tids[1], {}, {}});
        const auto joined = [](pthread_t thread, void** result) {
            struct timespec limit;
            clock_gettime(CLOCK_REALTIME, &limit);
            limit.tv_sec += 60;
            return pthread_timedjoin_np(thread, result, &limit) == 0;
        };
        std::vector<pid_t> compilers;
        {
            qxtest::StoppedRequest stop(faults::ProgramStep::Compile, how);
            pthread_t building, waiter;
            ASSERT_EQ(pthread_create(&building, nullptr, run, stopped.get()), 0);
            ASSERT_TRUE(stop.awaitParked()) << name << ": the compiler was not reached";
            compilers = ownChildren();
            ASSERT_EQ(pthread_create(&waiter, nullptr, run, waiting.get()), 0);
            EXPECT_TRUE(awaitAsleep(tids, stop.parked()))
                << name << ": the second request did not come to wait for the build";
            stop.end(building);
            void* result = nullptr;
            if (!joined(building, &result) || !joined(waiter, nullptr)) {
                stopped.release();
                waiting.release();
                FAIL() << name << ": the stopped request waits for its compiler, or a request for the stopped build";
            }
            EXPECT_EQ(result, how == RequestEnding::Cancelled ? PTHREAD_CANCELED : nullptr) << name;
        }
        EXPECT_EQ(stopped->stopped, how == RequestEnding::Exception) << name;
        if (how == RequestEnding::StandardException) {
            EXPECT_EQ(stopped->library, nullptr) << name;
            EXPECT_EQ(stopped->error.domain, kLibraryErrorDomain)
                << name << ": " << stopped->error.localizedDescription;
            EXPECT_EQ(stopped->error.code, LibraryErrorInternal) << name << ": " << stopped->error.localizedDescription;
            EXPECT_NE(stopped->error.localizedDescription.find(qxtest::kRequestStoppedText), std::string::npos)
                << name << ": " << stopped->error.localizedDescription;
        }
        EXPECT_EQ(compilers.size(), 1u) << name << ": the compilers running while the build was held";
        EXPECT_EQ(ownChildren(), std::vector<pid_t>{}) << name << ": a compiler was left as a child";
        for (const pid_t compiler : compilers)
            EXPECT_EQ(runningInGroup(compiler), std::vector<pid_t>{}) << name << ": a compiler's process runs on";
        EXPECT_EQ(folderFiles(folder), std::vector<std::string>{}) << name << ": the stopped build left files behind";
        EXPECT_EQ(waiting->library, nullptr) << name;
        EXPECT_EQ(waiting->error.domain, kLibraryErrorDomain) << name << ": " << waiting->error.localizedDescription;
        EXPECT_EQ(waiting->error.code, LibraryErrorInternal) << name << ": " << waiting->error.localizedDescription;
        faults::resetCounters();
        qx::Error error;
        EXPECT_NE(RuntimeCompiler(folder).compile(source, CompileOptions{}, &error), nullptr)
            << name << ": " << error.localizedDescription;
        EXPECT_EQ(faults::counters().programBuilds, 1u) << name;
        EXPECT_EQ(folderFiles(folder).size(), 1u) << name;
    }
}

}  // namespace

}  // namespace mtl_runtime_compiler_test
