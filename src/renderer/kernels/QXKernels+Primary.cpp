// SPDX-License-Identifier: Apache-2.0
// Primary colour-space transform kernels, in row form over RGBA16Float or
// RGBA32Float textures (texture 0 read, texture 1 written; alpha passes through).
// qxPrimaryCST and qxPrimaryGrade take premultiplied frames and act on their
// straight colour; qxColorManagement runs inside the base pass on straight colour.
// Their maths is QXPrimaryMath.h, which the CPU reference runs in scalar form:
//   qxPrimaryCST       bytes 0: CSTParams (20); bytes 1 (optional): uint32, 1 =
//                      the input transform, its light and result held to the
//                      half range with NaN as 0 (applyCST's Hold)
//   qxPrimaryGrade     bytes 0: QXCMRender block (176); bytes 1: CSTParams X (20):
//                      input CST, grade (through the bridge), output CST as the
//                      block's flag word selects them, then X
//   qxColorManagement  bytes 0: QXCMRender block (176); bytes 1: float mix: as
//                      qxPrimaryGrade without X on the sRGB code values of the
//                      linear input, decoded again and mixed with the input by `mix`
// (qxManagedBasis, the grade alone on ACEScct, is with the managed path's kernels.)
#include <cstdint>
#include <cstring>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXPrimaryMath.h"

namespace {

using namespace mtl;
namespace primary = qx::primary;

// Runs `body` on every block of the span, in place; with `mix` below 1 the result
// is mixed with the input.
template <class Body>
void eachBlock(const pixels<access::read>& src, const pixels<access::write>& dst, const RowSpan& span, float mix,
               Body&& body) {
    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 before = src.load(x, span.y, n);
        rows::Pixels8 p = before;
        body(p);
        primary::mixInto(before.r, p.r, mix);
        primary::mixInto(before.g, p.g, mix);
        primary::mixInto(before.b, p.b, mix);
        dst.store(p, x, span.y, n);
    });
}

// Runs `body` on the straight colour of premultiplied pixels (where alpha is
// positive; a transparent pixel's colour is taken as it stands) and premultiplies
// the result again: transfer curves and the grade act on colour, not on colour
// scaled by coverage.
template <class Body>
void eachStraightBlock(const pixels<access::read>& src, const pixels<access::write>& dst, const RowSpan& span,
                       bool identity, Body&& body) {
    using f32x8 = primary::f32x8;
    // An identity copies exactly (dividing by alpha and multiplying back need not).
    if (identity) return eachBlock(src, dst, span, 1.0f, [](rows::Pixels8&) {});
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = src.load(x, span.y, n);
        const f32x8 zero{}, one = zero + 1.0f;
        const f32x8 coverage = p.a > 0.0f ? p.a : one;
        p.r = p.r / coverage, p.g = p.g / coverage, p.b = p.b / coverage;
        body(p);
        p.r = p.r * coverage, p.g = p.g * coverage, p.b = p.b * coverage;
        dst.store(p, x, span.y, n);
    });
}

void qxPrimaryCST(pixels<access::read> src, pixels<access::write> dst, const CSTParams& params,
                  const ArgumentTable& table, RowSpan span) {
    const primary::CSTPlan plan = primary::makeCSTPlan(params);
    const BoundBuffer& flag = table.buffers[1];
    std::uint32_t hold = 0;
    if (flag.bytes && flag.length >= sizeof hold) std::memcpy(&hold, flag.bytes, sizeof hold);
    if (hold == 1)
        eachStraightBlock(src, dst, span, plan.identity,
                          [&](rows::Pixels8& p) { primary::applyCST<true>(plan, p.r, p.g, p.b); });
    else
        eachStraightBlock(src, dst, span, plan.identity,
                          [&](rows::Pixels8& p) { primary::applyCST(plan, p.r, p.g, p.b); });
}

void qxPrimaryGrade(pixels<access::read> src, pixels<access::write> dst, const QXCMRenderBlock& block,
                    const CSTParams& extra, RowSpan span) {
    const primary::PipelinePlan plan = primary::makePipelinePlan(block, extra);
    eachStraightBlock(src, dst, span, plan.identity,
                      [&](rows::Pixels8& p) { primary::applyPipeline(plan, p.r, p.g, p.b); });
}

void qxColorManagement(pixels<access::read> src, pixels<access::write> dst, const QXCMRenderBlock& block,
                       const float& mix, RowSpan span) {
    const primary::PipelinePlan plan = primary::makePipelinePlan(block, CSTParams{});
    eachBlock(src, dst, span, mix, [&](rows::Pixels8& p) { primary::applyPipelineToCodes(plan, p.r, p.g, p.b); });
}

}  // namespace

QX_REGISTER_FUNCTION(qxPrimaryCST)
QX_REGISTER_FUNCTION(qxPrimaryGrade)
QX_REGISTER_FUNCTION(qxColorManagement)
