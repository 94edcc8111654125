// SPDX-License-Identifier: Apache-2.0
// The MetalPerformanceShaders filters the system uses, run as host commands of a
// command buffer, in order with its kernels:
//
// - MPSImageGaussianBlur: separable; sigma up to 3 by a direct kernel of radius
//   ceil(4 sigma) (error below 3e-5 against a true Gaussian), above that by
//   Deriche's fourth-order recursive filter (causal and anticausal; within 1e-4
//   on a unit step, 1e-3 of an impulse's peak), so the cost per pixel never
//   grows with sigma.
// - MPSImageLanczosScale: Lanczos-3 resampling to the destination's size; when
//   shrinking the kernel widens by the scale factor so that it also filters.
//
// Both read any texture format, work in 32-bit float and write the destination's
// format. Edges: clamp (the edge texel repeats) or zero.
//
// The blur holds no frame-sized intermediate: its rows pass in bands (at 4K about
// 16 MB of band buffers and recursion states instead of a 133 MB float plane),
// with the same bits as one pass over the whole frame.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "metal/MTLCommandBuffer.h"
#include "metal/MTLDevice.h"
#include "metal/MTLTexture.h"

namespace mtl {

enum class MPSImageEdgeMode : unsigned long { Zero = 0, Clamp = 1 };

class MPSImageGaussianBlur {
public:
    MPSImageGaussianBlur(std::shared_ptr<Device> device, float sigma) : m_device(std::move(device)), m_sigma(sigma) {}
    float sigma() const { return m_sigma; }
    MPSImageEdgeMode edgeMode = MPSImageEdgeMode::Zero;

    // Source and destination: 2D textures of one size (they may be the same).
    void encode(const std::shared_ptr<CommandBuffer>& commandBuffer, const std::shared_ptr<Texture>& source,
                const std::shared_ptr<Texture>& destination) const;

private:
    std::shared_ptr<Device> m_device;
    float m_sigma;
};

class MPSImageLanczosScale {
public:
    explicit MPSImageLanczosScale(std::shared_ptr<Device> device) : m_device(std::move(device)) {}
    // Scales the whole source onto the whole destination.
    void encode(const std::shared_ptr<CommandBuffer>& commandBuffer, const std::shared_ptr<Texture>& source,
                const std::shared_ptr<Texture>& destination) const;

private:
    std::shared_ptr<Device> m_device;
};

// The filters' work itself, run at once on the calling thread (spread over the
// software GPU's pool): for host commands of other stand-ins that blur or scale
// inside a step of their own. Errors as the encoded filters report them.
bool MPSRunGaussianBlur(float sigma, MPSImageEdgeMode mode, const Texture& source, const Texture& destination,
                        qx::Error* error);
// `sourceFlipped`: the source is scaled as if turned upside down first (its last
// row taken as row 0), the same pixels as a flipped copy gives, without the copy.
bool MPSRunLanczosScale(const Texture& source, const Texture& destination, qx::Error* error,
                        bool sourceFlipped = false);
// The same scale to width x height with its rows handed over as they are made,
// row(y, values) with `width` RGBA floats, on the pool's threads (each row once,
// in no set order): a reader of the rows takes them while they are in cache,
// and no texture of the whole result is written.
bool MPSRunLanczosScaleRows(const Texture& source, std::size_t width, std::size_t height, qx::Error* error,
                            bool sourceFlipped, const std::function<void(std::size_t y, const float* rgba)>& row);

// The radius in texels of the sampled kernel the full-resolution Gaussian blur of
// `sigma` applies directly (sigma up to 3; 0 for larger sigmas, which filter
// recursively): out to 4 sigma, less outer taps that weigh under 2^-16 of the
// kernel. Its taps are e^(-i^2 / (2 sigma^2)), |i| <= radius, normalised.
int MPSGaussianDirectRadius(float sigma);

}  // namespace mtl
