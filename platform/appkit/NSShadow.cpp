// SPDX-License-Identifier: Apache-2.0
// Shadows as graphics-state values; the drawing layer casts them (see the context).
#include "appkit/NSShadow.h"

#include "appkit/NSGraphicsContext.h"

namespace ns {

void Shadow::set() const {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) {
        // The offset is given in the orientation of the drawing code: in a flipped
        // context a positive height points down the screen.
        const Size offset{m_offset.width, ctx->isFlipped() ? -m_offset.height : m_offset.height};
        ctx->setShadow(ShadowState{offset, m_blurRadius, m_color});
    }
}

void Shadow::clear() {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) ctx->setShadow(std::nullopt);
}

}  // namespace ns
