// SPDX-License-Identifier: Apache-2.0
// The 64 x 48 frame the colour-managed render tests grade: RGBA16Float halves with
// negative values, highlights and partial alphas, in a source tile, and a
// destination tile pre-filled with 0.5 so that a refusal shows as a frame left
// untouched; the comparison of two half frames within a tolerance; and the
// film glows' blur of a plane.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

#include <unistd.h>

#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "effect/QXToolState.h"
#include "effect/QXUniforms.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXFilm.h"
#include "renderer/QXRenderer.h"

namespace qx::testing {

constexpr std::size_t kFrameWidth = 64, kFrameHeight = 48, kFramePixels = kFrameWidth * kFrameHeight;

inline std::shared_ptr<mtl::Texture> makeFrameTexture(std::size_t w, std::size_t h, mtl::PixelFormat format) {
    mtl::TextureDescriptor d = mtl::TextureDescriptor::texture2D(format, w, h);
    d.usage = mtl::TextureUsageShaderRead | mtl::TextureUsageShaderWrite | mtl::TextureUsageRenderTarget;
    return mtl::CreateSystemDefaultDevice()->newTexture(d);
}

// `rgba` (w x h straight RGBA floats, rows top first) rendered through the
// whole effect with `u` and colour state `state`, from tile to tile of top-down
// RGBA32Float textures; the result's floats the same way.
inline std::vector<float> renderStraightFrame(QXRenderer& renderer, std::size_t w, std::size_t h,
                                              const std::vector<float>& rgba, const QXUniforms& u,
                                              const ns::Value& state) {
    auto src = makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
    auto dst = makeFrameTexture(w, h, mtl::PixelFormat::RGBA32Float);
    src->replaceRegion(mtl::Region::make2D(0, 0, w, h), 0, rgba.data(), w * 16);
    QXExportTile source(src, src->device()->registryID()), destination(dst, src->device()->registryID());
    source.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
    destination.setBounds(fx::Rect{0, 0, int(w), int(h)}, fx::kImageOriginTopLeft);
    qx::Error error;
    EXPECT_TRUE(renderer.renderSource(source, destination, u, ns::Value(ns::Dictionary{}), ns::Value::data(ns::Bytes{}),
                                      QXInitialToolDocument(), state, 0, &error))
        << error.localizedDescription;
    std::vector<float> out(rgba.size());
    dst->getBytes(out.data(), w * 16, mtl::Region::make2D(0, 0, w, h), 0);
    return out;
}

// Premultiplied RGBA halves: gradients through negative values and highlights up to
// 6, alphas 0, 0.25, 0.5, 0.75 and 1.
inline std::vector<std::uint16_t> sourceHalves() {
    std::vector<float> v(kFramePixels * 4);
    for (std::size_t y = 0; y < kFrameHeight; ++y)
        for (std::size_t x = 0; x < kFrameWidth; ++x) {
            float* p = &v[(y * kFrameWidth + x) * 4];
            const float a = float((x + 2 * y) % 5) * 0.25f;
            p[0] = (float(x) / float(kFrameWidth - 1) * 1.4f - 0.2f) * a;
            p[1] = (float(y) / float(kFrameHeight - 1)) * a;
            p[2] = (float((x * 3 + y * 5) % 17) / 16.0f) * a;
            if ((x / 8 + y / 8) % 5 == 0) p[0] = p[1] = p[2] = 6.0f * a;
            if ((x + y) % 11 == 0) p[1] = -0.05f * a;
            p[3] = a;
        }
    std::vector<std::uint16_t> h(v.size());
    mtl::convertFloatToHalf(v.data(), h.data(), v.size());
    return h;
}

// The source frame and a destination of 0.5 everywhere, as tiles of one device.
struct ManagedFrame {
    std::shared_ptr<mtl::Texture> in = makeFrameTexture(kFrameWidth, kFrameHeight, mtl::PixelFormat::RGBA16Float);
    std::shared_ptr<mtl::Texture> out = makeFrameTexture(kFrameWidth, kFrameHeight, mtl::PixelFormat::RGBA16Float);
    QXExportTile source, destination;

    explicit ManagedFrame(std::uint64_t registry) : source(in, registry), destination(out, registry) {
        const auto region = mtl::Region::make2D(0, 0, kFrameWidth, kFrameHeight);
        const auto halves = sourceHalves();
        in->replaceRegion(region, 0, halves.data(), kFrameWidth * 8);
        const std::vector<std::uint16_t> fill(kFramePixels * 4, mtl::halfFromFloat(0.5f));
        out->replaceRegion(region, 0, fill.data(), kFrameWidth * 8);
        source.setBounds(fx::Rect{0, 0, int(kFrameWidth), int(kFrameHeight)}, fx::kImageOriginTopLeft);
        destination.setBounds(fx::Rect{0, 0, int(kFrameWidth), int(kFrameHeight)}, fx::kImageOriginTopLeft);
    }

    std::vector<std::uint16_t> result() const {
        std::vector<std::uint16_t> halves(kFramePixels * 4);
        out->getBytes(halves.data(), kFrameWidth * 8, mtl::Region::make2D(0, 0, kFrameWidth, kFrameHeight), 0);
        return halves;
    }
};

// Primary on and every colour-management row neutral: input and output transforms
// off, working space AP1 / Linear.
inline QXUniforms neutralPrimaryUniforms() {
    QXUniforms u;
    QXDefaultUniforms(&u);
    u.primarySectionEnabled = 1;
    u.inputSectionEnabled = 0;
    u.cm.inputEnabled = 0;
    u.cm.outputEnabled = 0;
    u.cm.basisEnabled = 1;
    u.cm.mix = 1;
    u.cm.toneMapping = 0;
    u.cm.workingGamut = 2, u.cm.workingTransfer = 20;
    return u;
}

inline std::vector<std::uint16_t> untouchedHalves() {
    return std::vector<std::uint16_t>(kFramePixels * 4, mtl::halfFromFloat(0.5f));
}

// Every value finite and within max(absolute, relative x |expected|) of the expected one.
inline void expectHalvesClose(const std::vector<std::uint16_t>& actual, const std::vector<std::uint16_t>& expected,
                              const char* what, float relative, float absolute) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0.0f;
    int failures = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const float a = mtl::floatFromHalf(actual[i]), e = mtl::floatFromHalf(expected[i]);
        ASSERT_TRUE(std::isfinite(a)) << what << " value " << i;
        const float error = std::fabs(a - e);
        const float allowed = std::max(absolute, relative * std::fabs(e));
        worst = std::max(worst, error / std::max(std::fabs(e), 1e-3f));
        if (error > allowed && ++failures <= 5)
            ADD_FAILURE() << what << " pixel " << i / 4 << " channel " << i % 4 << ": " << a << " vs " << e;
    }
    EXPECT_EQ(failures, 0) << what << " (worst relative error " << worst << ")";
}

// A .cube file of `side` points a side at `path`: entry (r, g, b) holds the three
// floats `f` writes for that lattice point's input in 0..1.
template <class F> void writeCubeFile(const std::string& path, int side, F&& f) {
    std::ofstream file(path);
    file << "LUT_3D_SIZE " << side << "\n";
    for (int b = 0; b < side; ++b)
        for (int g = 0; g < side; ++g)
            for (int r = 0; r < side; ++r) {
                const float in[3] = {float(r) / float(side - 1), float(g) / float(side - 1), float(b) / float(side - 1)};
                float out[3];
                f(in, out);
                file << out[0] << " " << out[1] << " " << out[2] << "\n";
            }
}

// The film glows' blur of one plane (w x h, rows top first), edges repeated
// (`clamp`) or zero: `fill(y, row)` writes row y of the source into a row of
// zeros. The blurred plane's floats the same way; empty on a refusal.
template <class Fill>
std::vector<float> glowBlurredPlane(float sigma, bool clamp, std::size_t w, std::size_t h, Fill&& fill) {
    auto dst = makeFrameTexture(w, h, mtl::PixelFormat::R32Float);
    qx::Error error;
    const bool blurred = QXFilmGlowBlur(
        sigma, clamp, 1, false, w, h,
        [&](std::size_t y, float* const* rows) {
            std::fill_n(rows[0], (w + 7) / 8 * 8, 0.0f);
            fill(y, rows[0]);
        },
        *dst, &error);
    if (!blurred) {
        ADD_FAILURE() << "the glow blur refused: " << error.localizedDescription;
        return {};
    }
    std::vector<float> got(w * h);
    dst->getBytes(got.data(), w * 4, mtl::Region::make2D(0, 0, w, h), 0);
    return got;
}

}  // namespace qx::testing
