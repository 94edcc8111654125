// SPDX-License-Identifier: Apache-2.0
// Colour-profile conversion on the software GPU.
#include "colormanagement/QXColorProfileGPU.h"

#include "metal/MTLCPUFeatures.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLRowKernel.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "colormanagement/QXColorProfile+Private.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>

namespace {

constexpr std::size_t kGPUProfileMaxSide = 16384;
constexpr std::uint64_t kGPUProfileMaxPixels = 67108864;

const char* const kKernels = R"(#include <metal_stdlib>
using namespace metal;

static float4 safe(float4 p) { return select(float4(0), p, isfinite(p)); }

// BT.2100 HLG inverse OETF, then the OOTF of a 1,000 cd/m2 display (gamma 1.2),
// 203 cd/m2 at 1.0.
static float3 hlgReferenceDecode(float3 v) {
    float3 a = abs(v);
    float3 low = a * a / 3.0f;
    float3 high = (exp((a - 0.55991073f) / 0.17883277f) + 0.28466892f) / 12.0f;
    float3 e = sign(v) * select(high, low, a <= float3(0.5f));
    float y = abs(0.2627f * e.r + 0.6780f * e.g + 0.0593f * e.b);
    return e * (4.9261084f * pow(y, 0.2f));
}

kernel void prepare(texture2d<float, access::read> src [[texture(0)]],
                    texture2d<float, access::write> dst [[texture(1)]],
                    constant uint2 &options [[buffer(0)]],
                    uint2 p [[thread_position_in_grid]]) {
    if (p.x >= src.get_width() || p.y >= src.get_height()) return;
    float4 c = safe(src.read(p));
    if (options.x != 0) c = safe(float4(c.rgb / max(c.a, 0.00001f), c.a));
    if (options.y != 0) c = safe(float4(hlgReferenceDecode(c.rgb), c.a));
    dst.write(float4(c.rgb, 1.0f), p);
}

kernel void restore(texture2d<float, access::read> original [[texture(0)]],
                    texture2d<float, access::read> converted [[texture(1)]],
                    texture2d<float, access::write> dst [[texture(2)]],
                    constant uint2 &options [[buffer(0)]],
                    uint2 p [[thread_position_in_grid]]) {
    if (p.x >= dst.get_width() || p.y >= dst.get_height()) return;
    float a = safe(original.read(p)).a;
    float3 rgb = safe(converted.read(p)).rgb;
    if (options.x != 0) rgb = rgb * a;
    dst.write(safe(float4(rgb, a)), p);
}
)";

bool usableTexture(const std::shared_ptr<mtl::Texture>& t, std::uint64_t registryID) {
    return t && t->device() && t->device()->registryID() == registryID &&
           t->textureType() == mtl::TextureType::Type2D && t->pixelFormat() == mtl::PixelFormat::RGBA32Float &&
           t->width() >= 1 && t->width() <= kGPUProfileMaxSide && t->height() >= 1 && t->height() <= kGPUProfileMaxSide &&
           t->sampleCount() == 1 && t->mipmapLevelCount() == 1 && !t->isFramebufferOnly();
}

// Commits a command buffer and waits for it.
bool complete(const std::shared_ptr<mtl::CommandBuffer>& commandBuffer, const std::atomic<bool>* cancelled,
              qx::Error* error) {
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != mtl::CommandBufferStatus::Completed) {
        const qx::Error* own = commandBuffer->error();
        return qx::fail(error, qxcm::profile::failure(own && !own->localizedDescription.empty() ? own->localizedDescription
                                                                                 : "颜色转换命令未完成"));
    }
    if (qxcm::profile::isCancelled(cancelled)) return qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
    return true;
}

typedef float f32x8 __attribute__((vector_size(32)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

// select(float4(0), v, isfinite(v)) lane by lane: NaN and infinities become +0.
// Through memory copies, not __builtin_bit_cast: GCC 12 without AVX and without
// inlining (the sanitizer build) was seen to drop the bit_cast form's result.
inline void makeFinite(f32x8& v) {
    i32x8 bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= (bits & 0x7fffffff) < 0x7f800000;
    std::memcpy(&v, &bits, sizeof bits);
}

// Pixels a row holds as planes on the stack between the steps.
constexpr std::size_t kRun = 256;

// Eight packed RGBA pixels (n of them valid, the rest zero) as four registers,
// pixel k in the low half of register k and pixel k + 4 in the high half (the
// pairing rows::detail::planar takes), and back (only n stored).
inline void loadPairs(const float* pixels, std::size_t n, f32x8 (&v)[4]) {
    alignas(32) float block[32];
    const float* from = pixels;
    if (n < 8) {
        std::memset(block, 0, sizeof block);
        std::memcpy(block, pixels, n * 16);
        from = block;
    }
    for (int k = 0; k < 4; ++k) {
        std::memcpy(&v[k], from + k * 4, 16);
        std::memcpy(reinterpret_cast<float*>(&v[k]) + 4, from + (k + 4) * 4, 16);
    }
}
inline void storePairs(const f32x8 (&v)[4], float* pixels, std::size_t n) {
    alignas(32) float block[32];
    float* to = n < 8 ? block : pixels;
    for (int k = 0; k < 4; ++k) {
        std::memcpy(to + k * 4, &v[k], 16);
        std::memcpy(to + (k + 4) * 4, reinterpret_cast<const float*>(&v[k]) + 4, 16);
    }
    if (n < 8) std::memcpy(pixels, block, n * 16);
}

// One row through the `prepare` kernel without the HLG decode, the platform's
// conversion and the `restore` kernel, their arithmetic lane by lane on eight
// pixels at a time: runs of up to kRun pixels are prepared into planes (colour
// made finite, straight when `premultiplied`; the finite alpha kept), converted
// there, and restored into the output row (converted colour made finite,
// premultiplied again when asked, alpha back).
inline void convertRowPixels(const cg::ColorConversionInfo& conversion, const float* in, float* out, std::size_t w,
                             bool premultiplied) {
    alignas(32) float planes[4][kRun];
    for (std::size_t x0 = 0; x0 < w; x0 += kRun) {
        const std::size_t n = std::min(kRun, w - x0);
        for (std::size_t i = 0; i < n; i += 8) {
            f32x8 v[4];
            loadPairs(in + (x0 + i) * 4, std::min<std::size_t>(8, n - i), v);
            mtl::rows::Pixels8 p;
            mtl::rows::detail::planar(v[0], v[1], v[2], v[3], p);
            makeFinite(p.r);
            makeFinite(p.g);
            makeFinite(p.b);
            makeFinite(p.a);
            if (premultiplied) {
                const f32x8 floor = f32x8{} + 0.00001f;
                const f32x8 d = p.a < floor ? floor : p.a;  // max(a, 0.00001)
                p.r = p.r / d;
                p.g = p.g / d;
                p.b = p.b / d;
                makeFinite(p.r);
                makeFinite(p.g);
                makeFinite(p.b);
            }
            std::memcpy(planes[0] + i, &p.r, 32);
            std::memcpy(planes[1] + i, &p.g, 32);
            std::memcpy(planes[2] + i, &p.b, 32);
            std::memcpy(planes[3] + i, &p.a, 32);
        }
        const std::size_t padded = (n + 7) / 8 * 8;
        cg::CGColorConversionInfoConvertPlanes(conversion, planes[0], planes[1], planes[2], padded);
        for (std::size_t i = 0; i < n; i += 8) {
            mtl::rows::Pixels8 p;
            std::memcpy(&p.r, planes[0] + i, 32);
            std::memcpy(&p.g, planes[1] + i, 32);
            std::memcpy(&p.b, planes[2] + i, 32);
            std::memcpy(&p.a, planes[3] + i, 32);
            makeFinite(p.r);
            makeFinite(p.g);
            makeFinite(p.b);
            if (premultiplied) {
                p.r = p.r * p.a;
                p.g = p.g * p.a;
                p.b = p.b * p.a;
                makeFinite(p.r);
                makeFinite(p.g);
                makeFinite(p.b);
            }
            f32x8 v[4];
            mtl::rows::detail::interleaved(p, v[0], v[1], v[2], v[3]);
            storePairs(v, out + (x0 + i) * 4, std::min<std::size_t>(8, n - i));
        }
    }
}

void convertRowPortable(const cg::ColorConversionInfo& conversion, const float* in, float* out, std::size_t w,
                        bool premultiplied) {
    convertRowPixels(conversion, in, out, w, premultiplied);
}
[[gnu::target("avx2"), MTL_FLATTEN]] void convertRowAVX2(const cg::ColorConversionInfo& conversion, const float* in,
                                                         float* out, std::size_t w, bool premultiplied) {
    convertRowPixels(conversion, in, out, w, premultiplied);
}

}  // namespace

const char* QXColorProfileGPU::kernelSource() noexcept { return kKernels; }

std::shared_ptr<QXColorProfileGPU> QXColorProfileGPU::initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                     const std::shared_ptr<QXColorProfile>& profile,
                                                                     qx::Error* error) {
    try {
        if (!device || !profile) {
            qx::fail(error, qxcm::profile::failure("颜色配置或显卡缺失"));
            return nullptr;
        }
        std::shared_ptr<QXColorProfileGPU> gpu(new QXColorProfileGPU());
        gpu->m_device = device;
        gpu->m_profile = profile;
        gpu->m_queue = device->newCommandQueue();
        if (!gpu->m_queue) {
            qx::fail(error, qxcm::profile::failure("无法建立颜色转换队列"));
            return nullptr;
        }
        if (profile->identity()) return gpu;
        // The platform converts through linear ACEScg.
        if (!cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceACESCGLinear)) {
            qx::fail(error, qxcm::profile::failure("无法建立线性颜色转换空间"));
            return nullptr;
        }
        mtl::CompileOptions options;
        options.languageVersion = "3.1";
        options.fastMathEnabled = false;
        std::shared_ptr<mtl::Library> library = device->newLibrary(kKernels, options, error);
        if (!library) return nullptr;
        for (auto [name, slot] : {std::pair{"prepare", &gpu->m_prepare}, std::pair{"restore", &gpu->m_restore}}) {
            std::shared_ptr<mtl::Function> function = library->newFunction(name);
            if (!function) {
                qx::fail(error, qx::Error(mtl::kLibraryErrorDomain, mtl::LibraryErrorFunctionNotFound,
                                          std::string("Function ") + name + " not found"));
                return nullptr;
            }
            *slot = device->newComputePipelineState(function, error);
            if (!*slot) return nullptr;
        }
        return gpu;
    } catch (const std::exception& e) {
        qx::fail(error, qxcm::profile::failure(e.what()));
    } catch (...) {
        qx::fail(error, qxcm::profile::failure("显卡颜色转换异常"));
    }
    return nullptr;
}

bool QXColorProfileGPU::renderInput(const std::shared_ptr<mtl::Texture>& input,
                                    const std::shared_ptr<mtl::Texture>& output, std::int32_t alpha,
                                    std::uint64_t workspaceBudget, const std::atomic<bool>* cancelled,
                                    qx::Error* error) const {
    if (alpha != 0 && alpha != 1) return qx::fail(error, qxcm::profile::failure("颜色配置透明度表示无效"));
    if (qxcm::profile::isCancelled(cancelled)) return qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
    const std::uint64_t registryID = m_device->registryID();
    // The software GPU has no texture views, buffer-, surface- or heap-backed
    // textures, so two textures are independent exactly when they are two objects.
    if (!usableTexture(input, registryID) || !usableTexture(output, registryID) ||
        input->width() != output->width() || input->height() != output->height() || input == output) {
        return qx::fail(error, qxcm::profile::failure("颜色转换需要同设备、同尺寸且独立的 RGBA32Float 纹理"));
    }
    if ((input->usage() != mtl::TextureUsageUnknown && !(input->usage() & mtl::TextureUsageShaderRead)) ||
        (output->usage() != mtl::TextureUsageUnknown && !(output->usage() & mtl::TextureUsageShaderWrite))) {
        return qx::fail(error, qxcm::profile::failure("颜色转换纹理缺少读写用途"));
    }
    const std::uint64_t pixels = std::uint64_t{input->width()} * input->height();
    if (pixels > kGPUProfileMaxPixels) return qx::fail(error, qxcm::profile::failure("颜色转换图像过大"));
    if (input->allocatedSize() > workspaceBudget ||
        output->allocatedSize() > workspaceBudget - input->allocatedSize()) {
        return qx::fail(error, qxcm::profile::failure("颜色转换纹理超过预算"));
    }
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        return renderLocked(input, output, alpha, workspaceBudget, cancelled, error);
    } catch (const std::exception& e) {
        return qx::fail(error, qxcm::profile::failure(e.what()));
    } catch (...) {
        return qx::fail(error, qxcm::profile::failure("显卡颜色转换异常"));
    }
}

bool QXColorProfileGPU::renderLocked(const std::shared_ptr<mtl::Texture>& input,
                                     const std::shared_ptr<mtl::Texture>& output, std::int32_t alpha,
                                     std::uint64_t workspaceBudget, const std::atomic<bool>* cancelled,
                                     qx::Error* error) const {
    if (qxcm::profile::isCancelled(cancelled)) return qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
    const std::size_t w = input->width(), h = input->height();
    const mtl::Region whole = mtl::Region::make2D(0, 0, w, h);

    if (m_profile->identity()) {
        // A copy of the whole image in the queue's order (the blit of the platform).
        std::shared_ptr<mtl::CommandBuffer> commandBuffer = m_queue->commandBuffer();
        if (!commandBuffer) return qx::fail(error, qxcm::profile::failure("无法复制恒等颜色图像"));
        commandBuffer->addHostCommand([input, output, whole, w](qx::Error*) {
            std::vector<float> texels(whole.size.width * whole.size.height * 4);
            input->getBytes(texels.data(), w * 16, whole, 0);
            output->replaceRegion(whole, 0, texels.data(), w * 16);
            return true;
        });
        // A cancellation seen once the copy has completed is still reported.
        return complete(commandBuffer, cancelled, error);
    }

    const std::uint64_t pixels = std::uint64_t{w} * h;
    if (pixels > workspaceBudget / 96) {
        return qx::fail(error, qxcm::profile::failure("颜色配置转换的估算工作集超过预算"));
    }
    if (!m_profile->decodeHLG()) return renderRows(input, output, alpha, workspaceBudget, cancelled, error);

    mtl::TextureDescriptor descriptor = mtl::TextureDescriptor::texture2D(mtl::PixelFormat::RGBA32Float, w, h);
    descriptor.storageMode = mtl::StorageMode::Private;
    descriptor.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
    std::shared_ptr<mtl::Texture> prepared = m_device->newTexture(descriptor);
    std::shared_ptr<mtl::Texture> converted = m_device->newTexture(descriptor);
    if (!prepared || !converted) return qx::fail(error, qxcm::profile::failure("无法分配颜色转换图像"));
    const std::uint64_t total =
        input->allocatedSize() + output->allocatedSize() + prepared->allocatedSize() + converted->allocatedSize();
    if (total > workspaceBudget || workspaceBudget - total < pixels * 32) {
        return qx::fail(error, qxcm::profile::failure("颜色转换实际纹理及估算系统工作区超过预算"));
    }

    if (!kernelPass(m_prepare, {input, prepared}, alpha, cancelled, error)) return false;

    // The platform's conversion from the conversion source into the target, on the
    // converter's queue: unclamped, alpha premultiplied (it is 1 here).
    std::shared_ptr<mtl::CommandBuffer> render = m_queue->commandBuffer();
    const cg::ColorConversionInfoRef conversion = platformConversion();
    render->addHostCommand([prepared, converted, whole, w, conversion](qx::Error* renderError) {
        if (!conversion) return qx::fail(renderError, qxcm::profile::failure("系统颜色配置转换未完成"));
        // Row by row, each copied into the converted texture and converted there:
        // pixel by pixel, so bands of rows convert in parallel with the same
        // result, and no frame-sized copy is made on the way.
        const mtl::TextureView in = prepared->view(), out = converted->view();
        mtl::ThreadPool& pool = mtl::ThreadPool::shared();
        pool.parallelFor(whole.size.height, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y) {
                float* row = reinterpret_cast<float*>(out.data + y * out.rowBytes);
                std::memcpy(row, in.data + y * in.rowBytes, w * 16);
                cg::CGColorConversionInfoConvertPixels(*conversion, row, w);
            }
        });
        return true;
    });
    if (!complete(render, nullptr, error)) return false;
    if (qxcm::profile::isCancelled(cancelled)) return qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));

    return kernelPass(m_restore, {input, converted, output}, alpha, cancelled, error);
}

bool QXColorProfileGPU::renderRows(const std::shared_ptr<mtl::Texture>& input,
                                   const std::shared_ptr<mtl::Texture>& output, std::int32_t alpha,
                                   std::uint64_t workspaceBudget, const std::atomic<bool>* cancelled,
                                   qx::Error* error) const {
    const std::size_t w = input->width(), h = input->height();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    const std::uint64_t total = input->allocatedSize() + output->allocatedSize();
    if (total > workspaceBudget || workspaceBudget - total < pixels * 32) {
        return qx::fail(error, qxcm::profile::failure("颜色转换实际纹理及估算系统工作区超过预算"));
    }
    // Without a conversion between the two spaces, nothing is touched.
    const cg::ColorConversionInfoRef conversion = platformConversion();
    if (!conversion) return qx::fail(error, qxcm::profile::failure("系统颜色配置转换未完成"));
    if (qxcm::profile::isCancelled(cancelled)) return qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));

    std::shared_ptr<mtl::CommandBuffer> render = m_queue->commandBuffer();
    if (!render) return qx::fail(error, qxcm::profile::failure("无法建立颜色转换编码器"));
    const bool premultiplied = alpha == 1;
    render->addHostCommand([input, output, h, w, conversion, premultiplied](qx::Error*) {
        // Each row is prepared, converted by the platform and given its alpha back
        // while it is still in cache: the arithmetic of the prepare and restore
        // kernels, pixel by pixel, so bands of rows convert in parallel with the
        // same result.
        static const auto convertRow = mtl::cpu::has(mtl::cpu::AVX2) ? &convertRowAVX2 : &convertRowPortable;
        const mtl::TextureView in = input->view(), out = output->view();
        mtl::ThreadPool& pool = mtl::ThreadPool::shared();
        pool.parallelFor(h, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t y = begin; y < end; ++y) {
                convertRow(*conversion, reinterpret_cast<const float*>(in.data + y * in.rowBytes),
                           reinterpret_cast<float*>(out.data + y * out.rowBytes), w, premultiplied);
            }
        });
        return true;
    });
    // A cancellation seen once the pass has completed is still reported.
    return complete(render, cancelled, error);
}

// The platform's conversion is set up by the first conversion that needs it and
// kept (the caller holds m_mutex): whether it can convert between the two spaces
// depends on them alone.
cg::ColorConversionInfoRef QXColorProfileGPU::platformConversion() const {
    if (!m_conversionMade) {
        m_conversion = cg::CGColorConversionInfoCreate(m_profile->conversionSource(), m_profile->target());
        m_conversionMade = true;
    }
    return m_conversion;
}

bool QXColorProfileGPU::kernelPass(const std::shared_ptr<mtl::ComputePipelineState>& pipeline,
                                   const std::vector<std::shared_ptr<mtl::Texture>>& textures, std::int32_t alpha,
                                   const std::atomic<bool>* cancelled, qx::Error* error) const {
    if (qxcm::profile::isCancelled(cancelled)) return qx::fail(error, qxcm::profile::failure("颜色配置转换已取消"));
    std::shared_ptr<mtl::CommandBuffer> commandBuffer = m_queue->commandBuffer();
    std::unique_ptr<mtl::ComputeCommandEncoder> encoder = commandBuffer ? commandBuffer->computeCommandEncoder() : nullptr;
    if (!encoder) return qx::fail(error, qxcm::profile::failure("无法建立颜色转换编码器"));
    encoder->setComputePipelineState(pipeline);
    for (std::size_t i = 0; i < textures.size(); ++i) encoder->setTexture(textures[i], i);
    const std::uint32_t options[2] = {alpha == 1 ? 1u : 0u, m_profile->decodeHLG() ? 1u : 0u};
    encoder->setBytes(options, sizeof options, 0);
    const std::size_t t = pipeline->threadExecutionWidth();
    const std::size_t m = pipeline->maxTotalThreadsPerThreadgroup();
    encoder->dispatchThreads({textures.front()->width(), textures.front()->height(), 1},
                             {t, std::min<std::size_t>(8, m / t), 1});
    encoder->endEncoding();
    return complete(commandBuffer, cancelled, error);
}
