// SPDX-License-Identifier: Apache-2.0
// The tool host's capture kernels (see QXToolCapture.h for the pass they form):
//
//   qxToolEncodeGamma22    texture 0 the host's source (RGBA16Float or RGBA32Float),
//                          texture 1 the working texture of the same size and
//                          format class: each colour component held to 0..1 (NaN
//                          to 0) and encoded as v^(1/2.2) (single-precision log2
//                          and exp2); alpha held to 0..1.
//                          Grid: the source size (row form).
//   qxToolCapture          texture 0 the scaled RGBA8Unorm image (W x H), buffer 0
//                          W x H grey bytes, bytes 1 QXToolCaptureParameters
//                          {W, H, flip, 0}: grey byte (x, y) from the texel of
//                          column x in texture row QXToolCaptureSourceRow(y, H,
//                          flip), by QXToolCaptureGrey. Grid: W x H (row form).
//   qxToolTrackingPreview  texture 0 the same scaled image, buffer 0 pw x ph x 4
//                          bytes, bytes 1 {pw, ph, flip, 0}: RGBA bytes of the
//                          texel nearest each preview pixel's centre, alpha 255, in
//                          the grey frames' row order. Grid: pw x ph (row form).
//
// The two byte kernels read the 8-bit texture's rows directly: its format and size
// are the capture's own, checked by the capture before it encodes them (a texture
// of another format or smaller than the parameters say writes nothing).
#include <cstdint>
#include <cstring>

#include "metal/MTLFastMath.h"
#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "tracking/QXToolCaptureRows.h"

namespace {

using namespace mtl;
using rows::f32x8;

void qxToolEncodeGamma22(pixels<access::read> source, pixels<access::write> encoded, RowSpan span) {
    const f32x8 exponent = f32x8{} + float(1.0 / 2.2);
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = source.load(x, span.y, n);
        rows::saturate(p.r);
        rows::saturate(p.g);
        rows::saturate(p.b);
        rows::saturate(p.a);
        // v^(1/2.2) = 2^(log2(v) / 2.2) in single precision: within a few parts in
        // a million of the exact power (0 and 1 exactly), far below the half float
        // that stores it and the 8-bit level it becomes.
        rows::Pixels8 e;
        f32x8 l;
        fast::single::log2(p.r, l);
        l *= exponent;
        fast::single::exp2(l, e.r);
        fast::single::log2(p.g, l);
        l *= exponent;
        fast::single::exp2(l, e.g);
        fast::single::log2(p.b, l);
        l *= exponent;
        fast::single::exp2(l, e.b);
        e.a = p.a;
        encoded.store(e, x, span.y, n);
    });
}

// The first byte of texel (0, row) of an RGBA8 texture at least `width` x `height`,
// or null when the texture is not one.
const std::uint8_t* byteRow(const texture2d<float>& image, std::uint32_t width, std::uint32_t height,
                            std::uint32_t row) {
    const TextureView& v = image.view;
    if (!v.data || v.format != PixelFormat::RGBA8Unorm || v.width < width || v.height < height || row >= height) {
        return nullptr;
    }
    return v.data + std::size_t(row) * v.rowBytes;
}

void qxToolCapture(texture2d<float> image, std::uint8_t* grey, const qx::QXToolCaptureParameters& p, RowSpan span) {
    if (span.y >= p.height || span.x1 > p.width) return;
    const std::uint8_t* in = byteRow(image, p.width, p.height, qx::QXToolCaptureSourceRow(span.y, p.height, p.flip));
    if (!in) return;
    std::uint8_t* out = grey + std::size_t(span.y) * p.width;
    for (uint x = span.x0; x < span.x1; ++x) {
        const std::uint8_t* t = in + std::size_t(x) * 4;
        out[x] = qx::QXToolCaptureGrey(t[0], t[1], t[2]);
    }
}

void qxToolTrackingPreview(texture2d<float> image, std::uint8_t* rgba, const qx::QXToolCaptureParameters& p,
                           RowSpan span) {
    const std::uint32_t w = image.get_width(), h = image.get_height();
    if (p.width == 0 || p.height == 0 || span.y >= p.height || span.x1 > p.width || w == 0 || h == 0) return;
    // The source pixel whose centre is nearest the preview pixel's: floor((2i + 1) n / 2m).
    const auto nearest = [](std::uint64_t i, std::uint64_t n, std::uint64_t m) {
        return std::uint32_t(((2 * i + 1) * n) / (2 * m));
    };
    const std::uint32_t sy = nearest(span.y, h, p.height);
    const std::uint8_t* in = byteRow(image, w, h, qx::QXToolCaptureSourceRow(sy, h, p.flip));
    if (!in) return;
    std::uint8_t* out = rgba + std::size_t(span.y) * p.width * 4;
    for (uint x = span.x0; x < span.x1; ++x) {
        const std::uint8_t* t = in + std::size_t(nearest(x, w, p.width)) * 4;
        std::uint8_t* o = out + std::size_t(x) * 4;
        o[0] = t[0];
        o[1] = t[1];
        o[2] = t[2];
        o[3] = 255;
    }
}

}  // namespace

QX_REGISTER_FUNCTION(qxToolEncodeGamma22)
QX_REGISTER_FUNCTION(qxToolCapture)
QX_REGISTER_FUNCTION(qxToolTrackingPreview)
