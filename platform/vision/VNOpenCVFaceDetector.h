// SPDX-License-Identifier: Apache-2.0
// vn::OpenCVFaceDetector: the face detector of the Linux build, on OpenCV's
// cascade classifiers and the cascades of Debian's opencv-data package. How it
// finds faces and places their landmarks is written down in README.md beside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vision/VNRequest.h"

namespace vn {

class OpenCVFaceDetector final : public FaceDetector {
public:
    // Cascades are read from `dataDirectory` (opencv-data's folder, holding
    // lbpcascades/ and haarcascades/) on the first detection.
    explicit OpenCVFaceDetector(std::string dataDirectory = defaultDataDirectory());
    ~OpenCVFaceDetector() override;

    // A cascade that cannot be read fails the detection (VNErrorIOError), as does
    // an error inside OpenCV (VNErrorOperationFailed).
    std::optional<std::vector<FaceObservation>> detectFaces(const cg::Image& image, const FaceDetectionRequest& request,
                                                            qx::Error* error) override;

    // opencv-data's folder as the build found it.
    static std::string defaultDataDirectory();

private:
    struct Cascades;
    std::string m_directory;
    std::mutex m_mutex;  // the classifiers keep state while they run
    std::unique_ptr<Cascades> m_cascades;
};

}  // namespace vn
