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

bool QXRenderer::renderLegacy(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& masks,
                              std::int64_t stageFirst, std::int64_t stageLast, const fx::ImageTile* skinReference,
                              const fx::ImageTile* originalReference, std::shared_ptr<fx::ImageTile>* captureOriginal,
                              bool suppressBlackWhite, qx::Error* error) {
    std::lock_guard<std::recursive_mutex> hold(renderLock());
    if (error) *error = qx::Error();
    QXUniforms& u = uniforms;
    const bool segment = stageFirst >= 0;

    // 1-2. Stage range and spider blob.
    if (segment && (stageFirst > stageLast || stageLast >= QXBaseStageCount)) return QXRenderFail(error, kBadRange);
    const ns::Bytes& blob = spider.bytes();
    qx::SpiderMesh mesh{};
    if (!blob.empty()) {
        if (blob.size() != qx::kSpiderMeshSize) return QXRenderFail(error, kBadSpider);
        std::memcpy(&mesh, blob.data(), qx::kSpiderMeshSize);
        if (!qx::validMesh(mesh)) return QXRenderFail(error, kBadSpider);
    }

    // 3-4. Primary section and the active LUT paths.
    if (u.primarySectionEnabled < 0.5f) {
        u.inputSectionEnabled = 0.0f;
        u.cm.basisEnabled = 0.0f;
        u.cm.outputEnabled = 0.0f;
    }
    std::set<std::string> active;
    if (paths.isDictionary())
        for (const auto& [key, value] : paths.dictionary())
            if (value.isString()) active.insert(value.string());
    setActiveLUTPaths(std::move(active));

    // 5. Device and textures.
    QXDeviceEntryRef entry = device(destination.deviceRegistryID(), error);
    if (!entry) return false;
    const fx::TextureRef sourceTexture = source.metalTextureForDevice(*entry->device);
    const fx::TextureRef destinationTexture = destination.metalTextureForDevice(*entry->device);
    if (!sourceTexture || !destinationTexture) return QXRenderFail(error, kNoHostTexture);

    // 6. Whether the colour-management input pre-pass is asked for.
    const bool coversStage0 = stageFirst == -1 || stageFirst == 0;
    bool prePass = u.cm.configured >= 0.0f && coversStage0;
    if (prePass && u.cm.configured <= 0.5f) prePass = pathOf(paths, "input").empty() && u.inputProfile < 0.5f;

    // 7. Uniforms.
    QXBypassNeutralSections(&u);
    const float mix = std::isnan(u.cm.blackWhiteMix) ? 0.0f : std::clamp(u.cm.blackWhiteMix, 0.0f, 1.0f);
    QXBlackWhiteBinding blackWhite;
    blackWhite.mix = mix;
    if (mix == 0.0f) u.blackWhiteSectionEnabled = 0.0f;
    const std::vector<std::shared_ptr<mtl::Texture>> luts = textures(paths, &u, *entry, error);
    if (luts.empty()) return false;
    QXBypassIdleSkin(&u);

    // 8. Spider samples, uploaded only when the blob changed.
    bool spiderOn = false;
    if (u.spiderSectionEnabled > 0.5f && u.spiderMix > 0.0f && !blob.empty()) {
        if (entry->spiderData != blob) {
            const std::vector<float> samples = qx::meshSamples(mesh);
            entry->spiderData = blob;
            entry->spiderActive = std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
            entry->spiderBuffer.reset();
            entry->spiderHues = entry->spiderRings = 0;
            if (entry->spiderActive) {
                // The samples, then (from a 16-byte boundary) the warp's record of them.
                const std::size_t sampleBytes = samples.size() * sizeof(float);
                const std::size_t warpAt = (sampleBytes + 15) / 16 * 16;
                std::vector<unsigned char> bytes(warpAt + QXSpiderWarpBytes(mesh.hues, mesh.rings));
                std::memcpy(bytes.data(), samples.data(), sampleBytes);
                QXSpiderWarpWrite(samples.data(), mesh.hues, mesh.rings, bytes.data() + warpAt);
                entry->spiderBuffer = entry->device->newBuffer(bytes.data(), bytes.size());
                entry->spiderWarpOffset = warpAt;
                if (!entry->spiderBuffer) {
                    entry->spiderData.clear();
                    entry->spiderActive = false;
                    return QXRenderFail(error, kNoSpiderBuffer);
                }
                entry->spiderHues = mesh.hues;
                entry->spiderRings = mesh.rings;
            }
        }
        spiderOn = entry->spiderActive && entry->spiderBuffer;
    }

    // 9. Masks: each base tool's masks limit its stages in the fragment; face
    // entries give the skin stage its faces.
    std::shared_ptr<mtl::Buffer> maskEntries;
    QXMaskHeader maskHeader{};
    const bool noMasks = masks.count() == 0 && faceEntries().empty();
    if (segment || !noMasks || u.skinFaceOnly > 0.5f) {
        const ns::Value dictionary = masks.isDictionary() ? masks : ns::Value(ns::Dictionary{});
        maskEntries = maskBuffer(dictionary, source, *entry->device, &maskHeader);
    }
    const bool masked = (maskEntries && maskHeader.count != 0) || u.skinFaceOnly > 0.5f;
    if ((masked || segment) && !maskEntries) return QXRenderFail(error, kNoMaskBuffer);

    // 10. Pipeline.
    const mtl::PixelFormat format = destinationTexture->pixelFormat();
    const std::string key = std::to_string(static_cast<unsigned long>(format)) + "-" + (masked ? "1" : "0") + "-" +
                            (segment ? "1" : "0");
    std::shared_ptr<mtl::RenderPipelineState>& pipeline = entry->pipelines[key];
    if (!pipeline) {
        mtl::RenderPipelineDescriptor d;
        d.label = "Quilo调色 base " + key;
        d.vertexFunction = entry->library->newFunction("qxVertex");
        d.fragmentFunction =
            entry->library->newFunction(segment ? "qxSegmentFragment" : (masked ? "qxMaskedFragment" : "qxFragment"));
        d.colorAttachments[0].pixelFormat = format;
        qx::Error failure;
        pipeline = entry->device->newRenderPipelineState(d, &failure);
        if (!pipeline) {
            entry->pipelines.erase(key);
            if (error) *error = failure;
            return false;
        }
    }

    // What reads the un-premultiplied input besides the draw: the colour-management
    // pre-pass and a segment's original reference (the preview capture, the whites
    // statistic and the local-contrast planes read it either way).
    QXCMRenderBlock block{};
    bool managedPrePass = false;
    if (prePass && !identityCM(u) && u.cm.mix > 0.0f) {
        block = QXCMRender(u.cm);
        block.flags = (block.flags & ~QXCMRenderInputEnabled) |
                      (u.inputSectionEnabled > 0.5f ? QXCMRenderInputEnabled : 0u);
        managedPrePass = block.flags != 0;
    }
    const int tone = QXStageIndex(QXBaseStage::tone);  // the stage that reads the statistic
    const bool coversWhites = !segment || (stageFirst <= tone && tone <= stageLast);
    const bool whitesStatistic =
        !isExporting() && coversWhites && u.whites > 0.0f && u.whitesEnabled > 0.5f && u.baseSectionEnabled > 0.5f;
    const qx::base::LocalContrastPlan localPlan = qx::base::makeLocalContrastPlan(u);
    const mtl::PixelFormat sourceFormat = sourceTexture->pixelFormat();
    // Unless the colour-management pre-pass reads it, the draw (and the whites
    // statistic and local-contrast planes before it) divide the source by alpha
    // themselves and no working texture is written: the frame is read once per
    // reader instead of once more and written. (A draw onto its own source keeps
    // the working copy: its pixels would be overwritten before a neighbour reads
    // them.)
    const bool divideInDraw = !managedPrePass && !segment &&
                              sourceTexture != destinationTexture &&
                              (sourceFormat == mtl::PixelFormat::RGBA16Float ||
                               sourceFormat == mtl::PixelFormat::RGBA32Float);
    const QXDrawSource drawSource{divideInDraw ? 1u : 0u, sourceFormat == mtl::PixelFormat::RGBA32Float ? 0u : 1u,
                                  toolCodeValues() ? 0u : 1u};

    // 11-12. Working texture and un-premultiplication.
    const std::size_t width = sourceTexture->width(), height = sourceTexture->height();
    std::shared_ptr<mtl::Texture> working =
        divideInDraw ? sourceTexture : workingTexture(*entry->device, width, height, sourceFormat);
    if (!working) return QXRenderFail(error, kNoWorkingTexture);
    const auto commands = entry->queue->commandBuffer();
    if (!commands) return QXRenderFail(error, QXRendererDefaultFailure);
    auto dispatch = [&](const char* name, auto&& bind, mtl::GridSize grid, mtl::GridSize group) {
        auto encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(entry->kernel(name));
        bind(*encoder);
        encoder->dispatchThreads(grid, group);
        encoder->endEncoding();
    };
    const mtl::GridSize frame{width, height, 1}, tiles{16, 16, 1};
    if (!divideInDraw)
        dispatch("qxUnpremultiply", [&](mtl::ComputeCommandEncoder& e) {
            e.setTexture(sourceTexture, 0);
            e.setTexture(working, 1);
        }, frame, tiles);

    // 13. Colour-management input pre-pass.
    if (managedPrePass) {
        auto managed = workingTexture(*entry->device, width, height, sourceFormat);
        if (!managed) return QXRenderFail(error, kNoCSTTexture);
        const float cmMix = u.cm.mix;
        dispatch("qxColorManagement", [&](mtl::ComputeCommandEncoder& e) {
            e.setTexture(working, 0);
            e.setTexture(managed, 1);
            e.setBytes(&block, sizeof block, 0);
            e.setBytes(&cmMix, sizeof cmMix, 1);
        }, frame, tiles);
        // A masked pass limits the pre-pass by the primary tool's masks (header
        // word 5 = 0 selects them; word 6 = 0 leaves the face entries out).
        // Without primary masks the weight is 1 everywhere and the blend would
        // give the pre-pass back exactly, so it is not dispatched.
        const bool primaryMasked = masks.isDictionary() && masks["primary"].count() != 0;
        if (masked && primaryMasked) {
            auto blended = workingTexture(*entry->device, width, height, sourceTexture->pixelFormat());
            if (!blended) return QXRenderFail(error, kNoCSTBlendTexture);
            QXMaskHeader prePassHeader = maskHeader;
            prePassHeader.type = 0;
            prePassHeader.faces = 0;
            if (!encodeBlend(working, managed, blended, maskEntries, prePassHeader, *entry, *commands))
                return QXRenderFail(error, QXRendererDefaultFailure);
            managed = blended;
        }
        working = managed;
    }

    // 14. Segment references.
    std::shared_ptr<mtl::Texture> original = working;
    if (segment && originalReference) {
        original = originalReference->metalTextureForDevice(*entry->device);
        if (!original) return QXRenderFail(error, kNoReferenceTexture);
    }
    if (segment && captureOriginal && !*captureOriginal) {
        auto tile = std::make_shared<QXExportTile>(original, entry->device->registryID());
        tile->setBounds(source.tilePixelBounds(), source.imageOrigin());
        tile->setPixelAspect(source.pixelAspect());
        *captureOriginal = tile;
    }

    // 15. Whites statistic: 0.5 unless the whites adjustment needs the scene's.
    const float neutralWhites = 0.5f;
    auto whitesBuffer = entry->device->newBuffer(&neutralWhites, sizeof neutralWhites);
    if (!whitesBuffer) return QXRenderFail(error, kNoWorkingTexture);
    const mtl::GridSize whitesGroup{std::size_t(qx::base::kWhitesThreads), 1, 1};  // one group of 256
    if (whitesStatistic) {
        dispatch("qxWhitesSceneStatistics", [&](mtl::ComputeCommandEncoder& e) {
            e.setTexture(original, 0);
            e.setTexture(luts[7], 1);
            e.setBytes(&u, sizeof u, 0);
            e.setBuffer(whitesBuffer, 0, 1);
            e.setBytes(&drawSource, sizeof drawSource, 2);
        }, whitesGroup, whitesGroup);
    }

    // The local-contrast planes of the original, built once for the draw when it
    // covers stage 2 and a texture, clarity or dehaze slider is active.
    QXLocalPlanes localPlanes;
    if (coversWhites && !localPlan.neutral && original->width() > 0 && original->height() > 0 &&
        !QXEncodeLocalPlanes(*entry, *commands, original, localPlan, divideInDraw, drawSource.light == 1, &localPlanes,
                             error))
        return false;

    // 16. Preview capture.
    std::shared_ptr<mtl::Buffer> previewBuffer;
    if ((!segment || stageFirst == 0) && previewCaptureDue()) {
        previewBuffer = entry->device->newBuffer(QXPreviewBytes);
        if (previewBuffer) {
            const float strength = u.inputSectionEnabled > 0.5f ? u.preLUTStrength : 0.0f;
            dispatch("qxInputAnalysis", [&](mtl::ComputeCommandEncoder& e) {
                e.setTexture(working, 0);
                e.setTexture(luts[0], 1);
                e.setBuffer(previewBuffer, 0, 0);
                e.setBytes(&strength, sizeof strength, 1);
                e.setBytes(&drawSource, sizeof drawSource, 2);
            }, mtl::GridSize{QXPreviewWidth, QXPreviewHeight, 1}, mtl::GridSize{8, 8, 1});
        }
    }

    // 17. The draw.
    mtl::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = destinationTexture;
    pass.colorAttachments[0].loadAction = mtl::LoadAction::DontCare;
    pass.colorAttachments[0].storeAction = mtl::StoreAction::Store;
    auto draw = commands->renderCommandEncoder(pass);
    const std::size_t dw = destinationTexture->width(), dh = destinationTexture->height();
    QXPassVertex vertices[4];
    passVertices(source, destination, dw, dh, vertices);
    const std::uint32_t size[2] = {std::uint32_t(dw), std::uint32_t(dh)};
    QXUniforms withoutBlackWhite = u;
    withoutBlackWhite.blackWhiteSectionEnabled = 0.0f;
    const std::uint64_t noSamples = 0;
    const QXSpiderCounts counts = spiderOn ? QXSpiderCounts{entry->spiderHues, entry->spiderRings} : QXSpiderCounts{};
    draw->setRenderPipelineState(pipeline);
    draw->setViewport(mtl::Viewport{0, 0, double(dw), double(dh), 0, 1});
    draw->setVertexBytes(vertices, sizeof vertices, 0);
    draw->setVertexBytes(size, sizeof size, 1);
    draw->setFragmentTexture(working, 0);
    for (int i = 0; i < QXBaseLUTCount; ++i) draw->setFragmentTexture(luts[std::size_t(i)], std::size_t(1 + i));
    if (segment) {
        std::shared_ptr<mtl::Texture> skin = sourceTexture;
        if (skinReference) {
            if (auto t = skinReference->metalTextureForDevice(*entry->device)) skin = t;
        }
        draw->setFragmentTexture(skin, 10);
        draw->setFragmentTexture(original, 11);
    }
    draw->setFragmentBytes(&u, sizeof u, QXBaseUniformsBuffer);
    draw->setFragmentBuffer(whitesBuffer, 0, QXWhitesBuffer);
    draw->setFragmentBytes(&blackWhite, sizeof blackWhite, QXBlackWhiteBuffer);
    draw->setFragmentBytes(&withoutBlackWhite, sizeof withoutBlackWhite, QXWithoutBlackWhiteBuffer);
    if (spiderOn) {
        draw->setFragmentBuffer(entry->spiderBuffer, 0, QXSpiderSamplesBuffer);
        draw->setFragmentBuffer(entry->spiderBuffer, entry->spiderWarpOffset, QXSpiderWarpBuffer);
    } else {
        draw->setFragmentBytes(&noSamples, sizeof noSamples, QXSpiderSamplesBuffer);
    }
    draw->setFragmentBytes(&counts, sizeof counts, QXSpiderCountsBuffer);
    if (masked || segment) {
        draw->setFragmentBuffer(maskEntries, 0, QXMaskEntriesBuffer);
        draw->setFragmentBytes(&maskHeader, sizeof maskHeader, QXMaskHeaderBuffer);
    }
    if (segment) {
        const QXSegmentBinding range{std::int32_t(stageFirst), std::int32_t(stageLast), suppressBlackWhite ? 1u : 0u};
        draw->setFragmentBytes(&range, sizeof range, QXSegmentBuffer);
    }
    draw->setFragmentBytes(&drawSource, sizeof drawSource, QXDrawSourceBuffer);
    if (localPlanes.planes) {
        draw->setFragmentBuffer(localPlanes.planes, 0, QXLocalPlanesBuffer);
        draw->setFragmentBytes(&localPlanes.setup, sizeof localPlanes.setup, QXLocalPlanesSetupBuffer);
    }
    draw->drawPrimitives(mtl::PrimitiveType::TriangleStrip, 0, 4);
    draw->endEncoding();

    // 18-19. Run, then keep the preview.
    commands->commit();
    commands->waitUntilCompleted();
    if (commands->status() != mtl::CommandBufferStatus::Completed) {
        const qx::Error* failure = commands->error();
        return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
    }
    if (previewBuffer) {
        const auto* bytes = static_cast<const std::uint8_t*>(previewBuffer->contents());
        storePreview(ns::Bytes(bytes, bytes + QXPreviewBytes), source.imageOrigin());
    }
    return true;
}
