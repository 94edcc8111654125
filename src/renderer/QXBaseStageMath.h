// SPDX-License-Identifier: Apache-2.0
// The maths of the base stages that the fused base pass applies, in parts by
// role, and the stages run on scalar lanes over a whole frame (the check that
// the row form keeps the lanes' bits):
//   QXBaseLanes.h        lane maths (log2, exp2, powers, roots, OKLab)
//   QXBaseStagePlans.h   the plans made once per pass from the uniforms
//   QXBaseStages.h       the stage templates and their walk in the pass's order
//   QXWhitesStatistic.h  the whites statistic
//   QXLocalPlanesMath.h  the local-contrast planes
// Units include the parts they use; this header is for the scalar lanes and
// what implements the parts (QXBaseStageMath.cpp, the local planes' arithmetic in
// QXBaseStageMath+Planes.cpp).
//
// Every stage is a plan (made once per pass from the uniforms, with a `neutral`
// flag so that the pass skips the stage and its output is the input bit for bit)
// and a lane template on F = float or an 8-wide float vector. Row kernels call the
// templates on 8 pixels at a time; the CPU lanes call them on scalar floats.
// The two run the same IEEE operations in the same order (contraction is off and
// the fast-math header gives lane-exact log2, exp2 and pow), so they agree bit
// for bit.
//
// The spatial stages read the original reference (the prepared input of the
// first segment), never the segment's own input, so a render split into
// segments by tool layers matches the whole render.
//
// Values between the stages are in the grade's working encoding (display-referred
// code values, about 0 to 1 with headroom kept); stages that need light decode
// them with a mirrored 2.4 power, the display encoding the input transforms
// produce, and encode again at their end. The host hands the pass linear light:
// the pass takes it into these code values with the same power's inverse before
// its colour stages and back after them (QXDrawSource::light), so that what the
// stages call light is the host's light.
#pragma once

#include <span>
#include <vector>

#include "renderer/QXBaseLanes.h"
#include "renderer/QXBaseStagePlans.h"
#include "renderer/QXBaseStages.h"
#include "renderer/QXLocalPlanesMath.h"
#include "renderer/QXWhitesStatistic.h"

namespace qx::base {

// ---- The stages on scalar lanes ---------------------------------------------------------------
// The lane templates above run on scalar floats over a whole frame: the same
// operations as the row kernels, so the pass's output must match them bit for
// bit. It checks that the row form, its groupings and its instruction sets keep
// the lanes' bits; it is no independent statement of the stages (that is the
// self-test's plain reference, qx::reference in QXBaseStageReference.h).

// The original reference's spatial view for the local-contrast stages.
struct LocalReference {
    int width = 0, height = 0;
    LocalRadii radii;
    std::vector<float> luma, blurs[kLocalBlurs], ownLow, ownHigh, nearLow, nearHigh, dark;
};
// Built for `plan` from an RGBA float image (the original reference),
// clamp-to-edge, with the radii of a picture of imageWidth x imageHeight (0:
// the image's own size).
LocalReference makeLocalReference(const LocalContrastPlan& plan, std::span<const float> rgba, int width, int height,
                                  int imageWidth = 0, int imageHeight = 0);

// Pixels through the stages first..last (0..11; stages without maths here pass
// through) of one whole frame, on scalar float lanes. `skinReference` is the frame
// after stage 5 when a split render supplies it (else the frame after stage 5 of
// this run); `face` is the face weight per pixel (empty = no face entries, so
// protection limited to faces protects nothing). With `light` the frame, the
// original and the skin reference hold the host's light, taken into the stages'
// code values before them and back after, with a partial black-and-white mix
// made on light from its two branches, as a draw on the host's light that runs
// a colour stage does (the caller sets it only for such a grade).
struct ReferenceInputs {
    std::span<const float> original;       // RGBA, the pass's original reference
    std::span<const float> skinReference;  // RGBA or empty
    std::span<const float> face;           // one per pixel or empty
    bool visualizeSkin = false;
    bool light = false;
    int imageWidth = 0, imageHeight = 0;  // the whole picture's size for the local radii (0: the frame's)
};
void baseStagesOnScalarLanes(const BaseStagePlan& plan, int first, int last, const ReferenceInputs& in, int width,
                         int height, std::span<float> rgba);

}  // namespace qx::base
