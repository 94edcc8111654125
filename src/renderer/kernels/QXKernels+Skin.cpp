// SPDX-License-Identifier: Apache-2.0
// qxToolSkin: the skin tool of the tool layers.
//
// Texture 0 the layer's input (the image graded so far), texture 1 the original
// (the stack's source, premultiplied as the host gave it), texture 2 the output
// (RGBA16Float or RGBA32Float); bytes 0 the layer's QXUniforms. Grid: the output size.
//
// The graded colour is pulled back toward the original colour by the skin weight
// of the original, with the same skin model as the base pass's skin protection
// (QXBaseStages.h). Both images are premultiplied and the pull acts on their
// straight colours (a transparent pixel's colour taken as it stands), as the base
// pass prepares its own input; the result is premultiplied by the input's alpha
// again. A channel the pull leaves where it was keeps the input's value exactly,
// so a layer with nothing to protect changes no pixel, translucent ones included.
// Limiting to faces and showing the weight are the masked blend's work that
// follows (header words 7 and 8), so the kernel neither limits nor visualises. A
// neutral skin section copies the input exactly. Alpha is the input's.
#include "effect/QXUniforms.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXBaseStages.h"

namespace {

using namespace mtl;
using rows::f32x8;

void qxToolSkin(pixels<access::read> source, pixels<access::read> original, pixels<access::write> destination,
                const QXUniforms& uniforms, RowSpan span) {
    qx::base::SkinPlan plan = qx::base::makeSkinPlan(uniforms);
    plan.faceOnly = false;
    const f32x8 zero = {}, one = zero + 1.0f;
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = source.load(x, span.y, n);
        if (!plan.neutral) {
            // Straight colour where alpha is positive.
            const rows::Pixels8 o = original.load(x, span.y, n);
            const f32x8 oa = o.a > zero ? o.a : one, pa = p.a > zero ? p.a : one;
            const f32x8 sr = p.r / pa, sg = p.g / pa, sb = p.b / pa;
            f32x8 r = sr, g = sg, b = sb;
            qx::base::applySkin<f32x8>(plan, o.r / oa, o.g / oa, o.b / oa, nullptr, one, false, r, g, b);
            p.r = r == sr ? p.r : r * pa;
            p.g = g == sg ? p.g : g * pa;
            p.b = b == sb ? p.b : b * pa;
        }
        destination.store(p, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxToolSkin, qxToolSkin)
