// SPDX-License-Identifier: Apache-2.0
// Programs compiled at run time: bit-identical to a built-in twin, compile errors
// as library errors with diagnostics, the private cache, and a program in the
// form the colour-management generator emits.
#include "metal/MTLRuntimeCompiler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "MTLTestSupport.h"
#include "QXTestSupport.h"

using namespace mtl;

namespace {

// The built-in twin of the generated kernel below: same text, same header.
void qxTestTwin(texture2d<float, access::read> src, texture2d<float, access::write> dst, const float& gain, uint2 gid) {
    const float4 p = src.read(gid);
    float3 c = pow(max(p.rgb * gain, float3(0.0f)), float3(1.0f / 2.4f));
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

}  // namespace
