// SPDX-License-Identifier: Apache-2.0
// The haze estimate's arithmetic (see QXLocalPlanesMath.h): the window sums of
// each square's luminance and its square along a line, each square's model
// and its sums down the rows, and the estimate from them. Each helper has an
// AVX2 form and a portable one that give the same bits; the CPU-feature
// dispatch picks one on every call.
#include "renderer/QXBaseStageMath.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qx::base {

namespace {
// total[0] = 0 and total[i + 1] = total[i] + k[i] for i in [0, n): eight at a
// time as the totals within the block (shifted copies added in three steps)
// plus the last block's total; integers, so the same as one at a time.
[[gnu::always_inline]] inline void runningTotal(const std::int32_t* k, int n, std::int32_t* total) {
    typedef std::int32_t i32x8 __attribute__((vector_size(32)));
    const i32x8 zero{};
    i32x8 carry{};
    total[0] = 0;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        i32x8 v;
        std::memcpy(&v, k + i, sizeof v);
        v += __builtin_shufflevector(zero, v, 0, 8, 9, 10, 11, 12, 13, 14);
        v += __builtin_shufflevector(zero, v, 0, 1, 8, 9, 10, 11, 12, 13);
        v += __builtin_shufflevector(zero, v, 0, 1, 2, 3, 8, 9, 10, 11);
        v += carry;
        std::memcpy(total + i + 1, &v, sizeof v);
        carry = __builtin_shufflevector(v, v, 7, 7, 7, 7, 7, 7, 7, 7);
    }
    for (; i < n; ++i) total[i + 1] = total[i] + k[i];
}

// The same total in double (exact while it stays below 2^53), four at a time.
[[gnu::always_inline]] inline void runningTotal(const std::int32_t* k, int n, double* total) {
    typedef double f64x4 __attribute__((vector_size(32)));
    typedef std::int32_t i32x4 __attribute__((vector_size(16)));
    const f64x4 zero{};
    f64x4 carry{};
    total[0] = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        i32x4 whole;
        std::memcpy(&whole, k + i, sizeof whole);
        f64x4 v = __builtin_convertvector(whole, f64x4);
        v += __builtin_shufflevector(zero, v, 0, 4, 5, 6);
        v += __builtin_shufflevector(zero, v, 0, 1, 4, 5);
        v += carry;
        std::memcpy(total + i + 1, &v, sizeof v);
        carry = __builtin_shufflevector(v, v, 3, 3, 3, 3);
    }
    for (; i < n; ++i) total[i + 1] = total[i] + double(k[i]);
}

// Along a line: the line's darkSteps and their squares over the reach either
// side of [x0, x1), clamp-to-edge, then each window's sums as the difference
// of two running totals: integers, so exact in any order.
[[gnu::always_inline]] inline void hazeSumsAlongLoop(const float* line, int n, int x0, int x1, int radius,
                                                     float* sums, float* squares) {
    if (x0 >= x1) return;
    const int first = x0 - radius - 1, count = x1 + radius - first;
    thread_local std::vector<std::int32_t> steps, stepSquares;
    steps.resize(std::size_t(count)), stepSquares.resize(std::size_t(count));
    std::int32_t* const k = steps.data();
    std::int32_t* const k2 = stepSquares.data();  // at most 2^30
    // The line's own positions in runs of eight; its ends repeat the end values.
    const int inFirst = std::max(first, 0), inLast = std::min(x1 + radius, n);
    int x = inFirst;
    for (; x + 8 <= inLast; x += 8) {
        typedef std::int32_t i32x8 __attribute__((vector_size(32)));
        f32x8 d;
        std::memcpy(&d, line + x, sizeof d);
        const i32x8 whole = __builtin_convertvector(d * kDarkSteps + 0.5f, i32x8);  // truncated, as darkSteps
        const i32x8 square = whole * whole;
        std::memcpy(k + (x - first), &whole, sizeof whole);
        std::memcpy(k2 + (x - first), &square, sizeof square);
    }
    for (; x < inLast; ++x) k[x - first] = darkSteps(line[x]), k2[x - first] = k[x - first] * k[x - first];
    for (int i = 0; i < inFirst - first; ++i) k[i] = k[inFirst - first], k2[i] = k2[inFirst - first];
    for (int i = inLast - first; i < count; ++i) k[i] = k[inLast - 1 - first], k2[i] = k2[inLast - 1 - first];
    // The window of x0 + i is positions i + 1 .. i + 2 radius + 1 of the
    // padded line: a difference of two running totals.
    thread_local std::vector<std::int32_t> totals;
    thread_local std::vector<double> squareTotals;  // below 2^53: exact
    totals.resize(std::size_t(count) + 1), squareTotals.resize(std::size_t(count) + 1);
    std::int32_t* const t = totals.data();
    double* const t2 = squareTotals.data();
    runningTotal(k, count, t);
    runningTotal(k2, count, t2);
    const int width = 2 * radius + 1;
    int i = 0;
    for (; i + 8 <= x1 - x0; i += 8) {
        typedef std::int32_t i32x8 __attribute__((vector_size(32)));
        typedef double f64x8 __attribute__((vector_size(64)));
        i32x8 enter, leave;
        std::memcpy(&enter, t + i + width + 1, sizeof enter), std::memcpy(&leave, t + i + 1, sizeof leave);
        const f32x8 sum = __builtin_convertvector(enter - leave, f32x8);
        f64x8 enter2, leave2;
        std::memcpy(&enter2, t2 + i + width + 1, sizeof enter2), std::memcpy(&leave2, t2 + i + 1, sizeof leave2);
        const f32x8 square = __builtin_convertvector(enter2 - leave2, f32x8);
        std::memcpy(sums + i, &sum, sizeof sum), std::memcpy(squares + i, &square, sizeof square);
    }
    for (; i < x1 - x0; ++i)
        sums[i] = float(t[i + width + 1] - t[i + 1]), squares[i] = float(t2[i + width + 1] - t2[i + 1]);
}
void hazeSumsAlongPortable(const float* line, int n, int x0, int x1, int radius, float* sums, float* squares) {
    hazeSumsAlongLoop(line, n, x0, x1, radius, sums, squares);
}
[[gnu::target("avx2")]] void hazeSumsAlongAVX2(const float* line, int n, int x0, int x1, int radius, float* sums,
                                               float* squares) {
    hazeSumsAlongLoop(line, n, x0, x1, radius, sums, squares);
}

// Sums of whole steps down the rows, for columns [0, n) of planes `stride`
// apart: each column's window sums in double (integers held exactly) started
// once for a group's first row and carried down it (add the entering row,
// take off the leaving one); rows past the frame's ends read its end rows.
struct DownSums {
    const float *first, *second;  // the planes, from the group's first column
    std::size_t stride;
    int rows, radius;
    double *s1, *s2;
    const float* row(const float* plane, int y) const {
        return plane + std::size_t(std::clamp(y, 0, rows - 1)) * stride;
    }
    void start(int y0, int n) const {
        for (int x = 0; x < n; ++x) s1[x] = 0.0, s2[x] = 0.0;
        for (int y = y0 - radius; y <= y0 + radius; ++y) {
            const float *const a = row(first, y), *const b = row(second, y);
            for (int x = 0; x < n; ++x) s1[x] += double(a[x]), s2[x] += double(b[x]);
        }
    }
    void next(int y, int n) const {  // from row y - 1's window to row y's
        const float *const inA = row(first, y + radius), *const inB = row(second, y + radius);
        const float *const outA = row(first, y - radius - 1), *const outB = row(second, y - radius - 1);
        for (int x = 0; x < n; ++x) {
            s1[x] = s1[x] + double(inA[x]) - double(outA[x]);
            s2[x] = s2[x] + double(inB[x]) - double(outB[x]);
        }
    }
};

// Each square's model down the rows, for the columns whose squares the
// pieces' sums along reach (the piece and the radius either side, within the
// frame); then the sums along of a and b for the piece, carried from window to
// window as integers (exact in any order).
[[gnu::always_inline]] inline void hazeModelLoop(const float* sums, const float* squares, std::size_t stride,
                                                 int rows, int columns, int y0, int y1, int x0, int x1, int radius,
                                                 float* aSums, float* bSums) {
    if (x0 >= x1 || y0 >= y1) return;
    const int lo = std::max(x0 - radius, 0), hi = std::min(x1 + radius, columns), n = hi - lo;
    // The line of models from x0 - radius to x1 + radius - 1 (the model of
    // column c at c - first), those past the frame's ends reading its end
    // columns; and its running total, from which each window's sum is one
    // difference: integers, exact.
    const int first = x0 - radius, count = x1 - x0 + 2 * radius;
    thread_local std::vector<double> down, downSquares;
    thread_local std::vector<std::int32_t> stepsA, stepsB, totalA, totalB;
    down.resize(std::size_t(n)), downSquares.resize(std::size_t(n));
    stepsA.resize(std::size_t(count)), stepsB.resize(std::size_t(count));
    totalA.resize(std::size_t(count) + 1), totalB.resize(std::size_t(count) + 1);
    std::int32_t* const ka = stepsA.data();
    std::int32_t* const kb = stepsB.data();
    std::int32_t* const ta = totalA.data();
    std::int32_t* const tb = totalB.data();
    typedef double f64x8 __attribute__((vector_size(64)));
    typedef std::int32_t i32x8 __attribute__((vector_size(32)));
    const double squareCount = double(2 * radius + 1) * double(2 * radius + 1);
    const double unit = squareCount * double(kDarkSteps), unitSquare = squareCount * double(kDarkSteps) * double(kDarkSteps);
    const DownSums d{sums + lo, squares + lo, stride, rows, radius, down.data(), downSquares.data()};
    for (int y = y0; y < y1; ++y) {
        if (y == y0) d.start(y0, n);
        else d.next(y, n);
        // Each square's moments (as hazeMoments takes them) and model.
        std::int32_t* const at = ka + (lo - first);
        std::int32_t* const bt = kb + (lo - first);
        int x = 0;
        for (; x + 8 <= n; x += 8) {
            f64x8 s1, s2;
            std::memcpy(&s1, d.s1 + x, sizeof s1);
            std::memcpy(&s2, d.s2 + x, sizeof s2);
            const f32x8 m = __builtin_convertvector(s1 / unit, f32x8), m2 = __builtin_convertvector(s2 / unitSquare, f32x8);
            f32x8 a, b;
            hazeModel(m, m2, a, b);
            const i32x8 wa = __builtin_convertvector(a, i32x8), wb = __builtin_convertvector(b, i32x8);
            std::memcpy(at + x, &wa, sizeof wa);
            std::memcpy(bt + x, &wb, sizeof wb);
        }
        for (; x < n; ++x) {
            float m, m2, a, b;
            hazeMoments(d.s1[x], d.s2[x], radius, m, m2);
            hazeModel(m, m2, a, b);
            at[x] = std::int32_t(a), bt[x] = std::int32_t(b);
        }
        for (int i = 0; i < lo - first; ++i) ka[i] = ka[lo - first], kb[i] = kb[lo - first];
        for (int i = hi - first; i < count; ++i) ka[i] = ka[hi - 1 - first], kb[i] = kb[hi - 1 - first];
        runningTotal(ka, count, ta);
        runningTotal(kb, count, tb);
        float* const outA = aSums + std::size_t(y) * stride + std::size_t(x0);
        float* const outB = bSums + std::size_t(y) * stride + std::size_t(x0);
        const int width = 2 * radius + 1;
        int j = 0;
        for (; j + 8 <= x1 - x0; j += 8) {
            i32x8 enter, leave;
            std::memcpy(&enter, ta + j + width, sizeof enter), std::memcpy(&leave, ta + j, sizeof leave);
            const f32x8 wa = __builtin_convertvector(enter - leave, f32x8);
            std::memcpy(&enter, tb + j + width, sizeof enter), std::memcpy(&leave, tb + j, sizeof leave);
            const f32x8 wb = __builtin_convertvector(enter - leave, f32x8);
            std::memcpy(outA + j, &wa, sizeof wa), std::memcpy(outB + j, &wb, sizeof wb);
        }
        for (; j < x1 - x0; ++j) outA[j] = float(ta[j + width] - ta[j]), outB[j] = float(tb[j + width] - tb[j]);
    }
}
void hazeModelPortable(const float* sums, const float* squares, std::size_t stride, int rows, int columns, int y0,
                       int y1, int x0, int x1, int radius, float* aSums, float* bSums) {
    hazeModelLoop(sums, squares, stride, rows, columns, y0, y1, x0, x1, radius, aSums, bSums);
}
[[gnu::target("avx2")]] void hazeModelAVX2(const float* sums, const float* squares, std::size_t stride, int rows,
                                           int columns, int y0, int y1, int x0, int x1, int radius, float* aSums,
                                           float* bSums) {
    hazeModelLoop(sums, squares, stride, rows, columns, y0, y1, x0, x1, radius, aSums, bSums);
}

// The sums of a and b down the rows, their means and the estimate, eight
// columns at a time.
[[gnu::always_inline]] inline void hazeEstimateLoop(const float* aSums, const float* bSums, std::size_t stride,
                                                    int rows, int y0, int y1, int x0, int x1, int radius,
                                                    float* dark) {
    const int n = x1 - x0;
    if (n <= 0 || y0 >= y1) return;
    thread_local std::vector<double> down, downB;
    thread_local std::vector<float> aMean, bMean;
    down.resize(std::size_t(n)), downB.resize(std::size_t(n));
    aMean.resize(std::size_t(n)), bMean.resize(std::size_t(n));
    const DownSums d{aSums + x0, bSums + x0, stride, rows, radius, down.data(), downB.data()};
    for (int y = y0; y < y1; ++y) {
        if (y == y0) d.start(y0, n);
        else d.next(y, n);
        for (int x = 0; x < n; ++x) {
            aMean[std::size_t(x)] = squareMean(d.s1[x], radius, kHazeCoefficientSteps);
            bMean[std::size_t(x)] = squareMean(d.s2[x], radius, kHazeCoefficientSteps);
        }
        float* const own = dark + std::size_t(y - y0) * stride;
        int x = 0;
        f32x8 a, b, v, e;
        for (; x + 8 <= n; x += 8) {
            std::memcpy(&a, aMean.data() + x, sizeof a);
            std::memcpy(&b, bMean.data() + x, sizeof b);
            std::memcpy(&v, own + x, sizeof v);
            hazeEstimate(a, b, v, e);
            std::memcpy(own + x, &e, sizeof e);
        }
        for (; x < n; ++x) {
            float out;
            hazeEstimate(aMean[std::size_t(x)], bMean[std::size_t(x)], own[x], out);
            own[x] = out;
        }
    }
}
void hazeEstimatePortable(const float* aSums, const float* bSums, std::size_t stride, int rows, int y0, int y1,
                          int x0, int x1, int radius, float* dark) {
    hazeEstimateLoop(aSums, bSums, stride, rows, y0, y1, x0, x1, radius, dark);
}
[[gnu::target("avx2")]] void hazeEstimateAVX2(const float* aSums, const float* bSums, std::size_t stride, int rows,
                                              int y0, int y1, int x0, int x1, int radius, float* dark) {
    hazeEstimateLoop(aSums, bSums, stride, rows, y0, y1, x0, x1, radius, dark);
}
}  // namespace

void hazeSumsAlong(const float* line, int n, int x0, int x1, int radius, float* sums, float* squares) {
    detail::form(&hazeSumsAlongAVX2, &hazeSumsAlongPortable)(line, n, x0, x1, radius, sums, squares);
}

void hazeModelRows(const float* sums, const float* squares, std::size_t stride, int rows, int columns, int y0,
                   int y1, int x0, int x1, int radius, float* aSums, float* bSums) {
    detail::form(&hazeModelAVX2, &hazeModelPortable)(sums, squares, stride, rows, columns, y0, y1, x0, x1, radius,
                                                     aSums, bSums);
}

void hazeEstimateRows(const float* aSums, const float* bSums, std::size_t stride, int rows, int y0, int y1, int x0,
                      int x1, int radius, float* dark) {
    detail::form(&hazeEstimateAVX2, &hazeEstimatePortable)(aSums, bSums, stride, rows, y0, y1, x0, x1, radius, dark);
}

}  // namespace qx::base
