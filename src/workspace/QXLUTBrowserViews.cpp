// SPDX-License-Identifier: Apache-2.0
// The LUT browser's views and its thumbnail cache (see the header).
#include "workspace/QXLUTBrowserViews.h"

#include <algorithm>

#include "appkit/NSBezierPath.h"
#include "appkit/NSFont.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSStringDrawing.h"

// Draws the LUT browser's background, tiles and folder buttons, describes them to accessibility,
// and caches thumbnail entries within count and cost limits. Setters store state and request a
// redraw; drawRect later reads that state and takes its colours from here, where a missing or null
// palette entry falls back to a fixed grey or blue. The canvas guards its palette and fill key
// with a mutex, whereas tiles and folder buttons take no lock. The cache pairs a list in order of
// use with a map of iterators into it, and the two must change together.
ns::Color QXBrowserColor(const QXBrowserPalette& palette, const std::string& key) {
    if (const auto it = palette.find(key); it != palette.end() && it->second) return it->second;
    if (key == "text") return ns::Color::colorWithWhite(0.92);
    if (key == "secondary") return ns::Color::colorWithWhite(0.65);
    if (key == "accent") return ns::Color::colorWithSRGBRed(0.32, 0.75, 0.97);
    if (key == "border") return ns::Color::colorWithWhite(0.3);
    return ns::Color::colorWithWhite(0.12);
}

// ------------------------------------------------------------------------- canvas

QXBrowserCanvas::QXBrowserCanvas(ns::Rect frame) : ns::View(frame) { setAccessibilityElement(true); }

// The inner scope releases the mutex before the redraw request, so view code does not run under
// it; drawRect takes the same non-recursive mutex.
void QXBrowserCanvas::setPalette(QXBrowserPalette palette) {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_palette = std::move(palette);
    }
    setNeedsDisplay(true);
}

// Returns a copy made under the lock, as a reference could be read while another thread replaces
// the palette.
QXBrowserPalette QXBrowserCanvas::palette() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_palette;
}

void QXBrowserCanvas::setFillKey(std::string key) {
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_fillKey = std::move(key);
    }
    setNeedsDisplay(true);
}

std::string QXBrowserCanvas::fillKey() const {
    const std::lock_guard<std::mutex> lock(m_lock);
    return m_fillKey;
}

// Takes palette and key under one lock, then draws from the copies without holding it.
void QXBrowserCanvas::drawRect(const ns::Rect&) {
    QXBrowserPalette palette;
    std::string key;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        palette = m_palette;
        key = m_fillKey.empty() ? "background" : m_fillKey;
    }
    QXBrowserColor(palette, key).setFill();
    ns::BezierPath::fillRect(bounds());
}

// Hidden subviews are included here and filtered out by accessibilityVisibleChildren. The raw
// pointers own nothing and last only as long as the subviews do.
std::vector<ns::View*> QXBrowserCanvas::accessibilityChildren() const {
    std::vector<ns::View*> out;
    for (const std::shared_ptr<ns::View>& sub : subviews()) {
        if (sub->isAccessibilityElement() || !sub->accessibilityRole().empty()) out.push_back(sub.get());
    }
    return out;
}

std::vector<ns::View*> QXBrowserCanvas::accessibilityVisibleChildren() const {
    std::vector<ns::View*> out;
    const ns::Rect visible = visibleRect();
    for (ns::View* sub : accessibilityChildren()) {
        // The children are direct subviews, so their frames are in the same coordinates as
        // visibleRect.
        if (!sub->isHidden() && ns::IntersectsRect(sub->frame(), visible)) out.push_back(sub);
    }
    return out;
}

// --------------------------------------------------------------------------- tile

QXBrowserTile::QXBrowserTile(ns::Rect frame) : ns::Button(frame) {
    setBordered(false);
    setTitle("");
    setImage(nullptr);
}

// An unchanged value returns early, so reapplying the selection to many tiles redraws just those
// that changed.
void QXBrowserTile::setChosen(bool chosen) {
    if (m_chosen == chosen) return;
    m_chosen = chosen;
    setNeedsDisplay(true);
}

void QXBrowserTile::setListLayout(bool on) {
    if (m_listLayout == on) return;
    m_listLayout = on;
    setNeedsDisplay(true);
}

// Null is allowed and brings back the placeholder.
void QXBrowserTile::setThumbnail(std::shared_ptr<ns::Image> image) {
    m_thumbnail = std::move(image);
    setNeedsDisplay(true);
}

void QXBrowserTile::setDisplayName(std::string name) {
    m_displayName = std::move(name);
    setNeedsDisplay(true);
}

// Drawing only tests whether this is empty, to pick the placeholder text; the message itself is
// given out as accessibility help.
void QXBrowserTile::setFailure(std::string failure) {
    m_failure = std::move(failure);
    setNeedsDisplay(true);
}

void QXBrowserTile::setPalette(QXBrowserPalette palette) {
    m_palette = std::move(palette);
    setNeedsDisplay(true);
}

// In the grid layout 27 points of height go to the margins and the name: a 120 by 92 tile has a
// 116 by 65 picture ending at y 67, just where the name starts.
ns::Rect QXBrowserTile::pictureRect(const ns::Rect& b, bool listLayout) {
    if (listLayout) return {3, 3, 104, b.size.height - 6};
    return {2, 2, std::max(b.size.width - 4, 1.0), std::max(b.size.height - 27, 1.0)};
}

namespace {

// Truncating in the middle keeps both the start and the end of a long name readable.
ns::TextAttributes attributes(double weight, const ns::Color& colour, ns::TextAlignment alignment) {
    ns::TextAttributes a;
    a.font = ns::Font::systemFontOfSize(11, weight);
    a.foregroundColor = colour;
    ns::ParagraphStyle style;
    style.alignment = alignment;
    style.lineBreakMode = ns::LineBreakMode::TruncatingMiddle;
    a.paragraphStyle = style;
    return a;
}

}  // namespace

void QXBrowserTile::drawRect(const ns::Rect&) {
    const ns::Rect b = bounds();
    const ns::Rect body = ns::InsetRect(b, 1, 1);
    ns::BezierPath shape = ns::BezierPath::bezierPathWithRoundedRect(body, 7, 7);
    QXBrowserColor(m_palette, m_chosen ? "field" : "card").setFill();
    shape.fill();

    const ns::Rect area = pictureRect(b, m_listLayout);
    if (m_thumbnail) {
        // The clip has to be undone after the picture, or the name and outline would be cut to the
        // picture area as well.
        ns::GraphicsContext::saveCurrentGraphicsState();
        ns::BezierPath::bezierPathWithRoundedRect(area, 4, 4).addClip();
        const ns::Size image = m_thumbnail->size();
        // At least 1, so an image of zero size does not cause a division by zero.
        const double iw = std::max(image.width, 1.0), ih = std::max(image.height, 1.0);
        // Cover the area: the larger of the two scales, centred.
        const double scale = std::max(area.size.width / iw, area.size.height / ih);
        const ns::Size drawn{iw * scale, ih * scale};
        // The overhang is split evenly and clipped off. A 200 by 200 image in a 116 by 65 area
        // scales by 0.58 to 116 by 116 and starts 25.5 above the area.
        const ns::Rect target{area.origin.x + (area.size.width - drawn.width) / 2,
                              area.origin.y + (area.size.height - drawn.height) / 2, drawn.width, drawn.height};
        m_thumbnail->drawInRect(target, ns::ZeroRect, ns::CompositingOperation::SourceOver, 1, true);
        ns::GraphicsContext::restoreCurrentGraphicsState();
    } else {
        QXBrowserColor(m_palette, "background").setFill();
        ns::BezierPath::fillRect(area);
        const ns::TextAttributes a =
            attributes(ns::FontWeightRegular, QXBrowserColor(m_palette, "secondary"), ns::TextAlignment::Center);
        const std::string text = m_failure.empty() ? "生成预览…" : "无法预览";
        const ns::Size size = ns::SizeWithAttributes(text, a);
        ns::DrawInRect(text, {area.origin.x, area.origin.y + (area.size.height - size.height) / 2, area.size.width,
                              size.height},
                       a);
    }

    const ns::TextAttributes name =
        attributes(m_chosen ? ns::FontWeightSemibold : ns::FontWeightRegular, QXBrowserColor(m_palette, "text"),
                   m_listLayout ? ns::TextAlignment::Left : ns::TextAlignment::Center);
    const ns::Rect nameRect = m_listLayout ? ns::Rect{120, b.size.height / 2 - 9, std::max(b.size.width - 138, 1.0), 20}
                                           : ns::Rect{7, b.size.height - 25, b.size.width - 16, 18};
    ns::DrawInRect(m_displayName, nameRect, name);

    // Stroked last, so the outline lies over the fill and picture. The shape is inset by 1, which
    // leaves room for the outer half of the 2-point line within the bounds.
    QXBrowserColor(m_palette, m_chosen ? "accent" : "border").setStroke();
    shape.setLineWidth(m_chosen ? 2 : 1);
    shape.stroke();
}

void QXBrowserTile::mouseDown(const ns::Event& event) {
    // Set before the base call, because a button tracks the mouse and sends its action inside
    // mouseDown; the action can then already read the flag. Each new press overwrites it.
    m_doubleClicked = event.clickCount() > 1;
    ns::Button::mouseDown(event);
}

std::string QXBrowserTile::accessibilityLabel() const { return m_displayName.empty() ? "LUT" : m_displayName; }

// The order sets the priority: a chosen tile reports its selection even if it has failed, and the
// failure is then available through accessibilityHelp.
ns::Value QXBrowserTile::accessibilityValue() const {
    if (m_chosen) return ns::Value("已选择");
    if (!m_failure.empty()) return ns::Value("LUT 无效");
    if (m_thumbnail) return ns::Value("可应用");
    return ns::Value("正在生成缩略图");
}

std::string QXBrowserTile::accessibilityHelp() const {
    if (!m_failure.empty()) return m_failure;
    return m_shortcut ? "点击将此 LUT 应用到当前风格图层" : "单击应用此 LUT，双击应用并关闭浏览器";
}

// -------------------------------------------------------------------- folder button

QXBrowserFolderButton::QXBrowserFolderButton(ns::Rect frame) : ns::Button(frame) { setBordered(false); }

void QXBrowserFolderButton::setChosen(bool chosen) {
    if (m_chosen == chosen) return;
    m_chosen = chosen;
    setNeedsDisplay(true);
}

void QXBrowserFolderButton::setPalette(QXBrowserPalette palette) {
    m_palette = std::move(palette);
    setNeedsDisplay(true);
}

// A button that is not chosen paints no background, so whatever lies behind it shows through.
void QXBrowserFolderButton::drawRect(const ns::Rect&) {
    const ns::Rect b = bounds();
    if (m_chosen) {
        QXBrowserColor(m_palette, "field").setFill();
        ns::BezierPath::bezierPathWithRoundedRect(ns::InsetRect(b, 1, 1), 5, 5).fill();
    }
    const ns::TextAttributes a = attributes(m_chosen ? ns::FontWeightSemibold : ns::FontWeightRegular,
                                            QXBrowserColor(m_palette, m_chosen ? "accent" : "text"),
                                            ns::TextAlignment::Left);
    ns::DrawInRect(title(), ns::InsetRect(b, 9, 8), a);
}

// -------------------------------------------------------------------------- cache

const QXBrowserThumbnailEntry* QXBrowserThumbnailCache::objectForKey(const std::string& key) {
    const auto it = m_items.find(key);
    if (it == m_items.end()) return nullptr;
    // Marks the entry as most recently used. Splicing relinks the node without copying it, so the
    // iterator held in m_items stays valid.
    m_order.splice(m_order.begin(), m_order, it->second);
    // Points into the cache: the pointer is good until this key is set again, evicted or cleared.
    return &it->second->entry;
}

void QXBrowserThumbnailCache::setObject(const std::string& key, QXBrowserThumbnailEntry entry, std::size_t cost) {
    // The old entry goes before the limits are checked, so a replacement that is too costly leaves
    // the key absent instead of keeping the outdated entry.
    if (const auto it = m_items.find(key); it != m_items.end()) {
        m_totalCost -= it->second->cost;
        m_order.erase(it->second);
        m_items.erase(it);
    }
    // Without this check, an entry over the cost limit would make evict() empty the whole cache,
    // itself included.
    if (cost > m_costLimit || m_countLimit == 0) return;
    m_order.push_front(Item{key, std::move(entry), cost});
    m_items[key] = m_order.begin();
    m_totalCost += cost;
    evict();
}

void QXBrowserThumbnailCache::removeAllObjects() {
    m_order.clear();
    m_items.clear();
    m_totalCost = 0;
}

// Drops entries from the least recently used end until both limits hold. With a count limit of 2,
// adding A, B and C drops A, but if A was looked up before C arrived, B goes instead.
void QXBrowserThumbnailCache::evict() {
    while (!m_order.empty() && (m_items.size() > m_countLimit || m_totalCost > m_costLimit)) {
        const Item& last = m_order.back();
        m_totalCost -= last.cost;
        // The map entry is erased first, since last.key lives in the node that pop_back destroys.
        m_items.erase(last.key);
        m_order.pop_back();
    }
}

// Widths are part of the key, so one LUT can be cached at several sizes. The number comes first
// and has no "|", so a path containing one cannot make two keys collide.
std::string QXBrowserThumbnailKey(std::int64_t width, const std::string& path) {
    return std::to_string(width) + "|" + path;
}
