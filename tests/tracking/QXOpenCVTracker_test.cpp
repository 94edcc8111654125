// SPDX-License-Identifier: Apache-2.0
#include "tracking/QXOpenCVTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

#include "QXTrackingTestFrames.h"

namespace qx_open_cv_tracker_test {

namespace {

using qxtracktest::portrait;
using qx::FlowMatch;
using qx::FlowPoint;
using qx::GrayFrame;
using qx::OpenCVTracker;
using qx::TrackerROI;
using qx::TrackResult;
using qxtracktest::Pose;

constexpr int kW = 320, kH = 240;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

GrayFrame frameAt(const Pose& pose, double noise = 0.0, std::uint64_t seed = 1, int w = kW, int h = kH) {
    return qxtracktest::byteFrame(qxtracktest::warpedFrame(portrait(), pose, w, h, noise, seed));
}

Pose centred(double dx = 0, double dy = 0) { return Pose{kW / 2.0 + dx, kH / 2.0 + dy, 0, 1}; }

const TrackerROI kCentreROI{0.5f, 0.5f, 0.4f, 0.45f, 0.0f};

// A backend that moves every point by a fixed affine map about a centre (pixels),
// or by a function of its own; for the decision logic after the flow.
class ScriptedFlow : public qx::FlowBackend {
public:
    std::function<bool(std::size_t index, FlowPoint p, FlowPoint& next)> move;
    bool resetAnswer = true, advanceAnswer = true, throwInAdvance = false;
    std::size_t lastPointCount = 0;

    bool reset(const GrayFrame&) override { return resetAnswer; }
    bool advance(const GrayFrame&, const std::vector<FlowPoint>& points, std::vector<FlowMatch>& matches) override {
        if (throwInAdvance) throw std::runtime_error("engine fault");
        lastPointCount = points.size();
        if (!advanceAnswer) return false;
        for (std::size_t i = 0; i < points.size(); ++i) {
            FlowPoint next;
            if (move(i, points[i], next)) matches.push_back({points[i], next, 0.0f});
        }
        return true;
    }
};

// next = c + A (p - c) + t for A = scale * rotation(angle).
std::function<bool(std::size_t, FlowPoint, FlowPoint&)> similarity(double scale, double angle, double tx, double ty,
                                                                   double cx = kW / 2.0, double cy = kH / 2.0) {
    return [=](std::size_t, FlowPoint p, FlowPoint& n) {
        const double u = p.x - cx, v = p.y - cy;
        const double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
        n = {float(cx + c * u - s * v + tx), float(cy + s * u + c * v + ty)};
        return true;
    };
}

// A displacement far from any affine fit of its neighbours, fixed per index.
FlowPoint scattered(std::size_t i, FlowPoint p) {
    const double a = double(i) * 2.399963;  // golden angle: no two alike
    const double r = 40.0 + double((i * 37) % 50);
    return {float(p.x + r * std::cos(a)), float(p.y + r * std::sin(a))};
}

TEST(QXOpenCVTracker, StartsInactiveWithTheNeutralResult) {
    OpenCVTracker t;
    const TrackResult r = t.result();
    EXPECT_FALSE(t.active());
    EXPECT_EQ(r.cx, 0.5f);
    EXPECT_EQ(r.cy, 0.5f);
    EXPECT_EQ(r.scale, 1.0f);
    EXPECT_EQ(r.scaleX, 1.0f);
    EXPECT_EQ(r.scaleY, 1.0f);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(OpenCVTracker::version(), "4.5.1");
    // Tracking before any reset is refused.
    EXPECT_EQ(t.track(frameAt(centred())).status, qx::TrackStatusInvalidInput);
}

TEST(QXOpenCVTracker, ResetRefusesBadFramesAndSeedsWithStatus1) {
    const GrayFrame good = frameAt(centred());
    GrayFrame narrow = qxtracktest::flatFrame(15, 64, 128);
    GrayFrame zero;
    GrayFrame shortStore = good;
    shortStore.bytes.pop_back();
    GrayFrame nanPixels = good.expanded();
    nanPixels.pixels[1234] = kNaN;
    struct Case {
        const char* what;
        const GrayFrame* frame;
        TrackerROI roi;
    } cases[] = {
        {"width 0", &good, {0.5f, 0.5f, 0.0f, 0.3f, 0.0f}},
        {"width 8.5", &good, {0.5f, 0.5f, 8.5f, 0.3f, 0.0f}},
        {"negative height", &good, {0.5f, 0.5f, 0.3f, -0.3f, 0.0f}},
        {"NaN cx", &good, {kNaN, 0.5f, 0.3f, 0.3f, 0.0f}},
        {"infinite angle", &good, {0.5f, 0.5f, 0.3f, 0.3f, kInf}},
        {"NaN height", &good, {0.5f, 0.5f, 0.3f, kNaN, 0.0f}},
        {"centre left of the frame", &good, {-0.01f, 0.5f, 0.3f, 0.3f, 0.0f}},
        {"centre below the frame", &good, {0.5f, 1.01f, 0.3f, 0.3f, 0.0f}},
        {"zero-size frame", &zero, kCentreROI},
        {"15-pixel-wide frame", &narrow, kCentreROI},
        {"store one byte short", &shortStore, kCentreROI},
        {"non-finite pixel", &nanPixels, kCentreROI},
    };
    for (const Case& c : cases) {
        OpenCVTracker t;
        EXPECT_FALSE(t.reset(*c.frame, c.roi)) << c.what;
        EXPECT_EQ(t.result().status, qx::TrackStatusInvalidInput) << c.what;
        EXPECT_FALSE(t.result().valid) << c.what;
        EXPECT_FALSE(t.active()) << c.what;
    }
    // The limits themselves are usable seeds.
    OpenCVTracker edge;
    EXPECT_TRUE(edge.reset(good, {0.5f, 0.5f, 8.0f, 8.0f, 0.0f}));
}

TEST(QXOpenCVTracker, OutlinesTooSmallOrOverflowingAreRefused) {
    const GrayFrame good = frameAt(centred());
    struct Case {
        const char* what;
        std::vector<FlowPoint> mask;
        std::int32_t status;
    } cases[] = {
        // Two points span no area: no features.
        {"two points", {{-0.5f, -0.5f}, {0.5f, 0.5f}}, qx::TrackStatusTooFewFeatures},
        {"collinear", {{-0.5f, -0.5f}, {0.0f, 0.0f}, {0.5f, 0.5f}}, qx::TrackStatusTooFewFeatures},
        {"overflowing point", {{-0.5f, -0.5f}, {3.0e38f, -0.5f}, {0.5f, 0.5f}}, qx::TrackStatusInvalidInput},
    };
    for (const Case& c : cases) {
        OpenCVTracker t;
        t.setMask(c.mask);
        EXPECT_FALSE(t.reset(good, kCentreROI)) << c.what;
        EXPECT_EQ(t.result().status, c.status) << c.what;
        EXPECT_FALSE(t.active()) << c.what;
    }
    // A triangle and a 128-point ellipse are fine.
    std::vector<FlowPoint> ellipse;
    for (int i = 0; i < 128; ++i) {
        const double a = i * 2.0 * M_PI / 128.0;
        ellipse.push_back({float(0.5 * std::cos(a)), float(0.5 * std::sin(a))});
    }
    for (const auto& mask : {std::vector<FlowPoint>{{0.0f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}, ellipse}) {
        OpenCVTracker t;
        t.setMask(mask);
        EXPECT_TRUE(t.reset(good, kCentreROI));
        EXPECT_GE(t.result().features, 4);
    }
}

// Features are looked for inside the outline's convex hull, so an outline that
// crosses itself is tracked by its hull: a bow tie through the box's four corners
// follows exactly what the box follows, step for step.
TEST(QXOpenCVTracker, AFigureEightOutlineTracksItsHull) {
    const std::vector<FlowPoint> bowTie = {{-0.5f, -0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}};
    const std::vector<FlowPoint> box = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    OpenCVTracker crossed, hull;
    crossed.setMask(bowTie);
    hull.setMask(box);
    ASSERT_TRUE(crossed.reset(frameAt(centred()), kCentreROI)) << crossed.result().status;
    ASSERT_TRUE(hull.reset(frameAt(centred()), kCentreROI));
    EXPECT_EQ(crossed.result().features, hull.result().features);
    for (int k = 1; k <= 3; ++k) {
        const TrackResult a = crossed.track(frameAt(centred(6.0 * k, 4.0 * k)));
        const TrackResult b = hull.track(frameAt(centred(6.0 * k, 4.0 * k)));
        ASSERT_TRUE(a.valid) << "step " << k << " status " << a.status;
        EXPECT_EQ(a.features, b.features) << k;
        EXPECT_EQ(a.cx, b.cx) << k;
        EXPECT_EQ(a.cy, b.cy) << k;
        EXPECT_EQ(a.scale, b.scale) << k;
        EXPECT_NEAR(a.cx * kW, kW / 2.0 + 6.0 * k, 0.2) << k;
    }
}

// An outline point far out (finite at the seed, past the float range once scaled
// by a step) is left out of later detections; the region keeps being followed.
TEST(QXOpenCVTracker, AnOutlinePointBeyondTheFloatRangeIsLeftOut) {
    auto flow = std::make_shared<ScriptedFlow>();
    flow->move = similarity(1.1, 0.0, 0.0, 0.0);
    OpenCVTracker t;
    t.setFlowBackend(flow);
    t.setMask({{-0.5f, -0.5f}, {2.5e36f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}});
    ASSERT_TRUE(t.reset(frameAt(centred()), kCentreROI));
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(t.track(frameAt(centred())).valid) << k;
}

TEST(QXOpenCVTracker, FlatFrameHasTooFewFeatures) {
    OpenCVTracker t;
    EXPECT_FALSE(t.reset(qxtracktest::flatFrame(kW, kH, 90), kCentreROI));
    EXPECT_EQ(t.result().status, qx::TrackStatusTooFewFeatures);
    EXPECT_EQ(t.result().features, 0);
}

TEST(QXOpenCVTracker, FollowsATenPixelTranslationAndReusesMatchedPoints) {
    OpenCVTracker t;
    ASSERT_TRUE(t.reset(frameAt(centred()), kCentreROI));
    const TrackResult seeded = t.result();
    EXPECT_TRUE(seeded.valid);
    EXPECT_EQ(seeded.confidence, 1.0f);
    EXPECT_EQ(seeded.inliers, seeded.features);
    EXPECT_GE(seeded.features, 4);
    EXPECT_LE(seeded.features, 300);

    // Content moves right and down in row order: row 0 is the top of the picture.
    const TrackResult r = t.track(frameAt(centred(10, 6)));
    ASSERT_TRUE(r.valid) << r.status;
    EXPECT_EQ(r.status, 0);
    EXPECT_NEAR(r.cx * kW, kW / 2.0 + 10, 0.1);
    EXPECT_NEAR(r.cy * kH, kH / 2.0 + 6, 0.1);
    EXPECT_NEAR(r.scale, 1.0, 0.005);
    EXPECT_NEAR(r.angle, 0.0, 0.003);
    EXPECT_GT(r.confidence, 0.9f);
    EXPECT_LT(r.residual, 0.1f);
    EXPECT_GE(r.inliers, 4);
    EXPECT_LE(r.inliers, r.matches);
    EXPECT_LE(r.matches, r.features);

    // The second step re-detects (even counter); the third carries on with the
    // points the second one matched.
    const TrackResult second = t.track(frameAt(centred(20, 12)));
    ASSERT_TRUE(second.valid) << second.status;
    const TrackResult third = t.track(frameAt(centred(30, 18)));
    ASSERT_TRUE(third.valid) << third.status;
    EXPECT_EQ(third.features, second.matches);
    EXPECT_NEAR(third.cx * kW, kW / 2.0 + 30, 0.2);
}

// A patch of the picture moving over the still picture: the region's box also
// holds still background, whose pairs are left out once most pairs move.
TEST(QXOpenCVTracker, AMovingSubjectIsFollowedWithoutItsStillSurround) {
    const cv::Mat background = qxtracktest::warpedFrame(portrait(), centred(), kW, kH, 0, 1);
    const cv::Mat subject = portrait()(cv::Rect(300, 330, 96, 80)).clone();
    auto frameWithSubjectAt = [&](int x, int y) {
        cv::Mat f = background.clone();
        subject.copyTo(f(cv::Rect(x - 48, y - 40, 96, 80)));
        return qxtracktest::byteFrame(f);
    };
    OpenCVTracker t;
    // The box reaches 12 pixels past the subject on each side.
    ASSERT_TRUE(t.reset(frameWithSubjectAt(150, 120), {150.0f / kW, 120.0f / kH, 120.0f / kW, 104.0f / kH, 0.0f}));
    TrackResult r;
    for (int k = 1; k <= 4; ++k) {
        r = t.track(frameWithSubjectAt(150 + 6 * k, 120 + 3 * k));
        ASSERT_TRUE(r.valid) << "step " << k << " status " << r.status;
    }
    // Points on the subject's edge see background in their windows, so the fit is
    // not exact; with the still pairs fitted too it drifts towards them (1.5 px
    // behind after four steps).
    std::printf("[ subject  ] centre off by %.3f, %.3f px, scale %.4f, confidence %.3f\n", r.cx * kW - 174,
                r.cy * kH - 132, r.scale, r.confidence);
    EXPECT_NEAR(r.cx * kW, 150 + 24, 0.5);
    EXPECT_NEAR(r.cy * kH, 120 + 12, 0.5);
    EXPECT_NEAR(r.scale, 1.0, 0.012);
    EXPECT_GT(r.confidence, 0.8f);
}

// A cut to another picture: the flow finds something for each point, but no
// point comes back to where it started.
TEST(QXOpenCVTracker, ACutToAnotherPictureLosesEveryPair) {
    OpenCVTracker t;
    ASSERT_TRUE(t.reset(frameAt(centred()), kCentreROI));
    cv::Mat other(kH, kW, CV_8U);
    cv::RNG(5).fill(other, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(other, other, cv::Size(0, 0), 2.0);
    cv::normalize(other, other, 0, 255, cv::NORM_MINMAX);
    const TrackResult r = t.track(qxtracktest::byteFrame(other));
    EXPECT_EQ(r.status, qx::TrackStatusTooFewMatches);
}

TEST(QXOpenCVTracker, FloatFramesTrackAsTheirRoundedBytes) {
    const GrayFrame a = frameAt(centred()), b = frameAt(centred(4, -3));
    GrayFrame fa = a.expanded(), fb = b.expanded();
    OpenCVTracker bytes, floats;
    ASSERT_TRUE(bytes.reset(a, kCentreROI));
    ASSERT_TRUE(floats.reset(fa, kCentreROI));
    const TrackResult rb = bytes.track(b), rf = floats.track(fb);
    ASSERT_TRUE(rb.valid && rf.valid);
    EXPECT_EQ(rb.cx, rf.cx);
    EXPECT_EQ(rb.cy, rf.cy);
    EXPECT_EQ(rb.angle, rf.angle);
    EXPECT_EQ(rb.inliers, rf.inliers);
}

TEST(QXOpenCVTracker, OddSizedFramesTrack) {
    constexpr int w = 321, h = 243;
    OpenCVTracker t;
    ASSERT_TRUE(t.reset(frameAt(Pose{w / 2.0, h / 2.0, 0, 1}, 0, 1, w, h), kCentreROI));
    const TrackResult r = t.track(frameAt(Pose{w / 2.0 + 5, h / 2.0 - 4, 0, 1}, 0, 1, w, h));
    ASSERT_TRUE(r.valid) << r.status;
    EXPECT_NEAR(r.cx * w, w / 2.0 + 5, 0.1);
    EXPECT_NEAR(r.cy * h, h / 2.0 - 4, 0.1);
}

TEST(QXOpenCVTracker, ResizedFrameStopsTheTracker) {
    OpenCVTracker t;
    ASSERT_TRUE(t.reset(frameAt(centred()), kCentreROI));
    const TrackResult before = t.result();
    const TrackResult r = t.track(frameAt(centred(2, 0), 0, 1, kW + 2, kH));
    EXPECT_EQ(r.status, qx::TrackStatusInvalidInput);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.confidence, 0.0f);
    EXPECT_EQ(r.cx, before.cx);  // the failure keeps the other fields
    EXPECT_FALSE(t.active());
    // Inactive now: even a frame of the right size is refused until a reset.
    EXPECT_EQ(t.track(frameAt(centred(2, 0))).status, qx::TrackStatusInvalidInput);
    EXPECT_TRUE(t.reset(frameAt(centred(2, 0)), kCentreROI));
}

TEST(QXOpenCVTracker, StopAndCopiesShareOneState) {
    OpenCVTracker t;
    ASSERT_TRUE(t.reset(frameAt(centred()), kCentreROI));
    OpenCVTracker copy = t;
    EXPECT_TRUE(copy.active());
    copy.stop();
    EXPECT_FALSE(t.active());
    EXPECT_FALSE(t.result().valid);
    EXPECT_EQ(t.track(frameAt(centred(3, 0))).status, qx::TrackStatusInvalidInput);
}

// Each failure status from a small fixture: real frames where the frames alone
// reach it, a scripted backend where an exact transform is needed.
TEST(QXOpenCVTracker, EveryFailureStatusIsReached) {
    const GrayFrame start = frameAt(centred());
    auto scripted = [&](std::function<bool(std::size_t, FlowPoint, FlowPoint&)> move) {
        auto flow = std::make_shared<ScriptedFlow>();
        flow->move = std::move(move);
        return flow;
    };
    auto stepWith = [&](const std::shared_ptr<ScriptedFlow>& flow, const TrackerROI& roi = kCentreROI) {
        OpenCVTracker t;
        t.setFlowBackend(flow);
        EXPECT_TRUE(t.reset(start, roi));
        return t.track(frameAt(centred(1, 0)));
    };

    // 1: inactive tracker, resized frame (above); a non-finite pixel mid-pass.
    {
        OpenCVTracker t;
        ASSERT_TRUE(t.reset(start, kCentreROI));
        GrayFrame bad = frameAt(centred(2, 0)).expanded();
        bad.pixels[77] = kInf;
        EXPECT_EQ(t.track(bad).status, qx::TrackStatusInvalidInput);
    }
    // 2: a flat frame at reset; and mid-pass, a step onto a flat frame that the
    // (scripted) flow still follows, so that the next step re-detects on it.
    {
        OpenCVTracker flat;
        EXPECT_FALSE(flat.reset(qxtracktest::flatFrame(kW, kH, 100), kCentreROI));
        EXPECT_EQ(flat.result().status, qx::TrackStatusTooFewFeatures);
        OpenCVTracker t;
        t.setFlowBackend(scripted(similarity(1, 0, 1, 0)));
        ASSERT_TRUE(t.reset(start, kCentreROI));
        ASSERT_TRUE(t.track(qxtracktest::flatFrame(kW, kH, 100)).valid);
        const TrackResult r = t.track(qxtracktest::flatFrame(kW, kH, 100));
        EXPECT_EQ(r.status, qx::TrackStatusTooFewFeatures);
        EXPECT_EQ(r.features, 0);
    }
    // 3: the backend fails, throws, or refuses the first frame.
    {
        auto flow = scripted(similarity(1, 0, 1, 0));
        flow->advanceAnswer = false;
        EXPECT_EQ(stepWith(flow).status, qx::TrackStatusEngineFailure);
        flow->advanceAnswer = true;
        flow->throwInAdvance = true;
        EXPECT_EQ(stepWith(flow).status, qx::TrackStatusEngineFailure);
        OpenCVTracker t;
        auto refusing = scripted(similarity(1, 0, 1, 0));
        refusing->resetAnswer = false;
        t.setFlowBackend(refusing);
        EXPECT_FALSE(t.reset(start, kCentreROI));
        EXPECT_EQ(t.result().status, qx::TrackStatusEngineFailure);
    }
    // 4: the next frame is flat; no point comes back.
    {
        OpenCVTracker t;
        ASSERT_TRUE(t.reset(start, kCentreROI));
        const TrackResult r = t.track(qxtracktest::flatFrame(kW, kH, 100));
        EXPECT_EQ(r.status, qx::TrackStatusTooFewMatches);
        EXPECT_LT(r.matches, 4);
        EXPECT_EQ(stepWith(scripted([](std::size_t i, FlowPoint p, FlowPoint& n) {
                      n = {p.x + 5, p.y};
                      return i < 3;
                  })).status,
                  qx::TrackStatusTooFewMatches);
    }
    // 5: four pairs that no affine map carries together.
    {
        const TrackResult r = stepWith(scripted([](std::size_t i, FlowPoint p, FlowPoint& n) {
            n = scattered(i, p);
            return i < 5;
        }));
        EXPECT_EQ(r.status, qx::TrackStatusNoAffine);
        EXPECT_LT(r.inliers, 4);
    }
    // 6: 8 pairs agree, 20 scatter: a clean fit that holds too few of the pairs.
    {
        const TrackResult r = stepWith(scripted([](std::size_t i, FlowPoint p, FlowPoint& n) {
            n = i < 8 ? FlowPoint{p.x + 6, p.y + 4} : scattered(i, p);
            return i < 28;
        }));
        EXPECT_EQ(r.status, qx::TrackStatusLowConfidence);
        EXPECT_EQ(r.matches, 28);
        EXPECT_EQ(r.inliers, 8);
        EXPECT_EQ(r.confidence, 0.0f);  // cleared by the failure
    }
    // 7: a zoom by 2.5, a turn of 0.7 rad, a mirror.
    for (auto move : {similarity(2.5, 0, 0, 0), similarity(1, 0.7, 0, 0),
                      std::function<bool(std::size_t, FlowPoint, FlowPoint&)>(
                          [](std::size_t, FlowPoint p, FlowPoint& n) {
                              n = {float(kW - p.x), p.y};
                              return true;
                          })}) {
        EXPECT_EQ(stepWith(scripted(move)).status, qx::TrackStatusImplausible);
    }
    // 8: a region near the right edge moving out, in real frames.
    {
        OpenCVTracker t;
        const TrackerROI nearEdge{0.97f, 0.5f, 0.3f, 0.4f, 0.0f};
        ASSERT_TRUE(t.reset(start, nearEdge));
        const TrackResult r = t.track(frameAt(centred(14, 0)));
        EXPECT_EQ(r.status, qx::TrackStatusLeftFrame);
        EXPECT_FALSE(t.active());
    }
}

// Features are found again on the first step and on every step from an even
// counter; in between the points matched by the step before carry on.
TEST(QXOpenCVTracker, RedetectsOnEveryOtherStep) {
    auto flow = std::make_shared<ScriptedFlow>();
    flow->move = [](std::size_t i, FlowPoint p, FlowPoint& n) {
        n = p;  // still, so that each detection sees the same outline
        return i % 3 != 0;  // every third point is lost
    };
    OpenCVTracker t;
    t.setFlowBackend(flow);
    const GrayFrame frame = frameAt(centred());
    ASSERT_TRUE(t.reset(frame, kCentreROI));
    const std::size_t detected = std::size_t(t.result().features);
    std::vector<std::size_t> handed, matched;
    for (int k = 0; k < 5; ++k) {
        const TrackResult r = t.track(frame);
        ASSERT_TRUE(r.valid) << r.status;
        handed.push_back(flow->lastPointCount);
        matched.push_back(std::size_t(r.matches));
    }
    // Counters 1, 2, 3, 4, 5: detect, detect, carry on, detect, carry on.
    EXPECT_EQ(handed[0], detected);
    EXPECT_EQ(handed[1], detected);
    EXPECT_EQ(handed[2], matched[1]);
    EXPECT_LT(handed[2], detected);
    EXPECT_EQ(handed[3], detected);
    EXPECT_EQ(handed[4], matched[3]);
}

TEST(QXOpenCVTracker, ScalesAndTurnsAccumulateAlongTheRegionAxes) {
    auto flow = std::make_shared<ScriptedFlow>();
    OpenCVTracker t;
    t.setFlowBackend(flow);
    ASSERT_TRUE(t.reset(frameAt(centred()), kCentreROI));
    // Per step: x scaled by 1.1, y by 0.95, then turned by 0.1 rad, about the centre.
    flow->move = [](std::size_t, FlowPoint p, FlowPoint& n) {
        const double u = (p.x - kW / 2.0) * 1.1, v = (p.y - kH / 2.0) * 0.95;
        n = {float(kW / 2.0 + u * std::cos(0.1) - v * std::sin(0.1)), float(kH / 2.0 + u * std::sin(0.1) + v * std::cos(0.1))};
        return true;
    };
    TrackResult r;
    for (int i = 0; i < 3; ++i) r = t.track(frameAt(centred()));
    ASSERT_TRUE(r.valid) << r.status;
    EXPECT_NEAR(r.scaleX, std::pow(1.1, 3), 1e-3);
    EXPECT_NEAR(r.scaleY, std::pow(0.95, 3), 1e-3);
    EXPECT_NEAR(r.scale, std::sqrt(std::pow(1.1 * 0.95, 3)), 1e-3);
    EXPECT_NEAR(r.angle, 0.3, 1e-4);
    EXPECT_NEAR(r.cx, 0.5, 1e-5);
    EXPECT_NEAR(r.confidence, 1.0, 1e-3);
}

// The accuracy proof: 60 noisy frames of the photograph under a known similarity
// (translations, turns to +-20 degrees, scales 0.8 .. 1.25) tracked from the
// first; centre, angle and scale stay within the bounds below of the truth.
struct Drift {
    double centre = 0, angle = 0, scale = 0;
};

Pose accuracyPose(int k) {
    const double t = k / 59.0;
    return Pose{kW / 2.0 + 28.0 * std::sin(2 * M_PI * t), kH / 2.0 + 16.0 * std::sin(4 * M_PI * t),
                (20.0 * M_PI / 180.0) * std::sin(4 * M_PI * t), std::pow(1.25, std::sin(2 * M_PI * t))};
}

Drift runAccuracy(OpenCVTracker& t, int frames, const char* label) {
    Drift worst;
    const TrackerROI roi{float(accuracyPose(0).x / kW), float(accuracyPose(0).y / kH), 0.4f, 0.45f, 0.0f};
    EXPECT_TRUE(t.reset(frameAt(accuracyPose(0), 2.0, 100), roi));
    double minAngle = 0, maxAngle = 0, minScale = 1, maxScale = 1;
    for (int k = 1; k < frames; ++k) {
        const Pose truth = accuracyPose(k);
        const TrackResult r = t.track(frameAt(truth, 2.0, 100 + std::uint64_t(k)));
        if (!r.valid) {
            ADD_FAILURE() << label << ": lost at frame " << k << " with status " << r.status;
            return worst;
        }
        const double dc = std::hypot(r.cx * kW - truth.x, r.cy * kH - truth.y);
        const double da = std::abs(r.angle - truth.angle);
        const double ds = std::abs(r.scale / truth.scale - 1.0);
        worst.centre = std::max(worst.centre, dc);
        worst.angle = std::max(worst.angle, da);
        worst.scale = std::max(worst.scale, ds);
        minAngle = std::min(minAngle, truth.angle), maxAngle = std::max(maxAngle, truth.angle);
        minScale = std::min(minScale, truth.scale), maxScale = std::max(maxScale, truth.scale);
        if (k % 10 == 0 || k == frames - 1) {
            std::printf("[ drift    ] %s frame %2d: centre %.3f px, angle %.4f deg, scale %.4f %%\n", label, k, dc,
                        da * 180.0 / M_PI, ds * 100.0);
        }
    }
    std::printf("[ drift    ] %s worst over %d frames: centre %.3f px, angle %.4f deg, scale %.4f %% "
                "(truth: angle %.1f..%.1f deg, scale %.3f..%.3f)\n",
                label, frames, worst.centre, worst.angle * 180.0 / M_PI, worst.scale * 100.0,
                minAngle * 180.0 / M_PI, maxAngle * 180.0 / M_PI, minScale, maxScale);
    return worst;
}

TEST(QXOpenCVTracker, StaysOnAPhotographUnderKnownMotionFor60Frames) {
    OpenCVTracker t;
    const Drift worst = runAccuracy(t, 60, "opencv");
    // Bounds: 3 px on the centre (in a 320 x 240 frame), 3 degrees, 4 % on the
    // scale. Each step's error adds to the pose, so the bounds hold over the whole
    // run, not per frame. Most of the error is the flow's own: a 21 x 21
    // translational window under-reports each frame's turn by about a tenth on
    // this picture (OpenCV's flow and the GPU flow alike), and the run turns
    // through 160 degrees in all.
    EXPECT_LT(worst.centre, 3.0);
    EXPECT_LT(worst.angle, 3.0 * M_PI / 180.0);
    EXPECT_LT(worst.scale, 0.04);
}

}  // namespace

}  // namespace qx_open_cv_tracker_test

namespace qx_open_cv_tracker_test {

namespace {

// Recorded tracks of the photograph under drifting motion, in two frame sizes on
// one tracker (with a refused frame between them), so that work kept from one
// step, or from one size, for the next cannot move a result. Each row: the
// centre in pixels, the scale and the angle after one step.
struct TrackedStep {
    double x, y, scale, angle;
};

Pose driftPose(int k, int w, int h) {
    const double t = k / 11.0;
    return Pose{w / 2.0 + 0.06 * w * std::sin(2 * M_PI * t), h / 2.0 + 0.05 * h * std::sin(4 * M_PI * t),
                0.15 * std::sin(2 * M_PI * t), std::pow(1.15, std::sin(2 * M_PI * t))};
}

std::vector<TrackedStep> trackDrift(OpenCVTracker& t, int w, int h, int steps) {
    std::vector<TrackedStep> out;
    const Pose start = driftPose(0, w, h);
    const TrackerROI roi{float(start.x / w), float(start.y / h), 0.35f, 0.4f, 0.0f};
    if (!t.reset(frameAt(start, 2.0, 300, w, h), roi)) {
        ADD_FAILURE() << w << "x" << h << ": reset failed with status " << t.result().status;
        return out;
    }
    for (int k = 1; k <= steps; ++k) {
        const TrackResult r = t.track(frameAt(driftPose(k, w, h), 2.0, 300 + std::uint64_t(k), w, h));
        if (!r.valid) {
            ADD_FAILURE() << w << "x" << h << ": lost at step " << k << " with status " << r.status;
            return out;
        }
        out.push_back({double(r.cx) * w, double(r.cy) * h, r.scale, r.angle});
    }
    return out;
}

void expectTracks(const std::vector<TrackedStep>& got, const std::vector<TrackedStep>& recorded, const char* label) {
    ASSERT_EQ(got.size(), recorded.size()) << label;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // 0.01 px on the centre; on scale and angle 0.01 px at 200 px from it.
        EXPECT_NEAR(got[i].x, recorded[i].x, 0.01) << label << " step " << i + 1;
        EXPECT_NEAR(got[i].y, recorded[i].y, 0.01) << label << " step " << i + 1;
        EXPECT_NEAR(got[i].scale, recorded[i].scale, 5e-5) << label << " step " << i + 1;
        EXPECT_NEAR(got[i].angle, recorded[i].angle, 5e-5) << label << " step " << i + 1;
    }
}

TEST(QXOpenCVTracker, TracksMatchTheRecordedOnesAcrossSizes) {
    const std::vector<TrackedStep> wide = {
        {340.8186, 196.1741, 1.0780144, 0.0789784},
        {355.0240, 193.2632, 1.1348770, 0.1327473},
        {358.1142, 174.5593, 1.1475273, 0.1444315},
        {349.0948, 161.9256, 1.1106541, 0.1108539},
        {330.8423, 170.2261, 1.0395753, 0.0431325},
        {309.2115, 189.8887, 0.9610529, -0.0384411},
        {291.0339, 198.1038, 0.8998286, -0.1071154},
        {282.0194, 185.4287, 0.8709061, -0.1408723},
        {285.1113, 166.7384, 0.8806534, -0.1292483},
        {299.2852, 163.8387, 0.9266113, -0.0759252},
        {320.0227, 179.9374, 0.9997582, 0.0018580},
    };
    const std::vector<TrackedStep> small = {
        {255.8366, 148.0896, 1.0804142, 0.0764706},
        {266.5213, 145.7757, 1.1388501, 0.1288434},
        {268.8482, 131.6160, 1.1519786, 0.1401175},
        {262.0471, 122.1261, 1.1148108, 0.1071462},
        {248.2977, 128.5559, 1.0424967, 0.0407455},
        {232.0072, 143.5352, 0.9633524, -0.0379887},
        {218.3325, 149.8640, 0.9016495, -0.1041912},
        {211.5763, 140.3862, 0.8727250, -0.1358467},
        {213.8832, 126.2390, 0.8823351, -0.1247903},
        {224.5027, 123.9216, 0.9296346, -0.0739304},
        {240.0742, 135.9049, 1.0033487, -0.0003261},
    };
    OpenCVTracker t;
    expectTracks(trackDrift(t, 640, 360, 11), wide, "640x360");
    EXPECT_EQ(t.track(frameAt(centred())).status, qx::TrackStatusInvalidInput);
    expectTracks(trackDrift(t, 480, 272, 11), small, "480x272");
    // A second pass over the first size on the same tracker gives the same tracks.
    expectTracks(trackDrift(t, 640, 360, 11), wide, "640x360 again");
}

}  // namespace

}  // namespace qx_open_cv_tracker_test
