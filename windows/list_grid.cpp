/*
 * Implements the list grid: a table view whose header paints raised buttons with wrapped captions
 * at a settable height, selection reported through OnSelectCell as grid rows, and font
 * measurements that scale list widths and header heights. Selection made by a mouse press is held
 * until the view's own press handling has finished, then reported once for a left click on the
 * selected cell.
 */
#include "windows/list_grid.h"

#include <QGuiApplication>
#include <algorithm>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>

namespace {

// The header row: raised buttons, the caption centred and word-wrapped from the top.
class TList_Header : public QHeaderView {
public:
    explicit TList_Header(QWidget *parent) : QHeaderView(Qt::Horizontal, parent) {
        // Fixed, unclickable sections: widths come only from Size_List_Grid, and no click sorts or
        // selects a column.
        setSectionResizeMode(QHeaderView::Fixed);
        setSectionsClickable(false);
        setHighlightSections(false);
    }
    // The height comes from height_, not the captions; updateGeometry makes the view lay the
    // header out again.
    QSize sizeHint() const override { return QSize(QHeaderView::sizeHint().width(), height_); }
    void Set_Height(int height) {
        height_ = height;
        updateGeometry();
    }

protected:
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override {
        if (!rect.isValid()) return;
        const QPalette &pal = palette();
        painter->save();
        // Light top and left edges and dark bottom and right edges give the raised look; the fill
        // then covers the inside, one pixel in.
        painter->setPen(pal.color(QPalette::Light));
        painter->drawLine(rect.topLeft(), rect.topRight());
        painter->drawLine(rect.topLeft(), rect.bottomLeft());
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->drawLine(rect.topRight(), rect.bottomRight());
        const QRect inner = rect.adjusted(1, 1, -1, -1);
        painter->fillRect(inner, pal.color(QPalette::Button));
        painter->setPen(pal.color(QPalette::ButtonText));
        const QString text = model() ? model()->headerData(logicalIndex, Qt::Horizontal).toString() : QString();
        painter->drawText(inner.adjusted(2, 0, 0, 0), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, text);
        painter->restore();
    }

private:
    // Two default rows, the same floor List_Header_Height uses.
    int height_ = 2 * TList_Grid::Default_Row_Height;
};

// Room a text needs in a cell: the 2-pixel inset, the grid line and a pixel each side.
constexpr int Cell_Margin = 6;

} // namespace

TList_Grid::TList_Grid(QWidget *parent) : QTableView(parent) {
    setHorizontalHeader(new TList_Header(this));
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(Default_Row_Height);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setShowGrid(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);
}

bool TList_Grid::Vertical_Scroll_Bar_Shown() {
    // Qt shows or hides the bar a moment after the range changes; the range itself is current.
    executeDelayedItemsLayout();
    updateGeometries();
    // Any range at all means the rows are taller than the viewport.
    return verticalScrollBar()->maximum() > verticalScrollBar()->minimum();
}

void TList_Grid::currentChanged(const QModelIndex &current, const QModelIndex &previous) {
    QTableView::currentChanged(current, previous);
    if (!current.isValid()) return;
    if (in_press_) {
        // Handled once the click is done with: the handler may change the rows.
        selected_in_press_ = true;
        return;
    }
    // Model row r is grid row r + 1.
    if (OnSelectCell) OnSelectCell(current.column(), current.row() + 1);
}

void TList_Grid::mousePressEvent(QMouseEvent *event) {
    // The index before the press tells a click on the already selected cell from one that selects
    // it.
    const QModelIndex before = currentIndex();
    in_press_ = true;
    selected_in_press_ = false;
    QTableView::mousePressEvent(event);
    in_press_ = false;
    if (event->button() != Qt::LeftButton) return;
    const QModelIndex now = currentIndex();
    // A press off any cell, or one whose current cell is not the one under the pointer, reports
    // nothing.
    if (!now.isValid() || indexAt(event->position().toPoint()) != now) return;
    // Other buttons can still move the selection but report nothing; keyboard moves report from
    // currentChanged.
    if ((selected_in_press_ || now == before) && OnSelectCell) OnSelectCell(now.column(), now.row() + 1);
}

void Draw_List_Cell(QPainter *painter, const QRect &rect, const QString &text, const QColor &fill,
                    const QColor &text_colour) {
    painter->fillRect(rect, fill);
    painter->setPen(text_colour);
    painter->drawText(rect.adjusted(2, 0, 0, 0), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, text);
}


double List_Width_Scale(const QFontMetrics &cell_font, const QFontMetrics &header_font, const int32_t *widths,
                        int columns, const char *const *headers, const char *const *samples) {
    double scale = 1.0;
    for (int k = 0; k < columns; ++k) {
        // A column of width zero or less is skipped, which also keeps the division below defined.
        if (widths[k] <= 0) continue;
        int need = cell_font.horizontalAdvance(QString::fromLatin1(samples[k])) + Cell_Margin;
        // Captions wrap at spaces, so each word alone must fit: a 60-pixel need in a 50-pixel
        // column asks for a scale of 1.2.
        for (const QString &word : QString::fromLatin1(headers[k]).split(' ', Qt::SkipEmptyParts))
            need = std::max(need, header_font.horizontalAdvance(word) + Cell_Margin);
        scale = std::max(scale, static_cast<double>(need) / widths[k]);
    }
    return scale;
}

int List_Header_Height(const QFontMetrics &header_font, const int32_t *widths, int columns,
                       const char *const *headers) {
    int height = 2 * TList_Grid::Default_Row_Height;
    for (int k = 0; k < columns; ++k) {
        // Less the 4 pixels paintSection takes from the text box across; the tall box leaves the
        // height unbounded, and the width is at least 1.
        const QRect box(0, 0, std::max(1, widths[k] - 4), 10000);
        const QRect used = header_font.boundingRect(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                                                    QString::fromLatin1(headers[k]));
        height = std::max(height, used.height() + 4);
    }
    return height;
}

void Set_List_Header_Height(TList_Grid *grid, int height) {
    // Relies on the header that TList_Grid's constructor installs.
    static_cast<TList_Header *>(grid->horizontalHeader())->Set_Height(height);
}
