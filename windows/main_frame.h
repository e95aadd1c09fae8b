// The main window: the page control with the two settings pages, the background box and the
// Save button, the log pane, the status bar, the menus and the tray. It shows what the receiver
// and the automation output report (TReport).
#pragma once
#include <QAction>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>

#include "app/report.h"
#include "platform/page_control.h"

class QTimer;
class TReceiver_Page;
class TAutomation_Page;
class TReceiver_Port;
class TOutput_Port;

class TMain_Form : public QMainWindow, public TReport {
    Q_OBJECT
public:
    // The pages act on the two ports (which outlive the window).
    TMain_Form(TReceiver_Port &receiver, TOutput_Port &output, QWidget *parent = nullptr);

    // ---- components ----
    platform::TPage_Control *PageControl_Receiver;
    TReceiver_Page *Receiver_Page;     // "DC-09 Receiver"
    TAutomation_Page *Automation_Page; // "Automation Software Interface"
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
    QAction *N3; // separator of the menu bar
    QAction *N2; // separator of the tray menu

    // The close, after the close query let it happen: set by the program's start-up.
    std::function<void()> OnClose;

    // ---- start-up steps of the window ----
    // The Save button's glyph: the enabled picture at x 0, the disabled one at x 24.
    void Set_Save_Glyph();
    // The background box from Settings, and the background start when it is set.
    void Apply_Start_Mode();

    // ---- TReport ----
    void Log_Pane_Line(const std::string &line, TColor color) override;
    void System_Log_Changed() override;

    // ---- what the ports tell, as the program hands it on ----
    // Whether the log pane is there to take the start banner.
    bool Log_Pane_Ready() const;
    // Panel 0 (receiver port) or 1 (automation software port) of the status bar; UTF-8.
    void Status_Text(int panel, const std::string &text);
    // The Data Log's echo, while it is shown: a chunk the receiver port read (8-bit text), and an
    // answer byte of the automation software.
    void Data_Log_Chunk(const char *text, size_t length);
    void Data_Log_Answer(uint8_t byte);
    // Any thread: whether the Data Log or the Event List is shown.
    bool Data_Log_Shown() const;
    bool Event_List_Shown() const;
    // The Event List shows the store again.
    void Refresh_Event_List();

    // ---- status bar ----
    void Set_Status_Panel(int index, const QString &text);
    QString Status_Panel_Text(int index) const;

    // ---- settings change check and saving ----
    // Enables the Save button exactly when Settings differs from korvel.cfg.
    void Check_Settings_Changed();
    // "Save current settings?"; Yes writes Settings into the existing korvel.cfg. No check after.
    // False when the write failed (the operator has been shown why).
    bool Save_Settings_Question();
    void BitBtn_SaveClick();

    // ---- frame ----
    // The frame's controls on the client area: page control, background box, Save button, log
    // pane, status bar, menus, tray icon; then their places for the desktop's font.
    void Create_Frame_Controls(QWidget *client, TReceiver_Port &receiver, TOutput_Port &output);
    void Arrange_Frame();
    // Grows the page control, and the window with it, to what the two pages need at the desktop's
    // font; the controls below and right of it move along.
    void Fit_Settings_Pages();
    void PageControl_ReceiverDrawTab(QPainter &Canvas, int TabIndex, const QRect &Rect, bool Active);
    void Meniu_EventsClick();
    void ViewSystemLogs1Click();
    void Meniu_LogClick();
    void Meniu_AboutClick();
    void ObjectList1Click();
    void VirtualPortsTool1Click();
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
    // Before the window is hidden: its next mapping is not a minimised one.
    void Forget_Minimise_Request();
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
    bool form_closed_ = false;
    bool skip_close_questions_ = false;
    // "Exit" (or the system) asked for the end: the close query lets the window close.
    bool exit_requested_ = false;
    bool placed_ = false;
    bool minimise_when_mapped_ = false;
    // Brought back from the tray and not yet on the screen as a normal window.
    bool restoring_ = false;
};

// The program's icon (the application's, so every window's, and the tray's), from the program's
// own resources: korvel.svg rendered at each of these sizes, as ":/korvel/korvel-<size>.png".
inline constexpr int Program_Icon_Sizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
QIcon Program_Icon();

// The ring of the last sixteen characters typed into the log pane, and the hidden phrase.
extern uint8_t Key_Ring[16];
extern uint8_t Key_Ring_Index;
extern const char *const Hidden_Phrase;
