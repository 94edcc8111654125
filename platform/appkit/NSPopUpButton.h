// SPDX-License-Identifier: Apache-2.0
// ns::PopUpButton: a button that shows a menu of items and keeps one selected, or, as
// a pull-down, shows its first item as its title and acts on the choice.
//
// Choosing is modal on the platform and goes through the menu presenter (NSMenu.h):
// the default presenter chooses nothing; a scripted one chooses an item, which is then
// selected (pop-up mode) and its own action sent, then the button's, all before the
// click returns. A disabled item cannot be chosen. Selecting from code sends nothing.
// The look is plain (bezel, title, chevron) and follows the appearance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "appkit/NSControl.h"
#include "appkit/NSMenu.h"

namespace ns {

class PopUpButton : public Control {
public:
    explicit PopUpButton(Rect frame = {}, bool pullsDown = false);

    bool pullsDown() const { return m_pullsDown; }
    void setPullsDown(bool on);
    Menu& menu() const { return *m_menu; }
    // Replaces the menu; the selection moves to its first item (pop-up mode).
    void setMenu(std::shared_ptr<Menu> menu);

    void addItemWithTitle(std::string title);
    void addItemsWithTitles(const std::vector<std::string>& titles);
    void insertItemWithTitle(std::string title, std::int64_t index);
    void removeItemAtIndex(std::int64_t index);
    void removeAllItems();
    std::int64_t numberOfItems() const { return m_menu->numberOfItems(); }
    const std::vector<std::shared_ptr<MenuItem>>& itemArray() const { return m_menu->items(); }
    std::vector<std::string> itemTitles() const;
    MenuItem* itemAtIndex(std::int64_t index) const { return m_menu->itemAtIndex(index); }
    MenuItem* itemWithTitle(std::string_view title) const { return m_menu->itemWithTitle(title); }
    MenuItem* lastItem() const { return m_menu->itemAtIndex(numberOfItems() - 1); }
    std::int64_t indexOfItemWithTitle(std::string_view title) const { return m_menu->indexOfItemWithTitle(title); }
    std::int64_t indexOfItemWithTag(std::int64_t tag) const { return m_menu->indexOfItemWithTag(tag); }
    std::int64_t indexOfItemWithRepresentedObject(const Value& object) const {
        return m_menu->indexOfItemWithRepresentedObject(object);
    }

    // -1 / null when nothing is selected. Selecting sends nothing; -1 clears.
    std::int64_t indexOfSelectedItem() const;
    MenuItem* selectedItem() const;
    std::string titleOfSelectedItem() const;
    std::int64_t selectedTag() const;
    void selectItemAtIndex(std::int64_t index);
    void selectItem(const MenuItem* item) { selectItemAtIndex(m_menu->indexOfItem(item)); }
    bool selectItemWithTitle(std::string_view title);
    bool selectItemWithTag(std::int64_t tag);
    // What the button shows: a pull-down's first item, else the selected item's title.
    std::string title() const;

    // Pops the menu through the presenter and acts on its choice; nothing when disabled.
    void performClick();
    void mouseDown(const Event& event) override;
    void drawRect(const Rect& dirtyRect) override;
    Size intrinsicContentSize() const override;

private:
    std::shared_ptr<Menu> m_menu;
    std::weak_ptr<MenuItem> m_selected;
    bool m_pullsDown;
};

}  // namespace ns
