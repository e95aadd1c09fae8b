#include "program/program.h"

#include <QDate>
#include <QDir>

#include "app/event_store.h"
#include "app/settings_folder.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "app/port_listener.h"
#include "automation/output_port.h"
#include "automation/threads.h"
#include "platform/dialogs.h"
#include "platform/edit_limit.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "receiver/receiver_port.h"
#include "windows/forms.h"

namespace {

// What a port tells, shown by the main window: its lines in the system log, its state in its panel
// of the status bar, the receiver's chunks and the answers in the Data Log, changed events in the
// Event List. It outlives the ports (a port whose thread did not end is kept), and speaks to no
// window once they are gone.
class TPort_To_Windows final : public TPort_Listener {
public:
    explicit TPort_To_Windows(int panel) : panel_(panel) {}
    void Show_In(TMain_Form *form) { form_.store(form, std::memory_order_release); }

    void Log_Line(const std::string &text, TColor color, TLog_Line kind) override {
        Write_System_Log(text, color, kind);
    }
    void Alert() override { platform::Beep(); }
    void Port_State(const std::string &text) override {
        if (TMain_Form *form = Form()) form->Status_Text(panel_, text);
    }
    bool Log_Ready() const override {
        TMain_Form *form = Form();
        return form && form->Log_Pane_Ready();
    }
    void Chunk_Received(const char *text, size_t length) override {
        if (TMain_Form *form = Form()) form->Data_Log_Chunk(text, length);
    }
    void Answer_Received(uint8_t byte) override {
        if (TMain_Form *form = Form()) form->Data_Log_Answer(byte);
    }
    void Events_Changed() override {
        if (TMain_Form *form = Form()) form->Refresh_Event_List();
    }
    bool Answers_Watched() const override {
        TMain_Form *form = Form();
        return form && form->Data_Log_Shown();
    }
    bool Events_Watched() const override {
        TMain_Form *form = Form();
        return form && form->Event_List_Shown();
    }

private:
    TMain_Form *Form() const { return form_.load(std::memory_order_acquire); }

    const int panel_;
    std::atomic<TMain_Form *> form_{nullptr};
};

TPort_To_Windows Receiver_To_Windows(0);
TPort_To_Windows Output_To_Windows(1);

// An output port whose worker thread did not end at the close: the thread still uses it, so it is
// kept, as the other shared objects are.
void Free_Output_Port(TOutput_Port *output) {
    if (!output->Threads_Running()) delete output;
}

std::unique_ptr<platform::TTimer> Supervision_Timer;
// The look at the settings folder, once a second (Settings_Folder.Check).
std::unique_ptr<platform::TTimer> Folder_Timer;

// What becomes of the settings folder is said in the log and, since the log may be gone with
// the folder, on standard error; a copy that no longer owns it stops answering.
void Watch_Settings_Folder() {
    TSettings_Folder::THooks hooks;
    hooks.Say = [](const std::string &text, bool red) {
        Write_System_Log(text, red ? clRed : clBlack, TLog_Line::State);
        if (red) platform::Beep();
    };
    hooks.Tell_Outside = [](const std::string &text) { platform::Write_Standard_Error("Korvel: " + text); };
    hooks.Stop_Answering = [] {
        if (Receiver) Receiver->Stop();
    };
    hooks.Resume_Answering = [] {
        if (Receiver) Receiver->Start();
    };
    Settings_Folder.Set_Hooks(std::move(hooks));
    Folder_Timer = std::make_unique<platform::TTimer>();
    Folder_Timer->OnTimer = [] { Settings_Folder.Check(); };
    Folder_Timer->Set_Interval(1000);
    Folder_Timer->Set_Enabled(true);
    // At once too: korvel.cfg and the log are kept open from the start.
    Settings_Folder.Check();
}

// Main_Form is set only once this has run: a request to end that comes during it ends the
// process at once (see main.cpp).
void Start_Program(TMain_Form *form) {
    Reset_System_Log();
    std::string app_data = platform::Local_App_Data_Folder();
    if (!app_data.empty()) {
        Settings_Dir = app_data + "/Ravex Korvel/";
    } else {
        Settings_Dir = platform::Program_Folder();
    }

    // 2, before 1: the lock is taken on the settings folder itself, so the folder comes first.
    if (!platform::Directory_Exists(Settings_Dir) && !platform::Create_Directory(Settings_Dir)) {
        platform::Show_Message("Unable to create settings directory");
        platform::Exit_Process(0);
    }

    // 1. Single instance: a second copy would take the ports with a store the first one keeps
    // changing, and every event the first acknowledged after its start would be lost.
    const platform::TInstance_Lock_Result lock = Settings_Folder.Hold(Settings_Dir);
    if (lock.State == platform::TInstance_Lock::Held_By_Another) {
        if (!platform::Boxes_Can_Be_Seen()) {
            // A box here would wait for ever where nobody sees it: whoever started it is told.
            platform::Write_Standard_Error("Korvel is already running? Another copy uses the settings folder " +
                                           Settings_Dir + ": this one ends.");
            platform::Exit_Process(1);
        }
        platform::Beep();
        platform::Show_Message("Korvel is already running?");
        platform::Exit_Process(0);
    }
    if (lock.State == platform::TInstance_Lock::Failed) {
        // Without the lock nothing would keep a second copy off the same stores.
        const std::string text = "Korvel cannot start: the settings folder " + Settings_Dir +
                                 " cannot be locked against a second copy (" + platform::Error_Text(lock.Error) + ").";
        if (platform::Boxes_Can_Be_Seen()) {
            platform::Beep();
            platform::Show_Message(QString::fromLocal8Bit(text.c_str()));
        } else {
            platform::Write_Standard_Error(text);
        }
        platform::Exit_Process(1);
    }

    // 3-6. File names and the three stores.
    Cfg_File_Name = Settings_Dir + "korvel.cfg";
    Event_Store.Set_File_Name(Settings_Dir + "korvel.dat");
    Objects_File_Name = Settings_Dir + "latevn.dat";
    // Known before any window can be opened: the System Log shows this month's file from the start.
    const QDate today = QDate::currentDate();
    Log_File_Name = Log_File_Name_For(Settings_Dir, today.year(), today.month());
    // A store file made whole again from memory is told from whichever thread wrote it (the
    // receiver, the output thread, the file watch), and logged on the main thread.
    Store_File_Report = [](const std::string &text, TColor color) {
        platform::TThread::Queue([text, color] { Write_System_Log(text, color, TLog_Line::State); });
    };
    // The program ran in this folder before when it holds a store file or a month's log: a store
    // file missing then was taken away, and is said in red. (A korvel.cfg alone may have been put
    // there for a first start.)
    Store_Files_Expected = !QDir(QString::fromLocal8Bit(Settings_Dir.c_str()))
                                .entryList({"korvel_*.log"}, QDir::Files | QDir::Hidden | QDir::System)
                                .isEmpty();
    for (const std::string &name : {Event_Store.File_Name(), Objects_File_Name})
        if (platform::Sys_Lstat(name.c_str()).Ok()) Store_Files_Expected = true;
    // What the loads said is logged after the receiver's start banner.
    Event_Store.Load();
    Receiver->Set_Start_Notes(Load_All_Stores());
    Store_Files_Expected = false;
    // Both store files are watched from here on: a change before the first frame is found too.
    Event_Store.Start_Watching();
    Object_Store.Watch();
    // The Event List's wipe stops the output thread at its gate meanwhile.
    Event_Store.Set_Wipe_Pause(Pause_Monitoring, Resume_Monitoring);
    // The receiver's closing line names the port from this edit, also in background mode, when the
    // page is not shown before the window is.
    platform::Set_Edit_Text(form->Receiver_Page->LabeledEdit_DC9_Port,
                            QString::number(static_cast<int32_t>(Settings.DC9_Port)));

    // 7. Save button glyph.
    form->Set_Save_Glyph();

    // 8. Synchronisation objects: each port made its own (the output its serial port, closed; the
    // receiver its connection table, all slots free), each store owner its lock.

    // 10. Timers; their first ticks come once the message loop runs.
    Receiver->Start();
    Output_Port->Start_Timer();
    Supervision_Timer = std::make_unique<platform::TTimer>();
    Supervision_Timer->OnTimer = [] { Object_Store.Supervision_Tick(); };
    Supervision_Timer->Set_Interval(1000);
    Supervision_Timer->Set_Enabled(true);
    Watch_Settings_Folder();

    // 12. Worker threads, last: every shared object exists before them.
    Output_Port->Start_Threads();

    // 13. Start mode.
    form->Apply_Start_Mode();
}

void Close_Program() {
    // 1. Let the output thread leave its cycle and any wait for an answer end at once.
    Output_Port->Begin_Close();

    // 2-3. Timers and sockets: the receiver port drops its connections; the output server goes at
    // the end.
    if (Form_Latest_Events) Form_Latest_Events->Timer_Ping_Update.Set_Enabled(false);
    if (Supervision_Timer) Supervision_Timer->Set_Enabled(false);
    if (Folder_Timer) Folder_Timer->Set_Enabled(false);
    Receiver->Stop();
    Output_Port->Stop();

    // 4-5. Worker threads; once both ended, the output port closes its serial port and frees what
    // they shared.
    const bool ended = Output_Port->End_Threads().Ok();

    // Both stores written whole: whatever happened to their files unseen, the next start loads
    // what memory held at the end. Into the settings folder at the path where this copy holds it
    // (made again once more if it is gone), else into the folder it holds, wherever that is.
    Settings_Folder.Close();
    Event_Store.Close_File();
    Close_Store_Files();

    // 6-8. Only once both threads have ended: a thread still running keeps what it uses.
    if (ended) Event_Store.Release();

    // 9. The closing line of the system log, after every line still folded into a summary.
    Write_Pending_Log_Summaries();
    Write_System_Log("Program closed", clBlack);
}

} // namespace

void Create_Program_Windows() {
    Receiver = new TReceiver_Port(Receiver_To_Windows);
    Output_Port = new TOutput_Port(Output_To_Windows);
    auto *main_form = new TMain_Form(*Receiver, *Output_Port);
    main_form->OnClose = Close_Program;
    Set_Window(Report, main_form);
    Receiver_To_Windows.Show_In(main_form);
    Output_To_Windows.Show_In(main_form);
    try {
        Start_Program(main_form);
    } catch (...) {
        // A start-up that ends the process (where ending it is left to the caller) leaves nothing.
        Store_File_Report = nullptr;
        Supervision_Timer.reset();
        Folder_Timer.reset();
        Settings_Folder.Forget();
        Set_Window(Report, nullptr);
        Receiver_To_Windows.Show_In(nullptr);
        Output_To_Windows.Show_In(nullptr);
        Free_Output_Port(Output_Port);
        Output_Port = nullptr;
        delete Receiver;
        Receiver = nullptr;
        delete main_form;
        throw;
    }
    Set_Window(Main_Form, main_form);
    Set_Window(Form_About, new TForm_About);
    Set_Window(Form_Events, new TForm_Events);
    Set_Window(Form_Latest_Events, new TForm_Latest_Events);
    Set_Window(Form_Com_Settings, new TForm_Com_Settings);
    Set_Window(Form_Log, new TForm_Log);
    Set_Window(Form_Log_Test, new TForm_Log_Test);
}

platform::TTimer *Object_Supervision_Timer() { return Supervision_Timer.get(); }

void Destroy_Program_Windows() {
    delete Form_Log_Test;
    Set_Window(Form_Log_Test, nullptr);
    delete Form_Log;
    Set_Window(Form_Log, nullptr);
    delete Form_Com_Settings;
    Set_Window(Form_Com_Settings, nullptr);
    delete Form_Latest_Events;
    Set_Window(Form_Latest_Events, nullptr);
    delete Form_Events;
    Set_Window(Form_Events, nullptr);
    delete Form_About;
    Set_Window(Form_About, nullptr);
    Store_File_Report = nullptr;
    Receiver_To_Windows.Show_In(nullptr);
    Output_To_Windows.Show_In(nullptr);
    Supervision_Timer.reset();
    Folder_Timer.reset();
    Settings_Folder.Forget();
    // The output server goes with the port, as it went with the window.
    Free_Output_Port(Output_Port);
    Output_Port = nullptr;
    delete Receiver;
    Receiver = nullptr;
    Set_Window(Report, nullptr);
    Reset_System_Log();
    delete Main_Form;
    Set_Window(Main_Form, nullptr);
}
