// SPDX-License-Identifier: Apache-2.0
// The whole graded frame: what a colourist renders with everything on, through
// the renderer's top entry, host tile to host tile. Written down here so that every
// program that renders it (frame_bench, ffmpeg_bench) measures the same frame:
//   frame   3840 x 2160 RGBA16Float (QX_FRAME_WIDTH / QX_FRAME_HEIGHT change the
//           size, e.g. 1920 x 1080 for callgrind), opaque, rows top first: smooth
//           camera-like content (a lit gradient, soft shapes, a bright highlight
//           above white and fine texture) so blurs and LUTs meet natural data;
//   grade   every base stage (tone, colour, saturation and vibrance, texture,
//           clarity, dehaze, curve, levels, colour balance, black and white mix,
//           skin protection limited to faces), the white-balance, HSL and grading
//           tables, one 33-point look LUT, a dragged spider mesh, and the film with
//           subtractive density, halation, bloom, diffused grain, vignette, the
//           print look and a mix of 0.8;
//   CM      version 2, mode 2: S-Log3 / S-Gamut3.Cine in, the ACES output transform
//           for an SDR Rec.709 display with gamut compression out.
// Threads: QX_METAL_THREADS, else 8.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QXBenchSupport.h"
#include "colormanagement/QXColorSpaces.h"
#include "colormanagement/QXColorTransform.h"
#include "effect/QXColorTables.h"
#include "effect/QXSpiderMesh.h"
#include "effect/QXToolState.h"
#include "metal/MTLDevice.h"
#include "metal/MTLHalf.h"
#include "metal/MTLRuntimeCompiler.h"
#include "metal/MTLTexture.h"
#include "metal/MTLThreadPool.h"
#include "renderer/QXExportTile.h"
#include "renderer/QXRenderer.h"

namespace qxbench {

// Smooth content with some detail, in camera code values as linear light: a lit
// gradient, two soft discs, a highlight at 4x white and a fine texture of a few
// percent.
inline std::array<float, 4> naturalPixel(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
    const float u = float(x) / float(w), v = float(y) / float(h);
    const float light = 0.15f + 0.55f * u * (1.0f - 0.4f * v);
    auto disc = [&](float cx, float cy, float r) {
        const float d = std::hypot((u - cx) * float(w) / float(h), v - cy) / r;
        return 1.0f / (1.0f + std::exp((d - 1.0f) * 12.0f));
    };
    const float skin = disc(0.35f, 0.45f, 0.18f), sky = disc(0.75f, 0.25f, 0.12f);
    const float highlight = 4.0f * disc(0.8f, 0.2f, 0.02f);
    const float texture = 0.03f * std::sin(float(x) * 0.9f) * std::sin(float(y) * 0.7f);
    return {light + 0.35f * skin + highlight + texture, light * 0.9f + 0.2f * skin + 0.1f * sky + highlight + texture,
            light * 0.8f + 0.05f * skin + 0.45f * sky + highlight + texture, 1.0f};
}

struct GradedFrame {
    static constexpr std::size_t kPan = 3;
    std::size_t width = frameDimension("QX_FRAME_WIDTH", kFrameWidth);
    std::size_t height = frameDimension("QX_FRAME_HEIGHT", kFrameHeight);
    QXRenderer renderer;
    QXDeviceEntryRef entry;
    // The source the next render reads, and the other frame of the pan.
    std::shared_ptr<mtl::Texture> source, destination, panned;
    std::shared_ptr<QXExportTile> sourceTile, destinationTile, pannedTile;
    std::string cube;  // the look LUT's .cube file
    QXUniforms uniforms;
    ns::Value paths, spider, tools = QXInitialToolDocument();
    ns::Value state = ns::Value(ns::Dictionary{{"version", ns::Value(2)},
                                               {"engine", ns::Value(std::string(qxcm::kEngineIdentifier))},
                                               {"config", ns::Value(std::string(qxcm::kConfigIdentifier))},
                                               {"mode", ns::Value(2)},
                                               {"input", ns::Value(int(qxcm::Space::SLog3SGamut3Cine))},
                                               {"output", ns::Value(int(qxcm::Output::Rec709))},
                                               {"gamutCompression", ns::Value(true)}});

    GradedFrame() {
        using namespace mtl;
        useEightThreads();
        RuntimeCompiler::shared().setCacheDirectory(executableDirectory() + "/bench-metal-programs");
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        renderer.setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        std::lock_guard<std::recursive_mutex> hold(renderer.renderLock());
        entry = renderer.device(0, nullptr);
        if (!entry) std::abort();
        entry->device->setRecommendedMaxWorkingSetSize(std::uint64_t(8) << 30);
        resize(width, height);

        cube = ScratchFolder::shared().file("look.cube");
        std::ofstream out(cube);
        out << "LUT_3D_SIZE 33\n";
        for (int b = 0; b < 33; ++b)
            for (int g = 0; g < 33; ++g)
                for (int r = 0; r < 33; ++r)
                    out << std::pow(r / 32.0, 1.2) << " " << g / 32.0 * 0.9 << " " << std::sqrt(b / 32.0) << "\n";
        out.close();
        paths = ns::Value(ns::Dictionary{{"look0", ns::Value(cube)}});
        qx::SpiderSelection selection;
        selection.set(2);
        spider = ns::Value::data(qx::meshData(qx::moveMesh(qx::defaultMesh(), selection, 0.03, -0.02)));

        QXUniforms& u = uniforms;
        QXDefaultUniforms(&u);
        u.baseSectionEnabled = u.colorSectionEnabled = 1;
        u.exposure = 0.5f, u.contrast = 30, u.highlights = -40, u.shadows = 30, u.whites = 20, u.blacks = -10;
        u.saturation = 15, u.vibrance = 30, u.texture = 20, u.clarity = 30, u.dehaze = 15;
        u.temperatureEnabled = u.tintEnabled = 1, u.temperature = 30, u.tint = -20;
        u.curveSectionEnabled = 1, u.curveX = {0.25f, 0.5f, 0.75f, -1}, u.curveShadows = 5, u.curveLights = 4;
        u.levelsSectionEnabled = 1, u.levelsInputBlack = {8, 0, 0, 0}, u.levelsGamma = {1.1f, 1, 1, 1};
        u.colorBalanceSectionEnabled = 1, u.colorBalanceMidtones = {10, -5, 8, 0};
        u.blackWhiteSectionEnabled = 1, u.cm.blackWhiteMix = 0.3f;
        u.skinProtection = {1, 60, 28, 0}, u.skinFaceOnly = 1;
        u.hslSectionEnabled = 1, u.hslSatA = {20, 0, -30, 0};
        u.colorGradingSectionEnabled = 1, u.colorGradingGlobal = {40, 30, 10, 0};
        u.lookSectionEnabled = 1, u.postLUTStrength = 0.8f;
        u.spiderSectionEnabled = 1, u.spiderMix = 1;
        QXFilmSettings& f = u.film;
        f.mix = 0.8f;
        f.subtractiveEnabled = 1, f.gammaCyan = 1.3f, f.density = 0.3f;
        f.halationEnabled = 1, f.scatter = 8, f.boost = 1.5f, f.dyeTransmission = 30;
        f.bloomEnabled = 1, f.diffusion = 30, f.intensity = 50;
        f.grainEnabled = 1, f.grainAmount = 0.5f, f.grainSize = 3, f.grainColor = 0.3f;
        f.vignetteEnabled = 1, f.vignetteIntensity = 0.8f;
        u.filmPrint.x = 1, u.filmPrint.y = 1;
        u.filmFrameKey = 12;
    }

    // New source and destination frames of another size, as a host that changes
    // the frame size hands them over; the grade stays.
    void resize(std::size_t w, std::size_t h) {
        using namespace mtl;
        width = w, height = h;
        TextureDescriptor d = TextureDescriptor::texture2D(PixelFormat::RGBA16Float, width, height);
        d.usage = TextureUsageShaderRead | TextureUsageShaderWrite | TextureUsageRenderTarget;
        sourceTile.reset(), destinationTile.reset(), pannedTile.reset();
        source = entry->device->newTexture(d);
        destination = entry->device->newTexture(d);
        panned = entry->device->newTexture(d);
        ThreadPool& pool = ThreadPool::shared();
        for (const auto& [texture, shift] : {std::pair{source, std::size_t(0)}, std::pair{panned, kPan}}) {
            pool.parallelFor(height, pool.rowsPerChunk(), [&](std::size_t begin, std::size_t end) {
                std::vector<float> row(width * 4);
                std::vector<std::uint16_t> halves(row.size());
                for (std::size_t y = begin; y < end; ++y) {
                    for (std::size_t x = 0; x < width; ++x) {
                        const auto p = naturalPixel(x + shift, y, width, height);
                        std::memcpy(&row[x * 4], p.data(), sizeof p);
                    }
                    convertFloatToHalf(row.data(), halves.data(), row.size());
                    texture->replaceRegion(Region::make2D(0, y, width, 1), 0, halves.data(), width * 8);
                }
            });
        }
        for (auto* tile : {&sourceTile, &destinationTile, &pannedTile}) {
            const auto& texture = tile == &sourceTile ? source : tile == &pannedTile ? panned : destination;
            *tile = std::make_shared<QXExportTile>(texture, entry->device->registryID());
            (*tile)->setBounds(fx::Rect{0, 0, std::int32_t(width), std::int32_t(height)}, fx::kImageOriginTopLeft);
        }
    }

    // The next frame, as video gives one: the picture pans by kPan pixels (and
    // back on the call after), which changes the face analysis's 960-pixel raster
    // at every frame size, so face detection runs on every render as it does on
    // moving video, and nothing the renderer keeps for one frame's pixels serves
    // the next. The two frames are made once, so the switch costs nothing.
    void nextFrame() {
        std::swap(source, panned);
        std::swap(sourceTile, pannedTile);
    }

    // Renders the graded frame from `source` into `destination`; false (and the
    // error on standard error) when the render fails.
    bool render() {
        qx::Error error;
        if (renderer.renderSource(*sourceTile, *destinationTile, uniforms, paths, spider, tools, state, 0, &error)) return true;
        std::fprintf(stderr, "graded frame: %s\n", error.localizedDescription.c_str());
        return false;
    }
};

}  // namespace qxbench
