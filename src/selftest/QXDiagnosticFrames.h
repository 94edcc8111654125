// SPDX-License-Identifier: Apache-2.0
// The render fixture of the layer, mask and deletion check groups: the suite's main
// renderer on the GPU fixture's device, the premultiplied 64 × 48 base pattern in
// the source tile, the adjusted default uniform block and its output, and a scratch
// tile for chained references. Made on first use through `diagnosticFrames`, so any
// group that renders can be the first to ask.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "effect/QXUniforms.h"
#include "foundation/NSValue.h"
#include "fxplug/testing/QXDiagnosticTile.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticGPU.h"
#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXFrameCompare.h"

namespace qx::diagnostics {

struct QXDiagnosticFrames {
    QXDiagnosticGPU* gpu = nullptr;
    std::shared_ptr<QXRenderer> renderer;  // the GPU fixture's main renderer
    // QXDefaultUniforms with the face-only skin switch off, the input read as
    // gamma 2.4 in gamut 22 and no colour-managed tone mapping.
    QXUniforms defaults{};
    HalfReadback pattern;        // the base pattern, as uploaded
    HalfReadback defaultOutput;  // the default block rendered from the pattern
    std::unique_ptr<fx::testing::QXDiagnosticTile> scratch;

    // Writes half-float pixels (RGBA, rows top first) into a tile's texture.
    void upload(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& pixels) const;
    void uploadPattern() const { upload(*gpu->source, pattern); }

    // The plain render of the frame tools from `source` (the source tile when null).
    HalfReadback render(Run& run, const QXUniforms& uniforms, const ns::Value& paths, const std::string& name,
                        const fx::ImageTile* source = nullptr);
    // `render` chained from an image: the image goes into the scratch tile first.
    HalfReadback renderFrom(Run& run, const HalfReadback& image, const QXUniforms& uniforms, const std::string& name);
    // The full render: uniforms, LUT paths, spider mesh (data, possibly empty) and tool
    // document from the source tile into the destination, recorded as the required
    // check `name` with the detail "error" (the renderer's description, or the
    // no-description text, also after a success). Returns the destination's pixels.
    HalfReadback fullRender(Run& run, const std::string& name, const QXUniforms& uniforms, const ns::Value& tools,
                            const ns::Value& paths = ns::Value(ns::Dictionary{}),
                            const ns::Value& spider = ns::Value::data(ns::Bytes()));
};

// A catalogue parameter's lane of a uniform block, by its key. A key without a lane
// is a fault of the calling check and throws std::out_of_range.
void setUniform(QXUniforms& uniforms, std::string_view key, float value);
float uniformValue(const QXUniforms& uniforms, std::string_view key);
// Switches a section of the grade (its on/off parameter) on or off.
void setSection(QXUniforms& uniforms, std::string_view section, bool on);

// The insertion block U0: an HSL layer's block with the red hue at 28, plus the
// colour-grading section on with the midtone wheel at hue 210, saturation 42 and
// luma 18.
QXUniforms insertionUniforms();
// The midtone grading wheel of U0 set on a block.
void setInsertionGrading(QXUniforms& uniforms);

// Every pixel's alpha equal as a half-float (so -0 equals +0 and a NaN equals
// nothing); false for images of different sizes.
bool sameAlpha(const HalfReadback& a, const HalfReadback& b);
// Equal in value in every component with nothing non-finite.
bool sameImage(const HalfReadback& reference, const HalfReadback& candidate);

// The fixture, made on first use from the GPU fixture the Metal group made; a
// fixture that is missing stops the run.
QXDiagnosticFrames& diagnosticFrames(Context& context);

}  // namespace qx::diagnostics
