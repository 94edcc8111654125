// SPDX-License-Identifier: Apache-2.0
// ns::Shadow: the shadow later drawing casts, set into the current graphics state.
// Offset and blur radius are in points of base space (pixels ÷ the context's backing
// scale factor) and do not follow the drawing transform; the offset's height points up the screen in
// an unflipped context and down it in a flipped one, so that drawing code says "2
// down" the same way it places everything else. The blur is a Gaussian of standard
// deviation blurRadius / 2 approximated by three integer box passes.
#pragma once

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"

namespace ns {

class Shadow {
public:
    Shadow() = default;
    Size shadowOffset() const { return m_offset; }
    void setShadowOffset(Size offset) { m_offset = offset; }
    double shadowBlurRadius() const { return m_blurRadius; }
    void setShadowBlurRadius(double radius) { m_blurRadius = radius < 0 ? 0 : radius; }
    // Black at one third alpha unless set.
    const Color& shadowColor() const { return m_color; }
    void setShadowColor(Color color) { m_color = std::move(color); }

    // Makes this the current context's shadow until the graphics state is restored.
    void set() const;
    // Removes the current context's shadow.
    static void clear();

private:
    Size m_offset;
    double m_blurRadius = 0;
    Color m_color = Color::colorWithWhite(0, 1.0 / 3);
};

}  // namespace ns
