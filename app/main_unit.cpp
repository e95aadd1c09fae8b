#include "app/main_unit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QLayout>
#include <QLocale>
#include <QMenuBar>
#include <QPainter>
#include <QStyle>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/stores.h"
#include "app/system_log.h"
#include "automation/comm_port.h"
#include "automation/threads.h"
#include "platform/application.h"
#include "receiver/conn_table.h"
#include "platform/dialogs.h"
#include "platform/edit_limit.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "windows/forms.h"

TMain_Form *Main_Form = nullptr;
TForm_About *Form_About = nullptr;
TForm_Events *Form_Events = nullptr;
TForm_Latest_Events *Form_Latest_Events = nullptr;
TForm_Com_Settings *Form_Com_Settings = nullptr;
TForm_Log *Form_Log = nullptr;
TForm_Log_Test *Form_Log_Test = nullptr;

platform::TOwned_Ptr<platform::TMutex> Objects_File_Lock;
platform::TOwned_Ptr<platform::TEvent> Out_Answer_Event;
platform::TOwned_Ptr<platform::TEvent> Objects_Changed_Event;
platform::TOwned_Ptr<platform::TEvent> Monitoring_Run_Event;
std::atomic<uint8_t> Out_Answer{0};
TCommPort *Serial_Port = nullptr;
std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance{nullptr};
std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance{nullptr};
uint8_t Exit_Requested = 0;
std::string Log_File_Name;

const char *const Version_Text = KORVEL_VERSION; // the project's version in CMakeLists.txt
const char *const Baud_Rates[8] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
const char *const Application_Title = "Ravex Korvel";

namespace {

constexpr int Thread_End_Wait_Ms = 5000;

// The Save button's two pictures: a disk, in colour and greyed.
QPixmap Disk_Picture(bool enabled) {
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    QColor body = enabled ? QColor(0, 0, 128) : QColor(160, 160, 160);
    QColor label = enabled ? QColor(255, 255, 255) : QColor(220, 220, 220);
    p.fillRect(2, 2, 20, 20, body);
    p.fillRect(6, 3, 12, 7, label);
    p.fillRect(7, 14, 10, 7, label);
    return pm;
}

// Processes window messages until the thread's reference is cleared or the wait runs out.
template <typename T>
bool Wait_For_Thread_End(std::atomic<T *> &instance) {
    uint32_t start = platform::Clock_Ms();
    while (instance.load(std::memory_order_acquire) != nullptr) {
        if (platform::Clock_Ms() - start > Thread_End_Wait_Ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

TMain_Form::TMain_Form(QWidget *parent) : QMainWindow(parent), Timer_DC9(this), Timer_Out(this) {
    setWindowTitle(Application_Title);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);

    auto *client = new QWidget(this);
    client->setFixedSize(515, 472 - 19);
    setCentralWidget(client);

    Create_Frame_Controls(client);

    Create_Receiver_Page();
    Create_Automation_Page();
    Fit_Settings_Pages();

    ServerSocket_DC9 = new platform::TServerSocket(this);
    ServerSocket_DC9->OnClientConnect = [this](platform::TCustomWinSocket *s) { ServerSocket_DC9ClientConnect(s); };
    ServerSocket_DC9->OnClientRead = [this](platform::TCustomWinSocket *s) { ServerSocket_DC9ClientRead(s); };
    ServerSocket_DC9->OnClientDisconnect = [this](platform::TCustomWinSocket *s) { ServerSocket_DC9ClientDisconnect(s); };
    ServerSocket_DC9->OnClientError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int &code) {
        ServerSocket_DC9ClientError(s, e, code);
    };
    ServerSocket_Out = new platform::TServerSocket(this);
    ClientSocket_Out = new platform::TClientSocket(this);
    Create_Mon_Output_Controls();

    Image_Save = Disk_Picture(true);
    Image_Save_Dis = Disk_Picture(false);

    layout()->setSizeConstraint(QLayout::SetFixedSize);
    FormCreate();
}

TMain_Form::~TMain_Form() { Store_File_Report = nullptr; }

void TMain_Form::FormCreate() {
    Startup_Logged = 0; // every start logs its banner once
    // and begins with the link down and no retry pending, whatever an earlier run in this process left
    Out_Link_State.store(0);
    Out_Retry_Countdown.store(0);
    std::string app_data = platform::Local_App_Data_Folder();
    if (!app_data.empty()) {
        Settings_Dir = app_data + "/Ravex Korvel/";
    } else {
        Settings_Dir = platform::Program_Folder();
    }

    // 1. Single instance: the lock lives in the settings folder it protects.
    if (!platform::Acquire_Instance_Lock("Tobrel.exe", Settings_Dir)) {
        platform::Beep();
        platform::Show_Message("Korvel is already running?");
        platform::Exit_Process(0);
    }

    // 2. Settings folder.
    if (!platform::Directory_Exists(Settings_Dir) && !platform::Create_Directory(Settings_Dir)) {
        platform::Show_Message("Unable to create settings directory");
        platform::Exit_Process(0);
    }

    // 3-6. File names and the three stores.
    Cfg_File_Name = Settings_Dir + "korvel.cfg";
    Events_File_Name = Settings_Dir + "korvel.dat";
    Objects_File_Name = Settings_Dir + "latevn.dat";
    // Known before any window can be opened: the System Log shows this month's file from the start.
    const QDate today = QDate::currentDate();
    Log_File_Name = Log_File_Name_For(Settings_Dir, today.year(), today.month());
    // A store file made whole again from memory is told from whichever thread wrote it.
    Store_File_Report = [this](const std::string &text) {
        QMetaObject::invokeMethod(this, [this, text] { Write_System_Log(text, clRed); }, Qt::QueuedConnection);
    };
    Load_All_Stores();
    // The receiver's closing line names the port from this edit, also in background mode, when the
    // page is not shown before the window is.
    platform::Set_Edit_Text(LabeledEdit_DC9_Port, QString::number(static_cast<int32_t>(Settings.DC9_Port)));

    // 7. Save button glyph: enabled picture at x 0, disabled at x 24.
    QPixmap glyph(48, 24);
    glyph.fill(Qt::transparent);
    {
        QPainter p(&glyph);
        p.drawPixmap(0, 0, Image_Save);
        p.drawPixmap(24, 0, Image_Save_Dis);
    }
    QIcon icon;
    icon.addPixmap(glyph.copy(0, 0, 24, 24), QIcon::Normal);
    icon.addPixmap(glyph.copy(24, 0, 24, 24), QIcon::Disabled);
    BitBtn_Save->setIcon(icon);
    BitBtn_Save->setIconSize(QSize(24, 24));

    // 8. Synchronisation objects.
    Objects_File_Lock = std::make_unique<platform::TMutex>();
    Out_Answer_Event = std::make_unique<platform::TEvent>(true, false);
    Objects_Changed_Event = std::make_unique<platform::TEvent>(false, false);
    Monitoring_Run_Event = std::make_unique<platform::TEvent>(true, true);

    // 9. The serial port of the automation output, closed.
    Serial_Port = new TCommPort;

    // 10. Timers; their first ticks come once the message loop runs.
    Timer_DC9.OnTimer = [this] { Timer_DC9Timer(); };
    Timer_DC9.Set_Interval(1000);
    Timer_DC9.Set_Enabled(true);
    Timer_Out.OnTimer = [this] { Timer_OutTimer(); };
    Timer_Out.Set_Interval(2000);
    Timer_Out.Set_Enabled(true);

    // 11. Connection table of the receiver: all slots free.
    Clear_Conn_Table(Conn_Table);

    // 12. Worker threads, last: every shared object exists before them.
    auto *rec = new AT_Rec_Thread;
    AT_Rec_Thread_Instance.store(rec, std::memory_order_release);
    rec->Start();
    auto *mon = new Monitoring_Thread;
    Monitoring_Thread_Instance.store(mon, std::memory_order_release);
    mon->Start();

    // 13. Start mode.
    CheckBox_Start_In_Background->setChecked(Settings.Start_In_Background != 0);
    if (Settings.Start_In_Background != 0) Start_In_Background_Mode();
}

void TMain_Form::FormClose() {
    if (form_closed_) return;
    form_closed_ = true;

    // 1. Let the output thread leave its cycle and any wait for an answer end at once.
    Monitoring_Run_Event->ResetEvent();
    Out_Answer_Event->SetEvent();

    // 2. Timers.
    if (Form_Latest_Events) Form_Latest_Events->Timer_Ping_Update.Set_Enabled(false);
    Timer_DC9.Set_Enabled(false);
    Timer_Out.Set_Enabled(false);

    // 3. Sockets: the receiver port drops its connections; the output server goes with the window.
    ServerSocket_DC9->Set_Active(false);
    ClientSocket_Out->Set_Active(false);

    // 4-5. Worker threads.
    bool ended = true;
    if (Monitoring_Thread *t = Monitoring_Thread_Instance.load(std::memory_order_acquire)) {
        t->Terminate();
        Output_Work_Event.SetEvent(); // it may be sleeping for want of work
        ended = Wait_For_Thread_End(Monitoring_Thread_Instance) && ended;
    }
    if (AT_Rec_Thread *t = AT_Rec_Thread_Instance.load(std::memory_order_acquire)) {
        t->Terminate();
        Serial_Port->Wake_Reader(); // it may be waiting for the port to open
        ended = Wait_For_Thread_End(AT_Rec_Thread_Instance) && ended;
    }

    // 6-8. Only once both threads have ended: a thread still running keeps what it uses.
    if (ended) {
        Objects_Changed_Event.reset();
        Monitoring_Run_Event.reset();
        Out_Answer_Event.reset();
        Objects_File_Lock.reset();
        if (Serial_Port->Is_Open) {
            try {
                Serial_Port->Close();
            } catch (const ECommError &) {
                // The descriptor is released either way; nothing is left to report at exit.
            }
        }
        delete Serial_Port;
        Serial_Port = nullptr;
        Release_Event_Block();
    }

    // 9. The closing line of the system log.
    Write_System_Log("Program closed", clBlack);
}

namespace {
int64_t Log_Clock_Ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

void TMain_Form::Write_System_Log(const std::string &text, TColor color) {
    Write_Due_Log_Summaries();
    if (Log_Gate.Admit(text, static_cast<uint32_t>(color), Log_Clock_Ms())) {
        Put_Log_Line(text, color);
        return;
    }
    // Left out for now: its summary follows when its window ends, even if nothing else is logged.
    Queue_Log_Summary();
}

void TMain_Form::Queue_Log_Summary() {
    const int64_t due = Log_Gate.Next_Due();
    if (Log_Summary_Queued || due < 0) return;
    Log_Summary_Queued = true;
    QTimer::singleShot(std::chrono::milliseconds(std::max<int64_t>(0, due - Log_Clock_Ms())), this, [this] {
        Log_Summary_Queued = false;
        Write_Due_Log_Summaries();
        Queue_Log_Summary();
    });
}

void TMain_Form::Write_Due_Log_Summaries() {
    for (const TLog_Flood_Gate::TSummary &s : Log_Gate.Take_Due(Log_Clock_Ms()))
        Put_Log_Line(s.text, static_cast<TColor>(s.color));
}

std::string TMain_Form::Log_Line_Of(const std::string &text) const {
    QDateTime now = QDateTime::currentDateTime();
    QLocale loc = QLocale::system();
    // The long time format of Qt carries the zone name; the log keeps only the clock time.
    QString time_format = loc.timeFormat(QLocale::LongFormat).remove('t').trimmed();
    QString stamp = loc.toString(now.date(), QLocale::ShortFormat) + " " + loc.toString(now.time(), time_format);
    return platform::Utf8_To_Latin1(stamp.toStdString()) + "  " + text;
}

void TMain_Form::Put_Log_Line(const std::string &text, TColor color) {
    std::string line = Log_Line_Of(text);

    QDate today = QDate::currentDate();
    Log_File_Name = Log_File_Name_For(Settings_Dir, today.year(), today.month());

    Show_Log_Line(line, color);

    const int error = Append_Log_File_Checked(Log_File_Name, line + "\r\n");
    // Said once when the file stops taking lines (in the pane only, where it can still be read)
    // and once when it takes them again.
    if (error != 0 && !Log_File_Failing) {
        Log_File_Failing = true;
        Show_Log_Line(Log_Line_Of("System log file " + Log_File_Name + " cannot be written (" +
                                  platform::Error_Text(error) + "): log lines are shown here only."),
                      clRed);
    } else if (error == 0 && Log_File_Failing) {
        Log_File_Failing = false;
        Put_Log_Line("System log file " + Log_File_Name + " written again.", clBlack);
    }

    if (Form_Log && Form_Log->isVisible()) Form_Log->Reload_Log();
}

void TMain_Form::Show_Log_Line(const std::string &line, TColor color) {
    QTextCursor cursor(RichEdit_Log->document());
    cursor.movePosition(QTextCursor::Start);
    QTextCharFormat fmt;
    fmt.setForeground(QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
    QString shown = QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
    if (!RichEdit_Log->document()->isEmpty()) {
        cursor.insertBlock();
        cursor.movePosition(QTextCursor::Start);
    }
    cursor.insertText(shown, fmt);
    if (RichEdit_Log->document()->blockCount() > Log_Pane_Line_Limit) {
        // The oldest lines, at the bottom, leave the pane.
        QTextCursor oldest(RichEdit_Log->document()->findBlockByNumber(Log_Pane_Line_Limit - 1));
        oldest.movePosition(QTextCursor::EndOfBlock);
        oldest.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        oldest.removeSelectedText();
    }
    QTextCursor caret(RichEdit_Log->document());
    caret.movePosition(QTextCursor::Start);
    RichEdit_Log->setTextCursor(caret);
}

void TMain_Form::Set_Status_Panel(int index, const QString &text) { Status_Panel[index]->setText(text); }
QString TMain_Form::Status_Panel_Text(int index) const { return Status_Panel[index]->text(); }
