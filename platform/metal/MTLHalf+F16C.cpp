// SPDX-License-Identifier: Apache-2.0
// The F16C row conversions (this file alone is built with -mf16c; it is called
// only after the processor reported the extension).
#include <immintrin.h>

#include <cstring>

#include "metal/MTLHalf.h"

namespace mtl::half_detail {

void floatToHalfF16C(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    std::size_t i = 0;
    // Four conversions a turn, as below (the film's blurs write their frames
    // through here).
    for (; i + 32 <= count; i += 32) {
        for (std::size_t k = 0; k < 32; k += 8) {
            const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i + k), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i + k), h);
        }
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
    }
    for (; i < count; ++i) {
        const __m128i h = _mm_cvtps_ph(_mm_set_ss(source[i]), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        destination[i] = std::uint16_t(_mm_extract_epi16(h, 0));
    }
}

void halfToFloatF16C(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
    std::size_t i = 0;
    // Four conversions a turn: a load-and-convert and a store each, so the loop's
    // count, compare and branch no longer cost as much as the work (a frame's
    // rows read for the scale filters go through here).
    for (; i + 32 <= count; i += 32) {
        for (std::size_t k = 0; k < 32; k += 8) {
            const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + k));
            _mm256_storeu_ps(destination + i + k, _mm256_cvtph_ps(h));
        }
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) {
        const __m128 f = _mm_cvtph_ps(_mm_cvtsi32_si128(source[i]));
        destination[i] = _mm_cvtss_f32(f);
    }
}

}  // namespace mtl::half_detail
