// SPDX-License-Identifier: Apache-2.0
// The device: object factories, limits and identity.
#include "metal/MTLDevice.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLFaults.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"

namespace mtl {

namespace {
constexpr std::uint64_t kSystemRegistryID = 0x100000a51ull;

std::uint64_t workingSetSize() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0) return 8ull << 30;
    return std::uint64_t(pages) * std::uint64_t(pageSize) / 4 * 3;
}

std::size_t alignUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }
}  // namespace

TextureDescriptor TextureDescriptor::texture2D(PixelFormat format, std::size_t width, std::size_t height, bool) {
    TextureDescriptor d;
    d.textureType = TextureType::Type2D;
    d.pixelFormat = format;
    d.width = width;
    d.height = height;
    d.depth = 1;
    return d;
}

Device::Device(std::string name, std::uint64_t registryID)
    : m_name(std::move(name)), m_registryID(registryID), m_workingSet(workingSetSize()) {}

std::shared_ptr<Device> Device::make(std::string name, std::uint64_t registryID) {
    return std::make_shared<Device>(std::move(name), registryID);
}

std::shared_ptr<Device> CreateSystemDefaultDevice() {
    static const std::shared_ptr<Device> device = Device::make("Quilo Software GPU", kSystemRegistryID);
    return device;
}

namespace {
std::mutex& deviceListMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<std::shared_ptr<Device>>>& deviceListOverride() {
    static std::optional<std::vector<std::shared_ptr<Device>>> list;
    return list;
}
}  // namespace

std::vector<std::shared_ptr<Device>> CopyAllDevices() {
    {
        std::lock_guard<std::mutex> lock(deviceListMutex());
        if (deviceListOverride()) return *deviceListOverride();
    }
    return {CreateSystemDefaultDevice()};
}

DeviceListOverride::DeviceListOverride(std::vector<std::shared_ptr<Device>> devices) {
    std::lock_guard<std::mutex> lock(deviceListMutex());
    m_previous = std::exchange(deviceListOverride(), std::move(devices));
}

DeviceListOverride::~DeviceListOverride() {
    std::lock_guard<std::mutex> lock(deviceListMutex());
    deviceListOverride() = std::move(m_previous);
}

std::shared_ptr<CommandQueue> Device::newCommandQueue() { return std::make_shared<CommandQueue>(shared_from_this()); }

std::shared_ptr<Texture> Device::newTexture(const TextureDescriptor& d) {
    const std::size_t bpp = bytesPerPixel(d.pixelFormat);
    if (bpp == 0 || d.width == 0 || d.height == 0 || d.depth == 0) return nullptr;
    if (d.mipmapLevelCount != 1 || d.sampleCount != 1) return nullptr;
    switch (d.textureType) {
    case TextureType::Type1D:
        if (d.height != 1 || d.depth != 1 || d.width > kMaxTextureSide2D) return nullptr;
        break;
    case TextureType::Type2D:
        if (d.depth != 1 || d.width > kMaxTextureSide2D || d.height > kMaxTextureSide2D) return nullptr;
        break;
    case TextureType::Type3D:
        if (d.width > kMaxTextureSide3D || d.height > kMaxTextureSide3D || d.depth > kMaxTextureSide3D) return nullptr;
        break;
    }
    if (faults::consumeAllocationFault()) return nullptr;
    const std::size_t rowBytes = alignUp(d.width * bpp, 64);
    const std::size_t bytes = alignUp(rowBytes * d.height * d.depth, 4096);
    auto storage = TextureStorage::allocate(bytes);
    if (!storage) return nullptr;
    faults::countAllocation();
    return std::make_shared<Texture>(shared_from_this(), d, std::move(storage), rowBytes);
}

std::shared_ptr<Buffer> Device::newBuffer(std::size_t length) {
    if (length == 0) return nullptr;
    if (faults::consumeAllocationFault()) return nullptr;
    auto buffer = std::make_shared<Buffer>(shared_from_this(), length);
    if (!buffer->valid()) return nullptr;
    faults::countAllocation();
    return buffer;
}

std::shared_ptr<Buffer> Device::newBuffer(const void* bytes, std::size_t length) {
    auto buffer = newBuffer(length);
    if (buffer && bytes) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

std::shared_ptr<Buffer> Device::newBufferWithBytesNoCopy(void* bytes, std::size_t length,
                                                         std::function<void(void*, std::size_t)> deallocator) {
    if (!bytes || length == 0) return nullptr;
    if (faults::consumeAllocationFault()) return nullptr;
    faults::countAllocation();
    return std::make_shared<Buffer>(shared_from_this(), bytes, length, std::move(deallocator));
}

std::shared_ptr<SamplerState> Device::newSamplerState(const SamplerDescriptor& descriptor) {
    // Textures are sampled at their single level with no level of detail, so
    // one filter serves minification and magnification: a sampler asking for
    // two would silently lose one of them, and is refused instead.
    if (descriptor.minFilter != descriptor.magFilter) return nullptr;
    return std::make_shared<SamplerState>(descriptor);
}

std::shared_ptr<Library> Device::newLibrary(const std::string& source, const CompileOptions& options, qx::Error* error) {
    return RuntimeCompiler::shared().compile(source, options, error);
}

namespace {
bool pipelineError(qx::Error* error, const std::string& text) {
    return qx::fail(error, kLibraryErrorDomain, LibraryErrorInternal, text);
}
}  // namespace

std::shared_ptr<ComputePipelineState> Device::newComputePipelineState(const std::shared_ptr<Function>& function,
                                                                      qx::Error* error) {
    if (!function) {
        pipelineError(error, "Compute pipeline needs a function");
        return nullptr;
    }
    if (function->functionType() != FunctionType::Kernel) {
        pipelineError(error, "Function " + function->name() + " is not a kernel function");
        return nullptr;
    }
    if (faults::pipelineFails(function->name())) {
        pipelineError(error, "Compiler encountered an internal error building " + function->name());
        return nullptr;
    }
    return std::make_shared<ComputePipelineState>(shared_from_this(), function);
}

std::shared_ptr<RenderPipelineState> Device::newRenderPipelineState(const RenderPipelineDescriptor& d, qx::Error* error) {
    if (!d.vertexFunction || d.vertexFunction->functionType() != FunctionType::Vertex) {
        pipelineError(error, "Render pipeline needs a vertex function");
        return nullptr;
    }
    if (!d.fragmentFunction || d.fragmentFunction->functionType() != FunctionType::Fragment) {
        pipelineError(error, "Render pipeline needs a fragment function");
        return nullptr;
    }
    if (bytesPerPixel(d.colorAttachments[0].pixelFormat) == 0) {
        pipelineError(error, "Render pipeline color attachment 0 has no pixel format");
        return nullptr;
    }
    for (const auto& f : {d.vertexFunction, d.fragmentFunction}) {
        if (faults::pipelineFails(f->name())) {
            pipelineError(error, "Compiler encountered an internal error building " + f->name());
            return nullptr;
        }
    }
    return std::make_shared<RenderPipelineState>(shared_from_this(), d);
}

}  // namespace mtl
