// The Event List: the whole event store, newest event first, with each record's forwarding state,
// and "Clear Events".
#pragma once
#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <atomic>

#include "windows/list_grid.h"

using TEvent_List_Model = TList_Model<TEvent_Row, Event_List_Columns>;

class TForm_Events : public QMainWindow {
    Q_OBJECT
public:
    explicit TForm_Events(QWidget *parent = nullptr);

    TList_Grid *StringGrid_Events;
    TEvent_List_Model *Model;
    QAction *Export1;
    QAction *Clear1;
    QStatusBar *StatusBar1;
    QLabel *Status_Panel[2];
    QAction *Refresh_Log_Grid;
    QAction *Adjust_Grid_Size;
    // Whether the window is shown, readable from the output thread: it skips handing a refresh
    // to the main thread while nobody could see it.
    std::atomic<bool> Shown{false};

    void FormShow();
    void FormResize();
    void Refresh_Log_GridExecute();
    void Adjust_Grid_SizeExecute();
    void Clear1Click();

    // The text of a grid cell (row 0 is the header).
    QString Cell_Text(int col, int row) const;

    // The outer width the columns keep when the screen made the window narrower (0: none).
    int Columns_Width = 0;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *client_;
};
