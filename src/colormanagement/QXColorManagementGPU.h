// SPDX-License-Identifier: Apache-2.0
// GPU colour transforms: QXColorManagementGPU compiles one transform's Metal program
// into a compute kernel on one device, with its lookup tables as textures, and
// encodes it into a caller's command buffer; QXColorManagementGPUCache keeps such
// pipelines per device and transform, bounded in count and in table bytes.
// The cache builds outside its lock: a request for a cached pipeline never waits
// for another one's build (a colour program takes tens of seconds to compile),
// and requests for one key that is being built share that build.
//
// Every failure is an error value of domain "com.quilo.huedeck.cms", code 1, with
// the message of the failing step (English from the core, Chinese from here);
// Metal's own compile and pipeline errors pass through unchanged.
#pragma once

#include "colormanagement/QXColorTransform.h"
#include "foundation/QXError.h"

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mtl {
class CommandBuffer;
class ComputePipelineState;
class Device;
class SamplerState;
class Texture;
}  // namespace mtl

inline constexpr const char* kQXColorManagementErrorDomain = "com.quilo.huedeck.cms";
inline constexpr std::uint64_t kQXColorManagementTableBudget = 134217728;  // 128 MiB

class QXColorManagementGPU {
public:
    // How the kernel works: one pixel per thread, or as a row kernel that walks a
    // span of a row qxcm::kMetalBatchBlocks blocks of qxcm::kMetalBatchPixels pixels
    // at a time through the program's batch form (the same bits, several times
    // faster on the software GPU).
    // Batched falls back to one pixel when the program has no batch form.
    enum class KernelForm { Batched, PerPixel };

    // The table budget is the smaller of `resourceBudget` and 128 MiB.
    static std::shared_ptr<QXColorManagementGPU> initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                const qxcm::Transform& transform,
                                                                std::uint64_t resourceBudget, qx::Error* error);
    static std::shared_ptr<QXColorManagementGPU> initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                const qxcm::Transform& transform,
                                                                std::uint64_t resourceBudget, KernelForm form,
                                                                qx::Error* error);
    static std::shared_ptr<QXColorManagementGPU> initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                                const qxcm::Transform& transform, qx::Error* error);

    // Encodes the transform of `input` into `output` (independent RGBA32Float 2D
    // textures of one size) into `commandBuffer`; never commits or waits.
    bool encodeInput(const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                     qxcm::Alpha alpha, const std::shared_ptr<mtl::CommandBuffer>& commandBuffer,
                     std::uint64_t workspaceBudget, qx::Error* error) const;

    const std::string& transformKey() const noexcept { return m_transformKey; }
    std::uint64_t retainedTextureBytes() const noexcept { return m_lutBytes; }
    // The kernel text as compiled.
    const std::string& kernelSource() const noexcept { return m_kernelSource; }
    // Pixels the kernel takes at a time along a row: 1, or qxcm::kMetalBatchBlocks
    // blocks of qxcm::kMetalBatchPixels.
    unsigned pixelsPerThread() const noexcept { return m_pixelsPerThread; }

    QXColorManagementGPU(const QXColorManagementGPU&) = delete;
    QXColorManagementGPU& operator=(const QXColorManagementGPU&) = delete;

private:
    QXColorManagementGPU() = default;
    bool build(const qxcm::Transform& transform, std::uint64_t budget, KernelForm form, qx::Error* error);

    std::shared_ptr<mtl::Device> m_device;
    std::shared_ptr<mtl::ComputePipelineState> m_pipeline;
    std::string m_transformKey;
    std::string m_kernelSource;
    std::vector<std::shared_ptr<mtl::Texture>> m_textures;
    std::vector<std::shared_ptr<mtl::SamplerState>> m_samplers;
    std::uint64_t m_lutBytes = 0;
    unsigned m_pixelsPerThread = 1;
};

struct QXColorManagementCacheStatistics {
    std::uint64_t entries = 0;
    std::uint64_t retainedTextureBytes = 0;
    std::uint64_t builds = 0;
    std::uint64_t hits = 0;
    std::uint64_t evictions = 0;
};

class QXColorManagementGPUCache {
public:
    // The process-wide cache: 32 entries, 128 MiB of tables.
    static QXColorManagementGPUCache& sharedCache();

    QXColorManagementGPUCache();
    QXColorManagementGPUCache(std::uint64_t countLimit, std::uint64_t textureByteLimit);

    std::shared_ptr<QXColorManagementGPU> pipelineWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                             const qxcm::Transform& transform,
                                                             std::uint64_t resourceBudget, qx::Error* error);
    QXColorManagementCacheStatistics statistics() const;
    // Empties the cache; builds, hits and evictions keep counting.
    void removeAllObjects();

private:
    struct Build;

    mutable std::recursive_mutex m_mutex;
    std::condition_variable_any m_built;
    std::map<std::string, std::shared_ptr<Build>> m_building;  // by key, while they build
    std::map<std::string, std::shared_ptr<QXColorManagementGPU>> m_entries;
    std::list<std::string> m_order;  // least recently used first
    std::uint64_t m_countLimit;
    std::uint64_t m_byteLimit;
    QXColorManagementCacheStatistics m_statistics;
};
