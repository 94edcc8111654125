// SPDX-License-Identifier: Apache-2.0
// The OpenCV face detector (see README.md beside this file for the method).
#include "vision/VNOpenCVFaceDetector.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

#include <opencv2/core/ocl.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace vn {

namespace {

constexpr const char* kFaceCascade = "lbpcascades/lbpcascade_frontalface_improved.xml";
constexpr const char* kEyeCascade = "haarcascades/haarcascade_eye_tree_eyeglasses.xml";
constexpr const char* kMouthCascade = "haarcascades/haarcascade_smile.xml";

// Faces are scanned at window sizes 1.2 times apart (the pyramid's first level is
// the smallest face, so a face just above it is still met at a level within 10 %
// of its size); the small feature cascades keep the finer step.
constexpr double kScaleStep = 1.2;
constexpr double kFeatureScaleStep = 1.1;
// The overlap within which hits are one face (the cascade's own grouping).
constexpr double kGroupOverlap = 0.2;
constexpr int kFaceNeighbours = 3;
constexpr int kFeatureNeighbours = 3;
// Smallest face side: 24 pixels, or 5 % of the image's longer side.
constexpr int kFaceMinimumPixels = 24;
constexpr double kFaceMinimumFraction = 0.05;
// The cascade's level weight of a sure face is about 2.
constexpr double kFullConfidenceWeight = 2.0;
constexpr int kContourPoints = 17;

// A point in image pixels (x right, y down), as OpenCV measures.
struct Pixel {
    double x, y;
};

double centreX(const cv::Rect& r) { return r.x + r.width / 2.0; }
double centreY(const cv::Rect& r) { return r.y + r.height / 2.0; }

// Image pixels to the face box's normalised frame (origin bottom left, y up), held
// inside the box.
Point toFace(const cv::Rect& face, Pixel p) {
    const double x = (p.x - face.x) / face.width, y = 1.0 - (p.y - face.y) / face.height;
    return Point{std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

// `count` points on the ellipse of centre c and half axes (a, b), counter-clockwise
// as seen, from the point on the left.
FaceLandmarkRegion2D ellipseRegion(const cv::Rect& face, Pixel c, double a, double b, int count) {
    FaceLandmarkRegion2D region;
    for (int k = 0; k < count; ++k) {
        const double angle = std::numbers::pi + 2.0 * std::numbers::pi * k / count;
        region.normalizedPoints.push_back(toFace(face, Pixel{c.x + a * std::cos(angle), c.y - b * std::sin(angle)}));
    }
    return region;
}

// The eye's outline: a flat ellipse inside the cascade's box, which frames the eye
// with its lids and some skin around it.
FaceLandmarkRegion2D eyeRegion(const cv::Rect& face, const cv::Rect& eye) {
    return ellipseRegion(face, Pixel{centreX(eye), centreY(eye)}, 0.3 * eye.width, 0.12 * eye.height, 8);
}

// The eyebrow's trace: five points along a shallow arch above the eye's box centre,
// 0.8 of the eye box wide, its ends 0.45 of the box height above the centre.
FaceLandmarkRegion2D eyebrowRegion(const cv::Rect& face, const cv::Rect& eye) {
    FaceLandmarkRegion2D region;
    for (int k = 0; k < 5; ++k) {
        const double t = k / 4.0, s = 2.0 * t - 1.0;
        const double x = centreX(eye) + (t - 0.5) * 0.8 * eye.width;
        const double y = centreY(eye) - 0.45 * eye.height - 0.08 * eye.height * (1.0 - s * s);
        region.normalizedPoints.push_back(toFace(face, Pixel{x, y}));
    }
    return region;
}

// The outer lips: ten points on the ellipse inside the mouth's box.
FaceLandmarkRegion2D lipsRegion(const cv::Rect& face, const cv::Rect& mouth) {
    return ellipseRegion(face, Pixel{centreX(mouth), centreY(mouth)}, 0.45 * mouth.width, 0.3 * mouth.height, 10);
}

// The jaw template: 17 points on the half ellipse from the left temple over the
// chin to the right temple, fitted to the box and the eyes: centred between the
// eyes, its ends on the eye line, its lowest point on the box's bottom edge, its
// half width 0.8 of the eyes' distance (held to 0.3 .. 0.5 of the box width).
// Without both eyes: the box's centre line, the eye line at 0.3 of the box height
// from the top, half width 0.46 of the box.
FaceLandmarkRegion2D contourRegion(const cv::Rect& face, const std::optional<cv::Rect>& left,
                                   const std::optional<cv::Rect>& right) {
    double cx = centreX(face), eyeLine = face.y + 0.3 * face.height, halfWidth = 0.46 * face.width;
    if (left && right) {
        cx = (centreX(*left) + centreX(*right)) / 2.0;
        eyeLine = (centreY(*left) + centreY(*right)) / 2.0;
        halfWidth = std::clamp(0.8 * (centreX(*right) - centreX(*left)), 0.3 * face.width, 0.5 * face.width);
    } else if (left || right) {
        eyeLine = centreY(left ? *left : *right);
    }
    const double drop = face.y + face.height - eyeLine;
    FaceLandmarkRegion2D region;
    for (int k = 0; k < kContourPoints; ++k) {
        const double angle = std::numbers::pi * k / (kContourPoints - 1);
        region.normalizedPoints.push_back(
            toFace(face, Pixel{cx - halfWidth * std::cos(angle), eyeLine + drop * std::sin(angle)}));
    }
    return region;
}

int area(const cv::Rect& r) { return r.width * r.height; }

// The face cascade's window side, and the largest window each octave scans: just
// under twice the window, so that every level of an octave is scanned with the
// cascade's two-pixel stride (it steps one pixel from twice the window up).
constexpr int kFaceWindow = 45;
constexpr int kOctaveLargestWindow = 2 * kFaceWindow - 1;

// The face boxes of `grey` whose side is at least `minimum` pixels, and their
// level weights. The picture is first scaled so that the cascade's window is the
// smallest face (never enlarged: below the window no face can be found anyway),
// then halved octave by octave; each octave is scanned over window sizes of one to
// two windows and the raw hits of all octaves are grouped together, as one scan
// of the whole pyramid would group them.
void detectFaceBoxes(cv::CascadeClassifier& cascade, const cv::Mat& grey, int minimum, std::vector<cv::Rect>& faces,
                     std::vector<double>& weights) {
    std::vector<cv::Rect> hits;
    std::vector<int> levels;
    std::vector<double> hitWeights;
    const double first = std::min(1.0, double(kFaceWindow) / double(minimum));
    cv::Mat octave = grey;
    if (first < 1.0)
        cv::resize(grey, octave, cv::Size(std::max(1, int(std::lround(grey.cols * first))), std::max(1, int(std::lround(grey.rows * first)))),
                   0, 0, cv::INTER_LINEAR);
    while (octave.cols >= kFaceWindow && octave.rows >= kFaceWindow) {
        std::vector<cv::Rect> found;
        std::vector<int> foundLevels;
        std::vector<double> foundWeights;
        cascade.detectMultiScale(octave, found, foundLevels, foundWeights, kScaleStep, 0, 0, cv::Size(kFaceWindow, kFaceWindow),
                                 cv::Size(kOctaveLargestWindow, kOctaveLargestWindow), true);
        const double sx = double(grey.cols) / double(octave.cols), sy = double(grey.rows) / double(octave.rows);
        for (std::size_t i = 0; i < found.size(); ++i) {
            const cv::Rect& r = found[i];
            const int x = int(std::lround(r.x * sx)), y = int(std::lround(r.y * sy));
            hits.emplace_back(x, y, int(std::lround((r.x + r.width) * sx)) - x, int(std::lround((r.y + r.height) * sy)) - y);
            levels.push_back(i < foundLevels.size() ? foundLevels[i] : 0);
            hitWeights.push_back(i < foundWeights.size() ? foundWeights[i] : kFullConfidenceWeight);
        }
        cv::Mat half;
        cv::resize(octave, half, cv::Size(octave.cols / 2, octave.rows / 2), 0, 0, cv::INTER_AREA);
        octave = half;
    }
    cv::groupRectangles(hits, levels, hitWeights, kFaceNeighbours, kGroupOverlap);
    // A group's box is the mean of its hits with each of x, y, width and height
    // rounded apart, so hits that all end on the right or bottom edge can give a
    // box a pixel past it; the feature scans cut their regions from the image.
    const cv::Rect inside(0, 0, grey.cols, grey.rows);
    for (cv::Rect& face : hits) face &= inside;
    faces = std::move(hits);
    weights = std::move(hitWeights);
}

}  // namespace

struct OpenCVFaceDetector::Cascades {
    cv::CascadeClassifier face, eye, mouth;
};

OpenCVFaceDetector::OpenCVFaceDetector(std::string dataDirectory) : m_directory(std::move(dataDirectory)) {}

OpenCVFaceDetector::~OpenCVFaceDetector() = default;

std::string OpenCVFaceDetector::defaultDataDirectory() { return QX_OPENCV_DATA_DIR; }

std::optional<std::vector<FaceObservation>> OpenCVFaceDetector::detectFaces(const cg::Image& image,
                                                                            const FaceDetectionRequest& request,
                                                                            qx::Error* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Detection runs on the CPU only: an OpenCL device that happens to be
    // installed would give other boxes on other machines.
    cv::ocl::setUseOpenCL(false);
    if (!m_cascades) {
        auto cascades = std::make_unique<Cascades>();
        for (auto [classifier, name] : {std::pair{&cascades->face, kFaceCascade}, std::pair{&cascades->eye, kEyeCascade},
                                        std::pair{&cascades->mouth, kMouthCascade}}) {
            const std::string path = m_directory + "/" + name;
            std::error_code ignored;
            if (!std::filesystem::is_regular_file(path, ignored) || !classifier->load(path)) {
                qx::fail(error, VNErrorDomain, VNErrorIOError, "The face model " + path + " cannot be read.");
                return std::nullopt;
            }
        }
        m_cascades = std::move(cascades);
    }

    try {
        // The classifiers read a grey image; OpenCV only reads the bytes here.
        const cv::Mat rgba(int(image.height), int(image.width), CV_8UC4, const_cast<std::uint8_t*>(image.data.data()),
                           image.bytesPerRow);
        cv::Mat grey;
        cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);

        const double longSide = double(std::max(image.width, image.height));
        const int minimum = std::max(kFaceMinimumPixels, int(std::lround(kFaceMinimumFraction * longSide)));
        std::vector<cv::Rect> faces;
        std::vector<double> weights;
        detectFaceBoxes(m_cascades->face, grey, minimum, faces, weights);
        std::vector<FaceObservation> observations;
        for (std::size_t i = 0; i < faces.size(); ++i) {
            const cv::Rect& r = faces[i];
            FaceObservation face;
            face.boundingBox = Rect{double(r.x) / double(image.width), 1.0 - double(r.y + r.height) / double(image.height),
                                    double(r.width) / double(image.width), double(r.height) / double(image.height)};
            const double weight = i < weights.size() ? weights[i] : kFullConfidenceWeight;
            face.confidence = float(std::clamp(weight / kFullConfidenceWeight, 0.0, 1.0));
            if (request.landmarks) {
                // Eyes in the upper half of the box: the largest hit, then the largest
                // that does not overlap it; sides by their centres.
                const cv::Rect upper(r.x, r.y, r.width, r.height / 2);
                const int eyeMinimum = std::max(8, r.width / 8);
                std::vector<cv::Rect> eyes;
                m_cascades->eye.detectMultiScale(grey(upper), eyes, kFeatureScaleStep, kFeatureNeighbours, 0,
                                                 cv::Size(eyeMinimum, eyeMinimum));
                std::stable_sort(eyes.begin(), eyes.end(), [](const cv::Rect& a, const cv::Rect& b) { return area(a) > area(b); });
                std::optional<cv::Rect> left, right;
                std::vector<cv::Rect> chosen;
                for (cv::Rect eye : eyes) {
                    eye.x += upper.x;
                    eye.y += upper.y;
                    if (chosen.empty() || (chosen.size() == 1 && (chosen[0] & eye).area() == 0)) chosen.push_back(eye);
                }
                if (chosen.size() == 2) {
                    std::sort(chosen.begin(), chosen.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.x < b.x; });
                    left = chosen[0];
                    right = chosen[1];
                } else if (chosen.size() == 1) {
                    (centreX(chosen[0]) < centreX(r) ? left : right) = chosen[0];
                }
                // The mouth: the largest hit in the lower third.
                const int third = r.height / 3;
                const cv::Rect lower(r.x, r.y + r.height - third, r.width, third);
                std::vector<cv::Rect> mouths;
                if (third > 0)
                    m_cascades->mouth.detectMultiScale(grey(lower), mouths, kFeatureScaleStep, kFeatureNeighbours, 0,
                                                       cv::Size(std::max(1, r.width / 5), std::max(1, r.height / 10)));

                FaceLandmarks2D landmarks;
                landmarks.faceContour = contourRegion(r, left, right);
                if (left) {
                    landmarks.leftEye = eyeRegion(r, *left);
                    landmarks.leftEyebrow = eyebrowRegion(r, *left);
                }
                if (right) {
                    landmarks.rightEye = eyeRegion(r, *right);
                    landmarks.rightEyebrow = eyebrowRegion(r, *right);
                }
                if (!mouths.empty()) {
                    cv::Rect mouth = *std::max_element(mouths.begin(), mouths.end(),
                                                       [](const cv::Rect& a, const cv::Rect& b) { return area(a) < area(b); });
                    mouth.x += lower.x;
                    mouth.y += lower.y;
                    landmarks.outerLips = lipsRegion(r, mouth);
                }
                face.landmarks = std::move(landmarks);
            }
            observations.push_back(std::move(face));
        }
        return observations;
    } catch (const cv::Exception& e) {
        qx::fail(error, VNErrorDomain, VNErrorOperationFailed, std::string("Face detection failed: ") + e.what());
        return std::nullopt;
    }
}

std::shared_ptr<FaceDetector> detail::makePlatformFaceDetector() { return std::make_shared<OpenCVFaceDetector>(); }

}  // namespace vn
