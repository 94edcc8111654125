// SPDX-License-Identifier: Apache-2.0
// The LUT export's arithmetic and text, apart from the renderer so that tests hold
// it to outside readers: the lattice of input colours, the .cube rows and header,
// the colour-management comment lines. The export itself is QXRenderer::exportLUT
// (QXRenderer+Export.cpp).
//
// Numbers are written with std::to_chars, so the text never depends on the
// process locale (a decimal comma would make every reader refuse the file).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"

// Points a side: 33 without colour management, 65 with it.
inline constexpr int QXExportLatticeSize = 33;
inline constexpr int QXExportManagedLatticeSize = 65;

// sRGB transfer function and its inverse, as the export converts its lattice.
float QXExportSRGBToLinear(float v);
double QXExportLinearToSRGB(double v);

// The input lattice as RGBA floats, N x N columns by N rows: texel (r + N g, b)
// holds the sRGB-encoded colour (r, g, b) / (N - 1) in linear light, alpha 1.
std::vector<float> QXExportLattice(int n);

// The .cube text of the rendered lattice `rgba` (N^3 RGBA texels, red fastest, then
// green, then blue): the title and comment lines, the size and domain, then one
// "%.8f %.8f %.8f" row a point, each linear value encoded to sRGB. Nothing when a
// value is not finite after encoding.
std::optional<std::string> QXExportCubeText(const float* rgba, int n);

// The colour-management lines that precede the header of a managed export: the
// version-3 block (two lines) for a primary colour state, else the version-2 line;
// then the state as one line of JSON with sorted keys, left out when the state has
// no JSON form. `uniforms` fills the version-3 block.
std::string QXExportManagedLines(const ns::Value& state, const QXUniforms& uniforms);
// The state as compact JSON with sorted keys, or nothing.
std::optional<std::string> QXExportStateJSON(const ns::Value& state);
