// SPDX-License-Identifier: Apache-2.0
// The film and channel-mixer stage's rules that are plain arithmetic on a
// uniform record: which parts are active, the print-look list, the memory each
// tool needs and the grain's diffusion blur. The stage itself is
// QXRenderer::renderFilmTool (QXRenderer+Film.cpp); its kernels are in
// kernels/QXKernels+Film.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "effect/QXUniforms.h"

namespace mtl {
class Texture;
}
namespace qx {
struct Error;
}

// The 16-byte stage record of qxFilmPoint (bytes 1).
struct QXFilmStageRecord {
    std::int32_t stage;              // 0 mixer, 1 subtractive, 2 halation, 3 bloom, 4 grain, 5 vignette
    std::uint32_t reserved;          // 0
    std::uint32_t frameKey;          // the record's filmFrameKey
    std::uint32_t managedFinishing;  // 1 inside a colour-managed path's finishing, else 0
};
static_assert(sizeof(QXFilmStageRecord) == 16);

enum QXFilmStage : std::int32_t {
    QXFilmStageMixer = 0,
    QXFilmStageSubtractive = 1,
    QXFilmStageHalation = 2,
    QXFilmStageBloom = 3,
    QXFilmStageGrain = 4,
    QXFilmStageVignette = 5,
};

// A display tone mapping that follows the film (in the unified path, the output
// transform after a film placed before it): it scales each pixel's channels, in
// its own gamut, by one factor taken from the largest of them, so light a glow
// adds to the largest channel lowers the factor for all three. The halation and
// the bloom then add to each channel at least what keeps its mapped value (see
// the film kernels). `toGamut` takes linear Rec.709 to the tone mapping's gamut
// when `matrix` is 1; row-major.
struct QXFilmToneFollow {
    std::uint32_t on;      // 1: such a tone mapping follows
    std::uint32_t matrix;  // 1: its gamut is not Rec.709
    float toGamut[9];
};
static_assert(sizeof(QXFilmToneFollow) == 44);

// The tone mapping of an output transform into `outputGamut` that takes the
// film's Rec.709 light back to `workingGamut` first: the two gamut conversions
// in one, none when they leave the light as it is.
QXFilmToneFollow QXFilmToneFollowFor(std::int32_t workingGamut, std::int32_t outputGamut);

// The pointwise film parts one qxFilmChain pass applies, in this order, each
// followed by the hold to the finite half range: subtractive density, halation
// (with the halation blur), bloom (with the diffused bloom), grain (with the
// noise), vignette, print look, film mix. The spatial parts split the film into
// such passes only where a blur must see the image so far.
enum QXFilmChainPart : std::uint32_t {
    QXFilmChainSubtractive = 1u << 0,
    QXFilmChainHalation = 1u << 1,
    QXFilmChainBloom = 1u << 2,
    QXFilmChainGrain = 1u << 3,
    QXFilmChainVignette = 1u << 4,
    QXFilmChainPrint = 1u << 5,
    QXFilmChainMix = 1u << 6,
};

// The record of qxFilmChain (bytes 1). The vignette is the Core Image vignette
// effect's, with its geometry in double as that filter takes it: centre, inner
// radius r (1 - f) and outer radius r (1 + f) in pixels (f the falloff held to
// 0..1), and the intensity.
struct QXFilmChainRecord {
    std::uint32_t parts;             // QXFilmChainPart bits
    std::uint32_t managedFinishing;  // 1 inside a colour-managed path's finishing, else 0
    float mix;                       // the film mix, for QXFilmChainMix
    std::uint32_t codeValues;        // 1: the image holds Rec.709 Gamma 2.4 code values (see QXFilmChainRecordFor)
    double vignetteCenterX, vignetteCenterY;
    double vignetteInner, vignetteOuter;
    double vignetteIntensity;
    double reserved2;  // 0
    QXFilmToneFollow toneFollow;  // with code values: the tone mapping after the film, if any
};
static_assert(sizeof(QXFilmChainRecord) == 112);

// The record of `parts` for a frame of width x height: the vignette's geometry as
// the Core Image vignette effect receives it from the film. `codeValues`: the
// image holds Rec.709 Gamma 2.4 code values (the unified path's display tools get
// them), whose light the halation and the bloom work on; `toneFollow`, what
// follows the film there.
QXFilmChainRecord QXFilmChainRecordFor(const QXUniforms& u, std::uint32_t parts, bool managedFinishing, std::size_t width,
                                       std::size_t height, bool codeValues = false,
                                       const QXFilmToneFollow& toneFollow = {});

// The channel mixer is active: switched on, mixed above 0 and its three rows not
// exactly the identity in their first three lanes.
bool QXMixerActive(const QXUniforms& u);

// The film parts, each as the film section's switch and mix leave it aside.
bool QXFilmSubtractiveActive(const QXFilmSettings& f);
bool QXFilmHalationActive(const QXFilmSettings& f);
bool QXFilmBloomActive(const QXFilmSettings& f);
bool QXFilmGrainActive(const QXFilmSettings& f);
bool QXFilmVignetteActive(const QXFilmSettings& f);
// The film's spatial or temporal parts: halation, bloom, grain or vignette is on
// (section switch and mix aside). A LUT cannot hold them.
bool QXFilmSpatialActive(const QXFilmSettings& f);
// A print look 1..8 with a strength above 0 (section switch and mix aside).
bool QXFilmPrintChosen(const QXUniforms& u);
// Print is active: the film section on (> 0.5), mixed above 0 and a print chosen.
bool QXFilmPrintActive(const QXUniforms& u);
// The film tool is active: section on, mix above 0 and any part or print active.
bool QXFilmActive(const QXUniforms& u);

// The nine-entry print-look list: entry 0 is none (empty), 1..8 the resource
// names in "PrintLooks".
const std::vector<std::string>& QXFilmPrintLooks();
// The look of an active print: lane 0 truncated toward zero (1..8).
int QXFilmPrintLookIndex(const QXUniforms& u);
// The bundle path of look `index` (1..8): <bundle>/Resources/PrintLooks/<name>.qxlut.
std::string QXFilmPrintLookPath(int index);

// Bytes per pixel the tool may hold at once: 16 for the mixer, 64 for a film
// whose bloom is active, 32 for any other film.
std::uint64_t QXFilmBytesPerPixel(bool mixer, const QXFilmSettings& f);

// The grain's diffusion factor: the first s on a grid refined from step 1 to 0.1
// to 0.01, starting at 1, for which e^(-4 / s^2) / (2 pi s^2) exceeds 0.004 (at most
// 20,000 steps; 1 when s passes 1000). It is 1.06.
double QXFilmGrainSigmaFactor();
// Sigma of the grain's diffusion blur for a grain size above 1: factor x size / 5.
float QXFilmGrainSigma(float grainSize);

// The bloom's bright source as rows for its blur (QXFilmGlowBlur): row y of
// what qxFilmBloomSource writes to an RGBA16Float texture of the image's size,
// as floats, red, green and blue each in a row of its own (`channels[c]`, room
// for the width rounded up to a multiple of 8; zeros past the width), from the
// pre-blur's three planes and the image `current`. Zeros when the planes do not
// fit the image, where the kernel writes nothing. Defined with the film kernels.
void QXFilmBloomSourcePlanes(const mtl::Texture& red, const mtl::Texture& green, const mtl::Texture& blue,
                             const mtl::Texture& current, const QXFilmSettings& f, bool codeValues, std::size_t y,
                             float* const* channels);
// The Rec.709 luminance of row y of `image` (RGBA16Float or RGBA32Float) as
// floats, room for the width rounded up to a multiple of 8 (zeros past it): what
// the halation blurs. Defined with the glows' kernels.
void QXFilmLuminanceRow(const mtl::Texture& image, std::size_t y, float* luminance);

// The glows' blur: the Gaussian of `sigma` at full resolution, out to 5 sigma
// in each axis (so round), so that a light moved by n pixels moves its glow by n,
// of `channels` (1 or 3) planes of a width x height image whose rows
// `source(y, rows)` gives, channel c of row y at rows[c] (room for the width
// rounded up to a multiple of 8, zeros past it; on the pool's threads, each row
// once). Written to `destination` of the image's size: one channel to an
// R32Float plane (the halation's luminance, all it reads of its blur), three to
// an RGBA16Float or RGBA32Float texture as the colour held at 0 and above (the
// bloom's, of light that is never negative), alpha 0. Edges repeated
// (`clampEdges`) or zero. `bottomUp`: the rows (source and destination alike)
// run bottom up; the result is then the same bits as for the image stored top
// down. False with `error` set when the destination does not fit, sigma is not
// finite and at least 0, or memory runs out. The same bits on any thread count.
// Defined with the glows' kernels.
using QXFilmGlowRows = std::function<void(std::size_t y, float* const* rows)>;
bool QXFilmGlowBlur(float sigma, bool clampEdges, std::size_t channels, bool bottomUp, std::size_t width,
                    std::size_t height, const QXFilmGlowRows& source, const mtl::Texture& destination, qx::Error* error);
