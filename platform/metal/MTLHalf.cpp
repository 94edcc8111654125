// SPDX-License-Identifier: Apache-2.0
// Scalar binary16 conversion and the run-time choice of the F16C path.
#include "metal/MTLHalf.h"

#include <cstring>

#include "metal/MTLCPUFeatures.h"

namespace mtl {
namespace half_detail {

bool processorHasF16C() noexcept { return cpu::has(cpu::F16C); }

namespace {

std::uint16_t scalarFromFloat(float value) {
    std::uint32_t f;
    std::memcpy(&f, &value, 4);
    const std::uint32_t sign = (f >> 16) & 0x8000u;
    const std::uint32_t absBits = f & 0x7fffffffu;
    if (absBits >= 0x7f800000u) {
        if (absBits == 0x7f800000u) return std::uint16_t(sign | 0x7c00u);
        // NaN: keep the top ten payload bits and make it quiet.
        return std::uint16_t(sign | 0x7e00u | ((absBits >> 13) & 0x03ffu));
    }
    if (absBits >= 0x477ff000u) return std::uint16_t(sign | 0x7c00u);  // rounds to or past 65520: infinity
    const std::uint32_t exponent = absBits >> 23;
    if (exponent >= 113) {
        // Normal half: drop 13 mantissa bits with round to nearest even.
        const std::uint32_t rebiased = absBits - (112u << 23);
        const std::uint32_t lsb = (rebiased >> 13) & 1u;
        return std::uint16_t(sign | ((rebiased + 0x0fffu + lsb) >> 13));
    }
    if (exponent < 102) return std::uint16_t(sign);  // below half the smallest subnormal: zero
    // Subnormal half: the value in units of 2^-24, rounded to nearest even.
    const std::uint32_t mantissa = (absBits & 0x007fffffu) | 0x00800000u;
    const std::uint32_t shift = 126u - exponent;  // 14..24
    const std::uint32_t truncated = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    const std::uint32_t rounded = truncated + ((remainder > halfway || (remainder == halfway && (truncated & 1u))) ? 1u : 0u);
    return std::uint16_t(sign | rounded);
}

float scalarToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x03ffu;
    std::uint32_t f;
    if (exponent == 0x1fu) {
        // Infinity, or NaN made quiet (as VCVTPH2PS does).
        f = sign | 0x7f800000u | (mantissa << 13) | (mantissa ? 0x00400000u : 0u);
    } else if (exponent != 0) {
        f = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        f = sign;
    } else {
        // Subnormal: normalise.
        std::uint32_t e = 113;
        while ((mantissa & 0x0400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        f = sign | (e << 23) | ((mantissa & 0x03ffu) << 13);
    }
    float out;
    std::memcpy(&out, &f, 4);
    return out;
}

}  // namespace

void floatToHalfScalar(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) destination[i] = scalarFromFloat(source[i]);
}
void halfToFloatScalar(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) destination[i] = scalarToFloat(source[i]);
}

}  // namespace half_detail

std::uint16_t halfFromFloat(float value) noexcept {
    std::uint16_t out;
    half_detail::floatToHalfScalar(&value, &out, 1);
    return out;
}
float floatFromHalf(std::uint16_t bits) noexcept {
    float out;
    half_detail::halfToFloatScalar(&bits, &out, 1);
    return out;
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    if (half_detail::processorHasF16C()) half_detail::floatToHalfF16C(source, destination, count);
    else half_detail::floatToHalfScalar(source, destination, count);
}
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    if (half_detail::processorHasF16C()) half_detail::halfToFloatF16C(source, destination, count);
    else half_detail::halfToFloatScalar(source, destination, count);
}

}  // namespace mtl
