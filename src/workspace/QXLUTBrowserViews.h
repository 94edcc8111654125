// SPDX-License-Identifier: Apache-2.0
// The LUT browser's views: the palette lookup (`QXBrowserColor`), the flipped canvas
// that fills itself with a palette colour (`QXBrowserCanvas`), the thumbnail tile
// (`QXBrowserTile`), the sidebar's folder button (`QXBrowserFolderButton`), and the
// bounded thumbnail cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "appkit/NSButton.h"
#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "appkit/NSView.h"

// A palette: named colours ("background", "card", "field", "text", "secondary",
// "accent", "border").
using QXBrowserPalette = std::map<std::string, ns::Color>;

// The palette's colour for the key; a fallback when it holds none.
ns::Color QXBrowserColor(const QXBrowserPalette& palette, const std::string& key);

class QXBrowserCanvas : public ns::View {
public:
    explicit QXBrowserCanvas(ns::Rect frame = {});
    bool isFlipped() const override { return true; }
    void setPalette(QXBrowserPalette palette);
    QXBrowserPalette palette() const;
    void setFillKey(std::string key);
    std::string fillKey() const;
    void drawRect(const ns::Rect& dirtyRect) override;
    std::string accessibilityRole() const override { return "AXGroup"; }
    // The subviews accessibility does not ignore, and of them the shown ones that meet
    // the visible rectangle.
    std::vector<ns::View*> accessibilityChildren() const override;
    std::vector<ns::View*> accessibilityVisibleChildren() const;

private:
    mutable std::mutex m_lock;  // the palette and key are read by drawing on any thread
    QXBrowserPalette m_palette;
    std::string m_fillKey;
};

class QXBrowserTile : public ns::Button {
public:
    explicit QXBrowserTile(ns::Rect frame = {});
    bool isFlipped() const override { return true; }

    bool chosen() const { return m_chosen; }
    void setChosen(bool chosen);
    bool doubleClicked() const { return m_doubleClicked; }
    bool listLayout() const { return m_listLayout; }
    void setListLayout(bool on);
    bool shortcut() const { return m_shortcut; }
    void setShortcut(bool on) { m_shortcut = on; }
    const std::shared_ptr<ns::Image>& thumbnail() const { return m_thumbnail; }
    void setThumbnail(std::shared_ptr<ns::Image> image);
    const std::string& displayName() const { return m_displayName; }
    void setDisplayName(std::string name);
    const std::string& failure() const { return m_failure; }
    void setFailure(std::string failure);
    void setPalette(QXBrowserPalette palette);

    // The picture area of a tile of this size in either layout.
    static ns::Rect pictureRect(const ns::Rect& bounds, bool listLayout);
    void drawRect(const ns::Rect& dirtyRect) override;
    // Records whether this press is a double click, then tracks it as a button does.
    void mouseDown(const ns::Event& event) override;

    std::string accessibilityLabel() const override;
    ns::Value accessibilityValue() const override;
    std::string accessibilityHelp() const override;

private:
    bool m_chosen = false;
    bool m_doubleClicked = false;
    bool m_listLayout = false;
    bool m_shortcut = false;
    std::shared_ptr<ns::Image> m_thumbnail;
    std::string m_displayName;
    std::string m_failure;
    QXBrowserPalette m_palette;
};

class QXBrowserFolderButton : public ns::Button {
public:
    explicit QXBrowserFolderButton(ns::Rect frame = {});
    bool isFlipped() const override { return true; }
    bool chosen() const { return m_chosen; }
    void setChosen(bool chosen);
    void setPalette(QXBrowserPalette palette);
    void drawRect(const ns::Rect& dirtyRect) override;

private:
    bool m_chosen = false;
    QXBrowserPalette m_palette;
};

// A thumbnail result: an image, or the text of a failure.
struct QXBrowserThumbnailEntry {
    std::shared_ptr<ns::Image> image;
    std::string error;
};

// A cache bounded by entry count and total cost: the least recently used entries go
// first when either bound would be passed. An entry costlier than the whole bound is
// not kept. Main thread only.
class QXBrowserThumbnailCache {
public:
    QXBrowserThumbnailCache(std::size_t countLimit, std::size_t totalCostLimit)
        : m_countLimit(countLimit), m_costLimit(totalCostLimit) {}
    const QXBrowserThumbnailEntry* objectForKey(const std::string& key);
    void setObject(const std::string& key, QXBrowserThumbnailEntry entry, std::size_t cost);
    void removeAllObjects();
    std::size_t count() const { return m_items.size(); }
    std::size_t totalCost() const { return m_totalCost; }
    std::size_t countLimit() const { return m_countLimit; }
    std::size_t totalCostLimit() const { return m_costLimit; }

private:
    struct Item {
        std::string key;
        QXBrowserThumbnailEntry entry;
        std::size_t cost;
    };
    void evict();

    std::size_t m_countLimit;
    std::size_t m_costLimit;
    std::size_t m_totalCost = 0;
    std::list<Item> m_order;  // most recent first
    std::unordered_map<std::string, std::list<Item>::iterator> m_items;
};

// The thumbnail cache's key: "<width in pixels>|<path>".
std::string QXBrowserThumbnailKey(std::int64_t width, const std::string& path);
