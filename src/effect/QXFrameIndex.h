// SPDX-License-Identifier: Apache-2.0
// Frame counting for the film grain: which frame of the effect a host time is, and
// the grain key that keeps the grain still for a number of frames.
//
// The index counts whole frame durations from the effect's start, rounded toward
// minus infinity (a time one microsecond before the start is frame -1, not 0), in
// exact 128-bit arithmetic, so NTSC durations such as 1001/30000 s land on whole
// frames without drift.
#pragma once

#include <cstdint>

#include "foundation/NSTime.h"

// The frame index of host time `time` for an effect that starts at `start` and whose
// frames last `frameDuration`:
// - a time that is not numeric gives 0;
// - a frame duration that is not numeric or whose value is not above 0 counts as 1/30 s;
// - the start is subtracted only when it is numeric and has the time's epoch;
// - index = (value x duration timescale) / (timescale x duration value), rounded toward
//   minus infinity and saturated to the signed 64-bit range; a divisor below 1 gives 0.
std::int64_t QXFrameIndex(const ns::Time& time, const ns::Time& start, const ns::Time& frameDuration);

// The block of `hold` frames that frame `index` belongs to: floor(index / hold), with
// hold rounded to the nearest integer (halves away from zero) and limited to 1..5.
std::int64_t QXFilmHoldBlock(std::int64_t index, double hold);

// The film grain key of a frame: floor(index / hold) + round(seed) in signed 64-bit
// arithmetic (wrapping), truncated to 32 bits. Frames of one hold block share a key.
std::uint32_t QXFilmGrainKey(std::int64_t index, double hold, double seed);
