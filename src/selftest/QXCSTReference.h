// SPDX-License-Identifier: Apache-2.0
// The CPU statement of the primary colour-space transform and grade that the base
// pass's colour-management pre-pass applies: camera and display transfer curves
// written as their makers publish them, gamut matrices derived from the published
// chromaticities, the display tone scale solved from its two anchors, and the grade
// in linear light, all in double. It shares no code with the renderer's kernels or
// their plans (a wrong constant there must show against it); the self-test's
// colour-space checks compare the render with it, and a unit test holds it against
// OpenColorIO's built-in transforms. Pure: no state, no allocation, no failure path.
#pragma once

#include <array>
#include <cstdint>

#include "renderer/QXCMRender.h"

namespace qx::reference {

using RGB = std::array<double, 3>;
using Matrix = std::array<double, 9>;  // rows first

// Code value to scene-linear light and back for a transfer id of the lists (camera
// logs 1-30, Linear 20, the pass-through 99 and the display powers 1001-1003).
// Ids whose maker publishes no formula use the curve of the id that stands in for
// them; ids outside the lists are the identity.
double transferDecode(std::int32_t transfer, double code);
double transferEncode(std::int32_t transfer, double linear);

// RGB of a gamut id to CIE XYZ with the D65 white (the white of a gamut with
// another white adapted by Bradford); false, with the identity, for 99 and ids
// outside the list.
bool gamutToXYZ(std::int32_t gamut, Matrix& out);

// The display tone scale on the largest channel, the channels scaled alike
// (forward: scene to display; inverse: display to scene).
RGB displayToneScale(const RGB& rgb, bool inverse);

// One colour-space transform record (decode, inverse tone scale, gamut, tone
// scale, encode) on a colour.
RGB transform(const CSTParams& params, const RGB& rgb);

// The block's pipeline on code values: the input transform, the grade (in the
// working transfer's linear light, with the block's terms) and the output
// transform, each as the flag word selects them.
RGB primaryPipeline(const QXCMRenderBlock& block, const RGB& codes);

// The pre-pass on a straight colour in linear light as a tile holds it: sRGB
// encoded, the pipeline, sRGB decoded, mixed with the input by `mix`.
RGB colourManagementPrePass(const QXCMRenderBlock& block, float mix, const RGB& linear);

}  // namespace qx::reference
