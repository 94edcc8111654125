// SPDX-License-Identifier: Apache-2.0
// The whites statistic the tone stage's whites slider scales by: the
// 99.5th-percentile code luminance of the original after the white-balance
// table, worked out as the pass's 256 threads do it. In: the frame's size and a
// luminance per sampled pixel (or a list of them); out: the statistic in 0..1
// (0.5 for an empty or unreadable frame).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qx::base {

// ---- Whites statistic ----------------------------------------------------------------------
// The 99.5th-percentile code luminance of the original after the white-balance
// table, in 256 steps, without shared memory: thread i of the 256 counts on its
// own the sampled pixels at or above threshold i / 256 and at or above (i + 1) /
// 256; the one thread whose first count reaches the 0.5 % tail and whose second
// does not writes (i + 1) / 256. Empty or unreadable frames leave 0.5.
inline constexpr int kWhitesThreads = 256;
inline constexpr int kWhitesSamples = 64;  // sample grid per side
inline constexpr float kWhitesTail = 0.005f;
// Sample index (sx, sy) of a kWhitesSamples grid over a w x h frame.
inline void whitesSamplePosition(int sx, int sy, int w, int h, int& x, int& y) {
    x = int((std::int64_t(2 * sx + 1) * w) / (2 * kWhitesSamples));
    y = int((std::int64_t(2 * sy + 1) * h) / (2 * kWhitesSamples));
}
// Thread i's verdict from its two counts over n finite samples: the value to write or < 0.
inline float whitesThreadResult(int i, int atOrAbove, int atOrAboveNext, int n) {
    const float tail = float(n) * kWhitesTail;
    const float need = tail > 1.0f ? tail : 1.0f;
    if (n == 0) return -1;
    if (i == 0 && float(atOrAbove) < need) return -1;
    if (float(atOrAbove) >= need && (i == kWhitesThreads - 1 || float(atOrAboveNext) < need))
        return float(i + 1) / float(kWhitesThreads);
    return -1;
}
// The sample grid of a w x h frame in reading order (rows first): `luma(x, y)`
// is the code luminance of the original's pixel after the white-balance table.
// A caller running many threads over one frame reads each luminance once here.
template <class Luma> inline void whitesSampleLumas(int w, int h, Luma&& luma, std::vector<float>& out) {
    out.clear();
    if (w <= 0 || h <= 0) return;
    out.reserve(std::size_t(kWhitesSamples) * kWhitesSamples);
    for (int sy = 0; sy < kWhitesSamples; ++sy)
        for (int sx = 0; sx < kWhitesSamples; ++sx) {
            int x, y;
            whitesSamplePosition(sx, sy, w, h, x, y);
            out.push_back(luma(x, y));
        }
}
// Thread i's counts over the sampled luminances: the value it writes, or < 0
// when it writes nothing. No shared memory, no ordering between threads, one
// writer.
inline float whitesThreadOver(int i, std::span<const float> lumas) {
    const float t0 = float(i) / float(kWhitesThreads), t1 = float(i + 1) / float(kWhitesThreads);
    int above = 0, next = 0, n = 0;
    for (const float l : lumas) {
        if (!(l == l) || l - l != 0.0f) continue;  // NaN and infinities are not measured
        ++n;
        above += l >= t0 ? 1 : 0;
        next += l >= t1 ? 1 : 0;
    }
    return whitesThreadResult(i, above, next, n);
}
// What the group's first `threads` threads (at most kWhitesThreads) leave in the
// statistic over the sampled luminances: the value of the last one that writes,
// or < 0 when none does. Every thread's two counts come from one pass: a
// finite l reaches the thresholds i / 256 for i = 0 .. k - 1, k = floor(256 l) + 1
// held to 0 .. 257 (256 l is exact, a power-of-two scale), so a histogram of k
// summed from the top gives each thread's counts as whitesThreadOver takes them.
inline float whitesGroupOver(std::span<const float> lumas, int threads) {
    int reached[kWhitesThreads + 2] = {};  // [k]: samples reaching exactly k thresholds
    int n = 0;
    for (const float l : lumas) {
        if (!(l == l) || l - l != 0.0f) continue;  // NaN and infinities are not measured
        ++n;
        const float s = l * float(kWhitesThreads);
        const int k = !(s >= 0.0f) ? 0 : s >= float(kWhitesThreads) ? kWhitesThreads + 1 : int(s) + 1;
        ++reached[k];
    }
    // above[i] = samples at or above i / 256: those reaching more than i thresholds.
    int above[kWhitesThreads + 2] = {};
    for (int i = kWhitesThreads; i >= 0; --i) above[i] = above[i + 1] + reached[i + 1];
    float result = -1;
    const int count = threads < kWhitesThreads ? threads : kWhitesThreads;
    for (int i = 0; i < count; ++i) {
        const float r = whitesThreadResult(i, above[i], above[i + 1], n);
        if (r >= 0.0f) result = r;
    }
    return result;
}
// Thread i's pass over the sample grid of a w x h frame on its own.
template <class Luma> inline float whitesThread(int i, int w, int h, Luma&& luma) {
    std::vector<float> lumas;
    whitesSampleLumas(w, h, luma, lumas);
    return whitesThreadOver(i, lumas);
}
// All 256 threads in turn (the CPU reference): 0.5 when none writes.
template <class Luma> inline float whitesStatisticOfFrame(int w, int h, Luma&& luma) {
    float result = 0.5f;
    for (int i = 0; i < kWhitesThreads; ++i) {
        const float r = whitesThread(i, w, h, luma);
        if (r >= 0) result = r;
    }
    return result;
}
// The statistic over a list of luminances already through the white-balance table.
float whitesStatistic(std::span<const float> lumas);

}  // namespace qx::base
