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

// Pixels of one block of `qxOCIOBatch`: the lanes of a wide::f4.
inline constexpr unsigned kMetalBatchPixels = 8;
// Blocks that `qxOCIOBatch` transforms in one call. Each step runs over the
// blocks in turn before the next step begins: a block's step is a long chain of
// dependent operations (divisions, square roots, polynomials), and the blocks'
// chains are independent, so the processor works on the next block's chain
// while one waits, where a block alone would leave it idle.
inline constexpr unsigned kMetalBatchBlocks = 4;

// Metal source defining `float4 qxOCIO(...)` and the tables it samples; table k is
// bound as qxBound<k> with sampler qxSampler<k>.
//
// `batchSource`, placed after `source`, defines `void qxOCIOBatch(<the tables of
// qxOCIO>, thread wide::f4 (&p)[kMetalBatchBlocks])`: qxOCIO applied to the
// kMetalBatchBlocks blocks of kMetalBatchPixels pixels that p holds, each as a
// structure of arrays (see MTLWideLanes.h), each step of each stage run over all
// the pixels before the next step: eight lanes at once, block after block, where
// the step's text allows it, otherwise pixel by pixel, so the pixels' independent
// chains of operations overlap instead of each pixel waiting on its own long
// chain. Every pixel goes through the same operations in the same order as in
// qxOCIO, and every block as it would alone, so the bits are the same. Empty when
// a stage's text is not in the form that can be split into steps.
struct MetalProgram {
    std::string source;
    std::vector<ShaderTexture> textures;
    std::string batchSource;
};

}  // namespace qxcm
