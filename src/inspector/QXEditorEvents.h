// SPDX-License-Identifier: Apache-2.0
// Small event helpers shared by the graphic editors: the first character of a key
// event ignoring modifiers, the arrow-key characters, and an event's location in a
// view's own coordinates.
#pragma once

#include <string_view>

#include "appkit/NSEvent.h"
#include "appkit/NSView.h"

namespace qx {

inline constexpr char32_t kUpArrowCharacter = 0xF700;
inline constexpr char32_t kDownArrowCharacter = 0xF701;
inline constexpr char32_t kLeftArrowCharacter = 0xF702;
inline constexpr char32_t kRightArrowCharacter = 0xF703;

// The first code point of the text (UTF-8), 0 when empty or malformed.
char32_t QXFirstCharacter(std::string_view text);

inline char32_t QXKeyCharacter(const ns::Event& event) {
    return QXFirstCharacter(event.charactersIgnoringModifiers());
}

inline ns::Point QXLocalPoint(const ns::View& view, const ns::Event& event) {
    return view.convertPointFromView(event.locationInWindow(), nullptr);
}

}  // namespace qx
