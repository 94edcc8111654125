// SPDX-License-Identifier: Apache-2.0
// Pictures for the face tests: the portrait fixture read through libpng, the same
// portrait twice side by side, and flat frames, as upright 8-bit RGBA.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vntest {

struct RGBA8 {
    std::size_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;  // rows top first, width x 4 bytes each
};

// The PNG at `path` as RGBA (alpha 255 for an opaque file); empty on failure.
inline RGBA8 readPNG(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGBA;
    RGBA8 result{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, result.bytes.data(), 0, nullptr)) return {};
    return result;
}

inline RGBA8 portrait() { return readPNG(std::string(QX_TEST_FIXTURES) + "/vision/astronaut.png"); }

// The picture twice, side by side.
inline RGBA8 sideBySide(const RGBA8& picture) {
    RGBA8 result{picture.width * 2, picture.height, {}};
    result.bytes.reserve(picture.bytes.size() * 2);
    const std::size_t row = picture.width * 4;
    for (std::size_t y = 0; y < picture.height; ++y)
        for (int copy = 0; copy < 2; ++copy)
            result.bytes.insert(result.bytes.end(), picture.bytes.begin() + std::ptrdiff_t(y * row),
                                picture.bytes.begin() + std::ptrdiff_t((y + 1) * row));
    return result;
}

inline RGBA8 flat(std::size_t width, std::size_t height, std::uint8_t grey) {
    RGBA8 result{width, height, std::vector<std::uint8_t>(width * height * 4, grey)};
    for (std::size_t i = 3; i < result.bytes.size(); i += 4) result.bytes[i] = 255;
    return result;
}

}  // namespace vntest
