// SPDX-License-Identifier: Apache-2.0
// Pure CPU references of the scope path, used by the self-test to judge the
// workspace's and the viewer's choice of frame and the renderer's canvas histogram.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "foundation/NSTime.h"
#include "foundation/NSValue.h"

// The time whose frame the scopes show for a requested host time: a request that
// falls exactly on the clip's exclusive end (start + duration, compared as rational
// numbers) is moved back one frame duration, but not before the start; every other
// request, and every request where a time is not numeric, a duration or frame
// duration value is below 1 or has a non-zero epoch, is returned unchanged.
ns::Time QXScopeDisplayTime(const ns::Time& time, const ns::Time& start, const ns::Time& duration,
                            const ns::Time& frameDuration);

// The histogram of packed float RGBA pixels (16 bytes each) in the 1025-count layout
// of the canvas histogram: 256 luma bins, 256 bins each for red, green and blue, and
// the number of counted pixels, as 4100 bytes of native-order unsigned 32-bit
// counts. A pixel counts when r, g, b are finite and alpha is finite and above 0;
// values are binned as stored (not divided by alpha), clamped to 0..1, times 255,
// rounded half away from zero; luma is 0.2126 R + 0.7152 G + 0.0722 B evaluated with
// fused multiply-adds in double. nullopt when the length is not a multiple of 16.
std::optional<ns::Bytes> QXHistogramFromRGBA(std::span<const std::uint8_t> pixels);
