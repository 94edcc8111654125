// SPDX-License-Identifier: Apache-2.0
// Frame helpers of the render check groups that grade whole frames through the
// production renderer: uploads into a tile, the full
// render with a tool document, the `.cube` export with its error, catalogue values
// set by key, and the pixel reads the checks judge by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "effect/QXUniforms.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLHalf.h"
#include "selftest/QXDiagnosticFrames.h"
#include "selftest/QXFrameCompare.h"

class QXRenderer;

namespace qx::diagnostics {

class Run;
struct QXDiagnosticGPU;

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
// Writes `pixels` (width × height half-float RGBA) over the whole of the tile's texture.
void upload(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& pixels);

// A new source and destination tile of one size on `device`; a tile that cannot be
// made ends the run (DiagnosticException "QXDiagnosticStop").
struct TilePair {
    std::unique_ptr<fx::testing::QXDiagnosticTile> source;
    std::unique_ptr<fx::testing::QXDiagnosticTile> destination;
};
TilePair newTiles(const std::shared_ptr<mtl::Device>& device, std::size_t width, std::size_t height);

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


// An error's description for a check's detail, "未提供错误信息" when it has none.
std::string errorText(const qx::Error& error);

// The record with the catalogue value of `key` set (a catalogue key with a slot;
// throws std::invalid_argument for another, a driver fault).
void setValue(QXUniforms& uniforms, std::string_view key, float value);

// The full render: the tools entry of `renderer` from `source` into `destination`
// with empty paths, no spider mesh and `tools`; `need`s `name` with the detail
// "error" and returns the destination's read-back.
HalfReadback fullRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                        const mtl::Device& device, const QXUniforms& uniforms, const ns::Value& tools,
                        const std::string& name);
// The top render entry (pre-passes included) with empty paths, no spider, `tools`, no
// colour management and host primaries 0; `need`s `name` with "error".
HalfReadback dispatchRender(Run& run, QXRenderer& renderer, const fx::ImageTile& source,
                            const fx::ImageTile& destination, const mtl::Device& device, const QXUniforms& uniforms,
                            const ns::Value& tools, const std::string& name);
// The unmanaged `.cube` export of the grade with empty paths and no spider into
// `fileName` below the run's folder. True on success; `error` holds the refusal.
bool exportCube(QXRenderer& renderer, const std::string& runtimePath, const std::string& fileName,
                const QXUniforms& uniforms, const ns::Value& tools, qx::Error* error);

}  // namespace qx::diagnostics

namespace qx::diagnostics {

// The film families' shared objects: their renderer, the mixer block M (the mixer
// section on, everything else as a new mixer layer has it) and its neutral render M0
// from the base pattern with an empty tool document.
struct FilmFixture {
    std::unique_ptr<QXRenderer> renderer;
    QXUniforms mixer{};
    HalfReadback neutral;
};

}  // namespace qx::diagnostics
