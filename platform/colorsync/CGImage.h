// SPDX-License-Identifier: Apache-2.0
// cg::Image: the stand-in for a Core Graphics bitmap image as Core Image's
// createCGImage makes it and Vision reads it: 8-bit RGBA (alpha last, not
// premultiplied by this layer), rows top first, each `bytesPerRow` bytes long,
// in the sRGB colour space. `data` holds the bytes of the image's data provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cg {

struct Image {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytesPerRow = 0;
    std::vector<std::uint8_t> data;

    // The same size and the same bytes: what two renders of one picture share.
    bool operator==(const Image& other) const = default;
};
using ImageRef = std::shared_ptr<const Image>;

}  // namespace cg
