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
// target centre times the sampling scale, bilinearly, and mixes toward it by the
// weight. A tap that falls outside the frame contributes nothing: the share of the
// read it would have had shows the pixel under the stamp, so a source running off
// the frame fades into the destination instead of smearing the edge colour. Stamps apply in order; each reads the untouched
// source, so one stamp never copies another's result. Outside every stamp the
// output is the source, bit for bit.
#include <algorithm>
#include <cmath>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXCloneStamp.h"

namespace {

using namespace mtl;

void texel(const pixels<access::read>& t, uint x, uint y, float out[4]) {
    const rows::Pixels8 p = t.load(x, y, 1);
    out[0] = p.r[0], out[1] = p.g[0], out[2] = p.b[0], out[3] = p.a[0];
}

// Bilinear read at texel position (px, py) over the taps inside the texture: `out`
// gets their weighted sum and the result is the weight they carry (1 when the read
// lies wholly inside). A coordinate within 1/1024 of a texel centre takes that
// texel alone, as the shared tap rule does, so an exact copy stays bit for bit.
float sample(const pixels<access::read>& t, float px, float py, float out[4]) {
    auto axis = [](float p, uint size, int& first, float& upper) {
        float x = p - 0.5f;
        const float nearest = std::rint(x);
        if (std::fabs(x - nearest) <= 1.0f / 1024.0f) x = nearest;
        const float floor = std::floor(x);
        // NaN or far-off coordinates read nothing.
        if (!(floor > -2.0f && floor < float(size))) return false;
        first = int(floor);
        upper = x - floor;
        return true;
    };
    int x0 = 0, y0 = 0;
    float fx = 0.0f, fy = 0.0f;
    for (int k = 0; k < 4; ++k) out[k] = 0.0f;
    if (!axis(px, t.get_width(), x0, fx) || !axis(py, t.get_height(), y0, fy)) return 0.0f;
    const int width = int(t.get_width()), height = int(t.get_height());
    float covered = 0.0f;
    float c[4];
    for (int dy = 0; dy < 2; ++dy) {
        const float wy = dy ? fy : 1.0f - fy;
        const int y = y0 + dy;
        if (wy == 0.0f || y < 0 || y >= height) continue;
        for (int dx = 0; dx < 2; ++dx) {
            const float wx = dx ? fx : 1.0f - fx;
            const int x = x0 + dx;
            if (wx == 0.0f || x < 0 || x >= width) continue;
            texel(t, uint(x), uint(y), c);
            const float w = wx * wy;
            if (w == 1.0f) {
                for (int k = 0; k < 4; ++k) out[k] = c[k];
            } else {
                for (int k = 0; k < 4; ++k) out[k] += c[k] * w;
            }
            covered += w;
        }
    }
    return covered;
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
                const float covered = sample(source, su * float(width), row * float(height), c);
                if (covered < 1.0f)
                    for (int j = 0; j < 4; ++j) c[j] += out[j] * (1.0f - covered);
                for (int j = 0; j < 4; ++j) out[j] = w == 1.0f ? c[j] : out[j] + (c[j] - out[j]) * w;
            }
            p.r[i] = out[0], p.g[i] = out[1], p.b[i] = out[2], p.a[i] = out[3];
        }
        destination.store(p, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxCloneStamps, qxCloneStamps)
