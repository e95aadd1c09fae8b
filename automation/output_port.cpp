#include "automation/output_port.h"

#include <QApplication>
#include <QFile>
#include <QSoundEffect>
#include <QUrl>
#include <cstring>
#include <exception>

#include "app/system_log.h"
#include "automation/output_state.h"
#include "app/event_store.h"
#include "app/stores.h"
#include "automation/comm_port.h"
#include "automation/output_link.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "platform/thread.h"
#include "automation/threads.h"

namespace {

std::string Port_Text() { return std::to_string(static_cast<uint32_t>(Settings.Mon_Port)); }

constexpr int Thread_End_Wait_Ms = 5000;

// Ticks between two opens of a serial port that failed.
constexpr uint32_t Serial_Retry_Ticks = 5;
const std::string Serial_Retry_Words = "Opening it again every 5 s; events wait until it opens.";

// "<system text> (<errno>)".
std::string Failure_Text(int error) { return platform::Error_Text(error) + " (" + std::to_string(error) + ")"; }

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

// Both output sockets' error events. On Monitoring_Thread (a failed send of its own) the line
// is handed to the main thread, which alone writes the log.
void Output_Socket_Error_Report(int &Error_Code) {
    std::string line = "Communication port error. " + Socket_Error_Text(Error_Code);
    Error_Code = 0;
    platform::TThread::Synchronize([line] {
        Write_System_Log(line, clRed);
    });
}

// Both read handlers: all waiting bytes in one receive; the first one may be the answer.
void Take_Answer(platform::TCustomWinSocket *Socket) {
    int waiting = Socket->ReceiveLength();
    std::string chunk(static_cast<size_t>(waiting > 0 ? waiting : 1), '\0');
    int n = Socket->ReceiveBuf(chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) return;
    auto answer = Answer_Of_Chunk(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<size_t>(n));
    if (!answer) return;
    Out_Answer.store(*answer, std::memory_order_release);
    if (Out_Answer_Event) Out_Answer_Event->SetEvent();
}

} // namespace

TOutput_Port *Output_Port = nullptr;

TOutput_Port::TOutput_Port(QObject *parent) : QObject(parent), Timer_Out(this) {
    ServerSocket_Out = new platform::TServerSocket(this);
    ClientSocket_Out = new platform::TClientSocket(this);
    ServerSocket_Out->OnClientRead = [this](platform::TCustomWinSocket *s) { ServerSocket_OutClientRead(s); };
    ServerSocket_Out->OnClientError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int &code) {
        ServerSocket_OutClientError(s, e, code);
    };
    ClientSocket_Out->OnRead = [this](platform::TCustomWinSocket *s) { ClientSocket_OutRead(s); };
    ClientSocket_Out->OnError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int &code) {
        ClientSocket_OutError(s, e, code);
    };
    ClientSocket_Out->OnConnect = [this](platform::TCustomWinSocket *s) { ClientSocket_OutConnect(s); };
}

void TOutput_Port::Start_Timer() {
    Timer_Out.OnTimer = [this] { Timer_OutTimer(); };
    Timer_Out.Set_Interval(2000);
    Timer_Out.Set_Enabled(true);
}

void TOutput_Port::Start_Threads() {
    auto *rec = new AT_Rec_Thread;
    AT_Rec_Thread_Instance.store(rec, std::memory_order_release);
    rec->Start();
    auto *mon = new Monitoring_Thread;
    Monitoring_Thread_Instance.store(mon, std::memory_order_release);
    mon->Start();
}

bool TOutput_Port::End_Threads() {
    bool ended = true;
    if (Monitoring_Thread *t = Monitoring_Thread_Instance.load(std::memory_order_acquire)) {
        t->Terminate();
        Event_Store.Wake_Output(); // it may be sleeping for want of work
        ended = Wait_For_Thread_End(Monitoring_Thread_Instance) && ended;
    }
    if (AT_Rec_Thread *t = AT_Rec_Thread_Instance.load(std::memory_order_acquire)) {
        t->Terminate();
        Serial_Port->Wake_Reader(); // it may be waiting for the port to open
        ended = Wait_For_Thread_End(AT_Rec_Thread_Instance) && ended;
    }
    return ended;
}

void TOutput_Port::Early_Tick() {
    if (Timer_Out.Interval() != 1000) return;
    Timer_Out.Set_Enabled(false);
    Timer_Out.Set_Interval(500);
    Timer_Out.Set_Enabled(true);
}

void TOutput_Port::Play_Notify_Sound() {
    if (!QFile::exists("notify.wav")) return;
    if (!notify_effect_) {
        notify_effect_ = new QSoundEffect(this);
        notify_effect_->setSource(QUrl::fromLocalFile(QFile("notify.wav").fileName()));
    }
    notify_effect_->play();
}

void TOutput_Port::Timer_OutTimer() {
    Timer_Out.Set_Enabled(false);
    Timer_Out.Set_Interval(1000);
    const std::string port = Port_Text();

    if (Settings.Mon_Port_Mode == Mon_Port_TCP && Settings.Mon_TCP_Role == TCP_Server) {
        Out_Tick_TCP_Server(port);
    } else if (Settings.Mon_Port_Mode == Mon_Port_TCP) {
        Out_Tick_TCP_Client(port);
    } else if (Settings.Mon_Port_Mode == Mon_Port_Serial) {
        Out_Tick_Serial();
    } else {
        Out_Tick_Closed(port);
    }

    uint32_t left = Out_Retry_Countdown.load();
    if (left != 0) Out_Retry_Countdown.store(left - 1);
    Timer_Out.Set_Enabled(true);
}

void TOutput_Port::Out_Tick_TCP_Server(const std::string &port) {
    if (Out_Retry_Countdown.load() != 0) return;
    ClientSocket_Out->Set_Active(false);
    if (!ServerSocket_Out->Active()) {
        Write_System_Log("Opening automation software port " + port, clBlack);
        Out_Link_State.store(0);
        try {
            // Port 0 would listen on a random port that the automation software cannot find.
            const uint32_t mon_port = Settings.Mon_Port;
            ServerSocket_Out->Set_Port(mon_port == 0 || mon_port > 65535 ? -1 : static_cast<int>(mon_port));
            ServerSocket_Out->Open();
            Write_System_Log("Automation software port " + port + " is open. Waiting for connection...", clBlack,
                             TLog_Line::State);
        } catch (const std::exception &e) {
            Out_Retry_Countdown.store(10);
            Write_System_Log(e.what(), clRed);
            Report->Beep();
        }
        return;
    }
    int n = ServerSocket_Out->Socket().ActiveConnections();
    if (n == 0) {
        Out_Link_State.store(0);
        Report->Status_Text(1, "Automation software port is open. Listenning...");
    } else {
        Report->Status_Text(1, "Automation software: connected (" + std::to_string(n) + ").");
        Set_Link_Open();
    }
    // One a tick, oldest first: in the end only the peer that gets the lines stays.
    if (n >= 2) {
        if (platform::TCustomWinSocket *oldest = ServerSocket_Out->Socket().Connections(0)) oldest->Close();
    }
}

void TOutput_Port::Out_Tick_TCP_Client(const std::string &port) {
    // A connection that has completed is taken up at once: the wait set at the attempt is for
    // attempts that fail, not for one that succeeded.
    if (ClientSocket_Out->Active()) {
        ServerSocket_Out->Set_Active(false);
        Report->Status_Text(1, "Automation software server: connected.");
        if (Out_Link_State.load() == 0) {
            Write_System_Log("Port " + port + " connected.", clBlack, TLog_Line::State);
            Set_Link_Open();
        }
        return;
    }
    Out_Link_State.store(0);
    Report->Status_Text(1, "Automation software server: not connected.");
    if (Out_Retry_Countdown.load() != 0) return;
    ServerSocket_Out->Set_Active(false);
    const std::string ip = Field_Text(Settings.Out_IP);
    Write_System_Log("Connecting to automation software server. IP: " + ip + "  Port: " + port, clBlack);
    bool failed = false;
    try {
        ClientSocket_Out->Set_Address(ip);
        ClientSocket_Out->Set_Port(static_cast<int>(static_cast<uint32_t>(Settings.Mon_Port)));
        ClientSocket_Out->Open();
    } catch (const std::exception &e) {
        Write_System_Log(e.what(), clRed);
        failed = true;
    }
    Out_Retry_Countdown.store(30);
    if (failed) Report->Beep();
}

void TOutput_Port::Out_Tick_Serial() {
    const std::string com = Field_Text(Settings.COM_Nr);
    const std::string name = "Automation software port " + com;
    if (Serial_Port->Is_Open) {
        const int failure = Serial_Port->Io_Failure();
        if (failure == 0) {
            Report->Status_Text(1, platform::Latin1_To_Utf8(name + " is open."));
            Set_Link_Open();
            return;
        }
        // A worker met an I/O error (an adapter unplugged, the far end gone). Only here may the
        // port be closed: Close waits until no worker is inside one of its calls.
        Out_Link_State.store(0);
        try {
            Serial_Port->Close();
        } catch (const ECommError &) {
            // The descriptor is released either way (see TCommPort::Close).
        }
        Serial_Port_Failed(name + " failed: " + Failure_Text(failure) + ". The port is closed. " + Serial_Retry_Words,
                           "Error on " + com + ": " + platform::Error_Text(failure) + ". The port is opened again every 5 s.");
        return;
    }
    Out_Link_State.store(0);
    if (serial_retry_ticks_ != 0) {
        --serial_retry_ticks_;
        return;
    }
    Serial_Port->Set_Baud_Rate(Settings.COM_Baud);
    Serial_Port->Set_Byte_Size(8);
    Serial_Port->Set_Parity(NOPARITY);
    Serial_Port->Set_Stop_Bits(ONESTOPBIT);
    Serial_Port->Set_Port_Name("\\\\.\\" + com);
    try {
        // Who else has the device is looked up on another thread: the port opens at a later tick.
        if (!Serial_Port->Try_Open()) return;
        // Also the line that ends a failure episode.
        Write_System_Log(name + " is open.", clBlack, TLog_Line::State);
        serial_failing_ = false;
        Report->Status_Text(1, platform::Latin1_To_Utf8(name + " is open."));
        Set_Link_Open();
    } catch (const ECommError &e) {
        // The operator's choice stands: the output stays configured, so waiting events are kept
        // and the port is tried again.
        Serial_Port_Failed(name + " cannot be opened: " + Failure_Text(static_cast<int>(e.Last_Error)) + ". " +
                               Serial_Retry_Words,
                           e.Error_Kind == Comm_Err_Open ? "Error opening " + com + ". Port already in use?"
                                                         : std::string("COM port error"));
    }
}

void TOutput_Port::Serial_Port_Failed(const std::string &line, const std::string &box) {
    // The tick that failed counts as the first of the wait.
    serial_retry_ticks_ = Serial_Retry_Ticks - 1;
    Report->Status_Text(1, platform::Latin1_To_Utf8("Automation software port " + Field_Text(Settings.COM_Nr) +
                                                    " is not open."));
    if (serial_failing_) return;
    serial_failing_ = true;
    Write_System_Log(line, clRed, TLog_Line::State);
    Report->Beep();
    Show_Message_Later(box);
}

void TOutput_Port::Show_Message_Later(const std::string &text) {
    if (message_waiting_) return;
    message_waiting_ = true;
    const QString shown = QString::fromStdString(platform::Latin1_To_Utf8(text));
    QMetaObject::invokeMethod(
        this,
        [this, shown] {
            platform::Show_Message(shown);
            message_waiting_ = false;
        },
        Qt::QueuedConnection);
}

void TOutput_Port::Out_Tick_Closed(const std::string &port) {
    Out_Link_State.store(0);
    // A failure episode ends with the output: opened again, the port is tried at once.
    serial_failing_ = false;
    serial_retry_ticks_ = 0;
    Serial_Port->Cancel_Open(); // an open still waiting for its look holds the device
    if (Serial_Port->Is_Open) {
        try {
            Serial_Port->Close();
        } catch (const ECommError &) {
            // The descriptor is released either way (see TCommPort::Close).
        }
        Write_System_Log("Automation software port " + Field_Text(Settings.COM_Nr) + " closed.", clBlack,
                         TLog_Line::State);
    }
    if (ServerSocket_Out->Active() || ClientSocket_Out->Active())
        Write_System_Log("Automation software port " + port + " closed.", clBlack, TLog_Line::State);
    ServerSocket_Out->Set_Active(false);
    ClientSocket_Out->Set_Active(false);
    Report->Status_Text(1, "Automation software port closed.");
}

void Take_Output_Answers() {
    if (!Output_Port) return;
    // Newest first: a connection closed by its read error leaves the list, and the loop with it.
    platform::TServerWinSocket &server = Output_Port->ServerSocket_Out->Socket();
    for (int i = server.ActiveConnections() - 1; i >= 0; --i) {
        if (i >= server.ActiveConnections()) continue;
        if (platform::TCustomWinSocket *s = server.Connections(i)) s->Read_Waiting();
    }
    if (Output_Port->ClientSocket_Out->Active()) {
        if (platform::TCustomWinSocket *s = Output_Port->ClientSocket_Out->Socket()) s->Read_Waiting();
    }
}

void TOutput_Port::ClientSocket_OutRead(platform::TCustomWinSocket *Socket) { Take_Answer(Socket); }
void TOutput_Port::ServerSocket_OutClientRead(platform::TCustomWinSocket *Socket) { Take_Answer(Socket); }

void TOutput_Port::ClientSocket_OutError(platform::TCustomWinSocket *, platform::TError_Event, int &Error_Code) {
    Output_Socket_Error_Report(Error_Code);
    Out_Retry_Countdown.store(10);
}

void TOutput_Port::ServerSocket_OutClientError(platform::TCustomWinSocket *, platform::TError_Event, int &Error_Code) {
    Output_Socket_Error_Report(Error_Code);
}

void TOutput_Port::ClientSocket_OutConnect(platform::TCustomWinSocket *) { Play_Notify_Sound(); }

uint32_t TOutput_Port::Get_Last_Error_Text(int error, char (&Buffer)[256]) {
    Format_Last_Error_Text(error, Buffer, sizeof Buffer);
    return static_cast<uint32_t>(error);
}
