// SPDX-License-Identifier: Apache-2.0
// Shadows as graphics-state values; the drawing layer casts them (see the context).
#include "appkit/NSShadow.h"

#include "appkit/NSGraphicsContext.h"

namespace ns {

void Shadow::set() const {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) {
        ctx->setShadow(ShadowState{m_offset, m_blurRadius, m_color});
    }
}

void Shadow::clear() {
    if (GraphicsContext* ctx = GraphicsContext::currentContext()) ctx->setShadow(std::nullopt);
}

}  // namespace ns
