// The string grid of the Event List and the Object List: a table view over a model that keeps the
// texts of one refresh, with the header row drawn as raised buttons and the data cells drawn by
// each window's delegate. Grid rows count as the lists count them: row 0 is the header, data rows
// start at 1 (model row r is grid row r + 1).
#pragma once
#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QTableView>
#include <cmath>
#include <functional>
#include <memory>

#include "windows/list_rules.h"
#include "windows/window_place.h"

// Texts of all grid rows a list can have. A row keeps its texts until a refresh writes it again,
// as a string grid does, so rows that a refresh skips show what they showed before.
template <typename Row, int Columns>
class TList_Model : public QAbstractTableModel {
public:
    explicit TList_Model(uint32_t max_rows, QObject *parent = nullptr)
        : QAbstractTableModel(parent), rows_(std::make_unique<Row[]>(max_rows + 1)), max_rows_(max_rows) {}

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(row_count_ - 1);
    }
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : Columns; }
    QVariant data(const QModelIndex &index, int role) const override {
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
        return Cell_Text(index.row() + 1, index.column());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= Columns) return {};
        if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
        return QString::fromLatin1(headers_[section]);
    }

    QString Cell_Text(int grid_row, int column) const {
        if (grid_row < 1 || static_cast<uint32_t>(grid_row) > max_rows_ || column < 0 || column >= Columns) return {};
        return QString::fromLatin1(rows_[grid_row].Cells[column].Text);
    }
    // Row r of the grid (1 .. max rows), for the refresh to write.
    Row *Rows() { return rows_.get(); }
    const Row &Grid_Row(int grid_row) const { return rows_[grid_row]; }
    uint32_t Row_Count() const { return row_count_; }

    void Set_Headers(const char *const (&texts)[Columns]) {
        for (int k = 0; k < Columns; ++k) headers_[k] = texts[k];
        emit headerDataChanged(Qt::Horizontal, 0, Columns - 1);
    }
    // The grid's row count, header included (at least 2), then every shown cell redrawn.
    void Set_Row_Count(uint32_t count) {
        if (count < 2) count = 2;
        if (count > max_rows_ + 1) count = max_rows_ + 1;
        const int now = static_cast<int>(row_count_ - 1), next = static_cast<int>(count - 1);
        if (next > now) {
            beginInsertRows({}, now, next - 1);
            row_count_ = count;
            endInsertRows();
        } else if (next < now) {
            beginRemoveRows({}, next, now - 1);
            row_count_ = count;
            endRemoveRows();
        }
        emit dataChanged(index(0, 0), index(next - 1, Columns - 1), {Qt::DisplayRole});
    }

private:
    std::unique_ptr<Row[]> rows_;
    const uint32_t max_rows_;
    uint32_t row_count_ = 2;
    const char *headers_[Columns] = {};
};

class TList_Grid : public QTableView {
    Q_OBJECT
public:
    static constexpr int Default_Row_Height = 18;

    explicit TList_Grid(QWidget *parent);

    // Whether the vertical scroll bar is shown once the rows as they stand are laid out.
    bool Vertical_Scroll_Bar_Shown();

    // Column c and grid row r of every cell the operator selects, also a click on the cell that is
    // already selected.
    std::function<void(int c, int r)> OnSelectCell;

protected:
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    bool in_press_ = false;
    bool selected_in_press_ = false;
};

// The shared cell drawing: fill, then the text 2 pixels in from the left, centred on one line.
void Draw_List_Cell(QPainter *painter, const QRect &rect, const QString &text, const QColor &fill,
                    const QColor &text_colour);

// The lists were laid out for a narrower desktop font. How much wider than its given width a list
// window must be so that, with the columns' shares of it, every header word and the widest text
// of each column (samples) show whole; 1 when they already do. widths: the columns at the given
// width.
double List_Width_Scale(const QFontMetrics &cell_font, const QFontMetrics &header_font, const int32_t *widths,
                        int columns, const char *const *headers, const char *const *samples);

// The header row's height: twice the row height, or more when a caption needs more lines.
int List_Header_Height(const QFontMetrics &header_font, const int32_t *widths, int columns,
                       const char *const *headers);

// Sets the header row's height.
void Set_List_Header_Height(TList_Grid *grid, int height);

// The grid's columns from the window's outer width (less the allowance while the vertical scroll
// bar shows), and the grid from top down to the status bar.
// columns_width: the outer width the columns keep when the screen made the window narrower than
// that (0 when it did not); the grid then scrolls them sideways.
template <int N>
void Size_List_Grid(QWidget *window, QWidget *client, TList_Grid *grid, int top, int allowance,
                    void (*column_widths)(int32_t, int32_t (&)[N]), int32_t columns_width = 0) {
    int32_t w = window->frameGeometry().width();
    int32_t base = std::max(w, columns_width);
    if (grid->Vertical_Scroll_Bar_Shown()) {
        w -= allowance;
        base -= allowance;
    }
    grid->setHorizontalScrollBarPolicy(base > w ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    int32_t widths[N];
    column_widths(base, widths);
    for (int k = 0; k < N; ++k) grid->setColumnWidth(k, widths[k]);
    // The grid ends where the status bar begins, so its last row and scroll arrow stay in view.
    grid->setGeometry(0, top, w, client->height() - top);
}

// The window width at which the grid shows every header word and the widest text of each column
// whole at the desktop's font (the given width when they already fit); sets the header row's
// height for the captions at that width.
template <int N>
int Fit_List_Width(TList_Grid *grid, int given_width, int allowance, void (*column_widths)(int32_t, int32_t (&)[N]),
                   const char *const (&headers)[N], const char *const (&widest_texts)[N]) {
    int32_t widths[N];
    column_widths(given_width - allowance, widths);
    const QFontMetrics header_font = grid->horizontalHeader()->fontMetrics();
    const double scale = List_Width_Scale(grid->fontMetrics(), header_font, widths, N, headers, widest_texts);
    const int width = static_cast<int>(std::ceil(given_width * scale));
    column_widths(width - allowance, widths);
    Set_List_Header_Height(grid, List_Header_Height(header_font, widths, N, headers));
    return width;
}

// Places a list window inside the screen's available area, centred. A window the area made
// narrower keeps its columns at the width they need (columns_width), so that they scroll.
inline void Place_List_Window(QWidget *window, int &columns_width) {
    Place_Inside_Area(window, [window, &columns_width] {
        const int width_before = window->frameGeometry().width();
        if (Fit_Into_Area(window) && window->frameGeometry().width() < width_before)
            columns_width = std::max(columns_width, width_before);
        Centre_On_Desktop(window);
    });
}
