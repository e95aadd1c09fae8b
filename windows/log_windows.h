// The System Log window (the month's log file, and emptying it) and the Data Log window (the
// raw data of the receiver port and the automation software's answers while it is shown).
#pragma once
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QWidget>
#include <atomic>
#include <string>

class TForm_Log : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Log(QWidget *parent = nullptr);
    QMenuBar *Menu;
    QAction *Log_Menu_Clear;
    QPlainTextEdit *Memo_Log;

    // Loads the month's file; when it cannot be read the box keeps its lines and the file-open
    // error is shown.
    void FormShow();
    // The same load without a message (the log writer follows the file this way).
    void Reload_Log();
    void Log_Menu_ClearClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The file-open error text, empty when the box now shows the file.
    std::string Load_Log_File();
};

class TForm_Log_Test : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Log_Test(QWidget *parent = nullptr);
    QMenuBar *Menu;
    QAction *Meniu_Log_Save;
    QAction *Clear1;
    QPlainTextEdit *Memo_Log_Test;
    // Whether the window is shown, readable from worker threads: they skip the hand-over of a
    // line to the main thread while nobody could see it.
    std::atomic<bool> Shown{false};

    void Meniu_Log_SaveClick();
    void Clear1Click();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
};
