// SPDX-License-Identifier: Apache-2.0
// Internal to the Core Image stand-in: evaluation of an image recipe (kept in
// CIImage.cpp beside the recipe's nodes), for the context that renders it.
#pragma once

#include <cstddef>
#include <functional>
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
// of `target` (at least that large).
bool renderInto(const Image& image, const Rect& bounds, const std::shared_ptr<mtl::Texture>& target, mtl::Device& device,
                qx::Error* error);
// The image over `bounds`, handed over a row at a time as RGBA float values:
// row(j, values) for the row of y = bounds.y + j, on the pool's threads (each row
// once, in no set order). False with the error when the image cannot be made.
bool renderRows(const Image& image, const Rect& bounds, mtl::Device& device, qx::Error* error,
                const std::function<void(std::size_t j, const float* rgba)>& row);

}  // namespace ci::detail
