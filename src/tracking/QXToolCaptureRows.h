// SPDX-License-Identifier: Apache-2.0
// The row order of grey frames, in one place for the capture kernels, the capture
// and their tests.
//
// A grey frame (and the capture's colour preview) holds the picture's rows from the
// top down: grey row 0 is the picture's top row, and a grey pixel (x, y) is at
// normalised mask position ((x + 0.5) / width, (y + 0.5) / height), y growing
// downwards as the mask coordinates count it. A texture whose rows run from the
// bottom of the picture (a tile with image origin bottom-left: flip 1) is therefore
// read from its last row upwards; a texture whose rows run from the top (flip 0) in
// its own order. Reading a bottom-up texture in its own order would hand the tracker
// the mirrored picture, and it would follow the mirrored region without complaint.
#pragma once

#include <cstdint>

namespace qx {

// The texture row that grey row `greyRow` of a frame `height` rows high comes from.
constexpr std::uint32_t QXToolCaptureSourceRow(std::uint32_t greyRow, std::uint32_t height, std::uint32_t flip) {
    return flip != 0 ? height - 1 - greyRow : greyRow;
}

// The capture kernels' parameters (bytes 1): {width, height, flip, 0}.
struct QXToolCaptureParameters {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t flip;
    std::uint32_t reserved;
};
static_assert(sizeof(QXToolCaptureParameters) == 16);

// Grey from 8-bit gamma-encoded RGB: BT.709's luma weights in 1/256ths (54, 183,
// 19; they sum to 256, so a neutral pixel keeps its level exactly), rounded.
constexpr std::uint8_t QXToolCaptureGrey(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return std::uint8_t((54u * r + 183u * g + 19u * b + 128u) >> 8);
}

}  // namespace qx
