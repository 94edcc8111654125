// SPDX-License-Identifier: Apache-2.0
// ns::TableView, ns::TableColumn, ns::TableRowView and ns::TableCellView: a view-based
// table of a few dozen rows at most.
//
// The data source gives the row count; the delegate makes each row's view and the
// cell view of each column. Every row exists once made: a row and its cells are made
// when the table lays out, or on demand through viewAtColumn / rowViewAtRow with
// `makeIfNecessary`; `reloadData` drops them all and asks the data source again. No
// virtualisation: the tables here hold a few dozen rows.
//
// Geometry (the table is flipped): row r occupies rectOfRow(r) = (0, r·h, width, h)
// with h = rowHeight + the vertical intercell spacing; the columns lie side by side
// from x 0 with the horizontal spacing between them; with last-column-only
// autoresizing the last column takes the width the others leave. A row view fills its
// row's rectangle, a cell view its column's part of it. `tile` makes the table as tall
// as its rows, and at least as tall as the clip view it is the document of.
//
// Selection: `selectRowIndexes` selects from code and, when the selection changes,
// tells the delegate (as the platform posts its did-change notification). A click on
// a row selects it (not extending), then sends the action once with `clickedRow` set
// to the row for the duration of the action; a click below the last row clears the
// selection and sends the action with `clickedRow` −1. Controls inside a cell take
// their own clicks.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "appkit/NSControl.h"

namespace ns {

class ImageView;
class TableView;
class TextField;

class TableColumn {
public:
    explicit TableColumn(std::string identifier) : m_identifier(std::move(identifier)) {}
    const std::string& identifier() const { return m_identifier; }
    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    double width() const { return m_width; }
    void setWidth(double width) { m_width = width; }
    TableView* tableView() const { return m_table; }

private:
    friend class TableView;
    std::string m_identifier;
    std::string m_title;
    double m_width = 100;
    TableView* m_table = nullptr;
};

// A row's view: draws the background, the selection and the separator. Subclasses
// change the look by overriding the three drawing steps.
class TableRowView : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    // Nil paints nothing.
    const Color& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(Color color) { m_backgroundColor = std::move(color); }

    void drawRect(const Rect& dirtyRect) override;
    virtual void drawBackgroundInRect(const Rect& dirtyRect);
    // Fills the bounds with the selected-content colour.
    virtual void drawSelectionInRect(const Rect& dirtyRect);
    // The plain style draws no separator.
    virtual void drawSeparatorInRect(const Rect& /*dirtyRect*/) {}

private:
    bool m_selected = false;
    Color m_backgroundColor;
};

// A cell: a plain flipped view with optional outlets for a text field and an image.
class TableCellView : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
    TextField* textField() const { return m_textField; }
    void setTextField(TextField* field) { m_textField = field; }
    ImageView* imageView() const { return m_imageView; }
    void setImageView(ImageView* view) { m_imageView = view; }
    const Value& objectValue() const { return m_objectValue; }
    void setObjectValue(Value value) { m_objectValue = std::move(value); }

private:
    TextField* m_textField = nullptr;
    ImageView* m_imageView = nullptr;
    Value m_objectValue;
};

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual std::int64_t numberOfRowsInTableView(TableView& tableView) = 0;
};

class TableViewDelegate {
public:
    virtual ~TableViewDelegate() = default;
    // The cell of a column in a row; null leaves the place empty.
    virtual std::shared_ptr<View> viewFor(TableView& tableView, TableColumn* column, std::int64_t row) = 0;
    // The row's view; null makes a plain TableRowView.
    virtual std::shared_ptr<TableRowView> rowViewFor(TableView& /*tableView*/, std::int64_t /*row*/) { return nullptr; }
    virtual void selectionDidChange(TableView& /*tableView*/) {}
};

enum class TableViewStyle { Automatic = 0, FullWidth = 1, Inset = 2, SourceList = 3, Plain = 4 };
enum class TableViewColumnAutoresizingStyle { None = 0, Uniform = 1, Sequential = 2, ReverseSequential = 3,
                                              LastColumnOnly = 4, FirstColumnOnly = 5 };

class TableView : public Control {
public:
    explicit TableView(Rect frame = {});
    ~TableView() override;

    // --- columns
    void addTableColumn(std::shared_ptr<TableColumn> column);
    const std::vector<std::shared_ptr<TableColumn>>& tableColumns() const { return m_columns; }
    std::int64_t numberOfColumns() const { return static_cast<std::int64_t>(m_columns.size()); }
    TableColumn* tableColumnWithIdentifier(std::string_view identifier) const;

    // --- appearance and geometry
    double rowHeight() const { return m_rowHeight; }
    void setRowHeight(double height);
    Size intercellSpacing() const { return m_spacing; }
    void setIntercellSpacing(Size spacing);
    TableViewStyle style() const { return m_style; }
    void setStyle(TableViewStyle style) { m_style = style; }
    TableViewColumnAutoresizingStyle columnAutoresizingStyle() const { return m_autoresizing; }
    void setColumnAutoresizingStyle(TableViewColumnAutoresizingStyle style);
    // The tables here have no header; the flag is kept for callers that remove it.
    bool hasHeaderView() const { return m_hasHeader; }
    void setHasHeaderView(bool on) { m_hasHeader = on; }
    const Color& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(Color color) { m_backgroundColor = std::move(color); }

    // --- data
    TableViewDataSource* dataSource() const { return m_dataSource; }
    void setDataSource(TableViewDataSource* dataSource) { m_dataSource = dataSource; }
    TableViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(TableViewDelegate* delegate) { m_delegate = delegate; }
    // Drops every row view and asks the data source for the count again; the selection
    // keeps the rows that still exist (without telling the delegate).
    void reloadData();
    std::int64_t numberOfRows() const { return m_rowCount; }

    // --- rows and cells
    Rect rectOfRow(std::int64_t row) const;
    Rect rectOfColumn(std::int64_t column) const;
    Rect frameOfCellAtColumn(std::int64_t column, std::int64_t row) const;
    // −1 outside every row (point in the table's coordinates).
    std::int64_t rowAtPoint(Point point) const;
    std::int64_t columnAtPoint(Point point) const;
    // Null for a row out of range, or not yet made without makeIfNecessary.
    TableRowView* rowViewAtRow(std::int64_t row, bool makeIfNecessary);
    View* viewAtColumn(std::int64_t column, std::int64_t row, bool makeIfNecessary);
    // Scrolls the enclosing clip view by the least amount that shows the row.
    void scrollRowToVisible(std::int64_t row) { scrollRectToVisible(rectOfRow(row)); }
    // Sizes the table for its rows and places every row made so far.
    void tile();
    // Makes every row and lays them out.
    void layout() override;

    // --- selection
    const std::set<std::int64_t>& selectedRowIndexes() const { return m_selection; }
    // The last selected row (the one most recently added), or −1.
    std::int64_t selectedRow() const { return m_selectedRow; }
    std::int64_t numberOfSelectedRows() const { return static_cast<std::int64_t>(m_selection.size()); }
    bool isRowSelected(std::int64_t row) const { return m_selection.count(row) != 0; }
    // Rows out of range are left out.
    void selectRowIndexes(const std::set<std::int64_t>& rows, bool byExtendingSelection);
    void deselectAll();
    bool allowsEmptySelection() const { return m_allowsEmptySelection; }
    void setAllowsEmptySelection(bool on) { m_allowsEmptySelection = on; }
    // The row of the click whose action is being sent, else −1.
    std::int64_t clickedRow() const { return m_clickedRow; }
    std::int64_t clickedColumn() const { return m_clickedColumn; }

    bool isFlipped() const override { return true; }
    void mouseDown(const Event& event) override;
    void drawRect(const Rect& dirtyRect) override;
    void setFrameSize(Size size) override;
    std::string accessibilityRole() const override { return "AXTable"; }

private:
    struct Row {
        std::shared_ptr<TableRowView> view;
        std::vector<std::shared_ptr<View>> cells;  // one per column, null when the delegate gave none
    };
    Row* makeRow(std::int64_t row);
    void placeRow(std::int64_t row);
    void sizeLastColumnToFit();
    void applySelection(std::set<std::int64_t> rows, std::int64_t last);
    double rowPitch() const { return m_rowHeight + m_spacing.height; }

    std::vector<std::shared_ptr<TableColumn>> m_columns;
    std::vector<Row> m_rows;  // index = row; a row with no view is not made yet
    std::int64_t m_rowCount = 0;
    double m_rowHeight = 17;
    Size m_spacing{3, 2};
    TableViewStyle m_style = TableViewStyle::Automatic;
    TableViewColumnAutoresizingStyle m_autoresizing = TableViewColumnAutoresizingStyle::Uniform;
    bool m_hasHeader = true;
    Color m_backgroundColor;
    TableViewDataSource* m_dataSource = nullptr;
    TableViewDelegate* m_delegate = nullptr;
    std::set<std::int64_t> m_selection;
    std::int64_t m_selectedRow = -1;
    bool m_allowsEmptySelection = true;
    std::int64_t m_clickedRow = -1;
    std::int64_t m_clickedColumn = -1;
};

}  // namespace ns
