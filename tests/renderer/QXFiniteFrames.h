// SPDX-License-Identifier: Apache-2.0
// A small frame of colours from the half range's negative end to its largest value,
// opaque, partly covered and with alphas a little above 1 (as hosts hand them over),
// rendered through the top entry of a renderer on any path (unmanaged, or a
// colour-management state), and whether what it rendered is finite: shared by the
// catalogue's finite-frame test and the plug-in state's render fuzzer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "effect/QXManagedColorState.h"
#include "effect/QXUniforms.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace qx::testing {

inline constexpr std::size_t kFiniteWidth = 16, kFiniteHeight = 3;

// The four render paths: unmanaged (no state), version 2 with its defaults, the
// primary state (mode 4) and the unified state (mode 5).
struct FinitePath {
    const char* name;
    ns::Value state;
};
inline const std::vector<FinitePath>& finitePaths() {
    static const std::vector<FinitePath> paths = {{"unmanaged", ns::Value()},
                                                  {"version 2", QXManagedColorDefaults()},
                                                  {"mode 4", QXPrimaryColorDefaults()},
                                                  {"mode 5", QXUnifiedColorDefaults()}};
    return paths;
}

// The frame's premultiplied halves. Row 0 is opaque; row 1 alternates alphas 0.5
// and 0.98 (whose straight colour of the half maximum lies beyond the half range);
// row 2 alternates 1.06 and 1.004. Straight levels run from -65504 through
// negatives, zero, greys and highlights to 65504; a premultiplied value beyond the
// half range is held to it, as a host's half frame holds it.
inline const std::vector<std::uint16_t>& finiteSourceHalves() {
    static const std::vector<std::uint16_t> halves = [] {
        const float levels[] = {-65504.0f, -0.5f, -0.01f, 0.0f, 1e-4f, 0.02f, 0.18f, 0.5f,
                                1.0f,      4.0f,  60.0f,  150.0f, 256.0f, 300.0f, 65504.0f};
        constexpr std::size_t n = std::size(levels);
        std::vector<std::uint16_t> out;
        for (std::size_t y = 0; y < kFiniteHeight; ++y)
            for (std::size_t x = 0; x < kFiniteWidth; ++x) {
                const std::size_t i = y * kFiniteWidth + x;
                const float a = y == 0 ? 1.0f : (y == 1 ? (x % 2 ? 0.98f : 0.5f) : (x % 2 ? 1.004f : 1.06f));
                for (const float v : {levels[i % n], levels[(i * 4 + 1) % n], levels[(i * 7 + 2) % n]})
                    out.push_back(mtl::halfFromFloat(std::clamp(v * a, -65504.0f, 65504.0f)));
                out.push_back(mtl::halfFromFloat(a));
            }
        return out;
    }();
    return halves;
}

// A description of the first non-finite component of the render of `u` on the path
// of the colour-management state `state` (nil: unmanaged) into a target of
// `format`, or of the render's failure; empty when the frame is finite.
inline std::string nonFiniteRender(QXRenderer& renderer, const QXUniforms& u, mtl::PixelFormat format,
                                   const ns::Value& state = ns::Value()) {
    auto texture = [](mtl::PixelFormat f) {
        mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(f, kFiniteWidth, kFiniteHeight);
        d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
        return mtl::CreateSystemDefaultDevice()->newTexture(d);
    };
    auto in = texture(mtl::PixelFormat::RGBA16Float), out = texture(format);
    const auto region = mtl::Region::make2D(0, 0, kFiniteWidth, kFiniteHeight);
    in->replaceRegion(region, 0, finiteSourceHalves().data(), kFiniteWidth * 8);
    const std::uint64_t registry = in->device()->registryID();
    QXExportTile from(in, registry), to(out, registry);
    const fx::Rect bounds{0, 0, std::int32_t(kFiniteWidth), std::int32_t(kFiniteHeight)};
    from.setBounds(bounds, fx::kImageOriginTopLeft);
    to.setBounds(bounds, fx::kImageOriginTopLeft);
    qx::Error error;
    // Host primaries 0: the managed paths take the tiles as extended linear sRGB.
    if (!renderer.renderSource(from, to, u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}), ns::Value(),
                               state, 0, &error))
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
        if (!std::isfinite(got[i])) {
            const std::uint16_t* s = &finiteSourceHalves()[i / 4 * 4];
            return "pixel " + std::to_string(i / 4) + " (" + std::to_string(mtl::floatFromHalf(s[0])) + ", " +
                   std::to_string(mtl::floatFromHalf(s[1])) + ", " + std::to_string(mtl::floatFromHalf(s[2])) +
                   ", alpha " + std::to_string(mtl::floatFromHalf(s[3])) + ") channel " + std::to_string(i % 4) +
                   " is " + std::to_string(got[i]);
        }
    return {};
}

}  // namespace qx::testing
