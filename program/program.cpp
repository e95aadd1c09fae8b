#include "program/program.h"

#include <QDate>

#include "app/event_store.h"
#include "app/object_table_sync.h"
#include "app/stores.h"
#include "app/system_log.h"
#include "automation/comm_port.h"
#include "automation/output_link.h"
#include "automation/output_port.h"
#include "automation/output_state.h"
#include "automation/threads.h"
#include "platform/dialogs.h"
#include "platform/edit_limit.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "receiver/conn_table.h"
#include "receiver/receiver_port.h"
#include "windows/forms.h"

namespace {

// Main_Form is set only once this has run: a request to end that comes during it ends the
// process at once (see main.cpp).
void Start_Program(TMain_Form *form) {
    Startup_Logged = 0; // every start logs its banner once
    // and begins with the link down and no retry pending, whatever an earlier run in this process left
    Out_Link_State.store(0);
    Out_Retry_Countdown.store(0);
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
    const platform::TInstance_Lock_Result lock = platform::Acquire_Instance_Lock("Tobrel.exe", Settings_Dir);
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
    Store_File_Report = [](const std::string &text) {
        platform::TThread::Queue([text] { Write_System_Log(text, clRed); });
    };
    // Its load's outcome is logged with the start-up lines of the other two files.
    Event_Store.Load();
    Load_All_Stores();
    Event_Store.Start_Watching();
    // The Event List's wipe stops the output thread at its gate meanwhile.
    Event_Store.Set_Wipe_Pause(Pause_Monitoring, Resume_Monitoring);
    // The receiver's closing line names the port from this edit, also in background mode, when the
    // page is not shown before the window is.
    platform::Set_Edit_Text(form->Receiver_Page->LabeledEdit_DC9_Port,
                            QString::number(static_cast<int32_t>(Settings.DC9_Port)));

    // 7. Save button glyph.
    form->Set_Save_Glyph();

    // 8. Synchronisation objects.
    Objects_File_Lock = std::make_unique<platform::TMutex>();
    Out_Answer_Event = std::make_unique<platform::TEvent>(true, false);
    Objects_Changed_Event = std::make_unique<platform::TEvent>(false, false);
    Monitoring_Run_Event = std::make_unique<platform::TEvent>(true, true);

    // 9. The serial port of the automation output, closed.
    Serial_Port = new TCommPort;

    // 10. Timers; their first ticks come once the message loop runs.
    Receiver->Start();
    Output_Port->Start_Timer();

    // 11. Connection table of the receiver: all slots free.
    Clear_Conn_Table(Conn_Table);

    // 12. Worker threads, last: every shared object exists before them.
    Output_Port->Start_Threads();

    // 13. Start mode.
    form->Apply_Start_Mode();
}

void Close_Program() {
    // 1. Let the output thread leave its cycle and any wait for an answer end at once.
    Monitoring_Run_Event->ResetEvent();
    Out_Answer_Event->SetEvent();

    // 2. Timers.
    if (Form_Latest_Events) Form_Latest_Events->Timer_Ping_Update.Set_Enabled(false);
    Receiver->Timer_DC9.Set_Enabled(false);
    Output_Port->Timer_Out.Set_Enabled(false);

    // 3. Sockets: the receiver port drops its connections; the output server goes at the end.
    Receiver->ServerSocket_DC9->Set_Active(false);
    Output_Port->ClientSocket_Out->Set_Active(false);

    // 4-5. Worker threads.
    const bool ended = Output_Port->End_Threads();

    // Both stores written whole: whatever happened to their files unseen, the next start loads
    // what memory held at the end.
    Event_Store.Close_File();
    Close_Store_Files(Objects_File_Lock.get());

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
        Event_Store.Release();
    }

    // 9. The closing line of the system log, after every line still folded into a summary.
    Write_Pending_Log_Summaries();
    Write_System_Log("Program closed", clBlack);
}

} // namespace

void Create_Program_Windows() {
    auto *main_form = new TMain_Form;
    main_form->OnClose = Close_Program;
    Set_Window(Report, main_form);
    Set_Window(Receiver, new TReceiver_Port);
    Set_Window(Output_Port, new TOutput_Port);
    try {
        Start_Program(main_form);
    } catch (...) {
        // A start-up that ends the process (where ending it is left to the caller) leaves nothing.
        Store_File_Report = nullptr;
        Set_Window(Report, nullptr);
        delete Output_Port;
        Set_Window(Output_Port, nullptr);
        delete Receiver;
        Set_Window(Receiver, nullptr);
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
    // The output server goes with the port, as it went with the window.
    TOutput_Port *output = Output_Port;
    Set_Window(Output_Port, nullptr);
    delete output;
    TReceiver_Port *receiver = Receiver;
    Set_Window(Receiver, nullptr);
    delete receiver;
    Set_Window(Report, nullptr);
    Reset_System_Log();
    delete Main_Form;
    Set_Window(Main_Form, nullptr);
}
