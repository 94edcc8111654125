// SPDX-License-Identifier: Apache-2.0
// The software GPU's device: the factory of every Metal object (queues, textures,
// buffers, samplers, libraries, pipelines) and its identity (name, registry id,
// working-set size). Devices are shared: tiles, caches and the renderer's device
// entries hold the same object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QXError.h"
#include "metal/MTLPixelFormat.h"

namespace mtl {

class Buffer;
class CommandQueue;
class ComputePipelineState;
class Function;
class Library;
class RenderPipelineState;
class SamplerState;
class Texture;
struct RenderPipelineDescriptor;

inline constexpr const char* kCommandBufferErrorDomain = "MTLCommandBufferErrorDomain";
inline constexpr const char* kLibraryErrorDomain = "MTLLibraryErrorDomain";

// MTLCommandBufferError codes.
enum CommandBufferError : std::int64_t {
    CommandBufferErrorNone = 0,
    CommandBufferErrorInternal = 1,
    CommandBufferErrorTimeout = 2,
    CommandBufferErrorPageFault = 3,
    CommandBufferErrorNotPermitted = 7,
    CommandBufferErrorOutOfMemory = 8,
    CommandBufferErrorInvalidResource = 9,
};
// MTLLibraryError codes.
enum LibraryError : std::int64_t {
    LibraryErrorUnsupported = 1,
    LibraryErrorInternal = 2,
    LibraryErrorCompileFailure = 3,
    LibraryErrorCompileWarning = 4,
    LibraryErrorFunctionNotFound = 5,
    LibraryErrorFileNotFound = 6,
};

enum class StorageMode : unsigned long { Shared = 0, Managed = 1, Private = 2 };

enum TextureUsage : unsigned long {
    TextureUsageUnknown = 0,
    TextureUsageShaderRead = 1,
    TextureUsageShaderWrite = 2,
    TextureUsageRenderTarget = 4,
};

struct Origin {
    std::size_t x = 0, y = 0, z = 0;
};
struct Size {
    std::size_t width = 0, height = 0, depth = 1;
};
struct Region {
    Origin origin;
    Size size;
    static Region make2D(std::size_t x, std::size_t y, std::size_t w, std::size_t h) { return Region{{x, y, 0}, {w, h, 1}}; }
    static Region make3D(std::size_t x, std::size_t y, std::size_t z, std::size_t w, std::size_t h, std::size_t d) {
        return Region{{x, y, z}, {w, h, d}};
    }
};

struct TextureDescriptor {
    TextureType textureType = TextureType::Type2D;
    PixelFormat pixelFormat = PixelFormat::RGBA8Unorm;
    std::size_t width = 1, height = 1, depth = 1;
    std::size_t mipmapLevelCount = 1;
    std::size_t sampleCount = 1;
    StorageMode storageMode = StorageMode::Shared;
    unsigned long usage = TextureUsageShaderRead;
    // A texture only a render pass may draw into, as a drawable whose layer keeps
    // `framebufferOnly`: no shader binds it and its texels cannot be copied in or
    // out, so code that must read a destination has to detect it and go around it.
    bool framebufferOnly = false;

    static TextureDescriptor texture2D(PixelFormat format, std::size_t width, std::size_t height, bool mipmapped = false);
};

enum class SamplerMinMagFilter : unsigned long { Nearest = 0, Linear = 1 };
enum class SamplerAddressMode : unsigned long { ClampToEdge = 0 };

struct SamplerDescriptor {
    SamplerMinMagFilter minFilter = SamplerMinMagFilter::Nearest;
    SamplerMinMagFilter magFilter = SamplerMinMagFilter::Nearest;
    SamplerAddressMode sAddressMode = SamplerAddressMode::ClampToEdge;
    SamplerAddressMode tAddressMode = SamplerAddressMode::ClampToEdge;
    SamplerAddressMode rAddressMode = SamplerAddressMode::ClampToEdge;
    bool normalizedCoordinates = true;
};

// Options of a library compiled from source; fast math is never used here, and
// asking for it is refused rather than ignored.
struct CompileOptions {
    bool fastMathEnabled = false;
    std::string languageVersion = "3.1";
};

class Device : public std::enable_shared_from_this<Device> {
public:
    // Largest texture side and the limits Metal documents for these objects.
    static constexpr std::size_t kMaxTextureSide2D = 16384;
    static constexpr std::size_t kMaxTextureSide3D = 2048;
    static constexpr std::size_t kMaxSetBytesLength = 4096;

    // A device of its own identity, for tests that need a second GPU.
    static std::shared_ptr<Device> make(std::string name, std::uint64_t registryID);

    const std::string& name() const { return m_name; }
    std::uint64_t registryID() const { return m_registryID; }
    // Three quarters of the physical memory: the share a unified-memory GPU may use.
    std::uint64_t recommendedMaxWorkingSetSize() const { return m_workingSet.load(std::memory_order_relaxed); }
    // Sets the figure above, so that budgets derived from it can be tested at
    // their exact boundaries on any machine.
    void setRecommendedMaxWorkingSetSize(std::uint64_t bytes) { m_workingSet.store(bytes, std::memory_order_relaxed); }
    bool hasUnifiedMemory() const { return true; }

    std::shared_ptr<CommandQueue> newCommandQueue();
    // Null when the descriptor is invalid (size 0 or above the limits, 3D side
    // above 2048, more than one mip level or sample) or the allocation failed.
    std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor);
    // Zero-filled buffer; null for length 0 or a failed allocation.
    std::shared_ptr<Buffer> newBuffer(std::size_t length);
    std::shared_ptr<Buffer> newBuffer(const void* bytes, std::size_t length);
    // A buffer over `bytes`, which the caller keeps valid until `deallocator`
    // (called once, when the buffer goes) takes them back; not copied, not
    // cleared. Null for null bytes, length 0 or a failed allocation, and then the
    // deallocator is dropped uncalled.
    std::shared_ptr<Buffer> newBufferWithBytesNoCopy(void* bytes, std::size_t length,
                                                     std::function<void(void*, std::size_t)> deallocator);
    // Null when the minification and magnification filters differ (one filter
    // serves both here).
    std::shared_ptr<SamplerState> newSamplerState(const SamplerDescriptor& descriptor);

    // The library manifest written by the build (default.metallib): the
    // functions it lists, as far as this process registered them.
    std::shared_ptr<Library> newLibrary(const std::string& path, qx::Error* error);
    // Every function registered in this process.
    std::shared_ptr<Library> newDefaultLibrary();
    // Compiles generated program text (see MTLRuntimeCompiler.h).
    std::shared_ptr<Library> newLibrary(const std::string& source, const CompileOptions& options, qx::Error* error);

    std::shared_ptr<ComputePipelineState> newComputePipelineState(const std::shared_ptr<Function>& function, qx::Error* error);
    std::shared_ptr<RenderPipelineState> newRenderPipelineState(const RenderPipelineDescriptor& descriptor, qx::Error* error);

    Device(std::string name, std::uint64_t registryID);

private:
    std::string m_name;
    std::uint64_t m_registryID;
    std::atomic<std::uint64_t> m_workingSet;
};

// The system's default device (always the same object) and the list of all
// devices, which holds just that one unless a DeviceListOverride is in place.
std::shared_ptr<Device> CreateSystemDefaultDevice();
std::vector<std::shared_ptr<Device>> CopyAllDevices();

// Replaces what CopyAllDevices() returns for as long as the override lives, so
// that tests reach a machine without a GPU (an empty list) or with several. The
// default device itself is not affected. Overrides nest; not for use while another
// thread enumerates devices.
class DeviceListOverride {
public:
    explicit DeviceListOverride(std::vector<std::shared_ptr<Device>> devices);
    ~DeviceListOverride();
    DeviceListOverride(const DeviceListOverride&) = delete;
    DeviceListOverride& operator=(const DeviceListOverride&) = delete;

private:
    std::optional<std::vector<std::shared_ptr<Device>>> m_previous;
};

class SamplerState {
public:
    explicit SamplerState(const SamplerDescriptor& d) : m_descriptor(d) {}
    const SamplerDescriptor& descriptor() const { return m_descriptor; }

private:
    SamplerDescriptor m_descriptor;
};

}  // namespace mtl
