// SPDX-License-Identifier: Apache-2.0
// QXFieldNumbers: the text of the inspector's and the mask panel's number fields, both
// ways. A value is shown with a printf pattern, zero never with a sign; a typed text is
// read as a plain decimal number after the full-width forms a Chinese input method
// types ("０.５", "５０％", the ideographic space) are folded to their ASCII forms.
// Beside them, whether a slider beside such a field was moved at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

// printf of one number with `pattern`; a value that rounds to zero shows no sign
// ("-0.00", "-0" and "-0%" read "0.00", "0" and "0%").
std::string QXFieldNumberText(const char* pattern, double value);

// The text with every full-width form (U+FF01 .. U+FF5E) replaced by its ASCII
// character and every ideographic space (U+3000) by a space; anything else as it stands.
std::string QXFoldFullWidth(std::string_view text);

// A typed number: folded (the minus sign U+2212 too, as "-"), white space around it
// removed and, when `percent`, one trailing "%" dropped with the white space before
// it; the rest must be a finite decimal number (digits, a point, a sign, an exponent
// in either case) filling the whole text. Hexadecimal forms, "inf" and "nan" are
// refused, as is anything else. Zero comes back without a sign ("-0", "-1e-400").
std::optional<double> QXParseFieldNumber(std::string_view typed, bool percent);

// Whether a slider's value after a press, drag or release differs from `shown`, the
// value the last refresh put on it. A press on the knob that does not move lands on
// the shown value only up to the rounding of the knob's geometry (point to fraction
// to value), which stays far below a billionth of the range; a value within that is
// the shown one, and writing it would change nothing the user sees.
bool QXSliderValueMoved(double value, double shown, double minValue, double maxValue);

}  // namespace qx
