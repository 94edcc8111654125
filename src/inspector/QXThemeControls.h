// SPDX-License-Identifier: Apache-2.0
// The theme's control classes: the themed label, the button cell and button that draw
// the soft bezel (flat inside the workspace window), and the pop-up button that draws
// itself whole.
//
// QXThemeButtonCell, bordered: under "QXColorWorkspace" the flat workspace bezel;
// otherwise the soft control in the frame inset by 2 × 3 with radius 7, selected for an
// "appearanceToggle" button that is on and primary for the "primaryAction" button. The
// title is set in the theme's text colour (alpha 0.45 when disabled), bold 11 points
// for an "appearanceToggle" button that is on, else the cell's font or the system font
// of 11 points. A borderless cell draws as the plain cell does.
#pragma once

#include <memory>
#include <string>

#include "appkit/NSButton.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSTextField.h"

// A label that draws as the plain one; made through QXLabel (QXInspectorViews.h).
class QXThemeLabel : public ns::TextField {
public:
    using TextField::TextField;
    // The platform label constructor on this class: not editable, not selectable, no
    // bezel, border or background, one line, sized to fit.
    static std::shared_ptr<QXThemeLabel> labelWithString(std::string text);
};

class QXThemeButtonCell : public ns::ButtonCell {
public:
    void drawBezelWithFrame(const ns::Rect& frame, ns::View& view) override;
    ns::Rect drawTitle(const ns::AttributedString& title, const ns::Rect& frame, ns::View& view) override;
};

class QXThemeButton : public ns::Button {
public:
    explicit QXThemeButton(ns::Rect frame = {});
    // The platform's push-button constructor on this class.
    static std::shared_ptr<QXThemeButton> buttonWithTitle(std::string title, ns::ControlAction action);
    // A "layerAction" button outside the workspace draws a soft bezel (bounds inset by
    // 2, radius 6) under what the cell draws.
    void drawRect(const ns::Rect& dirtyRect) override;
};

class QXThemePopUpButton : public ns::PopUpButton {
public:
    using PopUpButton::PopUpButton;
    // Bezel (bounds inset 2 × 3, radius 6: soft, or flat in the workspace), the title
    // (a pull-down's first item, else the selected item, else nothing) truncated at the
    // tail in (9, y, width − 29, 18) and the chevron "⌄" in (width − 20, y, 13, 18),
    // y = mid-height − 0.62 × the font size; an accent ring of width 2 when the button
    // is its window's first responder.
    void drawRect(const ns::Rect& dirtyRect) override;
};
