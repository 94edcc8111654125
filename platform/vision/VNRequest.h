// SPDX-License-Identifier: Apache-2.0
// The face requests of Vision and the image request handler that performs them,
// over a replaceable face detector.
//
//     vn::ImageRequestHandler handler(raster, vn::ImageOrientation::Up);
//     vn::DetectFaceRectanglesRequest request;      // revision 3
//     if (!handler.performRequests(request, &error)) ...
//     for (const vn::FaceObservation& face : request.results()) ...
//
// The detector behind every request is process-wide: the OpenCV adapter unless a
// test installs another (the fake of vn::testing). Each detector call is counted,
// so that tests can tell a cached analysis from a new one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "colorsync/CGImage.h"
#include "foundation/QXError.h"
#include "vision/VNFaceObservation.h"

namespace vn {

// Vision's error domain and the codes this layer reports (VNErrorCode).
inline constexpr const char* VNErrorDomain = "com.apple.Vision";
inline constexpr std::int64_t VNErrorOperationFailed = 3;
inline constexpr std::int64_t VNErrorInvalidOption = 5;
inline constexpr std::int64_t VNErrorIOError = 6;
inline constexpr std::int64_t VNErrorInvalidImage = 13;
inline constexpr std::int64_t VNErrorUnsupportedRevision = 16;

// The revision the system asks for; the only one this layer performs.
inline constexpr std::uint64_t VNDetectFaceRequestRevision3 = 3;

// CGImagePropertyOrientation; only "up" (1) is performed.
enum class ImageOrientation : std::uint32_t { Up = 1 };

// The landmark point sets of a landmarks request. The detector places the same
// regions for each; the constellation is passed on to it.
enum class LandmarksConstellation : std::uint32_t { NotDefined = 0, Points65 = 1, Points76 = 2 };

// What a detector is asked to do for one request.
struct FaceDetectionRequest {
    bool landmarks = false;
    std::uint64_t revision = VNDetectFaceRequestRevision3;
    LandmarksConstellation constellation = LandmarksConstellation::NotDefined;
};

class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    // The faces of an upright image (validated: non-empty, rows long enough), in
    // the detector's order; observations carry landmarks only when asked. Empty
    // when there is none; nothing with the error when detection failed.
    virtual std::optional<std::vector<FaceObservation>> detectFaces(const cg::Image& image,
                                                                    const FaceDetectionRequest& request,
                                                                    qx::Error* error) = 0;
};

// The detector requests go to (the OpenCV adapter by default).
std::shared_ptr<FaceDetector> currentFaceDetector();
// Installs `detector` (null: the OpenCV adapter again) and returns the previous one.
std::shared_ptr<FaceDetector> setFaceDetector(std::shared_ptr<FaceDetector> detector);

namespace detail {
// The platform's own detector, made once for currentFaceDetector(): defined by the
// adapter (VNOpenCVFaceDetector.cpp), so that requests need not know it.
std::shared_ptr<FaceDetector> makePlatformFaceDetector();
}  // namespace detail

namespace counters {
// Detector calls made by request handlers so far.
std::uint64_t faceDetections();
void reset();
}  // namespace counters

// VNDetectFaceRectanglesRequest: bounding boxes and confidences.
class DetectFaceRectanglesRequest {
public:
    std::uint64_t revision = VNDetectFaceRequestRevision3;
    const std::vector<FaceObservation>& results() const { return m_results; }

private:
    friend class ImageRequestHandler;
    std::vector<FaceObservation> m_results;
};

// VNDetectFaceLandmarksRequest: the same, with each face's landmark regions.
class DetectFaceLandmarksRequest {
public:
    std::uint64_t revision = VNDetectFaceRequestRevision3;
    LandmarksConstellation constellation = LandmarksConstellation::Points65;
    const std::vector<FaceObservation>& results() const { return m_results; }

private:
    friend class ImageRequestHandler;
    std::vector<FaceObservation> m_results;
};

// VNImageRequestHandler over one bitmap image (no options).
class ImageRequestHandler {
public:
    ImageRequestHandler(cg::ImageRef image, ImageOrientation orientation);

    // Performs the request: its results are replaced by the detector's (emptied on
    // failure). False with a Vision error for an unusable image, a revision other
    // than 3, or a failed detection.
    bool performRequests(DetectFaceRectanglesRequest& request, qx::Error* error);
    bool performRequests(DetectFaceLandmarksRequest& request, qx::Error* error);

private:
    std::optional<std::vector<FaceObservation>> perform(const FaceDetectionRequest& request, qx::Error* error);

    cg::ImageRef m_image;
    ImageOrientation m_orientation;
};

}  // namespace vn
