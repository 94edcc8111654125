// SPDX-License-Identifier: Apache-2.0
// The scripted menu presenter.
#include "appkit/testing/NSScriptedPresenters.h"

namespace ns::testing {

ScriptedMenuPresenter::ScriptedMenuPresenter() { Menu::setPresenter(this); }

ScriptedMenuPresenter::~ScriptedMenuPresenter() {
    if (&Menu::presenter() == this) Menu::setPresenter(nullptr);
}

std::int64_t ScriptedMenuPresenter::popUp(Menu& menu, const MenuItem* positioningItem, Point location, View* view) {
    Presentation shown{{}, positioningItem ? positioningItem->title() : std::string(), location, view, -1};
    for (const auto& item : menu.items()) shown.titles.push_back(item->title());
    if (!m_script.empty()) {
        const auto choice = std::move(m_script.front());
        m_script.pop_front();
        if (const auto* index = std::get_if<std::int64_t>(&choice)) {
            shown.chosen = menu.itemAtIndex(*index) ? *index : -1;
        } else if (const auto* title = std::get_if<std::string>(&choice)) {
            shown.chosen = menu.indexOfItemWithTitle(*title);
        } else if (const auto* tag = std::get_if<Tag>(&choice)) {
            shown.chosen = menu.indexOfItemWithTag(tag->tag);
        }
    }
    m_presentations.push_back(std::move(shown));
    return m_presentations.back().chosen;
}

}  // namespace ns::testing
