// SPDX-License-Identifier: Apache-2.0
#include "effect/QXFrameIndex.h"
#include "effect/QXRounding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Int128 = __int128;

// Floor division of 128-bit integers with a positive divisor.
Int128 floorDivide(Int128 numerator, Int128 divisor) {
    Int128 quotient = numerator / divisor;
    if (numerator % divisor != 0 && numerator < 0) --quotient;
    return quotient;
}

std::int64_t saturate(Int128 value) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    if (value < lo) return lo;
    if (value > hi) return hi;
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t QXFrameIndex(const ns::Time& time, const ns::Time& start, const ns::Time& frameDuration) {
    if (!time.isNumeric()) return 0;
    ns::Time duration = frameDuration;
    if (!duration.isNumeric() || duration.value <= 0) duration = ns::Time::make(1, 30);
    ns::Time t = time;
    if (start.isNumeric() && start.epoch == time.epoch) t = ns::subtract(time, start);
    if (!t.isNumeric()) return 0;
    const Int128 numerator = Int128(t.value) * Int128(duration.timescale);
    const Int128 divisor = Int128(t.timescale) * Int128(duration.value);
    if (divisor < 1) return 0;
    return saturate(floorDivide(numerator, divisor));
}

std::int64_t QXFilmHoldBlock(std::int64_t index, double hold) {
    double rounded = std::isfinite(hold) ? qx::rounding::roundHalfAway(hold) : 1.0;
    if (!(rounded >= 1.0)) rounded = 1.0;
    if (rounded > 5.0) rounded = 5.0;
    const auto h = static_cast<std::int64_t>(rounded);
    return static_cast<std::int64_t>(floorDivide(index, h));
}

std::uint32_t QXFilmGrainKey(std::int64_t index, double hold, double seed) {
    // The seed is a catalogue value with a small range; saturate anyway so that a
    // damaged record cannot reach undefined behaviour in the conversion.
    double s = std::isfinite(seed) ? qx::rounding::roundHalfAway(seed) : 0.0;
    s = std::clamp(s, -9.2e18, 9.2e18);
    const auto block = static_cast<std::uint64_t>(QXFilmHoldBlock(index, hold));
    return static_cast<std::uint32_t>(block + static_cast<std::uint64_t>(static_cast<std::int64_t>(s)));
}
