// SPDX-License-Identifier: Apache-2.0
// Internal to the Core Image stand-in: evaluation of an image recipe (kept in
// CIImage.cpp beside the recipe's nodes), for the context that renders it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "coreimage/CIImage.h"
#include "foundation/QXError.h"

namespace mtl {
class Device;
class Texture;
}  // namespace mtl

namespace ci::detail {

// Writes the image over `bounds` into texels (0, 0) .. (bounds.width, bounds.height)
// of `target` (at least that large). `reducedBlurs`: the context's
// reducedResolutionBlurs option.
bool renderInto(const Image& image, const Rect& bounds, const std::shared_ptr<mtl::Texture>& target, mtl::Device& device,
                qx::Error* error, bool reducedBlurs = false);
// The image over `bounds` as RGBA float values, rows of y = bounds.y first.
std::optional<std::vector<float>> renderFloats(const Image& image, const Rect& bounds, mtl::Device& device, qx::Error* error,
                                               bool reducedBlurs = false);

}  // namespace ci::detail
