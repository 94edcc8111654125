// SPDX-License-Identifier: Apache-2.0
// ns::Menu and ns::MenuItem: the items a pop-up button shows, submenus, and the main
// menu's key equivalents. Popping a menu up is modal on the platform, so it goes
// through a presenter: the default one records the menu and chooses nothing; a
// scripted one (appkit/testing) chooses an item, whose action is sent before the
// pop-up returns. A disabled item or a separator is never chosen and never fires.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/NSEvent.h"
#include "appkit/NSGeometry.h"
#include "foundation/NSValue.h"

namespace ns {

class View;
class MenuItem;

// The on/off/mixed state of items, buttons and cells.
using ControlStateValue = std::int64_t;
inline constexpr ControlStateValue ControlStateValueMixed = -1;
inline constexpr ControlStateValue ControlStateValueOff = 0;
inline constexpr ControlStateValue ControlStateValueOn = 1;

using MenuItemAction = std::function<void(MenuItem& sender)>;

class Menu;

class MenuItem {
public:
    explicit MenuItem(std::string title = {}, MenuItemAction action = {}, std::string keyEquivalent = {});
    static std::shared_ptr<MenuItem> separatorItem();

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    std::int64_t tag() const { return m_tag; }
    void setTag(std::int64_t tag) { m_tag = tag; }
    const Value& representedObject() const { return m_representedObject; }
    void setRepresentedObject(Value object) { m_representedObject = std::move(object); }
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden) { m_hidden = hidden; }
    ControlStateValue state() const { return m_state; }
    void setState(ControlStateValue state) { m_state = state; }
    bool isSeparatorItem() const { return m_separator; }
    const std::string& toolTip() const { return m_toolTip; }
    void setToolTip(std::string toolTip) { m_toolTip = std::move(toolTip); }

    const MenuItemAction& action() const { return m_action; }
    void setAction(MenuItemAction action) { m_action = std::move(action); }
    // UTF-8 characters of the key equivalent and the modifiers it needs (Command by
    // default, as on the platform).
    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    void setKeyEquivalent(std::string key) { m_keyEquivalent = std::move(key); }
    EventModifierFlags keyEquivalentModifierMask() const { return m_keyModifiers; }
    void setKeyEquivalentModifierMask(EventModifierFlags mask) { m_keyModifiers = mask; }

    Menu* menu() const { return m_menu; }
    // The submenu an item opens; such an item has no action of its own to send.
    Menu* submenu() const { return m_submenu.get(); }
    bool hasSubmenu() const { return m_submenu != nullptr; }
    void setSubmenu(std::shared_ptr<Menu> submenu);

private:
    friend class Menu;
    std::string m_title;
    std::int64_t m_tag = 0;
    Value m_representedObject;
    bool m_enabled = true;
    bool m_hidden = false;
    bool m_separator = false;
    ControlStateValue m_state = ControlStateValueOff;
    std::string m_toolTip;
    MenuItemAction m_action;
    std::string m_keyEquivalent;
    EventModifierFlags m_keyModifiers = EventModifierFlagCommand;
    Menu* m_menu = nullptr;
    std::shared_ptr<Menu> m_submenu;
};

// What pops a menu up. `popUp` returns the chosen item (of the menu or of one of its
// submenus), or null; the caller sends the item's action before its pop-up returns.
// `location` is in the view's coordinates, or on the screen when the view is null.
class MenuPresenter {
public:
    virtual ~MenuPresenter() = default;
    virtual MenuItem* popUp(Menu& menu, const MenuItem* positioningItem, Point location, View* view) = 0;
};

class Menu {
public:
    explicit Menu(std::string title = {});
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    // The menu whose item opens this one, or null.
    Menu* supermenu() const { return m_supermenu; }

    const std::vector<std::shared_ptr<MenuItem>>& items() const { return m_items; }
    std::int64_t numberOfItems() const { return static_cast<std::int64_t>(m_items.size()); }
    // An item already in another menu moves here.
    void addItem(const std::shared_ptr<MenuItem>& item);
    void insertItem(const std::shared_ptr<MenuItem>& item, std::int64_t index);
    MenuItem* addItemWithTitle(std::string title, MenuItemAction action = {}, std::string keyEquivalent = {});
    void removeItemAtIndex(std::int64_t index);
    void removeAllItems();
    // Null / -1 when absent.
    MenuItem* itemAtIndex(std::int64_t index) const;
    std::int64_t indexOfItem(const MenuItem* item) const;
    MenuItem* itemWithTitle(std::string_view title) const;
    MenuItem* itemWithTag(std::int64_t tag) const;
    std::int64_t indexOfItemWithTitle(std::string_view title) const;
    std::int64_t indexOfItemWithTag(std::int64_t tag) const;
    std::int64_t indexOfItemWithRepresentedObject(const Value& object) const;

    // Sends the item's action when it is enabled and not a separator; false otherwise.
    bool performActionForItemAtIndex(std::int64_t index);
    // The first visible item, in this menu and then depth first in its submenus, whose
    // key equivalent and modifiers match the key down; it fires only when enabled.
    bool performKeyEquivalent(const Event& event);
    // Through the current presenter; returns whether an item was chosen (its action
    // has been sent by then).
    bool popUpMenuPositioningItem(const MenuItem* item, Point location, View* view);
    // Whether an item can be chosen or fire: enabled, visible, not a separator.
    static bool isChoosable(const MenuItem* item);
    // Sends a choosable item's action, wherever its menu is; false otherwise.
    static bool performItem(MenuItem* item);

    // The process's presenter (the recording default when none is set). Tests install
    // a scripted one and remove it (null) afterwards.
    static MenuPresenter& presenter();
    static void setPresenter(MenuPresenter* presenter);
    // The menus popped up through the default presenter, oldest first.
    static std::vector<const Menu*> recordedPopUps();
    static void clearRecordedPopUps();

private:
    friend class MenuItem;
    std::string m_title;
    std::vector<std::shared_ptr<MenuItem>> m_items;
    Menu* m_supermenu = nullptr;
};

}  // namespace ns
