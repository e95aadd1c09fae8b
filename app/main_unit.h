// The main window: one class whose handlers belong to every subsystem. Each folder defines the
// handlers of its own subsystem; this header declares the window once, with all its components.
#pragma once
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QPlainTextEdit>
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "app/system_log.h"
#include "platform/owned_ptr.h"
#include "platform/page_control.h"
#include "platform/sockets.h"
#include "platform/sync.h"
#include "platform/timer.h"

class QSoundEffect;
class QTimer;
class TForm_About;
class TForm_Events;
class TForm_Latest_Events;
class TForm_Com_Settings;
class TForm_Log;
class TForm_Log_Test;
class Monitoring_Thread;
class AT_Rec_Thread;
class TCommPort;
struct TDC9_Event;

// Colours of log lines, as the class library gives them (0x00BBGGRR).
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;

class TMain_Form : public QMainWindow {
    Q_OBJECT
public:
    explicit TMain_Form(QWidget *parent = nullptr);
    ~TMain_Form() override;

    // ---- components ----
    platform::TPage_Control *PageControl_Receiver;
    QWidget *TabSheet1;
    QWidget *TabSheet_Mon_Software;
    QCheckBox *CheckBox_Start_In_Background;
    QPushButton *BitBtn_Save;
    QPixmap Image_Save;
    QPixmap Image_Save_Dis;
    // The log pane: the newest Log_Pane_Line_Limit lines, newest on top (the month's file keeps
    // every line). A plain-text edit lays out only what it shows, so a line costs the same
    // whatever the pane holds.
    QPlainTextEdit *RichEdit_Log;
    static constexpr int Log_Pane_Line_Limit = 1000;
    QStatusBar *StatusBar1;
    QLabel *Status_Panel[2];
    QSystemTrayIcon *TrayIcon1;
    QMenu *PopupMenu_Tray;
    QAction *OpenKorvel1;
    QAction *Pop_Exit;
    QAction *Meniu_Events;
    QAction *ViewSystemLogs1;
    QAction *VirtualPortsTool1;
    QAction *Meniu_Log;
    QAction *Meniu_About;
    QAction *ObjectList1;
    platform::TTimer Timer_DC9;
    platform::TTimer Timer_Out;
    platform::TServerSocket *ServerSocket_DC9;
    platform::TServerSocket *ServerSocket_Out;
    platform::TClientSocket *ClientSocket_Out;

    // ---- start-up and shutdown ----
    void FormCreate();
    void FormClose();

    // ---- system log ----
    void Write_System_Log(const std::string &text, TColor color);
    // One line to the pane and the month's file, past the flood bound.
    void Put_Log_Line(const std::string &text, TColor color);
    std::string Log_Line_Of(const std::string &text) const;
    void Show_Log_Line(const std::string &line, TColor color);
    void Write_Due_Log_Summaries();
    void Queue_Log_Summary();
    TLog_Flood_Gate Log_Gate;
    bool Log_Summary_Queued = false;
    bool Log_File_Failing = false;

    // ---- status bar ----
    void Set_Status_Panel(int index, const QString &text);
    QString Status_Panel_Text(int index) const;

    // ---- receiver port ----
    QLineEdit *LabeledEdit_DC9_Port;
    void Timer_DC9Timer();
    void ServerSocket_DC9ClientConnect(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientRead(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientDisconnect(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientError(platform::TCustomWinSocket *Socket, platform::TError_Event ErrorEvent,
                                     int &ErrorCode);
    void Set_Conn_Countdown(platform::TCustomWinSocket *Socket, uint32_t Seconds);
    // Writes an accepted event to korvel.dat and the store; false when it could not be stored.
    bool Store_Accepted_Event(const TDC9_Event &rec);
    bool Event_Store_Failing = false;
    bool Event_Ring_Full = false;

    // ---- automation output ----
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
    // Settings to the page's controls; the handlers here execute it after each change.
    QAction *Refresh_Mon_Out;

    void Create_Mon_Output_Controls(); // wires the controls above and the output sockets
    void Timer_OutTimer();
    void CheckBox_Mon_Port_Open_TCPClick();
    void CheckBox_Mon_Port_Open_SerialClick();
    void RadioButton_Mon_ServerClick();
    void RadioButton_Mon_ClientClick();
    void Button_Com_SettingsClick();
    void ClientSocket_OutRead(platform::TCustomWinSocket *Socket);
    void ServerSocket_OutClientRead(platform::TCustomWinSocket *Socket);
    void ClientSocket_OutError(platform::TCustomWinSocket *Socket, platform::TError_Event Error_Event, int &Error_Code);
    void ServerSocket_OutClientError(platform::TCustomWinSocket *Socket, platform::TError_Event Error_Event,
                                     int &Error_Code);
    void ClientSocket_OutConnect(platform::TCustomWinSocket *Socket);
    // Plays "notify.wav" from the current folder without waiting, when the file is there.
    void Play_Notify_Sound();
    void LabeledEdit_Out_IPChange();
    void ComboBox_COM_NrChange();
    // " Error: <n>. <system text>" for the error of the call that failed, into Buffer; returns n.
    uint32_t Get_Last_Error_Text(int error, char (&Buffer)[256]);

    // ---- receiver settings page ----
    QCheckBox *CheckBox_DC9_Port_Enable;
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

    void Create_Receiver_Page(); // the controls above and LabeledEdit_DC9_Port, on TabSheet1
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

    // ---- automation settings page ----
    QLineEdit *LabeledEdit_Mon_Port;
    QGroupBox *GroupBox_Heartbeat;           // "Supervisory Heartbeat Signal"
    QLineEdit *LabeledEdit_Test_Rec_Nr;
    QLineEdit *LabeledEdit_Test_Heartbeat_Period;
    QGroupBox *GroupBox_Report_Format;       // "Report Format"
    QComboBox *ComboBox1;
    // Rebuilds the list of free serial ports in ComboBox_COM_Nr.
    QAction *Com_Ports_Available;

    void Create_Automation_Page(); // every control of TabSheet_Mon_Software
    // Grows the page control, and the window with it, to what the two pages need at the desktop's
    // font; the controls below and right of it move along.
    void Fit_Settings_Pages();
    void TabSheet_Mon_SoftwareShow();
    void Refresh_Mon_OutExecute();
    void LabeledEdit_Mon_PortChange();
    void LabeledEdit_Test_Rec_NrChange();
    void LabeledEdit_Test_Heartbeat_PeriodChange();
    // Item_Index: the item picked from the list, or -1 when the operator typed over the text.
    void ComboBox1Change(int Item_Index);
    void Com_Ports_AvailableExecute();
    void VirtualPortsTool1Click();

    // ---- settings change check and saving ----
    // Enables the Save button exactly when Settings differs from korvel.cfg.
    void Check_Settings_Changed();
    // "Save current settings?"; Yes writes Settings into the existing korvel.cfg. No check after.
    // False when the write failed (the operator has been shown why).
    bool Save_Settings_Question();
    void BitBtn_SaveClick();

    // ---- object table (Object List) ----
    // Writes entry index of Object_Table to latevn.dat; callers hold Objects_File_Lock.
    void Save_Object_Record(uint32_t index);

    // ---- frame ----
    QAction *N3; // separator of the menu bar
    QAction *N2; // separator of the tray menu
    // The frame's controls on the client area: page control, background box, Save button, log
    // pane, status bar, menus, tray icon; then their places for the desktop's font.
    void Create_Frame_Controls(QWidget *client);
    void Arrange_Frame();
    void PageControl_ReceiverDrawTab(QPainter &Canvas, int TabIndex, const QRect &Rect, bool Active);
    void Meniu_EventsClick();
    void ViewSystemLogs1Click();
    void Meniu_LogClick();
    void Meniu_AboutClick();
    void ObjectList1Click();
    // "Exit" in the menu bar, shown only while the desktop has no notification area to hold the
    // tray menu's; the same path as the tray's.
    QAction *Meniu_Exit = nullptr;
    void Update_Exit_Item();
    void FormCloseQuery(bool &CanClose);
    // The desktop session is ending: the close query, asking only when the session lets us.
    void Session_End_Query(bool May_Ask);
    void CheckBox_Start_In_BackgroundClick();
    void CheckBox_Start_In_BackgroundMouseMove();
    void RichEdit_LogKeyPress(char16_t Key);
    void Pop_ExitClick();
    // Background start: in the tray, or minimised where the desktop has no notification area.
    void Start_In_Background_Mode();
    void Show_In_Tray();
    // Minimised where the desktop can bring it back: set once the window is mapped, since X drops
    // a minimised state asked for before.
    void Show_Minimised();
    // Looks every second, while the window waits in the tray, whether the notification area is
    // still there.
    QTimer *Tray_Watch = nullptr;
    void Tray_WatchTimer();
    void TrayIcon1Click();
    void OpenKorvel1Click();

    // Ends the program as "Exit" does, without questions (the system asked for it).
    void Terminate_Requested();
    // Pop_ExitClick once no dialog is open any more.
    void Exit_After_Dialogs();

    bool Form_Closed() const { return form_closed_; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // True while the receiver page's refresh sets the key edit: showing the key never stores it.
    bool key_text_from_refresh_ = false;
    bool form_closed_ = false;
    bool skip_close_questions_ = false;
    bool placed_ = false;
    bool minimise_when_mapped_ = false;
    // The notification sound, made at its first play; a child of the window.
    QSoundEffect *notify_effect_ = nullptr;
};

// The ring of the last sixteen characters typed into the log pane, and the hidden phrase.
extern uint8_t Key_Ring[16];
extern uint8_t Key_Ring_Index;
extern const char *const Hidden_Phrase;

// ---- windows ----
// Made and freed on the main thread by Create_Program_Windows and Destroy_Program_Windows, which
// set each pointer through Set_Window. The output thread, already running while they are made,
// reads them only through Window.
template <class T>
T *Window(T *const &global) {
    return std::atomic_ref<T *>(const_cast<T *&>(global)).load(std::memory_order_acquire);
}
template <class T>
void Set_Window(T *&global, std::type_identity_t<T> *window) {
    std::atomic_ref<T *>(global).store(window, std::memory_order_release);
}
extern TMain_Form *Main_Form;
extern TForm_About *Form_About;
extern TForm_Events *Form_Events;
extern TForm_Latest_Events *Form_Latest_Events;
extern TForm_Com_Settings *Form_Com_Settings;
extern TForm_Log *Form_Log;
extern TForm_Log_Test *Form_Log_Test;

// ---- shared objects ----
// Created at the start and freed at the close, once both worker threads have ended.
extern platform::TOwned_Ptr<platform::TMutex> Objects_File_Lock;
extern platform::TOwned_Ptr<platform::TEvent> Out_Answer_Event;
extern platform::TOwned_Ptr<platform::TEvent> Objects_Changed_Event;
extern platform::TOwned_Ptr<platform::TEvent> Monitoring_Run_Event;
extern std::atomic<uint8_t> Out_Answer;
extern TCommPort *Serial_Port;
extern std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance;
extern std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance;
extern uint8_t Exit_Requested;
extern std::string Log_File_Name;
// Whether this start has logged its banner; defined and used by the receiver port's handlers,
// cleared at each start (declared here for the tests that start the program more than once).
extern uint32_t Startup_Logged;

extern const char *const Version_Text;
extern const char *const Baud_Rates[8];

// The application's name, the main window's caption.
extern const char *const Application_Title;
