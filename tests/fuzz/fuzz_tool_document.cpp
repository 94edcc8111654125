// SPDX-License-Identifier: Apache-2.0
// A tool document from outside (a property list): validation either refuses it or
// gives data that reads back as a document that validates to the same data. Every
// mask of an accepted document evaluates at a few times, and the render snapshot,
// the display order and each layer's uniforms are computed without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "effect/QXToolState.h"
#include "foundation/NSPropertyList.h"
#include "foundation/NSTime.h"

namespace {

void walkMasks(const ns::Value& masks, const ns::Time* times, std::size_t count) {
    if (!masks.isArray()) return;
    for (const ns::Value& mask : masks.array()) {
        for (std::size_t i = 0; i < count; ++i) {
            (void)QXMaskAtTime(mask, times[i]);
            (void)QXStampMotionAtTime(mask, times[i]);
            (void)QXStampSourceAtTime(mask, times[i]);
            (void)QXStampSamplingScaleAtTime(mask, times[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qx::Error error;
    const auto document = ns::readPropertyList(data, size, &error);
    if (!document) return 0;
    const auto validated = QXValidatedToolData(*document);
    if (!validated) return 0;
    const auto back = ns::readPropertyList(*validated, &error);
    if (!back || !QXValidToolDocument(*back)) std::abort();
    const auto again = QXValidatedToolData(*back);
    if (!again || *again != *validated) std::abort();

    const ns::Time times[] = {ns::Time::make(0, 1), ns::Time::make(1001, 24000), ns::Time::make(-5, 3),
                              ns::Time::make(1 << 30, 1)};
    (void)QXToolDisplayOrder(*back);
    (void)QXUnifiedRenderOrder(*back);
    const ns::Value& layers = (*back)["layers"];
    if (layers.isArray()) {
        for (const ns::Value& layer : layers.array()) {
            (void)QXToolUniforms(layer);
            (void)QXToolIsNeutral(layer);
            walkMasks(layer["masks"], times, 4);
        }
    }
    const ns::Value& baseMasks = (*back)["baseMasks"];
    if (baseMasks.isDictionary()) {
        for (const auto& [node, masks] : baseMasks.dictionary()) walkMasks(masks, times, 4);
    }
    walkMasks((*back)["sharedMasks"], times, 4);
    walkMasks((*back)["mosaicRenderMasks"], times, 4);
    for (const ns::Time& time : times) (void)QXToolRenderSnapshot(*back, time);
    return 0;
}
