// The operator windows besides the main window, with their captions and the controls that
// other parts of the program write into.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QWidget>

#include "platform/timer.h"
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

class TForm_Com_Settings : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Com_Settings(QWidget *parent = nullptr);
    QComboBox *ComboBox_COM_Baud;
};
