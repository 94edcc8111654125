// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXScopeReference.h"

#include <array>
#include <cmath>
#include <cstring>

ns::Time QXScopeDisplayTime(const ns::Time& time, const ns::Time& start, const ns::Time& duration,
                            const ns::Time& frameDuration) {
    if (!time.isNumeric() || !start.isNumeric() || !duration.isNumeric() || !frameDuration.isNumeric()) return time;
    // The value field alone is tested, whatever the timescale.
    if (duration.value < 1 || frameDuration.value < 1) return time;
    if (duration.epoch != 0 || frameDuration.epoch != 0) return time;
    const ns::Time end = ns::add(start, duration);
    // Only an exact hit on the end is moved. With start 10 s, duration 5 s and one-second frames,
    // 15 s becomes 14 s, while 14.9 s and 16 s come back unchanged.
    if (!end.isNumeric() || ns::compare(time, end) != 0) return time;
    const ns::Time last = ns::subtract(end, frameDuration);
    // A frame duration longer than the clip would land before its start, so the start is used
    // instead.
    return ns::compare(last, start) < 0 ? start : last;
}

namespace {

// value clamped to 0..1, times 255, nearest integer with halves away from zero.
std::size_t bin(double value) {
    const double clamped = value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
    return static_cast<std::size_t>(std::round(clamped * 255.0));
}

}  // namespace

std::optional<ns::Bytes> QXHistogramFromRGBA(std::span<const std::uint8_t> pixels) {
    // An empty span passes this test and yields 1025 zero counts, not nullopt.
    if (pixels.size() % 16 != 0) return std::nullopt;
    std::array<std::uint32_t, 1025> counts{};
    for (std::size_t offset = 0; offset < pixels.size(); offset += 16) {
        float p[4];
        std::memcpy(p, pixels.data() + offset, sizeof p);
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(p[3]) ||
            !(p[3] > 0.0f))
            continue;
        // Green is multiplied first and red and blue are fused on in that order; another order can
        // round differently and move a pixel on a bin boundary.
        double t = double(p[1]) * 0.7152;
        t = std::fma(double(p[0]), 0.2126, t);
        t = std::fma(double(p[2]), 0.0722, t);
        // Luma is clamped only after summing: (2, 0, 0) gives 0.4252 and luma bin 108, while its
        // red channel is clamped to 1 and lands in bin 255, index 511.
        counts[bin(t)] += 1;
        for (std::size_t channel = 0; channel < 3; ++channel) {
            // Clamped in single precision first, then widened.
            const float c = p[channel] < 0.0f ? 0.0f : (p[channel] > 1.0f ? 1.0f : p[channel]);
            counts[256 + 256 * channel + bin(double(c))] += 1;
        }
        counts[1024] += 1;
    }
    ns::Bytes bytes(sizeof counts);
    std::memcpy(bytes.data(), counts.data(), sizeof counts);
    return bytes;
}
