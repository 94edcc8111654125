// SPDX-License-Identifier: Apache-2.0
// The scripted menu presenter.
#include "appkit/testing/NSScriptedPresenters.h"

#include <functional>

namespace ns::testing {

ScriptedMenuPresenter::ScriptedMenuPresenter() { Menu::setPresenter(this); }

ScriptedMenuPresenter::~ScriptedMenuPresenter() {
    if (&Menu::presenter() == this) Menu::setPresenter(nullptr);
}

namespace {

// Depth first: the menu's own items, then each submenu in order.
MenuItem* findItem(const Menu& menu, const std::function<bool(const MenuItem&)>& match) {
    for (const auto& item : menu.items()) {
        if (match(*item)) return item.get();
    }
    for (const auto& item : menu.items()) {
        if (item->hasSubmenu()) {
            if (MenuItem* found = findItem(*item->submenu(), match)) return found;
        }
    }
    return nullptr;
}

}  // namespace

MenuItem* ScriptedMenuPresenter::popUp(Menu& menu, const MenuItem* positioningItem, Point location, View* view) {
    Presentation shown{{}, positioningItem ? positioningItem->title() : std::string(), location, view, -1, {}};
    for (const auto& item : menu.items()) shown.titles.push_back(item->title());
    MenuItem* chosen = nullptr;
    if (!m_script.empty()) {
        const auto choice = std::move(m_script.front());
        m_script.pop_front();
        if (const auto* index = std::get_if<std::int64_t>(&choice)) {
            chosen = menu.itemAtIndex(*index);
        } else if (const auto* title = std::get_if<std::string>(&choice)) {
            chosen = findItem(menu, [&](const MenuItem& item) { return item.title() == *title; });
        } else if (const auto* tag = std::get_if<Tag>(&choice)) {
            chosen = findItem(menu, [&](const MenuItem& item) { return item.tag() == tag->tag && !item.isSeparatorItem(); });
        }
    }
    if (!Menu::isChoosable(chosen) || chosen->hasSubmenu()) chosen = nullptr;
    if (chosen) {
        shown.chosen = menu.indexOfItem(chosen);
        shown.chosenTitle = chosen->title();
    }
    m_presentations.push_back(std::move(shown));
    return chosen;
}

}  // namespace ns::testing
