// SPDX-License-Identifier: Apache-2.0
// The base pass's arithmetic stages stated plainly, one function per stage, in
// double with the C library's powers, roots and logarithms: what each stage
// computes on one colour, written from its maths (the formulas its plan's notes
// give) and sharing none of the renderer's lane templates, so that a fault in
// the shared lane maths (the stage powers, the cube root, the display coding,
// the smoothstep) shows against it. The stages' numbers come from their plans
// (qx::base::makeBaseStagePlan), the sliders as the pass prepared them; the
// curves read only the plan's knots and slopes, not its polynomial
// coefficients.
//
// In: a colour in the grade's working encoding (display-referred code values,
// any float: negatives, values above 1, infinities and NaN included). Out: the
// stage's colour. Pure: no state, no allocation, no failure path.
#pragma once

#include <array>
#include <span>

#include "renderer/QXBasePass.h"
#include "renderer/QXBaseStagePlans.h"

namespace qx::reference {

using Colour = std::array<double, 3>;

// Stage 2 after its white-balance table: the local contrast (the gain of
// texture and clarity from the luminance, its blurs at the two radii and the
// channel range of the pixel and around it; the veil dehaze reads at the
// pixel), then the tone.
double localGain(const qx::base::LocalContrastPlan& p, double luma, double textureBlur, double clarityBlur,
                 double ownLow, double ownHigh, double nearLow, double nearHigh);
double localHaze(const qx::base::LocalContrastPlan& p, double dark);
Colour localContrast(const qx::base::LocalContrastPlan& p, double gain, double haze, const Colour& c);
Colour tone(const qx::base::TonePlan& p, const Colour& c);
// The white-balance (stage 2), HSL (6) and grading (7) tables: `lattice` is the
// table's 33 x 33 x 33 RGBA floats (red fastest, as the tables compose them),
// sampled trilinearly at the colour held to 0..1 (NaN giving 0); what the hold
// took off is added back, so that a code outside 0..1 takes the change of the
// table's edge as an offset.
Colour colourTable(std::span<const float> lattice, const Colour& c);
// Stage 3: the master curve on every channel, then each channel's own.
double curve(const qx::base::CurvePlan& p, double v);
Colour curves(const qx::base::CurvesPlan& p, const Colour& c);
// Stage 4: the RGB row of levels, then each channel's row.
Colour levels(const qx::base::LevelsPlan& p, const Colour& c);
// Stage 5: colour offsets by tonal region.
Colour balance(const qx::base::BalancePlan& p, const Colour& c);
// Stage 8: saturation and vibrance in OKLab, held inside the gamut.
Colour chroma(const qx::base::ChromaPlan& p, const qx::base::SkinPlan& skinHue, const Colour& c);
// Stage 9: the channel mixer's grey and tint, mixed with the colour.
Colour blackWhite(const qx::base::BlackWhitePlan& p, const Colour& c);
// Stage 11: the colour pulled toward `reference` (the colour after stage 5) by
// strength x skin weight x face weight; with `visualize` the weight as grey.
double skinWeight(const qx::base::SkinPlan& p, const Colour& okLab);
Colour skin(const qx::base::SkinPlan& p, const Colour& reference, double face, bool visualize, const Colour& c);

// The display decoding and encoding (sign(v) |v|^2.4 and its inverse) and OKLab
// from linear Rec.709 with the published matrices.
double decode(double v);
double encode(double v);
Colour linearToOKLab(const Colour& c);
Colour okLabToLinear(const Colour& lab);

// The arithmetic stages first..last of one colour in the pass's order (the
// table stages pass through), as a pass without masks applies them: `gain` and
// `haze` as at the pixel, `skinReference` null for this run's colour after
// stage 5, `face` the face weight.
struct StageInputs {
    double gain = 1, haze = 0;
    const Colour* skinReference = nullptr;
    double face = 1;
    bool visualizeSkin = false;
};
Colour stages(const qx::base::BaseStagePlan& plan, int first, int last, const StageInputs& in, const Colour& c);

}  // namespace qx::reference
