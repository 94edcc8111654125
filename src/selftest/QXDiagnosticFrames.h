// SPDX-License-Identifier: Apache-2.0
// The frame helpers of the self-test's render check groups: frames built in memory
// and written into tiles, pixel reads the checks judge by, catalogue values set on a
// uniform block by key, the full render with a tool document and the `.cube` export
// with its error. Beside them the render fixture of the layer, mask and deletion
// groups (the suite's main renderer on the GPU fixture's device, the base pattern in
// the source tile, the adjusted default block and its output, and a scratch tile for
// chained references), made on first use through `diagnosticFrames` so any group
// that renders can be the first to ask, and the film families' shared objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLHalf.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

// ---- Frames and tiles -------------------------------------------------------------------

// `width` × `height` half-float pixels, row 0 first, each the colour that
// `colour(x, y)` gives as four floats (each rounded to half precision).
template <class Colour>
HalfReadback makeFrame(std::size_t width, std::size_t height, Colour colour) {
    HalfReadback pixels(width * height * 4);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const std::array<float, 4> rgba = colour(x, y);
            for (std::size_t c = 0; c < 4; ++c) pixels[(y * width + x) * 4 + c] = mtl::halfFromFloat(rgba[c]);
        }
    return pixels;
}
// `width` × `height` pixels of `rgba` in every pixel, as half floats.
HalfReadback uniformFrame(std::size_t width, std::size_t height, const float rgba[4]);
// The rows of a `width`-pixel frame in reverse order.
HalfReadback reversedRows(const HalfReadback& pixels, std::size_t width);
// Writes `pixels` (four half floats a pixel, rows in texture order) over the whole
// of the tile's texture. A tile without a texture or a frame of another size is a
// fault of the calling check and throws std::invalid_argument.
void upload(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& pixels);

// A new source and destination tile of one size on `device`; a tile that cannot be
// made ends the run (DiagnosticException "QXDiagnosticStop").
struct TilePair {
    std::unique_ptr<fx::testing::QXDiagnosticTile> source;
    std::unique_ptr<fx::testing::QXDiagnosticTile> destination;
};
TilePair newTiles(const std::shared_ptr<mtl::Device>& device, std::size_t width, std::size_t height);

// ---- Pixel reads --------------------------------------------------------------------------

// One half-float component as a double, and a pixel's component of a read-back.
double component(const HalfReadback& pixels, std::size_t width, std::size_t x, std::size_t y, std::size_t channel);
// Whether the four half floats of pixel (x, y) of `a` equal those of (u, v) of `b`
// bit for bit (exactly equal in value for ±0).
bool samePixel(const HalfReadback& a, std::size_t x, std::size_t y, const HalfReadback& b, std::size_t u,
               std::size_t v, std::size_t width);
// The largest absolute difference of the four components of two pixels.
double pixelError(const HalfReadback& a, std::size_t x, std::size_t y, const HalfReadback& b, std::size_t u,
                  std::size_t v, std::size_t width);
// A pixel rectangle, bounds inclusive.
struct PixelRegion {
    std::size_t x0, x1, y0, y1;
};
// The largest |a - b| over red, green and blue of the pixels in `region` of two
// `width`-pixel frames (a NaN difference counts as the largest).
double largestChange(const HalfReadback& a, const HalfReadback& b, std::size_t width, PixelRegion region);
// Every pixel's alpha equal as a half-float (so -0 equals +0 and a NaN equals
// nothing); false for images of different sizes.
bool sameAlpha(const HalfReadback& a, const HalfReadback& b);
// Equal in value in every component with nothing non-finite.
bool sameImage(const HalfReadback& reference, const HalfReadback& candidate);

// ---- Uniform blocks by catalogue key ------------------------------------------------------

// A catalogue parameter's lane of a uniform block, by its key. A key without a lane
// is a fault of the calling check and throws std::out_of_range.
void setUniform(QXUniforms& uniforms, std::string_view key, float value);
float uniformValue(const QXUniforms& uniforms, std::string_view key);
// Switches a section of the grade (its on/off parameter) on or off.
void setSection(QXUniforms& uniforms, std::string_view section, bool on);

// The insertion block U0: an HSL layer's block with the red hue at 28, plus the
// colour-grading section on with the midtone wheel at hue 210, saturation 42 and
// luma 18.
QXUniforms insertionUniforms();
// The midtone grading wheel of U0 set on a block.
void setInsertionGrading(QXUniforms& uniforms);

// ---- Renders and exports ------------------------------------------------------------------

// The full render: the tools entry of `renderer` from `source` into `destination`
// with `uniforms`, LUT `paths`, spider mesh `spider` and the tool document `tools`;
// `need`s `name` with the detail "error" (the renderer's description, or the
// no-description text, also after a success) and returns the destination's
// read-back.
HalfReadback fullRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                        const mtl::Device& device, const QXUniforms& uniforms, const ns::Value& tools,
                        const std::string& name, const ns::Value& paths = ns::Value(ns::Dictionary{}),
                        const ns::Value& spider = ns::Value());
// The top render entry (pre-passes included) with empty paths, no spider, `tools`, no
// colour management and host primaries 0; `need`s `name` with "error".
HalfReadback dispatchRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source,
                            const fx::ImageTile& destination, const mtl::Device& device, const QXUniforms& uniforms,
                            const ns::Value& tools, const std::string& name);
// The unmanaged `.cube` export of the grade with empty paths and no spider into
// `fileName` below the run's folder. True on success; `error` holds the refusal.
bool exportCube(QXRenderer& renderer, const std::string& runtimePath, const std::string& fileName,
                const QXUniforms& uniforms, const ns::Value& tools, qx::Error* error);

// ---- Shared render fixtures ---------------------------------------------------------------

struct QXDiagnosticFrames {
    QXDiagnosticGPU* gpu = nullptr;
    std::shared_ptr<QXRenderer> renderer;  // the GPU fixture's main renderer
    // QXDefaultUniforms with the face-only skin switch off, the input read as
    // gamma 2.4 in gamut 22 and no colour-managed tone mapping.
    QXUniforms defaults{};
    HalfReadback pattern;        // the base pattern, as uploaded
    HalfReadback defaultOutput;  // the default block rendered from the pattern
    std::unique_ptr<fx::testing::QXDiagnosticTile> scratch;

    void uploadPattern() const { upload(*gpu->source, pattern); }

    // The plain render of the frame tools from `source` (the source tile when null).
    HalfReadback render(Run& run, const QXUniforms& uniforms, const ns::Value& paths, const std::string& name,
                        const fx::ImageTile* source = nullptr);
    // `render` chained from an image: the image goes into the scratch tile first.
    HalfReadback renderFrom(Run& run, const HalfReadback& image, const QXUniforms& uniforms, const std::string& name);
    // The full render from the source tile into the destination with the main
    // renderer (an empty spider mesh when none is given).
    HalfReadback fullRender(Run& run, const std::string& name, const QXUniforms& uniforms, const ns::Value& tools,
                            const ns::Value& paths = ns::Value(ns::Dictionary{}),
                            const ns::Value& spider = ns::Value::data(ns::Bytes()));
};

// The fixture, made on first use from the GPU fixture the Metal group made; a
// fixture that is missing stops the run.
QXDiagnosticFrames& diagnosticFrames(Context& context);

// The film families' shared objects: their renderer, the mixer block M (the mixer
// section on, everything else as a new mixer layer has it) and its neutral render M0
// from the base pattern with an empty tool document.
struct FilmFixture {
    std::unique_ptr<QXRenderer> renderer;
    QXUniforms mixer{};
    HalfReadback neutral;
};

}  // namespace qx::diagnostics
