// SPDX-License-Identifier: Apache-2.0
// The base-stage pass's fragment functions: qxFragment, qxMaskedFragment and
// qxSegmentFragment hand their bindings to the shared body (QXBaseShade.h) in the
// form for this CPU, with the draw's state in which the first span of a draw
// prepares the grade every span of it reads. Bindings as listed there.
#include "renderer/kernels/QXBaseShade.h"

namespace {

using namespace mtl;
using namespace qx::base;

// Picks the compiled form of the shared body for one row. The two forms differ in target and in
// the flag they give prepareGrade (true in shadeFast, false in shadePortable), and the grade is
// kept in draw for later rows, so all rows of a draw must take the same branch.
void shade(const FragmentRow& row, const Draw& d, DrawState& draw) {
    if (row.target.f16c) shadeFast(row, d, draw);
    else shadePortable(row, d, draw);
}

// The plain draw: it gives no masks, stage range, original or skin reference, so those members of
// Draw keep their defaults. withoutBlackWhite is accepted but not read; only qxSegmentFragment
// chooses between the two records.
void qxFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading, const QXUniforms& u,
                const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                const float* samples, const QXSpiderCounts& counts, const ArgumentTable& table, DrawState& draw) {
    (void)withoutBlackWhite;
    // The order is positional: input at 0, the five looks at 1 to 5, then hsl 6, whiteBalance 7
    // and grading 8. The entries point at this call's own parameters, so the list must not be kept
    // beyond the call.
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    shade(row,
          {.src = src, .luts = luts, .u = u, .whites = whites, .blackWhiteMix = blackWhite.mix, .samples = samples,
           .counts = counts, .table = table},
          draw);
}

void qxMaskedFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                      texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                      texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                      const QXUniforms& u, const float& whites, const QXBlackWhiteBinding& blackWhite,
                      const QXUniforms& withoutBlackWhite, const float* samples, const QXSpiderCounts& counts,
                      const QXToolMaskEntry* masks, const QXMaskHeader& header, const ArgumentTable& table,
                      DrawState& draw) {
    (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    // Designated initialisers must follow the order in which Draw declares its members, so a new
    // one goes at its declared place.
    shade(row,
          {.src = src, .luts = luts, .u = u, .whites = whites, .blackWhiteMix = blackWhite.mix, .samples = samples,
           .counts = counts, .table = table, .masks = masks, .header = &header},
          draw);
}

// Shades with the stage bounds taken from segment, and adds the original and the skin reference to
// what the masked draw passes.
void qxSegmentFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                       texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                       texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                       pixels<access::read> skinReference, pixels<access::read> original, const QXUniforms& u,
                       const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                       const float* samples, const QXSpiderCounts& counts, const QXToolMaskEntry* masks,
                       const QXMaskHeader& header, const QXSegmentBinding& segment, const ArgumentTable& table,
                       DrawState& draw) {
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    // A reference, so neither record is copied. Any nonzero suppressBlackWhite selects
    // withoutBlackWhite, while blackWhite.mix is handed on unchanged in both cases.
    const QXUniforms& record = segment.suppressBlackWhite ? withoutBlackWhite : u;
    shade(row,
          {.src = src, .luts = luts, .u = record, .whites = whites, .blackWhiteMix = blackWhite.mix,
           .first = segment.stageFirst, .last = segment.stageLast, .original = &original,
           .skinReference = &skinReference, .samples = samples, .counts = counts, .table = table, .masks = masks,
           .header = &header},
          draw);
}

}  // namespace

// The functions have internal linkage, so they must be registered in this same source file.
QX_REGISTER_FUNCTION(qxFragment)
QX_REGISTER_FUNCTION(qxMaskedFragment)
QX_REGISTER_FUNCTION(qxSegmentFragment)
