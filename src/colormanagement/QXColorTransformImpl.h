// SPDX-License-Identifier: Apache-2.0
// The shared, immutable state behind a qxcm::Transform (its Transform::Impl): its
// key, its OpenColorIO stages with their CPU processors, and the ACEScc flags; and
// the program generator that reads it. Internal to the core.
#pragma once

#include "colormanagement/QXCMConfig.h"
#include "colormanagement/QXMetalProgram.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qxcm::detail {

struct TransformImpl {
    TransformImpl(std::string key, std::vector<OCIO::ConstProcessorRcPtr> stages, bool acesccIn, bool acesccOut);

    std::string key;
    std::vector<OCIO::ConstProcessorRcPtr> processors;
    std::vector<OCIO::ConstCPUProcessorRcPtr> cpuProcessors;
    bool identity = true;
    bool acesccInput = false;
    bool acesccOutput = false;
};

// Fills a shader description for stage `index` of a transform. Program generation
// takes it as a parameter so that tests can hand in descriptions that no transform
// of the configuration produces (uniforms, oversized or unsupported tables).
using ShaderStageSource =
    std::function<OCIO::GpuShaderDescRcPtr(std::size_t index, const OCIO::ConstProcessorRcPtr& processor)>;

// The production source: OpenColorIO's Metal text of the stage's optimised GPU
// processor, with the function name and resource prefix of the stage.
OCIO::GpuShaderDescRcPtr extractMetalStage(std::size_t index, const OCIO::ConstProcessorRcPtr& processor);

MetalProgram generateMetalProgram(const TransformImpl& impl, const ShaderStageSource& source);

}  // namespace qxcm::detail
