// SPDX-License-Identifier: Apache-2.0
// The scripted face detector (see VNFakeFaceDetector.h).
#include "vision/testing/VNFakeFaceDetector.h"

namespace vn::testing {

void FakeFaceDetector::setObservations(std::vector<FaceObservation> observations) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observations = std::move(observations);
}

// A stored failure takes precedence over the observations, which stay in place and answer again
// once nullopt is passed.
void FakeFaceDetector::setFailure(std::optional<qx::Error> failure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failure = std::move(failure);
}

std::size_t FakeFaceDetector::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

cg::ImageRef FakeFaceDetector::lastImage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastImage;
}

FaceDetectionRequest FakeFaceDetector::lastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastRequest;
}

std::optional<std::vector<FaceObservation>> FakeFaceDetector::detectFaces(const cg::Image& image,
                                                                          const FaceDetectionRequest& request,
                                                                          qx::Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counting and recording come before the failure check, so a call that fails still shows up in
    // calls(), lastImage() and lastRequest().
    ++m_calls;
    // The caller's image is only borrowed by reference, so a copy is kept for lastImage() to hand
    // out after this call returns.
    m_lastImage = std::make_shared<const cg::Image>(image);
    m_lastRequest = request;
    if (m_failure) {
        qx::fail(error, *m_failure);
        return std::nullopt;
    }
    // Returns a copy, so the same script answers repeated calls; an empty list is a success
    // without faces, unlike nullopt.
    return m_observations;
}

}  // namespace vn::testing
