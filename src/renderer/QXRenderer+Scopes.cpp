// SPDX-License-Identifier: Apache-2.0
// Final-output scopes: the capture of every rendered frame into a 320 x 180 sample
// (host render thread, one GPU pass), the latest capture and its output histogram,
// and the scope worker that measures samples on its own serial queue while the
// scopes are enabled.
//
// Ordering. Captures are numbered when they begin; a capture that finishes after a
// newer one does not replace the latest. Every change of the enabled flag advances
// the scope generation, which voids pending samples, running measurements and
// queued notifications of the old generation. The worker and the main-queue work
// take only the preview lock and never the renderer lock, so scope work never makes
// a render wait.
#include <cmath>
#include <cstring>

#include "colormanagement/QXColorProfile.h"
#include "effect/QXManagedColor.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSLog.h"
#include "foundation/NSNotificationCenter.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "renderer/QXScopeSample.h"

namespace {

// The colour conversion of one sample may use at most 32 MiB.
constexpr std::uint64_t kConversionBudget = 33554432;
// Histogram notifications are coalesced to one per 33.3 ms (a 30 Hz display).
constexpr double kHistogramNotificationDelay = 0.033333333;

// Built on the first call and shared from then on. It is the target space of every profile the
// worker makes, so a converted sample is always in extended sRGB.
const cg::ColorSpaceRef& extendedSRGB() {
    static const cg::ColorSpaceRef space = cg::CGColorSpaceCreateWithName(cg::kCGColorSpaceExtendedSRGB);
    return space;
}

// The part of a sample's metadata known at capture time; measureScopeSample later copies it and
// adds the measured values. Width and height are those of the sample grid, not of the tile. A tile
// covering only half of its image gives wholeImage false and the region text for a partial host
// tile.
ns::Value captureMetadata(const fx::ImageTile& tile, const ns::Time& time, const ns::Value& colorContext) {
    const ns::Value& destination = colorContext["destination"];
    const bool whole = tile.tilePixelBounds() == tile.imagePixelBounds();
    return ns::Dictionary{
        {"time", time.seconds()},
        {"timeValue", static_cast<long long>(time.value)},
        {"timeScale", static_cast<long long>(time.timescale)},
        {"timeEpoch", static_cast<long long>(time.epoch)},
        {"source", destination.isNil() ? ns::Value("宿主 RGB") : destination},
        {"wholeImage", whole},
        {"region", whole ? "整帧取样" : "仅当前宿主输出分块"},
        {"width", static_cast<long long>(QXScopeSampleWidth)},
        {"height", static_cast<long long>(QXScopeSampleHeight)},
    };
}

// The counts go out as raw 32-bit integers in native byte order, four bytes each, so 256 counts
// become 1024 bytes.
ns::Value countsData(const std::vector<std::uint32_t>& counts) {
    return ns::Value::data(counts.data(), counts.size() * sizeof(std::uint32_t));
}

}  // namespace

// ---- Capture --------------------------------------------------------------------------

void QXRenderer::captureScopeTile(const fx::ImageTile* tile, const ns::Time& time) {
    // A null tile returns before a ticket is drawn, so it uses up no serial. The preview lock is
    // held for drawing the ticket and for publishing, but not across the GPU pass between them.
    if (!tile) return;
    const std::optional<ScopeTicket> ticket = beginScopeCapture();
    if (!ticket) return;
    const QXScopeSampleRef sample = sampleScopeTile(*tile, time, ticket->generation);
    if (sample) publishScopeCapture(sample, *ticket);
}

// Generation and serial are read under one lock, so a ticket pairs a serial with the generation in
// force at that moment. During an export no ticket is given and the latest capture stays as it
// was.
std::optional<QXRenderer::ScopeTicket> QXRenderer::beginScopeCapture() {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    if (isExporting()) return std::nullopt;
    return ScopeTicket{m_scope->generation, ++m_scope->captureSerial};
}

// Returns null on any failure and reports no error, so a failed scope capture leaves the rendered
// frame's result untouched.
QXScopeSampleRef QXRenderer::sampleScopeTile(const fx::ImageTile& tile, const ns::Time& time, std::uint64_t generation) {
    QXDeviceEntryRef entry;
    {
        // The renderer lock covers the device lookup alone and is released before the GPU wait
        // below. It is recursive, so a thread that already holds it for a render can enter here.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        entry = device(tile.deviceRegistryID(), nullptr);
    }
    if (!entry) return nullptr;
    const ns::Value context = colorContext();  // the preview lock alone

    const fx::TextureRef texture = tile.metalTextureForDevice(*entry->device);
    // A framebuffer-only texture cannot be read by a compute kernel, so it is turned away along
    // with missing and empty ones.
    if (!texture || texture->width() == 0 || texture->height() == 0 || texture->isFramebufferOnly()) return nullptr;
    const auto kernel = entry->kernel("qxScopeSample");
    const auto buffer = entry->device->newBuffer(QXScopeSampleBytes);
    if (!kernel || !buffer) return nullptr;

    // Rows of a bottom-left-origin tile run bottom up; the kernel turns them over.
    const std::uint32_t flip = tile.imageOrigin() == fx::kImageOriginBottomLeft ? 1 : 0;
    const auto commandBuffer = entry->queue->commandBuffer();
    auto encoder = commandBuffer ? commandBuffer->computeCommandEncoder() : nullptr;
    if (!encoder) return nullptr;
    encoder->setComputePipelineState(kernel);
    encoder->setTexture(texture, 0);
    encoder->setBuffer(buffer, 0, 0);
    encoder->setBytes(&flip, sizeof flip, 1);
    // The grid is given in threads, not in groups: 320 x 180 in groups of 8 x 8 is 40 across but
    // 22.5 down, so the last row of groups is only 4 threads high. The kernel therefore runs once
    // per sample pixel and not beyond the buffer's rows.
    encoder->dispatchThreads(mtl::GridSize{QXScopeSampleWidth, QXScopeSampleHeight, 1}, mtl::GridSize{8, 8, 1});
    encoder->endEncoding();
    commandBuffer->commit();
    // The buffer is read on the CPU right after this, so the pass must have finished; the status
    // check then keeps the contents of a failed pass from becoming a sample.
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != mtl::CommandBufferStatus::Completed) return nullptr;

    return std::make_shared<QXScopeSample>(ns::Value::data(buffer->contents(), QXScopeSampleBytes),
                                           captureMetadata(tile, time, context), time, generation,
                                           QXManagedTileSpace(&tile, context["primaries"].integerValue()));
}

// Makes the sample the latest capture whether or not the scopes are enabled, since the output
// histogram reads it too; only an enabled scope also hands it to the worker. Both follow-ups are
// decided under the lock and started after it is released.
void QXRenderer::publishScopeCapture(const QXScopeSampleRef& sample, const ScopeTicket& ticket) {
    if (!sample) return;
    bool notify = false;
    bool startWorker = false;
    {
        std::lock_guard<std::mutex> guard(*m_previewLock);
        ScopeState& scope = *m_scope;
        // If captures 7 and 8 overlap and 8 finishes first, latestSerial is 8 and capture 7 is
        // dropped here, before it can touch the histogram or the worker.
        if (ticket.serial < scope.latestSerial) return;  // a newer capture finished first
        scope.latest = sample;
        scope.latestSerial = ticket.serial;
        // Nothing is posted until outputHistogram has been called once. While a notification is
        // pending, further captures add none, because its receiver reads whatever capture is
        // latest by then.
        if (scope.histogramObserved && !scope.histogramNotificationPending) {
            scope.histogramNotificationPending = true;
            notify = true;
        }
        if (scope.enabled) {
            // A capture begun before the scopes were (re)opened at a given time only
            // serves when it shows that time; later captures always serve.
            bool offer = true;
            // Example: a ticket of generation 4 arrives after the scopes were reopened as
            // generation 5 for time 2 s. A sample taken at 1 s is not offered to the worker,
            // though it remains the latest capture; one taken at 2 s is.
            if (scope.generation != ticket.generation && scope.requestedTime.isNumeric())
                offer = sample->time().isNumeric() && ns::compare(sample->time(), scope.requestedTime) == 0;
            if (offer) {
                // Without the new stamp the worker would drop an accepted sample of an older
                // generation as void.
                sample->setGeneration(scope.generation);
                // There is a single pending slot: a newer sample replaces one not yet measured, so
                // a slow worker skips frames instead of building a backlog.
                scope.pending = sample;
                // Testing and setting the flag under the same lock keeps at most one worker job
                // running or queued.
                if (!scope.workerRunning) scope.workerRunning = startWorker = true;
            }
        }
    }
    if (notify) queueOutputHistogramNotification();
    if (startWorker) m_scopeQueue->async([this] { processPendingScopeSamples(); });
}

void QXRenderer::queueOutputHistogramNotification() {
    // The block holds the lock and the state by shared pointer, so it can still run and test the
    // alive flag when the renderer itself is gone. The renderer pointer serves only as the sender.
    const std::shared_ptr<std::mutex> lock = m_previewLock;
    const std::shared_ptr<ScopeState> scope = m_scope;
    const QXRenderer* sender = this;
    ns::mainQueue().asyncAfter(kHistogramNotificationDelay, [lock, scope, sender] {
        bool alive;
        {
            std::lock_guard<std::mutex> guard(*lock);
            // Cleared before the post, so a capture that arrives while observers run can schedule
            // the next notification.
            scope->histogramNotificationPending = false;
            alive = scope->alive;
        }
        // Posted with the lock released: the mutex is not recursive, and an observer that calls
        // outputHistogram takes it again.
        if (alive) ns::NotificationCenter::defaultCenter().post(QXOutputHistogramDidChange, sender);
    });
}

// ---- Enabling and accessors -----------------------------------------------------------

void QXRenderer::setScopeEnabled(bool enabled, const ns::Time& time) {
    bool startWorker = false;
    bool opened = false;
    double cached = std::nan("");
    {
        std::lock_guard<std::mutex> guard(*m_previewLock);
        ScopeState& scope = *m_scope;
        // A call that does not change the flag does nothing, so passing another time while the
        // scopes are already enabled leaves the requested time and the generation as they are.
        if (scope.enabled == enabled) return;
        scope.enabled = enabled;
        ++scope.generation;
        scope.pending.reset();
        if (enabled) {
            opened = true;
            scope.requestedTime = time;
            // Opening clears the previous results so that readers do not take them for the new
            // session. Closing leaves them readable.
            scope.preview = ns::Value();
            scope.metadata = ns::Value();
            if (scope.latest) {
                const ns::Time& taken = scope.latest->time();
                cached = taken.seconds();
                // A numeric request reuses only a capture of exactly that time; without
                // one, the latest capture is what the viewer shows.
                const bool reuse = !time.isNumeric() || (taken.isNumeric() && ns::compare(taken, time) == 0);
                if (reuse) {
                    // A new sample is made over the same pixels instead of restamping the latest
                    // one. A running measurement may still hold that object and reads its
                    // generation after measuring, so a new stamp on it would make a void result
                    // look current.
                    scope.pending = std::make_shared<QXScopeSample>(scope.latest->pixels(), scope.latest->metadata(), taken,
                                                                    scope.generation, scope.latest->space());
                    if (!scope.workerRunning) scope.workerRunning = startWorker = true;
                }
            }
        }
    }
    // With no capture to compare against, the cached time is logged as NaN.
    if (opened) ns::logEvent("quilo_scope_open requested=%.9f cached=%.9f", time.seconds(), cached);
    if (startWorker) m_scopeQueue->async([this] { processPendingScopeSamples(); });
}

bool QXRenderer::scopeEnabled() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_scope->enabled;
}

ns::Value QXRenderer::scopeMetadata() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_scope->metadata;
}

ns::Value QXRenderer::scopePreview() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_scope->preview;
}

QXScopeSampleRef QXRenderer::scopeLatest() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_scope->latest;
}

QXScopeSampleRef QXRenderer::scopePending() const {
    std::lock_guard<std::mutex> guard(*m_previewLock);
    return m_scope->pending;
}

// The first call also switches on the change notifications that publishScopeCapture queues. The
// result is nil until a frame has been captured.
ns::Value QXRenderer::outputHistogram() {
    QXScopeSampleRef latest;
    {
        std::lock_guard<std::mutex> guard(*m_previewLock);
        m_scope->histogramObserved = true;
        latest = m_scope->latest;
    }
    // Built under the sample's own lock, not the preview lock.
    return latest ? latest->canvasHistogram() : ns::Value();
}

// Answers only for an exact time match, and nil otherwise. Unlike outputHistogram it does not
// switch on the notifications.
ns::Value QXRenderer::canvasHistogramAtTime(const ns::Time& time) const {
    if (!time.isNumeric()) return {};
    const QXScopeSampleRef latest = scopeLatest();
    if (!latest || !latest->time().isNumeric() || ns::compare(latest->time(), time) != 0) return {};
    return latest->canvasHistogram();
}

// An empty job on the serial queue returns once the jobs queued before it are done. It must not be
// called from that queue, and main-queue notifications may still be outstanding afterwards.
void QXRenderer::waitForScopeQueue() {
    m_scopeQueue->sync([] {});
}

// ---- Worker ---------------------------------------------------------------------------

void QXRenderer::processPendingScopeSamples() {
    // One job measures samples until the pending slot is empty, so samples that arrive during a
    // measurement need no job of their own.
    for (;;) {
        QXScopeSampleRef sample;
        {
            std::lock_guard<std::mutex> guard(*m_previewLock);
            ScopeState& scope = *m_scope;
            sample = std::move(scope.pending);
            scope.pending.reset();
            if (!sample) {
                // Cleared under the same lock that found the slot empty. A publisher therefore
                // either sees the flag set and its sample is picked up by this loop, or sees it
                // clear and starts a new job.
                scope.workerRunning = false;
                return;
            }
            if (!scope.enabled || sample->generation() != scope.generation) continue;  // void: dropped
        }

        // Runs with no lock held, so captures can publish while a sample is being measured.
        auto [metadata, preview] = measureScopeSample(*sample);

        const std::uint64_t generation = sample->generation();
        bool published = false;
        {
            std::lock_guard<std::mutex> guard(*m_previewLock);
            ScopeState& scope = *m_scope;
            // The scopes may have been closed or reopened during the measurement, so the
            // generation is tested again before the results are stored.
            if (scope.enabled && scope.generation == generation) {
                scope.preview = std::move(preview);
                scope.metadata = std::move(metadata);
                published = true;
            }
        }
        if (!published) continue;
        const std::shared_ptr<std::mutex> lock = m_previewLock;
        const std::shared_ptr<ScopeState> state = m_scope;
        const QXRenderer* sender = this;
        ns::mainQueue().async([lock, state, sender, generation] {
            bool current;
            {
                std::lock_guard<std::mutex> guard(*lock);
                // Tested once more on the main queue: a change of generation since the results
                // were stored means the notification would announce a closed or restarted scope.
                current = state->alive && state->enabled && state->generation == generation;
            }
            if (current) ns::NotificationCenter::defaultCenter().post(QXScopeDidChange, sender);
        });
    }
}

// Returns the metadata first and the preview pixels second. The sample's pixels are copied because
// the steps below rewrite them, while the sample may also be the latest capture that the histogram
// reads.
std::pair<ns::Value, ns::Value> QXRenderer::measureScopeSample(const QXScopeSample& sample) {
    const ns::Bytes& bytes = sample.pixels().bytes();
    std::vector<QXCompositeRGBA> pixels(bytes.size() / sizeof(QXCompositeRGBA));
    if (!pixels.empty()) std::memcpy(pixels.data(), bytes.data(), pixels.size() * sizeof(QXCompositeRGBA));
    // Zeroed pixels are measured as transparent; they are moved to "nonfinite" below.
    const std::uint64_t zeroedNonfinite = qxscope::unpremultiply(pixels);

    bool converted = false;
    std::optional<qx::Error> conversionError;
    if (const cg::ColorSpaceRef space = sample.space()) {
        std::shared_ptr<QXColorProfile> profile;
        {
            std::lock_guard<std::mutex> guard(*m_previewLock);
            // The last profile is kept and reused while samples stay in one space. The pointer is
            // copied out, so building a profile and converting with it happen outside the lock.
            profile = m_scope->profile;
        }
        if (!profile || !cg::CFEqual(profile->source(), space)) {
            qx::Error error;
            profile = QXColorProfile::initWithSource(space, extendedSRGB(), &error);
            if (profile) {
                std::lock_guard<std::mutex> guard(*m_previewLock);
                m_scope->profile = profile;
            } else {
                conversionError = error;
            }
        }
        if (profile) {
            qx::Error error;
            auto out = profile->convertPixels(pixels, 0, kConversionBudget, nullptr, &error);
            // The pixels are replaced only by a complete result, so after a failed conversion the
            // host's own values are measured.
            if (out && out->size() == pixels.size()) {
                pixels = std::move(*out);
                converted = true;
            } else {
                conversionError = error;
            }
        }
    }

    qxscope::Measurement m = qxscope::measure(pixels, QXScopeSampleWidth, QXScopeSampleHeight);
    // Example: 500 transparent pixels of which 20 were zeroed become 480 transparent and 20 more
    // nonfinite. The floor at 0 keeps the subtraction from wrapping around.
    m.nonfinite += zeroedNonfinite;
    m.transparent = m.transparent > zeroedNonfinite ? m.transparent - zeroedNonfinite : 0;

    // The note tells the viewer how far to trust the numbers: converted values, host values with
    // the reason the conversion failed, or host values whose space is unknown.
    std::string note;
    if (converted) note = "最终输出 · ICC 转扩展 sRGB · R′G′B′ 百分比；非 HDR / IRE 精密测量";
    else if (conversionError) note = "RGB 原值参考 · " + conversionError->localizedDescription + "；波形按 709 权重参考，非 IRE";
    else note = "最终输出 · 空间未知；RGB 原值 / 709 权重波形参考，非显示 / HDR / IRE 测量";

    ns::Dictionary metadata = sample.metadata().mutableDictionary();
    metadata["domain"] = converted ? "sRGB 显示参考" : "宿主 RGB（未换算）";
    metadata["note"] = note;
    metadata["converted"] = converted;
    metadata["minimum"] = m.minimum;
    metadata["maximum"] = m.maximum;
    metadata["valid"] = static_cast<unsigned long long>(m.valid);
    metadata["transparent"] = static_cast<unsigned long long>(m.transparent);
    metadata["nonfinite"] = static_cast<unsigned long long>(m.nonfinite);
    metadata["below"] = static_cast<unsigned long long>(m.below);
    metadata["above"] = static_cast<unsigned long long>(m.above);
    metadata["waveform"] = ns::Value::data(qxscope::waveformImage(m.waveform));
    metadata["parade"] = ns::Value::data(qxscope::paradeImage(m.parade));
    metadata["histogram"] = countsData(m.histogram);
    metadata["vectorscope"] = ns::Value::data(qxscope::vectorImage(m.vectorscope));
    // The preview holds the unpremultiplied pixels that were measured, in extended sRGB or in host
    // values according to the "converted" entry.
    return {ns::Value(std::move(metadata)), ns::Value::data(pixels.data(), pixels.size() * sizeof(QXCompositeRGBA))};
}
