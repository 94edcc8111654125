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
                         qx::Error* error) {
    const char* names[2] = {"qxLocalContrastTiles", "qxLocalContrastBands"};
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
    qx::base::LocalPlanesSetup s = qx::base::makeLocalPlanesSetup(plan, int(width), int(height));
    s.unpremultiply = unpremultiply ? 1 : 0;
    s.light = light ? 1 : 0;
    static std::atomic<std::uint32_t> builds{0};
    s.generation = ++builds;
    const std::size_t count = width * height;
    // Every value the draw reads is written by the dispatches below, so the
    // entry's buffers are reused as they are while large enough.
    auto scratch = [&](const char* name, std::size_t length) {
        std::shared_ptr<mtl::Buffer>& kept = entry.passBuffers[name];
        if (!kept || kept->length() < length) kept = entry.device->newBuffer(std::max<std::size_t>(length, 1));
        return kept;
    };
    auto planes = scratch("localPlanes", count * qx::base::kLocalPlanes * sizeof(float));
    auto tiles = scratch("localTiles", std::size_t(s.tileColumns) * s.tileRows * sizeof(double));
    if (!planes || !tiles) return QXRenderFail(error, "无法分配调色缓冲区");
    auto dispatch = [&](int kernel, auto&& bind, std::size_t w, std::size_t h) {
        auto encoder = commands.computeCommandEncoder();
        encoder->setComputePipelineState(kernels[kernel]);
        bind(*encoder);
        encoder->dispatchThreads(mtl::GridSize{w, h, 1}, mtl::GridSize{16, 16, 1});
        encoder->endEncoding();
    };
    if (s.dark)
        dispatch(0, [&](mtl::ComputeCommandEncoder& e) {
            e.setTexture(original, 0);
            e.setBuffer(tiles, 0, 0);
            e.setBuffer(planes, 0, 1);
            e.setBytes(&s, sizeof s, 2);
        }, qx::base::hazeTilesPerRun(s), std::size_t(s.tileRows) * qx::base::hazeTileRuns(s));
    const std::size_t bands = (height + qx::base::kLocalBandRows - 1) / qx::base::kLocalBandRows;
    dispatch(1, [&](mtl::ComputeCommandEncoder& e) {
        e.setTexture(original, 0);
        e.setBuffer(tiles, 0, 0);
        e.setBuffer(planes, 0, 1);
        e.setBytes(&s, sizeof s, 2);
    }, width, bands);
    out->planes = planes;
    out->setup = s;
    return true;
}
