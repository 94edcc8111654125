// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXSegmentReference.h"

#include <cmath>
#include <cstdint>

#include "metal/MTLHalf.h"

namespace qx::selftest {

namespace {

// Both values are rounded to half precision first, so floats that differ only below that precision
// count as equal.
bool sameHalf(float a, float b) {
    const std::uint16_t ha = mtl::halfFromFloat(a), hb = mtl::halfFromFloat(b);
    const bool nanA = (ha & 0x7c00) == 0x7c00 && (ha & 0x03ff) != 0, nanB = (hb & 0x7c00) == 0x7c00 && (hb & 0x03ff) != 0;
    if (nanA || nanB) return false;
    return ha == hb || ((ha | hb) & 0x7fff) == 0;  // -0 equals +0
}

}  // namespace

InertSplitVerdict judgeInertSplit(bool wholeRendered, bool splitRendered, std::span<const float> whole,
                                  std::span<const float> split) {
    InertSplitVerdict v;
    if (whole.size() != split.size() || whole.size() % 4 != 0) {
        // The verdict's pass stays false here, so mismatched or partial frames fail without any
        // pair being read.
        v.nonfiniteComponents = 1;
        return v;
    }
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const float a = whole[i], b = split[i];
        v.nonzeroComponents += b != 0.0f ? 1 : 0;
        if (!std::isfinite(a) || !std::isfinite(b)) {
            ++v.nonfiniteComponents;
            // Skipping the rest keeps NaN and infinity out of the maximum error; it also skips the
            // alpha test, which the second loop makes up for these pairs.
            continue;
        }
        if (a != b) ++v.changedComponents;
        const double d = std::fabs(double(a) - double(b));
        if (d > v.maxAbsoluteError) v.maxAbsoluteError = d;
        if (i % 4 == 3 && !sameHalf(a, b)) ++v.alphaMismatches;
    }
    for (std::size_t i = 3; i < whole.size(); i += 4)
        if (!std::isfinite(whole[i]) || !std::isfinite(split[i])) v.alphaMismatches += sameHalf(whole[i], split[i]) ? 0 : 1;
    // changedComponents and nonzeroComponents are reported but do not decide the result. Two equal
    // infinite alphas add no alpha mismatch, yet still fail through nonfiniteComponents. The
    // tolerance itself is excluded.
    v.pass = wholeRendered && splitRendered && v.alphaMismatches == 0 && v.nonfiniteComponents == 0 &&
             v.maxAbsoluteError < kInertSplitTolerance;
    return v;
}

}  // namespace qx::selftest
