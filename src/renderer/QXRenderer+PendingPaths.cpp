// SPDX-License-Identifier: Apache-2.0
// Least stand-ins for renderer methods that other units own and that have not
// landed yet. Each is replaced by its owner's definition.
#include "renderer/QXRenderer.h"

// The unmanaged entry: until the tool layer stack lands, the frame goes through one
// whole base-stage pass with the base tools' masks.
bool QXRenderer::renderSource(const fx::ImageTile& source, const fx::ImageTile& destination, QXUniforms uniforms,
                              const ns::Value& paths, const ns::Value& spider, const ns::Value& tools,
                              qx::Error* error) {
    return renderLegacy(source, destination, uniforms, paths, spider, tools["baseMasks"], error);
}
