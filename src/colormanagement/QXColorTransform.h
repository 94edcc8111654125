// SPDX-License-Identifier: Apache-2.0
// qxcm::Transform: the colour transform of the system. An immutable object shared by
// handle, built on the process's OpenColorIO configuration and identified by a text
// key. Three kinds: the identity, a conversion between two spaces (always through
// ACEScg), and an output transform from a working space to a display and view.
// Transforms apply to pixels on the CPU here and become Metal programs
// (`metalProgram`) for the GPU.
//
// Factories and `apply` throw: std::invalid_argument for undefined identifiers and
// alpha representations, OpenColorIO's exceptions unchanged, std::runtime_error from
// program generation. Callers at the edge of the core turn them into error values.
#pragma once

#include "colormanagement/QXColorSpaces.h"

#include <cstdint>
#include <memory>
#include <span>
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

class Transform {
public:
    struct Impl;

    static Transform identity();
    // from -> ACEScg -> to; ACEScc ends are decoded/encoded by the program itself.
    static Transform convert(Space from, Space to);
    // working -> ACEScg -> [ACES 1.3 reference gamut compression] -> display/view.
    static Transform display(Space working, Output output, bool referenceGamutCompression);

    bool isIdentity() const noexcept;
    const std::string& key() const noexcept;

    // Converts pixels in place. Non-finite values never leave a non-identity
    // transform: they become 0. Throws std::invalid_argument "Unknown alpha
    // representation" for an alpha other than 0 or 1 (checked first, also for the
    // identity) and passes on OpenColorIO's exceptions.
    void apply(std::span<QXCompositeRGBA> pixels, Alpha alpha) const;

    MetalProgram metalProgram() const;

    const Impl& impl() const noexcept { return *m_impl; }

private:
    explicit Transform(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<const Impl> m_impl;
};

// The ACEScc curve as the program computes it (never OpenColorIO), in double
// precision; the Metal text carries the same formulas in single precision.
float acesccDecode(float x) noexcept;
float acesccEncode(float x) noexcept;

}  // namespace qxcm
