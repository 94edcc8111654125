// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXDiagnosticFrames.h"

#include <stdexcept>

#include "effect/QXModel.h"
#include "effect/QXToolState.h"
#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "selftest/QXDiagnosticFrameTools.h"

namespace qx::diagnostics {

namespace {

constexpr std::size_t kW = QXDiagnosticGPU::kWidth;
constexpr std::size_t kH = QXDiagnosticGPU::kHeight;

}  // namespace

namespace {

std::size_t laneOf(std::string_view key) {
    const QXDescriptor* d = QXDescriptorForKey(key);
    if (!d || !d->hasSlot()) throw std::out_of_range("no uniform lane for " + std::string(key));
    return static_cast<std::size_t>(d->offset);
}

}  // namespace

void setUniform(QXUniforms& uniforms, std::string_view key, float value) {
    QXSetUniformFloat(&uniforms, laneOf(key), value);
}

float uniformValue(const QXUniforms& uniforms, std::string_view key) { return QXUniformFloat(uniforms, laneOf(key)); }

void setSection(QXUniforms& uniforms, std::string_view section, bool on) {
    for (const QXSection& s : QXSections()) {
        if (s.key != section) continue;
        for (const QXDescriptor& d : QXDescriptors()) {
            if (d.pid == s.enabled && d.hasSlot()) {
                QXSetUniformFloat(&uniforms, static_cast<std::size_t>(d.offset), on ? 1.0f : 0.0f);
                return;
            }
        }
    }
    throw std::out_of_range("no section switch for " + std::string(section));
}

void setInsertionGrading(QXUniforms& uniforms) {
    setUniform(uniforms, "grade1_0", 210);
    setUniform(uniforms, "grade1_1", 42);
    setUniform(uniforms, "grade1_2", 18);
}

QXUniforms insertionUniforms() {
    QXUniforms u = QXToolUniforms(ns::Value(ns::Dictionary{
        {"type", ns::Value("hsl")}, {"values", ns::Value(ns::Dictionary{{"hsl0_0", ns::Value(28)}})}}));
    setSection(u, "grading", true);
    setInsertionGrading(u);
    return u;
}

bool sameAlpha(const HalfReadback& a, const HalfReadback& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 3; i < a.size(); i += 4) {
        const bool nan = ((a[i] & 0x7c00) == 0x7c00 && (a[i] & 0x03ff)) || ((b[i] & 0x7c00) == 0x7c00 && (b[i] & 0x03ff));
        if (nan || (a[i] != b[i] && ((a[i] | b[i]) & 0x7fff) != 0)) return false;
    }
    return true;
}

bool sameImage(const HalfReadback& reference, const HalfReadback& candidate) {
    const Difference d = difference(reference, candidate);
    return d.maxAbsoluteError == 0 && d.nonfiniteComponents == 0;
}

void QXDiagnosticFrames::upload(const fx::testing::QXDiagnosticTile& tile, const HalfReadback& pixels) const {
    if (!tile.texture || pixels.size() != kW * kH * 4) return;
    tile.texture->replaceRegion(mtl::Region::make2D(0, 0, kW, kH), 0, pixels.data(), kW * 8);
}

HalfReadback QXDiagnosticFrames::render(Run& run, const QXUniforms& uniforms, const ns::Value& paths,
                                        const std::string& name, const fx::ImageTile* source) {
    return diagnostics::render(run, *renderer, source ? *source : *gpu->source, *gpu->destination, *gpu->device,
                               uniforms, paths, name);
}

HalfReadback QXDiagnosticFrames::renderFrom(Run& run, const HalfReadback& image, const QXUniforms& uniforms,
                                            const std::string& name) {
    upload(*scratch, image);
    return render(run, uniforms, ns::Value(ns::Dictionary{}), name, scratch.get());
}

HalfReadback QXDiagnosticFrames::fullRender(Run& run, const std::string& name, const QXUniforms& uniforms,
                                            const ns::Value& tools, const ns::Value& paths, const ns::Value& spider) {
    qx::Error error;
    const bool rendered =
        renderer->renderSource(*gpu->source, *gpu->destination, uniforms, paths, spider, tools, &error);
    run.need(name, rendered, {{"error", ns::Value(errorText(error))}});
    return read(*gpu->destination, *gpu->device);
}

QXDiagnosticFrames& diagnosticFrames(Context& context) {
    QXDiagnosticFrames& frames = context.fixture<QXDiagnosticFrames>();
    if (frames.renderer) return frames;
    QXDiagnosticGPU& gpu = context.fixture<QXDiagnosticGPU>();
    // The Metal group makes the device, the tiles, the main renderer and the default
    // output; every later group renders with those.
    if (!gpu.device || !gpu.source || !gpu.destination || !gpu.renderer || gpu.defaultOutput.empty()) {
        throw DiagnosticException(kDiagnosticStop, "the GPU fixture was not made");
    }
    frames.gpu = &gpu;
    frames.scratch = fx::testing::QXDiagnosticTile::create(gpu.device, kW, kH);
    if (!frames.scratch) throw DiagnosticException(kDiagnosticStop, "the scratch tile could not be made");
    frames.pattern = gpu.pattern;
    frames.uploadPattern();
    frames.defaults = gpu.uniforms;
    frames.renderer = gpu.renderer;
    frames.defaultOutput = gpu.defaultOutput;
    return frames;
}

}  // namespace qx::diagnostics
