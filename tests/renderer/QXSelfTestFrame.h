// SPDX-License-Identifier: Apache-2.0
// The self-test's 64 x 48 source fixture, premultiplied: alpha steps through
// 0 .. 1 along the diagonals, colour ramps across and down the frame. Shared by
// the mask and base-pass tests that hold the renderer to the self-test's models.
#pragma once

#include <cstddef>
#include <vector>

namespace qxtest {

inline constexpr int kSelfTestWidth = 64, kSelfTestHeight = 48;

inline std::vector<float> selfTestFrame() {
    std::vector<float> rgba(std::size_t(kSelfTestWidth * kSelfTestHeight * 4));
    for (int i = 0; i < kSelfTestHeight; ++i) {
        for (int j = 0; j < kSelfTestWidth; ++j) {
            const float a = float((i + j) % 5) * 0.25f;
            float* p = &rgba[std::size_t((i * kSelfTestWidth + j) * 4)];
            p[0] = a * (0.08f + 0.75f * float(j) / 63.0f);
            p[1] = a * (0.05f + 0.8f * float(i) / 47.0f);
            p[2] = a * (0.1f + 0.65f * float((3 * i + 7 * j) % 64) / 63.0f);
            p[3] = a;
        }
    }
    return rgba;
}

}  // namespace qxtest
