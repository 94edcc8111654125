// SPDX-License-Identifier: Apache-2.0
// Bitmaps: allocation with kept row padding, pixel access with premultiplication, and
// PNG reading and writing through libpng's simplified interface.
#include "appkit/NSBitmapImageRep.h"

#include "appkit/NSGraphicsContext+Private.h"
#include "foundation/NSFileManager.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ns {

namespace {

constexpr const char* kImageErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kImageReadCorruptError = 259;  // file is not in a readable format

// Without the clamp, 1.2 would become 306 and wrap to 50 in a byte. Halves round up: 0.5 gives
// 127.5, stored as 128.
std::uint8_t toByte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

}  // namespace

BitmapImageRep::BitmapImageRep(std::shared_ptr<BitmapStorage> storage) : m_storage(std::move(storage)) {
    // One point per pixel until setSize says otherwise. The member is read here because the
    // parameter has been moved from; the storage must not be null.
    m_size = {static_cast<double>(m_storage->width), static_cast<double>(m_storage->height)};
}

BitmapImageRep::~BitmapImageRep() = default;

std::shared_ptr<BitmapImageRep> BitmapImageRep::create(int pixelsWide, int pixelsHigh, std::size_t bytesPerRow) {
    // Must come before the casts below, where a negative dimension would turn into a huge unsigned
    // value.
    if (pixelsWide <= 0 || pixelsHigh <= 0) return nullptr;
    const std::size_t rowPixels = static_cast<std::size_t>(pixelsWide) * 4;
    if (bytesPerRow == 0) bytesPerRow = rowPixels;
    // For a width of 10 a row needs 40 bytes: 64 is accepted and leaves 24 bytes of padding, while
    // 42 is refused.
    if (bytesPerRow < rowPixels || bytesPerRow % 4 != 0) return nullptr;
    // Cairo addresses rows with an int stride and the whole surface must stay addressable.
    if (rowPixels > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        bytesPerRow > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(pixelsHigh) ||
        bytesPerRow * static_cast<std::size_t>(pixelsHigh) > (std::size_t{1} << 31)) {
        return nullptr;
    }
    auto storage = std::make_shared<BitmapStorage>();
    storage->width = pixelsWide;
    storage->height = pixelsHigh;
    storage->bytesPerRow = bytesPerRow;
    // The checks above ensure that this product neither wraps nor exceeds 2 GiB.
    storage->bytes.assign(bytesPerRow * static_cast<std::size_t>(pixelsHigh), 0);
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<BitmapImageRep>(new BitmapImageRep(std::move(storage)));
}

int BitmapImageRep::pixelsWide() const { return m_storage->width; }
int BitmapImageRep::pixelsHigh() const { return m_storage->height; }
std::size_t BitmapImageRep::bytesPerRow() const { return m_storage->bytesPerRow; }

const std::uint8_t* BitmapImageRep::bitmapData() const {
    // Runs on each call, so code that keeps the pointer across later drawing should call again
    // before reading.
    m_storage->bringInDrawing();
    return m_storage->bytes.data();
}

std::uint8_t* BitmapImageRep::mutableBitmapData() {
    // The storage is told before the pointer is handed out, since it cannot see the writes
    // themselves. Ask for the pointer again for writes that follow further drawing.
    m_storage->willChangeBytes();
    return m_storage->bytes.data();
}

Color BitmapImageRep::colorAt(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixelsWide() || y >= pixelsHigh()) return {};
    const std::uint8_t* p = bitmapData() + static_cast<std::size_t>(y) * bytesPerRow() + 4 * static_cast<std::size_t>(x);
    // Returns early because dividing by a zero alpha would give NaN components.
    if (p[3] == 0) return Color::colorWithSRGBRed(0, 0, 0, 0);
    const double a = p[3];
    // Stored bytes 64, 0, 0, 128 read as red 0.5 with alpha about 0.502. The lower the alpha, the
    // fewer distinct levels a component can have.
    return Color::colorWithSRGBRed(p[0] / a, p[1] / a, p[2] / a, a / 255);
}

void BitmapImageRep::setColorAt(int x, int y, const Color& color) {
    // Tested before mutableBitmapData, so a write outside the bitmap does not announce a change to
    // the storage.
    if (x < 0 || y < 0 || x >= pixelsWide() || y >= pixelsHigh()) return;
    const RGBA c = color.rgba();
    const double a = std::clamp(c.alpha, 0.0, 1.0);
    std::uint8_t* p = mutableBitmapData() + static_cast<std::size_t>(y) * bytesPerRow() + 4 * static_cast<std::size_t>(x);
    // Clamping before multiplying keeps each colour byte at or below the alpha byte, as
    // premultiplied data requires. Red 1 with alpha 0.5 is stored as 128, 0, 0, 128.
    p[0] = toByte(std::clamp(c.red, 0.0, 1.0) * a);
    p[1] = toByte(std::clamp(c.green, 0.0, 1.0) * a);
    p[2] = toByte(std::clamp(c.blue, 0.0, 1.0) * a);
    p[3] = toByte(a);
}

// ---- PNG --------------------------------------------------------------------------

std::shared_ptr<BitmapImageRep> BitmapImageRep::imageRepWithPNGData(const std::vector<std::uint8_t>& data,
                                                                    qx::Error* error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // The reason arrives as a std::string, copied from image.message before png_image_free runs.
    auto refuse = [&](const std::string& why) -> std::shared_ptr<BitmapImageRep> {
        png_image_free(&image);
        qx::fail(error, kImageErrorDomain, kImageReadCorruptError, "无法读取 PNG 图像：" + why);
        return nullptr;
    };
    if (data.empty() || !png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        return refuse(image.message[0] ? image.message : "not a PNG");
    }
    // Decoding allocates width × height × 4 bytes: keep within what a bitmap accepts.
    if (image.width == 0 || image.height == 0 || image.width > 32768 || image.height > 32768) {
        return refuse("size out of range");
    }
    // Has to follow the begin call, which fills in the file's own format. Setting it here makes
    // libpng convert grey, palette and 16-bit images to four bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    std::shared_ptr<BitmapImageRep> rep = create(static_cast<int>(image.width), static_cast<int>(image.height));
    // This limit is tighter than the one above: 32768 × 32768 passes there but needs 4 GiB, which
    // create refuses.
    if (!rep) return refuse("size out of range");
    std::uint8_t* out = rep->mutableBitmapData();
    if (!png_image_finish_read(&image, nullptr, out, static_cast<png_int_32>(rep->bytesPerRow()), nullptr)) {
        return refuse(image.message);
    }
    // libpng gives straight alpha; bitmaps hold premultiplied values.
    for (std::size_t i = 0; i < rep->dataLength(); i += 4) {
        const unsigned a = out[i + 3];
        if (a == 255) continue;
        // Adding 127 rounds to nearest: 200 at alpha 128 gives 25727 / 255, stored as 100. Alpha 0
        // clears the colour, and alpha 255 would change nothing, hence the skip.
        for (int c = 0; c < 3; ++c) out[i + c] = static_cast<std::uint8_t>((out[i + c] * a + 127) / 255);
    }
    return rep;
}

std::shared_ptr<BitmapImageRep> BitmapImageRep::imageRepWithContentsOfFile(const std::string& path,
                                                                           qx::Error* error) {
    ReadOptions options;
    // Caps the file at 256 MiB.
    options.maxSize = std::size_t{256} << 20;
    std::optional<Bytes> bytes = readFile(path, error, options);
    if (!bytes) return nullptr;
    // The decoder does not know the file's name, so its error is caught here and passed on with
    // the path attached.
    qx::Error inner;
    std::shared_ptr<BitmapImageRep> rep = imageRepWithPNGData(*bytes, &inner);
    if (!rep) qx::fail(error, inner.withFilePath(path));
    return rep;
}

std::vector<std::uint8_t> BitmapImageRep::representationUsingPNG() const {
    const std::uint8_t* src = bitmapData();
    const int w = pixelsWide(), h = pixelsHigh();
    // Holds the rows without padding, which is why the write calls below can pass a row stride of
    // 0.
    std::vector<std::uint8_t> straight(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = src + static_cast<std::size_t>(y) * bytesPerRow();
        std::uint8_t* dst = straight.data() + static_cast<std::size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            const unsigned a = row[4 * x + 3];
            for (int c = 0; c < 3; ++c) {
                const unsigned v = row[4 * x + c];
                // Adding a / 2 rounds to nearest, and the minimum caps a component larger than its
                // alpha. A stored 100 at alpha 128 comes back as 199, so a straight 200 can shift
                // by one in a round trip.
                dst[4 * x + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
            }
            dst[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call just measures; the second fills the buffer and updates size to the bytes
    // written, to which the vector is then cut.
    if (!png_image_write_get_memory_size(image, size, 0, straight.data(), 0, nullptr)) return {};
    std::vector<std::uint8_t> png(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, straight.data(), 0, nullptr)) return {};
    png.resize(size);
    return png;
}

bool BitmapImageRep::writePNGToFile(const std::string& path, qx::Error* error) const {
    const std::vector<std::uint8_t> png = representationUsingPNG();
    // A valid PNG is never zero bytes long, so an empty result can stand for failure, and no file
    // is written.
    if (png.empty()) {
        return qx::fail(error, qx::Error(kImageErrorDomain, kFileWriteUnknownError, "无法编码 PNG 图像").withFilePath(path));
    }
    return writeFileAtomically(path, png.data(), png.size(), error);
}

}  // namespace ns
