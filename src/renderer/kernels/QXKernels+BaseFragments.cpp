// SPDX-License-Identifier: Apache-2.0
// The base-stage pass's fragment functions: qxFragment, qxMaskedFragment and
// qxSegmentFragment hand their bindings to the shared body (QXBaseShade.h) in the
// form for this CPU. Bindings as listed there.
#include "renderer/kernels/QXBaseShade.h"

namespace {

using namespace mtl;
using namespace qx::baseshade;

void shade(const Draw& d) {
    if (d.row.target.f16c) shadeFast(d);
    else shadePortable(d);
}

void qxFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading, const QXUniforms& u,
                const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                const float* samples, const QXSpiderCounts& counts, const ArgumentTable& table) {
    (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    shade({row, src, luts, u, whites, blackWhite.mix, -1, -1, nullptr, nullptr, samples, counts, table, nullptr});
}

// The masks of buffer 6 (never read past its length, whatever the header says),
// placed over the draw's source.
StageMasks masksOf(const ArgumentTable& table, const QXToolMaskEntry* entries, const QXMaskHeader& header,
                   const pixels<access::read>& src) {
    return StageMasks(entries, table.buffers[6].length / sizeof(QXToolMaskEntry), header, src.get_width(),
                      src.get_height());
}

void qxMaskedFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                      texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                      texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                      const QXUniforms& u, const float& whites, const QXBlackWhiteBinding& blackWhite,
                      const QXUniforms& withoutBlackWhite, const float* samples, const QXSpiderCounts& counts,
                      const QXToolMaskEntry* masks, const QXMaskHeader& header, const ArgumentTable& table) {
    (void)withoutBlackWhite;
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    const StageMasks limits = masksOf(table, masks, header, src);
    shade({row, src, luts, u, whites, blackWhite.mix, -1, -1, nullptr, nullptr, samples, counts, table, &limits});
}

void qxSegmentFragment(FragmentRow row, pixels<access::read> src, texture3d<float> input, texture3d<float> look0,
                       texture3d<float> look1, texture3d<float> look2, texture3d<float> look3, texture3d<float> look4,
                       texture3d<float> hsl, texture3d<float> whiteBalance, texture3d<float> grading,
                       pixels<access::read> skinReference, pixels<access::read> original, const QXUniforms& u,
                       const float& whites, const QXBlackWhiteBinding& blackWhite, const QXUniforms& withoutBlackWhite,
                       const float* samples, const QXSpiderCounts& counts, const QXToolMaskEntry* masks,
                       const QXMaskHeader& header, const QXSegmentBinding& segment, const ArgumentTable& table) {
    LUTList luts = {&input, &look0, &look1, &look2, &look3, &look4, &hsl, &whiteBalance, &grading};
    const QXUniforms& record = segment.suppressBlackWhite ? withoutBlackWhite : u;
    const StageMasks limits = masksOf(table, masks, header, src);
    shade({row, src, luts, record, whites, blackWhite.mix, segment.stageFirst, segment.stageLast, &original,
           &skinReference, samples, counts, table, &limits});
}

}  // namespace

QX_REGISTER_FUNCTION(qxFragment)
QX_REGISTER_FUNCTION(qxMaskedFragment)
QX_REGISTER_FUNCTION(qxSegmentFragment)
