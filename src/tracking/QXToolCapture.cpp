// SPDX-License-Identifier: Apache-2.0
// The tool host's capture of a source tile as a grey frame (see QXToolCapture.h).
#include "tracking/QXToolCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "metal/MPSImageFilters.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "tracking/QXToolCaptureRows.h"

namespace qx {

// Turns a source tile into an 8-bit grey frame for tracking, and on request a small
// four-byte-per-pixel preview, by running Metal passes and reading the results back on the CPU.
// Each GPU gets one entry, built on first use and found by registry ID, which holds its pipelines
// and queue plus working textures and buffers reused between captures. A capture encodes the
// source, scales it down, reduces it to grey, waits for the GPU, then copies the bytes out. One
// mutex guards the entries, so captures, release and description take turns. Failures yield an
// empty frame and go to the error argument.
struct QXToolCapture::DeviceEntry {
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::ComputePipelineState> gray;
    std::shared_ptr<mtl::ComputePipelineState> gamma;
    std::shared_ptr<mtl::ComputePipelineState> previewPipeline;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::unique_ptr<mtl::MPSImageLanczosScale> scale;
    std::shared_ptr<mtl::Texture> encoded;
    std::shared_ptr<mtl::Texture> bytes;
    std::shared_ptr<mtl::Buffer> buffer;
    std::shared_ptr<mtl::Buffer> previewBuffer;
};

namespace {

bool refuse(qx::Error* error, const std::string& reason) {
    return qx::fail(error, QXTrackingErrorDomain, QXToolCaptureErrorCode, reason);
}

// A missing function is reported by name here, while a failed pipeline build leaves the device to
// fill the error. Either way the caller gets null.
std::shared_ptr<mtl::ComputePipelineState> pipeline(mtl::Device& device, const mtl::Library& library,
                                                    const std::string& name, qx::Error* error) {
    const auto function = library.newFunction(name);
    if (!function) {
        refuse(error, "着色器库缺少 " + name);
        return nullptr;
    }
    return device.newComputePipelineState(function, error);
}

// A private working texture of the size and format, remade only when it differs.
bool keepTexture(mtl::Device& device, std::shared_ptr<mtl::Texture>& texture, mtl::PixelFormat format,
                 std::size_t width, std::size_t height) {
    if (texture && texture->width() == width && texture->height() == height && texture->pixelFormat() == format) {
        return true;
    }
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, width, height);
    // Private storage is reachable by the GPU only. That suffices because the CPU reads results
    // from the buffers, never from these textures.
    d.storageMode = mtl::StorageMode::Private;
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite;
    texture = device.newTexture(d);
    return texture != nullptr;
}

// The length must match exactly, not merely be large enough: the preview passes the buffer's whole
// length on as its data size.
bool keepBuffer(mtl::Device& device, std::shared_ptr<mtl::Buffer>& buffer, std::size_t length) {
    if (buffer && buffer->length() == length) return true;
    buffer = device.newBuffer(length);
    return buffer != nullptr;
}

}  // namespace

// One factor serves both axes, so the shape is kept, and the cap of 1.0 prevents enlarging. With
// limits of 3840 x 2160, a 7680 x 2160 source gives min(0.5, 1, 1) = 0.5 and becomes 3840 x 1080.
// Rounding down keeps the result within the limits, but a very thin image can end up tiny or zero,
// which grayFrame rejects.
QXToolCaptureSize QXToolCaptureScaledSize(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return {};
    const double s = std::min({double(QXToolCaptureMaxWidth) / double(width),
                               double(QXToolCaptureMaxHeight) / double(height), 1.0});
    return {std::int32_t(std::floor(s * double(width))), std::int32_t(std::floor(s * double(height)))};
}

// Same fit as the capture size, except that each side is at least 1. With k = 0.1, a height of 5
// would truncate to 0 and leave an empty buffer and grid.
QXToolCaptureSize QXToolPreviewSize(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return {};
    const double k = std::min({double(QXToolPreviewMaxWidth) / double(width), 1.0,
                               double(QXToolPreviewMaxHeight) / double(height)});
    return {std::max<std::int32_t>(1, std::int32_t(k * double(width))),
            std::max<std::int32_t>(1, std::int32_t(k * double(height)))};
}

// The path function is only stored here; it is called when a device is first set up.
QXToolCapture::QXToolCapture(std::function<std::string()> libraryPath) : m_libraryPath(std::move(libraryPath)) {}

QXToolCapture::~QXToolCapture() = default;

// Expects m_lock to be held, since it reads and may extend m_devices. The returned pointer stays
// usable after later insertions because the map owns each entry through a unique_ptr.
QXToolCapture::DeviceEntry* QXToolCapture::entryForDevice(std::uint64_t registryID, qx::Error* error) {
    if (const auto it = m_devices.find(registryID); it != m_devices.end()) return it->second.get();
    std::shared_ptr<mtl::Device> device;
    for (const auto& candidate : mtl::CopyAllDevices()) {
        if (candidate && candidate->registryID() == registryID) {
            device = candidate;
            break;
        }
    }
    if (!device) {
        refuse(error, "没有与源画面对应的 GPU 设备");
        return nullptr;
    }
    const std::string path = m_libraryPath ? m_libraryPath() : std::string();
    const auto library = device->newLibrary(path, error);
    if (!library) return nullptr;
    auto entry = std::make_unique<DeviceEntry>();
    entry->device = device;
    entry->gray = pipeline(*device, *library, "qxToolCapture", error);
    // Skipped when the grey pipeline failed, so the first error is the one reported.
    entry->gamma = entry->gray ? pipeline(*device, *library, "qxToolEncodeGamma22", error) : nullptr;
    entry->queue = device->newCommandQueue();
    entry->scale = std::make_unique<mtl::MPSImageLanczosScale>(device);
    if (!entry->gray || !entry->gamma || !entry->queue) return nullptr;
    // The preview function is optional. Its absence or a failed build, whose error is discarded,
    // leaves the pipeline null, and captures then go ahead without a preview.
    if (library->newFunction("qxToolTrackingPreview")) {
        entry->previewPipeline = pipeline(*device, *library, "qxToolTrackingPreview", nullptr);
    }
    DeviceEntry* kept = entry.get();
    // Stored only once the required parts exist, so a failed setup leaves nothing behind and the
    // next capture tries again.
    m_devices[registryID] = std::move(entry);
    return kept;
}

// The lock is held through the GPU wait and the copy, because the working textures and buffers
// belong to the device entry and a second capture would overwrite them.
GrayFrame QXToolCapture::grayFrame(const fx::ImageTile& tile, ns::Value* preview, qx::Error* error) {
    try {
        std::lock_guard<std::mutex> hold(m_lock);
        const fx::Rect tileBounds = tile.tilePixelBounds(), imageBounds = tile.imagePixelBounds();
        // The frame must show the whole image, as the tracker normalises positions by the frame's
        // width and height.
        if (tileBounds != imageBounds) {
            refuse(error, "源画面只覆盖图像的一部分");
            return {};
        }
        DeviceEntry* entry = entryForDevice(tile.deviceRegistryID(), error);
        if (!entry) return {};
        const fx::TextureRef source = tile.metalTextureForDevice(*entry->device);
        if (!source || source->isFramebufferOnly() || source->width() == 0 || source->height() == 0) {
            refuse(error, "源画面没有可读的纹理");
            return {};
        }
        const mtl::PixelFormat format = source->pixelFormat();
        if (source->textureType() != mtl::TextureType::Type2D ||
            (format != mtl::PixelFormat::RGBA16Float && format != mtl::PixelFormat::RGBA32Float)) {
            refuse(error, "源画面像素格式不受支持（" + std::to_string(static_cast<unsigned long>(format)) + "）");
            return {};
        }
        const QXToolCaptureSize size = QXToolCaptureScaledSize(std::int64_t(source->width()), std::int64_t(source->height()));
        // Checked after scaling: a 7680 x 20 source shrinks to 3840 x 10 and is refused, although
        // its own height is above 16.
        if (size.width < 16 || size.width > QXToolCaptureMaxWidth || size.height < 16 ||
            size.height > QXToolCaptureMaxHeight) {
            refuse(error, "源画面尺寸 " + std::to_string(source->width()) + " x " + std::to_string(source->height()) +
                              " 超出跟踪范围（缩放后须为 16..3840 x 16..2160）");
            return {};
        }
        mtl::Device& device = *entry->device;
        const std::size_t w = std::size_t(size.width), h = std::size_t(size.height);
        const mtl::PixelFormat encodedFormat =
            format == mtl::PixelFormat::RGBA32Float ? mtl::PixelFormat::RGBA32Float : mtl::PixelFormat::RGBA16Float;
        // The encoded texture has the source's size because scaling comes after it. The grey
        // buffer holds one byte per pixel with no row padding, so 1920 x 1080 needs 2,073,600
        // bytes.
        if (!keepTexture(device, entry->encoded, encodedFormat, source->width(), source->height()) ||
            !keepTexture(device, entry->bytes, mtl::PixelFormat::RGBA8Unorm, w, h) ||
            !keepBuffer(device, entry->buffer, w * h)) {
            refuse(error, "无法分配跟踪采集的工作内存");
            return {};
        }
        // Both the grey and the preview pass receive this flag, so the two follow the same row
        // order.
        const std::uint32_t flip = tile.imageOrigin() == fx::kImageOriginBottomLeft ? 1u : 0u;
        const auto commands = entry->queue->commandBuffer();
        if (!commands) {
            refuse(error, "无法创建 GPU 命令");
            return {};
        }
        {
            auto encoder = commands->computeCommandEncoder();
            encoder->setComputePipelineState(entry->gamma);
            encoder->setTexture(source, 0);
            encoder->setTexture(entry->encoded, 1);
            // The grid counts threads, one per pixel, so the size need not be a multiple of 16.
            encoder->dispatchThreads(mtl::GridSize{source->width(), source->height(), 1}, mtl::GridSize{16, 16, 1});
            encoder->endEncoding();
        }
        // The previous encoder has to be ended first, since a command buffer allows one open
        // encoder at a time. The scale factor follows from the sizes of the two textures.
        entry->scale->encode(commands, entry->encoded, entry->bytes);
        {
            const QXToolCaptureParameters parameters{std::uint32_t(w), std::uint32_t(h), flip, 0};
            auto encoder = commands->computeCommandEncoder();
            encoder->setComputePipelineState(entry->gray);
            encoder->setTexture(entry->bytes, 0);
            encoder->setBuffer(entry->buffer, 0, 0);
            // setBytes copies the struct into the command stream, so the local may go out of scope
            // before the GPU runs.
            encoder->setBytes(&parameters, sizeof parameters, 1);
            encoder->dispatchThreads(mtl::GridSize{w, h, 1}, mtl::GridSize{16, 16, 1});
            encoder->endEncoding();
        }
        QXToolCaptureSize previewSize;
        if (preview && entry->previewPipeline) {
            previewSize = QXToolPreviewSize(size.width, size.height);
            const std::size_t pw = std::size_t(previewSize.width), ph = std::size_t(previewSize.height);
            // Four bytes per pixel. Returning here drops the command buffer uncommitted, so a
            // failed preview allocation fails the whole capture.
            if (!keepBuffer(device, entry->previewBuffer, pw * ph * 4)) {
                refuse(error, "无法分配跟踪预览的工作内存");
                return {};
            }
            const QXToolCaptureParameters parameters{std::uint32_t(pw), std::uint32_t(ph), flip, 0};
            auto encoder = commands->computeCommandEncoder();
            encoder->setComputePipelineState(entry->previewPipeline);
            encoder->setTexture(entry->bytes, 0);
            encoder->setBuffer(entry->previewBuffer, 0, 0);
            encoder->setBytes(&parameters, sizeof parameters, 1);
            encoder->dispatchThreads(mtl::GridSize{pw, ph, 1}, mtl::GridSize{16, 16, 1});
            encoder->endEncoding();
        }
        commands->commit();
        // The buffers hold this capture's pixels only after completion; reading them earlier could
        // return an older frame.
        commands->waitUntilCompleted();
        if (commands->status() != mtl::CommandBufferStatus::Completed) {
            if (const qx::Error* failure = commands->error()) qx::fail(error, *failure);
            else refuse(error, "GPU 命令未完成");
            return {};
        }
        // Written only after the GPU has succeeded, so a failed pass leaves the caller's value
        // untouched.
        if (preview && previewSize.width > 0) {
            const auto* data = static_cast<const std::uint8_t*>(entry->previewBuffer->contents());
            const double pixelAspect = tile.pixelAspect();
            // Taken from the capture size rather than the preview's, whose rounding is coarser. A
            // 1920 x 1080 capture with a pixel aspect of 2 gives about 3.56; a non-finite or
            // non-positive pixel aspect counts as 1.
            const double aspect = (double(w) / double(h)) *
                                  (std::isfinite(pixelAspect) && pixelAspect > 0 ? pixelAspect : 1.0);
            *preview = ns::Dictionary{
                {"rgba", ns::Value::data(data, entry->previewBuffer->length())},
                {"width", std::int64_t(previewSize.width)},
                {"height", std::int64_t(previewSize.height)},
                {"aspect", aspect},
            };
        }
        GrayFrame frame;
        frame.width = size.width;
        frame.height = size.height;
        const auto* grey = static_cast<const std::uint8_t*>(entry->buffer->contents());
        // Copied so that the frame outlives the buffer, which the next capture reuses.
        frame.bytes.assign(grey, grey + w * h);
        return frame;
    } catch (const std::exception& e) {
        refuse(error, std::string("跟踪采集失败：") + e.what());
        return {};
    }
}

// An empty frame is returned as it is, with the error already set. The expansion runs after the
// lock is released, on bytes the frame owns.
GrayFrame QXToolCapture::floatGrayFrame(const fx::ImageTile& tile, qx::Error* error) {
    GrayFrame frame = grayFrame(tile, nullptr, error);
    if (frame.empty()) return frame;
    return frame.expanded();
}

// Waits for a running capture to finish. Devices, pipelines and queues stay, so the next capture
// only has to allocate its textures and buffers again.
void QXToolCapture::releaseWorkingResources() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& [id, entry] : m_devices) {
        entry->encoded.reset();
        entry->bytes.reset();
        entry->buffer.reset();
        entry->previewBuffer.reset();
    }
}

ns::Value QXToolCapture::devicesDescription() const {
    std::lock_guard<std::mutex> hold(m_lock);
    ns::Dictionary devices;
    for (const auto& [id, entry] : m_devices) {
        // These five are listed unconditionally because an entry is stored only when all of them
        // exist. The keys below depend on the optional pipeline and on what has been allocated
        // since the last release.
        ns::Dictionary keys{{"device", true}, {"gray", true}, {"gamma", true}, {"queue", true}, {"scale", true}};
        if (entry->previewPipeline) keys.emplace("previewPipeline", true);
        if (entry->encoded) keys.emplace("encoded", true);
        if (entry->bytes) keys.emplace("bytes", true);
        if (entry->buffer) keys.emplace("buffer", true);
        if (entry->previewBuffer) keys.emplace("previewBuffer", true);
        devices.emplace(std::to_string(id), ns::Value(std::move(keys)));
    }
    return ns::Value(std::move(devices));
}

}  // namespace qx
