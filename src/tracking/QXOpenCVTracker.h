// SPDX-License-Identifier: Apache-2.0
// qx::OpenCVTracker: follows one planar region through a sequence of grey frames.
// Seeded with a rotated rectangle and an outline inside it, it finds corner
// features inside the outline, follows them with pyramidal Lucas-Kanade flow run
// forward and backward, fits a robust 2D affine motion per frame, and reports the
// region's centre, accumulated scale and rotation, a confidence and a status.
//
// Coordinates: pixels of the grey frame (x right, y down, row 0 first, see
// QXGrayFrame.h); the region's centre and size in the ROI and the result are
// normalised by the frame's width and height. Angles are radians, positive from
// +x towards +y.
//
// Nothing throws out of this class: OpenCV's exceptions end the step with status 3.
// Copies share one state. Not thread-safe: one thread drives one tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tracking/QXGrayFrame.h"

namespace qx {

// Status of the last operation (TrackResult::status).
enum TrackStatus : std::int32_t {
    TrackStatusSuccess = 0,
    TrackStatusInvalidInput = 1,      // inactive tracker, invalid or resized frame, unusable seed
    TrackStatusTooFewFeatures = 2,    // fewer than 4 features
    TrackStatusEngineFailure = 3,     // flow backend failure or library exception
    TrackStatusTooFewMatches = 4,     // fewer than 4 pairs after the forward-backward check
    TrackStatusNoAffine = 5,          // no affine estimate, or fewer than 4 inliers
    TrackStatusLowConfidence = 6,     // confidence below 0.3
    TrackStatusImplausible = 7,       // implausible transform
    TrackStatusLeftFrame = 8,         // the centre left the frame
};

struct TrackResult {
    float cx = 0.5f, cy = 0.5f;   // region centre, pixels / frame size
    float scale = 1.0f;           // sqrt(scaleX * scaleY)
    float angle = 0.0f;           // rotation accumulated since reset, radians
    float confidence = 0.0f;      // 0..1
    std::int32_t inliers = 0;     // inlier pairs of the last fit (at reset: the feature count)
    std::int32_t features = 0;    // feature points available for the last step
    bool valid = false;           // the last operation succeeded
    float scaleX = 1.0f, scaleY = 1.0f;  // scale along the region's axes since reset
    std::int32_t matches = 0;     // point pairs used for the last fit
    float residual = 0.0f;        // median inlier residual of the last fit, pixels
    std::int32_t status = TrackStatusSuccess;
};

// The seed region: normalised centre and size, rotation in radians.
struct TrackerROI {
    float cx = 0.5f, cy = 0.5f;
    float width = 0.25f, height = 0.25f;
    float angle = 0.0f;
};

struct FlowPoint {
    float x = 0.0f, y = 0.0f;
};

// One followed point: where it was, where it is now, and a backend's own figure
// (its tracking error), which the tracker does not read.
struct FlowMatch {
    FlowPoint previous;
    FlowPoint next;
    float value = 0.0f;
};

// An engine that replaces the Lucas-Kanade step. `reset` takes the first frame;
// `advance` takes the next frame and the previous frame's points and appends one
// match per point it followed.
class FlowBackend {
public:
    virtual ~FlowBackend();
    virtual bool reset(const GrayFrame& frame) = 0;
    virtual bool advance(const GrayFrame& frame, const std::vector<FlowPoint>& points,
                         std::vector<FlowMatch>& matches) = 0;
};

class OpenCVTracker {
public:
    OpenCVTracker();

    // The region's outline in the mask frame (centre 0, box -0.5..0.5); without
    // one, reset uses the four corners of the box.
    void setMask(std::vector<FlowPoint> points);
    // Installs a backend (null removes it) and stops the tracker.
    void setFlowBackend(std::shared_ptr<FlowBackend> backend);
    // Seeds the tracker on a frame; false with the status in result() on failure.
    bool reset(const GrayFrame& frame, const TrackerROI& roi);
    // Follows the region into the next frame.
    TrackResult track(const GrayFrame& frame);
    TrackResult result() const;
    // Inactive and invalid; the previous image, its pyramid and the features are released.
    void stop();
    bool active() const;
    // The tracking engine's version text.
    static std::string version();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qx
