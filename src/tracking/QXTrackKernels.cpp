// SPDX-License-Identifier: Apache-2.0
// The GPU flow backend's kernels.
//
// "qxTrackPyramid" fills level L of a float grey pyramid from level L - 1 inside
// one buffer (sizes and first-float offsets from the level table): a 5 x 5
// binomial low-pass ([1 4 6 4 1] / 16 on each axis) centred on source pixel
// (2x, 2y), mirrored at the edges without repeating the edge pixel, the filter
// OpenCV's pyramids use, so that both flow paths look at the same images.
//
// "qxTrackFlow" follows one point per 32-thread group from the previous to the
// new pyramid with iterative Lucas-Kanade on a 21 x 21 window, coarse level to
// fine, and then back from the new position to the previous pyramid. It writes
// four floats per point: the new position, the forward-backward distance in
// pixels, and a flag that is 1 when both directions converged on a textured
// window and the point came back to within one pixel of where it started. The
// software GPU has no SIMD-group shuffles, so the group kernel form does the
// group's work on one thread, in a fixed order.
#include <cmath>

#include "metal/MTLLibrary.h"
#include "metal/MTLTypes.h"
#include "tracking/QXMetalFlow.h"

using namespace mtl;

namespace {

using qx::TrackLevelTable;

constexpr int kHalfWindow = 10;       // 21 x 21 window
constexpr int kIterations = 30;
constexpr float kStopStep = 0.01f;    // pixels
// Smallest eigenvalue of the window's gradient matrix per pixel, on a 0..255 grey
// scale: flatter windows cannot be followed.
constexpr float kMinEigenvalue = 1.0e-4f;
constexpr float kForwardBackwardLimit = 1.0f;
// Points further out than this (pixels) are not followed: far enough for any frame,
// near enough that the conversions to integers below stay defined.
constexpr float kCoordinateLimit = 1.0e6f;

int mirror101(int i, int n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) {
        if (i < 0) i = -i;
        if (i >= n) i = 2 * n - 2 - i;
    }
    return i;
}

void qxTrackPyramid(float* pyramid, const TrackLevelTable& table, const int& level, uint2 gid) {
    const int l = level;
    if (l < 1 || l >= table.count || l > 4) return;
    const int w = table.widths[l], h = table.heights[l];
    if (int(gid[0]) >= w || int(gid[1]) >= h) return;
    const int sw = table.widths[l - 1], sh = table.heights[l - 1];
    const float* src = pyramid + table.offsets[l - 1];
    static constexpr float kTaps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
    const int x = 2 * int(gid[0]), y = 2 * int(gid[1]);
    // Away from the edges the taps are read directly; the same sums either way.
    const bool inside = x >= 2 && y >= 2 && x + 2 < sw && y + 2 < sh;
    float sum = 0.0f;
    for (int j = 0; j < 5; ++j) {
        const float* row = src + std::size_t(inside ? y + j - 2 : mirror101(y + j - 2, sh)) * std::size_t(sw);
        float across = 0.0f;
        if (inside) {
            for (int i = 0; i < 5; ++i) across += kTaps[i] * row[x + i - 2];
        } else {
            for (int i = 0; i < 5; ++i) across += kTaps[i] * row[mirror101(x + i - 2, sw)];
        }
        sum += kTaps[j] * across;
    }
    pyramid[table.offsets[l] + std::size_t(gid[1]) * std::size_t(w) + gid[0]] = sum;
}

// One level of a pyramid on a 0..255 scale, read with the edge pixels repeated
// outwards.
struct Level {
    const float* p;
    int w, h;
    float at(int x, int y) const {
        x = x < 0 ? 0 : (x >= w ? w - 1 : x);
        y = y < 0 ? 0 : (y >= h ? h - 1 : y);
        return p[std::size_t(y) * std::size_t(w) + std::size_t(x)] * 255.0f;
    }
    // The m x m pixels from (x0, y0) into `out`, row after row.
    void block(int x0, int y0, int m, float* out) const {
        if (x0 >= 0 && y0 >= 0 && x0 + m <= w && y0 + m <= h) {
            for (int j = 0; j < m; ++j) {
                const float* row = p + std::size_t(y0 + j) * std::size_t(w) + std::size_t(x0);
                for (int i = 0; i < m; ++i) out[j * m + i] = row[i] * 255.0f;
            }
            return;
        }
        for (int j = 0; j < m; ++j)
            for (int i = 0; i < m; ++i) out[j * m + i] = at(x0 + i, y0 + j);
    }
};

Level levelOf(const float* pyramid, const TrackLevelTable& t, int l) { return Level{pyramid + t.offsets[l], t.widths[l], t.heights[l]}; }

bool inRange(float x, float y) {
    return std::isfinite(x) && std::isfinite(y) && std::fabs(x) < kCoordinateLimit && std::fabs(y) < kCoordinateLimit;
}

// Pyramidal Lucas-Kanade from `from` (level-0 pixels) in pyramid a to pyramid b,
// starting the search at `guess`. False when the window is flat, the system is
// singular or the point leaves the image; `to` then holds the last estimate.
//
// Every pixel of a window has the same sub-pixel offset, so each window is read
// as one block of whole pixels and interpolated with one set of weights.
bool followPoint(const float* a, const float* b, const TrackLevelTable& t, float fromX, float fromY, float guessX,
                 float guessY, float& toX, float& toY) {
    constexpr int n = 2 * kHalfWindow + 1;
    constexpr int m = n + 1;   // whole pixels under a window at a sub-pixel position
    constexpr int g = n + 3;   // the same with the gradients' neighbours
    float patch[n * n], gxs[n * n], gys[n * n];
    float around[g * g], gradX[m * m], gradY[m * m], block[m * m];
    const int top = t.count - 1;
    const float topScale = 1.0f / float(1 << top);
    float nx = guessX * topScale, ny = guessY * topScale;
    for (int l = top; l >= 0; --l) {
        const float s = 1.0f / float(1 << l);
        const Level prev = levelOf(a, t, l), next = levelOf(b, t, l);
        const float px = fromX * s, py = fromY * s;
        // The window of the previous image and its gradients, bilinearly at the point.
        const float fx = std::floor(px), fy = std::floor(py);
        const float ax = px - fx, ay = py - fy;
        const float w00 = (1 - ax) * (1 - ay), w10 = ax * (1 - ay), w01 = (1 - ax) * ay, w11 = ax * ay;
        const int x0 = int(fx) - kHalfWindow, y0 = int(fy) - kHalfWindow;
        prev.block(x0 - 1, y0 - 1, g, around);
        // Scharr derivatives at whole pixels, in grey levels per pixel.
        for (int j = 0; j < m; ++j) {
            for (int i = 0; i < m; ++i) {
                const float* c = around + (j + 1) * g + (i + 1);
                gradX[j * m + i] = (3.0f * (c[-g + 1] - c[-g - 1]) + 10.0f * (c[1] - c[-1]) + 3.0f * (c[g + 1] - c[g - 1])) / 32.0f;
                gradY[j * m + i] = (3.0f * (c[g - 1] - c[-g - 1]) + 10.0f * (c[g] - c[-g]) + 3.0f * (c[g + 1] - c[-g + 1])) / 32.0f;
            }
        }
        float g11 = 0, g12 = 0, g22 = 0;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                const int k = j * n + i, q = j * m + i;
                const float* c = around + (j + 1) * g + (i + 1);
                patch[k] = c[0] * w00 + c[1] * w10 + c[g] * w01 + c[g + 1] * w11;
                const float gx = gradX[q] * w00 + gradX[q + 1] * w10 + gradX[q + m] * w01 + gradX[q + m + 1] * w11;
                const float gy = gradY[q] * w00 + gradY[q + 1] * w10 + gradY[q + m] * w01 + gradY[q + m + 1] * w11;
                gxs[k] = gx;
                gys[k] = gy;
                g11 += gx * gx;
                g12 += gx * gy;
                g22 += gy * gy;
            }
        }
        const float area = float(n * n);
        const float minEig = (g11 + g22 - std::sqrt((g11 - g22) * (g11 - g22) + 4.0f * g12 * g12)) / (2.0f * area);
        const float det = g11 * g22 - g12 * g12;
        if (!(minEig >= kMinEigenvalue) || !(det > 1.0e-7f * area * area)) return false;
        for (int it = 0; it < kIterations; ++it) {
            if (!inRange(nx, ny) || nx < -kHalfWindow || ny < -kHalfWindow || nx >= next.w + kHalfWindow ||
                ny >= next.h + kHalfWindow) {
                return false;
            }
            const float bx = std::floor(nx), by = std::floor(ny);
            const float cx = nx - bx, cy = ny - by;
            next.block(int(bx) - kHalfWindow, int(by) - kHalfWindow, m, block);
            float b1 = 0, b2 = 0;
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) {
                    const int k = j * n + i;
                    const float* c = block + j * m + i;
                    const float upper = c[0] + (c[1] - c[0]) * cx;
                    const float lower = c[m] + (c[m + 1] - c[m]) * cx;
                    const float diff = patch[k] - (upper + (lower - upper) * cy);
                    b1 += diff * gxs[k];
                    b2 += diff * gys[k];
                }
            }
            const float dx = (g22 * b1 - g12 * b2) / det;
            const float dy = (g11 * b2 - g12 * b1) / det;
            nx += dx;
            ny += dy;
            if (dx * dx + dy * dy <= kStopStep * kStopStep) break;
        }
        if (l > 0) {
            // The next finer level: coordinates double.
            nx *= 2.0f;
            ny *= 2.0f;
        }
    }
    toX = nx;
    toY = ny;
    return inRange(nx, ny) && nx >= 0 && ny >= 0 && nx <= float(t.widths[0] - 1) && ny <= float(t.heights[0] - 1);
}

void qxTrackFlow(const float* previous, const float* next, const float* points, float* results,
                 const TrackLevelTable& table, threadgroup_position group) {
    const uint index = group.group[0];
    if (group.group[1] != 0 || group.group[2] != 0) return;
    float* out = results + std::size_t(index) * 4;
    out[0] = 0, out[1] = 0, out[2] = 0, out[3] = 0;
    if (table.count < 1 || table.count > 5) return;
    const float x = points[2 * index], y = points[2 * index + 1];
    if (!inRange(x, y)) return;
    float fx = x, fy = y, bx = 0, by = 0;
    const bool forward = followPoint(previous, next, table, x, y, x, y, fx, fy);
    out[0] = fx;
    out[1] = fy;
    if (!forward) return;
    const bool backward = followPoint(next, previous, table, fx, fy, fx, fy, bx, by);
    const float distance = std::hypot(bx - x, by - y);
    out[2] = distance;
    out[3] = backward && distance < kForwardBackwardLimit ? 1.0f : 0.0f;
}

}  // namespace

QX_REGISTER_FUNCTION(qxTrackPyramid)
QX_REGISTER_FUNCTION(qxTrackFlow)
