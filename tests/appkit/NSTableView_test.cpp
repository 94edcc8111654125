// SPDX-License-Identifier: Apache-2.0
// The view-based table as the workspace's layer list uses it: one column without a
// header, rows of 28 points in a scroll view, cells made on demand whose right-edge
// buttons must stay visible when the table is narrow, selection and clicks, and row
// views that draw their own selection and separator.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppKitTestSupport.h"
#include "appkit/NSButton.h"
#include "appkit/NSScrollView.h"
#include "appkit/NSTableView.h"
#include "appkit/NSWindow.h"
#include "appkit/testing/NSEventBuilders.h"

namespace {

using ns::Point;
using ns::Rect;
using qxtest::FlippedView;
namespace t = ns::testing;

// A cell with a title area and two buttons pinned to its right edge, laid out when
// its size changes (as the layer list's cells are).
class EdgeButtonsCell : public ns::TableCellView {
public:
    EdgeButtonsCell() {
        mask = ns::Button::buttonWithTitle("", {});
        bypass = ns::Button::buttonWithTitle("", {});
        addSubview(mask);
        addSubview(bypass);
    }
    void resizeSubviewsWithOldSize(ns::Size) override {
        const double w = bounds().size.width;
        mask->setFrame({std::max(w - 55, 0.0), 2, 24, 24});
        bypass->setFrame({std::max(w - 29, 0.0), 2, 24, 24});
    }
    std::shared_ptr<ns::Button> mask;
    std::shared_ptr<ns::Button> bypass;
};

// Fills the selection with the list's own colour and draws a half-point separator at
// the bottom edge.
class LayerRow : public ns::TableRowView {
public:
    void drawSelectionInRect(const Rect&) override {
        ns::Color::colorWithSRGBRed(0.23, 0.28, 0.49, 1).setFill();
        ns::RectFill(bounds());
    }
    void drawSeparatorInRect(const Rect&) override {
        ns::Color::colorWithWhite(1, 1).setFill();
        ns::RectFill({0, bounds().maxY() - 0.5, bounds().size.width, 0.5});
    }
};

struct Rows : ns::TableViewDataSource, ns::TableViewDelegate {
    std::int64_t numberOfRowsInTableView(ns::TableView&) override { return count; }
    std::shared_ptr<ns::View> viewFor(ns::TableView& table, ns::TableColumn* column, std::int64_t row) override {
        ++cellsMade;
        auto cell = std::make_shared<EdgeButtonsCell>();
        cell->setFrameSize({column->width(), table.rowHeight()});
        cell->bypass->setTag(row);
        return cell;
    }
    std::shared_ptr<ns::TableRowView> rowViewFor(ns::TableView&, std::int64_t) override {
        return std::make_shared<LayerRow>();
    }
    void selectionDidChange(ns::TableView& table) override { changes.push_back(table.selectedRow()); }
    std::int64_t count = 12;
    int cellsMade = 0;
    std::vector<std::int64_t> changes;
};

// The layer list at the workspace's smallest size: 840 × 300 leaves a 174-point column
// whose scroll view is 229 points high.
struct LayerList {
    ns::Window window{{0, 0, 840, 300}, ns::WindowStyleMaskBorderless};
    std::shared_ptr<FlippedView> root = std::make_shared<FlippedView>();
    std::shared_ptr<ns::ScrollView> scroll = std::make_shared<ns::ScrollView>(Rect{0, 36, 174, 229});
    std::shared_ptr<ns::TableView> table = std::make_shared<ns::TableView>();
    Rows rows;

    LayerList() {
        window.setContentView(root);
        root->addSubview(scroll);
        table->setFrame({0, 0, 174, 229});
        table->addTableColumn(std::make_shared<ns::TableColumn>("layer"));
        table->setHasHeaderView(false);
        table->setRowHeight(28);
        table->setIntercellSpacing({0, 0});
        table->setStyle(ns::TableViewStyle::Plain);
        table->setColumnAutoresizingStyle(ns::TableViewColumnAutoresizingStyle::LastColumnOnly);
        table->setDataSource(&rows);
        table->setDelegate(&rows);
        scroll->setHasVerticalScroller(false);
        scroll->setDocumentView(table);
        table->reloadData();
    }
};

TEST(NSTableView, CellsMadeOnDemandKeepTheirRightEdgeButtonsVisibleWhenScrolled) {
    LayerList list;
    ns::TableView& table = *list.table;
    EXPECT_EQ(table.numberOfRows(), 12);
    EXPECT_EQ(table.frame().size, (ns::Size{174, 12 * 28}));
    EXPECT_EQ(table.tableColumns()[0]->width(), 174);
    EXPECT_EQ(table.rectOfRow(11), (Rect{0, 308, 174, 28}));
    EXPECT_EQ(table.rectOfRow(12), Rect{});
    EXPECT_EQ(table.rowAtPoint({10, 307.5}), 10);
    EXPECT_EQ(table.rowAtPoint({10, 336}), -1);
    // Nothing is made until asked for.
    EXPECT_EQ(table.viewAtColumn(0, 3, false), nullptr);
    EXPECT_EQ(list.rows.cellsMade, 0);

    int inside = 0;
    for (std::int64_t r = 0; r < table.numberOfRows(); ++r) {
        auto* cell = dynamic_cast<EdgeButtonsCell*>(table.viewAtColumn(0, r, true));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->frame(), (Rect{0, 0, 174, 28}));
        table.scrollRowToVisible(r);
        for (const ns::Button* button : {cell->mask.get(), cell->bypass.get()}) {
            const Rect inTable = button->convertRectToView(button->bounds(), &table);
            if (ns::ContainsRect(table.visibleRect(), inTable) && ns::ContainsRect(cell->bounds(), button->frame())) {
                ++inside;
            } else {
                ADD_FAILURE() << "row " << r << ": " << ns::StringFromRect(inTable) << " outside "
                              << ns::StringFromRect(table.visibleRect());
            }
        }
    }
    EXPECT_EQ(inside, 24);
    EXPECT_EQ(list.rows.cellsMade, 12);
    // The last row is at the bottom of the scrolled clip view.
    EXPECT_EQ(table.visibleRect(), (Rect{0, 336 - 229, 174, 229}));
    // Made once: asking again returns the same cell.
    EXPECT_EQ(table.viewAtColumn(0, 11, true), table.viewAtColumn(0, 11, false));
    EXPECT_EQ(list.rows.cellsMade, 12);

    // Reloading drops every row; the next layout makes all of them.
    list.rows.count = 5;
    table.reloadData();
    EXPECT_EQ(table.viewAtColumn(0, 0, false), nullptr);
    // The table is as tall as its rows, and at least as tall as the clip view.
    EXPECT_EQ(table.frame().size.height, 229);
    table.layoutSubtreeIfNeeded();
    EXPECT_EQ(list.rows.cellsMade, 17);
    EXPECT_NE(table.viewAtColumn(0, 4, false), nullptr);
    EXPECT_EQ(table.viewAtColumn(0, 5, true), nullptr);
}

TEST(NSTableView, ARowClickSelectsAndSendsTheActionOnceWithTheClickedRow) {
    LayerList list;
    ns::TableView& table = *list.table;
    std::vector<std::int64_t> clicked;
    table.setAction([&](ns::Control& sender) { clicked.push_back(static_cast<ns::TableView&>(sender).clickedRow()); });
    table.layoutSubtreeIfNeeded();

    // From code: not extending replaces the selection and tells the delegate once.
    table.selectRowIndexes({2}, false);
    table.selectRowIndexes({2}, false);
    EXPECT_EQ(list.rows.changes, std::vector<std::int64_t>{2});
    table.selectRowIndexes({4, 99}, true);  // out of range rows are left out
    EXPECT_EQ(table.selectedRowIndexes(), (std::set<std::int64_t>{2, 4}));
    EXPECT_EQ(table.selectedRow(), 4);
    EXPECT_TRUE(table.rowViewAtRow(2, false)->isSelected());
    EXPECT_TRUE(clicked.empty());

    // A click in a scrolled row's cell, outside its buttons.
    table.scrollRowToVisible(10);
    list.rows.changes.clear();
    t::click(*table.viewAtColumn(0, 10, false), {40, 14});
    EXPECT_EQ(clicked, std::vector<std::int64_t>{10});
    EXPECT_EQ(table.selectedRowIndexes(), std::set<std::int64_t>{10});
    EXPECT_EQ(list.rows.changes, std::vector<std::int64_t>{10});
    EXPECT_FALSE(table.rowViewAtRow(2, false)->isSelected());
    EXPECT_EQ(table.clickedRow(), -1);
    // Clicking the selected row again sends the action without a selection change.
    t::click(*table.viewAtColumn(0, 10, false), {40, 14});
    EXPECT_EQ(clicked, (std::vector<std::int64_t>{10, 10}));
    EXPECT_EQ(list.rows.changes.size(), 1u);
    // A button in the cell takes its own click.
    auto* cell = dynamic_cast<EdgeButtonsCell*>(table.viewAtColumn(0, 10, false));
    int bypassed = 0;
    cell->bypass->setAction([&](ns::Control& sender) { bypassed += static_cast<int>(sender.tag()); });
    t::click(*cell->bypass, {12, 12});
    EXPECT_EQ(bypassed, 10);
    EXPECT_EQ(clicked.size(), 2u);
    // Reloading with fewer rows keeps only the rows that remain, silently.
    list.rows.count = 3;
    table.reloadData();
    EXPECT_EQ(table.selectedRow(), -1);
    EXPECT_EQ(list.rows.changes.size(), 1u);
}

TEST(NSTableView, RowViewsDrawTheirOwnSelectionAndSeparator) {
    LayerList list;
    ns::TableView& table = *list.table;
    table.setBackgroundColor(ns::Color::blackColor());
    table.layoutSubtreeIfNeeded();
    table.selectRowIndexes({1}, false);
    auto bitmap = table.bitmapImageRepForCachingDisplayInRect({0, 0, 174, 84});
    table.cacheDisplayInRect({0, 0, 174, 84}, *bitmap);
    const auto pixel = [&](int x, int y) {
        const std::uint8_t* p = bitmap->bitmapData() + static_cast<std::size_t>(y) * bitmap->bytesPerRow() + 4 * x;
        return qxtest::RGBA8{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(10, 10), (qxtest::RGBA8{0, 0, 0, 255}));    // row 0: the table's background
    EXPECT_EQ(pixel(10, 40), (qxtest::RGBA8{58, 71, 125, 255}));  // row 1: the selection fill
    // The separator covers the lower half of each row's last pixel row.
    EXPECT_EQ(pixel(10, 27), (qxtest::RGBA8{128, 128, 128, 255}));
    EXPECT_EQ(pixel(10, 26), (qxtest::RGBA8{0, 0, 0, 255}));
}

}  // namespace
