// SPDX-License-Identifier: Apache-2.0
// The companion window's building blocks: the dark surfaces of the backdrop and the
// cards, the self-drawn capsule buttons, and the functions that make labels, stacks,
// buttons, headings and cards from fixed constants.
//
// Surfaces and buttons read the increased-contrast setting when they draw, so a
// redraw is all a change of that setting needs. Labels wrap and are measured for the
// width the stacks give them; a minimum height keeps a card from jumping when a
// detail text shrinks to one line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "appkit/NSStackView.h"
#include "appkit/NSTextField.h"

namespace qx::companion {

// Colours of the window (sRGB, opaque).
ns::Color QXAppBlue();
ns::Color QXAppDeepBlue();
ns::Color QXAppGreen();
ns::Color QXAppOrange();
ns::Color QXAppPurple();
ns::Color QXAppSecondaryText();
ns::Color QXAppWindowBackground();

// A flipped dark surface: the window's backdrop or a card whose stroke and gradient
// take its tint.
class QXSurface : public ns::View {
public:
    explicit QXSurface(ns::Color tint = {}, bool backdrop = false);
    const ns::Color& tint() const { return m_tint; }
    void setTint(ns::Color tint);
    bool backdrop() const { return m_backdrop; }
    void setBackdrop(bool backdrop);
    bool isFlipped() const override { return true; }
    void drawRect(const ns::Rect& dirtyRect) override;

private:
    ns::Color m_tint;
    bool m_backdrop;
};

// A capsule button drawn entirely by itself: 42 points high, at least 124 wide.
class QXActionButton : public ns::Button {
public:
    QXActionButton(std::string title, ns::Color tint, bool prominent);
    const ns::Color& tint() const { return m_tint; }
    void setTint(ns::Color tint);
    bool prominent() const { return m_prominent; }
    bool isFlipped() const override { return true; }
    void drawRect(const ns::Rect& dirtyRect) override;
    ns::Size intrinsicContentSize() const override;
    double heightForWidth(double) const override { return 42; }

private:
    ns::Color m_tint;
    bool m_prominent;
};

// A wrapping label that is never shorter than its minimum height.
class QXLabelField : public ns::TextField {
public:
    double minimumHeight() const { return m_minimumHeight; }
    void setMinimumHeight(double height) { m_minimumHeight = height; }
    double heightForWidth(double width) const override;

private:
    double m_minimumHeight = 0;
};

// A 15-point semibold heading: the symbol (18 × 18 points, 3 points below the
// baseline, in the heading's colour) when it exists, two spaces, then the title.
class QXHeadingField : public QXLabelField {
public:
    QXHeadingField(std::shared_ptr<ns::Image> symbol, std::string title);
    const std::shared_ptr<ns::Image>& symbol() const { return m_symbol; }
    const std::string& title() const { return m_title; }
    void drawRect(const ns::Rect& dirtyRect) override;

private:
    std::shared_ptr<ns::Image> m_symbol;
    std::string m_title;
};

// The check box of the diagnostics card: a platform check box with a larger title.
std::shared_ptr<ns::Button> QXCheckBox(std::string title, double size, double weight, ns::ControlAction action);

void QXPin(const std::shared_ptr<ns::View>& view, ns::View& parent, double inset);
std::shared_ptr<QXLabelField> QXLabel(std::string text, ns::Color colour, double size, double weight);
std::shared_ptr<ns::StackView> QXStack(const std::vector<std::shared_ptr<ns::View>>& views,
                                       ns::UserInterfaceLayoutOrientation orientation, double spacing);
std::shared_ptr<QXActionButton> QXButton(std::string title, ns::Color tint, bool prominent, ns::ControlAction action);
std::shared_ptr<QXHeadingField> QXHeading(const std::string& symbolName, std::string title, ns::Color colour);
std::shared_ptr<QXSurface> QXCard(ns::Color tint, const std::shared_ptr<ns::StackView>& stack);

}  // namespace qx::companion
