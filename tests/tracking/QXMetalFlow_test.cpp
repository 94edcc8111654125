// SPDX-License-Identifier: Apache-2.0
#include "tracking/QXMetalFlow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "QXTestSupport.h"
#include "metal/MTLBuffer.h"
#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLEncoder.h"
#include "metal/MTLFaults.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLPipeline.h"
#include "QXTrackingTestFrames.h"

namespace {

using qxtracktest::portrait;
using qx::FlowMatch;
using qx::FlowPoint;
using qx::GrayFrame;
using qxtracktest::Pose;

// Tests the Metal backend that follows points from one frame to the next, from its level table and
// kernels up to a tracker running on it. A backend is built from the bundled library, reset on a
// first frame and then advanced with a new frame and a list of points; an advance before the first
// reset is refused. Its results are held against OpenCV's pyramid and Lucas-Kanade flow and
// against motions known from the poses that drew the frames. Failures are provoked with partial
// libraries and with the fault switches of the Metal layer, which are shared state and must be
// cleared after use.
constexpr int kW = 320, kH = 240;

std::string bundleLibrary() { return std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib"; }

// The seed picks the noise, of strength 2.0. Frames of one sequence take different seeds, so the
// flow has to follow the picture and cannot lock on to a noise pattern that repeats.
cv::Mat frameAt(const Pose& pose, std::uint64_t seed = 1) {
    return qxtracktest::warpedFrame(portrait(), pose, kW, kH, 2.0, seed);
}

// ASSERT cannot be used in a function that returns a value, so a failed build is recorded here
// with its message and the empty pointer is handed on to the caller.
std::shared_ptr<qx::FlowBackend> makeFlow() {
    qx::Error error;
    auto flow = QXToolCreateMetalFlow(bundleLibrary(), &error);
    EXPECT_TRUE(flow) << error.localizedDescription;
    return flow;
}

TEST(QXMetalFlow, LevelsHalveWhileAtLeast80AndStopAtFour) {
    const qx::TrackLevelTable hd = qx::QXTrackLevels(1920, 1080);
    ASSERT_EQ(hd.count, 4);
    const int widths[] = {1920, 960, 480, 240}, heights[] = {1080, 540, 270, 135};
    // Offsets count pixels, not bytes, and the levels lie one after another without gaps: 0, then
    // 1920 * 1080 = 2073600, then 518400 more = 2592000, then 129600 more = 2721600.
    int offset = 0;
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(hd.widths[l], widths[l]);
        EXPECT_EQ(hd.heights[l], heights[l]);
        EXPECT_EQ(hd.offsets[l], offset);
        offset += widths[l] * heights[l];
    }
    // 150 is at least 80, so it is halved once; 75 is below 80, so the table ends there. The last
    // level may therefore have sides under 80.
    const qx::TrackLevelTable small = qx::QXTrackLevels(150, 150);
    ASSERT_EQ(small.count, 2);
    EXPECT_EQ(small.widths[1], 75);
    EXPECT_EQ(small.heights[1], 75);
    EXPECT_EQ(small.offsets[1], 150 * 150);
    // Odd sides halve by integer division; a side below 80 stops the pyramid.
    const qx::TrackLevelTable odd = qx::QXTrackLevels(321, 79);
    EXPECT_EQ(odd.count, 1);
    // 321 x 161 gives 160 x 80, whose shorter side is exactly 80 and is still halved, to 80 x 40.
    // This pins the limit as "at least 80" and not "more than 80".
    const qx::TrackLevelTable odd2 = qx::QXTrackLevels(321, 161);
    ASSERT_EQ(odd2.count, 3);
    EXPECT_EQ(odd2.widths[2], 80);
    EXPECT_EQ(odd2.heights[2], 40);
}

TEST(QXMetalFlow, FactoryNeedsBothKernels) {
    qxtest::TemporaryFolder dir;
    const std::string partial = dir.path() + "/partial.metallib";
    // This library loads but names only the pyramid kernel, so the factory fails on the missing
    // flow kernel and reports the tracking domain's own error.
    std::ofstream(partial) << "qx-metallib 1\nqxTrackPyramid\n";
    qx::Error error;
    EXPECT_FALSE(QXToolCreateMetalFlow(partial, &error));
    EXPECT_EQ(error.domain, "com.quilo.color.tracking");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription, "Metal 跟踪引擎不可用");
    // Without an error pointer it still answers empty.
    EXPECT_FALSE(QXToolCreateMetalFlow(partial, nullptr));
    // A library that does not load keeps the library's own error.
    qx::Error missing;
    EXPECT_FALSE(QXToolCreateMetalFlow(dir.path() + "/none.metallib", &missing));
    EXPECT_NE(missing.domain, "com.quilo.color.tracking");
    EXPECT_FALSE(missing.domain.empty());
    // An error already there is kept.
    qx::Error held("Earlier", 9, "kept");
    EXPECT_FALSE(QXToolCreateMetalFlow(partial, &held));
    EXPECT_TRUE(held.is("Earlier", 9));
}

// GPU failures end the tracker's step with status 3; a pipeline that cannot be
// built leaves the factory empty.
TEST(QXMetalFlow, GPUFailuresReachTheTrackerAsEngineFailures) {
    // Fault settings live outside the objects under test, so one left armed could fail a later
    // case or test. That is why each case here ends with a reset.
    mtl::faults::reset();
    mtl::faults::failPipeline("qxTrackFlow");
    qx::Error error;
    EXPECT_FALSE(QXToolCreateMetalFlow(bundleLibrary(), &error));
    EXPECT_TRUE(error.is("com.quilo.color.tracking", 1));
    mtl::faults::reset();

    const GrayFrame a = qxtracktest::byteFrame(frameAt(Pose{kW / 2.0, kH / 2.0, 0, 1}));
    const GrayFrame b = qxtracktest::byteFrame(frameAt(Pose{kW / 2.0 + 2, kH / 2.0, 0, 1}, 2));
    const qx::TrackerROI roi{0.5f, 0.5f, 0.4f, 0.45f, 0.0f};
    {
        qx::OpenCVTracker t;
        t.setFlowBackend(makeFlow());
        // Armed only once the backend exists, so that building it cannot meet the fault and the
        // tracker's reset does.
        mtl::faults::failAllocation(2);  // the second pyramid buffer
        EXPECT_FALSE(t.reset(a, roi));
        EXPECT_EQ(t.result().status, qx::TrackStatusEngineFailure);
        mtl::faults::reset();
    }
    {
        qx::OpenCVTracker t;
        t.setFlowBackend(makeFlow());
        ASSERT_TRUE(t.reset(a, roi));
        // Armed after the reset, because the reset runs pyramid passes of its own and would
        // otherwise meet the failure before the step does.
        mtl::faults::failCommandBuffer(1);
        EXPECT_EQ(t.track(b).status, qx::TrackStatusEngineFailure);
        mtl::faults::reset();
    }
    // One pyramid pass per level above the frame at reset; at each step the new
    // frame's passes and one flow pass.
    {
        auto flow = makeFlow();
        mtl::faults::resetCounters();
        ASSERT_TRUE(flow->reset(a));  // 320 x 240: levels 160 x 120, 80 x 60
        EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxTrackPyramid"), 2u);
        std::vector<FlowMatch> matches;
        ASSERT_TRUE(flow->advance(b, {{160, 120}}, matches));
        // The counter runs on from the reset: 2 passes for the first frame plus 2 for the new one.
        // Building the old frame's pyramid again would give 6.
        EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxTrackPyramid"), 4u);
        EXPECT_EQ(mtl::faults::counters().dispatchesOf("qxTrackFlow"), 1u);
    }
}

TEST(QXMetalFlow, AdvanceRefusesWhatItCannotFollow) {
    auto flow = makeFlow();
    ASSERT_TRUE(flow);
    const GrayFrame a = qxtracktest::byteFrame(frameAt(Pose{kW / 2.0, kH / 2.0, 0, 1}));
    std::vector<FlowMatch> matches;
    const std::vector<FlowPoint> one{{100, 100}};
    EXPECT_FALSE(flow->advance(a, one, matches)) << "before any reset";
    ASSERT_TRUE(flow->reset(a));
    // One point over the limit of 300. The whole call is refused; the list is not cut to size.
    EXPECT_FALSE(flow->advance(a, std::vector<FlowPoint>(301, FlowPoint{100, 100}), matches));
    EXPECT_FALSE(flow->advance(a, {}, matches));
    EXPECT_FALSE(flow->advance(qxtracktest::flatFrame(kW + 2, kH, 9), one, matches));
    GrayFrame invalid = a;
    // Ten bytes cannot hold 320 x 240 = 76800 pixels, so the frame is invalid. The advance further
    // down succeeds without another reset, which shows that a refused reset leaves the earlier
    // frame in place.
    invalid.bytes.resize(10);
    EXPECT_FALSE(flow->reset(invalid));
    // Checked after all the refusals above, since none of them may write a match.
    EXPECT_TRUE(matches.empty());
    // 300 points are accepted, and points that cannot be followed (non-finite,
    // far outside) are simply left out.
    std::vector<FlowPoint> many(300, FlowPoint{160, 120});
    many[0] = {std::nanf(""), 5};
    // 1e30 is finite and so passes the isfinite check below; the bound of 300 - 2 = 298 matches is
    // what covers this point.
    many[1] = {1e30f, 5};
    ASSERT_TRUE(flow->advance(a, many, matches));
    for (const FlowMatch& m : matches) EXPECT_TRUE(std::isfinite(m.previous.x));
    EXPECT_LE(matches.size(), 298u);
}

TEST(QXMetalFlow, OddSizedFramesAreFollowed) {
    auto flow = makeFlow();
    ASSERT_TRUE(flow);
    constexpr int w = 321, h = 163;  // levels 321 x 163, 160 x 81, 80 x 40
    const GrayFrame a = qxtracktest::byteFrame(qxtracktest::warpedFrame(portrait(), Pose{w / 2.0, h / 2.0, 0, 1}, w, h, 0, 1));
    const GrayFrame b =
        qxtracktest::byteFrame(qxtracktest::warpedFrame(portrait(), Pose{w / 2.0 + 7, h / 2.0 + 2, 0, 1}, w, h, 0, 1));
    ASSERT_TRUE(flow->reset(a));
    std::vector<FlowMatch> matches;
    // The third point ends near (317, 152), close to the corner of the 321 x 163 frame, and may be
    // lost there. Two matches of three are therefore enough.
    ASSERT_TRUE(flow->advance(b, {{100.0f, 60.0f}, {200.0f, 90.0f}, {310.0f, 150.0f}}, matches));
    ASSERT_GE(matches.size(), 2u);
    for (const FlowMatch& m : matches) {
        EXPECT_NEAR(m.next.x - m.previous.x, 7.0, 0.1);
        EXPECT_NEAR(m.next.y - m.previous.y, 2.0, 0.1);
    }
    // Float frames are taken as they are; bytes are expanded to the same floats.
    ASSERT_TRUE(flow->reset(a.expanded()));
    std::vector<FlowMatch> fromFloats;
    ASSERT_TRUE(flow->advance(b.expanded(), {{100.0f, 60.0f}, {200.0f, 90.0f}, {310.0f, 150.0f}}, fromFloats));
    ASSERT_EQ(fromFloats.size(), matches.size());
    for (std::size_t i = 0; i < matches.size(); ++i) {
        EXPECT_EQ(fromFloats[i].next.x, matches[i].next.x);
        EXPECT_EQ(fromFloats[i].next.y, matches[i].next.y);
    }
}

// The pyramid kernel against OpenCV's pyramid step on the same floats: level i
// is level i - 1 low-passed and halved, the edges mirrored.
TEST(QXMetalFlow, PyramidLevelsAreOpenCVsHalvings) {
    const cv::Mat grey = frameAt(Pose{kW / 2.0, kH / 2.0, 0.1, 1.1});
    cv::Mat level0;
    grey.convertTo(level0, CV_32F, 1.0 / 255.0);
    const qx::TrackLevelTable table = qx::QXTrackLevels(kW, kH);
    ASSERT_EQ(table.count, 3);
    auto device = mtl::CreateSystemDefaultDevice();
    auto queue = device->newCommandQueue();
    auto library = device->newLibrary(bundleLibrary(), nullptr);
    ASSERT_TRUE(library);
    auto pipeline = device->newComputePipelineState(library->newFunction("qxTrackPyramid"), nullptr);
    ASSERT_TRUE(pipeline);
    // The last level's offset plus its own size gives the whole pyramid: 76800 + 19200 + 4800 =
    // 100800 floats.
    const std::size_t floats = std::size_t(table.offsets[2] + table.widths[2] * table.heights[2]);
    auto buffer = device->newBuffer(floats * sizeof(float));
    // One copy of the whole image relies on its rows lying without gaps, which holds for a matrix
    // that convertTo has just allocated.
    std::memcpy(buffer->contents(), level0.ptr<float>(0), std::size_t(kW * kH) * sizeof(float));
    auto commandBuffer = queue->commandBuffer();
    auto encoder = commandBuffer->computeCommandEncoder();
    encoder->setComputePipelineState(pipeline);
    encoder->setBuffer(buffer, 0, 0);
    encoder->setBytes(&table, sizeof table, 1);
    // Starts at 1 because level 0 is the frame copied in above. Each level is made from the one
    // before it, so the passes must run in this order, with one thread for each pixel of the level
    // being written.
    for (std::int32_t l = 1; l < table.count; ++l) {
        encoder->setBytes(&l, sizeof l, 2);
        encoder->dispatchThreads(mtl::GridSize{std::size_t(table.widths[l]), std::size_t(table.heights[l]), 1},
                                 mtl::GridSize{16, 8, 1});
    }
    encoder->endEncoding();
    commandBuffer->commit();
    // The buffer is read by the CPU below, so the results must be complete first.
    commandBuffer->waitUntilCompleted();
    ASSERT_EQ(commandBuffer->status(), mtl::CommandBufferStatus::Completed);

    cv::Mat expected = level0;
    const auto* pyramid = static_cast<const float*>(buffer->contents());
    for (int l = 1; l < table.count; ++l) {
        cv::Mat half;
        // The size is passed because OpenCV's default rounds odd sides up (321 to 161) where the
        // level table rounds down (to 160). At 320 x 240 the two agree.
        cv::pyrDown(expected, half, cv::Size(table.widths[l], table.heights[l]), cv::BORDER_REFLECT_101);
        // This matrix is a view of the buffer's memory, not a copy, so the buffer must outlive it.
        // The cast is needed because the constructor takes a non-const pointer.
        const cv::Mat gpu(table.heights[l], table.widths[l], CV_32F, const_cast<float*>(pyramid + table.offsets[l]));
        double worst = 0;
        cv::minMaxLoc(cv::abs(gpu - half), nullptr, &worst);
        // Pixels run from 0 to 1 here, so 1e-5 is about 0.0026 of a grey level.
        EXPECT_LT(worst, 1e-5) << "level " << l;
        // The next level is halved from OpenCV's own result, so the reference chain never takes in
        // GPU values.
        expected = half;
    }
}

// A cut to an unrelated picture: the flow converges somewhere for many points,
// but no point comes back, so the GPU flow, like the OpenCV one, keeps almost none.
TEST(QXMetalFlow, PointsThatDoNotComeBackAreLeftOut) {
    auto flow = makeFlow();
    ASSERT_TRUE(flow);
    const cv::Mat a = frameAt(Pose{kW / 2.0, kH / 2.0, 0, 1});
    cv::Mat other(kH, kW, CV_8U);
    // The fixed seed makes the same unrelated picture on every run.
    cv::RNG(5).fill(other, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(other, other, cv::Size(0, 0), 2.0);
    // Blurring averages the noise towards mid-grey. Stretching it back to 0..255 restores the
    // contrast, so the flow has real structure to settle on and is not turned away by a flat
    // picture.
    cv::normalize(other, other, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(a, corners, 300, 0.01, 8);
    std::vector<FlowPoint> points;
    for (const cv::Point2f& p : corners) points.push_back({p.x, p.y});
    ASSERT_TRUE(flow->reset(qxtracktest::byteFrame(a)));
    std::vector<FlowMatch> matches;
    // Losing nearly all the points is not an engine failure: the call still answers true and the
    // short list of matches tells the story.
    ASSERT_TRUE(flow->advance(qxtracktest::byteFrame(other), points, matches));
    std::printf("[ cut      ] %zu of %zu points kept\n", matches.size(), points.size());
    // Integer division: with 300 corners, at most 14 may be kept.
    EXPECT_LT(matches.size(), points.size() / 20);
    for (const FlowMatch& m : matches) EXPECT_LT(m.value, 1.0f);  // the forward-backward distance
}

// The GPU flow against OpenCV's pyramidal Lucas-Kanade (the tracker's CPU flow:
// 21 x 21 window, 4 levels, forward and backward) on the same frames and points.
TEST(QXMetalFlow, MatchesAgreeWithTheOpenCVFlow) {
    auto flow = makeFlow();
    ASSERT_TRUE(flow);
    const Pose start{kW / 2.0, kH / 2.0, 0, 1};
    const Pose moved{kW / 2.0 + 6.3, kH / 2.0 - 4.6, 0.04, 1.03};
    const cv::Mat a = frameAt(start, 1), b = frameAt(moved, 2);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(a, corners, 300, 0.01, 8);
    ASSERT_GE(corners.size(), 100u);

    std::vector<cv::Mat> pa, pb;
    // The 3 is the highest level, not the number of levels, so OpenCV works on four: 320 x 240,
    // 160 x 120, 80 x 60 and 40 x 30. The GPU's table stops at 80 x 60 for this size.
    cv::buildOpticalFlowPyramid(a, pa, cv::Size(21, 21), 3);
    cv::buildOpticalFlowPyramid(b, pb, cv::Size(21, 21), 3);
    std::vector<cv::Point2f> next, back;
    std::vector<std::uint8_t> found, foundBack;
    std::vector<float> err;
    // Each level's search ends after 30 rounds or once a round moves the point by less than 0.01
    // px.
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
    cv::calcOpticalFlowPyrLK(pa, pb, corners, next, found, err, cv::Size(21, 21), 3, criteria, 0, 1e-4);
    // The backward run starts from every forward result, including points the forward run lost, so
    // both found flags have to be looked at below.
    cv::calcOpticalFlowPyrLK(pb, pa, next, back, foundBack, err, cv::Size(21, 21), 3, criteria, 0, 1e-4);

    std::vector<FlowPoint> points;
    for (const cv::Point2f& p : corners) points.push_back({p.x, p.y});
    ASSERT_TRUE(flow->reset(qxtracktest::byteFrame(a)));
    std::vector<FlowMatch> matches;
    ASSERT_TRUE(flow->advance(qxtracktest::byteFrame(b), points, matches));

    // Pair the GPU's matches with OpenCV's by their starting point.
    std::vector<double> differences, truthErrors;
    std::size_t cpuKept = 0, both = 0;
    const cv::Mat truthMap = qxtracktest::poseMatrix(moved, {256, 256}), startMap = qxtracktest::poseMatrix(start, {256, 256});
    cv::Mat startInverse;
    cv::invertAffineTransform(startMap, startInverse);
    for (std::size_t i = 0; i < corners.size(); ++i) {
        // The CPU keeps a point only if both runs found it and the way back ends within 1 px of
        // the start, matching the GPU's bound on the forward-backward distance.
        const bool cpu = found[i] && foundBack[i] && cv::norm(back[i] - corners[i]) < 1.0;
        cpuKept += cpu;
        // Exact float equality works only while the backend hands each starting point back
        // unchanged. If it rounded them, pairs would go missing and the count of common points
        // would fall below its bound.
        auto m = std::find_if(matches.begin(), matches.end(),
                              [&](const FlowMatch& x) { return x.previous.x == points[i].x && x.previous.y == points[i].y; });
        if (m == matches.end() || !cpu) continue;
        ++both;
        differences.push_back(std::hypot(m->next.x - next[i].x, m->next.y - next[i].y));
        // Where the point truly went: back to the picture, forward by the new pose.
        const cv::Point2f p = corners[i];
        const double qx = startInverse.at<double>(0, 0) * p.x + startInverse.at<double>(0, 1) * p.y + startInverse.at<double>(0, 2);
        const double qy = startInverse.at<double>(1, 0) * p.x + startInverse.at<double>(1, 1) * p.y + startInverse.at<double>(1, 2);
        const double tx = truthMap.at<double>(0, 0) * qx + truthMap.at<double>(0, 1) * qy + truthMap.at<double>(0, 2);
        const double ty = truthMap.at<double>(1, 0) * qx + truthMap.at<double>(1, 1) * qy + truthMap.at<double>(1, 2);
        truthErrors.push_back(std::hypot(m->next.x - tx, m->next.y - ty));
    }
    // Also guards the statistics below, which index into the two lists and would read past the end
    // of empty ones.
    ASSERT_GE(both, 50u);
    std::sort(differences.begin(), differences.end());
    std::sort(truthErrors.begin(), truthErrors.end());
    const double median = differences[differences.size() / 2];
    // Multiplying before dividing matters in integers: for 100 values the index is 900 / 10 = 90,
    // while 9 / 10 taken first would give 0.
    const double p90 = differences[differences.size() * 9 / 10];
    std::printf("[ agree    ] %zu points, OpenCV kept %zu, GPU %zu, both %zu; GPU - OpenCV: median %.4f px, "
                "90th %.4f px, worst %.4f px; GPU - truth: median %.4f px\n",
                corners.size(), cpuKept, matches.size(), both, median, p90, differences.back(),
                truthErrors[truthErrors.size() / 2]);
    // Tolerance: the two flows agree to 0.02 px on the median point and 0.1 px on
    // nine points in ten, and follow (nearly) the same points. Against the truth
    // both are off by about a quarter pixel here: a translational window under a
    // turn of 0.04 rad and a zoom of 3 % (see the tracker's accuracy test).
    EXPECT_LT(median, 0.02);
    EXPECT_LT(p90, 0.1);
    // If OpenCV kept 250 points, the GPU must have kept at least 225 of the same ones. Without
    // this bound a backend could reach a good median by dropping the hard points.
    EXPECT_GE(double(both), 0.9 * double(cpuKept));
    EXPECT_LE(double(both), 1.1 * double(cpuKept));
    EXPECT_LT(truthErrors[truthErrors.size() / 2], 0.35);
}

TEST(QXMetalFlow, TrackerWithTheGPUFlowFollowsKnownMotion) {
    auto flow = makeFlow();
    ASSERT_TRUE(flow);
    qx::OpenCVTracker tracker;
    tracker.setFlowBackend(flow);
    // Each frame moves 1.5 px right and 0.8 px up, turns by 0.01 rad and zooms by 0.6 %. Frame 12
    // is thus centred at (178, 110.4), turned by 0.12 rad and scaled by about 1.074.
    auto pose = [](int k) {
        return Pose{kW / 2.0 + 1.5 * k, kH / 2.0 - 0.8 * k, 0.01 * k, std::pow(1.006, k)};
    };
    ASSERT_TRUE(tracker.reset(qxtracktest::byteFrame(frameAt(pose(0), 50)), {0.5f, 0.5f, 0.4f, 0.45f, 0.0f}));
    qx::TrackResult r;
    for (int k = 1; k <= 12; ++k) {
        r = tracker.track(qxtracktest::byteFrame(frameAt(pose(k), 50 + std::uint64_t(k))));
        // Stops at the first lost frame, so that the status printed is the one that ended the
        // track.
        ASSERT_TRUE(r.valid) << "frame " << k << " status " << r.status;
    }
    const Pose truth = pose(12);
    std::printf("[ drift    ] gpu flow after 12 frames: centre %.3f px, angle %.4f deg, scale %.4f %%\n",
                std::hypot(r.cx * kW - truth.x, r.cy * kH - truth.y), std::abs(r.angle - truth.angle) * 180 / M_PI,
                std::abs(r.scale / truth.scale - 1) * 100);
    // The tracker reports the centre as a fraction of the frame, so it is multiplied by the frame
    // size to state the bound in pixels. Errors add up from step to step, and the bound covers all
    // 12.
    EXPECT_NEAR(r.cx * kW, truth.x, 1.0);
    EXPECT_NEAR(r.cy * kH, truth.y, 1.0);
    // The bound is relative, 15 % of 0.12 = 0.018 rad, because the shortfall grows with the turn.
    EXPECT_NEAR(r.angle, truth.angle, 0.15 * truth.angle);  // the window's under-reported turn
    EXPECT_NEAR(r.scale, truth.scale, 0.01);
}

}  // namespace
