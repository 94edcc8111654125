// SPDX-License-Identifier: Apache-2.0
// View-based tables: columns, rows made on demand, selection and clicks.
#include "appkit/NSTableView.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSGraphicsContext.h"
#include "appkit/NSScrollView.h"

namespace ns {

// ---------------------------------------------------------------- TableRowView

void TableRowView::setSelected(bool selected) {
    // The early return matters because applySelection calls this on each view already made: rows
    // whose state stays the same are not marked for redrawing.
    if (m_selected == selected) return;
    m_selected = selected;
    setNeedsDisplay(true);
}

// The order is the stacking order: the selection covers the background and the separator goes on
// top of both. Each step is virtual, so a subclass can replace one and keep the others.
void TableRowView::drawRect(const Rect& dirtyRect) {
    drawBackgroundInRect(dirtyRect);
    if (m_selected) drawSelectionInRect(dirtyRect);
    drawSeparatorInRect(dirtyRect);
}

void TableRowView::drawBackgroundInRect(const Rect& dirtyRect) {
    if (!m_backgroundColor) return;
    m_backgroundColor.setFill();
    RectFill(IntersectionRect(dirtyRect, bounds()));
}

void TableRowView::drawSelectionInRect(const Rect& dirtyRect) {
    Color::selectedContentBackgroundColor().setFill();
    RectFill(IntersectionRect(dirtyRect, bounds()));
}

// ---------------------------------------------------------------- TableView

TableView::TableView(Rect frame) : Control(frame) { setAccessibilityElement(true); }

// Columns are shared and may outlive the table. Clearing the back pointer keeps tableView() from
// dangling and lets the column be added to another table, since addTableColumn refuses one that
// still has an owner.
TableView::~TableView() {
    for (const auto& column : m_columns) column->m_table = nullptr;
}

// A null column, or one that already belongs to a table (this one included), is ignored. The
// reload is needed because a row fixes its number of cells when it is made, and viewAtColumn
// indexes those cells by column.
void TableView::addTableColumn(std::shared_ptr<TableColumn> column) {
    if (!column || column->m_table) return;
    column->m_table = this;
    m_columns.push_back(std::move(column));
    sizeLastColumnToFit();
    reloadData();
}

TableColumn* TableView::tableColumnWithIdentifier(std::string_view identifier) const {
    for (const auto& column : m_columns) {
        if (column->identifier() == identifier) return column.get();
    }
    return nullptr;
}

void TableView::setRowHeight(double height) {
    // The minimum of 1 keeps rowPitch() above zero as long as the vertical spacing is not
    // negative; rowAtPoint divides by it.
    m_rowHeight = std::max(height, 1.0);
    tile();
}

void TableView::setIntercellSpacing(Size spacing) {
    m_spacing = spacing;
    sizeLastColumnToFit();
    tile();
}

void TableView::setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle style) {
    m_autoresizing = style;
    sizeLastColumnToFit();
    tile();
}

void TableView::sizeLastColumnToFit() {
    // Every style except None acts the same way here: the last column alone is resized.
    if (m_columns.empty() || m_autoresizing == TableViewColumnAutoresizingStyle::None) return;
    double others = 0;
    // With a width of 300, two columns and a spacing of 3, a first column of 100 gives others =
    // 103, and the last column gets 300 - 103 - 3 = 194. If nothing is left over, its width is 0.
    for (std::size_t i = 0; i + 1 < m_columns.size(); ++i) others += m_columns[i]->width() + m_spacing.width;
    // A single column, or the last one, takes what the others leave (the spacing
    // after the last column is the table's own margin).
    m_columns.back()->setWidth(std::max(bounds().size.width - others - m_spacing.width, 0.0));
}

void TableView::reloadData() {
    for (Row& row : m_rows) {
        if (row.view) row.view->removeFromSuperview();
    }
    m_rows.clear();
    // Without a data source, or with a negative answer, the table has no rows. m_rows is resized
    // to the same count, and the range checks against m_rowCount rely on the two staying equal.
    m_rowCount = m_dataSource ? std::max<std::int64_t>(m_dataSource->numberOfRowsInTableView(*this), 0) : 0;
    m_rows.resize(static_cast<std::size_t>(m_rowCount));
    std::set<std::int64_t> kept;
    for (const std::int64_t r : m_selection) {
        if (r < m_rowCount) kept.insert(r);
    }
    m_selection = std::move(kept);
    // m_selectedRow is either a member of m_selection or -1. If its row is gone, the highest
    // surviving row takes over: with {1, 4, 7} selected, 7 the last, and a new count of 5, the set
    // becomes {1, 4} and the selected row 4.
    if (!m_selection.count(m_selectedRow)) m_selectedRow = m_selection.empty() ? -1 : *m_selection.rbegin();
    tile();
    // The slots are empty at this point and tile places only existing views, so a layout pass has
    // to make the rows again.
    setNeedsLayout(true);
    setNeedsDisplay(true);
}

Rect TableView::rectOfRow(std::int64_t row) const {
    if (row < 0 || row >= m_rowCount) return {};
    // With the default height 17 and spacing 2 the pitch is 19, so row 3 starts at y 57 and is 19
    // high.
    return {0, static_cast<double>(row) * rowPitch(), bounds().size.width, rowPitch()};
}

Rect TableView::rectOfColumn(std::int64_t column) const {
    if (column < 0 || column >= numberOfColumns()) return {};
    double x = 0;
    for (std::int64_t i = 0; i < column; ++i) x += m_columns[static_cast<std::size_t>(i)]->width() + m_spacing.width;
    // The spacing counts as part of the column, so neighbouring rectangles touch and columnAtPoint
    // finds no gaps. With columns of 100 and a spacing of 3, column 1 runs from 103 to 206.
    const double width = m_columns[static_cast<std::size_t>(column)]->width() + m_spacing.width;
    return {x, 0, width, static_cast<double>(m_rowCount) * rowPitch()};
}

Rect TableView::frameOfCellAtColumn(std::int64_t column, std::int64_t row) const {
    const Rect r = rectOfRow(row);
    const Rect c = rectOfColumn(column);
    // Leaving here for an index out of range also protects the m_columns lookup below. With the
    // numbers used above, column 1 of row 3 gets the frame (104.5, 58, 100, 17).
    if (r.isEmpty() || c.isEmpty()) return {};
    // The spacing is split evenly around the cell, as the platform does.
    return {c.origin.x + m_spacing.width / 2, r.origin.y + m_spacing.height / 2,
            m_columns[static_cast<std::size_t>(column)]->width(), m_rowHeight};
}

std::int64_t TableView::rowAtPoint(Point point) const {
    if (point.y < 0 || point.x < 0 || point.x >= bounds().size.width) return -1;
    const auto row = static_cast<std::int64_t>(std::floor(point.y / rowPitch()));
    // The table can be taller than its rows, so a point inside it may lie below the last one. With
    // five rows of pitch 19, y 94 gives row 4 and y 95 gives -1.
    return row < m_rowCount ? row : -1;
}

std::int64_t TableView::columnAtPoint(Point point) const {
    for (std::int64_t c = 0; c < numberOfColumns(); ++c) {
        const Rect r = rectOfColumn(c);
        // The right edge is exclusive, so a point on a shared edge belongs to the column on the
        // right. The y coordinate plays no part.
        if (point.x >= r.minX() && point.x < r.maxX()) return c;
    }
    return -1;
}

TableView::Row* TableView::makeRow(std::int64_t row) {
    if (row < 0 || row >= m_rowCount) return nullptr;
    Row& slot = m_rows[static_cast<std::size_t>(row)];
    // A row is made once until the next reload; later calls return the same slot, which lets
    // layout call this for every row.
    if (slot.view) return &slot;
    std::shared_ptr<TableRowView> view = m_delegate ? m_delegate->rowViewFor(*this, row) : nullptr;
    if (!view) view = std::make_shared<TableRowView>();
    // applySelection reaches only the views that exist, so a view made later has to pick up the
    // current selection here.
    view->setSelected(isRowSelected(row));
    slot.view = view;
    addSubview(view);
    // Null entries keep the positions, so the index into cells is the column index even when the
    // delegate gives no view.
    slot.cells.assign(m_columns.size(), nullptr);
    for (std::size_t c = 0; c < m_columns.size(); ++c) {
        std::shared_ptr<View> cell = m_delegate ? m_delegate->viewFor(*this, m_columns[c].get(), row) : nullptr;
        if (!cell) continue;
        slot.cells[c] = cell;
        view->addSubview(cell);
    }
    placeRow(row);
    return &slot;
}

void TableView::placeRow(std::int64_t row) {
    Row& slot = m_rows[static_cast<std::size_t>(row)];
    if (!slot.view) return;
    const Rect r = rectOfRow(row);
    slot.view->setFrame(r);
    for (std::size_t c = 0; c < slot.cells.size(); ++c) {
        if (!slot.cells[c]) continue;
        const Rect cell = frameOfCellAtColumn(static_cast<std::int64_t>(c), row);
        // Cells are subviews of the row view, so the row's origin is subtracted: a cell at (104.5,
        // 58) in a row starting at y 57 lands at (104.5, 1).
        slot.cells[c]->setFrame(OffsetRect(cell, -r.origin.x, -r.origin.y));
    }
}

TableRowView* TableView::rowViewAtRow(std::int64_t row, bool makeIfNecessary) {
    if (row < 0 || row >= m_rowCount) return nullptr;
    Row* slot = makeIfNecessary ? makeRow(row) : &m_rows[static_cast<std::size_t>(row)];
    return slot ? slot->view.get() : nullptr;
}

View* TableView::viewAtColumn(std::int64_t column, std::int64_t row, bool makeIfNecessary) {
    if (column < 0 || column >= numberOfColumns()) return nullptr;
    // This call also checks the row's range and, if asked, makes the row. Once it returns a view,
    // the slot has its cells and the lookup below is in range.
    if (!rowViewAtRow(row, makeIfNecessary)) return nullptr;
    return m_rows[static_cast<std::size_t>(row)].cells[static_cast<std::size_t>(column)].get();
}

void TableView::tile() {
    double height = static_cast<double>(m_rowCount) * rowPitch();
    if (const ClipView* clip = enclosingClipView(); clip && clip->documentView() == this) {
        height = std::max(height, clip->bounds().size.height);
    }
    if (frame().size.height != height) setFrameSize({frame().size.width, height});
    // setFrameSize places rows only when the width changes, so a new row height or spacing takes
    // effect through this loop.
    for (std::int64_t r = 0; r < m_rowCount; ++r) placeRow(r);
}

void TableView::layout() {
    for (std::int64_t r = 0; r < m_rowCount; ++r) makeRow(r);
    tile();
}

void TableView::setFrameSize(Size size) {
    // The old width has to be read before the base class stores the new size. A change of height
    // alone moves no row, so the call from tile ends early.
    const bool widthChanged = size.width != frame().size.width;
    Control::setFrameSize(size);
    if (!widthChanged) return;
    sizeLastColumnToFit();
    for (std::int64_t r = 0; r < m_rowCount; ++r) placeRow(r);
}

void TableView::applySelection(std::set<std::int64_t> rows, std::int64_t last) {
    if (rows == m_selection) {
        // Selecting the same set again can still change which row counts as the last, but the
        // delegate is not told.
        if (!rows.empty()) m_selectedRow = last;
        return;
    }
    m_selection = std::move(rows);
    m_selectedRow = m_selection.empty() ? -1 : last;
    for (std::int64_t r = 0; r < m_rowCount; ++r) {
        if (TableRowView* view = m_rows[static_cast<std::size_t>(r)].view.get()) view->setSelected(isRowSelected(r));
    }
    setNeedsDisplay(true);
    // The delegate is called last, so it sees the new selection and row views that already match
    // it.
    if (m_delegate) m_delegate->selectionDidChange(*this);
}

void TableView::selectRowIndexes(const std::set<std::int64_t>& rows, bool byExtendingSelection) {
    std::set<std::int64_t> next = byExtendingSelection ? m_selection : std::set<std::int64_t>{};
    std::int64_t last = m_selectedRow;
    for (const std::int64_t r : rows) {
        if (r < 0 || r >= m_rowCount) continue;
        next.insert(r);
        // The set is walked in ascending order, so the highest valid row wins. Extending {2, 5}
        // with {1, 3} gives {1, 2, 3, 5} and a selected row of 3.
        last = r;
    }
    // If no requested row is valid and the selection is not extended, next is empty while last
    // still names the old row; it becomes -1.
    if (!next.count(last)) last = next.empty() ? -1 : *next.rbegin();
    applySelection(std::move(next), last);
}

void TableView::deselectAll() { applySelection({}, -1); }

void TableView::mouseDown(const Event& event) {
    if (!isEnabled()) return;
    // The delegate or the action may drop the last outside reference to the table, and members are
    // still written after sendAction.
    const std::shared_ptr<View> keep = sharedFromThis();
    const Point p = convertPointFromView(event.locationInWindow(), nullptr);
    const std::int64_t row = rowAtPoint(p);
    if (row >= 0) {
        // The selection changes before the action goes out, so the action's handler reads the new
        // one. A click on the row that is already the sole selection still sends the action.
        applySelection({row}, row);
    } else if (m_allowsEmptySelection) {
        applySelection({}, -1);
    }
    m_clickedRow = row;
    m_clickedColumn = row >= 0 ? columnAtPoint(p) : -1;
    sendAction();
    m_clickedRow = -1;
    m_clickedColumn = -1;
}

void TableView::drawRect(const Rect& dirtyRect) {
    if (!m_backgroundColor) return;
    m_backgroundColor.setFill();
    RectFill(IntersectionRect(dirtyRect, bounds()));
}

}  // namespace ns
