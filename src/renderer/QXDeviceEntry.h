// SPDX-License-Identifier: Apache-2.0
// QXDeviceEntry: the renderer's per-device context (device, shader library, queue,
// the kernel sets and the caches the render stages keep in it). Its own unit, so
// that stages which receive an entry (the local-contrast planes, the managed paths)
// need not know the renderer that builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/NSValue.h"

namespace mtl {
class Buffer;
class CommandQueue;
class ComputePipelineState;
class Device;
class Library;
class RenderPipelineState;
class Texture;
}  // namespace mtl

namespace ci {
class Context;
}  // namespace ci

class QXColorProfileGPU;

// The per-device context: one per Metal device, built on first use and kept for
// the renderer's lifetime. Render stages receive it as their "entry". Stages that
// keep lazily built caches in it add their own fields.
struct QXDeviceEntry {
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::Library> library;
    std::shared_ptr<mtl::CommandQueue> queue;  // the device's one queue
    // Render pipelines, filled lazily by the render paths under their own keys.
    std::map<std::string, std::shared_ptr<mtl::RenderPipelineState>> pipelines;
    // The renderer kernel set, by function name.
    std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>> kernels;
    // The identity LUT: 2 x 2 x 2, RGBA32Float, point (r, g, b) holds (r, g, b, 1).
    std::shared_ptr<mtl::Texture> identity;
    // Managed kernels, built on first use of a name and never trimmed.
    std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>> managedKernels;
    // "managedProfiles": colour-profile converters by profile key, made on first use;
    // emptied whole before an insert when it holds more than 15 (at most 16).
    std::map<std::string, std::shared_ptr<QXColorProfileGPU>> managedProfiles;

    // Kernels of neither set that a pass builds on first use (the base pass's
    // local-contrast planes), by function name.
    std::map<std::string, std::shared_ptr<mtl::ComputePipelineState>> passKernels;
    // Scratch buffers a pass keeps between frames (the local-contrast planes),
    // by name; reused while large enough, so a frame neither allocates nor clears them.
    std::map<std::string, std::shared_ptr<mtl::Buffer>> passBuffers;
    // "filmCIContext": the film stage's Core Image context (no colour spaces, no
    // cached intermediates), made on the first film render that needs it.
    std::shared_ptr<ci::Context> filmCIContext;
    // The spider samples of the base-stage pass: the blob they were made from,
    // whether any sample is non-zero, and (when so) the uploaded samples with the
    // mesh's counts. Uploaded again only when the blob changes. The buffer holds
    // the warp's record of the samples (QXSpiderWarp) behind them, from byte
    // `spiderWarpOffset` on.
    ns::Bytes spiderData;
    bool spiderActive = false;
    std::shared_ptr<mtl::Buffer> spiderBuffer;
    std::size_t spiderWarpOffset = 0;
    std::int32_t spiderHues = 0;
    std::int32_t spiderRings = 0;

    // A kernel of the renderer kernel set, or null for another name.
    std::shared_ptr<mtl::ComputePipelineState> kernel(const std::string& name) const {
        const auto it = kernels.find(name);
        return it == kernels.end() ? nullptr : it->second;
    }
};
using QXDeviceEntryRef = std::shared_ptr<QXDeviceEntry>;
