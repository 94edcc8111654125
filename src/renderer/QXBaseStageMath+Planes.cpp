// SPDX-License-Identifier: Apache-2.0
// The local-contrast planes' arithmetic (see QXLocalPlanesMath.h): box sums
// along and across lines, exact and carried window sums and their exponent
// spread, the gain and haze rows and channel ranges (the haze estimate's window
// sums are in QXBaseStageMath+Haze.cpp). Each helper has an AVX2 form and a portable one that give the same
// bits; the CPU-feature dispatch picks one on every call.
#include "renderer/QXBaseStageMath.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "metal/MTLCPUFeatures.h"

namespace qx::base {
namespace detail {

// The runs over float or double terms: the same sums in the same order (a float
// converts to double exactly), so the same bits either way.
template <class T>
void boxRunsPortable(const T* const* terms, int count, std::size_t offset, std::size_t blocks, double norm,
                     float* out) {
    typedef double f64x4 __attribute__((vector_size(32)));
    typedef float f32x4 __attribute__((vector_size(16)));
    typedef T t4 __attribute__((vector_size(4 * sizeof(T))));
    for (std::size_t b = 0; b < blocks; ++b, offset += 8, out += 8) {
        f64x4 low{}, high{};
        for (int k = 0; k < count; ++k) {
            t4 x, y;
            std::memcpy(&x, terms[k] + offset, sizeof x);
            std::memcpy(&y, terms[k] + offset + 4, sizeof y);
            low += __builtin_convertvector(x, f64x4);
            high += __builtin_convertvector(y, f64x4);
        }
        const f32x4 x = __builtin_convertvector(low * norm, f32x4), y = __builtin_convertvector(high * norm, f32x4);
        std::memcpy(out, &x, sizeof x);
        std::memcpy(out + 4, &y, sizeof y);
    }
}

namespace {
[[gnu::target("avx2")]] inline __m256d loadFour(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
[[gnu::target("avx2")]] inline __m256d loadFour(const double* p) { return _mm256_loadu_pd(p); }
}  // namespace

// Four runs at a time: eight independent sums keep both adders busy.
template <class T>
[[gnu::target("avx2")]] void boxRunsAVX2(const T* const* terms, int count, std::size_t offset, std::size_t blocks,
                                         double norm, float* out) {
    const __m256d scale = _mm256_set1_pd(norm);
#define QX_STORE_SUM(sum, to) _mm_storeu_ps(to, _mm256_cvtpd_ps(_mm256_mul_pd(sum, scale)))
    std::size_t b = 0;
    for (; b + 4 <= blocks; b += 4, offset += 32, out += 32) {
        __m256d s[8];
        for (__m256d& v : s) v = _mm256_setzero_pd();
        for (int k = 0; k < count; ++k) {
            const T* t = terms[k] + offset;
            for (int j = 0; j < 8; ++j) s[j] = _mm256_add_pd(s[j], loadFour(t + 4 * j));
        }
        for (int j = 0; j < 8; ++j) QX_STORE_SUM(s[j], out + 4 * j);
    }
    for (; b + 2 <= blocks; b += 2, offset += 16, out += 16) {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
        for (int k = 0; k < count; ++k) {
            const T* t = terms[k] + offset;
            s0 = _mm256_add_pd(s0, loadFour(t));
            s1 = _mm256_add_pd(s1, loadFour(t + 4));
            s2 = _mm256_add_pd(s2, loadFour(t + 8));
            s3 = _mm256_add_pd(s3, loadFour(t + 12));
        }
        QX_STORE_SUM(s0, out);
        QX_STORE_SUM(s1, out + 4);
        QX_STORE_SUM(s2, out + 8);
        QX_STORE_SUM(s3, out + 12);
    }
    if (b < blocks) {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0;
        for (int k = 0; k < count; ++k) {
            const T* t = terms[k] + offset;
            s0 = _mm256_add_pd(s0, loadFour(t));
            s1 = _mm256_add_pd(s1, loadFour(t + 4));
        }
        QX_STORE_SUM(s0, out);
        QX_STORE_SUM(s1, out + 4);
    }
#undef QX_STORE_SUM
}

template void boxRunsPortable<float>(const float* const*, int, std::size_t, std::size_t, double, float*);
template void boxRunsPortable<double>(const double* const*, int, std::size_t, std::size_t, double, float*);
// The instantiations take the template's target; an explicit instantiation may
// not repeat the attribute (clang refuses an attribute list there).
template void boxRunsAVX2<float>(const float* const*, int, std::size_t, std::size_t, double, float*);
template void boxRunsAVX2<double>(const double* const*, int, std::size_t, std::size_t, double, float*);

WideRuns wideRuns() { return form(&boxRunsAVX2<double>, &boxRunsPortable<double>); }
BoxRuns boxRuns() { return form(&boxRunsAVX2<float>, &boxRunsPortable<float>); }

}  // namespace detail

namespace {
// Windows up to this radius go through the runs; wider ones are summed one position at a time.
constexpr int kMaxRunRadius = 32;
}  // namespace

namespace {
template <class T> detail::Runs<T> runsFor();
template <> detail::BoxRuns runsFor<float>() { return detail::boxRuns(); }
template <> detail::WideRuns runsFor<double>() { return detail::wideRuns(); }

template <class T> void boxAlongOf(const T* line, int n, int i0, int i1, int radius, float* out) {
    const double norm = 1.0 / (2 * radius + 1);
    // Positions whose window stays inside the line sum without clamping, eight at
    // a time; the order of each sum is the same.
    int inner0 = std::clamp(radius, i0, i1), inner1 = std::clamp(n - radius, inner0, i1);
    if (radius > kMaxRunRadius) inner1 = inner0;
    std::array<const T*, 2 * kMaxRunRadius + 1> terms;
    // Positions [a, b) whose windows reach past an end: their windows' values
    // (the end values repeated) laid out in a line of their own, summed by the
    // runs as the inner positions are (from 0, in window order, as one position
    // at a time would: the same bits).
    auto clamped = [&](int a, int b) {
        if (a >= b) return;
        if (radius > kMaxRunRadius) {
            for (int i = a; i < b; ++i) {
                double s = 0;
                for (int k = -radius; k <= radius; ++k) s += line[std::clamp(i + k, 0, n - 1)];
                out[i - i0] = float(s * norm);
            }
            return;
        }
        const std::size_t blocks = std::size_t(b - a + 7) / 8;
        thread_local std::vector<T> values;
        thread_local std::vector<float> sums;
        values.resize(blocks * 8 + std::size_t(2 * radius));
        sums.resize(blocks * 8);
        T* const padded = values.data();
        for (int j = 0; j < int(values.size()); ++j) padded[j] = line[std::clamp(a - radius + j, 0, n - 1)];
        for (int k = 0; k <= 2 * radius; ++k) terms[std::size_t(k)] = padded + k;
        runsFor<T>()(terms.data(), 2 * radius + 1, 0, blocks, norm, sums.data());
        std::copy(sums.data(), sums.data() + (b - a), out + (a - i0));
    };
    clamped(i0, inner0);
    const std::size_t blocks = std::size_t(inner1 - inner0) / 8;
    if (blocks > 0) {
        for (int k = 0; k <= 2 * radius; ++k) terms[std::size_t(k)] = line + k;
        runsFor<T>()(terms.data(), 2 * radius + 1, std::size_t(inner0 - radius), blocks, norm, out + (inner0 - i0));
    }
    clamped(inner0 + int(blocks) * 8, i1);
}
}  // namespace

void boxAlong(const float* line, int n, int i0, int i1, int radius, float* out) {
    boxAlongOf(line, n, i0, i1, radius, out);
}
void boxAlong(const double* line, int n, int i0, int i1, int radius, float* out) {
    boxAlongOf(line, n, i0, i1, radius, out);
}

void boxAcrossLines(const float* const* lines, int n, int radius, float* out) {
    const double norm = 1.0 / (2 * radius + 1);
    std::size_t blocks = n > 0 ? std::size_t(n) / 8 : 0;
    if (radius > kMaxRunRadius) blocks = 0;
    if (blocks > 0) detail::boxRuns()(lines, 2 * radius + 1, 0, blocks, norm, out);
    for (int x = int(blocks) * 8; x < n; ++x) {
        double s = 0;
        for (int k = 0; k <= 2 * radius; ++k) s += lines[k][x];
        out[x] = float(s * norm);
    }
}

namespace {
inline void carryAcrossLoop(double* sums, const float* entering, const float* leaving, int n, double norm,
                            float* out) {
    for (int x = 0; x < n; ++x) {
        const double sum = sums[x] + double(entering[x]) - double(leaving[x]);
        sums[x] = sum;
        out[x] = float(sum * norm);
    }
}
[[gnu::target("avx2")]] void carryAcrossAVX2(double* sums, const float* entering, const float* leaving, int n,
                                             double norm, float* out) {
    const __m256d scale = _mm256_set1_pd(norm);
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m256d sum = _mm256_sub_pd(_mm256_add_pd(_mm256_loadu_pd(sums + x), detail::loadFour(entering + x)),
                                          detail::loadFour(leaving + x));
        _mm256_storeu_pd(sums + x, sum);
        _mm_storeu_ps(out + x, _mm256_cvtpd_ps(_mm256_mul_pd(sum, scale)));
    }
    carryAcrossLoop(sums + x, entering + x, leaving + x, n - x, norm, out + x);
}
}  // namespace

void carryAcross(double* sums, const float* entering, const float* leaving, int n, double norm, float* out) {
    detail::form(&carryAcrossAVX2, &carryAcrossLoop)(sums, entering, leaving, n, norm, out);
}

void boxAcross(const float* plane, std::size_t stride, int rows, int y, int x0, int x1, int radius, float* out) {
    std::vector<const float*> lines(std::size_t(2 * radius + 1));
    for (int k = -radius; k <= radius; ++k)
        lines[std::size_t(k + radius)] = plane + std::size_t(std::clamp(y + k, 0, rows - 1)) * stride + std::size_t(x0);
    boxAcrossLines(lines.data(), x1 - x0, radius, out);
}

namespace {
// The largest magnitude and the smallest non-zero one (its bits less one: zero
// wraps to the top), eight floats at a time; their exponent fields are the
// spread's ends, a subnormal's field counted as 1.
[[gnu::always_inline]] inline ExponentSpread spreadOf(const float* values, int n) {
    typedef std::uint32_t u32x8 __attribute__((vector_size(32)));
    u32x8 high8{}, low8 = high8 - 1u;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        u32x8 bits;
        std::memcpy(&bits, values + i, sizeof bits);
        const u32x8 magnitude = bits & 0x7fffffffu, less = magnitude - 1u;
        high8 = magnitude > high8 ? magnitude : high8;
        low8 = less < low8 ? less : low8;
    }
    std::uint32_t high = 0, low = ~0u;
    for (int k = 0; k < 8; ++k) {
        high = high8[k] > high ? high8[k] : high;
        low = low8[k] < low ? low8[k] : low;
    }
    for (; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        const std::uint32_t magnitude = bits & 0x7fffffffu, less = magnitude - 1u;
        high = magnitude > high ? magnitude : high;
        low = less < low ? less : low;
    }
    if (high == 0) return ExponentSpread{};  // every value zero
    return ExponentSpread{std::max(int((low + 1u) >> 23), 1), std::max(int(high >> 23), 1)};
}
ExponentSpread spreadPortable(const float* values, int n) { return spreadOf(values, n); }
[[gnu::target("avx2")]] ExponentSpread spreadAVX2(const float* values, int n) { return spreadOf(values, n); }
}  // namespace

ExponentSpread exponentSpread(const float* values, int n) {
    const auto spread = detail::form(&spreadAVX2, &spreadPortable);
    return spread(values, n);
}

bool sumsAreExact(const ExponentSpread& spread, int terms) {
    if (spread.low > spread.high) return true;  // every value zero
    int c = 0;
    while ((1 << c) < terms) ++c;
    return c + spread.high - spread.low <= 29;
}

namespace {

// Window sums by doubling: level k holds the sums of 2^k neighbours (level 0
// the line itself), and a window is the sum of the levels of its length's
// binary digits, the widest first. Exactness makes the order free. The levels
// are worked out once for every window length asked for.
struct ExactRuns {
    int radius;       // the window's
    int first, count;  // windows starting at line[first .. first + count)
    float* out;
};
[[gnu::always_inline]] inline void exactWindows(const double* line, int span, const ExactRuns* runs, int runCount,
                                                double* scratch) {
    typedef double f64x4 __attribute__((vector_size(32)));
    typedef float f32x4 __attribute__((vector_size(16)));
    // Four doubles from memory added to a register, passed by reference: its
    // ABI differs with and without AVX.
    auto add = [](f64x4& to, const double* at) {
        f64x4 v;
        std::memcpy(&v, at, sizeof v);
        to += v;
    };
    int longest = 1;
    for (int r = 0; r < runCount; ++r) longest = std::max(longest, 2 * runs[r].radius + 1);
    // line[0, span) holds every value the windows read; each level is worked
    // out four sums at a time.
    const double* levels[8] = {line};
    int top = 0;
    while ((2 << top) <= longest) {
        const double* below = levels[top];
        double* level = scratch + std::size_t(top) * std::size_t(span);
        const int half = 1 << top, n = span - (2 << top) + 1;
        int i = 0;
#pragma GCC unroll 4
        for (; i + 4 <= n; i += 4) {
            f64x4 v{};
            add(v, below + i);
            add(v, below + i + half);
            std::memcpy(level + i, &v, sizeof v);
        }
        for (; i < n; ++i) level[i] = below[i] + below[i + half];
        levels[++top] = level;
    }
    for (int r = 0; r < runCount; ++r) {
        const int length = 2 * runs[r].radius + 1, count = runs[r].count;
        const double norm = 1.0 / length;
        const double* parts[8];
        int used = 0;
        for (int k = top, at = runs[r].first; k >= 0; --k)
            if (length & (1 << k)) {
                parts[used++] = levels[k] + at;
                at += 1 << k;
            }
        float* out = runs[r].out;
        int i = 0;
        // The number of parts fixed at compile time for the common window
        // lengths, so that the loop over them is straight code.
        auto wide = [&](auto partCount) {
            constexpr int n = decltype(partCount)::value;
            for (; i + 4 <= count; i += 4) {
                f64x4 sum{};
                for (int d = 0; d < (n > 0 ? n : used); ++d) add(sum, parts[d] + i);
                const f32x4 v = __builtin_convertvector(sum * norm, f32x4);
                std::memcpy(out + i, &v, sizeof v);
            }
        };
        switch (used) {
        case 1: wide(std::integral_constant<int, 1>{}); break;
        case 2: wide(std::integral_constant<int, 2>{}); break;
        case 3: wide(std::integral_constant<int, 3>{}); break;
        case 4: wide(std::integral_constant<int, 4>{}); break;
        default: wide(std::integral_constant<int, 0>{}); break;
        }
        for (; i < count; ++i) {
            double sum = 0;
            for (int d = 0; d < used; ++d) sum += parts[d][i];
            out[i] = float(sum * norm);
        }
    }
}
void exactWindowsPortable(const double* line, int span, const ExactRuns* runs, int runCount, double* scratch) {
    exactWindows(line, span, runs, runCount, scratch);
}
[[gnu::target("avx2")]] void exactWindowsAVX2(const double* line, int span, const ExactRuns* runs, int runCount,
                                              double* scratch) {
    exactWindows(line, span, runs, runCount, scratch);
}

// Window sums carried along the line: the sums of four neighbours are worked
// out once (pairs, then pairs of pairs), and the sums of the windows four starts
// on are those of the windows before them plus the four values entering each
// and less the four leaving, four windows to a register. Every partial sum is a
// signed sum of at most 2 radius + 9 of the values: exact where that many are,
// and then the in-order sums' bits. A few adds a window, whatever its radius.
[[gnu::always_inline]] inline void carriedWindows(const double* line, int span, const ExactRuns* runs, int runCount,
                                                  double* fours) {
    typedef double f64x4 __attribute__((vector_size(32)));
    typedef float f32x4 __attribute__((vector_size(16)));
    auto load = [](f64x4& to, const double* at) { std::memcpy(&to, at, sizeof to); };
    // fours[j] = line[j] + line[j + 1] + line[j + 2] + line[j + 3]: pairs, then in
    // place the pairs of pairs (position j reads j and j + 2, ahead of what the
    // pass has written).
    int j = 0;
    for (; j + 4 <= span - 1; j += 4) {
        f64x4 a, b;
        load(a, line + j), load(b, line + j + 1);
        a += b;
        std::memcpy(fours + j, &a, sizeof a);
    }
    for (; j < span - 1; ++j) fours[j] = line[j] + line[j + 1];
    j = 0;
    for (; j + 4 <= span - 3; j += 4) {
        f64x4 a, b;
        load(a, fours + j), load(b, fours + j + 2);
        a += b;
        std::memcpy(fours + j, &a, sizeof a);
    }
    for (; j < span - 3; ++j) fours[j] = fours[j] + fours[j + 2];
    for (int r = 0; r < runCount; ++r) {
        const int length = 2 * runs[r].radius + 1, count = runs[r].count;
        const double norm = 1.0 / length;
        const double* const at = line + runs[r].first;
        const double* const leaving = fours + runs[r].first;
        const double* const entering = leaving + length;
        float* const out = runs[r].out;
        int i = 0;
        if (count >= 4) {
            f64x4 sum{};
            for (int k = 0; k < length; ++k) {
                f64x4 v;
                load(v, at + k);
                sum += v;
            }
            for (;;) {
                const f32x4 v = __builtin_convertvector(sum * norm, f32x4);
                std::memcpy(out + i, &v, sizeof v);
                if (i + 8 > count) break;
                f64x4 in, gone;
                load(in, entering + i), load(gone, leaving + i);
                sum = sum + in - gone;
                i += 4;
            }
            i += 4;
        }
        for (; i < count; ++i) {
            double sum = 0;
            for (int k = 0; k < length; ++k) sum += at[i + k];
            out[i] = float(sum * norm);
        }
    }
}
void carriedWindowsPortable(const double* line, int span, const ExactRuns* runs, int runCount, double* fours) {
    carriedWindows(line, span, runs, runCount, fours);
}
[[gnu::target("avx2")]] void carriedWindowsAVX2(const double* line, int span, const ExactRuns* runs, int runCount,
                                                double* fours) {
    carriedWindows(line, span, runs, runCount, fours);
}

void boxAlongWindows(const double* line, int n, int i0, int i1, int count, const int* radii, float* const* outs,
                     bool carried) {
    // Windows that reach past either end are clamped: they go the in-order way,
    // as do the windows of a radius too wide for the levels.
    ExactRuns runs[8];
    int used = 0, widest = 0;
    for (int r = 0; r < count; ++r) {
        const int radius = radii[r];
        const int inner0 = std::clamp(radius, i0, i1), inner1 = std::clamp(n - radius, inner0, i1);
        if (inner1 - inner0 < 8 || radius > 63 || used == 8) {
            boxAlong(line, n, i0, i1, radius, outs[r]);
            continue;
        }
        boxAlong(line, n, i0, inner0, radius, outs[r]);
        boxAlong(line, n, inner1, i1, radius, outs[r] + (inner1 - i0));
        runs[used++] = ExactRuns{radius, inner0 - radius, inner1 - inner0, outs[r] + (inner0 - i0)};
        widest = std::max(widest, radius);
    }
    if (used == 0) return;
    // The windows go a stretch of starts at a time, each stretch with levels of its
    // own: a whole line's levels (several arrays of doubles as long as the line,
    // 30 KB each at 4K) outgrow the nearest cache, a stretch's stay in it. Exact
    // sums come out the same whichever levels make them.
    constexpr int kStretch = 512;
    int start = runs[0].first, end = runs[0].first + runs[0].count;
    for (int r = 1; r < used; ++r)
        start = std::min(start, runs[r].first), end = std::max(end, runs[r].first + runs[r].count);
    thread_local std::vector<double> scratch;
    scratch.resize(std::size_t(kStretch + 2 * widest + 1) * 7);
    const auto windows = carried ? detail::form(&carriedWindowsAVX2, &carriedWindowsPortable)
                                 : detail::form(&exactWindowsAVX2, &exactWindowsPortable);
    for (int a = start; a < end; a += kStretch) {
        const int b = std::min(a + kStretch, end);
        // The runs' windows starting in [a, b), over the values they read: line[lo, hi).
        ExactRuns part[8];
        int parts = 0, lo = b, hi = a;
        for (int r = 0; r < used; ++r) {
            const int s0 = std::max(a, runs[r].first), s1 = std::min(b, runs[r].first + runs[r].count);
            if (s0 >= s1) continue;
            part[parts++] = ExactRuns{runs[r].radius, s0, s1 - s0, runs[r].out + (s0 - runs[r].first)};
            lo = std::min(lo, s0), hi = std::max(hi, s1 + 2 * runs[r].radius);
        }
        if (parts == 0) continue;
        for (int r = 0; r < parts; ++r) part[r].first -= lo;
        windows(line + lo, hi - lo, part, parts, scratch.data());
    }
}

}  // namespace

void boxAlongExact(const double* line, int n, int i0, int i1, int count, const int* radii, float* const* outs) {
    boxAlongWindows(line, n, i0, i1, count, radii, outs, false);
}
void boxAlongCarried(const double* line, int n, int i0, int i1, int count, const int* radii, float* const* outs) {
    boxAlongWindows(line, n, i0, i1, count, radii, outs, true);
}

void boxAlongExact(const double* line, int n, int i0, int i1, int radius, float* out) {
    boxAlongExact(line, n, i0, i1, 1, &radius, &out);
}

namespace {
// The first n (at most eight) values of `in` as a block, the lanes past n zero,
// and the first n lanes of a block to `out`: for a row's tail (its whole blocks
// are copied at a fixed size, which the compiler keeps in registers).
inline void loadTail(const float* in, int n, f32x8& v) {
    v = f32x8{};
    std::memcpy(&v, in, std::size_t(n) * sizeof(float));
}
inline void storeTail(const f32x8& v, int n, float* out) { std::memcpy(out, &v, std::size_t(n) * sizeof(float)); }

// The row loops work on their own copy of the plan: the rows they write could
// alias the caller's, so its numbers and tests would be fetched again for every
// block.
[[gnu::always_inline]] inline void gainRowLoop(const LocalContrastPlan& plan, const LocalRadii& radiiIn,
                                               const GainRowInputs& in, int n, float* out) {
    const LocalContrastPlan p = plan;
    const LocalRadii radii = radiiIn;
    f32x8 l, blurs[kLocalBlurs], ownLow, ownHigh, nearLow, nearHigh, gain;
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        std::memcpy(&l, in.luma + x, sizeof l);
        for (int k = 0; k < kLocalBlurs; ++k) std::memcpy(&blurs[k], in.blurs[k] + x, sizeof l);
        std::memcpy(&ownLow, in.ownLow + x, sizeof l), std::memcpy(&ownHigh, in.ownHigh + x, sizeof l);
        std::memcpy(&nearLow, in.nearLow + x, sizeof l), std::memcpy(&nearHigh, in.nearHigh + x, sizeof l);
        localGain(p, radii, l, blurs, ownLow, ownHigh, nearLow, nearHigh, gain);
        std::memcpy(out + x, &gain, sizeof gain);
    }
    if (x == n) return;
    loadTail(in.luma + x, n - x, l);
    for (int k = 0; k < kLocalBlurs; ++k) loadTail(in.blurs[k] + x, n - x, blurs[k]);
    loadTail(in.ownLow + x, n - x, ownLow), loadTail(in.ownHigh + x, n - x, ownHigh);
    loadTail(in.nearLow + x, n - x, nearLow), loadTail(in.nearHigh + x, n - x, nearHigh);
    localGain(p, radii, l, blurs, ownLow, ownHigh, nearLow, nearHigh, gain);
    storeTail(gain, n - x, out + x);
}
[[gnu::target("avx2")]] void gainRowAVX2(const LocalContrastPlan& p, const LocalRadii& radii, const GainRowInputs& in,
                                         int n, float* out) {
    gainRowLoop(p, radii, in, n, out);
}

inline void hazeFactorsLoop(const LocalContrastPlan& plan, float* values, int n) {
    const LocalContrastPlan p = plan;
    f32x8 dark, factor;
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        std::memcpy(&dark, values + x, sizeof dark);
        localHaze(p, dark, factor);
        std::memcpy(values + x, &factor, sizeof factor);
    }
    if (x == n) return;
    loadTail(values + x, n - x, dark);
    localHaze(p, dark, factor);
    storeTail(factor, n - x, values + x);
}
[[gnu::target("avx2")]] void hazeFactorsAVX2(const LocalContrastPlan& p, float* values, int n) {
    hazeFactorsLoop(p, values, n);
}
}  // namespace

void gainRow(const LocalContrastPlan& p, const LocalRadii& radii, const GainRowInputs& in, int n, float* out) {
    const auto gain = detail::form(&gainRowAVX2, &gainRowLoop);
    gain(p, radii, in, n, out);
}

namespace {
// The smallest of low[k] and low[k + offset] and the largest of high[k] and
// high[k + offset], for k in [0, n), into outLow[k] and outHigh[k], a block at a
// time; the outputs may be the inputs (each block is read before it is written).
[[gnu::always_inline]] inline void rangeOfPairs(const float* low, const float* high, int n, int offset,
                                                float* outLow, float* outHigh) {
    f32x8 al, bl, ah, bh;
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        std::memcpy(&al, low + k, sizeof al), std::memcpy(&bl, low + k + offset, sizeof bl);
        std::memcpy(&ah, high + k, sizeof ah), std::memcpy(&bh, high + k + offset, sizeof bh);
        al = al < bl ? al : bl, ah = ah > bh ? ah : bh;
        std::memcpy(outLow + k, &al, sizeof al), std::memcpy(outHigh + k, &ah, sizeof ah);
    }
    for (; k < n; ++k) {
        const float l0 = low[k], l1 = low[k + offset], h0 = high[k], h1 = high[k + offset];
        outLow[k] = l0 < l1 ? l0 : l1;
        outHigh[k] = h0 > h1 ? h0 : h1;
    }
}
// The range along a line by doubling: the line padded with its end values on
// either side (clamp-to-edge, which repeats values and so changes no smallest or
// largest); then, in place, the range of each run of 2, 4, ... `span` positions
// from the one before (span the largest power of two not above the window's
// 2 radius + 1); a window's range is that of the run at its first position and
// the run ending at its last, which overlap. Every pass is eight positions at a
// time, a few passes whatever the radius.
[[gnu::always_inline]] inline void rangeAlongLoop(const float* low, const float* high, int n, int x0, int x1,
                                                  int radius, float* outLow, float* outHigh) {
    if (x0 >= x1) return;
    const int size = 2 * radius + 1, first = x0 - radius, count = (x1 + radius) - first;
    int span = 1;
    while (span * 2 <= size) span *= 2;
    thread_local std::vector<float> scratch;
    scratch.resize(std::size_t(count) * 2);
    float* const lows = scratch.data();
    float* const highs = lows + count;
    // The positions inside the line, [inFirst, inLast), and the end values either side.
    const int inFirst = std::max(first, 0), inLast = std::min(first + count, n);
    int i = 0;
    for (; i < inFirst - first; ++i) lows[i] = low[0], highs[i] = high[0];
    copyFloats(low + inFirst, inLast - inFirst, lows + i);
    copyFloats(high + inFirst, inLast - inFirst, highs + i);
    for (i += inLast - inFirst; i < count; ++i) lows[i] = low[n - 1], highs[i] = high[n - 1];
    // Position i of a pass reads i and i + step, ahead of every position the pass
    // has written: in place.
    for (int step = 1; step < span; step *= 2) rangeOfPairs(lows, highs, count - step, step, lows, highs);
    // Window x covers padded positions [x - x0, x - x0 + 2 radius].
    rangeOfPairs(lows, highs, x1 - x0, size - span, outLow, outHigh);
}
void rangeAlongPortable(const float* low, const float* high, int n, int x0, int x1, int radius, float* outLow,
                        float* outHigh) {
    rangeAlongLoop(low, high, n, x0, x1, radius, outLow, outHigh);
}
[[gnu::target("avx2")]] void rangeAlongAVX2(const float* low, const float* high, int n, int x0, int x1, int radius,
                                            float* outLow, float* outHigh) {
    rangeAlongLoop(low, high, n, x0, x1, radius, outLow, outHigh);
}
// Eight positions at a time down every line, held in registers until the last
// line (the lines in order either way: the same bits).
[[gnu::always_inline]] inline void rangeAcrossLoop(const float* const* lows, const float* const* highs, int lines,
                                                   int n, float* outLow, float* outHigh) {
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        f32x8 low, high;
        std::memcpy(&low, lows[0] + x, sizeof low);
        std::memcpy(&high, highs[0] + x, sizeof high);
        for (int k = 1; k < lines; ++k) {
            f32x8 l, h;
            std::memcpy(&l, lows[k] + x, sizeof l);
            std::memcpy(&h, highs[k] + x, sizeof h);
            low = low < l ? low : l;
            high = high > h ? high : h;
        }
        std::memcpy(outLow + x, &low, sizeof low);
        std::memcpy(outHigh + x, &high, sizeof high);
    }
    for (; x < n; ++x) {
        float low = lows[0][x], high = highs[0][x];
        for (int k = 1; k < lines; ++k) {
            low = low < lows[k][x] ? low : lows[k][x];
            high = high > highs[k][x] ? high : highs[k][x];
        }
        outLow[x] = low, outHigh[x] = high;
    }
}
void rangeAcrossPortable(const float* const* lows, const float* const* highs, int lines, int n, float* outLow,
                         float* outHigh) {
    rangeAcrossLoop(lows, highs, lines, n, outLow, outHigh);
}
[[gnu::target("avx2")]] void rangeAcrossAVX2(const float* const* lows, const float* const* highs, int lines, int n,
                                             float* outLow, float* outHigh) {
    rangeAcrossLoop(lows, highs, lines, n, outLow, outHigh);
}
// Four blocks of eight positions at a time up from the last line, the range
// so far held in registers and stored into each line as it is passed.
[[gnu::always_inline]] inline void rangeToLastLoop(float* const* lows, float* const* highs, int lines, int n) {
    if (lines < 2) return;
    auto load = [](f32x8& v, const float* at) { std::memcpy(&v, at, sizeof v); };
    auto store = [](float* at, const f32x8& v) { std::memcpy(at, &v, sizeof v); };
    int x = 0;
    for (; x + 32 <= n; x += 32) {
        f32x8 l0, l1, l2, l3, h0, h1, h2, h3;
        load(l0, lows[lines - 1] + x), load(l1, lows[lines - 1] + x + 8);
        load(l2, lows[lines - 1] + x + 16), load(l3, lows[lines - 1] + x + 24);
        load(h0, highs[lines - 1] + x), load(h1, highs[lines - 1] + x + 8);
        load(h2, highs[lines - 1] + x + 16), load(h3, highs[lines - 1] + x + 24);
        for (int k = lines - 2; k >= 0; --k) {
            float* const low = lows[k] + x;
            float* const high = highs[k] + x;
            f32x8 a, b, c, d;
            load(a, low), load(b, low + 8), load(c, low + 16), load(d, low + 24);
            l0 = a < l0 ? a : l0, l1 = b < l1 ? b : l1, l2 = c < l2 ? c : l2, l3 = d < l3 ? d : l3;
            store(low, l0), store(low + 8, l1), store(low + 16, l2), store(low + 24, l3);
            load(a, high), load(b, high + 8), load(c, high + 16), load(d, high + 24);
            h0 = a > h0 ? a : h0, h1 = b > h1 ? b : h1, h2 = c > h2 ? c : h2, h3 = d > h3 ? d : h3;
            store(high, h0), store(high + 8, h1), store(high + 16, h2), store(high + 24, h3);
        }
    }
    for (; x + 8 <= n; x += 8) {
        f32x8 low, high;
        load(low, lows[lines - 1] + x), load(high, highs[lines - 1] + x);
        for (int k = lines - 2; k >= 0; --k) {
            f32x8 l, h;
            load(l, lows[k] + x), load(h, highs[k] + x);
            low = l < low ? l : low;
            high = h > high ? h : high;
            store(lows[k] + x, low), store(highs[k] + x, high);
        }
    }
    for (; x < n; ++x)
        for (int k = lines - 2; k >= 0; --k) {
            lows[k][x] = lows[k][x] < lows[k + 1][x] ? lows[k][x] : lows[k + 1][x];
            highs[k][x] = highs[k][x] > highs[k + 1][x] ? highs[k][x] : highs[k + 1][x];
        }
}
// Eight positions at a time; each block of both lines is read before its
// output is written, so the output may be the first line.
[[gnu::always_inline]] inline void rangeOfTwoLoop(const float* lowA, const float* highA, const float* lowB,
                                                  const float* highB, int n, float* outLow, float* outHigh) {
    int x = 0;
#pragma GCC unroll 4
    for (; x + 8 <= n; x += 8) {
        f32x8 low, high, l, h;
        std::memcpy(&low, lowA + x, sizeof low), std::memcpy(&l, lowB + x, sizeof l);
        std::memcpy(&high, highA + x, sizeof high), std::memcpy(&h, highB + x, sizeof h);
        low = low < l ? low : l;
        high = high > h ? high : h;
        std::memcpy(outLow + x, &low, sizeof low);
        std::memcpy(outHigh + x, &high, sizeof high);
    }
    for (; x < n; ++x) {
        const float l = lowA[x] < lowB[x] ? lowA[x] : lowB[x], h = highA[x] > highB[x] ? highA[x] : highB[x];
        outLow[x] = l, outHigh[x] = h;
    }
}
void rangeOfTwoPortable(const float* lowA, const float* highA, const float* lowB, const float* highB, int n,
                        float* outLow, float* outHigh) {
    rangeOfTwoLoop(lowA, highA, lowB, highB, n, outLow, outHigh);
}
[[gnu::target("avx2")]] void rangeOfTwoAVX2(const float* lowA, const float* highA, const float* lowB,
                                            const float* highB, int n, float* outLow, float* outHigh) {
    rangeOfTwoLoop(lowA, highA, lowB, highB, n, outLow, outHigh);
}
void rangeToLastPortable(float* const* lows, float* const* highs, int lines, int n) {
    rangeToLastLoop(lows, highs, lines, n);
}
[[gnu::target("avx2")]] void rangeToLastAVX2(float* const* lows, float* const* highs, int lines, int n) {
    rangeToLastLoop(lows, highs, lines, n);
}
}  // namespace

void rangeAlong(const float* low, const float* high, int n, int x0, int x1, int radius, float* outLow,
                float* outHigh) {
    detail::form(&rangeAlongAVX2, &rangeAlongPortable)(low, high, n, x0, x1, radius, outLow, outHigh);
}

void rangeAcrossLines(const float* const* lows, const float* const* highs, int lines, int n, float* outLow,
                      float* outHigh) {
    detail::form(&rangeAcrossAVX2, &rangeAcrossPortable)(lows, highs, lines, n, outLow, outHigh);
}

void rangeToLastLines(float* const* lows, float* const* highs, int lines, int n) {
    detail::form(&rangeToLastAVX2, &rangeToLastPortable)(lows, highs, lines, n);
}

void rangeOfTwoLines(const float* lowA, const float* highA, const float* lowB, const float* highB, int n,
                     float* outLow, float* outHigh) {
    detail::form(&rangeOfTwoAVX2, &rangeOfTwoPortable)(lowA, highA, lowB, highB, n, outLow, outHigh);
}

void hazeFactors(const LocalContrastPlan& p, float* values, int n) {
    const auto factors = detail::form(&hazeFactorsAVX2, &hazeFactorsLoop);
    factors(p, values, n);
}

}  // namespace qx::base
