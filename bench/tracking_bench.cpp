// SPDX-License-Identifier: Apache-2.0
// Per-frame cost of the region tracker at 1080p and 4K (grey frames of a
// procedural, photograph-like texture: value noise summed over octaves with a
// 1/f falloff, plus grain), with the OpenCV flow and with the GPU flow backend.
// Each iteration is one `track` step between two frames 3 pixels apart; the
// tracker follows the region back and forth, re-detecting on every other step as
// it does in a pass. Reported as a ratio (x_copy) to one 3840 x 2160 RGBA16Float
// copy pass on the software GPU measured in the same run, and as processor time
// per step over all threads (cpu_ms), which the machine's other load disturbs less.
//
// Threads: QX_METAL_THREADS, else 8 (OpenCV keeps its own default).
// QX_BENCH_ITERATIONS fixes the iteration count.
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QXBenchSupport.h"
#include "tracking/QXMetalFlow.h"
#include "tracking/QXOpenCVTracker.h"

namespace {

using namespace mtl;

void qxTrackBenchCopy(texture2d<half, access::read> src, texture2d<half, access::write> dst, uint2 gid) {
    dst.write(src.read(gid), gid);
}
QX_REGISTER_FUNCTION(qxTrackBenchCopy)

double gCopySeconds = 0;

// Value noise over octaves, amplitude halving as the cell size halves (a 1/f
// spectrum, as natural pictures have), then grain; 8-bit grey.
cv::Mat texture(int width, int height, int shift) {
    cv::RNG rng(7);
    cv::Mat sum = cv::Mat::zeros(height + 8, width + 8, CV_32F);
    double amplitude = 1.0;
    for (int cell = 256; cell >= 2; cell /= 2, amplitude *= 0.6) {
        cv::Mat coarse((height + 8) / cell + 2, (width + 8) / cell + 2, CV_32F);
        rng.fill(coarse, cv::RNG::UNIFORM, -1.0, 1.0);
        cv::Mat fine;
        cv::resize(coarse, fine, cv::Size(coarse.cols * cell, coarse.rows * cell), 0, 0, cv::INTER_CUBIC);
        sum += fine(cv::Rect(0, 0, width + 8, height + 8)) * amplitude;
    }
    cv::Mat grey;
    sum(cv::Rect(shift, shift / 2, width, height)).convertTo(grey, CV_8U, 60.0, 128.0);
    cv::Mat grain(height, width, CV_8U);
    rng.fill(grain, cv::RNG::NORMAL, 0, 2);
    return grey + grain;
}

qx::GrayFrame frameOf(const cv::Mat& grey) {
    qx::GrayFrame f;
    f.width = grey.cols;
    f.height = grey.rows;
    f.bytes.assign(grey.datastart, grey.dataend);
    return f;
}

struct Pair {
    qx::GrayFrame a, b;
};

const Pair& frames(int width, int height) {
    static std::map<std::pair<int, int>, Pair> cache;
    auto [it, fresh] = cache.try_emplace({width, height});
    if (fresh) it->second = Pair{frameOf(texture(width, height, 0)), frameOf(texture(width, height, 3))};
    return it->second;
}

void Copy(benchmark::State& state) {
    qxbench::useEightThreads();
    auto device = CreateSystemDefaultDevice();
    auto queue = device->newCommandQueue();
    auto source = qxbench::newFrameTexture(*device), destination = qxbench::newFrameTexture(*device);
    qxbench::fillFrame(*source, qxbench::hashedPixel);
    qxbench::measureAgainstCopy(
        state,
        [&] {
            qxbench::dispatchOnce(device, queue, "qxTrackBenchCopy", qxbench::kFrameWidth, qxbench::kFrameHeight,
                                  [&](ComputeCommandEncoder& e) {
                                      e.setTexture(source, 0);
                                      e.setTexture(destination, 1);
                                  });
        },
        gCopySeconds, true);
}

void track(benchmark::State& state, int width, int height, bool gpu) {
    qxbench::useEightThreads();
    const Pair& p = frames(width, height);
    qx::OpenCVTracker tracker;
    if (gpu) {
        qx::Error error;
        auto flow = QXToolCreateMetalFlow(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib", &error);
        if (!flow) {
            state.SkipWithError(error.localizedDescription.c_str());
            return;
        }
        tracker.setFlowBackend(flow);
    }
    const qx::TrackerROI roi{0.5f, 0.5f, 0.3f, 0.3f, 0.0f};
    if (!tracker.reset(p.a, roi)) {
        state.SkipWithError("reset failed");
        return;
    }
    bool forward = true;
    bool lost = false;
    const std::clock_t cpuStart = std::clock();
    qxbench::measureAgainstCopy(
        state,
        [&] {
            const qx::TrackResult r = tracker.track(forward ? p.b : p.a);
            forward = !forward;
            if (!r.valid) {
                lost = true;
                tracker.reset(p.a, roi);
                forward = true;
            }
        },
        gCopySeconds, false);
    // measureAgainstCopy runs the step once more, before the timed ones.
    state.counters["cpu_ms"] =
        1e3 * double(std::clock() - cpuStart) / CLOCKS_PER_SEC / double(state.iterations() + 1);
    state.counters["features"] = tracker.result().features;
    if (lost) state.SkipWithError("the tracker lost the region");
}

void Track1080p(benchmark::State& state) { track(state, 1920, 1080, false); }
void Track4K(benchmark::State& state) { track(state, 3840, 2160, false); }
void TrackGPUFlow1080p(benchmark::State& state) { track(state, 1920, 1080, true); }
void TrackGPUFlow4K(benchmark::State& state) { track(state, 3840, 2160, true); }

}  // namespace

int main(int argc, char** argv) {
    return qxbench::runCases(argc, argv, {
        {"Copy4K", Copy}, {"Track1080p", Track1080p}, {"Track4K", Track4K},
        {"TrackGPUFlow1080p", TrackGPUFlow1080p}, {"TrackGPUFlow4K", TrackGPUFlow4K}});
}
