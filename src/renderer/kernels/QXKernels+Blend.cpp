// SPDX-License-Identifier: Apache-2.0
// qxToolBlend: the mask-weighted blend of a "before" and an "after" image.
//
// Textures 0 before, 1 after, 2 output (RGBA16Float or RGBA32Float, one size);
// texture 11, when bound, the original reference that masks with sourceStage 1
// qualify on. Buffer 0 the mask entries (QXToolMaskEntry), bytes 1 the 36-byte
// QXMaskHeader. Grid: the output size.
//
// Per pixel the masks of the buffer give one weight w in 0..1, and the output is
// decode(encode(before) + w * (encode(after) - encode(before))) per colour channel
// with the sRGB transfer functions; w = 0 and w = 1 give before and after exactly.
// A row kernel: positions, shapes, qualifiers and the blend run 8 pixels wide.
//
// qxManagedBlend: the same bindings and weights for the colour-managed path, whose
// images are ACEScct: before + w * (after - before) on the values as they are.
#include "metal/MTLLibrary.h"
#include "renderer/kernels/QXMaskWeights.h"

namespace {

using namespace mtl;
using namespace qx::maskweights;

template <bool Encoded>
void blendRows(pixels<access::read> before, pixels<access::read> after, pixels<access::write> output,
               const QXToolMaskEntry* masks, const QXMaskHeader& header, const ArgumentTable& table, RowSpan span) {
    // Never read past the buffer, whatever the header claims.
    const std::size_t capacity = table.buffers[0].length / sizeof(QXToolMaskEntry);
    const std::size_t count = header.count < capacity ? header.count : capacity;

    // The original reference (texture 11) when bound and covering the grid; the
    // pass input stands in for it otherwise.
    pixels<access::read> original = before;
    const TextureView& reference = table.textures[11];
    if (reference.data && reference.type == TextureType::Type2D && pixels<access::read>::accepts(reference.format) &&
        reference.width >= table.threadsPerGrid[0] && reference.height >= table.threadsPerGrid[1])
        original.view = reference;

    const MaskWeights weights(masks, count, header, output.get_width(), output.get_height(), span.y);
    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 b = before.load(x, span.y, n);
        const rows::Pixels8 a = after.load(x, span.y, n);
        rows::Pixels8 o = original.view.data == before.view.data ? b : original.load(x, span.y, n);
        StageColours colours{{&b, &o, &a}, {}};
        f32x8 w;
        weights.weigh(x, colours, w);

        rows::Pixels8 out;
        if (header.visualize == 1) {
            out = rows::Pixels8{w, w, w, a.a};
        } else {
            mixByWeight<Encoded>(b, a, w, out);
        }
        output.store(out, x, span.y, n);
    });
}

void qxToolBlend(pixels<access::read> before, pixels<access::read> after, pixels<access::write> output,
                 const QXToolMaskEntry* masks, const QXMaskHeader& header, const ArgumentTable& table, RowSpan span) {
    blendRows<true>(before, after, output, masks, header, table, span);
}

void qxManagedBlend(pixels<access::read> before, pixels<access::read> after, pixels<access::write> output,
                    const QXToolMaskEntry* masks, const QXMaskHeader& header, const ArgumentTable& table, RowSpan span) {
    blendRows<false>(before, after, output, masks, header, table, span);
}

}  // namespace

QX_REGISTER_KERNEL(qxToolBlend, qxToolBlend)
QX_REGISTER_KERNEL(qxManagedBlend, qxManagedBlend)
