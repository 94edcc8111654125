// SPDX-License-Identifier: Apache-2.0
#include "inspector/QXEditorEvents.h"

namespace qx {

// Decodes the lead byte's payload, then adds six bits per continuation byte: EF 9C 80 gives
// 0xF700, the up arrow. A stray continuation byte, a cut-off sequence or a wrong following byte
// gives 0.
char32_t QXFirstCharacter(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) return lead;
    if ((lead & 0xE0) == 0xC0) { length = 2; code = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; code = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; code = lead & 0x07; }
    else return 0;
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    return code;
}

}  // namespace qx
