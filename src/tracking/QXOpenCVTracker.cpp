// SPDX-License-Identifier: Apache-2.0
// The region tracker on OpenCV: feature detection inside the outline, pyramidal
// Lucas-Kanade flow checked forward and backward, a RANSAC affine fit about the
// region's centre, and the plausibility checks that turn a fit into a step.
#include "tracking/QXOpenCVTracker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace qx {

FlowBackend::~FlowBackend() = default;

namespace {

// The flow's shape, shared by the pyramids and both flow directions.
const cv::Size kFlowWindow(21, 21);
constexpr int kFlowMaxLevel = 3;

constexpr int kMaxFeatures = 300;
constexpr int kMinimumPoints = 4;
// A point must come back to within this distance (pixels) of where it started.
constexpr double kForwardBackwardLimit = 1.0;
// Outline points are clamped to this magnitude (pixels) before they become
// integers: a mask far larger than any frame must not overflow the conversion.
constexpr float kOutlineLimit = 1.0e8f;

bool finite(float v) { return std::isfinite(v); }

// The frame as an 8-bit image of height rows and width columns in `image`, whose
// storage is kept when it already has that size; false when the frame is invalid
// or holds a non-finite value.
bool grayImage(const GrayFrame& frame, cv::Mat& image) {
    if (!frame.valid()) return false;
    image.create(frame.height, frame.width, CV_8UC1);
    if (frame.pixels.empty()) {
        std::copy(frame.bytes.begin(), frame.bytes.end(), image.ptr<std::uint8_t>(0));
        return true;
    }
    std::uint8_t* out = image.ptr<std::uint8_t>(0);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
        const float v = frame.pixels[i];
        if (!finite(v)) return false;
        out[i] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(v * 255.0f), 0.0f, 255.0f));
    }
    return true;
}

// Levels already in `pyramid` of the sizes this image needs are written in place:
// at 4K a pyramid with derivatives is some 60 MB, and fresh storage for it on
// every step is paid for again in page faults over all of it.
void buildPyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(image, pyramid, kFlowWindow, kFlowMaxLevel, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
}

}  // namespace

struct OpenCVTracker::Impl {
    cv::Mat previousGray;
    std::vector<cv::Mat> previousPyramid;
    // Storage for the new frame's image and pyramid, exchanged with the previous
    // ones when a step succeeds, so that a run of steps allocates neither.
    cv::Mat nextGray;
    std::vector<cv::Mat> nextPyramid;
    std::shared_ptr<FlowBackend> backend;
    std::vector<cv::Point2f> features;
    std::vector<cv::Point2f> outline;
    std::vector<FlowPoint> maskPoints;
    TrackerROI seed;
    TrackResult result;
    cv::Point2f centre{0.0f, 0.0f};
    std::int32_t counter = 0;
    std::int32_t frameWidth = 0;
    std::int32_t frameHeight = 0;
    bool active = false;

    // Every failing step: inactive, not valid, no confidence, the status kept.
    TrackResult fail(std::int32_t status) {
        active = false;
        result.valid = false;
        result.confidence = 0.0f;
        result.status = status;
        return result;
    }

    void detectFeatures();
    bool resetUnchecked(const GrayFrame& frame, const TrackerROI& roi);
    TrackResult trackUnchecked(const GrayFrame& frame);
};

void OpenCVTracker::Impl::detectFeatures() {
    features.clear();
    if (outline.empty()) return;
    std::vector<cv::Point> corners;
    corners.reserve(outline.size());
    for (const cv::Point2f& p : outline) {
        // A point moved past the float range has no place; the rest still bound the region.
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
        // Truncation toward zero, after a clamp that keeps the conversion defined.
        corners.emplace_back(static_cast<int>(std::clamp(p.x, -kOutlineLimit, kOutlineLimit)),
                             static_cast<int>(std::clamp(p.y, -kOutlineLimit, kOutlineLimit)));
    }
    if (corners.size() <= 2) return;
    std::vector<cv::Point> hull;
    cv::convexHull(corners, hull);
    if (hull.size() < 3) return;

    const cv::Rect frameRect(0, 0, frameWidth, frameHeight);
    // The hull's box in 64-bit arithmetic: the clamped corners may lie far outside.
    long long x0 = hull[0].x, y0 = hull[0].y, x1 = hull[0].x, y1 = hull[0].y;
    for (const cv::Point& p : hull) {
        x0 = std::min<long long>(x0, p.x);
        y0 = std::min<long long>(y0, p.y);
        x1 = std::max<long long>(x1, p.x);
        y1 = std::max<long long>(y1, p.y);
    }
    // boundingRect's box is [x0, x1] inclusive; grown by 12 on every side and cut to the frame.
    const long long left = std::max<long long>(x0 - 12, 0);
    const long long top = std::max<long long>(y0 - 12, 0);
    const long long right = std::min<long long>(x1 + 1 + 12, frameWidth);
    const long long bottom = std::min<long long>(y1 + 1 + 12, frameHeight);
    if (right <= left || bottom <= top) return;
    const cv::Rect search(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                          static_cast<int>(bottom - top));
    if ((search & frameRect).empty()) return;

    // The fill: 255 inside the hull, 0 elsewhere. Drawn only inside the search
    // rectangle (the hull shifted by its origin), which is all the detector reads;
    // the hull's points are clamped so that the shift stays inside int.
    cv::Mat fill = cv::Mat::zeros(search.height, search.width, CV_8UC1);
    std::vector<cv::Point> shifted;
    shifted.reserve(hull.size());
    constexpr int kDrawLimit = 1 << 20;
    for (const cv::Point& p : hull) {
        shifted.emplace_back(std::clamp(p.x - search.x, -kDrawLimit, kDrawLimit),
                             std::clamp(p.y - search.y, -kDrawLimit, kDrawLimit));
    }
    cv::fillConvexPoly(fill, shifted, cv::Scalar(255), cv::LINE_AA);

    std::vector<cv::Point2f> found;
    cv::goodFeaturesToTrack(previousGray(search), found, kMaxFeatures, 0.03, 10.0, fill, 3, false, 0.04);
    if (found.empty()) return;
    for (cv::Point2f& p : found) p += cv::Point2f(static_cast<float>(search.x), static_cast<float>(search.y));
    cv::cornerSubPix(previousGray, found, cv::Size(10, 10), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03));
    features = std::move(found);
}

bool OpenCVTracker::Impl::resetUnchecked(const GrayFrame& frame, const TrackerROI& roi) {
    if (!frame.valid() || !finite(roi.cx) || !finite(roi.cy) || !finite(roi.width) || !finite(roi.height) ||
        !finite(roi.angle) || roi.cx < 0.0f || roi.cx > 1.0f || roi.cy < 0.0f || roi.cy > 1.0f ||
        !(roi.width > 0.0f) || roi.width > 8.0f || !(roi.height > 0.0f) || roi.height > 8.0f) {
        fail(TrackStatusInvalidInput);
        return false;
    }
    frameWidth = frame.width;
    frameHeight = frame.height;
    seed = roi;
    centre = cv::Point2f(roi.cx * static_cast<float>(frame.width), roi.cy * static_cast<float>(frame.height));
    if (!grayImage(frame, previousGray)) {
        fail(TrackStatusInvalidInput);
        return false;
    }

    static const std::vector<FlowPoint> kBox = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    const std::vector<FlowPoint>& points = maskPoints.empty() ? kBox : maskPoints;
    const float ca = std::cos(roi.angle), sa = std::sin(roi.angle);
    const float pixelWidth = roi.width * static_cast<float>(frame.width);
    const float pixelHeight = roi.height * static_cast<float>(frame.height);
    outline.reserve(points.size());
    for (const FlowPoint& p : points) {
        const float ox = p.x * pixelWidth, oy = p.y * pixelHeight;
        if (!finite(ox) || !finite(oy)) {
            outline.clear();
            fail(TrackStatusInvalidInput);
            return false;
        }
        outline.emplace_back(centre.x + (ox * ca - oy * sa), centre.y + (ox * sa + oy * ca));
    }

    detectFeatures();
    result.inliers = result.features = static_cast<std::int32_t>(features.size());
    if (features.size() < kMinimumPoints) {
        fail(TrackStatusTooFewFeatures);
        return false;
    }

    if (backend) {
        if (!backend->reset(frame)) {
            fail(TrackStatusEngineFailure);
            return false;
        }
    } else {
        buildPyramid(previousGray, previousPyramid);
    }
    active = true;
    result.valid = true;
    result.confidence = 1.0f;
    return true;
}

TrackResult OpenCVTracker::Impl::trackUnchecked(const GrayFrame& frame) {
    if (!active || !frame.valid() || frame.width != frameWidth || frame.height != frameHeight) {
        return fail(TrackStatusInvalidInput);
    }
    if (!grayImage(frame, nextGray)) return fail(TrackStatusInvalidInput);

    // Re-detect on every other frame; in between the matched points carry on.
    if (counter < 2 || counter % 2 == 0) detectFeatures();
    result.inliers = 0;
    result.matches = 0;
    result.residual = 0.0f;
    result.features = static_cast<std::int32_t>(features.size());
    if (features.size() < kMinimumPoints) return fail(TrackStatusTooFewFeatures);

    std::vector<cv::Point2f> from, to;
    if (backend) {
        std::vector<FlowPoint> points;
        points.reserve(features.size());
        for (const cv::Point2f& p : features) points.push_back({p.x, p.y});
        std::vector<FlowMatch> flow;
        if (!backend->advance(frame, points, flow)) return fail(TrackStatusEngineFailure);
        for (const FlowMatch& m : flow) {
            from.emplace_back(m.previous.x, m.previous.y);
            to.emplace_back(m.next.x, m.next.y);
        }
    } else {
        buildPyramid(nextGray, nextPyramid);
        const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
        std::vector<cv::Point2f> next, back;
        std::vector<std::uint8_t> forwardFound, backwardFound;
        std::vector<float> forwardError, backwardError;
        cv::calcOpticalFlowPyrLK(previousPyramid, nextPyramid, features, next, forwardFound, forwardError, kFlowWindow,
                                 kFlowMaxLevel, criteria, 0, 1e-4);
        cv::calcOpticalFlowPyrLK(nextPyramid, previousPyramid, next, back, backwardFound, backwardError, kFlowWindow,
                                 kFlowMaxLevel, criteria, 0, 1e-4);
        for (std::size_t i = 0; i < features.size(); ++i) {
            if (forwardFound[i] && backwardFound[i] && cv::norm(back[i] - features[i]) < kForwardBackwardLimit) {
                from.push_back(features[i]);
                to.push_back(next[i]);
            }
        }
    }

    // A region that moves carries its still background along in a box; when most
    // pairs move, the still ones are that background and are left out.
    const double moveThreshold = 0.01 * std::max(frameWidth, frameHeight);
    std::vector<std::size_t> moving;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (cv::norm(to[i] - from[i]) >= moveThreshold) moving.push_back(i);
    }
    std::vector<cv::Point2f> previousPoints, nextPoints;
    if (moving.size() > from.size() / 2) {
        for (std::size_t i : moving) {
            previousPoints.push_back(from[i]);
            nextPoints.push_back(to[i]);
        }
    } else {
        previousPoints = std::move(from);
        nextPoints = std::move(to);
    }
    result.matches = static_cast<std::int32_t>(previousPoints.size());
    if (previousPoints.size() < kMinimumPoints) return fail(TrackStatusTooFewMatches);

    // The fit runs about the region's centre, so that its translation is the
    // centre's motion and its linear part turns and scales the region in place.
    std::vector<cv::Point2f> previousCentred(previousPoints.size()), nextCentred(nextPoints.size());
    for (std::size_t i = 0; i < previousPoints.size(); ++i) {
        previousCentred[i] = previousPoints[i] - centre;
        nextCentred[i] = nextPoints[i] - centre;
    }
    std::vector<std::uint8_t> inlierMask;
    const cv::Mat affine = cv::estimateAffine2D(previousCentred, nextCentred, inlierMask, cv::RANSAC, 3.0, 2000, 0.99, 10);
    if (affine.empty() || affine.rows != 2 || affine.cols != 3) return fail(TrackStatusNoAffine);
    cv::Mat_<double> m;
    affine.convertTo(m, CV_64F);
    const double a = m(0, 0), b = m(0, 1), tx = m(0, 2);
    const double c = m(1, 0), d = m(1, 1), ty = m(1, 2);
    for (double v : {a, b, tx, c, d, ty}) {
        if (!std::isfinite(v)) return fail(TrackStatusImplausible);
    }
    const double w = std::hypot(a, c);
    const double theta = std::atan2(c, a);
    const double determinant = a * d - c * b;
    if (!(determinant > 0.0) || !(w > 0.0)) return fail(TrackStatusImplausible);
    const double h = determinant / w;
    if (!(h > 0.0)) return fail(TrackStatusImplausible);

    std::vector<double> residuals;
    for (std::size_t i = 0; i < previousCentred.size(); ++i) {
        if (i >= inlierMask.size() || !inlierMask[i]) continue;
        const cv::Point2f& p = previousCentred[i];
        const double px = a * p.x + b * p.y + tx, py = c * p.x + d * p.y + ty;
        residuals.push_back(std::hypot(px - nextCentred[i].x, py - nextCentred[i].y));
    }
    result.inliers = static_cast<std::int32_t>(residuals.size());
    if (residuals.size() < kMinimumPoints) return fail(TrackStatusNoAffine);
    const std::size_t middle = residuals.size() / 2;
    std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(middle), residuals.end());
    const double residual = residuals[middle];
    result.residual = static_cast<float>(residual);
    const double confidence =
        std::clamp(std::exp(-residual / 3.0) * static_cast<double>(result.inliers) / result.matches, 0.0, 1.0);

    const double sx = w * result.scaleX, sy = h * result.scaleY;
    if (!std::isfinite(sx) || !std::isfinite(sy) || sx < 0.1 || sx > 10.0 || sy < 0.1 || sy > 10.0 || w < 0.5 ||
        w > 2.0 || h < 0.5 || h > 2.0 || std::abs(theta) > 0.6) {
        return fail(TrackStatusImplausible);
    }
    if (confidence < 0.3) return fail(TrackStatusLowConfidence);

    const double newX = centre.x + tx, newY = centre.y + ty;
    if (!(newX >= 0.0 && newX < frameWidth && newY >= 0.0 && newY < frameHeight)) return fail(TrackStatusLeftFrame);

    const double ct = std::cos(theta), st = std::sin(theta);
    for (cv::Point2f& p : outline) {
        const double u = (p.x - centre.x) * w, v = (p.y - centre.y) * h;
        p = cv::Point2f(static_cast<float>(newX + (u * ct - v * st)), static_cast<float>(newY + (u * st + v * ct)));
    }

    centre = cv::Point2f(static_cast<float>(newX), static_cast<float>(newY));
    result.cx = static_cast<float>(newX / frameWidth);
    result.cy = static_cast<float>(newY / frameHeight);
    result.scaleX = static_cast<float>(sx);
    result.scaleY = static_cast<float>(sy);
    result.scale = static_cast<float>(std::sqrt(sx * sy));
    result.angle += static_cast<float>(theta);
    result.confidence = static_cast<float>(confidence);
    result.valid = true;
    result.status = TrackStatusSuccess;
    features = std::move(nextPoints);
    std::swap(previousGray, nextGray);
    std::swap(previousPyramid, nextPyramid);
    ++counter;
    return result;
}

OpenCVTracker::OpenCVTracker() : m_impl(std::make_shared<Impl>()) {}

void OpenCVTracker::setMask(std::vector<FlowPoint> points) { m_impl->maskPoints = std::move(points); }

void OpenCVTracker::setFlowBackend(std::shared_ptr<FlowBackend> backend) {
    m_impl->backend = std::move(backend);
    stop();
}

bool OpenCVTracker::reset(const GrayFrame& frame, const TrackerROI& roi) {
    Impl& s = *m_impl;
    s.active = false;
    s.counter = 1;
    s.features.clear();
    s.outline.clear();
    s.result = TrackResult{};
    s.result.cx = roi.cx;
    s.result.cy = roi.cy;
    try {
        return s.resetUnchecked(frame, roi);
    } catch (...) {
        // OpenCV's exceptions (and a failed allocation) end the step here.
        s.fail(TrackStatusEngineFailure);
        return false;
    }
}

TrackResult OpenCVTracker::track(const GrayFrame& frame) {
    try {
        return m_impl->trackUnchecked(frame);
    } catch (...) {
        return m_impl->fail(TrackStatusEngineFailure);
    }
}

TrackResult OpenCVTracker::result() const { return m_impl->result; }

void OpenCVTracker::stop() {
    Impl& s = *m_impl;
    s.active = false;
    s.result.valid = false;
    s.previousGray.release();
    s.previousPyramid.clear();
    s.nextGray.release();
    s.nextPyramid.clear();
    s.features.clear();
    s.features.shrink_to_fit();
}

bool OpenCVTracker::active() const { return m_impl->active; }

std::string OpenCVTracker::version() { return "4.5.1"; }

}  // namespace qx
