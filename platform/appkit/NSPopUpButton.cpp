// SPDX-License-Identifier: Apache-2.0
// Pop-up buttons: items, selection and choosing through the menu presenter. Drawing
// is in NSPopUpButton+Drawing.cpp.
#include "appkit/NSPopUpButton.h"

namespace ns {

// Keeps the chosen item as a weak reference, not an index, so each query looks its position up
// anew and the selection follows its item when others are inserted or removed. Edits go to the
// menu first, then in pop-up mode the selection falls back to the first item if it was lost, and
// layout and redraw are requested. A pull-down skips that fallback and leaves item states alone.
// Clicks run through performClick, which holds the button and its menu alive while the presenter
// and the actions run.
PopUpButton::PopUpButton(Rect frame, bool pullsDown)
    : Control(frame), m_menu(std::make_shared<Menu>()), m_pullsDown(pullsDown) {
    setAccessibilityRole("AXPopUpButton");
}

void PopUpButton::setPullsDown(bool on) {
    m_pullsDown = on;
    // Both the title and the chevron depend on the mode.
    setNeedsDisplay(true);
}

void PopUpButton::setMenu(std::shared_ptr<Menu> menu) {
    // A null menu becomes an empty one, because the rest of the class dereferences m_menu without
    // a check.
    m_menu = menu ? std::move(menu) : std::make_shared<Menu>();
    // Forgetting the old menu's item first means the selection below does not touch that item's
    // state.
    m_selected.reset();
    if (!m_pullsDown && numberOfItems() > 0) selectItemAtIndex(0);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void PopUpButton::addItemWithTitle(std::string title) { insertItemWithTitle(std::move(title), numberOfItems()); }

void PopUpButton::addItemsWithTitles(const std::vector<std::string>& titles) {
    for (const std::string& title : titles) addItemWithTitle(title);
}

void PopUpButton::insertItemWithTitle(std::string title, std::int64_t index) {
    // As on the platform, an item with the same title is replaced rather than repeated.
    if (const std::int64_t existing = indexOfItemWithTitle(title); existing >= 0) removeItemAtIndex(existing);
    m_menu->insertItem(std::make_shared<MenuItem>(std::move(title)), index);
    // The first item added to an empty pop-up becomes its selection. Replacing the selected title
    // does not select the new item: with A and B, B selected, inserting B again removes the old B,
    // which selects A, and A stays selected.
    if (!m_pullsDown && indexOfSelectedItem() < 0) selectItemAtIndex(0);
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void PopUpButton::removeItemAtIndex(std::int64_t index) {
    // Must be read before the removal, since afterwards the selected item can no longer be found
    // by index. With A, B, C and B selected, removing index 1 selects A, while removing index 0
    // keeps B, now at index 0.
    const bool wasSelected = index == indexOfSelectedItem();
    m_menu->removeItemAtIndex(index);
    if (wasSelected) {
        m_selected.reset();
        if (!m_pullsDown && numberOfItems() > 0) selectItemAtIndex(0);
    }
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

void PopUpButton::removeAllItems() {
    m_menu->removeAllItems();
    m_selected.reset();
    invalidateIntrinsicContentSize();
    setNeedsDisplay(true);
}

std::vector<std::string> PopUpButton::itemTitles() const {
    std::vector<std::string> titles;
    for (const auto& item : m_menu->items()) titles.push_back(item->title());
    return titles;
}

std::int64_t PopUpButton::indexOfSelectedItem() const {
    const std::shared_ptr<MenuItem> selected = m_selected.lock();
    return selected ? m_menu->indexOfItem(selected.get()) : -1;
}

// With no selection this asks the menu for index -1; the callers below test the result for null.
MenuItem* PopUpButton::selectedItem() const { return m_menu->itemAtIndex(indexOfSelectedItem()); }

std::string PopUpButton::titleOfSelectedItem() const {
    const MenuItem* item = selectedItem();
    return item ? item->title() : std::string();
}

std::int64_t PopUpButton::selectedTag() const {
    const MenuItem* item = selectedItem();
    // An item may itself carry the tag -1, so this result alone does not prove that nothing is
    // selected.
    return item ? item->tag() : -1;
}

void PopUpButton::selectItemAtIndex(std::int64_t index) {
    // The old mark goes off before the new one goes on, so selecting the same item again leaves it
    // on.
    if (const std::shared_ptr<MenuItem> old = m_selected.lock(); old && !m_pullsDown) {
        old->setState(ControlStateValueOff);
    }
    m_selected.reset();
    // An index outside the menu leaves the selection cleared by the reset above.
    if (index >= 0 && index < numberOfItems()) {
        const std::shared_ptr<MenuItem>& item = m_menu->items()[static_cast<std::size_t>(index)];
        m_selected = item;
        if (!m_pullsDown) item->setState(ControlStateValueOn);
    }
    setNeedsDisplay(true);
}

bool PopUpButton::selectItemWithTitle(std::string_view title) {
    const std::int64_t index = indexOfItemWithTitle(title);
    // An unknown title gives a negative index and so clears the selection, unlike
    // selectItemWithTag, which keeps it.
    selectItemAtIndex(index);
    return index >= 0;
}

bool PopUpButton::selectItemWithTag(std::int64_t tag) {
    const std::int64_t index = indexOfItemWithTag(tag);
    if (index < 0) return false;
    selectItemAtIndex(index);
    return true;
}

std::string PopUpButton::title() const {
    if (m_pullsDown) {
        const MenuItem* first = m_menu->itemAtIndex(0);
        return first ? first->title() : std::string();
    }
    return titleOfSelectedItem();
}

void PopUpButton::performClick() {
    if (!isEnabled()) return;
    // An action may drop the last outside reference to the button; this one keeps it alive until
    // the method returns.
    const std::shared_ptr<View> keep = weak_from_this().lock();
    const std::shared_ptr<Menu> menu = m_menu;  // the actions may replace the menu
    const MenuItem* positioning = m_pullsDown ? nullptr : selectedItem();
    // A pull-down opens at its lower edge: for bounds 25 high from 0, y is 25 when flipped and 0
    // otherwise. A pop-up passes its selected item for positioning instead.
    const Point location = m_pullsDown ? Point{0, isFlipped() ? bounds().maxY() : bounds().minY()} : Point{0, 0};
    setHighlighted(true);
    MenuItem* const item = Menu::presenter().popUp(*menu, positioning, location, this);
    setHighlighted(false);
    if (!Menu::isChoosable(item)) return;
    // An item of a submenu is sent but does not become the button's selection.
    if (menu == m_menu && item->menu() == menu.get()) selectItem(item);
    // The selection is already updated here, so both action handlers can read the new choice from
    // the button.
    Menu::performItem(item);
    sendAction();
}

void PopUpButton::mouseDown(const Event& /*event*/) { performClick(); }

}  // namespace ns
