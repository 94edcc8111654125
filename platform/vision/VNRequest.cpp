// SPDX-License-Identifier: Apache-2.0
// Face requests, the request handler and the process-wide detector (see VNRequest.h).
#include "vision/VNRequest.h"

#include <mutex>

namespace vn {

namespace {

// Guards both the installed slot and the detection count. Being a function-local static, it is
// constructed on first use, so code running during static initialisation can already lock it.
std::mutex& detectorMutex() {
    static std::mutex m;
    return m;
}
// An empty slot stands for the platform detector. The reference is to shared state, so callers
// hold detectorMutex() while they use it.
std::shared_ptr<FaceDetector>& installed() {
    static std::shared_ptr<FaceDetector> detector;
    return detector;
}
std::uint64_t g_detections = 0;

// Built on the first call and kept, so later calls hand out the same instance.
std::shared_ptr<FaceDetector> defaultDetector() {
    static const std::shared_ptr<FaceDetector> detector = detail::makePlatformFaceDetector();
    return detector;
}

bool usable(const cg::ImageRef& image) {
    if (!image || image->width == 0 || image->height == 0) return false;
    // Dividing the stride, rather than multiplying the width by 4, cannot overflow. It also leaves
    // bytesPerRow non-zero for the division below. With width 10, height 3 and a stride of 48, 2 *
    // 48 + 40 = 136 bytes are enough; 135 leave 39 for the last row and are refused.
    if (image->bytesPerRow / 4 < image->width) return false;
    // The last row needs only its pixels, not its padding.
    return image->data.size() / image->bytesPerRow >= image->height - 1 &&
           image->data.size() - (image->height - 1) * image->bytesPerRow >= image->width * 4;
}

}  // namespace

std::shared_ptr<FaceDetector> currentFaceDetector() {
    std::lock_guard<std::mutex> lock(detectorMutex());
    return installed() ? installed() : defaultDetector();
}

std::shared_ptr<FaceDetector> setFaceDetector(std::shared_ptr<FaceDetector> detector) {
    std::lock_guard<std::mutex> lock(detectorMutex());
    // Read before the slot is overwritten. With an empty slot this is the platform detector
    // itself, so the caller never gets null for it and can pass the result back to restore it.
    std::shared_ptr<FaceDetector> previous = installed() ? installed() : defaultDetector();
    installed() = std::move(detector);
    return previous;
}

namespace counters {
std::uint64_t faceDetections() {
    std::lock_guard<std::mutex> lock(detectorMutex());
    return g_detections;
}
void reset() {
    std::lock_guard<std::mutex> lock(detectorMutex());
    g_detections = 0;
}
}  // namespace counters

ImageRequestHandler::ImageRequestHandler(cg::ImageRef image, ImageOrientation orientation)
    : m_image(std::move(image)), m_orientation(orientation) {}

std::optional<std::vector<FaceObservation>> ImageRequestHandler::perform(const FaceDetectionRequest& request,
                                                                         qx::Error* error) {
    if (!usable(m_image)) {
        qx::fail(error, VNErrorDomain, VNErrorInvalidImage, "The image is empty or its rows are too short.");
        return std::nullopt;
    }
    if (m_orientation != ImageOrientation::Up) {
        qx::fail(error, VNErrorDomain, VNErrorInvalidOption, "Only upright images are analysed.");
        return std::nullopt;
    }
    if (request.revision != VNDetectFaceRequestRevision3) {
        qx::fail(error, VNErrorDomain, VNErrorUnsupportedRevision,
                 "Face requests are performed at revision 3 only, not " + std::to_string(request.revision) + ".");
        return std::nullopt;
    }
    std::shared_ptr<FaceDetector> detector;
    {
        // The lock covers only the choice and the count, so detection does not block other users
        // of the mutex. The shared pointer copy keeps the detector alive if another is installed
        // meanwhile. Requests refused above are not counted; detections that fail are.
        std::lock_guard<std::mutex> lock(detectorMutex());
        detector = installed() ? installed() : defaultDetector();
        ++g_detections;
    }
    return detector->detectFaces(*m_image, request, error);
}

bool ImageRequestHandler::performRequests(DetectFaceRectanglesRequest& request, qx::Error* error) {
    request.m_results.clear();
    auto faces = perform(FaceDetectionRequest{false, request.revision, LandmarksConstellation::NotDefined}, error);
    if (!faces) return false;
    // Drops landmarks that a detector filled in without being asked.
    for (FaceObservation& face : *faces) face.landmarks.reset();
    request.m_results = std::move(*faces);
    return true;
}

bool ImageRequestHandler::performRequests(DetectFaceLandmarksRequest& request, qx::Error* error) {
    request.m_results.clear();
    auto faces = perform(FaceDetectionRequest{true, request.revision, request.constellation}, error);
    if (!faces) return false;
    request.m_results = std::move(*faces);
    return true;
}

}  // namespace vn
