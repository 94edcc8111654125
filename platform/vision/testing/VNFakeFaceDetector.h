// SPDX-License-Identifier: Apache-2.0
// vn::testing: a scripted face detector for exact tests, shared by the unit tests
// and the self-test, and a guard that installs a detector for one scope.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vision/VNRequest.h"

namespace vn::testing {

// Answers every request with the observations it was given (landmarks removed
// for a rectangles request by the handler), or with the failure it was given.
// Counts its calls and keeps the last image and request it saw.
class FakeFaceDetector final : public FaceDetector {
public:
    void setObservations(std::vector<FaceObservation> observations);
    // Every call fails with `failure` until cleared with nullopt.
    void setFailure(std::optional<qx::Error> failure);

    std::size_t calls() const;
    // The image and request of the last call (null / default before any).
    cg::ImageRef lastImage() const;
    FaceDetectionRequest lastRequest() const;

    std::optional<std::vector<FaceObservation>> detectFaces(const cg::Image& image, const FaceDetectionRequest& request,
                                                            qx::Error* error) override;

private:
    mutable std::mutex m_mutex;
    std::vector<FaceObservation> m_observations;
    std::optional<qx::Error> m_failure;
    std::size_t m_calls = 0;
    cg::ImageRef m_lastImage;
    FaceDetectionRequest m_lastRequest;
};

// Installs a detector for the guard's lifetime and puts the previous one back.
class ScopedFaceDetector {
public:
    explicit ScopedFaceDetector(std::shared_ptr<FaceDetector> detector) : m_previous(setFaceDetector(std::move(detector))) {}
    ~ScopedFaceDetector() { setFaceDetector(m_previous); }
    ScopedFaceDetector(const ScopedFaceDetector&) = delete;
    ScopedFaceDetector& operator=(const ScopedFaceDetector&) = delete;

private:
    std::shared_ptr<FaceDetector> m_previous;
};

}  // namespace vn::testing
