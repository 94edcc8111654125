// SPDX-License-Identifier: Apache-2.0
// A small frame of straight colours from deep negatives to bright highlights
// (opaque and half covered) rendered through the unmanaged entry of a renderer,
// and whether what it rendered is finite: shared by the catalogue's finite-frame
// test and the plug-in state's render fuzzer.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace qx::testing {

inline constexpr std::size_t kFiniteWidth = 16, kFiniteHeight = 2;

// A description of the first non-finite component of the render of `u` into a
// target of `format`, or of the render's failure; empty when the frame is finite.
inline std::string nonFiniteRender(QXRenderer& renderer, const QXUniforms& u, mtl::PixelFormat format) {
    static const std::vector<std::uint16_t> source = [] {
        const float levels[] = {-0.5f, -0.01f, 0.0f, 1e-4f, 0.02f, 0.18f, 0.5f, 1.0f, 4.0f, 60.0f};
        std::vector<std::uint16_t> halves;
        for (std::size_t i = 0; i < kFiniteWidth * kFiniteHeight; ++i) {
            const float a = i < kFiniteWidth ? 1.0f : 0.5f;
            for (const float v : {levels[i % 10] * a, levels[(i * 3 + 1) % 10] * a, levels[(i * 7 + 2) % 10] * a, a})
                halves.push_back(mtl::halfFromFloat(v));
        }
        return halves;
    }();
    auto texture = [](mtl::PixelFormat f) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(f, kFiniteWidth, kFiniteHeight);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        return mtl::CreateSystemDefaultDevice()->newTexture(d);
    };
    auto in = texture(mtl::PixelFormat::RGBA16Float), out = texture(format);
    const auto region = mtl::Region::make2D(0, 0, kFiniteWidth, kFiniteHeight);
    in->replaceRegion(region, 0, source.data(), kFiniteWidth * 8);
    const std::uint64_t registry = in->device()->registryID();
    QXExportTile from(in, registry), to(out, registry);
    const fx::Rect bounds{0, 0, std::int32_t(kFiniteWidth), std::int32_t(kFiniteHeight)};
    from.setBounds(bounds, fx::kImageOriginTopLeft);
    to.setBounds(bounds, fx::kImageOriginTopLeft);
    qx::Error error;
    if (!renderer.renderSource(from, to, u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}), ns::Value(),
                               &error))
        return "render failed: " + error.localizedDescription;
    std::vector<float> got(kFiniteWidth * kFiniteHeight * 4);
    if (format == mtl::PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> raw(got.size());
        out->getBytes(raw.data(), kFiniteWidth * 8, region, 0);
        for (std::size_t i = 0; i < raw.size(); ++i) got[i] = mtl::floatFromHalf(raw[i]);
    } else {
        out->getBytes(got.data(), kFiniteWidth * 16, region, 0);
    }
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!std::isfinite(got[i]))
            return "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + " is " + std::to_string(got[i]);
    return {};
}

}  // namespace qx::testing
