// SPDX-License-Identifier: Apache-2.0
// Least bodies of the renderer methods that the render entry calls and that other
// units provide: the primary and unified colour-managed paths. Each fails plainly
// until its own unit replaces it.
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kNoManagedPath = "色彩管理渲染路径暂不可用。";

}  // namespace

bool QXRenderer::renderUnifiedSource(const fx::ImageTile&, const fx::ImageTile&, QXUniforms, const ns::Value&,
                                     const ns::Value&, const ns::Value&, std::int64_t, qx::Error* error) {
    return QXRenderFail(error, kNoManagedPath);
}

bool QXRenderer::renderPrimarySource(const fx::ImageTile&, const fx::ImageTile&, QXUniforms, const ns::Value&,
                                     const ns::Value&, const ns::Value&, std::int64_t, qx::Error* error) {
    return QXRenderFail(error, kNoManagedPath);
}
