/*
 * The Object List window shows the object table in a grid. Picking a time-out cell opens a line
 * editor over that cell, and picking the bin cell removes that entry after a question; the menu
 * item wipes the whole store. Each change of the editor's text is written to Object_Store at once.
 * The editor ends on Enter, Escape (which puts back the opening value) or loss of focus, and each
 * end refreshes the grid. A one-second timer refreshes the grid when the store reports a change,
 * but not while the editor is open, and a refresh does nothing while the window is hidden.
 */
#include "windows/object_list.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QShowEvent>
#include <QPolygon>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QValidator>
#include <cstring>

#include "app/version.h"
#include "app/stores.h"
#include "automation/output_link.h"
#include "automation/threads.h"
#include "platform/application.h"
#include "platform/convert.h"
#include "platform/dialogs.h"
#include "platform/exception.h"
#include "platform/system.h"
#include "windows/forms.h"
#include "windows/window_keys.h"
#include "windows/window_place.h"

namespace {

// The editor's typing rule for text that arrives other than by a key (pasted, dropped, set from
// code): each character that could not have been typed is dropped, with the beep a key gets.
class TTyping_Rule : public QValidator {
public:
    using QValidator::QValidator;
    // Keeps each character that is not a backspace, lies below 0x100 and passes
    // Ping_Timeout_Key_Allowed, and counts how many kept characters stood before the cursor.
    // Example: "1x2" with pos 3, if 'x' is refused, becomes "12" with pos 2 and a beep. It always
    // returns Acceptable, so the edit never refuses text; it only trims it.
    State validate(QString &input, int &pos) const override {
        QString kept;
        int kept_before_pos = 0;
        for (int i = 0; i < input.size(); ++i) {
            const char16_t c = input.at(i).unicode();
            // Characters at or above 0x100 are refused before the cast, since static_cast<char>
            // would cut them to an unrelated byte.
            if (c != '\b' && c < 0x100 && Ping_Timeout_Key_Allowed(static_cast<char>(c))) {
                kept += input.at(i);
                if (i < pos) ++kept_before_pos;
            }
        }
        // Input and cursor are rewritten only when something was dropped, so text that is already
        // valid keeps its cursor untouched.
        if (kept.size() != input.size()) {
            platform::Beep();
            input = kept;
            pos = kept_before_pos;
        }
        return Acceptable;
    }
};

// Client_Width and Client_Height are the starting client size before Fit_List_Width adapts the
// width to the font; the two column indices are the editable time-out column and the bin column.
constexpr int Client_Width = 777;
constexpr int Client_Height = 366;
constexpr int Grid_Top = 8;
constexpr int Scroll_Bar_Allowance = 15;
constexpr int Ping_Timeout_Column = 9;
constexpr int Delete_Column = 10;

// The widest text each column can show (the bin's column: its icon and margin).
const char *const Widest_Texts[Object_List_Columns] = {
    "00:00:00   0000-00-00", "8888888888888888", "888888", "888888", " 8   888", "88", "888", "888.888.888.888",
    " 254 %", "8888 min", "00"};

// The waste-bin icon: a light-blue bin on a transparent background.
QPixmap Trash_Picture() {
    // The background is transparent so the row's fill, red for a lost entry, shows around the bin.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    const QColor fill(150, 200, 240), line(40, 100, 170);
    p.setPen(line);
    p.setBrush(fill);
    p.drawRect(6, 0, 3, 1);                                                    // handle
    p.drawRect(2, 2, 11, 2);                                                   // lid
    p.drawPolygon(QPolygon({QPoint(3, 5), QPoint(12, 5), QPoint(11, 15), QPoint(4, 15)})); // body
    p.drawLine(6, 7, 6, 13);
    p.drawLine(9, 7, 9, 13);
    return pm;
}

// The rows' colours by the time-out flag of their entry (as of the last refresh) and the selection.
class TObject_Delegate : public QStyledItemDelegate {
public:
    TObject_Delegate(const TObject_List_Model *model, const QPixmap *trash, QObject *parent)
        : QStyledItemDelegate(parent), model_(model), trash_(trash) {}

    // Model row r is grid row r+1, because grid row 0 holds the captions. A lost entry is red
    // whether selected or not; selection then shows only in yellow text. The bin is drawn only
    // when the row's second cell has text, the same test a click on the bin column uses before
    // deleting.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const QPalette &pal = option.palette;
        const bool selected = option.state & QStyle::State_Selected;
        const TObject_Row &row = model_->Grid_Row(index.row() + 1);
        const bool lost = (row.Flags & Obj_Ping_Lost) != 0;
        QColor fill, text;
        if (selected) {
            fill = lost ? QColor(255, 0, 0) : QColor(250, 250, 250);
            text = lost ? QColor(255, 255, 0) : pal.color(QPalette::Text);
        } else {
            fill = lost ? QColor(255, 0, 0) : pal.color(QPalette::Base);
            text = lost ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
        }
        Draw_List_Cell(painter, option.rect, index.data().toString(), fill, text);
        if (index.column() == Delete_Column && row.Cells[1].Text[0] != '\0') {
            painter->drawPixmap(option.rect.left() + 4, option.rect.top(), *trash_);
        }
    }

private:
    const TObject_List_Model *model_;
    const QPixmap *trash_;
};

} // namespace


// The window stays on top and has only a title bar, a system menu and a close button.
TForm_Latest_Events::TForm_Latest_Events(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      Timer_Ping_Update(this) {
    setWindowTitle("Object List");

    QMenuBar *menu = menuBar();
    Menu_Delete_Objects = menu->addAction("Delete all objects");
    connect(Menu_Delete_Objects, &QAction::triggered, this, [this] { Menu_Delete_ObjectsClick(); });
    Give_Menu_Bar_Keys(menu);
    new TWindow_Keys(this, true);

    client_ = new QWidget(this);
    setCentralWidget(client_);
    StringGrid_Latest_Events = new TList_Grid(client_);
    // The model is sized to Object_Count as it stands when the window is built; each refresh sets
    // its row count again.
    Model = new TObject_List_Model(Object_Count, this);
    StringGrid_Latest_Events->setModel(Model);
    Image_Trash = Trash_Picture();
    // The delegate keeps pointers to Model and Image_Trash, both members of this form, so both
    // must stay alive as long as the grid paints.
    StringGrid_Latest_Events->setItemDelegate(new TObject_Delegate(Model, &Image_Trash, StringGrid_Latest_Events));
    StringGrid_Latest_Events->OnSelectCell = [this](int c, int r) { StringGrid_Latest_EventsSelectCell(c, r); };
    // The editor follows its cell when the grid scrolls.
    connect(StringGrid_Latest_Events->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { Place_Editor(); });
    connect(StringGrid_Latest_Events->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { Place_Editor(); });

    // A control of the window placed over the cell, not a child of the grid: the grid's
    // accessibility interface lists its cells only, and a screen reader would never reach it.
    Edit_Tmr = new QLineEdit(client_);
    Edit_Tmr->setAccessibleName(Object_List_Headers[Ping_Timeout_Column]);
    Edit_Tmr->hide();
    Edit_Tmr->installEventFilter(this);
    Edit_Tmr->setValidator(new TTyping_Rule(Edit_Tmr));
    connect(Edit_Tmr, &QLineEdit::textChanged, this, [this] { Edit_TmrChange(); });
    // Leaving the editor by any focus change ends it and keeps the typed value.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *) {
        if (old == Edit_Tmr) End_Editor(false);
    });

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);
    setStatusBar(StatusBar1);
    Status_Panel = new QLabel;
    StatusBar1->addWidget(Status_Panel, 1);

    // Refresh and resize are actions, so the timer, the editor's end, deletion and resize events
    // all trigger the same code.
    Refresh_ID_List_Grid = new QAction(this);
    connect(Refresh_ID_List_Grid, &QAction::triggered, this, [this] { Refresh_ID_List_GridExecute(); });
    Adjust_Grid_Size = new QAction(this);
    connect(Adjust_Grid_Size, &QAction::triggered, this, [this] { Adjust_Grid_SizeExecute(); });

    setMinimumSize(600, 200);
    // As wide as the desktop's font needs for whole captions and cells, in the given proportions.
    const int width = Fit_List_Width(StringGrid_Latest_Events, Client_Width, Scroll_Bar_Allowance,
                                     Object_Column_Widths, Object_List_Headers, Widest_Texts);
    // The height adds the menu bar to the client height.
    resize(width, Client_Height + menu->sizeHint().height());

    Timer_Ping_Update.OnTimer = [this] { Timer_Ping_UpdateTimer(); };
    Timer_Ping_Update.Set_Interval(1000);
    Timer_Ping_Update.Set_Enabled(true);
}

// Only a show asked for by the program places the window and refreshes the grid. A show from the
// window system (a spontaneous event) does neither.
void TForm_Latest_Events::showEvent(QShowEvent *event) {
    if (!event->spontaneous()) {
        Place_List_Window(this, Columns_Width);
    }
    QMainWindow::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

void TForm_Latest_Events::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    FormResize();
}

void TForm_Latest_Events::FormShow() {
    // The editor is hidden directly, not through End_Editor, so an editor left open from an
    // earlier showing writes nothing to the store.
    Edit_Tmr->hide();
    Refresh_ID_List_Grid->trigger();
    Adjust_Grid_Size->trigger();
}

void TForm_Latest_Events::FormResize() { Adjust_Grid_Size->trigger(); }

void TForm_Latest_Events::Refresh_ID_List_GridExecute() {
    // The timer keeps ticking while the window is hidden; this return keeps those ticks from
    // filling rows nobody sees.
    if (!isVisible()) return;
    Model->Set_Headers(Object_List_Headers);
    uint32_t objects = 0, rows = 2;
    // The status count and the model's row count come from the same fill, so they agree with what
    // is drawn.
    Fill_Object_Rows(Object_Table, Model->Rows(), objects, rows);
    Status_Panel->setText(QString::asprintf("Number of objects: %u", objects));
    Model->Set_Row_Count(rows);
    // The delegate reads row flags straight from the model's rows, so the viewport must be
    // repainted for the colours to follow.
    StringGrid_Latest_Events->viewport()->update();
    Adjust_Grid_Size->trigger();
}

void TForm_Latest_Events::Adjust_Grid_SizeExecute() {
    Size_List_Grid(this, client_, StringGrid_Latest_Events, Grid_Top, Scroll_Bar_Allowance, Object_Column_Widths,
                   Columns_Width);
    // Resizing moves the cells, so the editor is placed again.
    Place_Editor();
}

// Selected_Row counts grid rows, so grid row 3 is model row 2 in column 9. After a refresh with
// fewer rows the index is invalid and the editor stays where it was.
void TForm_Latest_Events::Place_Editor() {
    if (Selected_Row < 1) return;
    const QModelIndex cell = Model->index(Selected_Row - 1, Ping_Timeout_Column);
    if (!cell.isValid()) return;
    QWidget *viewport = StringGrid_Latest_Events->viewport();
    const QRect rect = StringGrid_Latest_Events->visualRect(cell);
    const QRect shown = rect.intersected(viewport->rect());
    // The editor is a child of client_, not of the grid, so the cell's rectangle is shifted by the
    // viewport's offset inside client_.
    const QPoint origin = viewport->mapTo(client_, QPoint(0, 0));
    // Only the part of the cell the grid shows; typing must never change a row out of sight, so
    // the editor of a cell scrolled away ends and waits under the grid.
    if (shown.isEmpty()) {
        End_Editor(false);
        Edit_Tmr->setGeometry(rect.translated(origin));
        Edit_Tmr->stackUnder(StringGrid_Latest_Events);
    } else {
        Edit_Tmr->setGeometry(shown.translated(origin));
        Edit_Tmr->raise();
    }
}

void TForm_Latest_Events::StringGrid_Latest_EventsSelectCell(int ACol, int ARow) {
    // Row 0 (the captions) and rows beyond the table are ignored and leave Selected_Row as it was.
    if (ARow < 1 || ARow > static_cast<int>(Object_Count)) return;
    Selected_Row = ARow;
    if (ACol == Ping_Timeout_Column) {
        Place_Editor();
        // editor_opened_with_ is what Escape restores. If setText changes the text, textChanged
        // makes Edit_TmrChange write the same minutes back to the store.
        editor_opened_with_ = QString::number(Object_Table[ARow - 1].Ping_Timeout_Min);
        Edit_Tmr->setText(editor_opened_with_);
        Edit_Tmr->show();
        Edit_Tmr->setFocus();
        return;
    }
    Edit_Tmr->hide();
    // Any other column hides the editor without ending it, so no refresh follows.
    if (ACol == Delete_Column && Model->Grid_Row(ARow).Cells[1].Text[0] != '\0') Delete_Object(ARow);
}

bool TForm_Latest_Events::eventFilter(QObject *watched, QEvent *event) {
    // Enter keeps the value and Escape restores it; returning true keeps the edit itself from
    // seeing either key.
    if (watched == Edit_Tmr && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            End_Editor(false);
            return true;
        case Qt::Key_Escape:
            End_Editor(true);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return false; // the focus moves on, which ends the editor
        default:
            break;
        }
        const QString text = key->text();
        // Keys that type nothing (arrows, Delete) are the edit's own.
        if (text.isEmpty()) return false;
        const char16_t c = text.at(0).unicode();
        // A key that types more than one character, or a character outside Latin-1, is judged as
        // '\0'. A refused key is swallowed here, and an allowed one goes on to the edit.
        if (!Edit_TmrKeyPress(text.size() == 1 && c < 0x100 ? static_cast<char>(c) : '\0')) return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

// Returns whether the key may reach the editor, beeping when it may not.
bool TForm_Latest_Events::Edit_TmrKeyPress(char Key) {
    if (Ping_Timeout_Key_Allowed(Key)) return true;
    platform::Beep();
    return false;
}

// Each change is stored at once, not when the editor ends, so typing "15" stores 1 and then 15.
// Empty text stores nothing.
void TForm_Latest_Events::Edit_TmrChange() {
    const QString text = Edit_Tmr->text();
    if (text.isEmpty()) return;
    int32_t value;
    try {
        value = platform::Str_To_Int(platform::Utf8_To_Latin1(text.toStdString()));
    } catch (const platform::Exception &e) {
        // Shown as the application shows any such error; nothing is stored.
        platform::TApplication::Show_Exception(QString::fromStdString(e.what()));
        return;
    }
    // The row is checked only after parsing, so a bad number is reported even when no row is
    // selected.
    if (Selected_Row < 1 || Selected_Row > static_cast<int32_t>(Object_Count)) return;
    const uint32_t e = static_cast<uint32_t>(Selected_Row - 1);
    Object_Store.Edit_Time_Out(e, static_cast<uint32_t>(value));
}

void TForm_Latest_Events::Edit_TmrExit() { Refresh_ID_List_Grid->trigger(); }

void TForm_Latest_Events::End_Editor(bool put_back) {
    // ending_editor_ stops the second call that focusChanged makes when hiding the edit moves
    // focus away. A hidden editor has nothing to end.
    if (ending_editor_ || Edit_Tmr->isHidden()) return;
    ending_editor_ = true;
    // setText emits textChanged only when the text differs, which is why the equal case calls
    // Edit_TmrChange itself.
    if (put_back) {
        // Written again even when the text already shows it: the entry holds that value after.
        if (Edit_Tmr->text() != editor_opened_with_) Edit_Tmr->setText(editor_opened_with_);
        else Edit_TmrChange();
    }
    // Focus is read before hiding, because hiding moves it. It returns to the grid only while this
    // window is active, so another window's focus is never taken.
    const bool had_focus = Edit_Tmr->hasFocus();
    Edit_Tmr->hide();
    if (had_focus && isActiveWindow()) StringGrid_Latest_Events->setFocus();
    Edit_TmrExit();
    ending_editor_ = false;
}

void TForm_Latest_Events::Delete_Object(int row) {
    const QString account = QString::fromLatin1(Field_Text(Object_Table[row - 1].Account).c_str());
    if (platform::Message_Box("Delete object  " + account + " ?", Application_Title,
                              platform::MB_YESNO | platform::MB_ICONQUESTION) != platform::IDYES)
        return;
    // The row is used only when it is inside both the table and the model's rows.
    const bool listed = static_cast<uint32_t>(row) <= Object_Count && static_cast<uint32_t>(row) <= Model->Row_Count();
    Object_Store.Remove(listed ? static_cast<uint32_t>(row - 1) : Object_Count);
    Refresh_ID_List_Grid->trigger();
}

void TForm_Latest_Events::Menu_Delete_ObjectsClick() {
    if (platform::Message_Box("     Are you sure you want to delete all objects?", "Delete all objects",
                              platform::MB_OKCANCEL | platform::MB_ICONQUESTION) != platform::IDOK)
        return;
    int error = 0;
    // Monitoring is paused around the wipe and the refresh and resumed after. Without the store's
    // file nothing is wiped and nothing is reported.
    if (platform::File_Exists(Object_Store.Path())) {
        Pause_Monitoring();
        error = Object_Store.Wipe().Error;
        Refresh_ID_List_Grid->trigger();
        Resume_Monitoring();
    }
    // latevn.dat that cannot be opened leaves the table as it was, in memory and on disk.
    if (error != 0) {
        platform::Message_Box("File " + QString::fromLocal8Bit(Object_Store.Path().c_str()) + " could not be written. " +
                                  QString::fromStdString(platform::Error_Text(error)),
                              "Delete all objects", platform::MB_OK | platform::MB_ICONERROR);
    }
}

void TForm_Latest_Events::Timer_Ping_UpdateTimer() {
    // The grid refreshes only when the store reports a ran-out or a stored change, so an idle tick
    // costs no redraw.
    const bool changed = Object_Store.Take_Ran_Out();
    // While the operator edits a time-out the grid stays as it is (and the event stays set).
    if (!Edit_Tmr->isHidden()) return;
    const bool stored = Object_Store.Take_Stored();
    if (stored || changed) Refresh_ID_List_Grid->trigger();
}

QString TForm_Latest_Events::Cell_Text(int col, int row) const {
    // Row 0 returns the column caption; other rows use the grid's numbering, so row 1 is the first
    // entry.
    if (row == 0) return Model->headerData(col, Qt::Horizontal, Qt::DisplayRole).toString();
    return Model->Cell_Text(row, col);
}
