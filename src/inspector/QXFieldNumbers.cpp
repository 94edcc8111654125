// SPDX-License-Identifier: Apache-2.0
// Number fields' text: showing values and reading typed numbers; sliders' moves.
#include "inspector/QXFieldNumbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qx {

namespace {

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isDecimalCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

// The minus sign (U+2212) that text set by a typesetter, a copied figure or some
// input methods holds in place of the hyphen-minus.
std::string foldMinusSigns(std::string_view text) {
    static constexpr std::string_view kMinus = "\xE2\x88\x92";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (text.starts_with(kMinus)) {
            out.push_back('-');
            text.remove_prefix(kMinus.size());
        } else {
            out.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

std::string QXFieldNumberText(const char* pattern, double value) {
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, pattern, value);
    if (n < 0) return {};
    std::string text(buffer);
    // A negative value that rounds to zero keeps its sign in printf; nobody reads
    // "-0.00" as anything but zero, so it shows as zero.
    const bool zero = text.find_first_of("0123456789") != std::string::npos &&
                      text.find_first_of("123456789") == std::string::npos;
    if (zero && !text.empty() && text.front() == '-') text.erase(0, 1);
    return text;
}

std::string QXFoldFullWidth(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        if (i + 2 < text.size() && byte(0) == 0xEF && (byte(1) == 0xBC || byte(1) == 0xBD) &&
            (byte(2) & 0xC0) == 0x80) {
            // U+FF00 + low six bits (EF BC xx) or U+FF40 + low six bits (EF BD xx).
            const unsigned code = 0xFF00u + (byte(1) == 0xBD ? 0x40u : 0u) + (byte(2) & 0x3Fu);
            if (code >= 0xFF01 && code <= 0xFF5E) {
                out.push_back(static_cast<char>(code - 0xFEE0));
                i += 3;
                continue;
            }
        }
        if (i + 2 < text.size() && byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {
            out.push_back(' ');
            i += 3;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::optional<double> QXParseFieldNumber(std::string_view typed, bool percent) {
    const std::string folded = foldMinusSigns(QXFoldFullWidth(typed));
    std::size_t begin = 0;
    std::size_t end = folded.size();
    const auto trimEnd = [&] {
        while (end > begin && isSpace(static_cast<unsigned char>(folded[end - 1]))) --end;
    };
    while (begin < end && isSpace(static_cast<unsigned char>(folded[begin]))) ++begin;
    trimEnd();
    // "50 %" as typesetting writes a percentage, as well as "50%".
    if (percent && end > begin && folded[end - 1] == '%') {
        --end;
        trimEnd();
    }
    if (begin == end) return std::nullopt;
    const std::string body = folded.substr(begin, end - begin);
    // strtod also reads "inf", "nan" and hexadecimal numbers ("0x10" as 16); none of
    // them is a number a user types into a field.
    for (char c : body)
        if (!isDecimalCharacter(c)) return std::nullopt;
    char* stop = nullptr;
    const double value = std::strtod(body.c_str(), &stop);
    if (stop != body.c_str() + body.size() || !std::isfinite(value)) return std::nullopt;
    // "-0", and a negative number too small for a double ("-1e-400"), read as -0.0;
    // stored with its sign it would show "-0" in other views and compare unequal bit
    // for bit with the zero a reset writes. Zero has no sign here.
    return value == 0 ? 0.0 : value;
}

bool QXSliderValueMoved(double value, double shown, double minValue, double maxValue) {
    return std::fabs(value - shown) > std::fabs(maxValue - minValue) * 1e-9;
}

}  // namespace qx
