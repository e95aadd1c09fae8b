// The Object List: one row per account with its latest event and ping time-out, the in-place
// time-out editor, and deleting objects. The ping supervision itself runs on the program's own
// timer; the window's timer only shows what it changed.
#pragma once
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QStatusBar>
#include <cstdint>

#include "platform/timer.h"
#include "windows/list_grid.h"

using TObject_List_Model = TList_Model<TObject_Row, Object_List_Columns>;

class TForm_Latest_Events : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm_Latest_Events(QWidget *parent = nullptr);

    TList_Grid *StringGrid_Latest_Events;
    TObject_List_Model *Model;
    QLineEdit *Edit_Tmr;
    QPixmap Image_Trash;
    QStatusBar *StatusBar1;
    QLabel *Status_Panel;
    QAction *Menu_Delete_Objects;
    platform::TTimer Timer_Ping_Update;
    QAction *Refresh_ID_List_Grid;
    QAction *Adjust_Grid_Size;
    // Grid row of the last cell selection (entry index + 1).
    int32_t Selected_Row = 0;

    void FormShow();
    void FormResize();
    void Refresh_ID_List_GridExecute();
    void Adjust_Grid_SizeExecute();
    void StringGrid_Latest_EventsSelectCell(int ACol, int ARow);
    // False when the editor discards the character (and beeps).
    bool Edit_TmrKeyPress(char Key);
    void Edit_TmrChange();
    void Edit_TmrExit();
    // Ends the editor: Return, Tab, the focus going elsewhere (also to another window) or its row
    // scrolled out of sight keep the value; Escape (put_back) writes the value it opened with.
    void End_Editor(bool put_back);
    void Menu_Delete_ObjectsClick();
    void Timer_Ping_UpdateTimer();

    // The text of a grid cell (row 0 is the header).
    QString Cell_Text(int col, int row) const;

    // The outer width the columns keep when the screen made the window narrower (0: none).
    int Columns_Width = 0;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Delete_Object(int row);
    // Puts the editor over the "Ping Timeout" cell of the selected row.
    void Place_Editor();

    QWidget *client_;
    QString editor_opened_with_;
    bool ending_editor_ = false;
};
