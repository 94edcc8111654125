// SPDX-License-Identifier: Apache-2.0
#include "inspector/QXEditorTheme.h"

namespace qx {

bool QXEditorThemeIsLight() { return false; }

ns::Color QXEditorThemeColor(std::string_view role) {
    const bool light = QXEditorThemeIsLight();
    if (role == "text") return light ? ns::Color::colorWithCalibratedRed(0.12, 0.28, 0.34)
                                     : ns::Color::colorWithCalibratedRed(0.94, 0.96, 0.99);
    if (role == "secondary") return light ? ns::Color::colorWithCalibratedRed(0.2, 0.33, 0.41)
                                          : ns::Color::colorWithCalibratedRed(0.65, 0.7, 0.77);
    if (role == "accent") return light ? ns::Color::colorWithCalibratedRed(0.2, 0.35, 0.44)
                                       : ns::Color::colorWithCalibratedRed(0.62, 0.8, 0.88);
    return ns::Color::whiteColor();
}

}  // namespace qx
