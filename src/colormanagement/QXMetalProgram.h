// SPDX-License-Identifier: Apache-2.0
// What a colour transform becomes for the GPU: the Metal source the run-time
// compiler builds and the lookup tables it samples. A plain value, shared by the
// transform (QXColorTransform.h) and the program generator behind it
// (QXColorTransformImpl.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxcm {

// One lookup table that a generated Metal program samples.
struct ShaderTexture {
    std::uint32_t dimension = 1;  // 1, 2 or 3
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth = 1;
    std::uint32_t channels = 1;  // 1 (red only) or 3 (RGB)
    bool linear = false;         // linear filtering asked for
    std::vector<float> values;   // channel fastest, then x, y, z
};

// Pixels that `qxOCIOBatch` transforms in one call.
inline constexpr unsigned kMetalBatchPixels = 8;

// Metal source defining `float4 qxOCIO(...)` and the tables it samples; table k is
// bound as qxBound<k> with sampler qxSampler<k>.
//
// `batchSource`, placed after `source`, defines `void qxOCIOBatch(<the tables of
// qxOCIO>, thread wide::f4& p)`: qxOCIO applied to the kMetalBatchPixels pixels
// that p holds as a structure of arrays (see MTLWideLanes.h), each step of each
// stage run over all the pixels before the next step: eight lanes at once where
// the step's text allows it, otherwise pixel by pixel, so the pixels' independent
// chains of operations overlap instead of each pixel waiting on its own long
// chain. Every pixel goes through the same operations in the same order as in
// qxOCIO, so the bits are the same. Empty when a stage's text is not in the form
// that can be split into steps.
struct MetalProgram {
    std::string source;
    std::vector<ShaderTexture> textures;
    std::string batchSource;
};

}  // namespace qxcm
