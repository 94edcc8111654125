// SPDX-License-Identifier: Apache-2.0
// The plug-in state's grading values as a host could hand them back: every four
// bytes choose a slot of the parameter catalogue (two bytes, its place among the
// slots) and a value the catalogue allows for it (two bytes: a slider's place
// between its ends, a switch, a popup's option); the rest keep their defaults. A
// frame of values from the half range's negative end to its largest value, opaque,
// partly covered and under alphas a little above 1, renders on every path
// (unmanaged, version 2, the primary and the unified states) into a half and a
// float target; a render may refuse the state with an error, but a frame it
// renders must be finite.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QXFiniteFrames.h"
#include "effect/QXColorTables.h"
#include "effect/QXModel.h"
#include "effect/QXUniforms.h"
#include "renderer/QXRenderer.h"

namespace {

QXRenderer& fuzzRenderer() {
    static QXRenderer* renderer = [] {
        QXColorTables::setBundleDirectory(QX_BUNDLE_DIR);
        auto* r = new QXRenderer;
        r->setShaderLibraryPath(std::string(QX_BUNDLE_DIR) + "/Resources/default.metallib");
        return r;
    }();
    return *renderer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QXUniforms u;
    QXDefaultUniforms(&u);
    static const std::vector<const QXDescriptor*> slots = [] {
        std::vector<const QXDescriptor*> all;
        for (const QXDescriptor& d : QXDescriptors())
            if (d.hasSlot()) all.push_back(&d);
        return all;
    }();
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        const QXDescriptor& d = *slots[(unsigned(data[at]) | unsigned(data[at + 1]) << 8) % slots.size()];
        const unsigned k = unsigned(data[at + 2]) | unsigned(data[at + 3]) << 8;
        double v = d.min + (d.max - d.min) * double(k) / 65535.0;
        if (d.kind == QXParameterKind::Bool) v = k & 1u;
        else if (!d.values.empty()) v = d.values[k % d.values.size()];
        else if (d.kind == QXParameterKind::Popup && !d.options.empty()) v = double(k % d.options.size());
        QXSetUniformFloat(&u, std::size_t(d.offset), float(v));
    }
    for (const qx::testing::FinitePath& path : qx::testing::finitePaths())
        for (const mtl::PixelFormat format : {mtl::PixelFormat::RGBA16Float, mtl::PixelFormat::RGBA32Float}) {
            const std::string fault = qx::testing::nonFiniteRender(fuzzRenderer(), u, format, path.state);
            if (!fault.empty() && fault.rfind("render failed", 0) != 0) {
                std::fprintf(stderr, "%s: %s\n", path.name, fault.c_str());
                std::abort();
            }
        }
    return 0;
}
