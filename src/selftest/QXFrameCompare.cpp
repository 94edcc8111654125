// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXFrameCompare.h"

#include <cmath>

#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

Difference difference(const HalfReadback& reference, const HalfReadback& candidate) noexcept {
    Difference d;
    if (reference.size() != candidate.size()) {
        d.nonfiniteComponents = 1;
        return d;
    }
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double r = mtl::floatFromHalf(reference[i]), c = mtl::floatFromHalf(candidate[i]);
        if (!std::isfinite(r) || !std::isfinite(c)) {
            ++d.nonfiniteComponents;
            continue;
        }
        const double delta = std::fabs(r - c);
        if (delta > d.maxAbsoluteError) d.maxAbsoluteError = delta;
        if (delta > 0.00001) ++d.changedComponents;
        if (c != 0.0) ++d.nonzeroComponents;
    }
    return d;
}

ns::Dictionary measure(Difference d) {
    return ns::Dictionary{{"maxAbsoluteError", ns::Value(d.maxAbsoluteError)},
                          {"changedComponents", ns::Value(static_cast<unsigned long long>(d.changedComponents))},
                          {"nonfiniteComponents", ns::Value(static_cast<unsigned long long>(d.nonfiniteComponents))},
                          {"nonzeroComponents", ns::Value(static_cast<unsigned long long>(d.nonzeroComponents))}};
}

HalfReadback read(const fx::ImageTile& tile, const mtl::Device& device) {
    const fx::TextureRef texture = tile.metalTextureForDevice(device);
    if (!texture) return {};
    const std::size_t width = texture->width(), height = texture->height();
    HalfReadback values(width * height * 4, 0);
    texture->getBytes(values.data(), width * 8, mtl::Region::make2D(0, 0, width, height), 0);
    return values;
}

HalfReadback render(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                    const mtl::Device& device, QXUniforms uniforms, const ns::Value& paths, const std::string& name) {
    qx::Error error;
    bool described = false;
    const bool rendered =
        renderer.renderSource(source, destination, uniforms, paths, ns::Value::data(ns::Bytes()), ns::Value(), &error);
    if (!rendered) described = !error.localizedDescription.empty();
    const std::string detail = rendered ? std::string() : (described ? error.localizedDescription : kNoErrorDescription);
    run.need(name, rendered, ns::Dictionary{{"error", ns::Value(detail)}});
    return read(destination, device);
}

}  // namespace qx::diagnostics
