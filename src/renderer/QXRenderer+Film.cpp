// SPDX-License-Identifier: Apache-2.0
// The film and channel-mixer stage: renderFilmTool runs the mixer, or the film's
// subtractive density, halation, bloom, grain, vignette, print look and mix, then
// the tool's masks, in one command buffer over six lazily made stage textures.
//
// Stage textures, all of the source's size: slots 0 and 1 (RGBA16Float) take
// turns as the output of the point passes, so a pass never writes its own input;
// slot 2 (RGBA16Float) holds the halation blur, the bloom source, the grain noise
// or the vignette image; slot 3 (RGBA16Float) the diffused bloom or grain; slots 4
// and 5 (RGBA32Float) the bloom's two sparse-blur passes.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>

#include "coreimage/CIContext.h"
#include "coreimage/CIImage.h"
#include "effect/QXUniforms.h"
#include "metal/MPSImageFilters.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr std::size_t kSlotCount = 6;

// The per-call stage textures and the passes that write them.
class FilmPasses {
public:
    FilmPasses(QXDeviceEntry& entry, std::shared_ptr<mtl::Texture> source, std::shared_ptr<mtl::CommandBuffer> commands)
        : m_entry(entry), m_source(std::move(source)), m_current(m_source), m_commands(std::move(commands)) {}

    const std::shared_ptr<mtl::Texture>& source() const { return m_source; }
    const std::shared_ptr<mtl::Texture>& current() const { return m_current; }
    void setCurrent(std::shared_ptr<mtl::Texture> t) { m_current = std::move(t); }
    const std::shared_ptr<mtl::CommandBuffer>& commands() const { return m_commands; }

    // Slot i, made on first use; null when it cannot be made.
    std::shared_ptr<mtl::Texture> slot(std::size_t i) {
        if (m_slots[i]) return m_slots[i];
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(
            i >= 4 ? mtl::PixelFormat::RGBA32Float : mtl::PixelFormat::RGBA16Float, m_source->width(), m_source->height());
        d.storageMode = mtl::StorageMode::Private;
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        m_slots[i] = m_entry.device->newTexture(d);
        return m_slots[i];
    }
    // The slot the next point pass writes: 1 while the current image is slot 0, else 0.
    std::shared_ptr<mtl::Texture> nextPointSlot() { return slot(m_current == m_slots[0] && m_slots[0] ? 1 : 0); }

    // One kernel dispatch over the output's size, 16 x 16 groups.
    bool dispatch(const char* kernel, const std::vector<std::shared_ptr<mtl::Texture>>& textures,
                  const std::vector<std::pair<const void*, std::size_t>>& bytes, const mtl::Texture& grid) {
        auto state = m_entry.kernel(kernel);
        auto encoder = m_commands->computeCommandEncoder();
        if (!state || !encoder) return false;
        encoder->setComputePipelineState(state);
        for (std::size_t i = 0; i < textures.size(); ++i) encoder->setTexture(textures[i], i);
        for (std::size_t i = 0; i < bytes.size(); ++i) encoder->setBytes(bytes[i].first, bytes[i].second, i);
        encoder->dispatchThreads(mtl::GridSize{grid.width(), grid.height(), 1}, mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
        return true;
    }

    // Point pass of `stage` with the optional second input; the output becomes current.
    bool point(const QXUniforms& u, std::int32_t stage, bool managed, const std::shared_ptr<mtl::Texture>& second) {
        auto out = nextPointSlot();
        if (!out) return false;
        const QXFilmStageRecord record{stage, 0, u.filmFrameKey, managed ? 1u : 0u};
        if (!dispatch("qxFilmPoint", {m_current, second ? second : m_current, out},
                      {{&u, sizeof u}, {&record, sizeof record}}, *out))
            return false;
        m_current = out;
        return true;
    }

private:
    QXDeviceEntry& m_entry;
    std::shared_ptr<mtl::Texture> m_source;
    std::shared_ptr<mtl::Texture> m_current;
    std::shared_ptr<mtl::CommandBuffer> m_commands;
    std::array<std::shared_ptr<mtl::Texture>, kSlotCount> m_slots;
};

ci::Rect extentOf(const mtl::Texture& t) { return ci::Rect::make(0, 0, std::int64_t(t.width()), std::int64_t(t.height())); }

}  // namespace

bool QXRenderer::renderFilmTool(const std::string& type, const fx::ImageTile& source, const fx::ImageTile& destination,
                                const QXUniforms& uniforms, const ns::Value& masks, QXDeviceEntry& entry, qx::Error* error) {
    const bool isMixer = type == "mixer";
    const QXFilmSettings& f = uniforms.film;
    // 1. An inactive tool is a plain copy: no command buffer is made.
    if (!(isMixer ? QXMixerActive(uniforms) : QXFilmActive(uniforms))) return filmCopyTile(source, destination, entry, error);

    // 2. The source texture.
    auto sourceTexture = source.metalTextureForDevice(*entry.device);
    if (!sourceTexture) return QXRenderFail(error, "胶片输入纹理不可用");

    // 3. The budget, before any allocation.
    const std::uint64_t pixels = std::uint64_t(sourceTexture->width()) * sourceTexture->height();
    if (!QXFilmBudgetAllows(pixels, QXFilmBytesPerPixel(isMixer, f), entry.device->recommendedMaxWorkingSetSize()))
        return QXRenderFail(error, "当前画面超过胶片处理内存预算，请降低工程分辨率后重试。");

    // 4. The Core Image context of the device.
    if (!entry.filmCIContext) {
        // The halation and bloom blurs (radius 4 and more) run at reduced
        // resolution: a soft glow needs no full-resolution Gaussian, and at 4K the
        // full one cost five times the rest of the film stage.
        ci::ContextOptions options;
        options.reducedResolutionBlurs = true;
        entry.filmCIContext = ci::Context::contextWithMTLDevice(entry.device, options);
        if (!entry.filmCIContext) return QXRenderFail(error, "胶片空间处理器不可用");
    }
    const ci::Context& context = *entry.filmCIContext;

    try {
        FilmPasses passes(entry, sourceTexture, entry.queue->commandBuffer());
        const ci::Rect extent = extentOf(*sourceTexture);
        const bool managed = m_managedFinishing;

        if (isMixer) {
            // 5. Channel mixer.
            if (!passes.point(uniforms, QXFilmStageMixer, managed, nullptr)) return QXRenderFail(error, "无法分配通道混合缓冲区");
        } else {
            // 6. Subtractive density.
            if (QXFilmSubtractiveActive(f) && !passes.point(uniforms, QXFilmStageSubtractive, managed, nullptr))
                return QXRenderFail(error, "无法分配减色缓冲区");

            // 7. Halation: the current image blurred with its edges repeated.
            if (QXFilmHalationActive(f)) {
                auto blur = passes.slot(2);
                const ci::Image image = ci::gaussianBlur(
                    ci::Image::imageWithMTLTexture(passes.current()).imageByClampingToExtent(), f.scatter);
                if (!blur || !context.render(image.imageByCroppingToRect(extent), blur, passes.commands(), extent, nullptr) ||
                    !passes.point(uniforms, QXFilmStageHalation, managed, blur))
                    return QXRenderFail(error, "晕光空间处理失败");
            }

            // 8. Bloom: sparse pre-blur, the bright source, then a blur with zero edges.
            if (QXFilmBloomActive(f)) {
                auto sparse0 = passes.slot(4), sparse1 = passes.slot(5), edges = passes.slot(2), diffused = passes.slot(3);
                if (!sparse0 || !sparse1 || !edges || !diffused) return QXRenderFail(error, "无法分配辉光缓冲区");
                const std::uint32_t pass0 = 0, pass1 = 1;
                const ci::Image bright = ci::gaussianBlur(ci::Image::imageWithMTLTexture(edges), f.diffusion);
                if (!passes.dispatch("qxFilmSparseBlur", {passes.current(), sparse0}, {{&pass0, 4}}, *sparse0) ||
                    !passes.dispatch("qxFilmSparseBlur", {sparse0, sparse1}, {{&pass1, 4}}, *sparse1) ||
                    !passes.dispatch("qxFilmBloomEdges", {sparse1, passes.current(), edges}, {{&f, sizeof f}}, *edges) ||
                    !context.render(bright.imageByCroppingToRect(extent), diffused, passes.commands(), extent, nullptr) ||
                    !passes.point(uniforms, QXFilmStageBloom, managed, diffused))
                    return QXRenderFail(error, "辉光空间处理失败");
            }

            // 9. Grain: noise for the frame key in image orientation, diffused when
            // the grain is larger than a pixel.
            if (QXFilmGrainActive(f)) {
                auto noise = passes.slot(2);
                if (!noise) return QXRenderFail(error, "无法分配颗粒缓冲区");
                const std::uint32_t key = uniforms.filmFrameKey;
                const std::uint32_t flip = source.imageOrigin() == fx::kImageOriginBottomLeft ? 1u : 0u;
                if (!passes.dispatch("qxFilmNoise", {noise}, {{&key, 4}, {&flip, 4}}, *noise))
                    return QXRenderFail(error, "颗粒处理失败");
                if (f.grainSize > 1.0f) {
                    auto diffusedNoise = passes.slot(3);
                    if (!diffusedNoise) return QXRenderFail(error, "无法分配颗粒扩散缓冲区");
                    mtl::MPSImageGaussianBlur blur(entry.device, QXFilmGrainSigma(f.grainSize));
                    blur.edgeMode = mtl::MPSImageEdgeMode::Clamp;
                    blur.encode(passes.commands(), noise, diffusedNoise);
                    noise = diffusedNoise;
                }
                if (!passes.point(uniforms, QXFilmStageGrain, managed, noise)) return QXRenderFail(error, "颗粒处理失败");
            }

            // 10. Vignette.
            if (QXFilmVignetteActive(f)) {
                auto vignette = passes.slot(2);
                if (!vignette) return QXRenderFail(error, "无法分配暗角缓冲区");
                const ci::Image image = ci::Image::imageWithMTLTexture(passes.current());
                if (!image) return QXRenderFail(error, "暗角输入不可用");
                const double w = double(sourceTexture->width()), h = double(sourceTexture->height());
                const ci::Image vignetted = ci::vignetteEffect(image, w / 2, h / 2, f.vignetteIntensity,
                                                               f.vignetteRadius / 100.0 * std::max(w, h), f.vignetteFalloff);
                if (!context.render(vignetted, vignette, passes.commands(), extent, nullptr) ||
                    !passes.point(uniforms, QXFilmStageVignette, managed, vignette))
                    return QXRenderFail(error, "暗角处理失败");
            }

            // 11. Print look.
            if (QXFilmPrintActive(uniforms)) {
                const std::string path = QXFilmPrintLookPath(QXFilmPrintLookIndex(uniforms));
                struct stat info {};
                if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                    return QXRenderFail(error, "印片外观资源缺失，请重新安装正式版。");
                auto look = lut(path, entry, error);
                if (!look) return false;
                if (look->width() != 65 || look->height() != 65 || look->depth() != 65)
                    return QXRenderFail(error, "印片外观尺寸不正确，请重新安装正式版。");
                auto out = passes.nextPointSlot();
                if (!out) return QXRenderFail(error, "无法分配印片缓冲区");
                if (!passes.dispatch("qxFilmPrint", {passes.current(), look, out}, {{&uniforms, sizeof uniforms}}, *out))
                    return QXRenderFail(error, "");
                passes.setCurrent(out);
            }
            // The film's mix softens every film part, print or not.
            if (f.mix < 1.0f) {
                auto out = passes.nextPointSlot();
                if (!out) return QXRenderFail(error, "无法分配胶片混合缓冲区");
                const float mix = f.mix;
                if (!passes.dispatch("qxFilmMix", {passes.source(), passes.current(), out}, {{&mix, 4}}, *out))
                    return QXRenderFail(error, "");
                passes.setCurrent(out);
            }
        }

        // 12. Masks.
        if (masks.isArray() && masks.count() > 0) {
            auto out = passes.nextPointSlot();
            if (!out) return QXRenderFail(error, "无法分配胶片蒙版缓冲区");
            if (!filmEncodeMaskBlend(type, masks, source, passes.source(), passes.current(), out, entry, passes.commands(), error))
                return false;
            passes.setCurrent(out);
        }

        // 13. Run everything.
        passes.commands()->commit();
        passes.commands()->waitUntilCompleted();
        if (passes.commands()->status() != mtl::CommandBufferStatus::Completed) {
            const qx::Error* failure = passes.commands()->error();
            return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
        }

        // 14. The result into the destination.
        QXExportTile result(passes.current(), entry.device->registryID());
        result.setBounds(source.tilePixelBounds(), source.imageOrigin());
        result.setPixelAspect(source.pixelAspect());
        return filmCopyTile(result, destination, entry, error);
    } catch (const std::exception& e) {
        const std::string reason = e.what() && *e.what() ? e.what() : "?";
        return QXRenderFail(error, "胶片处理失败：" + reason);
    }
}
