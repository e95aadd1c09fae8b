// The "Automation Software Interface" page: the output link's settings, locked while an output
// port is open, the list of free serial ports, and the baud list of the Serial Port Settings window.
#pragma once
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>
#include <memory>

#include "automation/com_ports.h"

// The rates the Serial Port Settings window offers, in its order.
extern const char *const Baud_Rates[8];

class TOutput_Port;

class TAutomation_Page : public QWidget {
    Q_OBJECT
public:
    // Acts on the output port, which outlives the page, and shows whether its serial port is open.
    explicit TAutomation_Page(TOutput_Port &output, QWidget *parent = nullptr);

    QGroupBox *GroupBox_Mon_Port;            // "Communication Port"
    QGroupBox *GroupBox_Mon_Serial;          // "Serial"
    QGroupBox *GroupBox_Mon_TCP;             // "TCP/IP"
    QCheckBox *CheckBox_Mon_Port_Open_Serial;
    QComboBox *ComboBox_COM_Nr;
    QPushButton *Button_Com_Settings;
    QCheckBox *CheckBox_Mon_Port_Open_TCP;
    QRadioButton *RadioButton_Mon_Server;
    QRadioButton *RadioButton_Mon_Client;
    QLineEdit *LabeledEdit_Out_IP;
    QLineEdit *LabeledEdit_Mon_Port;
    QGroupBox *GroupBox_Heartbeat;           // "Supervisory Heartbeat Signal"
    QLineEdit *LabeledEdit_Test_Rec_Nr;
    QLineEdit *LabeledEdit_Test_Heartbeat_Period;
    QGroupBox *GroupBox_Report_Format;       // "Report Format"
    QComboBox *ComboBox1;
    // Settings to the page's controls; the handlers here execute it after each change.
    QAction *Refresh_Mon_Out;
    // Rebuilds the list of free serial ports in ComboBox_COM_Nr: at once while the serial output
    // is open, else when the look at other programs' descriptors of the ports has ended (a /proc
    // scan on a thread of its own; this thread goes on meanwhile).
    QAction *Com_Ports_Available;
    // Whether a rebuild waits for that look.
    bool Com_Ports_Pending() const { return com_refresh_ != nullptr; }

    void TabSheet_Mon_SoftwareShow();
    void Refresh_Mon_OutExecute();
    void Com_Ports_AvailableExecute();
    void CheckBox_Mon_Port_Open_TCPClick();
    void CheckBox_Mon_Port_Open_SerialClick();
    void RadioButton_Mon_ServerClick();
    void RadioButton_Mon_ClientClick();
    void Button_Com_SettingsClick();
    void LabeledEdit_Out_IPChange();
    void ComboBox_COM_NrChange();
    void LabeledEdit_Mon_PortChange();
    void LabeledEdit_Test_Rec_NrChange();
    void LabeledEdit_Test_Heartbeat_PeriodChange();
    // Item_Index: the item picked from the list, or -1 when the operator typed over the text.
    void ComboBox1Change(int Item_Index);

private:
    TOutput_Port &output_;
    void Com_Ports_Refresh_Poll();
    void Show_Configured_Port();
    void Fit_Port_List();
    void Mark_Absent_Port();
    bool port_list_built_ = false; // the box lists the free ports (not its first, made-up item)
    std::unique_ptr<TCom_Port_Refresh> com_refresh_;
    bool com_refresh_again_ = false; // asked again while a rebuild waited: its probes are old
    QTimer *com_refresh_poll_;

signals:
    // A value went into Settings: the Save button is checked again.
    void Settings_Edited();
};
