// SPDX-License-Identifier: Apache-2.0
// Metal program generation: the pinned text of one transform, the shape of the entry
// function, the rewrites (and that OpenColorIO still emits the text they rewrite),
// generated lookups, table indices across stages, and the refusals, reached through
// a shader description injected in place of OpenColorIO's.
#include "colormanagement/QXColorTransform.h"

#include "colormanagement/QXColorTransformImpl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

namespace OCIO = OCIO_NAMESPACE;
using qxcm::Space;
using qxcm::Transform;

const char* const kBlend = "isAboveBreak * logSeg + ( float3(1., 1., 1.) - isAboveBreak ) * linSeg";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<std::string> rewrittenComparisons() {
    std::vector<std::string> out;
    for (const char* word : {"linear_break", "log_break"}) {
        for (int c = 0; c < 3; ++c) {
            const std::string ch = std::to_string(c);
            out.push_back("(outColor.rgb[" + ch + "] > " + word + "[" + ch + "]) ? 1.0 : 0.0");
        }
    }
    return out;
}

TEST(QXColorTransformMetal, IdentityIsOneLine) {
    const qxcm::MetalProgram p = Transform::convert(Space::ACEScg, Space::ACEScg).metalProgram();
    EXPECT_EQ(p.source, "float4 qxOCIO(float4 p) { return p; }\n");
    EXPECT_TRUE(p.textures.empty());
}

TEST(QXColorTransformMetal, GeneratedTextIsPinned) {
    // The whole program of one camera conversion; a change of OpenColorIO's Metal
    // generator or of our rewrites shows here first.
    std::ifstream file(std::string(QX_TEST_FIXTURES) + "/colormanagement/canonlog2-to-acescg.metal.txt");
    std::stringstream pinned;
    pinned << file.rdbuf();
    const qxcm::MetalProgram p = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::ACEScg).metalProgram();
    EXPECT_EQ(p.source, pinned.str());
    ASSERT_EQ(p.textures.size(), 1u);
    EXPECT_EQ(p.textures[0].dimension, 2u);  // 8192 entries folded into 4096 x 2
    EXPECT_EQ(p.textures[0].width, 4096u);
    EXPECT_EQ(p.textures[0].height, 2u);
    EXPECT_EQ(p.textures[0].channels, 1u);
    EXPECT_TRUE(p.textures[0].linear);
    EXPECT_EQ(p.textures[0].values.size(), 4096u * 2u);
}

TEST(QXColorTransformMetal, EntryFunctionShape) {
    const qxcm::MetalProgram camera = Transform::convert(Space::SLog3SGamut3Cine, Space::ACEScg).metalProgram();
    EXPECT_EQ(count(camera.source, "float4 qxCMSBase0("), 2u);  // class member and wrapper
    EXPECT_EQ(count(camera.source, "float4 qxCMSBase1("), 2u);
    EXPECT_NE(camera.source.find("float qxCCEncode(float x)"), std::string::npos);
    EXPECT_NE(camera.source.find("float qxCCDecode(float x)"), std::string::npos);
    const std::string body = camera.source.substr(camera.source.find("float4 qxOCIO("));
    EXPECT_EQ(body,
              "float4 qxOCIO(float4 p) {\n"
              "p=qxCMSBase0(p);p=select(float4(0),p,isfinite(p));\n"
              "p=qxCMSBase1(p);p=select(float4(0),p,isfinite(p));\n"
              "return p;}\n");

    const std::string fromCC = Transform::convert(Space::ACEScc, Space::SRGB).metalProgram().source;
    EXPECT_NE(fromCC.find("float4 p) {\np.rgb=float3(qxCCDecode(p.r),qxCCDecode(p.g),qxCCDecode(p.b));\np=qxCMSBase0("),
              std::string::npos);
    const std::string toCC = Transform::convert(Space::SRGB, Space::ACEScc).metalProgram().source;
    const std::string tail =
        "p=select(float4(0),p,isfinite(p));p.rgb=float3(qxCCEncode(p.r),qxCCEncode(p.g),qxCCEncode(p.b));\n"
        "return p;}\n";
    EXPECT_EQ(toCC.substr(toCC.size() - tail.size()), tail);
}

TEST(QXColorTransformMetal, RewrittenFragmentsArePresentInOpenColorIOsText) {
    // ACEScct encode and decode carry both rewritten forms in OpenColorIO 2.1's text.
    const Transform toCCT = Transform::convert(Space::ACEScg, Space::ACEScct);
    const Transform fromCCT = Transform::convert(Space::ACEScct, Space::ACEScg);
    const std::string rawEncode =
        qxcm::detail::extractMetalStage(1, toCCT.impl().processors[1])->getShaderText();
    const std::string rawDecode =
        qxcm::detail::extractMetalStage(0, fromCCT.impl().processors[0])->getShaderText();
    EXPECT_NE(rawEncode.find(kBlend), std::string::npos);
    EXPECT_NE(rawDecode.find(kBlend), std::string::npos);
    const auto comparisons = rewrittenComparisons();
    for (int c = 0; c < 3; ++c) {
        EXPECT_NE(rawEncode.find(comparisons[c]), std::string::npos) << comparisons[c];
        EXPECT_NE(rawDecode.find(comparisons[3 + c]), std::string::npos) << comparisons[3 + c];
    }
    for (const Transform& t : {toCCT, fromCCT, Transform::display(Space::ACEScct, qxcm::Output::Rec709, true)}) {
        const std::string generated = t.metalProgram().source;
        EXPECT_EQ(generated.find(kBlend), std::string::npos);
        for (const auto& text : comparisons) EXPECT_EQ(generated.find(text), std::string::npos) << text;
        EXPECT_NE(generated.find("select(linSeg, logSeg, isAboveBreak > float3(0.5f))"), std::string::npos);
    }
}

TEST(QXColorTransformMetal, ConstantTablesMoveToProgramScopeAndEveryStageHasABatchForm) {
    // The ACES output's curves carry knot and coefficient tables as class members;
    // they move before their stage's class, and the class keeps none.
    const qxcm::MetalProgram p = Transform::display(Space::ACEScct, qxcm::Output::Rec709, true).metalProgram();
    const std::size_t table = p.source.find("\nconstant float qxCMS1_grading_rgbcurve_knots_0[9] = {");
    ASSERT_NE(table, std::string::npos);
    EXPECT_LT(table, p.source.find("\nstruct qxCMS1_qxCMSBase1\n"));
    EXPECT_EQ(p.source.find("\nconst float qxCMS"), std::string::npos);
    EXPECT_EQ(p.source.find("\nconst int qxCMS"), std::string::npos);
    EXPECT_EQ(count(p.source, "\nconstant "), 8u);
    EXPECT_EQ(count(p.batchSource, "void qxCMSBase0Batch("), 2u);  // derived class's method and wrapper
    EXPECT_EQ(count(p.batchSource, "void qxCMSBase1Batch("), 2u);
    // Four blocks of eight pixels a call, every step running over the four in turn.
    EXPECT_NE(p.batchSource.find("void qxOCIOBatch(thread wide::f4 (&p)[4]) {\n"), std::string::npos);
    EXPECT_NE(p.batchSource.find("void qxCMSBase1Batch(thread wide::f4 (&qxBatches)[4])\n"), std::string::npos);
    EXPECT_NE(p.batchSource.find("#pragma GCC unroll 4\nfor (int qxB = 0; qxB < 4; ++qxB) qxTable0.apply(qxBatches[qxB], "),
              std::string::npos);
    // Both stages end in a run through a table, whose answers are finite: each
    // scrubs the lanes it computes exactly (and black, should the run's value
    // at +0 not be finite) itself, and no scrub follows it.
    EXPECT_NE(p.batchSource.find("void qxOCIOBatch(thread wide::f4 (&p)[4]) {\nqxCMSBase0Batch(p);\nqxCMSBase1Batch(p);\n}\n"),
              std::string::npos);
    EXPECT_EQ(count(p.batchSource, "qxExact = wide::finite(qxExact);\n});\nstatic const bool qxZeroFinite"), 2u);
    EXPECT_EQ(count(p.batchSource, ".zero[3])&&true;\nif (!qxZeroFinite"), 2u);
    // Every step runs eight pixels at a time, none per pixel: the gamut
    // compression's branches as masks (a nested one holding its outer one) and
    // selects, the grading curves through their eight-pixel form.
    // One camera curve and sixteen output steps, seven of them (the camera curve,
    // the tone curve's run from the logarithm to the scaling, the display's power)
    // in runs through a table of the run, with their wide steps for the lanes
    // the table leaves out.
    EXPECT_EQ(count(p.batchSource, "#pragma GCC unroll 4\nfor (int qxB = 0; qxB < 4; ++qxB)\n{\nwide::f4 outColor = qxBatches[qxB];"),
              10u);
    EXPECT_EQ(count(p.batchSource, "wide::f4 outColor = qxExact;"), 7u);
    EXPECT_EQ(count(p.batchSource, "static const wide::ChannelTable qxTable"), 3u);
    EXPECT_EQ(count(p.batchSource, "float4 qxRun"), 3u);
    EXPECT_EQ(p.batchSource.find("for (int qxK"), std::string::npos);
    EXPECT_EQ(p.batchSource.find("qxPixels"), std::string::npos);
    EXPECT_NE(p.batchSource.find("{ wide::b1 qxMask0 = ( ach != 0.f ) ;"), std::string::npos);
    EXPECT_NE(p.batchSource.find("{ wide::b1 qxMask3 = qxMask0 & ( dist . z >= 0.879999995f ) ;"), std::string::npos);
    EXPECT_NE(p.batchSource.find("outColor . rgb = select(outColor . rgb , (ach - cdist * abs ( ach ) ), qxMask0);"),
              std::string::npos);
    EXPECT_NE(p.batchSource.find("wide::f1 hue = atan2(b, a);"), std::string::npos);
    EXPECT_EQ(count(p.batchSource, "inline wide::f1 qxWide_qxCMS1_grading_rgbcurve_evalBSplineCurve_"), 2u);
    EXPECT_NE(p.batchSource.find("outColor.rgb.b = qxWide_qxCMS1_grading_rgbcurve_evalBSplineCurve_1(3, outColor.rgb.b);"),
              std::string::npos);
    // Numbers are floats, as in the shading language; names with digits stay.
    EXPECT_NE(p.source.find("float( YC > GlowMid * 2.f / 3.f )"), std::string::npos);
    EXPECT_NE(p.source.find("qxCMS1_grading_rgbcurve_knots_0[9] = {-5.26017761f,"), std::string::npos);
    // The identity has no stages and no batch form.
    EXPECT_TRUE(Transform::identity().metalProgram().batchSource.empty());
}

TEST(QXColorTransformMetal, LinearTablesGetLookupsAndIndicesRunAcrossStages) {
    // Canon Log 2 decode (a table in stage 0) to Apple Log (an inverse table in stage 1).
    const qxcm::MetalProgram p = Transform::convert(Space::CanonLog2CinemaGamutD55, Space::AppleLog).metalProgram();
    ASSERT_EQ(p.textures.size(), 2u);
    EXPECT_EQ(p.source.rfind("float4 qxCMSLookup", 0), 0u);
    EXPECT_LT(p.source.find("float4 qxCMSLookup0("), p.source.find("qxCMSBase0"));
    EXPECT_LT(p.source.find("float4 qxCMSLookup1("), p.source.find("qxCMSBase0"));
    EXPECT_EQ(p.source.find(".sample(qxCMS0_lut1d_0Sampler"), std::string::npos);
    EXPECT_EQ(p.source.find(".sample(qxCMS1_"), std::string::npos);
    EXPECT_NE(p.source.find("p=qxCMSBase0(qxBound0,qxSampler0,p);"), std::string::npos);
    EXPECT_NE(p.source.find("p=qxCMSBase1(qxBound1,qxSampler1,p);"), std::string::npos);
    EXPECT_NE(p.source.find("float4 qxOCIO(texture2d<float> qxBound0, sampler qxSampler0, texture2d<float> qxBound1, "
                            "sampler qxSampler1, float4 p) {"),
              std::string::npos);
}

// A shader description that reports whatever tables and uniforms a test asks for.
class FakeShaderDesc : public OCIO::GpuShaderDesc {
public:
    struct Table {
        unsigned width, height;
        OCIO::Interpolation interpolation;
        bool withValues;
    };
    std::vector<Table> tables;
    std::vector<std::pair<unsigned, OCIO::Interpolation>> tables3D;
    unsigned uniforms = 0;
    std::vector<float> storage = std::vector<float>(64, 0.25f);  // enough for every accepted table here
    std::vector<std::string> names{"tex0", "tex1", "tex2", "tex3"};

    void setTextureMaxWidth(unsigned) override {}
    unsigned getTextureMaxWidth() const noexcept override { return 4096; }
    bool addUniform(const char*, const DoubleGetter&) override { return false; }
    bool addUniform(const char*, const BoolGetter&) override { return false; }
    bool addUniform(const char*, const Float3Getter&) override { return false; }
    bool addUniform(const char*, const SizeGetter&, const VectorFloatGetter&) override { return false; }
    bool addUniform(const char*, const SizeGetter&, const VectorIntGetter&) override { return false; }
    void addTexture(const char*, const char*, unsigned, unsigned, TextureType, OCIO::Interpolation,
                    const float*) override {}
    void add3DTexture(const char*, const char*, unsigned, OCIO::Interpolation, const float*) override {}
    unsigned getNumUniforms() const noexcept override { return uniforms; }
    const char* getUniform(unsigned, UniformData&) const override { return "u"; }
    unsigned getNumTextures() const noexcept override { return static_cast<unsigned>(tables.size()); }
    void getTexture(unsigned index, const char*& textureName, const char*& samplerName, unsigned& width,
                    unsigned& height, TextureType& channel, OCIO::Interpolation& interpolation) const override {
        textureName = names[index].c_str();
        samplerName = "smp";
        width = tables[index].width;
        height = tables[index].height;
        channel = TEXTURE_RED_CHANNEL;
        interpolation = tables[index].interpolation;
    }
    void getTextureValues(unsigned index, const float*& values) const override {
        values = tables[index].withValues ? storage.data() : nullptr;
    }
    unsigned getNum3DTextures() const noexcept override { return static_cast<unsigned>(tables3D.size()); }
    void get3DTexture(unsigned index, const char*& textureName, const char*& samplerName, unsigned& edge,
                      OCIO::Interpolation& interpolation) const override {
        textureName = "lut3d";
        samplerName = "lut3dSampler";
        edge = tables3D[index].first;
        interpolation = tables3D[index].second;
    }
    void get3DTextureValues(unsigned, const float*& values) const override { values = storage.data(); }
};

std::string generateWith(const std::shared_ptr<FakeShaderDesc>& desc, std::string* source = nullptr) {
    const Transform t = Transform::convert(Space::ACEScg, Space::SRGB);
    try {
        const qxcm::MetalProgram p = qxcm::detail::generateMetalProgram(
            t.impl(), [&](std::size_t, const OCIO::ConstProcessorRcPtr&) -> OCIO::GpuShaderDescRcPtr { return desc; });
        if (source) *source = p.source;
        return "ok";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(QXColorTransformMetal, RefusalsThroughAnInjectedDescription) {
    const std::string key = Transform::convert(Space::ACEScg, Space::SRGB).key();
    auto desc = std::make_shared<FakeShaderDesc>();
    desc->uniforms = 1;
    EXPECT_EQ(generateWith(desc), "Fixed CMS transform unexpectedly requires dynamic uniforms: " + key);

    desc = std::make_shared<FakeShaderDesc>();
    desc->tables3D = {{257, OCIO::INTERP_TETRAHEDRAL}};
    EXPECT_EQ(generateWith(desc), "CMS 3D texture is too large");
    desc->tables3D = {{224, OCIO::INTERP_TETRAHEDRAL}};  // 224^3 * 3 values exceed 2^25
    EXPECT_EQ(generateWith(desc), "Unsupported CMS shader texture: " + key);
    desc->tables3D = {{2, OCIO::INTERP_LINEAR}};
    EXPECT_EQ(generateWith(desc), "ok");

    desc = std::make_shared<FakeShaderDesc>();
    desc->tables = {{16385, 1, OCIO::INTERP_LINEAR, true}};
    EXPECT_EQ(generateWith(desc), "CMS texture is too large");
    desc->tables = {{16, 16385, OCIO::INTERP_LINEAR, true}};
    EXPECT_EQ(generateWith(desc), "CMS texture is too large");
    desc->tables = {{4, 1, OCIO::INTERP_CUBIC, true}};
    EXPECT_EQ(generateWith(desc), "Unsupported CMS shader texture: " + key);
    desc->tables = {{4, 1, OCIO::INTERP_NEAREST, false}};
    EXPECT_EQ(generateWith(desc), "Unsupported CMS shader texture: " + key);
    desc->tables = {{0, 1, OCIO::INTERP_NEAREST, true}};
    EXPECT_EQ(generateWith(desc), "Unsupported CMS shader texture: " + key);

    // Both stages share the description here: tables of stage 1 continue the indices
    // and only linear tables get lookups.
    desc->tables = {{4, 1, OCIO::INTERP_NEAREST, true}, {2, 2, OCIO::INTERP_LINEAR, true}};
    std::string source;
    ASSERT_EQ(generateWith(desc, &source), "ok");
    EXPECT_EQ(count(source, "float4 qxCMSLookup"), 2u);
    EXPECT_NE(source.find("float4 qxCMSLookup1(texture2d<float> t,float2 uv)"), std::string::npos);
    EXPECT_NE(source.find("float4 qxCMSLookup3(texture2d<float> t,float2 uv)"), std::string::npos);
    EXPECT_NE(source.find("p=qxCMSBase1(qxBound2,qxSampler2,qxBound3,qxSampler3,p);"), std::string::npos);
    EXPECT_NE(source.find("texture1d<float> qxBound0, sampler qxSampler0, texture2d<float> qxBound1"), std::string::npos);
}

}  // namespace

namespace {

// One stage of OpenColorIO's form whose steps are `steps`.
OCIO::GpuShaderDescRcPtr tableStageDesc(std::size_t i, const std::string& steps) {
    const std::string n = std::to_string(i), owner = "qxCMS" + n + "_qxCMSBase" + n, name = "qxCMSBase" + n;
    const std::string text = "\n// Declaration of class wrapper\n\nstruct " + owner + "\n{\n" + owner + "(\n)\n{\n}\n\n\n" +
                             "float4 " + name + "(float4 inPixel)\n{\n  float4 outColor = inPixel;\n" + steps +
                             "\n  return outColor;\n}\n\n};\nfloat4 " + name + "(\n  float4 inPixel)\n{\n  return " + owner +
                             "(\n  )." + name + "(inPixel);\n}\n";
    auto desc = OCIO::GpuShaderDesc::CreateShaderDesc();
    desc->createShaderText("", "", "", text.c_str(), "");
    return desc;
}

TEST(QXColorTransformMetal, OnlyRunsThatKeepChannelsApartGoThroughTables) {
    // A step that keeps each channel to itself and takes a logarithm becomes a
    // table; one that reads another channel, or a scalar of the pixel, does not,
    // and ends the run before it.
    const std::string apart = "  {\n    outColor.rgb = log(max(float3(1e-10f, 1e-10f, 1e-10f), outColor.rgb)) * float3(2.f, 2.f, 2.f);\n  }\n";
    const std::string crossed[] = {
        "  {\n    outColor.rgb.r = log(outColor.rgb.g);\n  }\n",
        "  {\n    float3 v = float3(outColor.rgb.g, outColor.rgb.r, outColor.rgb.b);\n    outColor.rgb = log(v);\n  }\n",
        "  {\n    float y = outColor.rgb.r + outColor.rgb.g;\n    outColor.rgb = log(outColor.rgb) * y;\n  }\n",
        "  {\n    outColor.rgb = log(float3(outColor.rgb.r));\n  }\n",
        "  {\n    outColor.rgb = log(outColor.rgb) * outColor.a;\n  }\n",
    };
    const Transform t = Transform::convert(Space::ACEScg, Space::SRGB);
    auto batch = [&](const std::string& steps) {
        return qxcm::detail::generateMetalProgram(t.impl(), [&](std::size_t i, const OCIO::ConstProcessorRcPtr&) {
                   return tableStageDesc(i, steps);
               }).batchSource;
    };
    const std::string alone = batch(apart);
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(count(alone, "static const wide::ChannelTable qxTable0"), 2u);  // one a stage
    for (const std::string& step : crossed) {
        const std::string b = batch(step);
        ASSERT_FALSE(b.empty()) << step;
        EXPECT_EQ(count(b, "wide::ChannelTable"), 0u) << step;
        EXPECT_EQ(count(batch(apart + step + apart), "wide::ChannelTable"), 4u) << step;  // two runs a stage
    }
}

}  // namespace
