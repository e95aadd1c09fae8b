// The "DC-09 Receiver" page: the receiver's settings, written into Settings the moment they change
// and locked while the receiver port is open.
#pragma once
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QWidget>

class TReceiver_Port;

class TReceiver_Page : public QWidget {
    Q_OBJECT
public:
    // Acts on the receiver port, which outlives the page.
    explicit TReceiver_Page(TReceiver_Port &receiver, QWidget *parent = nullptr);

    QCheckBox *CheckBox_DC9_Port_Enable;
    QLineEdit *LabeledEdit_DC9_Port;
    QLineEdit *LabeledEdit_DC9_Conn_Timeout;
    QCheckBox *CheckBox_Time_Synch;
    QRadioButton *RadioButton_DC9_AES_Off;
    QRadioButton *RadioButton_DC9_AES_128;
    QRadioButton *RadioButton_DC9_AES_192;
    QRadioButton *RadioButton_DC9_AES_256;
    QLineEdit *LabeledEdit_DC9_Encoding_Key;
    QRadioButton *RadioButton_Aes_Key_Text;
    QRadioButton *RadioButton_Aes_Key_Hex;
    QCheckBox *CheckBox_Show_AES_Password;
    // Settings to the page's controls, locking them while the receiver port is open.
    QAction *Refresh_Receiver;

    void TabSheet1Show();
    void Refresh_ReceiverExecute();
    void CheckBox_DC9_Port_EnableClick();
    void LabeledEdit_DC9_PortChange();
    void LabeledEdit_DC9_Conn_TimeoutChange();
    void CheckBox_Time_SynchClick();
    void RadioButton_DC9_AES_OffClick();
    void RadioButton_DC9_AES_128Click();
    void RadioButton_DC9_AES_192Click();
    void RadioButton_DC9_AES_256Click();
    void RadioButton_Aes_Key_TextClick();
    void RadioButton_Aes_Key_HexClick();
    void LabeledEdit_DC9_Encoding_KeyChange();
    void CheckBox_Show_AES_PasswordClick();

signals:
    // A value went into Settings: the Save button is checked again.
    void Settings_Edited();

private:
    TReceiver_Port &receiver_;
    // True while the refresh sets the key edit: showing the key never stores it.
    bool key_text_from_refresh_ = false;
};
