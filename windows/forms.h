// The operator windows besides the main window, with their captions and the controls that
// other parts of the program write into.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QWidget>
#include <atomic>

#include "platform/timer.h"
#include "windows/event_list.h"
#include "windows/object_list.h"

// The Serial Port Settings window lives with the automation output.
#include "automation/com_settings.h"

class TForm_About : public QWidget {
    Q_OBJECT
public:
    explicit TForm_About(QWidget *parent = nullptr);
    QPlainTextEdit *Memo_Info;
    QLabel *Label2;
};

class TForm_Log : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Log(QWidget *parent = nullptr);
    QPlainTextEdit *Memo_Log;
    // Shows the whole current month's log file.
    void Reload_Log();
};

class TForm_Log_Test : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Log_Test(QWidget *parent = nullptr);
    QPlainTextEdit *Memo_Log_Test;
    // Whether the window is shown, readable from worker threads: they skip the hand-over of a
    // line to the main thread while nobody could see it.
    std::atomic<bool> Shown{false};

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
};
