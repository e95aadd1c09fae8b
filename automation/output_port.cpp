#include "automation/output_port.h"

#include <QApplication>
#include <QFile>
#include <QSoundEffect>
#include <QUrl>
#include <cstring>
#include <exception>

#include "app/system_log.h"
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

// The port whose threads run, for the free run-gate calls of the windows that wipe the stores.
std::atomic<TOutput_Port *> Running_Port{nullptr};

} // namespace

TOutput_Port *Output_Port = nullptr;

TOutput_Port::TOutput_Port(TPort_Listener &listener, QObject *parent)
    : QObject(parent), Timer_Out(this), listener_(listener),
      Out_Answer_Event(std::make_unique<platform::TEvent>(true, false)),
      Monitoring_Run_Event(std::make_unique<platform::TEvent>(true, true)), Serial_Port(std::make_unique<TCommPort>()) {
    ServerSocket_Out = new platform::TServerSocket(this);
    ClientSocket_Out = new platform::TClientSocket(this);
    ServerSocket_Out->OnClientRead = [this](platform::TCustomWinSocket *s) { ServerSocket_OutClientRead(s); };
    ServerSocket_Out->OnClientError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int code) {
        return ServerSocket_OutClientError(s, e, code);
    };
    ClientSocket_Out->OnRead = [this](platform::TCustomWinSocket *s) { ClientSocket_OutRead(s); };
    ClientSocket_Out->OnError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int code) {
        return ClientSocket_OutError(s, e, code);
    };
    ClientSocket_Out->OnConnect = [this](platform::TCustomWinSocket *s) { ClientSocket_OutConnect(s); };
}

TOutput_Port::~TOutput_Port() {
    TOutput_Port *self = this;
    Running_Port.compare_exchange_strong(self, nullptr);
}

void TOutput_Port::Start_Timer() {
    Timer_Out.OnTimer = [this] { Timer_OutTimer(); };
    Timer_Out.Set_Interval(2000);
    Timer_Out.Set_Enabled(true);
}

void TOutput_Port::Start_Threads() {
    Running_Port.store(this);
    auto *rec = new AT_Rec_Thread(*this);
    AT_Rec_Thread_Instance.store(rec, std::memory_order_release);
    rec->Start();
    auto *mon = new Monitoring_Thread(*this);
    Monitoring_Thread_Instance.store(mon, std::memory_order_release);
    mon->Start();
}

void TOutput_Port::Begin_Close() {
    if (Monitoring_Run_Event) Monitoring_Run_Event->ResetEvent();
    if (Out_Answer_Event) Out_Answer_Event->SetEvent();
}

void TOutput_Port::Stop() {
    Timer_Out.Set_Enabled(false);
    ClientSocket_Out->Set_Active(false);
}

platform::TStatus TOutput_Port::End_Threads() {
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
    if (!ended) {
        // A thread still running keeps what it uses, the port with it.
        threads_stuck_ = true;
        return platform::Status_Failed(ETIMEDOUT);
    }
    TOutput_Port *self = this;
    Running_Port.compare_exchange_strong(self, nullptr);
    Monitoring_Run_Event.reset();
    Out_Answer_Event.reset();
    if (Serial_Port->Is_Open) {
        try {
            Serial_Port->Close();
        } catch (const ECommError &) {
            // The descriptor is released either way; nothing is left to report at exit.
        }
    }
    return platform::Status_Ok();
}

bool TOutput_Port::Threads_Running() const {
    return threads_stuck_ || Monitoring_Thread_Instance.load(std::memory_order_acquire) != nullptr ||
           AT_Rec_Thread_Instance.load(std::memory_order_acquire) != nullptr;
}

bool TOutput_Port::Serial_Open() const { return Serial_Port->Is_Open; }

void TOutput_Port::Open_Clicked() {
    Out_Retry_Countdown.store(0);
    if (Timer_Out.Interval() != 1000) return;
    Timer_Out.Set_Enabled(false);
    Timer_Out.Set_Interval(500);
    Timer_Out.Set_Enabled(true);
}

void TOutput_Port::Set_Link_Open() {
    if ((Out_Link_State.fetch_or(Link_Open) & Link_Open) == 0) Event_Store.Wake_Output();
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
        listener_.Log_Line("Opening automation software port " + port, clBlack);
        Out_Link_State.store(0);
        try {
            // Port 0 would listen on a random port that the automation software cannot find.
            const uint32_t mon_port = Settings.Mon_Port;
            ServerSocket_Out->Set_Port(mon_port == 0 || mon_port > 65535 ? -1 : static_cast<int>(mon_port));
            ServerSocket_Out->Open();
            listener_.Log_Line("Automation software port " + port + " is open. Waiting for connection...", clBlack,
                               TLog_Line::State);
        } catch (const std::exception &e) {
            Out_Retry_Countdown.store(10);
            listener_.Log_Line(e.what(), clRed);
            listener_.Alert();
        }
        return;
    }
    int n = ServerSocket_Out->Socket().ActiveConnections();
    if (n == 0) {
        Out_Link_State.store(0);
        listener_.Port_State("Automation software port is open. Listenning...");
    } else {
        listener_.Port_State("Automation software: connected (" + std::to_string(n) + ").");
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
        listener_.Port_State("Automation software server: connected.");
        if (Out_Link_State.load() == 0) {
            listener_.Log_Line("Port " + port + " connected.", clBlack, TLog_Line::State);
            Set_Link_Open();
        }
        return;
    }
    Out_Link_State.store(0);
    listener_.Port_State("Automation software server: not connected.");
    if (Out_Retry_Countdown.load() != 0) return;
    ServerSocket_Out->Set_Active(false);
    const std::string ip = Field_Text(Settings.Out_IP);
    listener_.Log_Line("Connecting to automation software server. IP: " + ip + "  Port: " + port, clBlack);
    bool failed = false;
    try {
        ClientSocket_Out->Set_Address(ip);
        ClientSocket_Out->Set_Port(static_cast<int>(static_cast<uint32_t>(Settings.Mon_Port)));
        ClientSocket_Out->Open();
    } catch (const std::exception &e) {
        listener_.Log_Line(e.what(), clRed);
        failed = true;
    }
    Out_Retry_Countdown.store(30);
    if (failed) listener_.Alert();
}

void TOutput_Port::Out_Tick_Serial() {
    const std::string com = Field_Text(Settings.COM_Nr);
    const std::string name = "Automation software port " + com;
    if (Serial_Port->Is_Open) {
        const int failure = Serial_Port->Io_Failure();
        if (failure == 0) {
            listener_.Port_State(platform::Latin1_To_Utf8(name + " is open."));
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
        listener_.Log_Line(name + " is open.", clBlack, TLog_Line::State);
        serial_failing_ = false;
        listener_.Port_State(platform::Latin1_To_Utf8(name + " is open."));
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
    listener_.Port_State(platform::Latin1_To_Utf8("Automation software port " + Field_Text(Settings.COM_Nr) +
                                                    " is not open."));
    if (serial_failing_) return;
    serial_failing_ = true;
    listener_.Log_Line(line, clRed, TLog_Line::State);
    listener_.Alert();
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
        listener_.Log_Line("Automation software port " + Field_Text(Settings.COM_Nr) + " closed.", clBlack,
                           TLog_Line::State);
    }
    if (ServerSocket_Out->Active() || ClientSocket_Out->Active())
        listener_.Log_Line("Automation software port " + port + " closed.", clBlack, TLog_Line::State);
    ServerSocket_Out->Set_Active(false);
    ClientSocket_Out->Set_Active(false);
    listener_.Port_State("Automation software port closed.");
}

void TOutput_Port::Take_Output_Answers() {
    // Newest first: a connection closed by its read error leaves the list, and the loop with it.
    platform::TServerWinSocket &server = ServerSocket_Out->Socket();
    for (int i = server.ActiveConnections() - 1; i >= 0; --i) {
        if (i >= server.ActiveConnections()) continue;
        if (platform::TCustomWinSocket *s = server.Connections(i)) s->Read_Waiting();
    }
    if (ClientSocket_Out->Active()) {
        if (platform::TCustomWinSocket *s = ClientSocket_Out->Socket()) s->Read_Waiting();
    }
}

void TOutput_Port::Take_Answer(platform::TCustomWinSocket *Socket) {
    int waiting = Socket->ReceiveLength();
    std::string chunk(static_cast<size_t>(waiting > 0 ? waiting : 1), '\0');
    int n = Socket->ReceiveBuf(chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) return;
    auto answer = Answer_Of_Chunk(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<size_t>(n));
    if (!answer) return;
    Out_Answer.store(*answer, std::memory_order_release);
    if (Out_Answer_Event) Out_Answer_Event->SetEvent();
}

void TOutput_Port::Socket_Error_Report(int Error_Code) {
    const std::string line = "Communication port error. " + Socket_Error_Text(Error_Code);
    platform::TThread::Synchronize([this, line] { listener_.Log_Line(line, clRed); });
}

bool TOutput_Port::Send_TCP(const std::string &text) {
    if (Shared_Load(Settings.Mon_TCP_Role) == TCP_Server) return ServerSocket_Out->Socket().Send_Text_To_Newest(text);
    if (!ClientSocket_Out->Active()) return false;
    ClientSocket_Out->Socket()->SendText(text);
    return true;
}

void TOutput_Port::ClientSocket_OutRead(platform::TCustomWinSocket *Socket) { Take_Answer(Socket); }
void TOutput_Port::ServerSocket_OutClientRead(platform::TCustomWinSocket *Socket) { Take_Answer(Socket); }

platform::TStatus TOutput_Port::ClientSocket_OutError(platform::TCustomWinSocket *, platform::TError_Event,
                                                      int Error_Code) {
    Socket_Error_Report(Error_Code);
    Out_Retry_Countdown.store(10);
    return platform::Status_Ok();
}

platform::TStatus TOutput_Port::ServerSocket_OutClientError(platform::TCustomWinSocket *, platform::TError_Event,
                                                            int Error_Code) {
    Socket_Error_Report(Error_Code);
    return platform::Status_Ok();
}

void TOutput_Port::ClientSocket_OutConnect(platform::TCustomWinSocket *) { Play_Notify_Sound(); }

void Pause_Monitoring() {
    if (TOutput_Port *port = Running_Port.load()) port->Pause_Monitoring();
}

void Resume_Monitoring() {
    if (TOutput_Port *port = Running_Port.load()) port->Resume_Monitoring();
}
