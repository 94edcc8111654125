// SPDX-License-Identifier: Apache-2.0
// Frames of known motion for the tracking tests: the portrait fixture (a
// photograph) as grey, warped by a known similarity about a point, with seeded
// Gaussian noise, through OpenCV (bilinear, mirrored edges, so the picture plane
// has no border that could be tracked instead of the content).
#pragma once

#include <png.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracking/QXGrayFrame.h"

namespace qxtracktest {

// The portrait as 8-bit grey (BT.601 weights), 512 x 512; empty on failure.
inline cv::Mat portraitGrey() {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    const std::string path = std::string(QX_TEST_FIXTURES) + "/vision/astronaut.png";
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_GRAY;
    cv::Mat grey(int(image.height), int(image.width), CV_8UC1);
    if (!png_image_finish_read(&image, nullptr, grey.data, int(grey.step[0]), nullptr)) return {};
    return grey;
}

// The portrait, made once per test program.
inline const cv::Mat& portrait() {
    static const cv::Mat p = portraitGrey();
    return p;
}

// Where the picture sits in a frame: picture point `anchor` lands on frame point
// (x, y), turned by `angle` radians (+x towards +y) and scaled by `scale` about it.
struct Pose {
    double x = 0, y = 0, angle = 0, scale = 1;
};

// The 2 x 3 map from picture to frame coordinates.
inline cv::Mat poseMatrix(const Pose& pose, cv::Point2d anchor) {
    const double c = std::cos(pose.angle) * pose.scale, s = std::sin(pose.angle) * pose.scale;
    cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, pose.x - (c * anchor.x - s * anchor.y), s, c,
                 pose.y - (s * anchor.x + c * anchor.y));
    return m;
}

// The picture under `pose` in a width x height frame, with Gaussian noise of
// `noise` grey levels (seeded by `seed`).
inline cv::Mat warpedFrame(const cv::Mat& picture, const Pose& pose, int width, int height, double noise,
                           std::uint64_t seed) {
    const cv::Point2d anchor(picture.cols / 2.0, picture.rows / 2.0);
    cv::Mat frame;
    cv::warpAffine(picture, frame, poseMatrix(pose, anchor), cv::Size(width, height), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);
    if (noise > 0) {
        cv::Mat n(height, width, CV_32F);
        cv::RNG rng(seed);
        rng.fill(n, cv::RNG::NORMAL, 0.0, noise);
        cv::Mat f;
        frame.convertTo(f, CV_32F);
        f += n;
        f.convertTo(frame, CV_8U);  // rounds and saturates
    }
    return frame;
}

inline qx::GrayFrame byteFrame(const cv::Mat& grey) {
    qx::GrayFrame f;
    f.width = grey.cols;
    f.height = grey.rows;
    f.bytes.resize(std::size_t(grey.cols) * std::size_t(grey.rows));
    for (int y = 0; y < grey.rows; ++y)
        std::copy(grey.ptr<std::uint8_t>(y), grey.ptr<std::uint8_t>(y) + grey.cols, f.bytes.begin() + std::ptrdiff_t(y) * grey.cols);
    return f;
}

inline qx::GrayFrame flatFrame(int width, int height, std::uint8_t grey) {
    qx::GrayFrame f;
    f.width = width;
    f.height = height;
    f.bytes.assign(std::size_t(width) * std::size_t(height), grey);
    return f;
}

}  // namespace qxtracktest
