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
#include "colormanagement/QXMetalProgram.h"

#include <memory>
#include <span>
#include <string>

namespace qxcm {

namespace detail {
struct TransformImpl;  // QXColorTransformImpl.h
}

class Transform {
public:
    using Impl = detail::TransformImpl;

    static Transform identity();
    // from -> ACEScg -> to; ACEScc ends are decoded/encoded by the program itself.
    static Transform convert(Space from, Space to);
    // working -> ACEScg -> [ACES 1.3 reference gamut compression] -> display/view.
    static Transform display(Space working, Output output, bool referenceGamutCompression);
    // The same transform without its last step when that step is the display's
    // encoding, a pure power 1/gamma of colour held at 0: the display's light,
    // max(0, c) where `display` gives max(0, c)^(1/gamma). Decoding the display
    // transform's codes would only undo that power. Throws std::invalid_argument
    // when the output's transform does not end in that power.
    static Transform displayLight(Space working, Output output, bool referenceGamutCompression, double gamma);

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
