// SPDX-License-Identifier: Apache-2.0
// The film and channel-mixer stage: renderFilmTool runs the mixer, or the film's
// subtractive density, halation, bloom, grain, vignette, print look and mix, then
// the tool's masks, in one command buffer over lazily made stage textures.
//
// The film's pointwise parts (subtractive density, halation, bloom, grain,
// vignette, print look and mix) run fused in qxFilmChain passes: one before each
// blur that must see the image so far (halation, bloom) when parts wait, and one
// at the end. The frame is rounded to half once per such pass, not once per part.
// A halation waiting alone for the bloom runs in the bloom's row pass instead
// (qxFilmHalationSparseRows), which reads the image it makes as it goes.
//
// Stage textures, all of the source's size and made only when a part needs them:
// slots 0 and 1 (RGBA16Float) take turns as the output of the point and chain
// passes, so a pass never writes its own input; slot 2 (RGBA16Float) holds the
// grain noise beside a bloom; slot 3 (RGBA16Float) the diffused bloom, or the
// grain noise when there is no bloom. Noise to be diffused is made in the slot
// the next chain pass writes. The bloom's bright source is never stored: its
// blur makes it row by row. The bloom's pre-blur along rows goes to three float
// planes, R32Float textures of the source's size (12 bytes per pixel); the
// halation's blur, the blurred luminance (all the halation reads of it), to a
// fourth (4). While a glow blurs, its blur holds one float plane of the channels
// it blurs besides: 4 bytes per pixel for the halation's luminance, 12 for the
// bloom's colour.
//
// A stage texture holds storage only from the command that writes it to the last
// that reads it (FilmPasses), so the storage of what is not read again serves what
// comes next, the glows' blur planes included. With every part on, the most held
// at once is while the bloom blurs: the image (slot 1), the diffused bloom (slot
// 3), the three planes and the blur's plane, 40 bytes per pixel; the halation's
// image and blur (slot 0 and plane 3) have gone back by then, and the grain
// takes slots 0 and 2 once the blur has given its plane back. (56 while every
// stage texture lived to the end of the command buffer: 706 MB over the idle
// process at 4K.)
//
// Both glows blur at full resolution (QXFilmGlowBlur): a glow blurred on a
// coarser grid moved as its light crossed the grid's cells, so lamps glowed
// differently wherever they stood and a moving light seemed to breathe. They
// blur down the image from its top row whatever the texture's row order.
//
// The last pass (with no masks to follow) writes the destination itself when the
// copy out would move every texel unchanged to where the pass computes it (same
// size, half-float format, bounds and row order): the copy out of a 4K frame is
// a further read and write of 66 MB each. Every pass before it has already run
// when it starts, and it reads its inputs only at the pixel it writes, so the
// destination may be the source itself (a tool run in place).
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "coreimage/CIContext.h"
#include "effect/QXUniforms.h"
#include "metal/MPSImageFilters.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer+PrimaryRender.h"
#include "renderer/QXRenderer.h"

namespace {

constexpr std::size_t kSlotCount = 4;

// The per-call stage textures and the passes that write them. A stage texture
// (a slot or a bloom plane) holds storage only from the command that first writes
// it to the one that last reads it, and again from its next writer: it is made
// Empty (mtl::PurgeableState) when made, takes storage from the pool in a host
// command just before its writer runs and gives it back in one just after its
// last reader has run. The commands of the call's one buffer run in order, so the
// glows' blur planes, taken when their blur runs, reuse the storage of slots that
// hold nothing read again, and a slot written again takes storage after the blur
// has given its planes back.
class FilmPasses {
public:
    // `direct`: the destination's texture when the last pass may write it, else null.
    FilmPasses(QXDeviceEntry& entry, std::shared_ptr<mtl::Texture> source, std::shared_ptr<mtl::Texture> direct,
               std::shared_ptr<mtl::CommandBuffer> commands)
        : m_entry(entry),
          m_source(std::move(source)),
          m_current(m_source),
          m_direct(std::move(direct)),
          m_commands(std::move(commands)) {}

    const std::shared_ptr<mtl::Texture>& source() const { return m_source; }
    const std::shared_ptr<mtl::Texture>& current() const { return m_current; }
    const std::shared_ptr<mtl::CommandBuffer>& commands() const { return m_commands; }
    // The pass just encoded made `t` the current image: the image before it is
    // read no more.
    void advance(std::shared_ptr<mtl::Texture> t) {
        const auto before = std::exchange(m_current, std::move(t));
        if (before != m_current) giveBack(before);
    }

    // Slot i, made on first use and holding storage from here on in command order;
    // null when it cannot be made. `failure`: the message when, given back
    // before, its storage cannot be taken again as the commands run.
    std::shared_ptr<mtl::Texture> slot(std::size_t i, const char* failure) {
        if (!m_slots[i].texture) {
            mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(
                mtl::PixelFormat::RGBA16Float, m_source->width(), m_source->height());
            d.storageMode = mtl::StorageMode::Private;
            d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
            if (!make(m_slots[i], d)) return nullptr;
        }
        hold(m_slots[i], failure);
        return m_slots[i].texture;
    }
    // The slot the next point pass writes: 1 while the current image is slot 0, else 0.
    std::shared_ptr<mtl::Texture> nextPointSlot(const char* failure) {
        return slot(m_current == m_slots[0].texture && m_current ? 1 : 0, failure);
    }
    // What the next point pass writes: the destination for the last pass when it
    // may, else the next point slot.
    std::shared_ptr<mtl::Texture> pointOutput(bool last, const char* failure) {
        return last && m_direct ? m_direct : nextPointSlot(failure);
    }
    // The destination holds the result: no copy out is needed.
    bool wroteDestination() const { return m_direct && m_current == m_direct; }

    // Float plane i (R32Float, the source's size), made on first use and holding
    // storage from here on in command order; null when it cannot be made. Planes
    // 0 to 2 are the bloom pre-blur's, 3 the halation's blurred luminance.
    std::shared_ptr<mtl::Texture> plane(std::size_t i, const char* failure) {
        Stage& plane = m_planes[i];
        if (!plane.texture) {
            mtl::TextureDescriptor d =
                mtl::TextureDescriptor::texture2D(mtl::PixelFormat::R32Float, m_source->width(), m_source->height());
            d.storageMode = mtl::StorageMode::Private;
            d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
            if (!make(plane, d)) return nullptr;
        }
        hold(plane, failure);
        return plane.texture;
    }
    // The bloom pre-blur's three planes; false when they cannot be made.
    bool planes(std::array<std::shared_ptr<mtl::Texture>, 3>& out, const char* failure) {
        for (std::size_t c = 0; c < 3; ++c)
            if (!(out[c] = plane(c, failure))) return false;
        return true;
    }

    // Gives `t`'s storage back once the commands encoded so far have run: the
    // commands to come do not read what it holds. Anything but a stage texture
    // holding storage (the source, the destination, a LUT, none) is left alone.
    void giveBack(const std::shared_ptr<mtl::Texture>& t) {
        Stage* stage = find(t);
        if (!stage || !stage->held) return;
        stage->held = false;
        m_commands->addHostCommand([t](qx::Error*) {
            t->setPurgeableState(mtl::PurgeableState::Empty);
            return true;
        });
    }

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

    // Point pass of `stage` with the optional second input; the output becomes
    // current. `last`: the stage's last pass.
    bool point(const QXUniforms& u, std::int32_t stage, bool managed, const std::shared_ptr<mtl::Texture>& second,
               bool last, const char* failure) {
        auto out = pointOutput(last, failure);
        if (!out) return false;
        const QXFilmStageRecord record{stage, 0, u.filmFrameKey, managed ? 1u : 0u};
        if (!dispatch("qxFilmPoint", {m_current, second ? second : m_current, out},
                      {{&u, sizeof u}, {&record, sizeof record}}, *out))
            return false;
        advance(out);
        return true;
    }

private:
    // A stage texture, and whether it holds storage once the commands encoded so
    // far have run.
    struct Stage {
        std::shared_ptr<mtl::Texture> texture;
        bool held = false;
    };
    // Makes the texture, at once without storage: nothing encoded uses it yet.
    bool make(Stage& stage, const mtl::TextureDescriptor& d) {
        stage.texture = m_entry.device->newTexture(d);
        if (!stage.texture) return false;
        stage.texture->setPurgeableState(mtl::PurgeableState::Empty);
        return true;
    }
    // Storage for the stage from the commands encoded next on.
    void hold(Stage& stage, const char* failure) {
        if (stage.held) return;
        stage.held = true;
        m_commands->addHostCommand([t = stage.texture, failure](qx::Error* error) {
            t->setPurgeableState(mtl::PurgeableState::NonVolatile);
            return t->setPurgeableState(mtl::PurgeableState::KeepCurrent) != mtl::PurgeableState::Empty ||
                   QXRenderFail(error, failure);
        });
    }
    Stage* find(const std::shared_ptr<mtl::Texture>& t) {
        if (!t) return nullptr;
        for (Stage& s : m_slots)
            if (s.texture == t) return &s;
        for (Stage& s : m_planes)
            if (s.texture == t) return &s;
        return nullptr;
    }

    QXDeviceEntry& m_entry;
    std::shared_ptr<mtl::Texture> m_source;
    std::shared_ptr<mtl::Texture> m_current;
    std::shared_ptr<mtl::Texture> m_direct;
    std::shared_ptr<mtl::CommandBuffer> m_commands;
    std::array<Stage, kSlotCount> m_slots;
    std::array<Stage, 4> m_planes;
};

// The destination's texture when the stage's last pass may write it: the copy
// out (filmCopyTile) would put every texel of the stage's result, unchanged, at
// the same place in it. Else null.
std::shared_ptr<mtl::Texture> directDestination(const fx::ImageTile& source, const fx::ImageTile& destination,
                                                const mtl::Device& device) {
    auto texture = destination.metalTextureForDevice(device);
    if (!texture || texture->pixelFormat() != mtl::PixelFormat::RGBA16Float || !QXTilesLineUp(source, destination, device))
        return nullptr;
    return texture;
}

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
        entry.filmCIContext = ci::Context::contextWithMTLDevice(entry.device, ci::ContextOptions{});
        if (!entry.filmCIContext) return QXRenderFail(error, "胶片空间处理器不可用");
    }

    try {
        const bool hasMasks = masks.isArray() && masks.count() > 0;
        FilmPasses passes(entry, sourceTexture,
                          hasMasks ? nullptr : directDestination(source, destination, *entry.device),
                          entry.queue->commandBuffer());
        const bool managed = m_managedFinishing;
        // The unified path hands its display tools, the film among them, Rec.709
        // Gamma 2.4 code values: the halation and the bloom then work on the light
        // those codes encode (their blurs too), as on every other path.
        const bool codes = m_toolCodeValues;
        const std::uint32_t codeWord = codes ? 1u : 0u;
        const QXFilmToneFollow toneFollow = codes ? m_toolToneFollow : QXFilmToneFollow{};
        // The glows blur down the image from its top row whatever the texture's
        // row order, so that bottom-up and top-down frames glow alike.
        const bool bottomUp = source.imageOrigin() == fx::kImageOriginBottomLeft;

        if (isMixer) {
            // 5. Channel mixer.
            if (!passes.point(uniforms, QXFilmStageMixer, managed, nullptr, true, "无法分配通道混合缓冲区"))
                return QXRenderFail(error, "无法分配通道混合缓冲区");
        } else {
            // The pointwise parts wait in `parts` and run as one qxFilmChain pass
            // just before a blur must see the image they make, and at the end.
            std::uint32_t parts = 0;
            std::shared_ptr<mtl::Texture> halationBlur, bloomDiffused, noise, look;
            // A chain pass fails with the messages of its first part's own pass:
            // one for its output slot, one for the pass. `last`: the stage's last pass.
            auto chain = [&](bool last) -> bool {
                const std::pair<const char*, const char*> failure =
                    parts & QXFilmChainSubtractive ? std::pair{"无法分配减色缓冲区", "无法分配减色缓冲区"}
                    : parts & QXFilmChainHalation  ? std::pair{"晕光空间处理失败", "晕光空间处理失败"}
                    : parts & QXFilmChainBloom     ? std::pair{"辉光空间处理失败", "辉光空间处理失败"}
                    : parts & QXFilmChainGrain     ? std::pair{"颗粒处理失败", "颗粒处理失败"}
                    : parts & QXFilmChainVignette  ? std::pair{"无法分配暗角缓冲区", "暗角处理失败"}
                    : parts & QXFilmChainPrint     ? std::pair{"无法分配印片缓冲区", ""}
                                                   : std::pair{"无法分配胶片混合缓冲区", ""};
                auto out = passes.pointOutput(last, failure.first);
                if (!out) return QXRenderFail(error, failure.first);
                const QXFilmChainRecord record =
                    QXFilmChainRecordFor(uniforms, parts, managed, sourceTexture->width(), sourceTexture->height(), codes,
                                         toneFollow);
                const auto& current = passes.current();
                if (!passes.dispatch("qxFilmChain",
                                     {current, halationBlur ? halationBlur : current, bloomDiffused ? bloomDiffused : current,
                                      noise ? noise : current, look ? look : entry.identity, passes.source(), out},
                                     {{&uniforms, sizeof uniforms}, {&record, sizeof record}}, *out))
                    return QXRenderFail(error, failure.second);
                // The pass reads its blurs and noise for the last time.
                passes.advance(out);
                for (const auto& read : {halationBlur, bloomDiffused, noise}) passes.giveBack(read);
                parts = 0;
                halationBlur = bloomDiffused = noise = look = nullptr;
                return true;
            };

            // 6. Subtractive density.
            if (QXFilmSubtractiveActive(f)) parts |= QXFilmChainSubtractive;

            // 7. Halation: the image so far blurred with its edges repeated.
            if (QXFilmHalationActive(f)) {
                if (parts && !chain(false)) return false;
                halationBlur = passes.plane(3, "晕光空间处理失败");
                // Code values are blurred as the light they encode, decoded into the
                // slot the next pass writes (the blur reads it first).
                std::shared_ptr<mtl::Texture> blurred = passes.current();
                if (codes) {
                    blurred = passes.nextPointSlot("晕光空间处理失败");
                    if (!blurred || !passes.dispatch("qxFilmLight", {passes.current(), blurred}, {}, *blurred))
                        return QXRenderFail(error, "晕光空间处理失败");
                }
                // The blur of the luminance, all the halation reads of it, at full
                // resolution with the image's edges repeated.
                if (!halationBlur || !blurred || !std::isfinite(f.scatter)) return QXRenderFail(error, "晕光空间处理失败");
                passes.commands()->addHostCommand([blurred, halationBlur, sigma = f.scatter, bottomUp](qx::Error* failure) {
                    return QXFilmGlowBlur(
                        sigma, true, 1, bottomUp, blurred->width(), blurred->height(),
                        [&](std::size_t y, float* const* rows) { QXFilmLuminanceRow(*blurred, y, rows[0]); }, *halationBlur,
                        failure);
                });
                parts |= QXFilmChainHalation;
            }

            // 8. Bloom: the sparse pre-blur along rows into the three float planes,
            // along columns with the bright source, then a blur with zero edges
            // whose sigma is the diffusion. The bright source is made row by row as
            // the blur reads it: stored, it was a frame written only to be read
            // once. A waiting halation alone runs in the row pass, which reads the
            // image it makes.
            if (QXFilmBloomActive(f)) {
                const bool withHalation = parts == QXFilmChainHalation;
                if (parts && !withHalation && !chain(false)) return false;
                std::array<std::shared_ptr<mtl::Texture>, 3> p;
                if (withHalation) {
                    auto out = passes.nextPointSlot("晕光空间处理失败");
                    if (!out) return QXRenderFail(error, "晕光空间处理失败");
                    if (!passes.planes(p, "无法分配辉光缓冲区")) return QXRenderFail(error, "无法分配辉光缓冲区");
                    if (!passes.dispatch("qxFilmHalationSparseRows", {passes.current(), halationBlur, out, p[0], p[1], p[2]},
                                         {{&f, sizeof f}, {&codeWord, sizeof codeWord}, {&toneFollow, sizeof toneFollow}},
                                         *out))
                        return QXRenderFail(error, "晕光空间处理失败");
                    passes.advance(out);
                    passes.giveBack(halationBlur);
                    parts = 0;
                    halationBlur = nullptr;
                }
                const bool made = passes.planes(p, "无法分配辉光缓冲区");
                bloomDiffused = passes.slot(3, "无法分配辉光缓冲区");
                if (!made || !bloomDiffused) return QXRenderFail(error, "无法分配辉光缓冲区");
                if (!std::isfinite(f.diffusion) || f.diffusion < 0.0f ||
                    (!withHalation &&
                     !passes.dispatch("qxFilmSparseRows", {passes.current(), p[0], p[1], p[2]},
                                      {{&codeWord, sizeof codeWord}}, *passes.current())))
                    return QXRenderFail(error, "辉光空间处理失败");
                passes.commands()->addHostCommand([p, image = passes.current(), bloomDiffused, f, codes,
                                                   bottomUp](qx::Error* failure) {
                    return QXFilmGlowBlur(
                        f.diffusion, false, 3, bottomUp, image->width(), image->height(),
                        [&](std::size_t y, float* const* rows) {
                            QXFilmBloomSourcePlanes(*p[0], *p[1], *p[2], *image, f, codes, y, rows);
                        },
                        *bloomDiffused, failure);
                });
                for (const auto& plane : p) passes.giveBack(plane);
                parts |= QXFilmChainBloom;
            }

            // 9. Grain: noise for the frame key in image orientation, diffused when
            // the grain is larger than a pixel. The chain reads it from slot 3, or
            // from slot 2 while slot 3 holds the diffused bloom; noise to be
            // diffused is made first in the slot the chain will write.
            if (QXFilmGrainActive(f)) {
                const bool diffuse = f.grainSize > 1.0f;
                auto raw = diffuse ? passes.nextPointSlot("无法分配颗粒缓冲区") : nullptr;
                if (diffuse && !raw) return QXRenderFail(error, "无法分配颗粒缓冲区");
                noise = passes.slot(bloomDiffused ? 2 : 3, diffuse ? "无法分配颗粒扩散缓冲区" : "无法分配颗粒缓冲区");
                if (!noise) return QXRenderFail(error, diffuse ? "无法分配颗粒扩散缓冲区" : "无法分配颗粒缓冲区");
                const std::uint32_t key = uniforms.filmFrameKey;
                const std::uint32_t flip = source.imageOrigin() == fx::kImageOriginBottomLeft ? 1u : 0u;
                if (!passes.dispatch("qxFilmNoise", {diffuse ? raw : noise}, {{&key, 4}, {&flip, 4}}, *noise))
                    return QXRenderFail(error, "颗粒处理失败");
                if (diffuse) {
                    mtl::MPSImageGaussianBlur blur(entry.device, QXFilmGrainSigma(f.grainSize));
                    blur.edgeMode = mtl::MPSImageEdgeMode::Clamp;
                    blur.encode(passes.commands(), raw, noise);
                }
                parts |= QXFilmChainGrain;
            }

            // 10. Vignette: the Core Image vignette effect's darkening, computed in
            // the chain.
            if (QXFilmVignetteActive(f)) {
                const double w = double(sourceTexture->width()), h = double(sourceTexture->height());
                const double radius = f.vignetteRadius / 100.0 * std::max(w, h);
                if (!std::isfinite(double(f.vignetteIntensity)) || !std::isfinite(radius) ||
                    !std::isfinite(double(f.vignetteFalloff)))
                    return QXRenderFail(error, "暗角处理失败");
                parts |= QXFilmChainVignette;
            }

            // 11. Print look.
            if (QXFilmPrintActive(uniforms)) {
                const std::string path = QXFilmPrintLookPath(QXFilmPrintLookIndex(uniforms));
                struct stat info {};
                if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                    return QXRenderFail(error, "印片外观资源缺失，请重新安装正式版。");
                look = lut(path, entry, error);
                if (!look) return false;
                if (look->width() != 65 || look->height() != 65 || look->depth() != 65)
                    return QXRenderFail(error, "印片外观尺寸不正确，请重新安装正式版。");
                parts |= QXFilmChainPrint;
            }
            // The film's mix softens every film part, print or not.
            if (f.mix < 1.0f) parts |= QXFilmChainMix;
            if (parts && !chain(true)) return false;
        }

        // 12. Masks.
        if (hasMasks) {
            auto out = passes.nextPointSlot("无法分配胶片蒙版缓冲区");
            if (!out) return QXRenderFail(error, "无法分配胶片蒙版缓冲区");
            if (!filmEncodeMaskBlend(type, masks, source, passes.source(), passes.current(), out, entry, passes.commands(), error))
                return false;
            passes.advance(out);
        }

        // 13. Run everything.
        passes.commands()->commit();
        passes.commands()->waitUntilCompleted();
        if (passes.commands()->status() != mtl::CommandBufferStatus::Completed) {
            const qx::Error* failure = passes.commands()->error();
            return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
        }

        // 14. The result into the destination, unless the last pass wrote it there.
        if (passes.wroteDestination()) return true;
        QXExportTile result(passes.current(), entry.device->registryID());
        result.setBounds(source.tilePixelBounds(), source.imageOrigin());
        result.setPixelAspect(source.pixelAspect());
        return filmCopyTile(result, destination, entry, error);
    } catch (const std::exception& e) {
        const std::string reason = e.what() && *e.what() ? e.what() : "?";
        return QXRenderFail(error, "胶片处理失败：" + reason);
    }
}
