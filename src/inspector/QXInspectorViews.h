// SPDX-License-Identifier: Apache-2.0
// The small views and control factories the inspector and its panels are built from:
// themed labels and push buttons, the web-site link, the mask-count badge, the flipped
// container of all manual layout, a scroll view that hands wheel events on when it
// cannot scroll, the card background, the section header with its double-click
// action, and the HSL mixer's swatch tabs. They draw with the theme and switch to a
// flat look inside the workspace window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSView.h"
#include "inspector/QXThemeControls.h"

// View identifiers with a meaning here.
inline constexpr const char* QXInspectorBackgroundIdentifier = "inspectorBackground";
inline constexpr const char* QXCustomColorSwatchIdentifier = "customColorSwatch";

// A themed label: the text (none gives the empty string) in the system font of `size`
// points, medium weight at exactly 11 and regular otherwise, coloured "slot15",
// truncated at the tail.
std::shared_ptr<QXThemeLabel> QXLabel(const std::optional<std::string>& text, double size);
// A themed rounded push button: system font of 11 points, content tint "accent".
std::shared_ptr<QXThemeButton> QXButton(std::string title, ns::ControlAction action);
// The accessibility children of a container: its subviews that are not hidden (and,
// when visibleOnly, whose frames meet its visible rectangle), top to bottom then left
// to right, with views that are not accessibility elements replaced by their own
// children.
std::vector<ns::View*> QXAccessibleSubviews(const ns::View& view, bool visibleOnly);

// The maker's web-site link: a themed button with a pointing-hand cursor over its
// bounds and the accessibility role of a link. The inspector sets its title, tooltip
// and action.
class QXWebsiteLink : public QXThemeButton {
public:
    using QXThemeButton::QXThemeButton;
    void resetCursorRects() override;
    std::string accessibilityRole() const override { return "AXLink"; }
};

// How many masks a tool has: hidden at 0; clicks pass through to the view below.
class QXMaskCountBadge : public ns::View {
public:
    explicit QXMaskCountBadge(ns::Rect frame = {});
    std::uint64_t count() const { return m_count; }
    void setCount(std::uint64_t count);
    void drawRect(const ns::Rect& dirtyRect) override;
    ns::View* hitTest(ns::Point) override { return nullptr; }
    std::string accessibilityRole() const override { return "AXStaticText"; }
    ns::Value accessibilityValue() const override;

private:
    std::uint64_t m_count = 0;
};

// The flipped container of manual layout; clips to its bounds. The one with the
// identifier "inspectorBackground" paints the inspector's background.
class QXFlippedView : public ns::View {
public:
    explicit QXFlippedView(ns::Rect frame = {});
    bool isFlipped() const override { return true; }
    void viewDidMoveToWindow() override;
    void drawRect(const ns::Rect& dirtyRect) override;
    std::string accessibilityRole() const override { return "AXGroup"; }
    std::vector<ns::View*> accessibilityChildren() const override { return QXAccessibleSubviews(*this, false); }
    std::vector<ns::View*> accessibilityVisibleChildren() const { return QXAccessibleSubviews(*this, true); }
    std::vector<ns::View*> accessibilityChildrenInNavigationOrder() const { return accessibilityChildren(); }
};

// The inspector's scroll view. Without a vertical scroller but with a horizontal one
// over a wider document, a wheel event scrolls sideways by its larger delta; with any
// scroller it scrolls as a scroll view does; with none it goes to the next responder.
class QXInspectorScrollView : public ns::ScrollView {
public:
    explicit QXInspectorScrollView(ns::Rect frame = {});
    void scrollWheel(const ns::Event& event) override;
    std::string accessibilityRole() const override { return "AXScrollArea"; }
    // The document view, or nothing.
    std::vector<ns::View*> accessibilityContents() const;
    // The contents, then the vertical and the horizontal scroller where present and
    // shown.
    std::vector<ns::View*> accessibilityChildren() const override;
    std::vector<ns::View*> accessibilityVisibleChildren() const { return accessibilityChildren(); }
    std::vector<ns::View*> accessibilityChildrenInNavigationOrder() const { return accessibilityChildren(); }
    ns::Scroller* accessibilityVerticalScrollBar() const { return verticalScroller(); }
};

// A section card's raised background with its small round marker; nothing in the
// workspace's flat mode.
class QXCard : public QXFlippedView {
public:
    using QXFlippedView::QXFlippedView;
    bool workspaceMode() const { return m_workspaceMode; }
    void setWorkspaceMode(bool on) { m_workspaceMode = on; }
    void drawRect(const ns::Rect& dirtyRect) override;

private:
    bool m_workspaceMode = false;
};

// A section header: a soft control (selected while on, pressed while highlighted)
// with its title. A click with a click count of exactly 2 sends the double-click
// action (sender: the header) instead of clicking; the first click of a double click
// has already acted as a single click.
class QXHeader : public ns::Button {
public:
    explicit QXHeader(ns::Rect frame = {});
    const ns::ControlAction& doubleClickAction() const { return m_doubleClickAction; }
    void setDoubleClickAction(ns::ControlAction action) { m_doubleClickAction = std::move(action); }
    void drawRect(const ns::Rect& dirtyRect) override;
    void mouseDown(const ns::Event& event) override;

private:
    ns::ControlAction m_doubleClickAction;
};

// A tab of the HSL mixer filled with its swatch colour; the custom-colour tab shows a
// rainbow and "⌾"; the chosen tab is ringed in the text colour.
class QXSwatchButton : public ns::Button {
public:
    using ns::Button::Button;
    const ns::Color& swatch() const { return m_swatch; }
    void setSwatch(ns::Color swatch) { m_swatch = std::move(swatch); }
    void drawRect(const ns::Rect& dirtyRect) override;

private:
    ns::Color m_swatch;
};
