// SPDX-License-Identifier: Apache-2.0
// Face observations in Vision's terms: what a face-rectangles or face-landmarks
// request reports for each face it finds.
//
// Coordinates. A bounding box is normalised to the image (0..1 across its width
// and height) with its origin at the bottom left, y running up, as Vision reports
// it for an image of orientation up. Landmark points are normalised to the face's
// bounding box, origin at the box's bottom left, y up.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace vn {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// CGRect: origin (x, y) and size.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool operator==(const Rect&) const = default;
};

// The points of one facial feature, in order along its outline or trace.
struct FaceLandmarkRegion2D {
    std::vector<Point> normalizedPoints;
    std::size_t pointCount() const { return normalizedPoints.size(); }
    bool operator==(const FaceLandmarkRegion2D&) const = default;
};

// The regions the system reads; a region the detector could not place is absent.
// Left and right are as the picture is seen: the left eye is the one nearer the
// image's left edge.
struct FaceLandmarks2D {
    std::optional<FaceLandmarkRegion2D> faceContour;  // cheek over chin to cheek
    std::optional<FaceLandmarkRegion2D> leftEye;
    std::optional<FaceLandmarkRegion2D> rightEye;
    std::optional<FaceLandmarkRegion2D> leftEyebrow;
    std::optional<FaceLandmarkRegion2D> rightEyebrow;
    std::optional<FaceLandmarkRegion2D> outerLips;
    bool operator==(const FaceLandmarks2D&) const = default;
};

struct FaceObservation {
    Rect boundingBox;
    float confidence = 1.0f;  // 0..1
    // Present in the results of a landmarks request only.
    std::optional<FaceLandmarks2D> landmarks;
    bool operator==(const FaceObservation&) const = default;
};

}  // namespace vn
