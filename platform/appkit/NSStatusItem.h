// SPDX-License-Identifier: Apache-2.0
// ns::StatusBar and ns::StatusItem: the menu-bar item as a model only. A headless
// Linux machine has no tray to show it in; the item keeps its button (image, tool tip,
// accessibility) and its menu so that the application can build it and tests can
// choose from its menu.
#pragma once

#include <memory>
#include <vector>

#include "appkit/NSButton.h"
#include "appkit/NSMenu.h"

namespace ns {

inline constexpr double VariableStatusItemLength = -1;
inline constexpr double SquareStatusItemLength = -2;

class StatusItem {
public:
    explicit StatusItem(double length) : m_length(length), m_button(std::make_shared<Button>()) {}
    double length() const { return m_length; }
    void setLength(double length) { m_length = length; }
    Button* button() const { return m_button.get(); }
    Menu* menu() const { return m_menu.get(); }
    void setMenu(std::shared_ptr<Menu> menu) { m_menu = std::move(menu); }
    bool isVisible() const { return m_visible; }
    void setVisible(bool visible) { m_visible = visible; }

private:
    double m_length;
    std::shared_ptr<Button> m_button;
    std::shared_ptr<Menu> m_menu;
    bool m_visible = true;
};

class StatusBar {
public:
    static StatusBar& systemStatusBar();
    // The bar keeps the item until it is removed.
    StatusItem* statusItemWithLength(double length);
    void removeStatusItem(StatusItem* item);
    std::vector<StatusItem*> items() const;

private:
    StatusBar() = default;
    std::vector<std::unique_ptr<StatusItem>> m_items;
};

}  // namespace ns
