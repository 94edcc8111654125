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
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXToolMask.h"
#include "renderer/kernels/QXMaskWeight.h"

namespace {

using namespace mtl;
using rows::f32x8;
using rows::i32x8;
using namespace qxmask;

constexpr uint kMaxFrames = 256;

void qxToolBlend(pixels<access::read> before, pixels<access::read> after, pixels<access::write> output,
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

    const uint width = output.get_width(), height = output.get_height();
    const float y = header.originV + (float(span.y) + 0.5f) / float(height) * header.extentV;
    f32x8 lane;
    for (uint i = 0; i < rows::kBlock; ++i) lane[i] = float(i) + 0.5f;

    // Which entries take part, and their per-row frames.
    EntryFrame frames[kMaxFrames];
    const bool faces = header.faces == 1;
    const bool region = header.faceRegion == 1;
    for (std::size_t k = 0; k < count && k < kMaxFrames; ++k) frames[k] = frameOf(masks[k]);

    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 b = before.load(x, span.y, n);
        const rows::Pixels8 a = after.load(x, span.y, n);
        rows::Pixels8 o = original.view.data == before.view.data ? b : original.load(x, span.y, n);
        StageColours colours{{&b, &o, &a}, {}};
        const f32x8 px = header.originU + (float(x) + lane) / float(width) * header.extentU;
        const f32x8 py = kZero + y;

        Combiner masked, faceRegion;
        for (std::size_t k = 0; k < count; ++k) {
            const QXToolMaskEntry& e = masks[k];
            const bool face = QXIsFaceType(e.type);
            if (face && !faces) continue;
            const bool selected = e.type == header.type;
            const bool inRegion = region && (e.type == QXFaceEllipseType || e.type == QXFaceContourType);
            if (!selected && !inRegion) continue;
            f32x8 w;
            entryWeight(e, k < kMaxFrames ? frames[k] : frameOf(e), px, py, colours, w);
            if (selected) masked.add(w, e.combine);
            if (inRegion) faceRegion.add(w, 0);
        }
        f32x8 w = masked.any ? masked.weight : kOne;
        if (region) w = w * faceRegion.weight;
        rows::saturate(w);

        rows::Pixels8 out;
        if (header.visualize == 1) {
            out = rows::Pixels8{w, w, w, a.a};
        } else {
            mixByWeight(b, a, w, out);
        }
        output.store(out, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxToolBlend, qxToolBlend)
