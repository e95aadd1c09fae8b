// The operator windows besides the main window, with their captions and the controls that
// other parts of the program write into.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QWidget>

#include "platform/timer.h"

// The Serial Port Settings window lives with the automation output.
#include "automation/com_settings.h"
#include "windows/about.h"
#include "windows/log_windows.h"

class TForm_Events : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Events(QWidget *parent = nullptr);
    QTableWidget *StringGrid_Events;
};

class TForm_Latest_Events : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Latest_Events(QWidget *parent = nullptr);
    QTableWidget *StringGrid_Latest_Events;
    QLineEdit *Edit_Tmr;
    platform::TTimer Timer_Ping_Update;
};
