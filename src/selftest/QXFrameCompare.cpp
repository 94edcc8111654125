// SPDX-License-Identifier: Apache-2.0
#include "selftest/QXFrameCompare.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "metal/MTLHalf.h"
#include "metal/MTLTexture.h"
#include "effect/QXToolState.h"
#include "renderer/QXRenderer.h"
#include "selftest/QXDiagnosticRun.h"

namespace qx::diagnostics {

// The results are counts over single components, not pixels. Readbacks of different sizes cannot
// be paired, so they are reported as one non-finite component, which is enough for identical() to
// reject them.
Difference difference(const HalfReadback& reference, const HalfReadback& candidate) noexcept {
    Difference d;
    if (reference.size() != candidate.size()) {
        d.nonfiniteComponents = 1;
        return d;
    }
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double r = mtl::floatFromHalf(reference[i]), c = mtl::floatFromHalf(candidate[i]);
        // Left out of the other figures because a NaN delta makes every comparison below false and
        // would pass unseen; infinity minus infinity is such a case.
        if (!std::isfinite(r) || !std::isfinite(c)) {
            ++d.nonfiniteComponents;
            continue;
        }
        const double delta = std::fabs(r - c);
        if (delta > d.maxAbsoluteError) d.maxAbsoluteError = delta;
        // The tolerance applies to this count only. Between 1/128 and 1/64 neighbouring halves are
        // about 0.0000076 apart, so a one-step change there raises maxAbsoluteError but is not
        // counted.
        if (delta > 0.00001) ++d.changedComponents;
        // Looks at the candidate alone, which lets a caller tell a rendered frame from a blank
        // one.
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

// changedComponents is not consulted because of its tolerance. The non-finite count is needed
// since those components never reach maxAbsoluteError.
bool identical(const Difference& d) noexcept { return d.maxAbsoluteError == 0.0 && d.nonfiniteComponents == 0; }

HalfReadback read(const fx::ImageTile& tile, const mtl::Device& device) {
    const fx::TextureRef texture = tile.metalTextureForDevice(device);
    if (!texture) return {};
    const std::size_t width = texture->width(), height = texture->height();
    // Four halves a pixel, so a row takes width × 8 bytes; a 4 × 4 tile gives 64 values in rows of
    // 32 bytes. The texture must have that pixel layout.
    HalfReadback values(width * height * 4, 0);
    texture->getBytes(values.data(), width * 8, mtl::Region::make2D(0, 0, width, height), 0);
    return values;
}

HalfReadback render(Run& run, QXRenderer& renderer, const fx::ImageTile& source, const fx::ImageTile& destination,
                    const mtl::Device& device, QXUniforms uniforms, const ns::Value& paths, const std::string& name) {
    qx::Error error;
    const bool rendered =
        renderer.renderSource(source, destination, uniforms, paths, ns::Value::data(ns::Bytes()), ns::Value(), &error);
    // A required check: a failed render stops the run here, so the destination is not read back as
    // if it held a frame.
    run.need(name, rendered, ns::Dictionary{{"error", ns::Value(rendered ? std::string() : errorText(error))}});
    return read(destination, device);
}

HalfReadback renderSnapshot(const SnapshotBinding& bound, const ns::Value& document, const ns::Time& time,
                            QXUniforms uniforms, const std::string& name) {
    const ns::Value snapshot = QXToolRenderSnapshot(document, time);
    // An invalid snapshot is never handed to the renderer. The required check then fails, and
    // validSnapshot in its details separates this case from a failed render.
    const bool valid = QXValidToolDocument(snapshot);
    qx::Error error;
    bool rendered = false;
    if (valid) {
        rendered = bound.renderer.renderSource(bound.source, bound.destination, uniforms, ns::Value(ns::Dictionary{}),
                                               bound.spider, snapshot, &error);
    }
    // The renderer describes only failures, so a successful render also reports
    // that no description was given.
    bound.run.need(name, rendered,
                   ns::Dictionary{{"error", ns::Value(errorText(error))}, {"validSnapshot", ns::Value(valid)}});
    return read(bound.destination, bound.device);
}

void recordBypassParity(const BypassBinding& bound, QXUniforms uniforms, std::uint64_t laneOffset,
                        const ns::Value& paths, const std::string& name) {
    // The size of the lane is subtracted from the constant, not added to the offset, so a huge
    // offset cannot wrap around and pass. The last offset allowed is four bytes before the end of
    // the block.
    if (laneOffset > sizeof(QXUniforms) - sizeof(std::uint32_t)) {
        throw std::out_of_range("bypass lane outside the uniform block: " + name);
    }
    const std::uint32_t cleared = 0;
    // The block was passed by value, so the caller's uniforms keep their lane. Four zero bytes
    // read as zero whether the lane is an integer or a float.
    std::memcpy(reinterpret_cast<unsigned char*>(&uniforms) + laneOffset, &cleared, sizeof cleared);
    const HalfReadback frame =
        render(bound.run, bound.renderer, bound.source, bound.destination, bound.device, uniforms, paths, name + "-render");
    const Difference d = difference(bound.reference, frame);
    // With the lane cleared, the frame must equal the reference exactly.
    bound.run.record(name, identical(d), measure(d));
}

}  // namespace qx::diagnostics
