/*
 * The Event List window: a menu bar with a disabled Export and a working Clear Events, a
 * TList_Grid over a model with Event_Slot_Count rows, and two status panels. A show requested by
 * the program places the window, sets the atomic Shown flag and triggers Refresh_Log_Grid, which
 * copies the event store into the model and then triggers Adjust_Grid_Size; every resize triggers
 * Adjust_Grid_Size as well. Clear Events asks first, then wipes the store through a callback that
 * blanks and refreshes the grid.
 */
#include "windows/event_list.h"

#include <QApplication>
#include <QMenuBar>
#include <QShowEvent>
#include <cstring>

#include "app/event_store.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "windows/forms.h"
#include "windows/window_keys.h"
#include "windows/window_place.h"

namespace {

// Client size at the font the layout was measured for; Fit_List_Width widens Client_Width as the
// desktop font needs.
constexpr int Client_Width = 874;
constexpr int Client_Height = 511;
constexpr int Grid_Top = 2;
// Taken from the column widths while the vertical scroll bar shows, so that the last column is not
// hidden under it.
constexpr int Scroll_Bar_Allowance = 25;

// The widest text each column can show.
const char *const Widest_Texts[Event_List_Columns] = {
    "   00:00:00 0000-00-00", " 888888", " 888888", " 8888888888888888", " 8   888", " 88", " 888",
    " 888.888.888.888", "100", "Not reportable"};

// Selected row in the highlight colours, every other row in the window colours.
class TEvent_Delegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const QPalette &pal = option.palette;
        const bool selected = option.state & QStyle::State_Selected;
        // The colour pair is chosen per cell from the selection state only, so a selected row's
        // every cell is highlighted.
        Draw_List_Cell(painter, option.rect, index.data().toString(),
                       pal.color(selected ? QPalette::Highlight : QPalette::Base),
                       pal.color(selected ? QPalette::HighlightedText : QPalette::Text));
    }
};

} // namespace

TForm_Events::TForm_Events(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle("Event List");

    QMenuBar *menu = menuBar();
    Export1 = menu->addAction("Export");
    Export1->setEnabled(false);
    Clear1 = menu->addAction("Clear Events");
    connect(Clear1, &QAction::triggered, this, [this] { Clear1Click(); });
    Give_Menu_Bar_Keys(menu);
    new TWindow_Keys(this, true);

    client_ = new QWidget(this);
    setCentralWidget(client_);
    StringGrid_Events = new TList_Grid(client_);
    // The model holds Event_Slot_Count + 1 rows so that grid rows 1 .. Event_Slot_Count index it
    // directly.
    Model = new TEvent_List_Model(Event_Slot_Count, this);
    StringGrid_Events->setModel(Model);
    StringGrid_Events->setItemDelegate(new TEvent_Delegate(StringGrid_Events));

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);
    setStatusBar(StatusBar1);
    Status_Panel[0] = new QLabel;
    Status_Panel[0]->setFixedWidth(200);
    Status_Panel[1] = new QLabel;
    Status_Panel[1]->setFixedWidth(50);
    StatusBar1->addWidget(Status_Panel[0]);
    StatusBar1->addWidget(Status_Panel[1]);

    // The handlers trigger these actions rather than calling the Execute methods, so every refresh
    // and resize goes through one entry point.
    Refresh_Log_Grid = new QAction(this);
    connect(Refresh_Log_Grid, &QAction::triggered, this, [this] { Refresh_Log_GridExecute(); });
    Adjust_Grid_Size = new QAction(this);
    connect(Adjust_Grid_Size, &QAction::triggered, this, [this] { Adjust_Grid_SizeExecute(); });

    // FormCreate: the grid draws through a back buffer (Qt's widgets always do).
    setMinimumSize(800, 200);
    // As wide as the desktop's font needs for whole captions and cells, in the given proportions.
    const int width = Fit_List_Width(StringGrid_Events, Client_Width, Scroll_Bar_Allowance, Event_Column_Widths,
                                     Event_List_Headers, Widest_Texts);
    // The height adds the menu bar to the client height; the width may exceed Client_Width when
    // captions or cells need it.
    resize(width, Client_Height + menu->sizeHint().height());
}

void TForm_Events::showEvent(QShowEvent *event) {
    // Only a show the program asked for places the window; a window-system restore after
    // minimising keeps where the operator left it.
    if (!event->spontaneous()) {
        Place_List_Window(this, Columns_Width);
    }
    QMainWindow::showEvent(event);
    if (event->spontaneous()) return;
    // Set after the base show so the window is visible when another thread sees true.
    Shown.store(true, std::memory_order_release);
    FormShow();
}

void TForm_Events::hideEvent(QHideEvent *event) {
    QMainWindow::hideEvent(event);
    // A spontaneous hide, such as minimising, leaves Shown true.
    if (!event->spontaneous()) Shown.store(false, std::memory_order_release);
}

void TForm_Events::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TForm_Events::FormShow() { Refresh_Log_Grid->trigger(); }

void TForm_Events::FormResize() { Adjust_Grid_Size->trigger(); }

void TForm_Events::Refresh_Log_GridExecute() {
    // A hidden window or an unloaded store leaves the rows as they are; the next show fills them.
    if (!isVisible() || !Event_Store.Event_Block) return;
    Model->Set_Headers(Event_List_Headers);
    const uint32_t shown = Fill_Event_Rows(*Event_Store.Event_Block, Model->Rows());
    // Plus one for the header row. With no events, 0 + 1 is raised to 2 by Set_Row_Count, so one
    // data row remains on screen.
    Model->Set_Row_Count(shown + 1);
    Status_Panel[0]->setText(QString::asprintf("Events received: %u", shown));
    // The new row count can show or hide the scroll bar, which changes the column widths.
    Adjust_Grid_Size->trigger();
}

void TForm_Events::Adjust_Grid_SizeExecute() {
    Size_List_Grid(this, client_, StringGrid_Events, Grid_Top, Scroll_Bar_Allowance, Event_Column_Widths,
                   Columns_Width);
}

void TForm_Events::Clear1Click() {
    if (platform::Message_Box("     Are you sure you want to delete all events?", "Clear Events",
                              platform::MB_OKCANCEL | platform::MB_ICONQUESTION) != platform::IDOK)
        return;
    // With no store file there is nothing to wipe and no message.
    if (!platform::File_Exists(Event_Store.File_Name())) return;

    // The grid shows the store as the wipe left it before the output thread goes on.
    const platform::TStatus wiped = Event_Store.Wipe([this](bool emptied) {
        if (emptied) {
            // The one data row an empty grid keeps would otherwise go on showing its old texts,
            // since rows keep them until a refresh writes them.
            TEvent_Row &row1 = Model->Rows()[1];
            for (TList_Cell &cell : row1.Cells) cell.Text[0] = '\0';
        }
        Refresh_Log_Grid->trigger();
    });

    // korvel.dat that cannot be opened leaves the store as it was, in memory and on disk; a write
    // that fails once the file was emptied leaves a short file, which the next start recreates
    // empty like the store in memory.
    if (!wiped.Ok()) {
        platform::Message_Box("File " + QString::fromLocal8Bit(Event_Store.File_Name().c_str()) + " could not be written. " +
                                  QString::fromStdString(platform::Error_Text(wiped.Error)),
                              "Clear Events", platform::MB_OK | platform::MB_ICONERROR);
    }
}

QString TForm_Events::Cell_Text(int col, int row) const {
    // Row 0 is the header; other rows come from the model, which gives an empty text outside its
    // range.
    if (row == 0) return Model->headerData(col, Qt::Horizontal, Qt::DisplayRole).toString();
    return Model->Cell_Text(row, col);
}
