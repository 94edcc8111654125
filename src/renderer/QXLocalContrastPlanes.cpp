// SPDX-License-Identifier: Apache-2.0
#include "renderer/QXLocalContrastPlanes.h"

#include <algorithm>
#include <atomic>

#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLTexture.h"
#include "renderer/QXDeviceEntry.h"
#include "renderer/QXRenderError.h"

bool QXEncodeLocalPlanes(QXDeviceEntry& entry, mtl::CommandBuffer& commands, const std::shared_ptr<mtl::Texture>& original,
                         const qx::base::LocalContrastPlan& plan, bool unpremultiply, bool light, QXLocalPlanes* out,
                         qx::Error* error, int imageWidth, int imageHeight) {
    const char* names[4] = {"qxLocalContrastBands", "qxLocalContrastHazeSums", "qxLocalContrastHazeModel",
                            "qxLocalContrastHaze"};
    std::shared_ptr<mtl::ComputePipelineState> kernels[4];
    for (int i = 0; i < 4; ++i) {
        auto& kept = entry.passKernels[names[i]];
        if (!kept) {
            auto function = entry.library ? entry.library->newFunction(names[i]) : nullptr;
            if (!function) {
                entry.passKernels.erase(names[i]);
                return QXRenderFail(error, std::string(names[i]) + " 缺失");
            }
            kept = entry.device->newComputePipelineState(function, error);
            if (!kept) {
                entry.passKernels.erase(names[i]);
                return false;  // Metal's error
            }
        }
        kernels[i] = kept;
    }
    const std::size_t width = original->width(), height = original->height();
    qx::base::LocalPlanesSetup s = qx::base::makeLocalPlanesSetup(plan, int(width), int(height), imageWidth, imageHeight);
    s.unpremultiply = unpremultiply ? 1 : 0;
    s.light = light ? 1 : 0;
    static std::atomic<std::uint32_t> builds{0};
    s.generation = ++builds;
    const std::size_t count = width * height;
    // Every value the draw reads is written by the dispatches below, so the
    // buffers are used as they are, never cleared. The planes (8 bytes per pixel)
    // live only as long as the draw that reads them, and the haze estimate's
    // two scratch buffers (8 bytes per pixel each, dehaze only: the sums of the
    // dark values, then those of the squares' models) on storage from the
    // texture pool that goes back to it in the command buffer, just after the
    // last dispatch that reads each (the commands run in order): the draw's
    // destination, when it takes its storage just before the draw, and the
    // frame's later passes (the film's frames and planes) reuse their pages
    // instead of finding them still held.
    using Held = std::shared_ptr<std::unique_ptr<mtl::TextureStorage>>;
    auto pooled = [&](std::size_t bytes, Held* held = nullptr) -> std::shared_ptr<mtl::Buffer> {
        auto storage = std::make_shared<std::unique_ptr<mtl::TextureStorage>>(
            mtl::TextureStorage::allocate((bytes + 4095) / 4096 * 4096));
        if (!*storage) return nullptr;
        if (held) *held = storage;
        return entry.device->newBufferWithBytesNoCopy((*storage)->data(), bytes,
                                                      [storage](void*, std::size_t) { storage->reset(); });
    };
    auto planes = pooled(count * qx::base::kLocalPlanes * sizeof(float));
    // Two buffers of the size of a half-float frame rather than one of twice
    // that: their pages fit the holes the frame's later textures leave.
    Held scratch[2];
    auto sums = s.dark ? pooled(2 * count * sizeof(float), &scratch[0]) : nullptr;
    auto models = s.dark ? pooled(2 * count * sizeof(float), &scratch[1]) : nullptr;
    if (!planes || (s.dark && (!sums || !models))) return QXRenderFail(error, "无法分配调色缓冲区");
    // The gain and each pixel's dark value, a grid row for each step of each
    // column strip; then the haze estimate from the dark values (their sums
    // along the rows, the squares' models, the estimate), a grid row for each
    // group of rows.
    const qx::base::LocalStrips strips = qx::base::localStrips(s.width, s.height);
    {
        auto encoder = commands.computeCommandEncoder();
        encoder->setComputePipelineState(kernels[0]);
        encoder->setTexture(original, 0);
        encoder->setBuffer(planes, 0, 0);
        encoder->setBytes(&s, sizeof s, 1);
        encoder->dispatchThreads(mtl::GridSize{1, std::size_t(strips.count) * strips.steps, 1},
                                 mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
    }
    const std::size_t groups = (height + qx::base::kHazeGroupRows - 1) / qx::base::kHazeGroupRows;
    // Each haze pass reads buffer 0 and writes buffer 1, or the reverse for the
    // sums along: planes -> sums -> models -> planes.
    const std::shared_ptr<mtl::Buffer> bound[3][2] = {{sums, planes}, {sums, models}, {models, planes}};
    for (int k = 1; s.dark && k <= 3; ++k) {
        auto encoder = commands.computeCommandEncoder();
        encoder->setComputePipelineState(kernels[k]);
        encoder->setBuffer(bound[k - 1][0], 0, 0);
        encoder->setBuffer(bound[k - 1][1], 0, 1);
        encoder->setBytes(&s, sizeof s, 2);
        encoder->dispatchThreads(mtl::GridSize{width, groups, 1}, mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
        // The sums are read for the last time by the models' pass, the models by
        // the estimate's.
        if (k >= 2) {
            commands.addHostCommand([held = scratch[k - 2]](qx::Error*) {
                held->reset();
                return true;
            });
        }
    }
    out->planes = planes;
    out->setup = s;
    return true;
}
