// SPDX-License-Identifier: Apache-2.0
// The GPU flow backend: the host side of "qxTrackPyramid" and "qxTrackFlow" (see
// QXTrackKernels.cpp). Two float pyramids in ping-pong buffers: the previous
// frame's stays, the new frame's is built in the other buffer, the points are
// followed from one to the other, and the buffers swap roles.
#include "tracking/QXMetalFlow.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"

namespace qx {

// Levels lie back to back in one buffer, so each offset is the previous offset plus the previous
// level's area. For 1920 x 1080 the levels are 1920 x 1080, 960 x 540, 480 x 270 and 240 x 135, at
// offsets 0, 2073600, 2592000 and 2721600.
TrackLevelTable QXTrackLevels(std::int32_t width, std::int32_t height) {
    TrackLevelTable t{};
    t.widths[0] = width;
    t.heights[0] = height;
    t.offsets[0] = 0;
    t.count = 1;
    // Both sides must reach 80, so no added level has a side under 40. A 320 x 200 frame gets 160
    // x 100 and 80 x 50, then stops at three levels because 50 is too small.
    while (t.count < 4 && t.widths[t.count - 1] >= 80 && t.heights[t.count - 1] >= 80) {
        const int l = t.count;
        t.widths[l] = t.widths[l - 1] / 2;
        t.heights[l] = t.heights[l - 1] / 2;
        t.offsets[l] = t.offsets[l - 1] + t.widths[l - 1] * t.heights[l - 1];
        ++t.count;
    }
    return t;
}

namespace {

// Sizes the point and result buffers in reset(); advance() refuses longer lists, so raising the
// tracker's own limit of 300 features means raising this too.
constexpr std::size_t kMaxPoints = 300;
constexpr std::size_t kThreadsPerPoint = 32;

// The last level's offset plus its area is the whole length: 2721600 + 240 * 135 = 2754000 floats
// for a 1920 x 1080 frame.
std::size_t pyramidFloats(const TrackLevelTable& t) {
    const int last = t.count - 1;
    return std::size_t(t.offsets[last]) + std::size_t(t.widths[last]) * std::size_t(t.heights[last]);
}

class MetalFlow final : public FlowBackend {
public:
    std::shared_ptr<mtl::Device> device;
    std::shared_ptr<mtl::CommandQueue> queue;
    std::shared_ptr<mtl::ComputePipelineState> pyramidPipeline;
    std::shared_ptr<mtl::ComputePipelineState> flowPipeline;
    TrackLevelTable levels{};
    std::shared_ptr<mtl::Buffer> pyramids[2];
    std::shared_ptr<mtl::Buffer> pointsBuffer;
    std::shared_ptr<mtl::Buffer> resultsBuffer;
    // Index of the pyramid holding the last accepted frame; the other buffer is free to be
    // overwritten.
    int current = 0;

    // The width of 32 is required because advance() dispatches kThreadsPerPoint threads per point
    // in groups of the pipeline's width; another width would no longer give one group per point.
    bool ready() const {
        return device && queue && pyramidPipeline && flowPipeline && pyramidPipeline->threadExecutionWidth() == 32 &&
               flowPipeline->threadExecutionWidth() == 32;
    }

    // Copies the frame into level 0 of the buffer and encodes the passes that fill
    // the levels above it.
    void encodePyramid(mtl::ComputeCommandEncoder& encoder, const GrayFrame& floats, int buffer) {
        // The copy length comes from the frame, not the buffer, so callers must first have checked
        // that the frame is valid and matches `levels`.
        std::memcpy(pyramids[buffer]->contents(), floats.pixels.data(), floats.pixels.size() * sizeof(float));
        encoder.setComputePipelineState(pyramidPipeline);
        encoder.setBuffer(pyramids[buffer], 0, 0);
        encoder.setBytes(&levels, sizeof levels, 1);
        for (std::int32_t l = 1; l < levels.count; ++l) {
            encoder.setBytes(&l, sizeof l, 2);
            encoder.dispatchThreads(mtl::GridSize{std::size_t(levels.widths[l]), std::size_t(levels.heights[l]), 1},
                                    mtl::GridSize{16, 8, 1});
        }
    }

    // The frame itself when it holds floats, else its bytes expanded into `storage`.
    static const GrayFrame& floatsOf(const GrayFrame& frame, GrayFrame& storage) {
        if (!frame.pixels.empty()) return frame;
        // The returned reference may point into `storage`, so the caller's local frame has to
        // outlive its use.
        storage = frame.expanded();
        return storage;
    }

    // Blocks until the GPU is done, which lets advance() read the results at once and lets the
    // next call write the shared buffers without a pass still using them.
    static bool completed(const std::shared_ptr<mtl::CommandBuffer>& commandBuffer) {
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        return commandBuffer->status() == mtl::CommandBufferStatus::Completed;
    }

    bool reset(const GrayFrame& frame) override {
        GrayFrame expanded;
        const GrayFrame& floats = floatsOf(frame, expanded);
        if (!ready() || !floats.valid()) return false;
        // Must be set before the buffers are sized and the pyramid is encoded, since both read it.
        levels = QXTrackLevels(floats.width, floats.height);
        const std::size_t bytes = pyramidFloats(levels) * sizeof(float);
        pyramids[0] = device->newBuffer(bytes);
        pyramids[1] = device->newBuffer(bytes);
        pointsBuffer = device->newBuffer(kMaxPoints * 2 * sizeof(float));
        resultsBuffer = device->newBuffer(kMaxPoints * 4 * sizeof(float));
        if (!pyramids[0] || !pyramids[1] || !pointsBuffer || !resultsBuffer) return false;
        current = 0;
        auto commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer ? commandBuffer->computeCommandEncoder() : nullptr;
        if (!encoder) return false;
        encodePyramid(*encoder, floats, 0);
        encoder->endEncoding();
        return completed(commandBuffer);
    }

    // Matches are appended, not cleared first, and a call that returns false adds none. Each call
    // measures motion from the last frame that succeeded.
    bool advance(const GrayFrame& frame, const std::vector<FlowPoint>& points, std::vector<FlowMatch>& matches) override {
        GrayFrame expanded;
        const GrayFrame& floats = floatsOf(frame, expanded);
        // A frame of another size would not fit the level table or the buffers allocated by
        // reset().
        if (!ready() || !pyramids[0] || !floats.valid() || floats.width != levels.widths[0] ||
            floats.height != levels.heights[0] || points.empty() || points.size() > kMaxPoints) {
            return false;
        }
        const int other = 1 - current;
        auto* pointFloats = static_cast<float*>(pointsBuffer->contents());
        for (std::size_t i = 0; i < points.size(); ++i) {
            pointFloats[2 * i] = points[i].x;
            pointFloats[2 * i + 1] = points[i].y;
        }
        auto commandBuffer = queue->commandBuffer();
        auto encoder = commandBuffer ? commandBuffer->computeCommandEncoder() : nullptr;
        if (!encoder) return false;
        // The new pyramid is encoded ahead of the flow pass, which takes it as input from the same
        // command buffer.
        encodePyramid(*encoder, floats, other);
        encoder->setComputePipelineState(flowPipeline);
        encoder->setBuffer(pyramids[current], 0, 0);
        encoder->setBuffer(pyramids[other], 0, 1);
        encoder->setBuffer(pointsBuffer, 0, 2);
        encoder->setBuffer(resultsBuffer, 0, 3);
        encoder->setBytes(&levels, sizeof levels, 4);
        // 120 points give 3840 threads, in 120 groups of 32.
        encoder->dispatchThreads(mtl::GridSize{points.size() * kThreadsPerPoint, 1, 1},
                                 mtl::GridSize{flowPipeline->threadExecutionWidth(), 1, 1});
        encoder->endEncoding();
        if (!completed(commandBuffer)) return false;
        const auto* results = static_cast<const float*>(resultsBuffer->contents());
        for (std::size_t i = 0; i < points.size(); ++i) {
            const float* r = results + 4 * i;
            // Each result is four floats in the order of the points; a fourth value that is zero,
            // negative or NaN drops the point. The tracker runs its forward and backward check
            // only on the CPU path, so this is the one filter on matches before its fit.
            if (r[3] > 0.0f) matches.push_back(FlowMatch{points[i], FlowPoint{r[0], r[1]}, r[2]});
        }
        // Swapped only after success: on a failed pass `current` still names the old pyramid, and
        // the half-built one is simply overwritten next time.
        current = other;
        return true;
    }
};

// A missing device, library or function yields null, which the factory catches in its single
// ready() test.
std::shared_ptr<mtl::ComputePipelineState> pipelineOf(const std::shared_ptr<mtl::Device>& device,
                                                      const std::shared_ptr<mtl::Library>& library, const char* name) {
    if (!device || !library) return nullptr;
    auto function = library->newFunction(name);
    if (!function) return nullptr;
    return device->newComputePipelineState(function, nullptr);
}

}  // namespace

}  // namespace qx

std::shared_ptr<qx::FlowBackend> QXToolCreateMetalFlow(const std::string& libraryURL, qx::Error* error) {
    auto flow = std::make_shared<qx::MetalFlow>();
    flow->device = mtl::CreateSystemDefaultDevice();
    if (flow->device) {
        flow->queue = flow->device->newCommandQueue();
        const auto library = flow->device->newLibrary(libraryURL, error);
        flow->pyramidPipeline = qx::pipelineOf(flow->device, library, "qxTrackPyramid");
        flow->flowPipeline = qx::pipelineOf(flow->device, library, "qxTrackFlow");
    }
    if (flow->ready()) return flow;
    // An error already filled in, such as by loading the library, is kept because it says more
    // than this general one.
    if (error && error->domain.empty()) {
        *error = qx::Error(qx::kTrackingErrorDomain, 1, "Metal 跟踪引擎不可用");
    }
    return nullptr;
}
