// SPDX-License-Identifier: Apache-2.0
// ns::BitmapImageRep: an 8-bit RGBA bitmap, premultiplied, top row first.
//
// Rows are `bytesPerRow` apart; bytes past a row's last pixel are kept as they are
// (callers compare whole rows, padding included). A new bitmap is all zero bytes
// (transparent black). `size` is the bitmap's size in points (pixels ÷ backing scale),
// which images use when they draw it; a context on the bitmap works in pixels.
//
// Reading the bytes (`bitmapData`, `colorAt`, PNG encoding) first brings in what open
// contexts on the bitmap have drawn; writing through `mutableBitmapData` is seen by
// those contexts' next drawing.
#pragma once

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"
#include "foundation/QXError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ns {

struct BitmapStorage;

class BitmapImageRep {
public:
    // Null when a dimension is not positive, bytesPerRow (0: pixelsWide × 4) is smaller
    // than a row of pixels or not a multiple of 4, or the size overflows.
    static std::shared_ptr<BitmapImageRep> create(int pixelsWide, int pixelsHigh, std::size_t bytesPerRow = 0);
    // Reads a PNG file (any bit depth and colour type, converted to 8-bit premultiplied
    // RGBA); null with an error naming the file when it cannot.
    static std::shared_ptr<BitmapImageRep> imageRepWithContentsOfFile(const std::string& path,
                                                                      qx::Error* error = nullptr);
    static std::shared_ptr<BitmapImageRep> imageRepWithPNGData(const std::vector<std::uint8_t>& data,
                                                               qx::Error* error = nullptr);

    ~BitmapImageRep();
    BitmapImageRep(const BitmapImageRep&) = delete;
    BitmapImageRep& operator=(const BitmapImageRep&) = delete;

    int pixelsWide() const;
    int pixelsHigh() const;
    std::size_t bytesPerRow() const;
    int bitsPerPixel() const { return 32; }
    int samplesPerPixel() const { return 4; }
    bool hasAlpha() const { return true; }
    Size size() const { return m_size; }
    void setSize(Size size) { m_size = size; }

    // pixelsHigh × bytesPerRow bytes.
    const std::uint8_t* bitmapData() const;
    std::uint8_t* mutableBitmapData();
    std::size_t dataLength() const { return static_cast<std::size_t>(pixelsHigh()) * bytesPerRow(); }

    // The pixel at column x, row y counted from the top, un-premultiplied, as a fixed
    // RGB colour; nil outside the bitmap.
    Color colorAt(int x, int y) const;
    // Straight components in [0, 1] written premultiplied and rounded; nothing outside.
    void setColorAt(int x, int y, const Color& color);

    // PNG bytes (8-bit RGBA, straight alpha, no interlace); empty on failure.
    std::vector<std::uint8_t> representationUsingPNG() const;
    // Writes the PNG through a temporary file renamed into place, so that a reader never
    // sees a partial file; false with an error when any step fails.
    bool writePNGToFile(const std::string& path, qx::Error* error = nullptr) const;

    BitmapStorage& storage() const { return *m_storage; }
    const std::shared_ptr<BitmapStorage>& sharedStorage() const { return m_storage; }

private:
    explicit BitmapImageRep(std::shared_ptr<BitmapStorage> storage);
    std::shared_ptr<BitmapStorage> m_storage;
    Size m_size;
};

}  // namespace ns
