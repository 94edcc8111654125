// SPDX-License-Identifier: Apache-2.0
// Pure CPU statements of a mask's per-pixel weight: the colour qualifier and the
// shape coverage that the GPU mask stage must reproduce, plus the flattening of a pen
// mask's nodes into the polygon that stage receives. No state, no allocation, no
// failure path: every input, non-finite ones included, gives a weight in [0, 1].
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "effect/QXToolState.h"
#include "renderer/QXToolMask.h"

// The self-test's own flattening of a mask's "nodes" data into the renderer's path
// form, written apart from the renderer's so that each holds the other: 24-byte
// records of six little-endian floats (anchor x, y, incoming handle x, y, outgoing
// handle x, y; the outline is closed). Fewer than 3 or more than 32 whole nodes
// give an empty path. A straight edge (outgoing handle on its anchor and the next
// incoming handle on its anchor, exactly) emits its start point; a curved edge
// emits min(256 / n, 24) points of its cubic at t = k / steps, without the end
// point.
QXMaskPath qxFlattenMaskNodes(std::span<const std::uint8_t> nodes);

// HSL of a colour as the qualifier sees it: components sanitised (non-finite to 0,
// clamped to the half-float range) and normalised into the unit cube (shifted up
// when one is negative, scaled down when the span exceeds 1). chroma is the span of
// the sanitised colour over the normalising range.
struct QXMaskHSL {
    float hue;         // turns, [0, 1]
    float saturation;  // [0, 1]
    float lightness;
    float chroma;
};
QXMaskHSL qxMaskHSL(const std::array<float, 3>& rgb);

// The raw qualifier weight of one colour: the product of the enabled hue (flags 2,
// with its neutral-chroma gate), saturation (flags 4) and lightness (flags 8)
// factors; 1 when none is enabled.
float qxMaskHSLWeight(const std::array<float, 3>& rgb, const QXMaskParameters& parameters);

// Even-odd inside test and nearest edge distance of a point against a closed
// polygon of `path`; distances are measured after scaling x by sx and y by sy.
// Counts outside 3..256 give outside at infinite distance.
struct QXMaskPathDistance {
    bool inside;
    float distance;  // unsigned; sqrt of the smallest squared edge distance
};
QXMaskPathDistance qxMaskPathDistance(float px, float py, const QXMaskPath& path, float sx, float sy);

// The raw geometric coverage at normalised image point (x, y) of an ellipse (kind 0),
// a rectangle (1), a linear gradient (3) or, for any other kind, the pen path.
float qxMaskShapeWeight(float x, float y, const QXMaskParameters& parameters, const QXMaskPath& path);
