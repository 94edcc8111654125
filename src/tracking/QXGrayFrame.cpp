// SPDX-License-Identifier: Apache-2.0
#include "tracking/QXGrayFrame.h"

#include <algorithm>
#include <utility>

namespace qx {

// Resets the sides as well as the vectors: a defaulted move would only copy the two integers,
// leaving a moved-from 640 x 480 frame that still claims its size and for which empty() is false.
GrayFrame::GrayFrame(GrayFrame&& other) noexcept
    : width(std::exchange(other.width, 0)),
      height(std::exchange(other.height, 0)),
      pixels(std::exchange(other.pixels, {})),
      bytes(std::exchange(other.bytes, {})) {}

GrayFrame& GrayFrame::operator=(GrayFrame&& other) noexcept {
    if (this != &other) {
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        pixels = std::exchange(other.pixels, {});
        bytes = std::exchange(other.bytes, {});
    }
    return *this;
}

bool GrayFrame::valid() const {
    // This test comes before the casts because a negative side turned into std::size_t would
    // become a huge count.
    if (width < kMinimumSide || height < kMinimumSide) return false;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (!pixels.empty()) return pixels.size() == count;
    return bytes.size() == count;
}

namespace {
template <class T> void flipRows(std::vector<T>& store, std::size_t width, std::size_t height) {
    if (width == 0 || store.size() < width * height) return;
    // Stopping at height / 2 swaps each pair once; going on would undo the flip. With 5 rows, 0
    // trades with 4 and 1 with 3, while row 2 stays.
    for (std::size_t r = 0; r < height / 2; ++r) {
        auto top = store.begin() + static_cast<std::ptrdiff_t>(r * width);
        auto bottom = store.begin() + static_cast<std::ptrdiff_t>((height - 1 - r) * width);
        std::swap_ranges(top, top + static_cast<std::ptrdiff_t>(width), bottom);
    }
}
}  // namespace

void GrayFrame::flipVertically() {
    if (height < 2 || width <= 0) return;
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (!pixels.empty()) flipRows(pixels, w, h);
    else flipRows(bytes, w, h);
}

GrayFrame GrayFrame::expanded() const {
    GrayFrame out;
    out.width = width;
    out.height = height;
    if (!pixels.empty()) {
        out.pixels = pixels;
        return out;
    }
    // Sized by the bytes held, not by width x height, so a byte frame with the wrong count stays
    // invalid after expansion.
    out.pixels.resize(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.pixels.begin(),
                   [](std::uint8_t b) { return static_cast<float>(b) / 255.0f; });
    return out;
}

}  // namespace qx
