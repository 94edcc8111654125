// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXDiagnosticFrames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"

namespace qx::diagnostics {

// ---- Frames and tiles -------------------------------------------------------------------

HalfReadback uniformFrame(std::size_t width, std::size_t height, const float rgba[4]) {
    HalfReadback pixels(width * height * 4);
    // Components are interleaved, so i % 4 is the channel: i = 6 is channel 2 of pixel 1. rgba
    // must point to at least four floats.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = mtl::halfFromFloat(rgba[i % 4]);
    return pixels;
}

HalfReadback reversedRows(const HalfReadback& pixels, std::size_t width) {
    // The integer division drops an incomplete last row, so the frame must hold whole rows for
    // each of its pixels to be copied.
    const std::size_t row = width * 4, height = pixels.size() / row;
    HalfReadback reversed(pixels.size());
    for (std::size_t y = 0; y < height; ++y)
        std::copy_n(pixels.begin() + std::ptrdiff_t((height - 1 - y) * row), row, reversed.begin() + std::ptrdiff_t(y * row));
    return reversed;
}

void upload(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& pixels) {
    // The texture is tested first because its dimensions are read next; both refusals come before
    // anything is written.
    if (!tile.texture) throw std::invalid_argument("upload: the tile has no texture");
    const std::size_t width = tile.texture->width(), height = tile.texture->height();
    if (pixels.size() != width * height * 4) throw std::invalid_argument("upload: the frame does not fit the tile");
    // The last argument is the row stride in bytes: a tile 16 pixels wide passes 128, four 2-byte
    // halves for each pixel.
    tile.texture->replaceRegion(mtl::Region::make2D(0, 0, width, height), 0, pixels.data(), width * 8);
}

TilePair newTiles(const std::shared_ptr<mtl::Device>& device, std::size_t width, std::size_t height) {
    TilePair pair{fx::testing::QXDiagnosticTile::create(device, width, height),
                  fx::testing::QXDiagnosticTile::create(device, width, height)};
    // Throwing here means a returned pair has both tiles set, so callers can dereference them
    // without a test.
    if (!pair.source || !pair.destination) throw DiagnosticException(kDiagnosticStop, "diagnostic tiles");
    return pair;
}

// ---- Pixel reads --------------------------------------------------------------------------

double component(const HalfReadback& pixels, std::size_t width, std::size_t x, std::size_t y, std::size_t channel) {
    // For width 10, pixel (3, 2) and channel 1, the index is (2 * 10 + 3) * 4 + 1 = 93. An index
    // past the end of the frame throws from at().
    return mtl::floatFromHalf(pixels.at((y * width + x) * 4 + channel));
}

bool samePixel(const HalfReadback& a, std::size_t x, std::size_t y, const HalfReadback& b, std::size_t u,
               std::size_t v, std::size_t width) {
    // One width serves both frames, so their rows must be equally long even where the two pixels
    // lie at different places. Alpha counts too.
    for (std::size_t c = 0; c < 4; ++c)
        if (component(a, width, x, y, c) != component(b, width, u, v, c)) return false;
    return true;
}

double pixelError(const HalfReadback& a, std::size_t x, std::size_t y, const HalfReadback& b, std::size_t u,
                  std::size_t v, std::size_t width) {
    double largest = 0;
    // Alpha is included here, unlike in largestChange, so a pure coverage difference also shows as
    // an error.
    for (std::size_t c = 0; c < 4; ++c) {
        const double d = std::fabs(component(a, width, x, y, c) - component(b, width, u, v, c));
        if (!(d <= largest)) largest = d;  // a NaN makes the error NaN: never "within"
    }
    return largest;
}

double largestChange(const HalfReadback& a, const HalfReadback& b, std::size_t width, PixelRegion region) {
    double largest = 0;
    // Reversed bounds run no iteration and return 0, which a caller cannot tell from two equal
    // regions.
    for (std::size_t y = region.y0; y <= region.y1; ++y)
        for (std::size_t x = region.x0; x <= region.x1; ++x)
            for (std::size_t c = 0; c < 3; ++c) {
                const double d = std::fabs(component(a, width, x, y, c) - component(b, width, x, y, c));
                if (!(d <= largest)) largest = d;
            }
    return largest;
}

bool sameAlpha(const HalfReadback& a, const HalfReadback& b) {
    // b is indexed by the length of a below, so the sizes must agree first. Two empty frames count
    // as equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 3; i < a.size(); i += 4) {
        // An exponent of all ones with a nonzero fraction is a NaN. Infinity (0x7c00) therefore
        // passes as an ordinary value, while 0x7e00 is refused even when both frames hold it.
        const bool nan = ((a[i] & 0x7c00) == 0x7c00 && (a[i] & 0x03ff)) || ((b[i] & 0x7c00) == 0x7c00 && (b[i] & 0x03ff));
        // Different bits are accepted only for two zeros: 0x0000 and 0x8000 combine to 0x8000,
        // which the mask clears, whereas 0x3c00 and 0x3c01 leave 0x3c01 and fail.
        if (nan || (a[i] != b[i] && ((a[i] | b[i]) & 0x7fff) != 0)) return false;
    }
    return true;
}

bool sameImage(const HalfReadback& reference, const HalfReadback& candidate) {
    return identical(difference(reference, candidate));
}

// ---- Uniform blocks by catalogue key ------------------------------------------------------

namespace {

std::size_t laneOf(std::string_view key) {
    const QXDescriptor* d = QXDescriptorForKey(key);
    // setUniform and uniformValue both come through here, so a mistyped key throws instead of
    // touching another lane. The offset is used only once the slot is confirmed.
    if (!d || !d->hasSlot()) throw std::out_of_range("no uniform lane for " + std::string(key));
    return static_cast<std::size_t>(d->offset);
}

}  // namespace

void setUniform(QXUniforms& uniforms, std::string_view key, float value) {
    QXSetUniformFloat(&uniforms, laneOf(key), value);
}

float uniformValue(const QXUniforms& uniforms, std::string_view key) { return QXUniformFloat(uniforms, laneOf(key)); }

void setSection(QXUniforms& uniforms, std::string_view section, bool on) {
    // A section names its switch by parameter id, not by key, so the switch is found in two steps:
    // the section by its key, then the descriptor whose pid equals s.enabled. The first match with
    // a slot is written and ends the search.
    for (const QXSection& s : QXSections()) {
        if (s.key != section) continue;
        for (const QXDescriptor& d : QXDescriptors()) {
            if (d.pid == s.enabled && d.hasSlot()) {
                QXSetUniformFloat(&uniforms, static_cast<std::size_t>(d.offset), on ? 1.0f : 0.0f);
                return;
            }
        }
    }
    // Reached for an unknown section and also for a known one whose switch has no slot; the record
    // is unchanged in both cases.
    throw std::out_of_range("no section switch for " + std::string(section));
}

void setInsertionGrading(QXUniforms& uniforms) {
    // Only the three values are written here. The section switch is separate, and
    // insertionUniforms sets it itself.
    setUniform(uniforms, "grade1_0", 210);
    setUniform(uniforms, "grade1_1", 42);
    setUniform(uniforms, "grade1_2", 18);
}

QXUniforms insertionUniforms() {
    // The record starts from a tool document with a single value, and the grading is laid over it.
    // This call must come first, because it produces the record that the next two steps modify.
    QXUniforms u = QXToolUniforms(ns::Value(ns::Dictionary{
        {"type", ns::Value("hsl")}, {"values", ns::Value(ns::Dictionary{{"hsl0_0", ns::Value(28)}})}}));
    setSection(u, "grading", true);
    setInsertionGrading(u);
    return u;
}

// ---- Renders and exports ------------------------------------------------------------------

namespace {

// A render's required check with the renderer's text, then the destination read back.
HalfReadback needRendered(Run& run, const std::string& name, bool rendered, const qx::Error& error,
                          const fx::ImageTile& destination, const mtl::Device& device) {
    run.need(name, rendered, ns::Dictionary{{"error", ns::Value(errorText(error))}});
    return read(destination, device);
}

}  // namespace

HalfReadback fullRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                        const mtl::Device& device, const QXUniforms& uniforms, const ns::Value& tools,
                        const std::string& name, const ns::Value& paths, const ns::Value& spider) {
    qx::Error error;
    const bool rendered = renderer.renderSource(source, destination, uniforms, paths, spider, tools, &error);
    return needRendered(run, name, rendered, error, destination, device);
}

HalfReadback dispatchRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source,
                            const fx::ImageTile& destination, const mtl::Device& device, const QXUniforms& uniforms,
                            const ns::Value& tools, const std::string& name) {
    qx::Error error;
    // Paths are an empty dictionary and the spider is null, so unlike fullRender above, this entry
    // gives callers no way to pass either.
    const bool rendered = renderer.renderSource(source, destination, uniforms, ns::Value(ns::Dictionary{}), ns::Value(),
                                                tools, ns::Value(), 0, &error);
    return needRendered(run, name, rendered, error, destination, device);
}

bool exportCube(QXRenderer& renderer, const std::string& runtimePath, const std::string& fileName,
                const QXUniforms& uniforms, const ns::Value& tools, qx::Error* error) {
    return renderer.exportLUT(runtimePath + "/" + fileName, uniforms, ns::Value(ns::Dictionary{}), ns::Value(), tools,
                              error);
}

// ---- Shared render fixtures ---------------------------------------------------------------

HalfReadback QXDiagnosticFrames::render(Run& run, const QXUniforms& uniforms, const ns::Value& paths,
                                        const std::string& name, const fx::ImageTile* source) {
    // The namespace qualifier is needed because the member of the same name hides the free
    // function. A null source means the GPU fixture's own tile. The destination is shared with
    // fullRender, so each render overwrites the previous one there.
    return diagnostics::render(run, *renderer, source ? *source : *gpu->source, *gpu->destination, *gpu->device,
                               uniforms, paths, name);
}

HalfReadback QXDiagnosticFrames::renderFrom(Run& run, const HalfReadback& image, const QXUniforms& uniforms,
                                            const std::string& name) {
    // The image must have the scratch tile's dimensions or upload throws. It replaces whatever the
    // tile held, so a later render from scratch sees this image until the next upload.
    upload(*scratch, image);
    return render(run, uniforms, ns::Value(ns::Dictionary{}), name, scratch.get());
}

HalfReadback QXDiagnosticFrames::fullRender(Run& run, const std::string& name, const QXUniforms& uniforms,
                                            const ns::Value& tools, const ns::Value& paths, const ns::Value& spider) {
    return diagnostics::fullRender(run, *renderer, *gpu->source, *gpu->destination, *gpu->device, uniforms, tools, name,
                                   paths, spider);
}

QXDiagnosticFrames& diagnosticFrames(Context& context) {
    QXDiagnosticFrames& frames = context.fixture<QXDiagnosticFrames>();
    // A set renderer marks the fixture as filled, so later calls return here and keep the current
    // contents of the scratch tile.
    if (frames.renderer) return frames;
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    // The Metal group makes the device, the tiles, the main renderer and the default
    // output; every later group renders with those.
    if (!gpu.device || !gpu.source || !gpu.destination || !gpu.renderer || gpu.defaultOutput.empty()) {
        // This stops before any member of frames is assigned, so the renderer stays unset and a
        // later call repeats the whole check.
        throw DiagnosticException(kDiagnosticStop, "the GPU fixture was not made");
    }
    frames.gpu = &gpu;
    frames.scratch = fx::testing::QXDiagnosticTile::create(gpu.device, QXDiagnosticGPU::kWidth, QXDiagnosticGPU::kHeight);
    if (!frames.scratch) throw DiagnosticException(kDiagnosticStop, "the scratch tile could not be made");
    frames.pattern = gpu.pattern;
    // The call takes no arguments, so the pattern and the tile are put in place before it.
    frames.uploadPattern();
    frames.defaults = gpu.uniforms;
    // The renderer is shared with the GPU fixture, not made anew. Because it is also the mark
    // tested at the top, it is set only after the scratch tile is known to exist; set earlier, a
    // failed tile would leave a fixture that looks complete.
    frames.renderer = gpu.renderer;
    frames.defaultOutput = gpu.defaultOutput;
    return frames;
}

}  // namespace qx::diagnostics
