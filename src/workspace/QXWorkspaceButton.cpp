// SPDX-License-Identifier: Apache-2.0
#include "workspace/QXWorkspaceButton.h"

#include <utility>

#include "appkit/NSFont.h"
#include "appkit/NSStringDrawing.h"
#include "inspector/QXTheme.h"

// Makes a borderless title button through the toolkit's factory and returns it shared; no state is
// kept here, so a caller can restyle its button freely.
std::shared_ptr<ns::Button> QXWorkspaceButton(const std::string& title, ns::ControlAction action) {
    auto button = ns::Button::buttonWithTitle(title, std::move(action));
    button->setBezelStyle(ns::BezelStyle::Rounded);
    button->setBordered(false);
    button->setFont(ns::Font::systemFontOfSize(11));
    // The title in the theme's text colour, which follows the palette when it changes.
    if (!title.empty()) {
        // The attributed title carries its own font, so the size is given twice and both places
        // must change together.
        ns::TextAttributes attributes;
        attributes.font = ns::Font::systemFontOfSize(11);
        attributes.foregroundColor = QXThemeColor("text");
        button->setAttributedTitle(ns::AttributedString(title, attributes));
    }
    button->setAccessibilityLabel(title);
    return button;
}
