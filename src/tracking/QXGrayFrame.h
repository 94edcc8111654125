// SPDX-License-Identifier: Apache-2.0
// qx::GrayFrame: the small grey image that region tracking works on, made by the
// tool host's capture of a host source frame and read by the optical-flow tracker
// and its flow backend.
//
// Row order: row 0 is the TOP row of the picture, the rows follow downwards, so
// that row r, column c lies at mask-frame pixel (c, r) with y growing downwards as
// the mask coordinates count it. A frame stores either floats (0..1) or bytes
// (0..255), never both; `pixels` wins when it is non-empty.
#pragma once

#include <cstdint>
#include <vector>

namespace qx {

struct GrayFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<float> pixels;        // grey 0..1, row after row, first row first; empty for a byte frame
    std::vector<std::uint8_t> bytes;  // grey 0..255, same order; empty for a float frame

    // The smallest side a tracker can work on.
    static constexpr std::int32_t kMinimumSide = 16;

    GrayFrame() = default;
    GrayFrame(const GrayFrame&) = default;
    GrayFrame& operator=(const GrayFrame&) = default;
    // A move leaves the source empty (0 x 0, no data), not merely unspecified.
    GrayFrame(GrayFrame&& other) noexcept;
    GrayFrame& operator=(GrayFrame&& other) noexcept;

    // 0 x 0 without data: what a failed capture returns.
    bool empty() const { return width == 0 && height == 0 && pixels.empty() && bytes.empty(); }
    // Both sides at least 16 and either exactly width x height floats, or no
    // floats and exactly width x height bytes.
    bool valid() const;
    // Exchanges row r with row height - 1 - r in whichever store is in use.
    void flipVertically();
    // A float frame of the same size: the bytes divided by 255, no bytes. A float
    // frame is returned as it is.
    GrayFrame expanded() const;
};

}  // namespace qx
