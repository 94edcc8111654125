// SPDX-License-Identifier: Apache-2.0
// The judgement of an inert split: a frame rendered with the native stages split
// by a tool layer that changes nothing (its only mask has zero strength) against
// the same frame rendered whole. Splitting must leave every colour component
// within 0.006 of the whole render, keep every component finite and keep alpha
// exactly, compared as half-precision numbers (so -0 equals +0 and a NaN equals
// nothing). A pure function of the two read-backs.
#pragma once

#include <cstddef>
#include <span>

namespace qx::selftest {

inline constexpr double kInertSplitTolerance = 0.006;

struct InertSplitVerdict {
    bool pass = false;
    double maxAbsoluteError = 0;      // over every finite component pair
    std::size_t changedComponents = 0;  // pairs that differ
    std::size_t nonfiniteComponents = 0;  // pairs with a non-finite side (1 for frames of different lengths)
    std::size_t nonzeroComponents = 0;  // components of the split frame that are not zero
    std::size_t alphaMismatches = 0;
};

// `whole` is the reference, `split` the frame under test, both RGBA floats read
// back from the half-float destination; `wholeRendered` and `splitRendered` say
// whether each render succeeded.
InertSplitVerdict judgeInertSplit(bool wholeRendered, bool splitRendered, std::span<const float> whole,
                                  std::span<const float> split);

}  // namespace qx::selftest
