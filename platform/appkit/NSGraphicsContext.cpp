// SPDX-License-Identifier: Apache-2.0
// Graphics contexts on bitmaps: the thread's current context and saved states, the
// transform and clip, shadows cast by an integer box blur of our own (Cairo has no
// shadows), transparency layers, and the exchange of pixels between the Cairo surface
// (BGRA words) and the bitmap's RGBA bytes.
#include "appkit/NSGraphicsContext+Private.h"

#include "appkit/NSBitmapImageRep.h"
#include "foundation/NSLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace ns {

// ---- Pixel exchange ---------------------------------------------------------------

void BitmapStorage::bringInDrawing() {
    // A backend that has drawn nothing since its last copy returns at once, so repeated calls cost
    // little.
    for (GraphicsContext::Backend* backend : attached) backend->writeBack();
}

void BitmapStorage::willChangeBytes() {
    // Drawing must reach the bytes before the counter moves. The next prepare reloads the whole
    // surface from the bytes, so anything still only on the surface would be lost.
    bringInDrawing();
    ++generation;
}

GraphicsContext::Backend::Backend(std::shared_ptr<BitmapStorage> s) : storage(std::move(s)) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, storage->width, storage->height);
    cr = cairo_create(surface);
    // Base space: pixels, origin at the bottom-left corner, y up.
    cairo_matrix_t flip;
    // Maps y to height - y: with a height of 100, base (10, 0) lands at device (10, 100) and base
    // (10, 100) at the top, device (10, 0).
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, storage->height);
    cairo_set_matrix(cr, &flip);
    // Attaching lets bringInDrawing find this backend. The raw pointer stays valid because the
    // destructor removes it again.
    storage->attached.push_back(this);
    loadedGeneration = storage->generation + 1;  // forces the first load
    prepare();
}

GraphicsContext::Backend::~Backend() {
    // Must come first: the pixels live in the surface, and what has not been copied out is gone
    // once that is destroyed.
    writeBack();
    auto& list = storage->attached;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void GraphicsContext::Backend::prepare() {
    // Equal generations mean the bytes have not been handed out for writing since the last load,
    // so the surface may hold newer drawing and must not be overwritten.
    if (loadedGeneration == storage->generation) return;
    // Cairo may hold back drawing of its own, so it is flushed before the pixels are accessed
    // directly and told of the change by cairo_surface_mark_dirty afterwards.
    cairo_surface_flush(surface);
    unsigned char* dst = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < storage->height; ++y) {
        const std::uint8_t* src = storage->bytes.data() + static_cast<std::size_t>(y) * storage->bytesPerRow;
        auto* row = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < storage->width; ++x) {
            const std::uint8_t* p = src + 4 * x;
            // Cairo's ARGB32 is a native-endian word with alpha in the top byte, so bytes 10 20 30
            // FF (hex) become 0xFF102030. Both sides are premultiplied, so channels only change
            // place.
            row[x] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    }
    cairo_surface_mark_dirty(surface);
    loadedGeneration = storage->generation;
}

void GraphicsContext::Backend::writeBack() {
    // Loading does not set dirty, so a context that only looked at the bitmap copies nothing back
    // over it.
    if (!dirty) return;
    cairo_surface_flush(surface);
    const unsigned char* src = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < storage->height; ++y) {
        // Rows are addressed separately on each side, since bytesPerRow and Cairo's stride need
        // not agree; padding behind the last pixel of a row is left alone.
        std::uint8_t* dst = storage->bytes.data() + static_cast<std::size_t>(y) * storage->bytesPerRow;
        const auto* row = reinterpret_cast<const std::uint32_t*>(src + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < storage->width; ++x) {
            const std::uint32_t v = row[x];
            dst[4 * x + 0] = static_cast<std::uint8_t>(v >> 16);
            dst[4 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            dst[4 * x + 2] = static_cast<std::uint8_t>(v);
            dst[4 * x + 3] = static_cast<std::uint8_t>(v >> 24);
        }
    }
    dirty = false;
}

// ---- Cairo helpers ------------------------------------------------------------------

cairo_operator_t CairoOperator(CompositingOperation op) {
    switch (op) {
    case CompositingOperation::Clear: return CAIRO_OPERATOR_CLEAR;
    case CompositingOperation::Copy: return CAIRO_OPERATOR_SOURCE;
    case CompositingOperation::SourceOver: return CAIRO_OPERATOR_OVER;
    // In, Out, DestinationIn and DestinationAtop are unbounded in Cairo: they also change pixels
    // outside the shape, as far as the clip reaches.
    case CompositingOperation::SourceIn: return CAIRO_OPERATOR_IN;
    case CompositingOperation::SourceOut: return CAIRO_OPERATOR_OUT;
    case CompositingOperation::SourceAtop: return CAIRO_OPERATOR_ATOP;
    case CompositingOperation::DestinationOver: return CAIRO_OPERATOR_DEST_OVER;
    case CompositingOperation::DestinationIn: return CAIRO_OPERATOR_DEST_IN;
    case CompositingOperation::DestinationOut: return CAIRO_OPERATOR_DEST_OUT;
    case CompositingOperation::DestinationAtop: return CAIRO_OPERATOR_DEST_ATOP;
    case CompositingOperation::XOR: return CAIRO_OPERATOR_XOR;
    case CompositingOperation::PlusLighter: return CAIRO_OPERATOR_ADD;
    case CompositingOperation::Multiply: return CAIRO_OPERATOR_MULTIPLY;
    case CompositingOperation::Screen: return CAIRO_OPERATOR_SCREEN;
    case CompositingOperation::Overlay: return CAIRO_OPERATOR_OVERLAY;
    case CompositingOperation::Darken: return CAIRO_OPERATOR_DARKEN;
    case CompositingOperation::Lighten: return CAIRO_OPERATOR_LIGHTEN;
    case CompositingOperation::ColorDodge: return CAIRO_OPERATOR_COLOR_DODGE;
    case CompositingOperation::ColorBurn: return CAIRO_OPERATOR_COLOR_BURN;
    case CompositingOperation::SoftLight: return CAIRO_OPERATOR_SOFT_LIGHT;
    case CompositingOperation::HardLight: return CAIRO_OPERATOR_HARD_LIGHT;
    case CompositingOperation::Difference: return CAIRO_OPERATOR_DIFFERENCE;
    case CompositingOperation::Exclusion: return CAIRO_OPERATOR_EXCLUSION;
    case CompositingOperation::Hue: return CAIRO_OPERATOR_HSL_HUE;
    case CompositingOperation::Saturation: return CAIRO_OPERATOR_HSL_SATURATION;
    case CompositingOperation::Color: return CAIRO_OPERATOR_HSL_COLOR;
    case CompositingOperation::Luminosity: return CAIRO_OPERATOR_HSL_LUMINOSITY;
    }
    // Reached only by a value outside the enumerators listed above, which then draws as
    // source-over.
    return CAIRO_OPERATOR_OVER;
}

void CairoSetSourceColor(cairo_t* cr, const Color& color) {
    const RGBA c = color.rgba();
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

cairo_matrix_t CairoMatrixFromBase(const AffineTransform& t, int pixelsHigh) {
    // device x = base x, device y = pixelsHigh − base y
    cairo_matrix_t m;
    // The y outputs are negated and measured from the top: with an identity transform and
    // pixelsHigh 100, (10, 20) becomes device (10, 80). GraphicsContext::currentTransform undoes
    // exactly this, so the two must change together.
    cairo_matrix_init(&m, t.m11, -t.m12, t.m21, -t.m22, t.tX, pixelsHigh - t.tY);
    return m;
}

// ---- Shadows ------------------------------------------------------------------------

namespace {

// Widths of three box filters whose sequence has about the variance of a Gaussian of
// standard deviation sigma (odd widths; the first `m` narrower by two).
void boxWidthsForSigma(double sigma, int widths[3]) {
    constexpr int n = 3;
    const double ideal = std::sqrt(12 * sigma * sigma / n + 1);
    int wl = static_cast<int>(std::floor(ideal));
    // An odd width has a middle sample, so each pass stays centred and does not shift the image.
    if (wl % 2 == 0) --wl;
    const int wu = wl + 2;
    const double mIdeal = (12 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4);
    // For sigma 5, ideal is about 10.05, so wl is 9 and wu is 11; mIdeal is 1.5, which rounds to
    // 2, and the widths become 9, 9 and 11.
    const int m = static_cast<int>(std::lround(mIdeal));
    for (int i = 0; i < n; ++i) widths[i] = i < m ? wl : wu;
}

// One box pass along a line of `count` samples `step` bytes apart, through `scratch`.
void boxLine(std::uint8_t* line, int count, std::size_t step, int radius, std::vector<std::uint32_t>& scratch) {
    // The line is overwritten as the window moves, so the sum has to read the original samples
    // from this copy.
    scratch.assign(static_cast<std::size_t>(count), 0);
    for (int i = 0; i < count; ++i) scratch[i] = line[static_cast<std::size_t>(i) * step];
    const std::uint32_t width = static_cast<std::uint32_t>(2 * radius + 1);
    std::uint32_t sum = 0;
    for (int i = 0; i <= std::min(radius, count - 1); ++i) sum += scratch[i];
    for (int i = 0; i < count; ++i) {
        line[static_cast<std::size_t>(i) * step] = static_cast<std::uint8_t>((sum + width / 2) / width);
        // The window slides by adding one sample and dropping one, so the cost per sample does not
        // grow with the radius. The bounds checks also cover a radius longer than the line.
        const int enter = i + radius + 1, leave = i - radius;
        if (enter < count) sum += scratch[enter];
        if (leave >= 0) sum -= scratch[leave];
    }
}

}  // namespace

void BoxBlurAlpha(std::uint8_t* alpha, int width, int height, std::size_t stride, double blurRadius) {
    // Written as a negated comparison so that a NaN radius returns here too.
    if (!(blurRadius > 0) || width <= 0 || height <= 0) return;
    int widths[3];
    boxWidthsForSigma(blurRadius / 2, widths);
    std::vector<std::uint32_t> scratch;
    for (int w : widths) {
        const int radius = (w - 1) / 2;
        // A width of 1 changes nothing. A blurRadius of 1 gives widths 1, 1 and 1, so the plane
        // stays as it was.
        if (radius <= 0) continue;
        for (int y = 0; y < height; ++y) boxLine(alpha + static_cast<std::size_t>(y) * stride, width, 1, radius, scratch);
        for (int x = 0; x < width; ++x) boxLine(alpha + x, height, stride, radius, scratch);
    }
}

namespace {

// Blurs wider than this spread a shape's ink below one level per pixel anyway.
constexpr double kMaxShadowBlur = 512;

int blurReach(double blurRadius) {
    if (!(blurRadius > 0)) return 0;
    int widths[3];
    boxWidthsForSigma(blurRadius / 2, widths);
    // Each pass spreads ink by its own radius, so the reach is their sum: a blurRadius of 10 has
    // widths 9, 9 and 11 and reaches 4 + 4 + 5 = 13 pixels. The widths must come from the same
    // function that BoxBlurAlpha uses, or the plane would be cut too small.
    return (widths[0] - 1) / 2 + (widths[1] - 1) / 2 + (widths[2] - 1) / 2;
}

// Draws the shape's alpha into a plane, blurs it and composites the shadow colour
// through it at the offset. Offsets and blur are in base space (pixels, y up).
void castShadow(cairo_t* cr, ShadowState shadow, double scale, bool antialias,
                const std::function<void(cairo_t*)>& paint) {
    shadow.blurRadius *= scale;
    // The vertical offset changes sign because device y runs down while the shadow's offset has y
    // up.
    const double dx = shadow.offset.width * scale, dy = -shadow.offset.height * scale;
    double cx0, cy0, cx1, cy1;
    cairo_save(cr);
    // With the identity matrix the clip extents come back in device pixels, the units of the
    // offset and of the plane. The save and restore keep the caller's transform.
    cairo_identity_matrix(cr);
    cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
    cairo_restore(cr);
    // Shadow pixels inside the clip come from shape pixels one offset back, spread by
    // the blur's reach.
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > 1e5 || std::fabs(dy) > 1e5) return;
    // The blur cap also limits the margin: at 512 the widths are 511, 511 and 513, so reach is 766
    // + 1 pixels on each side.
    const int reach = blurReach(std::min(shadow.blurRadius, kMaxShadowBlur)) + 1;
    const int x0 = static_cast<int>(std::floor(cx0 - dx)) - reach;
    const int y0 = static_cast<int>(std::floor(cy0 - dy)) - reach;
    const int x1 = static_cast<int>(std::ceil(cx1 - dx)) + reach;
    const int y1 = static_cast<int>(std::ceil(cy1 - dy)) + reach;
    if (x1 <= x0 || y1 <= y0) return;

    cairo_surface_t* plane = cairo_image_surface_create(CAIRO_FORMAT_A8, x1 - x0, y1 - y0);
    // If the plane cannot be created, only the shadow is left out; draw goes on to paint the shape
    // itself.
    if (cairo_surface_status(plane) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(plane);
        return;
    }
    // Lets the plane be addressed in the device coordinates of cr, so the copied matrix puts the
    // shape at its usual place and cairo_mask_surface later needs only the shadow's offset.
    cairo_surface_set_device_offset(plane, -x0, -y0);
    cairo_t* pcr = cairo_create(plane);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_set_matrix(pcr, &m);
    cairo_set_antialias(pcr, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    // An A8 surface keeps only alpha, so the shape's colours do not matter here but its
    // translucency does: a half-transparent shape casts a fainter shadow.
    paint(pcr);
    cairo_destroy(pcr);
    cairo_surface_flush(plane);
    BoxBlurAlpha(cairo_image_surface_get_data(plane), x1 - x0, y1 - y0,
                 static_cast<std::size_t>(cairo_image_surface_get_stride(plane)),
                 std::min(shadow.blurRadius, kMaxShadowBlur));
    cairo_surface_mark_dirty(plane);

    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    CairoSetSourceColor(cr, shadow.color);
    // The clip of cr still applies, so the shadow stays inside it. It is laid down with
    // source-over whatever the current compositing operation is.
    cairo_mask_surface(cr, plane, dx, dy);
    cairo_restore(cr);
    cairo_surface_destroy(plane);
}

}  // namespace

void GraphicsContext::Backend::setMatrixChecked(const cairo_matrix_t& m) {
    const double det = m.xx * m.yy - m.xy * m.yx;
    const bool finite = std::isfinite(m.xx) && std::isfinite(m.yx) && std::isfinite(m.xy) && std::isfinite(m.yy) &&
                        std::isfinite(m.x0) && std::isfinite(m.y0);
    if (!finite || !std::isfinite(det) || det == 0) {
        // The Cairo context keeps its last usable matrix; the flag alone stops draw, concat and
        // clipToRect.
        state.degenerate = true;
        return;
    }
    cairo_set_matrix(cr, &m);
}

void GraphicsContext::Backend::draw(const std::function<void(cairo_t*)>& paint) {
    if (state.degenerate) return;
    // The surface must match the bytes before anything is composited, because painting blends with
    // the pixels already there.
    prepare();
    cairo_save(cr);
    cairo_set_antialias(cr, state.antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
    // The shadow goes first so that the shape lands on top of it. The same callback then runs
    // again below, so paint must set its own path and source on each call.
    if (state.shadow && state.shadow->color && state.shadow->color.rgba().alpha > 0) {
        castShadow(cr, *state.shadow, backingScale, state.antialias, paint);
    }
    cairo_set_operator(cr, CairoOperator(state.op));
    paint(cr);
    cairo_restore(cr);
    // The bitmap's bytes lag behind from here until writeBack copies the surface out.
    dirty = true;
    // Checked after each drawing because the error would otherwise silently swallow all later
    // ones.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) recover();
}

void GraphicsContext::Backend::recover() {
    // Cairo's errors are sticky: a context in error never draws again. Start a fresh
    // one on the same surface with the saves still open, so that later drawing and the
    // caller's restores keep working (transform and clip go back to the base).
    logEvent("quilo_graphics_context_reset status=%s", cairo_status_to_string(cairo_status(cr)));
    // Open layers are dropped with their contents, since their groups belong to the old context. A
    // later endTransparencyLayer finds no layer and returns.
    while (!layers.empty()) {
        layers.pop_back();
        cairo_pattern_destroy(cairo_pop_group(cr));
    }
    cairo_destroy(cr);
    cr = cairo_create(surface);
    cairo_matrix_t flip;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, storage->height);
    cairo_set_matrix(cr, &flip);
    // One Cairo save per entry in saved keeps the two stacks equally deep, as restoreGraphicsState
    // pops both.
    for (std::size_t i = 0; i < saved.size(); ++i) cairo_save(cr);
}

// ---- Contexts -----------------------------------------------------------------------

namespace {

// Each thread has its own current context and stack. The stack holds shared pointers, so a context
// stays alive while it waits to be restored, and an entry may be null.
struct ThreadContexts {
    std::shared_ptr<GraphicsContext> current;
    std::vector<std::shared_ptr<GraphicsContext>> saved;
};

ThreadContexts& threadContexts() {
    thread_local ThreadContexts contexts;
    return contexts;
}

}  // namespace

GraphicsContext::GraphicsContext(std::shared_ptr<Backend> backend, bool flipped)
    : m_backend(std::move(backend)), m_flipped(flipped) {}

GraphicsContext::~GraphicsContext() = default;

std::shared_ptr<GraphicsContext> GraphicsContext::graphicsContextWithBitmapImageRep(BitmapImageRep& bitmap) {
    BitmapStorage& storage = bitmap.storage();
    if (storage.width <= 0 || storage.height <= 0) return nullptr;
    // The storage outlives neither the bitmap nor the context: both hold it.
    std::shared_ptr<BitmapStorage> shared(bitmap.sharedStorage());
    return std::shared_ptr<GraphicsContext>(new GraphicsContext(std::make_shared<Backend>(std::move(shared)), false));
}

std::shared_ptr<GraphicsContext> GraphicsContext::graphicsContextWithGraphicsContext(const GraphicsContext& context,
                                                                                      bool flipped) {
    // Both contexts share one backend, and with it the transform, clip, colours and saved states;
    // only the flipped flag is separate, and no matrix is changed for it.
    return std::shared_ptr<GraphicsContext>(new GraphicsContext(context.m_backend, flipped));
}

GraphicsContext* GraphicsContext::currentContext() { return threadContexts().current.get(); }
std::shared_ptr<GraphicsContext> GraphicsContext::currentContextShared() { return threadContexts().current; }
void GraphicsContext::setCurrentContext(std::shared_ptr<GraphicsContext> context) {
    threadContexts().current = std::move(context);
}

void GraphicsContext::saveCurrentGraphicsState() {
    ThreadContexts& t = threadContexts();
    // Pushed even when there is no current context, so that each save has an entry for its restore
    // to pop.
    t.saved.push_back(t.current);
    if (t.current) t.current->saveGraphicsState();
}

void GraphicsContext::restoreCurrentGraphicsState() {
    ThreadContexts& t = threadContexts();
    if (t.saved.empty()) return;
    // The saved context becomes current before its state is restored, because the matching save
    // was made on it and not on a context set in between.
    t.current = std::move(t.saved.back());
    t.saved.pop_back();
    if (t.current) t.current->restoreGraphicsState();
}

void GraphicsContext::saveGraphicsState() {
    cairo_save(m_backend->cr);
    // Cairo's own stack holds transform and clip, this one holds DrawState. They must be pushed
    // and popped together.
    m_backend->saved.push_back(m_backend->state);
}

void GraphicsContext::restoreGraphicsState() {
    Backend& b = *m_backend;
    // Inside a transparency layer, restores stop at the depth where the layer began. Going further
    // would undo the save that endTransparencyLayer relies on.
    const std::size_t floor = b.layers.empty() ? 0 : b.layers.back().savedDepth;
    if (b.saved.size() <= floor) return;
    cairo_restore(b.cr);
    b.state = std::move(b.saved.back());
    b.saved.pop_back();
}

int GraphicsContext::pixelsWide() const { return m_backend->storage->width; }
double GraphicsContext::backingScaleFactor() const { return m_backend->backingScale; }
void GraphicsContext::setBackingScaleFactor(double scale) {
    // A zero, negative or non-finite scale leaves the old one in place. The scale belongs to the
    // backend, not to DrawState, so restoring a state does not bring it back; draw passes it on to
    // size shadows.
    if (std::isfinite(scale) && scale > 0) m_backend->backingScale = scale;
}
int GraphicsContext::pixelsHigh() const { return m_backend->storage->height; }

AffineTransform GraphicsContext::currentTransform() const {
    cairo_matrix_t m;
    cairo_get_matrix(m_backend->cr, &m);
    const double h = m_backend->storage->height;
    // In a degenerate state this is the last usable transform, because the refused one was not
    // stored.
    return {m.xx, -m.yx, m.xy, -m.yy, m.x0, h - m.y0};
}

void GraphicsContext::setTransform(const AffineTransform& transform) {
    Backend& b = *m_backend;
    // This replaces the transform outright, so a usable matrix makes the context draw again;
    // concat, which builds on the current one, does nothing while the state is degenerate.
    b.state.degenerate = false;
    b.setMatrixChecked(CairoMatrixFromBase(transform, b.storage->height));
}

void GraphicsContext::concat(const AffineTransform& t) {
    Backend& b = *m_backend;
    if (b.state.degenerate) return;
    cairo_matrix_t step, current, combined;
    cairo_matrix_init(&step, t.m11, t.m12, t.m21, t.m22, t.tX, t.tY);
    cairo_get_matrix(b.cr, &current);
    // The current matrix already contains the flip to device space, so step can be given in plain
    // user coordinates.
    cairo_matrix_multiply(&combined, &step, &current);  // step first, then the current transform
    b.setMatrixChecked(combined);
}

void GraphicsContext::clipToRect(const Rect& rect) {
    Backend& b = *m_backend;
    if (b.state.degenerate) return;
    cairo_t* cr = b.cr;
    // A path left over from earlier drawing would otherwise become part of the clip. cairo_clip
    // intersects with the present clip, so only restoring a saved state widens it again.
    cairo_new_path(cr);
    const bool finite = std::isfinite(rect.minX()) && std::isfinite(rect.minY()) && std::isfinite(rect.width()) &&
                        std::isfinite(rect.height());
    // An empty or unusable rectangle clips everything away.
    if (finite && !rect.isEmpty()) cairo_rectangle(cr, rect.minX(), rect.minY(), rect.width(), rect.height());
    cairo_clip(cr);
}

Rect GraphicsContext::clipBoundingBox() const {
    double x0, y0, x1, y1;
    // The extents are in user space, so the same clip gives different numbers after the transform
    // changes.
    cairo_clip_extents(m_backend->cr, &x0, &y0, &x1, &y1);
    return {x0, y0, x1 - x0, y1 - y0};
}

void GraphicsContext::setFillColor(const Color& color) { m_backend->state.fill = color; }
void GraphicsContext::setStrokeColor(const Color& color) { m_backend->state.stroke = color; }
const Color& GraphicsContext::fillColor() const { return m_backend->state.fill; }
const Color& GraphicsContext::strokeColor() const { return m_backend->state.stroke; }
void GraphicsContext::setShadow(std::optional<ShadowState> shadow) { m_backend->state.shadow = std::move(shadow); }
const std::optional<ShadowState>& GraphicsContext::shadow() const { return m_backend->state.shadow; }
void GraphicsContext::setCompositingOperation(CompositingOperation op) { m_backend->state.op = op; }
CompositingOperation GraphicsContext::compositingOperation() const { return m_backend->state.op; }
void GraphicsContext::setShouldAntialias(bool antialias) { m_backend->state.antialias = antialias; }
bool GraphicsContext::shouldAntialias() const { return m_backend->state.antialias; }
void GraphicsContext::setImageInterpolation(ImageInterpolation interpolation) {
    m_backend->state.interpolation = interpolation;
}
ImageInterpolation GraphicsContext::imageInterpolation() const { return m_backend->state.interpolation; }

void GraphicsContext::fillRect(const Rect& rect, CompositingOperation op) {
    if (rect.isEmpty()) return;
    Backend& b = *m_backend;
    const CompositingOperation saved = b.state.op;
    // draw reads the operation from the state, so it is swapped in for this one call and put back
    // afterwards.
    b.state.op = op;
    const Color fill = b.state.fill;
    b.draw([&](cairo_t* cr) {
        CairoSetSourceColor(cr, fill);
        cairo_new_path(cr);
        cairo_rectangle(cr, rect.minX(), rect.minY(), rect.width(), rect.height());
        cairo_fill(cr);
    });
    b.state.op = saved;
}

void GraphicsContext::beginTransparencyLayer() {
    Backend& b = *m_backend;
    // Any reload from the bytes happens before drawing is redirected into the group, so the layer
    // is later composited over up-to-date pixels.
    b.prepare();
    saveGraphicsState();
    // The depth is taken after the save, so that save counts as lying outside the layer: with two
    // saves open it becomes 3, and restores inside the layer stop there.
    b.layers.push_back({b.state.shadow, b.saved.size()});
    // Shapes inside the layer draw without the outer shadow and operation. Both sit in the state
    // just saved and apply to the finished group as a whole.
    b.state.shadow.reset();
    b.state.op = CompositingOperation::SourceOver;
    cairo_push_group(b.cr);
}

void GraphicsContext::endTransparencyLayer(double alpha) {
    Backend& b = *m_backend;
    if (b.layers.empty()) return;
    // Unwind saves left open inside the layer.
    while (b.saved.size() > b.layers.back().savedDepth) {
        // Cairo needs its saves inside a group balanced before the group is popped, so this runs
        // ahead of cairo_pop_group.
        cairo_restore(b.cr);
        b.state = std::move(b.saved.back());
        b.saved.pop_back();
    }
    cairo_pattern_t* group = cairo_pop_group(b.cr);
    // The layer must go before the restore: its savedDepth equals the current depth, so
    // restoreGraphicsState would otherwise refuse.
    b.layers.pop_back();
    restoreGraphicsState();
    // The outer shadow and operation are back in force, so the group casts one shadow as a single
    // shape instead of one for each drawing inside it.
    b.draw([&](cairo_t* cr) {
        cairo_set_source(cr, group);
        cairo_paint_with_alpha(cr, alpha);
    });
    cairo_pattern_destroy(group);
}

// Brings the bitmap's bytes up to date without ending the context; with nothing new drawn it does
// nothing.
void GraphicsContext::flushGraphics() { m_backend->writeBack(); }

// ---- Free functions -------------------------------------------------------------------

void RectFill(const Rect& rect) { RectFillUsingOperation(rect, CompositingOperation::Copy); }

void RectFillUsingOperation(const Rect& rect, CompositingOperation op) {
    // Without a current context on this thread the call does nothing.
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) ctx->fillRect(rect, op);
}

void RectClip(const Rect& rect) {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) ctx->clipToRect(rect);
}

void FrameRect(const Rect& rect) {
    GraphicsContext* ctx = GraphicsContext::currentContext();
    if (!ctx || rect.isEmpty()) return;
    GraphicsContext::Backend& b = ctx->backend();
    const CompositingOperation saved = b.state.op;
    b.state.op = CompositingOperation::Copy;
    // The frame takes the fill colour, not the stroke colour, as it is painted as a filled ring.
    const Color fill = b.state.fill;
    b.draw([&](cairo_t* cr) {
        CairoSetSourceColor(cr, fill);
        cairo_new_path(cr);
        // With the even-odd rule the inner rectangle becomes a hole: a 10 by 10 frame covers 100 -
        // 64 = 36 square units. draw wraps this callback in a Cairo save and restore, so the rule
        // does not carry over.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        cairo_rectangle(cr, rect.minX(), rect.minY(), rect.width(), rect.height());
        const Rect inner = InsetRect(rect, 1, 1);
        // At a width or height of 2 or less nothing remains inside, and the rectangle is filled
        // solid.
        if (!inner.isEmpty()) cairo_rectangle(cr, inner.minX(), inner.minY(), inner.width(), inner.height());
        cairo_fill(cr);
    });
    b.state.op = saved;
}

}  // namespace ns
