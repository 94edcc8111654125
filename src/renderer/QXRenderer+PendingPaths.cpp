// SPDX-License-Identifier: Apache-2.0
// Least bodies of the renderer methods that the render entry calls and that other
// units provide: the local mosaic, face support and the colour-managed paths. Each
// fails plainly (or, for face support, leaves the faces out) until its own unit
// replaces it.
#include "renderer/QXRenderer.h"

namespace {

constexpr const char* kNoMosaic = "局部马赛克暂不可用。";
constexpr const char* kNoManagedPath = "色彩管理渲染路径暂不可用。";

}  // namespace

std::shared_ptr<fx::ImageTile> QXRenderer::sourceByApplyingMosaic(const ns::Value& /*tools*/,
                                                                  const fx::ImageTile& /*source*/,
                                                                  std::uint64_t /*registryID*/, qx::Error* error) {
    QXRenderFail(error, kNoMosaic);
    return nullptr;
}

void QXRenderer::prepareFaceSupport(const fx::ImageTile& /*tile*/) { setFaceEntries({}); }

bool QXRenderer::renderManagedSource(const fx::ImageTile&, const fx::ImageTile&, QXUniforms, const ns::Value&,
                                     const ns::Value&, const ns::Value&, const ns::Value&, std::int64_t,
                                     qx::Error* error) {
    return QXRenderFail(error, kNoManagedPath);
}

bool QXRenderer::renderUnifiedSource(const fx::ImageTile&, const fx::ImageTile&, QXUniforms, const ns::Value&,
                                     const ns::Value&, const ns::Value&, std::int64_t, qx::Error* error) {
    return QXRenderFail(error, kNoManagedPath);
}

bool QXRenderer::renderPrimarySource(const fx::ImageTile&, const fx::ImageTile&, QXUniforms, const ns::Value&,
                                     const ns::Value&, const ns::Value&, std::int64_t, qx::Error* error) {
    return QXRenderFail(error, kNoManagedPath);
}
