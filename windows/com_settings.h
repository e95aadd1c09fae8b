// The "Serial Port Settings" window: the baud rate of the serial automation output; the other line
// settings are fixed and only shown.
#pragma once
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

class TForm_Com_Settings : public QWidget {
    Q_OBJECT
public:
    explicit TForm_Com_Settings(QWidget *parent = nullptr);

    QLabel *Label3;
    QComboBox *ComboBox_COM_Baud; // filled by the automation page's Refresh_Mon_Out
    QLabel *Label1;
    QLineEdit *Edit1;
    QLabel *Label2;
    QLineEdit *Edit2;
    QLabel *Label4;
    QLineEdit *Edit3;
    QLabel *Label5;
    QLineEdit *Edit4;
    QPushButton *Button1;

    void ComboBox_COM_BaudChange();
    void Button1Click();

protected:
    void showEvent(QShowEvent *event) override;
};
