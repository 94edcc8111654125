// SPDX-License-Identifier: Apache-2.0
// Vision's face requests: what the request handler refuses, how results reach the
// requests, the detector call counter, and the OpenCV detector on the portrait
// fixture (one face, with eyes, lips and a jaw where a face has them) and on a flat
// frame (none).
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "VNTestImages.h"
#include "vision/VNOpenCVFaceDetector.h"
#include "vision/testing/VNFakeFaceDetector.h"

namespace {

cg::ImageRef image(const vntest::RGBA8& picture) {
    auto result = std::make_shared<cg::Image>();
    result->width = picture.width;
    result->height = picture.height;
    result->bytesPerRow = picture.width * 4;
    result->data = picture.bytes;
    return result;
}

vn::FaceObservation observation(double x, double y, double w, double h, float confidence) {
    vn::FaceObservation face;
    face.boundingBox = vn::Rect{x, y, w, h};
    face.confidence = confidence;
    face.landmarks = vn::FaceLandmarks2D{};
    face.landmarks->faceContour = vn::FaceLandmarkRegion2D{{{0.1, 0.6}, {0.5, 0.0}, {0.9, 0.6}}};
    return face;
}

TEST(VNImageRequestHandler, RefusesUnusableImagesAndRevisionsBeforeTheDetectorRuns) {
    auto fake = std::make_shared<vn::testing::FakeFaceDetector>();
    vn::testing::ScopedFaceDetector scope(fake);
    auto good = image(vntest::flat(8, 4, 128));
    auto shortRows = std::make_shared<cg::Image>(*good);
    shortRows->bytesPerRow = 28;
    auto shortData = std::make_shared<cg::Image>(*good);
    shortData->data.resize(good->data.size() - 1);
    auto padded = std::make_shared<cg::Image>(*good);  // rows of 40 bytes, the last one unpadded
    padded->bytesPerRow = 40;
    padded->data.assign(40 * 3 + 32, 200);

    struct Case {
        const char* name;
        cg::ImageRef image;
        std::uint64_t revision;
        std::int64_t code;  // 0: performed
    };
    const Case cases[] = {
        {"no image", nullptr, 3, vn::VNErrorInvalidImage},
        {"empty", std::make_shared<cg::Image>(), 3, vn::VNErrorInvalidImage},
        {"rows shorter than the width", shortRows, 3, vn::VNErrorInvalidImage},
        {"data shorter than the rows", shortData, 3, vn::VNErrorInvalidImage},
        {"revision 2", good, 2, vn::VNErrorUnsupportedRevision},
        {"padded rows", padded, 3, 0},
        {"plain", good, 3, 0},
    };
    for (const Case& c : cases) {
        const std::size_t before = fake->calls();
        vn::DetectFaceRectanglesRequest request;
        request.revision = c.revision;
        qx::Error error;
        const bool performed = vn::ImageRequestHandler(c.image, vn::ImageOrientation::Up).performRequests(request, &error);
        EXPECT_EQ(performed, c.code == 0) << c.name;
        EXPECT_EQ(fake->calls() - before, c.code == 0 ? 1u : 0u) << c.name;
        if (c.code != 0) {
            EXPECT_TRUE(error.is(vn::VNErrorDomain, c.code)) << c.name << ": " << error.domain << " " << error.code;
        }
    }
}

TEST(VNImageRequestHandler, RequestsCarryTheDetectorsResultsAndFailuresAndAreCounted) {
    auto fake = std::make_shared<vn::testing::FakeFaceDetector>();
    vn::testing::ScopedFaceDetector scope(fake);
    EXPECT_EQ(vn::currentFaceDetector(), fake);
    vn::counters::reset();
    const std::vector<vn::FaceObservation> faces = {observation(0.1, 0.2, 0.3, 0.4, 0.9f), observation(0.5, 0.5, 0.2, 0.2, 0.4f)};
    fake->setObservations(faces);
    vn::ImageRequestHandler handler(image(vntest::flat(16, 16, 10)), vn::ImageOrientation::Up);

    vn::DetectFaceLandmarksRequest landmarks;
    landmarks.constellation = vn::LandmarksConstellation::Points76;
    ASSERT_TRUE(handler.performRequests(landmarks, nullptr));
    EXPECT_EQ(landmarks.results(), faces);
    EXPECT_TRUE(fake->lastRequest().landmarks);
    EXPECT_EQ(fake->lastRequest().constellation, vn::LandmarksConstellation::Points76);
    EXPECT_EQ(fake->lastImage()->width, 16u);

    // A rectangles request never carries landmarks, whatever the detector gives.
    vn::DetectFaceRectanglesRequest rectangles;
    ASSERT_TRUE(handler.performRequests(rectangles, nullptr));
    ASSERT_EQ(rectangles.results().size(), 2u);
    EXPECT_FALSE(rectangles.results()[0].landmarks);
    EXPECT_EQ(rectangles.results()[1].boundingBox, faces[1].boundingBox);
    EXPECT_FALSE(fake->lastRequest().landmarks);

    // A failure passes the detector's error on and empties the results.
    fake->setFailure(qx::Error(vn::VNErrorDomain, vn::VNErrorOperationFailed, "busy"));
    qx::Error error;
    EXPECT_FALSE(handler.performRequests(rectangles, &error));
    EXPECT_EQ(error.localizedDescription, "busy");
    EXPECT_TRUE(rectangles.results().empty());
    EXPECT_EQ(vn::counters::faceDetections(), 3u);
    EXPECT_EQ(fake->calls(), 3u);
}

TEST(VNOpenCVFaceDetector, FindsThePortraitsOneFaceWithItsFeaturesAndNothingOnAFlatFrame) {
    const vntest::RGBA8 portrait = vntest::portrait();
    ASSERT_EQ(portrait.width, 512u);
    vn::ImageRequestHandler handler(image(portrait), vn::ImageOrientation::Up);

    vn::DetectFaceRectanglesRequest rectangles;
    qx::Error error;
    ASSERT_TRUE(handler.performRequests(rectangles, &error)) << error.localizedDescription;
    ASSERT_EQ(rectangles.results().size(), 1u);
    const vn::FaceObservation& face = rectangles.results()[0];
    EXPECT_GE(face.confidence, 0.5f);
    EXPECT_LE(face.confidence, 1.0f);
    // The face sits left of the centre, in the upper third (origin bottom left).
    const vn::Rect box = face.boundingBox;
    EXPECT_GT(box.midX(), 0.35);
    EXPECT_LT(box.midX(), 0.5);
    EXPECT_GT(box.midY(), 0.62);
    EXPECT_LT(box.midY(), 0.8);
    EXPECT_GT(box.width, 0.1);
    EXPECT_LT(box.width, 0.2);

    vn::DetectFaceLandmarksRequest request;
    request.constellation = vn::LandmarksConstellation::Points76;
    ASSERT_TRUE(handler.performRequests(request, &error)) << error.localizedDescription;
    ASSERT_EQ(request.results().size(), 1u);
    EXPECT_EQ(request.results()[0].boundingBox, box);
    ASSERT_TRUE(request.results()[0].landmarks);
    const vn::FaceLandmarks2D& marks = *request.results()[0].landmarks;
    ASSERT_TRUE(marks.faceContour && marks.leftEye && marks.rightEye && marks.outerLips && marks.leftEyebrow &&
                marks.rightEyebrow);
    EXPECT_EQ(marks.faceContour->pointCount(), 17u);
    auto mean = [](const vn::FaceLandmarkRegion2D& region) {
        vn::Point m;
        for (const vn::Point& p : region.normalizedPoints) {
            EXPECT_TRUE(p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1) << p.x << " " << p.y;
            m.x += p.x / double(region.pointCount());
            m.y += p.y / double(region.pointCount());
        }
        return m;
    };
    const vn::Point left = mean(*marks.leftEye), right = mean(*marks.rightEye), lips = mean(*marks.outerLips);
    const vn::Point leftBrow = mean(*marks.leftEyebrow);
    EXPECT_LT(left.x, 0.5);
    EXPECT_GT(right.x, 0.5);
    EXPECT_GT(left.y, 0.5);  // upper half, y up
    EXPECT_GT(right.y, 0.5);
    EXPECT_GT(leftBrow.y, left.y);
    EXPECT_LT(lips.y, 1.0 / 3.0);
    EXPECT_NEAR(lips.x, 0.5, 0.15);
    // The jaw runs from the left temple over the chin to the right one.
    const auto& jaw = marks.faceContour->normalizedPoints;
    EXPECT_LT(jaw.front().x, jaw.back().x);
    EXPECT_NEAR(jaw[8].y, 0.0, 1e-9);

    vn::DetectFaceLandmarksRequest none;
    ASSERT_TRUE(vn::ImageRequestHandler(image(vntest::flat(640, 360, 90)), vn::ImageOrientation::Up)
                    .performRequests(none, &error));
    EXPECT_TRUE(none.results().empty());
}

TEST(VNOpenCVFaceDetector, FindsFacesFromTheSmallestSideToLargeOnesWhereAFineScanFindsThem) {
    // The portrait scaled so that its face spans from just above the smallest
    // face side (48 pixels on a 960-pixel frame) to over half the frame's height,
    // on a flat frame. The oracle is OpenCV's own scan of the same cascade at a
    // 1.05 scale step: where it finds the face, the detector must find it once,
    // in about the same place.
    const vntest::RGBA8 portrait = vntest::portrait();
    ASSERT_EQ(portrait.width, 512u);
    const cv::Mat source(512, 512, CV_8UC4, const_cast<std::uint8_t*>(portrait.bytes.data()));
    cv::CascadeClassifier fine(vn::OpenCVFaceDetector::defaultDataDirectory() + "/lbpcascades/lbpcascade_frontalface_improved.xml");
    ASSERT_FALSE(fine.empty());
    for (const int side : {295, 300, 320, 340, 360, 400, 540, 1200, 2000}) {
        cv::Mat scaled;
        cv::resize(source, scaled, cv::Size(side, side), 0, 0, side < 512 ? cv::INTER_AREA : cv::INTER_LINEAR);
        vntest::RGBA8 frame = vntest::flat(960, 540, 60);
        cv::Mat target(540, 960, CV_8UC4, frame.bytes.data());
        // The face sits at about (0.43, 0.28) of the portrait: put it mid-frame.
        const cv::Rect placed(480 - int(0.43 * side), 270 - int(0.28 * side), side, side);
        const cv::Rect visible = placed & cv::Rect(0, 0, 960, 540);
        scaled(visible - placed.tl()).copyTo(target(visible));

        cv::Mat grey;
        cv::cvtColor(target, grey, cv::COLOR_RGBA2GRAY);
        std::vector<cv::Rect> expected;
        fine.detectMultiScale(grey, expected, 1.05, 3, 0, cv::Size(48, 48));
        ASSERT_EQ(expected.size(), 1u) << "side " << side;

        vn::DetectFaceRectanglesRequest request;
        qx::Error error;
        ASSERT_TRUE(vn::ImageRequestHandler(image(frame), vn::ImageOrientation::Up).performRequests(request, &error))
            << error.localizedDescription;
        ASSERT_EQ(request.results().size(), 1u) << "side " << side << ", expected face " << expected[0].width << " px";
        const vn::Rect box = request.results()[0].boundingBox;
        const cv::Rect found(int(std::lround(box.x * 960)), int(std::lround((1.0 - box.y - box.height) * 540)),
                             int(std::lround(box.width * 960)), int(std::lround(box.height * 540)));
        const double overlap = double((found & expected[0]).area()) / double((found | expected[0]).area());
        EXPECT_GT(overlap, 0.6) << "side " << side << ": found " << found << ", expected " << expected[0];
    }
}

TEST(VNOpenCVFaceDetector, AFaceCutByTheFramesEdgeKeepsItsBoxInsideTheFrame) {
    // The portrait enlarged to 560 pixels, its face's right side 4 pixels past the
    // right edge of a 261 x 300 frame: the hits that find the face end on that
    // edge, and their mean, rounded, ended a pixel beyond it, where the feature
    // scans could not cut their regions and the whole request failed.
    const vntest::RGBA8 portrait = vntest::portrait();
    ASSERT_EQ(portrait.width, 512u);
    const cv::Mat source(512, 512, CV_8UC4, const_cast<std::uint8_t*>(portrait.bytes.data()));
    cv::Mat scaled;
    cv::resize(source, scaled, cv::Size(560, 560), 0, 0, cv::INTER_AREA);
    vntest::RGBA8 frame = vntest::flat(261, 300, 60);
    cv::Mat target(300, 261, CV_8UC4, frame.bytes.data());
    const cv::Rect placed(-21, -6, 560, 560);
    const cv::Rect visible = placed & cv::Rect(0, 0, 261, 300);
    scaled(visible - placed.tl()).copyTo(target(visible));

    vn::DetectFaceLandmarksRequest request;
    qx::Error error;
    ASSERT_TRUE(vn::ImageRequestHandler(image(frame), vn::ImageOrientation::Up).performRequests(request, &error))
        << error.localizedDescription;
    ASSERT_EQ(request.results().size(), 1u);
    const vn::Rect box = request.results()[0].boundingBox;
    EXPECT_GT(box.x, 0.5);
    EXPECT_GE(box.y, 0.0);
    EXPECT_LE(box.x + box.width, 1.0);
    EXPECT_LE(box.y + box.height, 1.0);
    EXPECT_TRUE(request.results()[0].landmarks);
}

TEST(VNOpenCVFaceDetector, MissingCascadesFailTheRequest) {
    vn::testing::ScopedFaceDetector scope(std::make_shared<vn::OpenCVFaceDetector>("/nonexistent-opencv-data"));
    vn::DetectFaceRectanglesRequest request;
    qx::Error error;
    EXPECT_FALSE(vn::ImageRequestHandler(image(vntest::flat(64, 64, 90)), vn::ImageOrientation::Up)
                     .performRequests(request, &error));
    EXPECT_TRUE(error.is(vn::VNErrorDomain, vn::VNErrorIOError));
}

}  // namespace
