// SPDX-License-Identifier: Apache-2.0
#include "inspector/QXEditorTheme.h"

#include "appkit/NSBezierPath.h"

namespace qx {

bool QXEditorThemeIsLight() { return false; }

// Roles are matched by exact spelling, and an unknown one gives white instead of failing. While
// QXEditorThemeIsLight returns false, the second colour of each pair is the one used.
ns::Color QXEditorThemeColor(std::string_view role) {
    const bool light = QXEditorThemeIsLight();
    if (role == "text") return light ? ns::Color::colorWithCalibratedRed(0.12, 0.28, 0.34)
                                     : ns::Color::colorWithCalibratedRed(0.94, 0.96, 0.99);
    if (role == "secondary") return light ? ns::Color::colorWithCalibratedRed(0.2, 0.33, 0.41)
                                          : ns::Color::colorWithCalibratedRed(0.65, 0.7, 0.77);
    if (role == "accent") return light ? ns::Color::colorWithCalibratedRed(0.2, 0.35, 0.44)
                                       : ns::Color::colorWithCalibratedRed(0.62, 0.8, 0.88);
    if (role == "field") return light ? ns::Color::colorWithCalibratedRed(0.83, 0.9, 0.95)
                                      : ns::Color::colorWithCalibratedRed(0.065, 0.073, 0.09);
    return ns::Color::whiteColor();
}

// Needs a current graphics context, so call it while drawing. It leaves the "field" colour set as
// the fill, so code that fills afterwards must set its own.
void QXEditorDrawWell(const ns::Rect& rect, double radius) {
    QXEditorThemeColor("field").setFill();
    ns::BezierPath::bezierPathWithRoundedRect(rect, radius, radius).fill();
}

}  // namespace qx
