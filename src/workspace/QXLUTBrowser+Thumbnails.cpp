// SPDX-License-Identifier: Apache-2.0
// The LUT browser's tiles and thumbnail pipeline: tiles exist only near the visible
// part of the grid; their pictures render on the browser's serial queue through
// QXLUTThumbnail and come back to the main queue, where a job whose work token was
// cancelled meanwhile (a new size, preview, folder, search or library) is dropped.
// Results, pictures and failures alike, are cached by width and path.
#include <algorithm>
#include <cmath>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSPopUpButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSlider.h"
#include "effect/QXLUTFile.h"
#include "foundation/NSUserDefaults.h"
#include "workspace/QXLUTBrowser.h"

namespace {

// The thumbnail as a premultiplied bitmap of its pixels, `width` × `height` points.
std::shared_ptr<ns::Image> imageFromThumbnail(const QXLUTThumbnailImage& thumbnail) {
    // A null result makes the job report a failure, as if the thumbnail itself had not rendered.
    auto bitmap = ns::BitmapImageRep::create(thumbnail.pixelsWide, thumbnail.pixelsHigh);
    if (!bitmap) return nullptr;
    for (int y = 0; y < thumbnail.pixelsHigh; ++y) {
        // Source rows are packed at four bytes a pixel, while the bitmap has its own row stride,
        // so both row starts are computed separately. The cast makes the product size_t before it
        // can overflow an int.
        const std::uint8_t* src = thumbnail.rgba.data() + static_cast<std::size_t>(y) * thumbnail.pixelsWide * 4;
        std::uint8_t* dst = bitmap->mutableBitmapData() + static_cast<std::size_t>(y) * bitmap->bytesPerRow();
        for (int x = 0; x < thumbnail.pixelsWide; ++x) {
            const unsigned a = src[4 * x + 3];
            // Multiplies the colour by alpha, rounding to nearest: 201 at alpha 128 gives (25728 +
            // 127) / 255 = 101. Alpha 255 leaves the value unchanged and alpha 0 gives 0.
            for (int c = 0; c < 3; ++c) dst[4 * x + c] = static_cast<std::uint8_t>((src[4 * x + c] * a + 127) / 255);
            dst[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
    // The size in points is set apart from the pixel count, so a picture with more pixels than
    // points is drawn finer, not larger.
    bitmap->setSize({thumbnail.width, thumbnail.height});
    auto image = ns::Image::imageWithBitmap(std::move(bitmap));
    if (image) image->setSize({thumbnail.width, thumbnail.height});
    return image;
}

}  // namespace


// Null when no tile exists for the path, which is normal for entries out of range. The pointer
// does not own the tile and holds only until m_tiles changes.
QXBrowserTile* QXLUTBrowser::tileForPath(const std::string& path) const {
    const auto it = m_tiles.find(path);
    return it == m_tiles.end() ? nullptr : it->second.get();
}

bool QXLUTBrowser::tileIsVisible(const QXBrowserTile& tile) const {
    return ns::IntersectsRect(tile.frame(), QXLUTBrowserVisibleRegion(m_gridScroll->contentView()->bounds()));
}

void QXLUTBrowser::updateVisibleTiles() {
    // Frame changes during a layout scroll the clip view and arrive here while m_grid is half
    // updated. They are ignored, and layoutBrowser calls this method itself once it has finished.
    if (m_closed || m_layingOut || m_grid.columns < 1) return;
    const ns::Rect region = QXLUTBrowserVisibleRegion(m_gridScroll->contentView()->bounds());
    const QXLUTBrowserIndexRange range = QXLUTBrowserVisibleEntries(
        m_grid, region.origin.y, region.origin.y + region.size.height, m_visibleEntries.size());
    const bool list = m_layoutMenu->indexOfSelectedItem() == 1;
    bool changed = false;
    std::unordered_map<std::string, std::shared_ptr<QXBrowserTile>> kept;
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    for (std::size_t i = range.first; i < range.end; ++i) {
        const QXLUTLibraryEntry& entry = m_visibleEntries[i];
        std::shared_ptr<QXBrowserTile> tile;
        if (const auto it = m_tiles.find(entry.path); it != m_tiles.end()) {
            tile = it->second;
        } else {
            tile = std::make_shared<QXBrowserTile>();
            tile->setIdentifier(entry.path);
            tile->setDisplayName(entry.name);
            tile->setToolTip(entry.relativePath.empty() ? entry.path : entry.relativePath);
            tile->setPalette(m_palette);
            // A tile made after a selection has to mark itself, since markChosen reaches only
            // those that existed then.
            tile->setChosen(entry.path == m_selectedPath);
            QXBrowserTile* raw = tile.get();
            tile->setAction([weak, raw](ns::Control&) {
                if (const auto self = weak.lock()) self->thumbnailClicked(*raw);
            });
            tile->setEnabled(true);
            m_gridDocument->addSubview(tile);
            changed = true;
        }
        // These depend on the mode, the layout menu and the grid geometry, so reused tiles need
        // them again as much as new ones.
        tile->setShortcut(m_compactRecent);
        tile->setListLayout(list);
        tile->setFrame(QXLUTBrowserTileFrame(m_grid, i));
        kept.emplace(entry.path, std::move(tile));
    }
    for (const auto& [path, tile] : m_tiles) {
        // Tiles that left the range are removed; if they come back they are made anew and take
        // their picture from the cache when it still has it.
        if (!kept.contains(path)) {
            tile->removeFromSuperview();
            changed = true;
        }
    }
    m_tiles = std::move(kept);
    // A changed set replaces the work token, so jobs for tiles that scrolled away stop costing
    // time. Jobs for tiles still on screen are dropped with them and queued again just below.
    if (changed || !m_work) resetThumbnailWork();
    // While the size slider is moving nothing is rendered; refreshThumbnailSize does it after the
    // pause.
    if (!m_sizing) generateVisibleThumbnails();
}

// The jobs share one token, so setting its flag drops the whole batch at once. The queued keys
// must be cleared with it: a dropped job never erases its key, and the key would block that
// picture from being requested again.
void QXLUTBrowser::resetThumbnailWork() {
    if (m_work) m_work->cancelled = true;
    m_work = std::make_shared<QXBrowserWork>();
    m_work->owner = weak_from_this();
    m_queuedPaths.clear();
}

void QXLUTBrowser::applyThumbnail(QXBrowserTile& tile, const QXBrowserThumbnailEntry& entry) {
    tile.setThumbnail(entry.image);
    tile.setFailure(entry.error);
    // Only a tile with a picture can be clicked. A failure disables the tile and puts the error in
    // its tooltip.
    tile.setEnabled(entry.image != nullptr);
    if (!entry.error.empty()) tile.setToolTip(entry.error);
    tile.setNeedsDisplay(true);
}

void QXLUTBrowser::generateVisibleThumbnails() {
    if (m_closed || !m_work) return;
    const QXLUTBrowserThumbnailSize size = QXLUTBrowserThumbnailPixels(m_sizeSlider->doubleValue());
    for (const auto& [path, tile] : m_tiles) {
        // The width is part of the key, so a job for one size cannot satisfy a request for
        // another.
        const std::string key = QXBrowserThumbnailKey(size.width, path);
        if (!tileIsVisible(*tile)) {
            // Tiles kept outside the visible region give up their picture and stay disabled until
            // they are visible again, when the cache or a new job supplies it.
            if (tile->thumbnail()) {
                tile->setThumbnail(nullptr);
                tile->setEnabled(false);
            }
            continue;
        }
        // A tile that already has a result, good or bad, needs no job. This is why
        // refreshThumbnailSize clears both before it calls here.
        if (tile->thumbnail() || !tile->failure().empty()) continue;
        if (const QXBrowserThumbnailEntry* cached = m_thumbnailCache.objectForKey(key)) {
            applyThumbnail(*tile, *cached);
            continue;
        }
        // Scrolling calls this method repeatedly, and the key stops a job from being queued twice
        // while the first is under way.
        if (m_queuedPaths.contains(key)) continue;
        m_queuedPaths.insert(key);
        ++m_jobsSubmitted;
        // The job takes copies of what it needs and a shared reference to the preview bytes, so
        // updatePreview may replace m_preview while the job is still reading the old ones. The
        // browser itself is not captured.
        m_previewQueue->async([work = m_work, path = path, preview = m_preview, key, size] {
            // Tested before the costly render, so a cancelled batch drains quickly.
            if (work->cancelled) return;
            qx::Error error;
            std::shared_ptr<ns::Image> image;
            const auto thumbnail = QXLUTThumbnail(path, preview.get(), 320, 180, static_cast<double>(size.width),
                                                  static_cast<double>(size.height), &error);
            if (thumbnail) image = imageFromThumbnail(*thumbnail);
            std::string failure;
            // The fallback message also covers a thumbnail that rendered but could not be made
            // into an image, where the error may be empty.
            if (!image) failure = error.localizedDescription.empty() ? "无法预览此 LUT" : error.localizedDescription;
            ns::mainQueue().async([work, path, key, size, image = std::move(image), failure = std::move(failure)] {
                // The token may have been cancelled during the render. From here on everything
                // runs on the main queue, where the token is also replaced.
                if (work->cancelled) return;
                const auto self = work->owner.lock();
                if (!self || self->m_closed) return;
                self->m_queuedPaths.erase(key);
                QXBrowserThumbnailEntry entry{image, failure};
                // The cost counts four bytes a pixel: 160 by 90 is 57,600. Failures are cached at
                // a small fixed cost, so an unreadable LUT is not rendered on each scroll.
                const std::size_t cost = image ? static_cast<std::size_t>(size.width * size.height * 4) : 128;
                self->m_thumbnailCache.setObject(key, entry, cost);
                // The tile is looked up again by path, because it may have gone or been replaced
                // since the job was queued.
                if (QXBrowserTile* shown = self->tileForPath(path); shown && self->tileIsVisible(*shown)) {
                    self->applyThumbnail(*shown, entry);
                }
            });
        });
    }
}

void QXLUTBrowser::sizeChanged() {
    if (m_closed) return;
    ns::UserDefaults::standard().setDouble(m_sizeSlider->doubleValue(), defaultsKey(QXLUTBrowserThumbnailSizeKey));
    // From now until the timer fires updateVisibleTiles moves and resizes tiles but queues no
    // renders.
    m_sizing = true;
    layoutBrowser();
    // A drag renders only once it pauses.
    m_sizeRefresh.cancel();
    const std::weak_ptr<QXLUTBrowser> weak = weak_from_this();
    // Each slider change cancels the last timer, so the refresh comes 0.22 seconds after the final
    // one.
    m_sizeRefresh = ns::mainQueue().scheduleTimer(0.22, 0, [weak] {
        if (const auto self = weak.lock()) self->refreshThumbnailSize();
    });
}

void QXLUTBrowser::refreshThumbnailSize() {
    if (m_closed) return;
    // Cleared first, so that later scrolling can queue renders again.
    m_sizing = false;
    resetThumbnailWork();
    // generateVisibleThumbnails skips tiles that hold a picture or a failure, so both are cleared
    // to have each one considered at the new size.
    for (const auto& [path, tile] : m_tiles) {
        tile->setThumbnail(nullptr);
        tile->setFailure({});
        tile->setEnabled(true);
        tile->setNeedsDisplay(true);
    }
    generateVisibleThumbnails();
}

void QXLUTBrowser::updatePreview(const std::optional<ns::Bytes>& preview) {
    if (m_closed) return;
    // An unchanged preview returns early, as going on would throw away the cache and render all
    // visible tiles again. Data of another length is ignored and the current preview stays.
    if (!preview && !m_preview) return;
    if (preview && m_preview && *preview == *m_preview) return;
    if (preview && preview->size() != QXLUTBrowserPreviewLength) return;
    // New bytes go into a new object instead of overwriting the old, which queued jobs may still
    // hold.
    m_preview = preview ? std::make_shared<const ns::Bytes>(*preview) : nullptr;
    // The cache key holds no trace of the preview, so pictures made from the old one would
    // otherwise be shown for the new.
    m_thumbnailCache.removeAllObjects();
    // The refresh below does the work of a pending size change too, so its timer is dropped.
    m_sizeRefresh.cancel();
    refreshThumbnailSize();
}
