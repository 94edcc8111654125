// SPDX-License-Identifier: Apache-2.0
// The status bar model.
#include "appkit/NSStatusItem.h"

#include <algorithm>

namespace ns {

StatusBar& StatusBar::systemStatusBar() {
    static StatusBar* bar = new StatusBar();  // lives as long as the process
    return *bar;
}

StatusItem* StatusBar::statusItemWithLength(double length) {
    // Each item has its own heap allocation, so the returned pointer stays valid when the vector
    // grows. It dangles once removeStatusItem drops the item.
    m_items.push_back(std::make_unique<StatusItem>(length));
    return m_items.back().get();
}

void StatusBar::removeStatusItem(StatusItem* item) {
    // Matching is by address. Null or an item already removed matches nothing and leaves the bar
    // unchanged.
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(), [&](const auto& held) { return held.get() == item; }),
                  m_items.end());
}

std::vector<StatusItem*> StatusBar::items() const {
    std::vector<StatusItem*> items;
    for (const auto& item : m_items) items.push_back(item.get());
    return items;
}

}  // namespace ns
