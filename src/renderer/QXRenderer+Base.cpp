// SPDX-License-Identifier: Apache-2.0
// The base-stage pass: gathers the pass's inputs (LUT and colour-table textures,
// spider samples, masks, the colour-management input pre-pass, the whites
// statistic), draws every stage of a segment in one fragment pass, and refreshes
// the preview. The fragment functions are in kernels/QXKernels+BaseFragments.cpp,
// their shared body in kernels/QXBaseShade.h and the stage maths in
// QXBaseStageMath.h (its parts: QXBaseStages.h, QXBaseStagePlans.h, QXWhitesStatistic.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "effect/QXModel.h"
#include "effect/QXSpiderMesh.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStagePlans.h"
#include "renderer/QXWhitesStatistic.h"
#include "renderer/QXCMRender.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXLocalContrastPlanes.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXSpiderMesh.h"

namespace {

constexpr const char* kBadRange = "原生工具分段范围无效";
constexpr const char* kBadSpider = "蜘蛛盘数据无效";
constexpr const char* kNoHostTexture = "宿主图像纹理不可用";
constexpr const char* kNoSpiderBuffer = "无法分配蜘蛛盘缓冲区";
constexpr const char* kNoMaskBuffer = "无法分配蒙版缓冲区";
constexpr const char* kNoWorkingTexture = "无法分配调色缓冲区";
constexpr const char* kNoCSTTexture = "无法分配 CST 缓冲区";
constexpr const char* kNoCSTBlendTexture = "无法分配一级蒙版缓冲区";
constexpr const char* kNoReferenceTexture = "原生工具参考纹理不可用";
constexpr const char* kNoCameraLUT = "相机输入转换资源缺失";
constexpr const char* kNoColorTable = "颜色查表构建失败";

// Camera input list: index -> resource name (index 0: none).
constexpr const char* kCameraInputs[18] = {
    "",
    "apple_log_to_rec709",
    "arri_logc3_to_rec709",
    "arri_logc4_to_rec709",
    "blackmagic_film_gen5_to_rec709",
    "canon_clog_bt709_to_rec709",
    "canon_clog2_cinema_gamut_to_rec709",
    "canon_clog3_cinema_gamut_to_rec709",
    "dji_dlog_to_rec709",
    "dji_dlog_m_to_rec709",
    "fujifilm_flog_to_rec709",
    "fujifilm_flog2_to_rec709",
    "nikon_nlog_to_rec709",
    "panasonic_vlog_vgamut_to_rec709",
    "red_log3g10_rwg_to_rec709",
    "sony_slog2_sgamut_to_rec709",
    "sony_slog3_sgamut3cine_to_rec709",
    "sony_hlg_bt2020_to_rec709",
};

std::string pathOf(const ns::Value& paths, const char* key) {
    const ns::Value& v = paths[key];
    return v.isString() ? v.string() : std::string();
}

bool regularFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The bundle resource of a camera input, or empty when missing.
std::string cameraInputPath(int index) {
    if (index < 1 || index >= 18) return {};
    const std::string dir = QXColorTables::bundleDirectory();
    const std::string name = std::string("InputLUTs/") + kCameraInputs[index] + ".qxlut";
    for (const std::string& candidate : {dir + "/Resources/" + name, dir + "/" + name})
        if (regularFile(candidate)) return candidate;
    return {};
}

// The four vertices of the draw: the destination tile's place in the source tile
// as texture coordinates, positions in pixels around the centre.
void passVertices(const fx::ImageTile& source, const fx::ImageTile& destination, std::size_t width,
                  std::size_t height, QXPassVertex out[4]) {
    const fx::Rect s = source.tilePixelBounds(), d = destination.tilePixelBounds();
    const double sw = double(s.right - s.left), sh = double(s.top - s.bottom);
    const float uLeft = float((d.left - s.left) / sw), uRight = float((d.right - s.left) / sw);
    float vBottom = float((s.top - d.bottom) / sh), vTop = float((s.top - d.top) / sh);
    if (source.imageOrigin() == fx::kImageOriginBottomLeft) {
        vBottom = 1.0f - vBottom;
        vTop = 1.0f - vTop;
    }
    const float w = float(width) / 2.0f, h = float(height) / 2.0f;
    const float flip = destination.imageOrigin() == fx::kImageOriginBottomLeft ? -1.0f : 1.0f;
    out[0] = {w, -h * flip, uRight, vBottom};
    out[1] = {-w, -h * flip, uLeft, vBottom};
    out[2] = {w, h * flip, uRight, vTop};
    out[3] = {-w, h * flip, uLeft, vTop};
}

// The pass works in half floats on a host's half-float frame, and in 32-bit floats
// on a 32-bit source: the image between two segments of a cut render (and a managed
// path's display-domain image) must not be rounded to half again, or the
// ill-conditioned stages after the cut (OKLab's cube roots near zero under a strong
// saturation) move strongly graded colours far from the whole pass.
std::shared_ptr<mtl::Texture> workingTexture(mtl::Device& device, std::size_t width, std::size_t height,
                                             mtl::PixelFormat sourceFormat) {
    const mtl::PixelFormat format =
        sourceFormat == mtl::PixelFormat::RGBA32Float ? mtl::PixelFormat::RGBA32Float : mtl::PixelFormat::RGBA16Float;
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, width, height);
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
    return device.newTexture(d);
}

}  // namespace

void QXBypassNeutralSections(QXUniforms* u) {
    static const char* const kKeys[] = {"curve", "hsl", "grading", "primaries", "levels", "balance"};
    for (const char* key : kKeys) {
        const QXSection* section = QXSectionForKey(key);
        if (!section) continue;
        const bool neutral = std::all_of(section->rows.begin(), section->rows.end(), [&](const QXDescriptor* row) {
            return !row->hasSlot() || QXUniformFloat(*u, std::size_t(row->offset)) == float(row->defaultValue);
        });
        if (!neutral) continue;
        for (const QXDescriptor& d : QXDescriptors())
            if (d.pid == section->enabled && d.hasSlot()) QXSetUniformFloat(u, std::size_t(d.offset), 0.0f);
    }
}

namespace {

bool anyBasicSliderActive(const QXUniforms& u) {
    struct Slider {
        float value, enabled, section;
    };
    const Slider sliders[] = {
        {u.exposure, u.exposureEnabled, u.baseSectionEnabled},       {u.contrast, u.contrastEnabled, u.baseSectionEnabled},
        {u.highlights, u.highlightsEnabled, u.baseSectionEnabled},   {u.shadows, u.shadowsEnabled, u.baseSectionEnabled},
        {u.whites, u.whitesEnabled, u.baseSectionEnabled},           {u.blacks, u.blacksEnabled, u.baseSectionEnabled},
        {u.temperature, u.temperatureEnabled, u.colorSectionEnabled}, {u.tint, u.tintEnabled, u.colorSectionEnabled},
        {u.saturation, u.saturationEnabled, u.colorSectionEnabled},  {u.vibrance, u.vibranceEnabled, u.colorSectionEnabled},
        {u.texture, u.textureEnabled, u.baseSectionEnabled},         {u.clarity, u.clarityEnabled, u.baseSectionEnabled},
        {u.dehaze, u.dehazeEnabled, u.baseSectionEnabled},
    };
    return std::any_of(std::begin(sliders), std::end(sliders),
                       [](const Slider& s) { return s.value != 0.0f && s.enabled > 0.5f && s.section > 0.5f; });
}
}  // namespace

void QXBypassIdleSkin(QXUniforms* u) {
    if (u->skinVisualize > 0.5f) return;
    const float sections[] = {u->curveSectionEnabled,      u->hslSectionEnabled,         u->colorGradingSectionEnabled,
                              u->primariesSectionEnabled,  u->levelsSectionEnabled,      u->blackWhiteSectionEnabled,
                              u->colorBalanceSectionEnabled};
    if (std::any_of(std::begin(sections), std::end(sections), [](float s) { return s > 0.5f; })) return;
    const QXFloat4& extra = u->extraPostLUTStrengths;
    if (u->preLUTStrength != 0.0f || u->postLUTStrength != 0.0f || extra.x != 0.0f || extra.y != 0.0f ||
        extra.z != 0.0f || extra.w != 0.0f)
        return;
    if (anyBasicSliderActive(*u)) return;
    u->skinProtection.x = 0.0f;
}

std::vector<std::shared_ptr<mtl::Texture>> QXRenderer::textures(const ns::Value& paths, QXUniforms* u,
                                                                 QXDeviceEntry& entry, qx::Error* error) {
    std::vector<std::shared_ptr<mtl::Texture>> list(QXBaseLUTCount);
    // Input LUT.
    std::string inputPath;
    int index = 0;
    const float configured = u->cm.configured;
    const bool wanted = u->inputSectionEnabled > 0.5f &&
                        (configured < 0.0f || (configured <= 0.5f && (!pathOf(paths, "input").empty() ||
                                                                      u->inputProfile >= 0.5f)));
    if (wanted) {
        inputPath = pathOf(paths, "input");
        index = int(std::lround(u->inputProfile));
    } else {
        u->inputProfile = 0.0f;
        u->preLUTStrength = 0.0f;
    }
    if (inputPath.empty() && index >= 1) {
        inputPath = cameraInputPath(index);
        if (inputPath.empty()) {
            QXRenderFail(error, kNoCameraLUT);
            return {};
        }
    }
    list[0] = lut(inputPath, entry, error);
    if (!list[0]) return {};
    if (inputPath.empty()) u->preLUTStrength = 0.0f;

    // Look LUTs.
    if (u->lookSectionEnabled <= 0.5f) u->extraLookSectionEnableds = QXFloat4{0.0f, 0.0f, 0.0f, 0.0f};
    float* strengths[5] = {&u->postLUTStrength, &u->extraPostLUTStrengths.x, &u->extraPostLUTStrengths.y,
                           &u->extraPostLUTStrengths.z, &u->extraPostLUTStrengths.w};
    const float extraEnabled[4] = {u->extraLookSectionEnableds.x, u->extraLookSectionEnableds.y,
                                   u->extraLookSectionEnableds.z, u->extraLookSectionEnableds.w};
    for (int i = 0; i < 5; ++i) {
        std::string path;
        if (u->lookSectionEnabled > 0.5f && (i == 0 || extraEnabled[i - 1] > 0.5f))
            path = pathOf(paths, ("look" + std::to_string(i)).c_str());
        list[1 + i] = lut(path, entry, error);
        if (!list[1 + i]) return {};
        if (path.empty()) *strengths[i] = 0.0f;
    }

    QXColorTables::fillPrimaries(u);
    list[6] = m_tables.hslForDevice(*entry.device, *u);
    if (list[6]) list[7] = m_tables.whiteBalanceForDevice(*entry.device, *u);
    if (list[7]) list[8] = m_tables.gradingForDevice(*entry.device, *u);
    if (!list[8]) {
        const std::string message = m_tables.lastError();
        QXRenderFail(error, message.empty() ? kNoColorTable : message);
        return {};
    }
    return list;
}

bool QXRenderer::renderLegacy(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& masks,
                              qx::Error* error) {
    return renderLegacy(source, destination, uniforms, paths, spider, masks, -1, -1, nullptr, nullptr, nullptr, false,
                        error);
}

namespace {

// What the steps of one base-stage pass hand each other: the request, then what
// each step binds or decides for those after it.
struct BasePass {
    const fx::ImageTile& source;
    const fx::ImageTile& destination;
    QXUniforms& u;
    const ns::Value& paths;
    const ns::Value& masks;
    const ns::Bytes& spider;  // the spider blob (empty: no mesh)
    std::int64_t stageFirst, stageLast;
    bool segment;  // a range of the stages rather than all of them

    qx::SpiderMesh mesh{};
    QXDeviceEntryRef entry{};
    fx::TextureRef sourceTexture{}, destinationTexture{};
    bool prePass = false;  // the colour-management input pre-pass is asked for
    QXBlackWhiteBinding blackWhite{};
    std::vector<std::shared_ptr<mtl::Texture>> luts{};
    bool spiderOn = false;
    std::shared_ptr<mtl::Buffer> maskEntries{};
    QXMaskHeader maskHeader{};
    bool masked = false;
    std::shared_ptr<mtl::RenderPipelineState> pipeline{};

    QXCMRenderBlock block{};
    bool managedPrePass = false;
    bool coversWhites = false, whitesStatistic = false;
    qx::base::LocalContrastPlan localPlan{};
    bool divideInDraw = false;
    QXDrawSource drawSource{};

    std::size_t width = 0, height = 0;
    std::shared_ptr<mtl::Texture> working{}, original{};
    std::shared_ptr<mtl::CommandBuffer> commands{};
    std::shared_ptr<mtl::Buffer> whitesBuffer{};
    QXLocalPlanes localPlanes{};
    std::shared_ptr<mtl::Buffer> previewBuffer{};
};

// The grid of a kernel over the whole frame, in groups of 16 x 16.
constexpr mtl::GridSize kFrameGroup{16, 16, 1};
mtl::GridSize frameGrid(const BasePass& pass) { return mtl::GridSize{pass.width, pass.height, 1}; }

// One compute kernel of the pass, encoded on the pass's command buffer.
template <class Bind>
void dispatch(BasePass& pass, const char* name, Bind&& bind, mtl::GridSize grid, mtl::GridSize group) {
    auto encoder = pass.commands->computeCommandEncoder();
    encoder->setComputePipelineState(pass.entry->kernel(name));
    bind(*encoder);
    encoder->dispatchThreads(grid, group);
    encoder->endEncoding();
}

// A bad stage range or spider blob is refused before anything is bound.
bool checkRequest(BasePass& pass, qx::Error* error) {
    if (pass.segment && (pass.stageFirst > pass.stageLast || pass.stageLast >= QXBaseStageCount))
        return QXRenderFail(error, kBadRange);
    const ns::Bytes& blob = pass.spider;
    if (!blob.empty()) {
        if (blob.size() != qx::kSpiderMeshSize) return QXRenderFail(error, kBadSpider);
        std::memcpy(&pass.mesh, blob.data(), qx::kSpiderMeshSize);
        if (!qx::validMesh(pass.mesh)) return QXRenderFail(error, kBadSpider);
    }
    return true;
}

// The primary section's switch governs input, basis and output: off, they are off too.
void applyPrimarySection(QXUniforms& u) {
    if (u.primarySectionEnabled >= 0.5f) return;
    u.inputSectionEnabled = 0.0f;
    u.cm.basisEnabled = 0.0f;
    u.cm.outputEnabled = 0.0f;
}

// The LUT files the pass names, which the renderer keeps as the ones in use.
std::set<std::string> namedLUTPaths(const ns::Value& paths) {
    std::set<std::string> active;
    if (paths.isDictionary())
        for (const auto& [key, value] : paths.dictionary())
            if (value.isString()) active.insert(value.string());
    return active;
}

// The device of the destination and both host textures on it: nothing is drawn without them.
bool bindDevice(QXRenderer& renderer, BasePass& pass, qx::Error* error) {
    pass.entry = renderer.device(pass.destination.deviceRegistryID(), error);
    if (!pass.entry) return false;
    pass.sourceTexture = pass.source.metalTextureForDevice(*pass.entry->device);
    pass.destinationTexture = pass.destination.metalTextureForDevice(*pass.entry->device);
    if (!pass.sourceTexture || !pass.destinationTexture) return QXRenderFail(error, kNoHostTexture);
    return true;
}

// The colour-management input pre-pass runs with stage 0, unless an input LUT or camera profile converts it.
bool asksInputPrePass(const BasePass& pass) {
    const bool coversStage0 = pass.stageFirst == -1 || pass.stageFirst == 0;
    bool prePass = pass.u.cm.configured >= 0.0f && coversStage0;
    if (prePass && pass.u.cm.configured <= 0.5f)
        prePass = pathOf(pass.paths, "input").empty() && pass.u.inputProfile < 0.5f;
    return prePass;
}

// Neutral sections, missing LUTs and idle skin protection switched off, so the draw skips them (LUTs gathered).
bool prepareUniforms(QXRenderer& renderer, BasePass& pass, qx::Error* error) {
    QXUniforms& u = pass.u;
    QXBypassNeutralSections(&u);
    const float mix = std::isnan(u.cm.blackWhiteMix) ? 0.0f : std::clamp(u.cm.blackWhiteMix, 0.0f, 1.0f);
    pass.blackWhite.mix = mix;
    if (mix == 0.0f) u.blackWhiteSectionEnabled = 0.0f;
    pass.luts = renderer.textures(pass.paths, &u, *pass.entry, error);
    if (pass.luts.empty()) return false;
    QXBypassIdleSkin(&u);
    return true;
}

// The spider samples, uploaded only when the blob changed: the device entry keeps them between frames.
bool bindSpider(BasePass& pass, qx::Error* error) {
    const QXUniforms& u = pass.u;
    const ns::Bytes& blob = pass.spider;
    if (!(u.spiderSectionEnabled > 0.5f && u.spiderMix > 0.0f && !blob.empty())) return true;
    QXDeviceEntry& entry = *pass.entry;
    const qx::SpiderMesh& mesh = pass.mesh;
    if (entry.spiderData != blob) {
        const std::vector<float> samples = qx::meshSamples(mesh);
        entry.spiderData = blob;
        entry.spiderActive = std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
        entry.spiderBuffer.reset();
        entry.spiderHues = entry.spiderRings = 0;
        if (entry.spiderActive) {
            // The samples, then (from a 16-byte boundary) the warp's record of them.
            const std::size_t sampleBytes = samples.size() * sizeof(float);
            const std::size_t warpAt = (sampleBytes + 15) / 16 * 16;
            std::vector<unsigned char> bytes(warpAt + QXSpiderWarpBytes(mesh.hues, mesh.rings));
            std::memcpy(bytes.data(), samples.data(), sampleBytes);
            QXSpiderWarpWrite(samples.data(), mesh.hues, mesh.rings, bytes.data() + warpAt);
            entry.spiderBuffer = entry.device->newBuffer(bytes.data(), bytes.size());
            entry.spiderWarpOffset = warpAt;
            if (!entry.spiderBuffer) {
                entry.spiderData.clear();
                entry.spiderActive = false;
                return QXRenderFail(error, kNoSpiderBuffer);
            }
            entry.spiderHues = mesh.hues;
            entry.spiderRings = mesh.rings;
        }
    }
    pass.spiderOn = entry.spiderActive && entry.spiderBuffer;
    return true;
}

// The masks that limit each base tool's stages and give the skin stage its faces; a segment always binds them.
bool bindMasks(QXRenderer& renderer, BasePass& pass, qx::Error* error) {
    const bool noMasks = pass.masks.count() == 0 && renderer.faceEntries().empty();
    if (pass.segment || !noMasks || pass.u.skinFaceOnly > 0.5f) {
        const ns::Value dictionary = pass.masks.isDictionary() ? pass.masks : ns::Value(ns::Dictionary{});
        pass.maskEntries = renderer.maskBuffer(dictionary, pass.source, *pass.entry->device, &pass.maskHeader);
    }
    pass.masked = (pass.maskEntries && pass.maskHeader.count != 0) || pass.u.skinFaceOnly > 0.5f;
    if ((pass.masked || pass.segment) && !pass.maskEntries) return QXRenderFail(error, kNoMaskBuffer);
    return true;
}

// The draw's pipeline, made once per device for each target format and fragment (whole, masked, segment).
bool bindPipeline(BasePass& pass, qx::Error* error) {
    QXDeviceEntry& entry = *pass.entry;
    const mtl::PixelFormat format = pass.destinationTexture->pixelFormat();
    const std::string key = std::to_string(static_cast<unsigned long>(format)) + "-" + (pass.masked ? "1" : "0") +
                            "-" + (pass.segment ? "1" : "0");
    std::shared_ptr<mtl::RenderPipelineState>& pipeline = entry.pipelines[key];
    if (!pipeline) {
        mtl::RenderPipelineDescriptor d;
        d.label = "Quilo调色 base " + key;
        d.vertexFunction = entry.library->newFunction("qxVertex");
        d.fragmentFunction = entry.library->newFunction(
            pass.segment ? "qxSegmentFragment" : (pass.masked ? "qxMaskedFragment" : "qxFragment"));
        d.colorAttachments[0].pixelFormat = format;
        qx::Error failure;
        pipeline = entry.device->newRenderPipelineState(d, &failure);
        if (!pipeline) {
            entry.pipelines.erase(key);
            if (error) *error = failure;
            return false;
        }
    }
    pass.pipeline = pipeline;
    return true;
}

// Which readers of the input run besides the draw, and whether the draw divides the source by alpha itself.
void planReads(const QXRenderer& renderer, BasePass& pass) {
    const QXUniforms& u = pass.u;
    // What reads the un-premultiplied input besides the draw: the colour-management
    // pre-pass and a segment's original reference (the preview capture, the whites
    // statistic and the local-contrast planes read it either way).
    if (pass.prePass && !identityCM(u) && u.cm.mix > 0.0f) {
        pass.block = QXCMRender(u.cm);
        pass.block.flags = (pass.block.flags & ~QXCMRenderInputEnabled) |
                           (u.inputSectionEnabled > 0.5f ? QXCMRenderInputEnabled : 0u);
        pass.managedPrePass = pass.block.flags != 0;
    }
    const int tone = QXStageIndex(QXBaseStage::tone);  // the stage that reads the statistic
    pass.coversWhites = !pass.segment || (pass.stageFirst <= tone && tone <= pass.stageLast);
    pass.whitesStatistic = !renderer.isExporting() && pass.coversWhites && u.whites > 0.0f &&
                           u.whitesEnabled > 0.5f && u.baseSectionEnabled > 0.5f;
    pass.localPlan = qx::base::makeLocalContrastPlan(u);
    const mtl::PixelFormat sourceFormat = pass.sourceTexture->pixelFormat();
    // Unless the colour-management pre-pass reads it, the draw (and the whites
    // statistic and local-contrast planes before it) divide the source by alpha
    // themselves and no working texture is written: the frame is read once per
    // reader instead of once more and written. (A draw onto its own source keeps
    // the working copy: its pixels would be overwritten before a neighbour reads
    // them.)
    pass.divideInDraw = !pass.managedPrePass && !pass.segment && pass.sourceTexture != pass.destinationTexture &&
                        (sourceFormat == mtl::PixelFormat::RGBA16Float ||
                         sourceFormat == mtl::PixelFormat::RGBA32Float);
    pass.drawSource = QXDrawSource{pass.divideInDraw ? 1u : 0u,
                                   sourceFormat == mtl::PixelFormat::RGBA32Float ? 0u : 1u,
                                   renderer.toolCodeValues() ? 0u : 1u, renderer.managedFinishing() ? 1u : 0u};
}

// The un-premultiplied input (the source itself when the draw divides by alpha) and the command buffer.
bool encodeWorking(BasePass& pass, qx::Error* error) {
    pass.width = pass.sourceTexture->width(), pass.height = pass.sourceTexture->height();
    pass.working = pass.divideInDraw ? pass.sourceTexture
                                     : workingTexture(*pass.entry->device, pass.width, pass.height,
                                                      pass.sourceTexture->pixelFormat());
    if (!pass.working) return QXRenderFail(error, kNoWorkingTexture);
    pass.commands = pass.entry->queue->commandBuffer();
    if (!pass.commands) return QXRenderFail(error, QXRendererDefaultFailure);
    if (!pass.divideInDraw)
        dispatch(pass, "qxUnpremultiply", [&](mtl::ComputeCommandEncoder& e) {
            e.setTexture(pass.sourceTexture, 0);
            e.setTexture(pass.working, 1);
        }, frameGrid(pass), kFrameGroup);
    return true;
}

// The colour-management input pre-pass, which the draw then reads as its input.
bool encodeInputPrePass(QXRenderer& renderer, BasePass& pass, qx::Error* error) {
    if (!pass.managedPrePass) return true;
    const mtl::PixelFormat sourceFormat = pass.sourceTexture->pixelFormat();
    auto managed = workingTexture(*pass.entry->device, pass.width, pass.height, sourceFormat);
    if (!managed) return QXRenderFail(error, kNoCSTTexture);
    const float cmMix = pass.u.cm.mix;
    dispatch(pass, "qxColorManagement", [&](mtl::ComputeCommandEncoder& e) {
        e.setTexture(pass.working, 0);
        e.setTexture(managed, 1);
        e.setBytes(&pass.block, sizeof pass.block, 0);
        e.setBytes(&cmMix, sizeof cmMix, 1);
    }, frameGrid(pass), kFrameGroup);
    // A masked pass limits the pre-pass by the primary tool's masks (header
    // word 5 = 0 selects them; word 6 = 0 leaves the face entries out).
    // Without primary masks the weight is 1 everywhere and the blend would
    // give the pre-pass back exactly, so it is not dispatched.
    const bool primaryMasked = pass.masks.isDictionary() && pass.masks["primary"].count() != 0;
    if (pass.masked && primaryMasked) {
        auto blended = workingTexture(*pass.entry->device, pass.width, pass.height, sourceFormat);
        if (!blended) return QXRenderFail(error, kNoCSTBlendTexture);
        QXMaskHeader prePassHeader = pass.maskHeader;
        prePassHeader.type = 0;
        prePassHeader.faces = 0;
        if (!renderer.encodeBlend(pass.working, managed, blended, pass.maskEntries, prePassHeader, *pass.entry,
                                  *pass.commands))
            return QXRenderFail(error, QXRendererDefaultFailure);
        managed = blended;
    }
    pass.working = managed;
    return true;
}

// The original a segment's qualifiers read (the caller's, else this input), kept for later segments on request.
bool bindOriginal(BasePass& pass, const fx::ImageTile* originalReference,
                  std::shared_ptr<fx::ImageTile>* captureOriginal, qx::Error* error) {
    pass.original = pass.working;
    if (pass.segment && originalReference) {
        pass.original = originalReference->metalTextureForDevice(*pass.entry->device);
        if (!pass.original) return QXRenderFail(error, kNoReferenceTexture);
    }
    if (pass.segment && captureOriginal && !*captureOriginal) {
        auto tile = std::make_shared<QXExportTile>(pass.original, pass.entry->device->registryID());
        tile->setBounds(pass.source.tilePixelBounds(), pass.source.imageOrigin());
        tile->setPixelAspect(pass.source.pixelAspect());
        *captureOriginal = tile;
    }
    return true;
}

// The whites statistic: 0.5 unless the whites adjustment needs the scene's.
bool encodeWhitesStatistic(BasePass& pass, qx::Error* error) {
    const float neutralWhites = 0.5f;
    pass.whitesBuffer = pass.entry->device->newBuffer(&neutralWhites, sizeof neutralWhites);
    if (!pass.whitesBuffer) return QXRenderFail(error, kNoWorkingTexture);
    const mtl::GridSize whitesGroup{std::size_t(qx::base::kWhitesThreads), 1, 1};  // one group of 256
    if (pass.whitesStatistic) {
        dispatch(pass, "qxWhitesSceneStatistics", [&](mtl::ComputeCommandEncoder& e) {
            e.setTexture(pass.original, 0);
            e.setTexture(pass.luts[7], 1);
            e.setBytes(&pass.u, sizeof pass.u, 0);
            e.setBuffer(pass.whitesBuffer, 0, 1);
            e.setBytes(&pass.drawSource, sizeof pass.drawSource, 2);
        }, whitesGroup, whitesGroup);
    }
    return true;
}

// The local-contrast planes, built once before the draw when it covers stage 2 and a local slider is active.
bool encodeLocalPlanes(BasePass& pass, qx::Error* error) {
    if (!pass.coversWhites || pass.localPlan.neutral || pass.original->width() == 0 ||
        pass.original->height() == 0)
        return true;
    // The tools' radii follow the whole picture, not the tile this pass draws.
    const fx::Rect image = pass.source.imagePixelBounds();
    return QXEncodeLocalPlanes(*pass.entry, *pass.commands, pass.original, pass.localPlan, pass.divideInDraw,
                               pass.drawSource.light == 1, &pass.localPlanes, error, image.right - image.left,
                               image.top - image.bottom);
}

// The preview capture of the input, when one is due and the pass starts at stage 0.
void encodePreviewCapture(QXRenderer& renderer, BasePass& pass) {
    if (!((!pass.segment || pass.stageFirst == 0) && renderer.previewCaptureDue())) return;
    pass.previewBuffer = pass.entry->device->newBuffer(QXPreviewBytes);
    if (!pass.previewBuffer) return;
    const float strength = pass.u.inputSectionEnabled > 0.5f ? pass.u.preLUTStrength : 0.0f;
    dispatch(pass, "qxInputAnalysis", [&](mtl::ComputeCommandEncoder& e) {
        e.setTexture(pass.working, 0);
        e.setTexture(pass.luts[0], 1);
        e.setBuffer(pass.previewBuffer, 0, 0);
        e.setBytes(&strength, sizeof strength, 1);
        e.setBytes(&pass.drawSource, sizeof pass.drawSource, 2);
    }, mtl::GridSize{QXPreviewWidth, QXPreviewHeight, 1}, mtl::GridSize{8, 8, 1});
}

// The draw: every stage of the pass (or of its segment) in one fragment pass.
void encodeDraw(BasePass& pass, const fx::ImageTile* skinReference, bool suppressBlackWhite) {
    const QXUniforms& u = pass.u;
    QXDeviceEntry& entry = *pass.entry;
    mtl::RenderPassDescriptor descriptor;
    descriptor.colorAttachments[0].texture = pass.destinationTexture;
    descriptor.colorAttachments[0].loadAction = mtl::LoadAction::DontCare;
    descriptor.colorAttachments[0].storeAction = mtl::StoreAction::Store;
    auto draw = pass.commands->renderCommandEncoder(descriptor);
    const std::size_t dw = pass.destinationTexture->width(), dh = pass.destinationTexture->height();
    QXPassVertex vertices[4];
    passVertices(pass.source, pass.destination, dw, dh, vertices);
    const std::uint32_t size[2] = {std::uint32_t(dw), std::uint32_t(dh)};
    QXUniforms withoutBlackWhite = u;
    withoutBlackWhite.blackWhiteSectionEnabled = 0.0f;
    const std::uint64_t noSamples = 0;
    const QXSpiderCounts counts =
        pass.spiderOn ? QXSpiderCounts{entry.spiderHues, entry.spiderRings} : QXSpiderCounts{};
    draw->setRenderPipelineState(pass.pipeline);
    draw->setViewport(mtl::Viewport{0, 0, double(dw), double(dh), 0, 1});
    draw->setVertexBytes(vertices, sizeof vertices, 0);
    draw->setVertexBytes(size, sizeof size, 1);
    draw->setFragmentTexture(pass.working, 0);
    for (int i = 0; i < QXBaseLUTCount; ++i) draw->setFragmentTexture(pass.luts[std::size_t(i)], std::size_t(1 + i));
    if (pass.segment) {
        std::shared_ptr<mtl::Texture> skin = pass.sourceTexture;
        if (skinReference) {
            if (auto t = skinReference->metalTextureForDevice(*entry.device)) skin = t;
        }
        draw->setFragmentTexture(skin, 10);
        draw->setFragmentTexture(pass.original, 11);
    }
    draw->setFragmentBytes(&u, sizeof u, QXBaseUniformsBuffer);
    draw->setFragmentBuffer(pass.whitesBuffer, 0, QXWhitesBuffer);
    draw->setFragmentBytes(&pass.blackWhite, sizeof pass.blackWhite, QXBlackWhiteBuffer);
    draw->setFragmentBytes(&withoutBlackWhite, sizeof withoutBlackWhite, QXWithoutBlackWhiteBuffer);
    if (pass.spiderOn) {
        draw->setFragmentBuffer(entry.spiderBuffer, 0, QXSpiderSamplesBuffer);
        draw->setFragmentBuffer(entry.spiderBuffer, entry.spiderWarpOffset, QXSpiderWarpBuffer);
    } else {
        draw->setFragmentBytes(&noSamples, sizeof noSamples, QXSpiderSamplesBuffer);
    }
    draw->setFragmentBytes(&counts, sizeof counts, QXSpiderCountsBuffer);
    if (pass.masked || pass.segment) {
        draw->setFragmentBuffer(pass.maskEntries, 0, QXMaskEntriesBuffer);
        draw->setFragmentBytes(&pass.maskHeader, sizeof pass.maskHeader, QXMaskHeaderBuffer);
    }
    if (pass.segment) {
        const QXSegmentBinding range{std::int32_t(pass.stageFirst), std::int32_t(pass.stageLast),
                                     suppressBlackWhite ? 1u : 0u};
        draw->setFragmentBytes(&range, sizeof range, QXSegmentBuffer);
    }
    draw->setFragmentBytes(&pass.drawSource, sizeof pass.drawSource, QXDrawSourceBuffer);
    if (pass.localPlanes.planes) {
        draw->setFragmentBuffer(pass.localPlanes.planes, 0, QXLocalPlanesBuffer);
        draw->setFragmentBytes(&pass.localPlanes.setup, sizeof pass.localPlanes.setup, QXLocalPlanesSetupBuffer);
    }
    draw->drawPrimitives(mtl::PrimitiveType::TriangleStrip, 0, 4);
    draw->endEncoding();
}

// A destination handed in Empty (a work tile made for this pass, whose contents
// the draw replaces whole) takes its storage in the command buffer just before
// the draw, so that it holds none while the local-contrast planes are built.
void encodeDestinationStorage(BasePass& pass) {
    const std::shared_ptr<mtl::Texture>& t = pass.destinationTexture;
    if (t->setPurgeableState(mtl::PurgeableState::KeepCurrent) != mtl::PurgeableState::Empty) return;
    pass.commands->addHostCommand([t](qx::Error* error) {
        t->setPurgeableState(mtl::PurgeableState::NonVolatile);
        return t->setPurgeableState(mtl::PurgeableState::KeepCurrent) != mtl::PurgeableState::Empty ||
               QXRenderFail(error, kNoWorkingTexture);
    });
}

// Runs the pass; its failure is the render's. Only a pass that ran keeps its preview.
bool runAndKeepPreview(QXRenderer& renderer, BasePass& pass, qx::Error* error) {
    pass.commands->commit();
    pass.commands->waitUntilCompleted();
    if (pass.commands->status() != mtl::CommandBufferStatus::Completed) {
        const qx::Error* failure = pass.commands->error();
        return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
    }
    if (pass.previewBuffer) {
        const auto* bytes = static_cast<const std::uint8_t*>(pass.previewBuffer->contents());
        renderer.storePreview(ns::Bytes(bytes, bytes + QXPreviewBytes), pass.source.imageOrigin());
    }
    return true;
}

}  // namespace

bool QXRenderer::renderLegacy(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& masks,
                              std::int64_t stageFirst, std::int64_t stageLast, const fx::ImageTile* skinReference,
                              const fx::ImageTile* originalReference, std::shared_ptr<fx::ImageTile>* captureOriginal,
                              bool suppressBlackWhite, qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    if (error) *error = qx::Error();
    BasePass pass{.source = source,
                  .destination = destination,
                  .u = uniforms,
                  .paths = paths,
                  .masks = masks,
                  .spider = spider.bytes(),
                  .stageFirst = stageFirst,
                  .stageLast = stageLast,
                  .segment = stageFirst >= 0};
    if (!checkRequest(pass, error)) return false;
    applyPrimarySection(pass.u);
    setActiveLUTPaths(namedLUTPaths(paths));
    if (!bindDevice(*this, pass, error)) return false;
    pass.prePass = asksInputPrePass(pass);
    if (!prepareUniforms(*this, pass, error)) return false;
    if (!bindSpider(pass, error)) return false;
    if (!bindMasks(*this, pass, error)) return false;
    if (!bindPipeline(pass, error)) return false;
    planReads(*this, pass);
    if (!encodeWorking(pass, error)) return false;
    if (!encodeInputPrePass(*this, pass, error)) return false;
    if (!bindOriginal(pass, originalReference, captureOriginal, error)) return false;
    if (!encodeWhitesStatistic(pass, error)) return false;
    if (!encodeLocalPlanes(pass, error)) return false;
    encodePreviewCapture(*this, pass);
    encodeDestinationStorage(pass);
    encodeDraw(pass, skinReference, suppressBlackWhite);
    return runAndKeepPreview(*this, pass, error);
}
