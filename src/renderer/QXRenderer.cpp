// SPDX-License-Identifier: Apache-2.0
// The renderer object: device entries, LUT caches and preparation, the preview,
// budgets and the managed-kernel helpers (see QXRenderer.h).
#include "renderer/QXRenderer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/NSDispatch.h"
#include "foundation/NSNotificationCenter.h"
#include "foundation/NSProgress.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "metal/MTLTexture.h"
#include "telemetry/QXBetaDiagnostics.h"

namespace {

// Checked before an insert, so the texture cache never holds more than twelve; the insert that
// finds it full empties it first.
constexpr std::size_t kLUTTextureCapacity = 12;
// Checked after an insert, unlike the texture limit: twelve prepared tables stay untouched and the
// thirteenth starts a trim.
constexpr std::size_t kPreparedLUTTrimThreshold = 13;
constexpr const char* kNoDevice = "宿主的 Metal 设备不可用";
constexpr const char* kNoLUTDevice = "没有可用的 LUT 渲染设备";

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;

// Closes a telemetry span on every way out of a scope.
class SpanGuard {
public:
    explicit SpanGuard(std::uint64_t span) : m_span(span) {}
    ~SpanGuard() { QXBetaSpanEnd(m_span); }
    // Not copyable, because a second guard on the same span would end it twice.
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;

private:
    std::uint64_t m_span;
};

// The 2 x 2 x 2 identity lattice, red fastest: point (r, g, b) holds (r, g, b, 1).
std::shared_ptr<mtl::Texture> makeIdentityLUT(mtl::Device& device) {
    float values[8 * 4];
    // The bits of the index are the coordinates: i = 5 is binary 101, so red is 1, green 0 and
    // blue 1, and the point holds (1, 0, 1, 1).
    for (int i = 0; i < 8; ++i) {
        values[i * 4 + 0] = float(i & 1);
        values[i * 4 + 1] = float((i >> 1) & 1);
        values[i * 4 + 2] = float((i >> 2) & 1);
        values[i * 4 + 3] = 1.0f;
    }
    mtl::TextureDescriptor d;
    d.textureType = mtl::TextureType::Type3D;
    d.pixelFormat = mtl::PixelFormat::RGBA32Float;
    d.width = d.height = d.depth = 2;
    d.storageMode = mtl::StorageMode::Shared;
    d.usage = mtl::TextureUsageShaderRead;
    auto texture = device.newTexture(d);
    if (!texture) return nullptr;
    texture->setLabel("Identity LUT");
    // One RGBA32Float texel takes 16 bytes, so a row of two is 32 bytes and a slice of two rows
    // 64.
    texture->replaceRegion(mtl::Region::make3D(0, 0, 0, 2, 2, 2), 0, values, 2 * 16, 2 * 2 * 16);
    return texture;
}

qx::Error cancelledPreparation() { return qx::Error(qx::kCocoaErrorDomain, qx::kUserCancelledError, "已取消 LUT 加载"); }

}  // namespace

// The kernels buildEntry compiles up front. Each name must exist in the shader library, or no
// device entry is made at all. Kernels outside this list, such as those of the unified render, are
// compiled by managedKernel when first dispatched.
const std::vector<std::string>& QXRendererKernelNames() {
    static const std::vector<std::string> names = {
        "qxLensRepair", "qxUnpremultiply", "qxWhitesSceneStatistics", "qxLUTExportKernel",
        "qxInputAnalysis", "qxScopeSample", "qxCloneStamps", "qxColorManagement",
        "qxToolBlend", "qxToolSkin", "qxFilmPoint", "qxFilmNoise",
        "qxFilmChain", "qxFilmSparseRows", "qxFilmHalationSparseRows", "qxFilmBloomSource",
        "qxFilmLight",
    };
    return names;
}

// ---- Budgets ----------------------------------------------------------------------------

std::uint64_t QXColorBudget(std::uint64_t workingSet) { return std::clamp(workingSet / 2, 768 * kMiB, 2 * kGiB); }

// A third of the working set, held between 512 MiB and 2 GiB: 1 GiB gives about 341 MiB and is
// raised to 512 MiB, 3 GiB gives 1 GiB, and from 6 GiB up the answer stays 2 GiB.
std::uint64_t QXFilmBudget(std::uint64_t workingSet) { return std::clamp(workingSet / 3, 512 * kMiB, 2 * kGiB); }

// Refuses zero pixels as well as too many. Dividing the budget rather than multiplying the pixels
// avoids overflow, and rounding the quotient down changes nothing, since the pixel count is whole.
bool QXColorBudgetAllows(std::uint64_t pixels, std::uint64_t workingSet) {
    if (pixels < 1 || pixels > QXColorBudgetMaxPixels) return false;
    return pixels <= QXColorBudget(workingSet) / QXColorBudgetBytesPerPixel;
}

bool QXFilmBudgetAllows(std::uint64_t pixels, std::uint64_t bytesPerPixel, std::uint64_t workingSet) {
    // Nothing to allocate per pixel always fits; the early answer also keeps the division below
    // from dividing by zero.
    if (bytesPerPixel == 0) return true;
    // pixels x bytes <= budget, without the product overflowing.
    return pixels <= QXFilmBudget(workingSet) / bytesPerPixel;
}

QXRenderer::QXRenderer()
    : m_lutPreparationQueue(std::make_unique<ns::SerialQueue>("com.quilo.color.lut-upload")),
      m_scopeQueue(std::make_unique<ns::SerialQueue>("com.quilo.color.final-output-scopes")) {}

QXRenderer::~QXRenderer() {
    // Queued preparations and scope work run to their end before the members they
    // use go away; main-queue work of the scopes that is still queued posts nothing.
    m_scopeQueue.reset();
    m_lutPreparationQueue.reset();
    // The guard is released at the end of this body, before the members, the lock's own pointer
    // among them, are destroyed.
    std::lock_guard<std::mutex> guard(*m_previewLock);
    m_scope->alive = false;
}

// Defined here, where a renderer is a whole type: the views see only its door.
QXRendererViews* QXRendererViewsOf(QXRenderer* renderer) { return renderer; }

// An explicitly set path wins over the bundle's library. The lock has to be recursive: a
// preparation already holds it when uploadToDevices builds a device entry, which comes back here
// on the same thread.
std::string QXRenderer::shaderLibraryPath() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_shaderLibraryPath.empty()) return m_shaderLibraryPath;
    return QXColorTables::bundleDirectory() + "/Resources/default.metallib";
}

// Affects only entries built afterwards; a device already in the cache keeps the library it was
// loaded with.
void QXRenderer::setShaderLibraryPath(std::string path) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_shaderLibraryPath = std::move(path);
}

// Looks the entry up by registry ID, building it on first use; ID 0 takes the first device the
// system lists. Takes no lock itself, while the preparation queue reaches the same map under
// m_lock, so callers need that lock held.
QXDeviceEntryRef QXRenderer::device(std::uint64_t registryID, qx::Error* error) {
    if (const auto it = m_devices.find(registryID); it != m_devices.end()) return it->second;

    SpanGuard span(QXBetaSpanBegin("device_prepare"));
    std::shared_ptr<mtl::Device> chosen;
    for (const auto& candidate : mtl::CopyAllDevices()) {
        if (candidate && (registryID == 0 || candidate->registryID() == registryID)) {
            chosen = candidate;
            break;
        }
    }
    if (!chosen) {
        QXRenderFail(error, kNoDevice);
        return nullptr;
    }
    QXDeviceEntryRef entry = buildEntry(chosen, error);
    if (!entry) return nullptr;
    // Stored under the requested ID and the device's own, so a request for 0 also answers later
    // requests by the real ID. This is reached only after a complete build; a failure leaves the
    // cache as it was and the next call tries again.
    m_devices[registryID] = entry;
    m_devices[chosen->registryID()] = entry;
    return entry;
}

// All or nothing: a missing library, function, pipeline or identity texture returns null, and the
// half-filled entry is dropped with its shared pointer.
QXDeviceEntryRef QXRenderer::buildEntry(const std::shared_ptr<mtl::Device>& device, qx::Error* error) {
    auto entry = std::make_shared<QXDeviceEntry>();
    entry->device = device;
    entry->library = device->newLibrary(shaderLibraryPath(), error);
    if (!entry->library) return nullptr;  // the loader's own error
    entry->queue = device->newCommandQueue();

    const std::string gpuName = device->name().empty() ? std::string("unknown") : device->name();
    for (const std::string& name : QXRendererKernelNames()) {
        auto function = entry->library->newFunction(name);
        if (!function) {
            QXRenderFail(error, name + " 缺失");
            return nullptr;
        }
        // Ended by hand rather than by a SpanGuard, because the end record carries whether the
        // pipeline compiled.
        const std::uint64_t span = QXBetaSpanBegin("gpu_pipeline", ns::Dictionary{{"pipeline", name}, {"gpu", gpuName}});
        auto state = device->newComputePipelineState(function, error);
        QXBetaSpanEnd(span, ns::Dictionary{{"status", state ? "passed" : "failed"}});
        if (!state) return nullptr;  // Metal's error
        entry->kernels[name] = std::move(state);
    }

    // One per device, shared by every lookup whose path is empty, so a kernel always has a lattice
    // to bind.
    entry->identity = makeIdentityLUT(*device);
    if (!entry->identity) {
        QXRenderFail(error, "无法分配中性 LUT");
        return nullptr;
    }
    return entry;
}

// ---- LUT textures -----------------------------------------------------------------------

std::shared_ptr<mtl::Texture> QXRenderer::textureForTable(const QXLUTPreparedTable& table, QXDeviceEntry& entry,
                                                          qx::Error* error) {
    // Keyed by the table's revision, not its path, so a table with another revision gets its own
    // texture even under the same path. The registry ID is part of the key because a texture
    // belongs to the device that made it.
    const std::string key = std::to_string(entry.device->registryID()) + "|" + table.revision();
    if (const auto it = m_luts.find(key); it != m_luts.end()) return it->second;

    const std::size_t n = table.dimension();
    mtl::TextureDescriptor d;
    d.textureType = mtl::TextureType::Type3D;
    d.pixelFormat = mtl::PixelFormat::RGBA32Float;
    d.width = d.height = d.depth = n;
    d.storageMode = mtl::StorageMode::Shared;
    d.usage = mtl::TextureUsageShaderRead;
    std::shared_ptr<mtl::Texture> texture;
    // The upload below reads n * n * n RGBA points, so a table of any other size must not reach
    // it: n = 33 needs exactly 143,748 floats. A malformed table and a failed allocation end in
    // the same error.
    if (n >= 2 && table.values().size() == n * n * n * 4) texture = entry.device->newTexture(d);
    if (!texture) {
        QXRenderFail(error, "LUT 纹理分配失败");
        return nullptr;
    }
    texture->setLabel("LUT " + table.path());
    // For n = 33 a row is 528 bytes and a slice 17,424.
    texture->replaceRegion(mtl::Region::make3D(0, 0, 0, n, n, n), 0, table.rgbaValues(), 16 * n, 16 * n * n);

    // Drops the whole cache instead of picking a victim. A texture still held elsewhere through
    // its shared pointer lives on; the others are uploaded again from their tables when next asked
    // for.
    if (m_luts.size() >= kLUTTextureCapacity) m_luts.clear();
    m_luts.emplace(key, texture);
    return texture;
}

// Turns a path into a texture in two cached steps, the table by path and the texture by revision.
// A table missing from the cache is read here, on the calling thread and without a progress to
// cancel it; prepareLUTPath exists to have that done beforehand.
std::shared_ptr<mtl::Texture> QXRenderer::lut(const std::string& path, QXDeviceEntry& entry, qx::Error* error) {
    if (path.empty()) return entry.identity;
    QXLUTTableRef table;
    if (const auto it = m_preparedLUTs.find(path); it != m_preparedLUTs.end()) {
        table = it->second;
    } else {
        table = QXLUTReadPreparedTable(path, nullptr, error);
        if (!table) return nullptr;
        m_preparedLUTs[path] = table;
        trimPreparedLUTsKeeping(path);
    }
    return textureForTable(*table, entry, error);
}

// Removes every table that is neither active nor the one just added. The active ones are kept
// whatever their number, so the map can stay above the threshold.
void QXRenderer::trimPreparedLUTsKeeping(const std::string& path) {
    if (m_preparedLUTs.size() < kPreparedLUTTrimThreshold) return;
    for (auto it = m_preparedLUTs.begin(); it != m_preparedLUTs.end();) {
        if (it->first != path && m_activeLUTPaths.count(it->first) == 0) it = m_preparedLUTs.erase(it);
        else ++it;
    }
}

// ---- LUT preparation --------------------------------------------------------------------

std::shared_ptr<ns::Progress> QXRenderer::prepareLUTPath(const std::string& path, PrepareCompletion completion) {
    // Two units: the first is done once the file is read, the second once the upload has ended,
    // failed or been skipped.
    auto progress = std::make_shared<ns::Progress>(2);
    progress->setLocalizedDescription("正在载入 LUT…");
    // The block uses the renderer through a bare this; that holds because the destructor drains
    // this queue before the members go.
    m_lutPreparationQueue->async([this, path, progress, completion = std::move(completion)] {
        prepareOnQueue(path, progress, completion);
    });
    return progress;
}

void QXRenderer::prepareOnQueue(const std::string& path, const std::shared_ptr<ns::Progress>& progress,
                                const PrepareCompletion& completion) {
    std::optional<qx::Error> failure;
    if (progress->isCancelled()) {
        progress->setCompletedUnitCount(1);
    } else {
        qx::Error readError;
        QXLUTTableRef table = QXLUTReadPreparedTable(path, progress.get(), &readError);
        progress->setCompletedUnitCount(1);
        if (!table) {
            failure = readError;
        } else if (!progress->isCancelled()) {
            // Taken only after the file has been read, so slow disk work does not hold up whoever
            // else needs the lock. It then covers the upload and the insert together.
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            qx::Error uploadError;
            if (!uploadToDevices(*table, *progress, &uploadError)) {
                // uploadToDevices also returns true when a cancellation cut it short, so the
                // progress is asked again before the table counts as prepared.
                failure = uploadError;
            } else if (!progress->isCancelled()) {
                m_preparedLUTs[path] = table;
                trimPreparedLUTsKeeping(path);
            }
        }
    }
    // Cancellation outranks a read or upload error met on the way.
    if (progress->isCancelled()) failure = cancelledPreparation();
    progress->setCompletedUnitCount(2);

    if (!completion) return;
    // Captures copies, since the references belong to the queue's block, which may be gone when
    // the main queue gets here. The error pointer handed on is valid only during the completion
    // call.
    ns::mainQueue().async([progress, completion, failure] {
        if (progress->isCancelled()) {
            // Cancelled by the time the answer arrives: a bare user-cancelled error.
            const qx::Error cancelled(qx::kCocoaErrorDomain, qx::kUserCancelledError, "");
            completion(&cancelled);
            return;
        }
        completion(failure ? &*failure : nullptr);
    });
}

bool QXRenderer::uploadToDevices(const QXLUTPreparedTable& table, const ns::Progress& progress, qx::Error* error) {
    if (m_devices.empty()) {
        qx::Error deviceError;
        // Only the plain absence of a device is let through, to be reported in LUT terms just
        // below; a library or pipeline error goes back to the caller unchanged.
        if (!device(0, &deviceError) && !(deviceError.is(QXRendererErrorDomain, 1) && deviceError.localizedDescription == kNoDevice))
            return qx::fail(error, deviceError);
        // Without any device the preparation names its own purpose.
        if (m_devices.empty()) return QXRenderFail(error, kNoLUTDevice);
    }
    // An entry stored under two keys is uploaded once.
    std::vector<QXDeviceEntry*> entries;
    for (const auto& [id, entry] : m_devices)
        if (std::find(entries.begin(), entries.end(), entry.get()) == entries.end()) entries.push_back(entry.get());
    for (QXDeviceEntry* entry : entries) {
        // Stops between devices; textures already uploaded stay in the cache.
        if (progress.isCancelled()) break;
        if (!textureForTable(table, *entry, error)) return false;
    }
    return true;
}

// ---- Preview ----------------------------------------------------------------------------

QXPreviewData QXRenderer::preview() const {
    // Only the shared handle is copied under the lock. The bytes behind it are const and a new
    // preview replaces the handle, so a reader can keep using its copy.
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_preview;
}

QXPreviewData QXRenderer::lookLUTPreview() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_lookLUTPreview;
}

void QXRenderer::invalidatePreview() {
    {
        std::lock_guard<std::mutex> guard(*m_previewLock);
        m_preview.reset();
        m_lookLUTPreview.reset();
        // Zero means no capture yet, which makes previewCaptureDue answer yes at once instead of
        // waiting out the interval.
        m_lastPreview = 0.0;
    }
    notifyPreviewChanged();
}

void QXRenderer::notifyPreviewChanged() {
    const QXRenderer* sender = this;
    // Posted later on the main queue, so observers run there and not inside the caller, whichever
    // thread stored the preview.
    ns::mainQueue().async([sender] {
        ns::NotificationCenter::defaultCenter().post(QXPreviewDidChange, sender);
    });
}

bool QXRenderer::previewCaptureDue() const {
    if (isExporting()) return false;
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_lastPreview == 0.0 || ns::uptime() - m_lastPreview > QXPreviewInterval;
}

bool QXRenderer::storePreview(ns::Bytes data, fx::ImageOrigin origin) {
    // Any other size is refused, because the row copies below assume exactly QXPreviewHeight rows
    // of QXPreviewRowBytes.
    if (data.size() != QXPreviewBytes) return false;
    auto stored = std::make_shared<const ns::Bytes>(std::move(data));
    QXPreviewData look = stored;
    if (origin == fx::kImageOriginBottomLeft) {
        // Bottom-up rows: the look-LUT form puts the top row first.
        ns::Bytes flipped(QXPreviewBytes);
        // Row 0 of the flipped copy is the last stored row. For a top-down image no copy is made
        // and both previews share one buffer.
        for (std::size_t y = 0; y < QXPreviewHeight; ++y)
            std::memcpy(flipped.data() + y * QXPreviewRowBytes,
                        stored->data() + (QXPreviewHeight - 1 - y) * QXPreviewRowBytes, QXPreviewRowBytes);
        look = std::make_shared<const ns::Bytes>(std::move(flipped));
    }
    {
        // Both forms and the time change under one lock, so no reader finds a new preview beside
        // an old time.
        std::lock_guard<std::mutex> guard(*m_previewLock);
        m_preview = std::move(stored);
        m_lookLUTPreview = std::move(look);
        m_lastPreview = ns::uptime();
    }
    notifyPreviewChanged();
    return true;
}

ns::Value QXRenderer::colorContext() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_colorContext;
}

void QXRenderer::storeColorContext(ns::Value context) {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    m_colorContext = std::move(context);
}

// ---- Managed kernels --------------------------------------------------------------------

std::shared_ptr<mtl::ComputePipelineState> QXRenderer::managedKernel(const std::string& name, QXDeviceEntry& entry,
                                                                     qx::Error* error) {
    // Compiled on first use and kept per device. Failures are not remembered, so a later call
    // tries again.
    if (const auto it = entry.managedKernels.find(name); it != entry.managedKernels.end()) return it->second;
    auto function = entry.library ? entry.library->newFunction(name) : nullptr;
    if (!function) {
        QXRenderFail(error, "色彩管理内核缺失：" + name);
        return nullptr;
    }
    auto state = entry.device->newComputePipelineState(function, error);
    if (!state) return nullptr;  // Metal's error
    entry.managedKernels[name] = state;
    return state;
}

bool QXRenderer::managedDispatch(const std::string& name, const std::vector<std::shared_ptr<mtl::Texture>>& textures,
                                 const void* data, std::size_t length, const void* extra, std::size_t extraLength,
                                 QXDeviceEntry& entry, qx::Error* error) {
    auto state = managedKernel(name, entry, error);
    if (!state) return false;
    // The first texture sets the size of the dispatch, so it must exist.
    if (textures.empty() || !textures[0]) return QXRenderFail(error, "");
    auto commandBuffer = entry.queue->commandBuffer();
    auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(state);
    // A texture's place in the list is its index in the kernel; the list order is therefore part
    // of each kernel's contract.
    for (std::size_t i = 0; i < textures.size(); ++i) encoder->setTexture(textures[i], i);
    if (data) encoder->setBytes(data, length, 0);
    if (extra) encoder->setBytes(extra, extraLength, 1);
    // One thread per pixel of the first texture, in groups of 16 x 16. Metal shrinks the groups at
    // the edges: a height of 1080 gives 67 full rows of groups and one 8 threads high.
    encoder->dispatchThreads(mtl::GridSize{textures[0]->width(), textures[0]->height(), 1}, mtl::GridSize{16, 16, 1});
    encoder->endEncoding();
    commandBuffer->commit();
    // Blocks until the GPU is done, so the caller can read or reuse the textures as soon as this
    // returns, and a GPU failure is reported by the call that caused it.
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() == mtl::CommandBufferStatus::Completed) return true;
    const qx::Error* failure = commandBuffer->error();
    return QXRenderFail(error, failure ? failure->localizedDescription : std::string());
}
