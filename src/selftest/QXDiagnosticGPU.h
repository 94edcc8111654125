// SPDX-License-Identifier: Apache-2.0
// The GPU fixture every render check of the self-test shares: the suite's device and
// its two 64 × 48 half-float tiles, the base pattern in the source tile, the main
// renderer, the adjusted default uniform block and the frame it renders (the default
// output). The Metal group makes all of it; later groups reach it through
// `context.fixture<QXDiagnosticGPU>()`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "effect/QXSpiderMesh.h"
#include "effect/QXUniforms.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "metal/MTLDevice.h"
#include "selftest/QXFrameCompare.h"

class QXRenderer;

namespace qx::diagnostics {

struct QXDiagnosticGPU {
    static constexpr std::size_t kWidth = 64;
    static constexpr std::size_t kHeight = 48;

    std::shared_ptr<mtl::Device> device;
    std::unique_ptr<fx::testing::QXDiagnosticTile> source;
    std::unique_ptr<fx::testing::QXDiagnosticTile> destination;
    // The base pattern as uploaded to the source tile (premultiplied half floats).
    HalfReadback pattern;
    std::shared_ptr<QXRenderer> renderer;
    // The default record with the run's adjustments (skin protection everywhere,
    // the sRGB-encoded source of the colour-space transform, tone mapping off).
    QXUniforms uniforms{};
    HalfReadback defaultOutput;
};

// The base pattern: 64 × 48 premultiplied pixels, alpha ((row + column) mod 5) / 4,
// so every fifth pixel along a diagonal is transparent black.
HalfReadback diagnosticBasePattern();
// The offsets of a mesh's nodes from their neutral positions as the spider model
// reads them: pairs (x, y) in node order, centre last.
std::vector<float> spiderDisplacements(const qx::SpiderMesh& mesh);
// The numbers of a `.cube` text as a plain reader sees them: every line that starts
// with three numbers adds those three; every other line (headers) adds nothing.
std::vector<float> cubeNumbers(const std::string& text);

}  // namespace qx::diagnostics
