// SPDX-License-Identifier: Apache-2.0
// Menus, items, key equivalents and the presenter that pops menus up.
#include "appkit/NSMenu.h"

#include <algorithm>

#include "appkit/NSPresenter+Private.h"

namespace ns {

namespace {

// The default presenter: a headless machine has no menu to show, so nothing is chosen.
class RecordingPresenter final : public MenuPresenter {
public:
    MenuItem* popUp(Menu& menu, const MenuItem*, Point, View*) override {
        log.add(&menu);
        return nullptr;
    }
    // Records are bare pointers and do not keep a menu alive, so after the menu is gone they serve
    // only to compare identity.
    PresenterLog<const Menu*> log;
};

RecordingPresenter& recordingPresenter() {
    static RecordingPresenter presenter;
    return presenter;
}

// Not owned: whoever installs a presenter keeps it alive until it is replaced or set back to null.
// Null selects the recording presenter.
MenuPresenter* g_menuPresenter = nullptr;

}  // namespace

MenuItem::MenuItem(std::string title, MenuItemAction action, std::string keyEquivalent)
    : m_title(std::move(title)), m_action(std::move(action)), m_keyEquivalent(std::move(keyEquivalent)) {}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
    auto item = std::make_shared<MenuItem>();
    // Separators are marked apart from being disabled, so enabling one later still does not make
    // it choosable.
    item->m_separator = true;
    item->m_enabled = false;
    return item;
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
    // The old submenu is unlinked before the new one is linked, so setting the same submenu again
    // ends with the link intact. If the item is in no menu yet, the link is null until insertItem
    // fills it in.
    if (m_submenu) m_submenu->m_supermenu = nullptr;
    m_submenu = std::move(submenu);
    if (m_submenu) m_submenu->m_supermenu = m_menu;
}

Menu::Menu(std::string title) : m_title(std::move(title)) {}

// Items and submenus are shared and may outlive this menu, while their links back to it are bare
// pointers that would dangle.
Menu::~Menu() {
    for (const auto& item : m_items) {
        item->m_menu = nullptr;
        if (item->m_submenu) item->m_submenu->m_supermenu = nullptr;
    }
}

void Menu::addItem(const std::shared_ptr<MenuItem>& item) { insertItem(item, numberOfItems()); }

void Menu::insertItem(const std::shared_ptr<MenuItem>& item, std::int64_t index) {
    if (!item) return;
    // `item` may refer to an element of the old menu's own vector, which the removal below erases.
    // This copy keeps the item alive and is used from then on.
    const std::shared_ptr<MenuItem> keep = item;
    if (Menu* old = item->m_menu) old->removeItemAtIndex(old->indexOfItem(item.get()));
    // Clamped after the removal, which may have shortened this very menu: moving the first of
    // three items to index 3 leaves two, so it goes in at 2, the end.
    index = std::clamp<std::int64_t>(index, 0, numberOfItems());
    m_items.insert(m_items.begin() + index, keep);
    keep->m_menu = this;
    if (keep->m_submenu) keep->m_submenu->m_supermenu = this;
}

MenuItem* Menu::addItemWithTitle(std::string title, MenuItemAction action, std::string keyEquivalent) {
    auto item = std::make_shared<MenuItem>(std::move(title), std::move(action), std::move(keyEquivalent));
    addItem(item);
    // The menu owns the item; the pointer is good only while the menu or another holder keeps it.
    return item.get();
}

void Menu::removeItemAtIndex(std::int64_t index) {
    if (index < 0 || index >= numberOfItems()) return;
    MenuItem& item = *m_items[static_cast<std::size_t>(index)];
    // Links are cleared before the erase, which may destroy the item.
    item.m_menu = nullptr;
    if (item.m_submenu) item.m_submenu->m_supermenu = nullptr;
    m_items.erase(m_items.begin() + index);
}

// Goes through removeItemAtIndex so that each item and submenu loses its link to this menu.
void Menu::removeAllItems() {
    while (!m_items.empty()) removeItemAtIndex(numberOfItems() - 1);
}

MenuItem* Menu::itemAtIndex(std::int64_t index) const {
    if (index < 0 || index >= numberOfItems()) return nullptr;
    return m_items[static_cast<std::size_t>(index)].get();
}

// Compares addresses, not titles or tags.
std::int64_t Menu::indexOfItem(const MenuItem* item) const {
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i].get() == item) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::int64_t Menu::indexOfItemWithTitle(std::string_view title) const {
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i]->title() == title) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::int64_t Menu::indexOfItemWithTag(std::int64_t tag) const {
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i]->tag() == tag) return static_cast<std::int64_t>(i);
    }
    return -1;
}

std::int64_t Menu::indexOfItemWithRepresentedObject(const Value& object) const {
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i]->representedObject() == object) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// A failed search gives -1, which itemAtIndex turns into null.
MenuItem* Menu::itemWithTitle(std::string_view title) const { return itemAtIndex(indexOfItemWithTitle(title)); }
MenuItem* Menu::itemWithTag(std::int64_t tag) const { return itemAtIndex(indexOfItemWithTag(tag)); }

bool Menu::isChoosable(const MenuItem* item) {
    return item && item->isEnabled() && !item->isHidden() && !item->isSeparatorItem();
}

bool Menu::performActionForItemAtIndex(std::int64_t index) {
    MenuItem* item = itemAtIndex(index);
    if (!isChoosable(item)) return false;
    // The action may remove this item from the menu, so a reference is held until the call is
    // over.
    const std::shared_ptr<MenuItem> keep = m_items[static_cast<std::size_t>(index)];
    if (keep->action()) {
        const MenuItemAction action = keep->action();  // the action may replace itself
        action(*keep);
    }
    // True means the item could be chosen, even if it has no action to send.
    return true;
}

bool Menu::performItem(MenuItem* item) {
    if (!item || !item->menu()) return false;
    Menu& menu = *item->menu();
    // Goes through the item's own menu, so an item chosen in a submenu works from any caller.
    return menu.performActionForItemAtIndex(menu.indexOfItem(item));
}

bool Menu::performKeyEquivalent(const Event& event) {
    if (event.type() != EventType::KeyDown) return false;
    // Caps Lock is dropped, so Command with Caps Lock on still matches an item that needs only
    // Command.
    const EventModifierFlags pressed = event.modifierFlags() & EventModifierFlagDeviceIndependentFlagsMask &
                                       ~EventModifierFlagCapsLock;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const MenuItem& item = *m_items[i];
        if (item.keyEquivalent().empty() || item.isHidden()) continue;
        if (item.keyEquivalent() != event.charactersIgnoringModifiers()) continue;
        // The modifiers must be equal, not merely included: Command with Option does not fire a
        // Command item.
        if (item.keyEquivalentModifierMask() != pressed) continue;
        // The first match settles the result for this menu: if it is disabled, the answer is false
        // and the submenus below are not tried.
        return performActionForItemAtIndex(static_cast<std::int64_t>(i));
    }
    // Submenus keep themselves alive while an action changes the menu.
    for (const std::shared_ptr<MenuItem>& item : std::vector(m_items)) {
        if (item->hasSubmenu() && !item->isHidden() && item->submenu()->performKeyEquivalent(event)) return true;
    }
    return false;
}

bool Menu::popUpMenuPositioningItem(const MenuItem* item, Point location, View* view) {
    MenuItem* chosen = presenter().popUp(*this, item, location, view);
    // A null choice makes performItem return false, so dismissing the menu sends nothing.
    return performItem(chosen);
}

MenuPresenter& Menu::presenter() { return g_menuPresenter ? *g_menuPresenter : recordingPresenter(); }

void Menu::setPresenter(MenuPresenter* presenter) { g_menuPresenter = presenter; }

std::vector<const Menu*> Menu::recordedPopUps() { return recordingPresenter().log.records(); }

void Menu::clearRecordedPopUps() { recordingPresenter().log.clear(); }

}  // namespace ns
