// SPDX-License-Identifier: Apache-2.0
// QXColorProfileGPU: the conversion of one QXColorProfile on one device, on
// RGBA32Float textures: a `prepare` kernel (scrub, un-premultiply, HLG reference
// decode), the platform's colour conversion into the target space, and a `restore`
// kernel (alpha back, premultiply). Both kernels are compiled at run time from text
// held here; without the HLG decode the same three steps run fused, row by row, in
// one pass over the frame, eight pixels at a time (same arithmetic, no
// intermediate frames). Conversions on one converter run one at a time;
// converters of different profiles or devices run in parallel.
//
// Errors are of domain "com.quilo.huedeck.profile", code 1, except Metal's own
// errors from compiling the kernels, which pass through unchanged.
#pragma once

#include "colormanagement/QXColorProfile.h"
#include "colorsync/CGColorSpace.h"
#include "foundation/QXError.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mtl {
class CommandQueue;
class ComputePipelineState;
class Device;
class Texture;
}  // namespace mtl

class QXColorProfileGPU {
public:
    static std::shared_ptr<QXColorProfileGPU> initWithDevice(const std::shared_ptr<mtl::Device>& device,
                                                             const std::shared_ptr<QXColorProfile>& profile,
                                                             qx::Error* error);

    // Converts `input` into `output`; YES when the output holds the converted image.
    // A failure before the final pass leaves the output untouched.
    bool renderInput(const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                     std::int32_t alpha, std::uint64_t workspaceBudget, const std::atomic<bool>* cancelled,
                     qx::Error* error) const;

    const std::shared_ptr<QXColorProfile>& profile() const noexcept { return m_profile; }

    // The kernel text compiled for non-identity profiles.
    static const char* kernelSource() noexcept;

    QXColorProfileGPU(const QXColorProfileGPU&) = delete;
    QXColorProfileGPU& operator=(const QXColorProfileGPU&) = delete;

private:
    QXColorProfileGPU() = default;
    bool renderLocked(const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                      std::int32_t alpha, std::uint64_t workspaceBudget, const std::atomic<bool>* cancelled,
                      qx::Error* error) const;
    // Without the HLG decode: the three steps fused in one pass over the rows, with
    // no intermediate texture.
    bool renderRows(const std::shared_ptr<mtl::Texture>& input, const std::shared_ptr<mtl::Texture>& output,
                    std::int32_t alpha, std::uint64_t workspaceBudget, const std::atomic<bool>* cancelled,
                    qx::Error* error) const;
    cg::ColorConversionInfoRef platformConversion() const;
    bool kernelPass(const std::shared_ptr<mtl::ComputePipelineState>& pipeline,
                    const std::vector<std::shared_ptr<mtl::Texture>>& textures, std::int32_t alpha,
                    const std::atomic<bool>* cancelled, qx::Error* error) const;

    std::shared_ptr<mtl::Device> m_device;
    std::shared_ptr<mtl::CommandQueue> m_queue;
    std::shared_ptr<QXColorProfile> m_profile;
    std::shared_ptr<mtl::ComputePipelineState> m_prepare;
    std::shared_ptr<mtl::ComputePipelineState> m_restore;
    // The platform's conversion from the profile's conversion source into its
    // target, set up by the first conversion under m_mutex; null when the
    // platform cannot convert between them.
    mutable cg::ColorConversionInfoRef m_conversion;
    mutable bool m_conversionMade = false;
    mutable std::mutex m_mutex;
};
