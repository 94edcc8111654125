// SPDX-License-Identifier: Apache-2.0
// Images: bitmap and drawn images placed in a destination rectangle with a source
// rectangle, alpha fraction and the flipped rule; tinted template drawing; images
// from the bundle's Resources folder.
#include "appkit/NSImage.h"

#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext+Private.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace ns {

// ---- Creation -----------------------------------------------------------------------

std::shared_ptr<Image> Image::imageWithBitmap(std::shared_ptr<BitmapImageRep> bitmap) {
    // A null bitmap gives a null image, so a failed load in imageWithContentsOfFile reaches its
    // caller without a check there.
    if (!bitmap) return nullptr;
    std::shared_ptr<Image> image(new Image());
    // Read before the move below, which leaves `bitmap` empty.
    image->m_size = bitmap->size();
    image->m_bitmap = std::move(bitmap);
    return image;
}

std::shared_ptr<Image> Image::imageWithContentsOfFile(const std::string& path, qx::Error* error) {
    return imageWithBitmap(BitmapImageRep::imageRepWithContentsOfFile(path, error));
}

std::shared_ptr<Image> Image::imageWithSize(Size size, bool flipped, DrawingHandler handler) {
    // Calling an empty std::function throws, so an image without a handler is refused here.
    if (!handler) return nullptr;
    std::shared_ptr<Image> image(new Image());
    image->m_size = size;
    image->m_handler = std::move(handler);
    image->m_handlerFlipped = flipped;
    return image;
}

namespace {

// The mutex guards both the directory and the cache. std::less<> lets the map be searched with a
// string_view without building a string first.
struct NamedImages {
    std::mutex mutex;
    std::string directory;
    std::map<std::string, std::shared_ptr<Image>, std::less<>> cache;
};

NamedImages& namedImages() {
    static NamedImages named;
    return named;
}

// For an executable at /opt/app/bin/tool this gives /opt/app/bin/Resources. When the link cannot
// be read, the result is relative to the working directory.
std::string executableResourcesDirectory() {
    char buffer[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "Resources";
    std::string path(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/Resources";
}

}  // namespace

void Image::setResourcesDirectory(std::string directory) {
    NamedImages& named = namedImages();
    std::lock_guard lock(named.mutex);
    named.directory = std::move(directory);
    // Cached images came from the old folder, so the next lookup of each name has to read again.
    // Images already handed out live on through their shared pointers.
    named.cache.clear();
}

std::shared_ptr<Image> Image::imageNamed(std::string_view name) {
    // A name is a file name inside Resources, never a path out of it.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return nullptr;
    }
    NamedImages& named = namedImages();
    // Held through the file read as well, so two threads asking for the same new name load it once
    // and get the same object. A change such as setTemplate on that object is seen by every
    // holder.
    std::lock_guard lock(named.mutex);
    if (auto it = named.cache.find(name); it != named.cache.end()) return it->second;
    if (named.directory.empty()) named.directory = executableResourcesDirectory();
    std::string file(name);
    // "icon" reads icon.png but is cached under "icon"; asking for "icon.png" makes a second entry
    // with its own image.
    if (file.find('.') == std::string::npos) file += ".png";
    std::shared_ptr<Image> image = imageWithContentsOfFile(named.directory + "/" + file, nullptr);
    // Failures are not cached, so a file that appears later is found by the next call.
    if (image) named.cache.emplace(std::string(name), image);
    return image;
}

// ---- Drawing ------------------------------------------------------------------------

namespace {

// The pixels [x0, x0 + w) × [y0, y0 + h) (rows from the top) as a Cairo surface, so
// that scaling samples nothing from outside the source rectangle.
cairo_surface_t* surfaceFromBitmap(const BitmapImageRep& bitmap, int x0, int y0, int w, int h) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::uint8_t* src = bitmap.bitmapData();
    for (int y = 0; y < h; ++y) {
        // Skips y0 + y whole rows, then x0 pixels of four bytes each.
        const std::uint8_t* row = src + static_cast<std::size_t>(y0 + y) * bitmap.bytesPerRow() + 4 * static_cast<std::size_t>(x0);
        auto* out = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row + 4 * x;
            // Source bytes run red, green, blue, alpha; Cairo wants one native-endian word with
            // alpha on top. Bytes 11 22 33 FF (hex) become 0xFF112233. Nothing is multiplied by
            // alpha here, and Cairo reads the word as premultiplied colour.
            out[x] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    }
    // Cairo has to be told that the pixels were written behind its back, or it may use stale
    // contents.
    cairo_surface_mark_dirty(surface);
    return surface;
}

}  // namespace

// The common core of drawInRect and drawTintedInRect, which set the operation and any outer layer
// first. A bitmap is painted through a pattern matrix; otherwise the handler runs under a
// transform that maps image space onto `rect`.
void Image::drawContent(const Rect& rect, const Rect& fromRect, double fraction, bool respectFlipped) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    // The negated comparisons also reject NaN. Past this point the divisions by the image size and
    // by the size of `rect` have non-zero divisors.
    if (!ctx || rect.isEmpty() || !(m_size.width > 0) || !(m_size.height > 0)) return;
    const Rect from = fromRect.isEmpty() ? Rect{{0, 0}, m_size} : fromRect;
    // An infinite or NaN edge would make the casts to int below undefined and spoil the matrix.
    for (double v : {rect.minX(), rect.minY(), rect.maxX(), rect.maxY(), from.minX(), from.minY(), from.maxX(), from.maxY()})
        if (!std::isfinite(v)) return;
    // Upright in a flipped context when asked; otherwise the image follows user space.
    const bool upright = ctx->isFlipped() && respectFlipped;
    // In an unflipped context both flags are false, and the image is drawn y up like the context.
    const bool upsideDown = ctx->isFlipped() && !respectFlipped;

    if (m_bitmap) {
        // Pixels per point: a bitmap 64 pixels wide in an image 32 points wide gives 2.
        const double sx = m_bitmap->pixelsWide() / m_size.width;
        const double sy = m_bitmap->pixelsHigh() / m_size.height;
        const double px0 = from.minX() * sx, pw = from.width() * sx;
        // Image points count up from the bottom and pixel rows down from the top, so the source's
        // top edge is its maxY. With 40 rows for 20 points, a source from y 0 to 10 gives pyTop 40
        // - 20 = 20 and ph 20, the lower half.
        const double pyTop = m_bitmap->pixelsHigh() - from.maxY() * sy, ph = from.height() * sy;
        // User space to pixel space (rows from the top).
        cairo_matrix_t m;
        if (upright) {
            // y and rows grow together: rect.minY lands on pyTop and rect.maxY on pyTop + ph.
            cairo_matrix_init(&m, pw / rect.width(), 0, 0, ph / rect.height(), px0 - rect.minX() * pw / rect.width(),
                              pyTop - rect.minY() * ph / rect.height());
        } else {
            // Rows grow as y falls. With pyTop 0, ph 40 and a destination from y 10 to 30, the
            // factor is -2 and the offset 60, so y 30 reads row 0 and y 10 reads row 40.
            cairo_matrix_init(&m, pw / rect.width(), 0, 0, -ph / rect.height(), px0 - rect.minX() * pw / rect.width(),
                              pyTop + rect.maxY() * ph / rect.height());
        }
        // Crop to the whole pixels the source rectangle touches.
        const int cx0 = std::clamp(static_cast<int>(std::floor(px0 + 1e-9)), 0, m_bitmap->pixelsWide() - 1);
        // The small tolerance absorbs rounding: an edge computed as 19.9999999999 counts as 20 and
        // does not pull in row 19.
        const int cy0 = std::clamp(static_cast<int>(std::floor(pyTop + 1e-9)), 0, m_bitmap->pixelsHigh() - 1);
        // The lower bound cx0 + 1 keeps the crop at least one pixel wide, even for a source
        // rectangle outside the bitmap.
        const int cx1 = std::clamp(static_cast<int>(std::ceil(px0 + pw - 1e-9)), cx0 + 1, m_bitmap->pixelsWide());
        const int cy1 = std::clamp(static_cast<int>(std::ceil(pyTop + ph - 1e-9)), cy0 + 1, m_bitmap->pixelsHigh());
        cairo_surface_t* surface = surfaceFromBitmap(*m_bitmap, cx0, cy0, cx1 - cx0, cy1 - cy0);
        // The cropped surface starts at its own zero, so the matrix shifts by the same amount:
        // with cx0 at 8, what mapped to pixel 10 now maps to 2.
        m.x0 -= cx0;
        m.y0 -= cy0;
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
        // A Cairo pattern matrix goes from user space to pattern space, the direction `m` was
        // built in, so it is not inverted.
        cairo_pattern_set_matrix(pattern, &m);
        // Repeating the edge pixels keeps linear filtering from blending the border with
        // transparency.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(pattern, ctx->imageInterpolation() == ImageInterpolation::None ? CAIRO_FILTER_NEAREST
                                                                                                : CAIRO_FILTER_BILINEAR);
        ctx->backend().draw([&](cairo_t* cr) {
            cairo_new_path(cr);
            cairo_rectangle(cr, rect.minX(), rect.minY(), rect.width(), rect.height());
            // A padded pattern has no end and a paint fills the whole clip, so without this the
            // edge pixels would smear beyond `rect`.
            cairo_clip(cr);
            cairo_set_source(cr, pattern);
            cairo_paint_with_alpha(cr, fraction);
        });
        // The pattern holds its own reference to the surface; these two calls drop the ones
        // created here.
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(surface);
        return;
    }
    if (!m_handler) return;

    // Image space (y up) to user space, then the handler's own orientation.
    const double kx = rect.width() / from.width(), ky = rect.height() / from.height();
    // With source y 0 to 10 and destination y 100 to 120, ky is 2. The upright case has offset 120
    // and sends image y 10 to 100; the other has offset 100 and sends it to 120.
    AffineTransform t = upright ? AffineTransform{kx, 0, 0, -ky, rect.minX() - from.minX() * kx, rect.minY() + from.maxY() * ky}
                                : AffineTransform{kx, 0, 0, ky, rect.minX() - from.minX() * kx, rect.minY() - from.minY() * ky};
    // Applied before the mapping above: y becomes height - y, so y 0 of a y-down handler is the
    // top edge of the image.
    if (m_handlerFlipped) t.prepend({1, 0, 0, -1, 0, m_size.height});
    const bool wasFlipped = ctx->isFlipped();
    // A handler may paint overlapping shapes. Fading them as one layer keeps the overlaps from
    // showing through.
    const bool layered = fraction < 1;
    ctx->saveGraphicsState();
    ctx->clipToRect(rect);
    if (layered) ctx->beginTransparencyLayer();
    ctx->concat(t);
    // Tells the handler which way its y runs in the result. A y-up handler drawn upside down has y
    // growing downward, so the flag is true; a y-down handler drawn upside down gets false.
    ctx->setFlipped(m_handlerFlipped != upsideDown);
    // The handler is given the whole image even for a partial source; the clip to `rect` cuts off
    // the rest. Its return value is not used.
    m_handler({{0, 0}, m_size});
    ctx->setFlipped(wasFlipped);
    // Closed in reverse order of opening, so the layer is composited while the clip to `rect`
    // still holds.
    if (layered) ctx->endTransparencyLayer(fraction);
    ctx->restoreGraphicsState();
}

void Image::drawInRect(const Rect& rect, const Rect& fromRect, CompositingOperation op, double fraction,
                       bool respectFlipped) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || !(fraction > 0)) return;
    ctx->saveGraphicsState();
    ctx->setCompositingOperation(op);
    if (op != CompositingOperation::SourceOver && !m_bitmap) {
        // A drawn image is composited as one picture with the operation.
        ctx->beginTransparencyLayer();
        // Full alpha inside, because the layer applies `fraction` when it ends; using it twice
        // would turn 0.5 into 0.25.
        drawContent(rect, fromRect, 1, respectFlipped);
        ctx->endTransparencyLayer(fraction);
    } else {
        // A bitmap is a single paint, so the operation and the alpha can apply to it directly.
        drawContent(rect, fromRect, fraction, respectFlipped);
    }
    ctx->restoreGraphicsState();
}

void Image::drawAtPoint(Point point, const Rect& fromRect, CompositingOperation op, double fraction) const {
    const Rect from = fromRect.isEmpty() ? Rect{{0, 0}, m_size} : fromRect;
    // The destination takes the source's size, so nothing is scaled. Flipping is not respected: in
    // a flipped context the image comes out upside down.
    drawInRect({point, from.size}, from, op, fraction, false);
}

void Image::drawTintedInRect(const Rect& rect, const Color& tint, double fraction, bool respectFlipped) const {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || !(fraction > 0)) return;
    // SourceIn keeps the tint only where the destination already has alpha. In a layer of its own
    // that is the image alone; without the layer, whatever lay under `rect` would count too. Where
    // the image has alpha 0.5, an opaque tint ends at 0.5.
    ctx->beginTransparencyLayer();
    drawContent(rect, ZeroRect, 1, respectFlipped);
    ctx->setFillColor(tint);
    ctx->fillRect(rect, CompositingOperation::SourceIn);
    ctx->endTransparencyLayer(fraction);
}

std::shared_ptr<BitmapImageRep> Image::bitmapAtScale(double scale) const {
    // Part pixels round up, so 10.5 points at 1.5 (15.75) need 16. The tolerance stops rounding
    // noise from adding a column: 100 × 1.1 comes out just above 110 and stays 110.
    const int w = static_cast<int>(std::ceil(m_size.width * scale - 1e-9));
    const int h = static_cast<int>(std::ceil(m_size.height * scale - 1e-9));
    std::shared_ptr<BitmapImageRep> bitmap = BitmapImageRep::create(w, h);
    if (!bitmap) return nullptr;
    // Keeps the size in points apart from the pixel count, so an image made from the result has
    // this image's size.
    bitmap->setSize(m_size);
    // drawInRect draws into the current context, so the new one is installed for the call and the
    // old one, kept alive by this pointer, is put back afterwards.
    const std::shared_ptr<GraphicsContext> previous = GraphicsContext::currentContextShared();
    std::shared_ptr<GraphicsContext> ctx = GraphicsContext::graphicsContextWithBitmapImageRep(*bitmap);
    GraphicsContext::setCurrentContext(ctx);
    ctx->scale(scale, scale);
    drawInRect({{0, 0}, m_size});
    ctx->flushGraphics();
    GraphicsContext::setCurrentContext(previous);
    return bitmap;
}

}  // namespace ns
