// SPDX-License-Identifier: Apache-2.0
// The thumbnail pipeline under the manual clock: tiles render on the background queue
// and fill from the cache; a LUT that fails shows its failed state without stopping
// the others; the slider's 0.22 s debounce; stale work dropped; scrolling back costs
// no new job; preview checks; and the bounded cache.
#include "workspace/QXLUTBrowser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "appkit/NSBitmapImageRep.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSSearchField.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/testing/NSEventBuilders.h"
#include "foundation/NSDispatch.h"
#include "foundation/NSUserDefaults.h"
#include "WorkspaceTestSupport.h"

namespace {

namespace t = ns::testing;
using qxtest::drainMain;
using qxtest::runMainUntil;

class QXLUTBrowserThumbnailsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_clock = std::make_shared<ns::ManualClock>();
        m_override = std::make_unique<ns::ClockOverride>(m_clock);
    }
    void TearDown() override {
        if (m_browser) m_browser->close();
        m_browser.reset();
        drainMain();
        m_override.reset();
    }

    // A browser over the library in a 900 × 620 host view, its library loaded.
    QXLUTBrowser& show(std::optional<ns::Bytes> preview = std::nullopt) {
        m_fixture.rescan();
        m_browser = QXLUTBrowser::create(m_fixture.library, std::move(preview), {}, {}, nullptr);
        m_browser->showInRemoteParent(m_window.contentView(), nullptr);
        EXPECT_TRUE(runMainUntil([&] { return !m_browser->libraryTaskRunning(); }));
        return *m_browser;
    }
    // Every tile that meets the visible region holds its picture or its failure.
    bool settled() const {
        if (!m_browser->queuedPaths().empty()) return false;
        const ns::Rect region = QXLUTBrowserVisibleRegion(m_browser->gridScroll()->contentView()->bounds());
        for (const auto& entry : m_browser->visibleEntries()) {
            const QXBrowserTile* tile = m_browser->tileForPath(entry.path);
            if (!tile || !ns::IntersectsRect(tile->frame(), region)) continue;
            if (!tile->thumbnail() && tile->failure().empty()) return false;
        }
        return true;
    }
    void advance(double seconds) {
        m_clock->advance(seconds);
        drainMain();
    }

    std::shared_ptr<ns::ManualClock> m_clock;
    std::unique_ptr<ns::ClockOverride> m_override;
    qxtest::LibraryFixture m_fixture;
    ns::Window m_window{{0, 0, 900, 620}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<QXLUTBrowser> m_browser;
};

TEST_F(QXLUTBrowserThumbnailsTest, EachTileRendersOnceAndAFailedLUTShowsItsStateWithoutStoppingTheOthers) {
    const std::string good = m_fixture.add("a.cube");
    const std::string broken = m_fixture.add("b.cube", "LUT_3D_SIZE 2\n0 0 0\nnot a number\n");
    const std::string other = m_fixture.add("c.cube", qxtest::invertedRedCube());
    QXLUTBrowser& browser = show();
    ASSERT_EQ(browser.tileCount(), 3u);
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 3u);

    for (const std::string& path : {good, other}) {
        const QXBrowserTile* tile = browser.tileForPath(path);
        ASSERT_TRUE(tile && tile->thumbnail());
        EXPECT_EQ(tile->thumbnail()->bitmap()->pixelsWide(), 120);
        EXPECT_EQ(tile->thumbnail()->bitmap()->pixelsHigh(), 68);
        EXPECT_TRUE(tile->isEnabled());
        EXPECT_EQ(tile->accessibilityValue(), ns::Value("可应用"));
    }
    QXBrowserTile* failed = browser.tileForPath(broken);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->thumbnail());
    EXPECT_FALSE(failed->failure().empty());
    EXPECT_FALSE(failed->isEnabled());
    EXPECT_EQ(failed->accessibilityValue(), ns::Value("LUT 无效"));
    EXPECT_EQ(failed->accessibilityHelp(), failed->failure());
    // The two pictures differ: each went through its own LUT.
    const QXBrowserTile* a = browser.tileForPath(good);
    const QXBrowserTile* c = browser.tileForPath(other);
    EXPECT_NE(a->thumbnail()->bitmap()->colorAt(10, 10).rgba(), c->thumbnail()->bitmap()->colorAt(10, 10).rgba());

    // A failed tile cannot be applied.
    const std::string status = browser.statusLabel()->stringValue();
    browser.thumbnailClicked(*failed);
    EXPECT_EQ(browser.statusLabel()->stringValue(), status);

    // The same width again: everything, the failure included, comes from the cache.
    browser.refreshThumbnailSize();
    EXPECT_TRUE(settled());
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 3u);
    EXPECT_EQ(browser.thumbnailCache().count(), 3u);
}

TEST_F(QXLUTBrowserThumbnailsTest, SliderRendersOnlyOnceItPausesForTheDebounce) {
    for (int i = 0; i < 3; ++i) m_fixture.add("lut" + std::to_string(i) + ".cube");
    QXLUTBrowser& browser = show();
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    ASSERT_EQ(browser.thumbnailJobsSubmitted(), 3u);

    ns::Slider& slider = *browser.sizeSlider();
    slider.setDoubleValue(200);
    ASSERT_TRUE(slider.sendAction());
    EXPECT_TRUE(browser.sizing());
    EXPECT_DOUBLE_EQ(browser.grid().tileWidth, 200);  // tiles move at once
    advance(0.15);
    slider.setDoubleValue(210);
    slider.sendAction();  // the drag goes on: the wait starts again
    advance(0.15);
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 3u);
    EXPECT_TRUE(browser.sizing());
    advance(0.08);
    EXPECT_FALSE(browser.sizing());
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 6u);
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    for (const auto& entry : browser.visibleEntries()) {
        EXPECT_EQ(browser.tileForPath(entry.path)->thumbnail()->bitmap()->pixelsWide(), 210);
    }
    EXPECT_EQ(ns::UserDefaults::standard().doubleForKey(
                  QXLUTBrowserDefaultsKey(QXLUTBrowserThumbnailSizeKey, m_fixture.root())),
              210);
}

TEST_F(QXLUTBrowserThumbnailsTest, WorkOfAnEarlierGenerationIsDropped) {
    for (int i = 0; i < 3; ++i) m_fixture.add("lut" + std::to_string(i) + ".cube");
    m_fixture.add("kodak.cube");
    QXLUTBrowser& browser = show();
    ASSERT_EQ(browser.tileCount(), 4u);
    ASSERT_EQ(browser.thumbnailJobsSubmitted(), 4u);
    // Let the jobs finish and post their results without running the main queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The search voids them: only the one remaining tile renders again.
    browser.search()->setStringValue("kodak");
    browser.searchChanged();
    ASSERT_EQ(browser.tileCount(), 1u);
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 5u);
    EXPECT_EQ(browser.thumbnailCache().count(), 1u);
}

TEST_F(QXLUTBrowserThumbnailsTest, ScrollingBackReusesCachedImagesAndFarTilesGiveTheirsBack) {
    for (int i = 0; i < 60; ++i) m_fixture.add("lut" + std::to_string(100 + i) + ".cube");
    QXLUTBrowser& browser = show();
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    const std::uint64_t first = browser.thumbnailJobsSubmitted();
    EXPECT_LT(browser.tileCount(), 60u);  // only tiles near the visible part exist
    EXPECT_LE(first, browser.tileCount());
    const std::string top = browser.visibleEntries().front().path;

    ns::ClipView& clip = *browser.gridScroll()->contentView();
    clip.scrollToPoint({0, 100000});
    EXPECT_EQ(browser.tileForPath(top), nullptr);
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    EXPECT_GT(browser.thumbnailJobsSubmitted(), first);
    const std::uint64_t afterScroll = browser.thumbnailJobsSubmitted();
    clip.scrollToPoint({0, 0});
    ASSERT_TRUE(browser.tileForPath(top));
    EXPECT_TRUE(browser.tileForPath(top)->thumbnail());  // from the cache, at once
    EXPECT_TRUE(settled());
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), afterScroll);
}

TEST_F(QXLUTBrowserThumbnailsTest, PreviewChecks) {
    m_fixture.add("a.cube");
    QXLUTBrowser& browser = show();
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    ASSERT_EQ(browser.thumbnailJobsSubmitted(), 1u);
    browser.updatePreview(std::nullopt);  // the chart already: nothing new
    browser.updatePreview(ns::Bytes(QXLUTBrowserPreviewLength - 1, 0));
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 1u);
    EXPECT_EQ(browser.thumbnailCache().count(), 1u);

    std::vector<float> pixels(320 * 180 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 0.25f, pixels[i + 1] = 0.5f, pixels[i + 2] = 0.75f, pixels[i + 3] = 1;
    }
    ns::Bytes preview(QXLUTBrowserPreviewLength);
    std::memcpy(preview.data(), pixels.data(), preview.size());
    browser.updatePreview(preview);
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 2u);
    EXPECT_EQ(browser.thumbnailCache().count(), 0u);
    ASSERT_TRUE(runMainUntil([&] { return settled(); }));
    browser.updatePreview(preview);  // equal: nothing new
    EXPECT_EQ(browser.thumbnailJobsSubmitted(), 2u);
    // A flat picture through the identity LUT is flat.
    const auto& bitmap = *browser.tileForPath(browser.visibleEntries()[0].path)->thumbnail()->bitmap();
    EXPECT_EQ(bitmap.colorAt(0, 0).rgba(), bitmap.colorAt(100, 50).rgba());
}

TEST(QXBrowserThumbnailCache, BoundsByCountAndCostDropTheLeastRecentlyUsed) {
    QXBrowserThumbnailCache cache(3, 1000);
    const auto entry = [](const char* error) { return QXBrowserThumbnailEntry{nullptr, error}; };
    cache.setObject("a", entry("a"), 100);
    cache.setObject("b", entry("b"), 100);
    cache.setObject("c", entry("c"), 100);
    ASSERT_TRUE(cache.objectForKey("a"));  // a is now the most recent
    cache.setObject("d", entry("d"), 100);
    EXPECT_EQ(cache.count(), 3u);
    EXPECT_FALSE(cache.objectForKey("b"));
    EXPECT_TRUE(cache.objectForKey("a"));
    cache.setObject("e", entry("e"), 850);  // cost: the oldest go until it fits
    EXPECT_LE(cache.totalCost(), 1000u);
    EXPECT_TRUE(cache.objectForKey("e"));
    EXPECT_EQ(cache.count(), 2u);
    cache.setObject("e", entry("e2"), 10);  // replacing keeps the totals right
    EXPECT_EQ(cache.objectForKey("e")->error, "e2");
    EXPECT_EQ(cache.totalCost(), 110u);
    cache.setObject("huge", entry("x"), 5000);  // larger than the bound: not kept
    EXPECT_FALSE(cache.objectForKey("huge"));
    cache.removeAllObjects();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalCost(), 0u);

    // The browser's own bounds: 600 thumbnails, 64 MiB.
    qxtest::LibraryFixture fixture;
    auto browser = QXLUTBrowser::create(fixture.library, std::nullopt, {}, {}, nullptr);
    EXPECT_EQ(browser->thumbnailCache().countLimit(), 600u);
    EXPECT_EQ(browser->thumbnailCache().totalCostLimit(), 67108864u);
    QXBrowserThumbnailCache many(600, 67108864);
    for (int i = 0; i < 700; ++i) many.setObject(QXBrowserThumbnailKey(120, std::to_string(i)), {}, 120 * 68 * 4);
    EXPECT_EQ(many.count(), 600u);
    for (int i = 0; i < 700; ++i) many.setObject(QXBrowserThumbnailKey(2048, std::to_string(i)), {}, 2048 * 1152 * 4);
    EXPECT_LE(many.totalCost(), 67108864u);
    EXPECT_EQ(many.count(), 7u);
    browser->close();
    drainMain();
}

}  // namespace
