// SPDX-License-Identifier: Apache-2.0
// qxCloneStamps: copies regions of the frame over others before any grading.
//
// Texture 0 the source (RGBA16Float or RGBA32Float), texture 1 the output; bytes 0
// the stamp records (QXCloneStamp, count x 56 bytes), bytes 1 the count, bytes 2
// the flip flag (1: the texture's rows run up the image). Grid: the output size.
//
// Each stamp covers the ellipse of its mask: at normalised distance r from the
// target centre (r = 1 on the mask's edge) its weight is 1 up to 1 - feather and
// falls smoothly to 0 at the edge (feather 0: a hard edge), is mapped through the
// input levels (black, white, gamma) and multiplied by the strength. Under the
// stamp the output reads the source at the source point plus the offset from the
// target centre times the sampling scale, bilinearly with the edges repeated, and
// mixes toward it by the weight. Stamps apply in order; each reads the untouched
// source, so one stamp never copies another's result. Outside every stamp the
// output is the source, bit for bit.
#include <algorithm>
#include <cmath>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXCloneStamp.h"
#include "renderer/kernels/QXTexelTaps.h"

namespace {

using namespace mtl;

using qx::kernels::taps;
using qx::kernels::Taps;

void texel(const pixels<access::read>& t, uint x, uint y, float out[4]) {
    const rows::Pixels8 p = t.load(x, y, 1);
    out[0] = p.r[0], out[1] = p.g[0], out[2] = p.b[0], out[3] = p.a[0];
}

// Bilinear read at texel position (px, py); a zero weight leaves the neighbour out.
void sample(const pixels<access::read>& t, float px, float py, float out[4]) {
    const Taps tx = taps(px, t.get_width()), ty = taps(py, t.get_height());
    auto along = [&](uint y, float row[4]) {
        texel(t, tx.i0, y, row);
        if (tx.f == 0.0f) return;
        float next[4];
        texel(t, tx.i1, y, next);
        for (int k = 0; k < 4; ++k) row[k] = row[k] * (1.0f - tx.f) + next[k] * tx.f;
    };
    along(ty.i0, out);
    if (ty.f == 0.0f) return;
    float lower[4];
    along(ty.i1, lower);
    for (int k = 0; k < 4; ++k) out[k] = out[k] * (1.0f - ty.f) + lower[k] * ty.f;
}

float stampWeight(const QXCloneStamp& s, float u, float v) {
    const float dx = (u - s.targetX) * s.inverseHalfW, dy = (v - s.targetY) * s.inverseHalfH;
    const float r = std::sqrt(dx * dx + dy * dy);
    if (!(r < 1.0f) && !(r == 1.0f)) return 0.0f;
    const float feather = std::isfinite(s.feather) ? std::clamp(s.feather, 0.0f, 1.0f) : 0.0f;
    float w = 1.0f;
    if (feather > 0.0f && r > 1.0f - feather) {
        const float t = std::clamp((1.0f - r) / feather, 0.0f, 1.0f);
        w = t * t * (3.0f - 2.0f * t);
    }
    const float range = s.inputWhite - s.inputBlack;
    if (s.inputBlack != 0.0f || s.inputWhite != 1.0f)
        w = range != 0.0f ? std::clamp((w - s.inputBlack) / range, 0.0f, 1.0f) : (w >= s.inputWhite ? 1.0f : 0.0f);
    if (s.inputGamma != 1.0f && s.inputGamma > 0.0f && w > 0.0f && w < 1.0f) w = std::pow(w, 1.0f / s.inputGamma);
    const float strength = std::isfinite(s.strength) ? std::clamp(s.strength, 0.0f, 1.0f) : 0.0f;
    const float weight = w * strength;
    return std::isfinite(weight) ? weight : 0.0f;
}

void qxCloneStamps(pixels<access::read> source, pixels<access::write> destination, const QXCloneStamp* stamps,
                   const uint& count, const uint& flip, RowSpan span) {
    const uint width = source.get_width(), height = source.get_height();
    const float ty = (float(span.y) + 0.5f) / float(height);
    const float v = flip ? 1.0f - ty : ty;
    rows::forEachBlock(span, [&](uint x, uint n) {
        rows::Pixels8 p = source.load(x, span.y, n);
        for (uint i = 0; i < n; ++i) {
            const float u = (float(x + i) + 0.5f) / float(width);
            float out[4] = {p.r[i], p.g[i], p.b[i], p.a[i]};
            for (uint k = 0; k < count; ++k) {
                const QXCloneStamp& s = stamps[k];
                const float w = stampWeight(s, u, v);
                if (w == 0.0f) continue;
                const float su = s.sourceX + (u - s.targetX) * s.scaleX;
                const float sv = s.sourceY + (v - s.targetY) * s.scaleY;
                const float row = flip ? 1.0f - sv : sv;
                float c[4];
                sample(source, su * float(width), row * float(height), c);
                for (int j = 0; j < 4; ++j) out[j] = w == 1.0f ? c[j] : out[j] + (c[j] - out[j]) * w;
            }
            p.r[i] = out[0], p.g[i] = out[1], p.b[i] = out[2], p.a[i] = out[3];
        }
        destination.store(p, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxCloneStamps, qxCloneStamps)
