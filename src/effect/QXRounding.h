// SPDX-License-Identifier: Apache-2.0
// The rounding the grading model's stored values use.
#pragma once

#include <cmath>

namespace qx::rounding {

// Nearest integer, halves away from zero.
inline double roundHalfAway(double value) { return std::round(value); }

}  // namespace qx::rounding
