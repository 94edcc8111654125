// SPDX-License-Identifier: Apache-2.0
// The CPU statement of the spider stage: the warp of a colour's HSV hue and
// saturation by the node displacements of a spider mesh. The renderer's spider
// stage must stay within the self-test's tolerance of it. Pure: no state, no
// allocation, no failure path.
#pragma once

#include <array>
#include <span>

// Warps a straight (not premultiplied) colour of any range through a mesh of
// `hues` spokes and `rings` rings whose samples are laid out as qx::meshSamples
// builds them (node order, centre last, each the node's offset from
// qx::neutralPosition). Counts and sample length are those of a valid mesh and are
// not checked.
//
// The colour sits on the disc at angle 2 pi h and radius S / 2 (HSV hue h and
// saturation S). The offset (u, v) is the bilinear blend of the four nodes around
// (h * hues, clamp(S, 0, 1) * rings), ring positions below 1 reading the centre
// and beyond the outer ring reading the outer ring; the displaced point's angle and
// twice its radius are the new hue and (unclamped) saturation, and the value V, the
// largest component, is kept. Returned unchanged, bit for bit: V <= 1e-8, a
// non-finite disc position (an infinite component), and a zero offset. A point
// moved onto the centre gives the grey (V, V, V).
std::array<float, 3> qxVariableSpider(const std::array<float, 3>& colour, int hues, int rings,
                                      std::span<const float> samples);
