// SPDX-License-Identifier: Apache-2.0
// Primary colour-space transform kernels, in row form over RGBA16Float or
// RGBA32Float textures (texture 0 read, texture 1 written; alpha passes through).
// Their maths is QXPrimaryMath.h, which the CPU reference runs in scalar form:
//   qxPrimaryCST       bytes 0: CSTParams (20)
//   qxPrimaryGrade     bytes 0: QXCMRender block (176); bytes 1: CSTParams X (20):
//                      input CST, grade (through the bridge), output CST as the
//                      block's flag word selects them, then X
//   qxColorManagement  bytes 0: QXCMRender block (176); bytes 1: float mix: as
//                      qxPrimaryGrade without X, mixed with the input by `mix`
// (qxManagedBasis, the grade alone on ACEScct, is with the managed path's kernels.)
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

void qxPrimaryCST(pixels<access::read> src, pixels<access::write> dst, const CSTParams& params, RowSpan span) {
    const primary::CSTPlan plan = primary::makeCSTPlan(params);
    eachBlock(src, dst, span, 1.0f, [&](rows::Pixels8& p) { primary::applyCST(plan, p.r, p.g, p.b); });
}

void qxPrimaryGrade(pixels<access::read> src, pixels<access::write> dst, const QXCMRenderBlock& block,
                    const CSTParams& extra, RowSpan span) {
    const primary::PipelinePlan plan = primary::makePipelinePlan(block, extra);
    eachBlock(src, dst, span, 1.0f, [&](rows::Pixels8& p) { primary::applyPipeline(plan, p.r, p.g, p.b); });
}

void qxColorManagement(pixels<access::read> src, pixels<access::write> dst, const QXCMRenderBlock& block,
                       const float& mix, RowSpan span) {
    const primary::PipelinePlan plan = primary::makePipelinePlan(block, CSTParams{});
    eachBlock(src, dst, span, mix, [&](rows::Pixels8& p) { primary::applyPipeline(plan, p.r, p.g, p.b); });
}

}  // namespace

QX_REGISTER_FUNCTION(qxPrimaryCST)
QX_REGISTER_FUNCTION(qxPrimaryGrade)
QX_REGISTER_FUNCTION(qxColorManagement)
