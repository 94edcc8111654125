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
    const char* names[2] = {"qxLocalContrastBands", "qxLocalContrastHaze"};
    std::shared_ptr<mtl::ComputePipelineState> kernels[2];
    for (int i = 0; i < 2; ++i) {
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
    // buffers are used as they are, never cleared. The small buffer of the dark
    // bands (a float for each band of rows and haze tile column) is kept in the
    // entry while large enough. The planes (8 bytes per pixel) live only as long
    // as the draw that reads them, on storage from the texture pool: once the
    // draw is done their pages serve the frame's later passes (the film's frames
    // and planes) instead of sitting idle beside them.
    std::shared_ptr<mtl::Buffer>& darkBands = entry.passBuffers["localDarkBands"];
    const std::size_t bands = (height + qx::base::kLocalBandRows - 1) / qx::base::kLocalBandRows;
    const std::size_t darkBytes = std::max<std::size_t>(bands * s.tileColumns * sizeof(float), 1);
    if (!darkBands || darkBands->length() < darkBytes) darkBands = entry.device->newBuffer(darkBytes);
    const std::size_t planeBytes = count * qx::base::kLocalPlanes * sizeof(float);
    std::shared_ptr<mtl::TextureStorage> storage = mtl::TextureStorage::allocate((planeBytes + 4095) / 4096 * 4096);
    auto planes = storage ? entry.device->newBufferWithBytesNoCopy(storage->data(), planeBytes,
                                                                   [storage](void*, std::size_t) mutable { storage.reset(); })
                          : nullptr;
    if (!planes || !darkBands) return QXRenderFail(error, "无法分配调色缓冲区");
    auto dispatch = [&](int kernel, bool texture, std::size_t w, std::size_t h) {
        auto encoder = commands.computeCommandEncoder();
        encoder->setComputePipelineState(kernels[kernel]);
        if (texture) encoder->setTexture(original, 0);
        encoder->setBuffer(darkBands, 0, 0);
        encoder->setBuffer(planes, 0, 1);
        encoder->setBytes(&s, sizeof s, 2);
        encoder->dispatchThreads(mtl::GridSize{w, h, 1}, mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
    };
    // The gain and the dark bands, a grid row for each step of each column strip;
    // then the veil from the dark bands.
    const qx::base::LocalStrips strips = qx::base::localStrips(s.width, s.height);
    dispatch(0, true, 1, std::size_t(strips.count) * strips.steps);
    if (s.dark) dispatch(1, false, width, height);
    out->planes = planes;
    out->setup = s;
    return true;
}
