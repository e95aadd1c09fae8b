// The automation-software port: the output link's sockets, the supervision tick that opens,
// watches and closes the port of the chosen link mode, the sockets' events, and the two worker
// threads with what they share (link state, answer, run gate, serial port). It tells the operator
// only through its listener.
#pragma once
#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/port_listener.h"
#include "platform/result.h"
#include "platform/sockets.h"
#include "platform/sync.h"
#include "platform/timer.h"

class QSoundEffect;
class TCommPort;
class Monitoring_Thread;
class AT_Rec_Thread;

class TOutput_Port : public QObject {
    Q_OBJECT
public:
    // The listener outlives the port. The serial port, the answer event and the run gate exist
    // from here on; nothing runs before Start_Timer and Start_Threads.
    explicit TOutput_Port(TPort_Listener &listener, QObject *parent = nullptr);
    ~TOutput_Port() override;

    // The port's parts, open for tests to look at; windows and the program use the methods.
    platform::TTimer Timer_Out;
    platform::TServerSocket *ServerSocket_Out;
    platform::TClientSocket *ClientSocket_Out;

    // Starts the supervision tick; its first tick comes once the message loop runs.
    void Start_Timer();
    // The two worker threads.
    void Start_Threads();
    // The close, first step: the output thread leaves its cycle and any wait for an answer ends.
    void Begin_Close();
    // The tick stops and the client link closes; the server goes with the port.
    void Stop();
    // Ends both worker threads, processing window messages meanwhile; ETIMEDOUT when one of them
    // did not end in time (it keeps the port: the port must then outlive the program's close). Once
    // both ended, the serial port is closed and what the threads shared is freed.
    platform::TStatus End_Threads();
    // Whether a worker thread is still running (or did not end when asked); each of them.
    bool Threads_Running() const;
    bool Forwarding_Thread_Running() const { return Monitoring_Thread_Instance.load() != nullptr; }
    bool Reader_Thread_Running() const { return AT_Rec_Thread_Instance.load() != nullptr; }
    // The next tick 500 ms from now, once, and the TCP side acts at it: an "Open" click acts at once.
    void Open_Clicked();

    // The run gate around wiping the stores, main thread only: Pause_Monitoring shuts the gate and
    // returns once Monitoring_Thread stands at it at the top of a cycle (and at least 50 ms have
    // passed), running meanwhile the thread's synchronized calls and the output link's answers
    // only: a frame, a timer, a signal or the operator acting during the wait would meet the
    // stores half wiped, or be acknowledged and then wiped. It also returns when the thread is not
    // running. Resume_Monitoring opens the gate again.
    void Pause_Monitoring();
    void Resume_Monitoring();
    // Main thread: the read events of the output link's connections that have bytes waiting, so
    // that a send under way gets its answer while the rest of the event loop waits.
    void Take_Output_Answers();

    // What the port shows: the link state (Link_Open, Link_Confirmed), the output ticks before
    // the TCP side acts again, whether the serial port is open, whether the run gate is open.
    uint32_t Link_State() const { return Out_Link_State.load(); }
    uint32_t Retry_Countdown() const { return Out_Retry_Countdown.load(); }
    bool Serial_Open() const;
    const TCommPort *Serial() const { return Serial_Port.get(); }
    bool Run_Gate_Open() const { return Monitoring_Run_Event && Monitoring_Run_Event->IsSet(); }
    // Whether an answer has come that no send has taken yet.
    bool Answer_Pending() const { return Out_Answer_Event && Out_Answer_Event->IsSet(); }
    // Whether the objects the worker threads share still exist (they go once both ended).
    bool Holds_Thread_Objects() const { return Monitoring_Run_Event != nullptr; }
    // Plays "notify.wav" from the current folder without waiting, when the file is there.
    void Play_Notify_Sound();

private:
    friend class Monitoring_Thread;
    friend class AT_Rec_Thread;

    void Timer_OutTimer();
    // The tick's work in each link mode.
    void Out_Tick_Closed(const std::string &port);
    void Out_Tick_TCP_Server(const std::string &port);
    void Out_Tick_TCP_Client(const std::string &port);
    void Out_Tick_Serial();

    void ClientSocket_OutRead(platform::TCustomWinSocket *Socket);
    void ServerSocket_OutClientRead(platform::TCustomWinSocket *Socket);
    // Both handle the error (the socket layer closes the connection and raises nothing).
    platform::TStatus ClientSocket_OutError(platform::TCustomWinSocket *Socket, platform::TError_Event Error_Event,
                                            int Error_Code);
    platform::TStatus ServerSocket_OutClientError(platform::TCustomWinSocket *Socket, platform::TError_Event Error_Event,
                                                  int Error_Code);
    void ClientSocket_OutConnect(platform::TCustomWinSocket *Socket);
    // Both read handlers: all waiting bytes in one receive; the first one may be the answer.
    void Take_Answer(platform::TCustomWinSocket *Socket);
    // Both sockets' error events; on Monitoring_Thread (a failed send of its own) the line is
    // handed to the main thread.
    void Socket_Error_Report(int Error_Code);
    // The serial port could not be opened or failed: said once, tried again every few ticks.
    void Serial_Port_Failed(const std::string &line, const std::string &box);
    // The message window after the tick, so that the ticks (and the retries) go on while it
    // waits for the operator; one at a time.
    void Show_Message_Later(const std::string &text);
    // Sets Link_Open and wakes the output thread, which sleeps while no link is open.
    void Set_Link_Open();
    // Monitoring_Thread: one line to the TCP peer of the link mode; false when there is none.
    bool Send_TCP(const std::string &text);

    TPort_Listener &listener_;

    // Bits Link_Open, Link_Confirmed. Link_Open belongs to the output tick, Link_Confirmed to
    // Monitoring_Thread; every change is one atomic operation on the whole word.
    std::atomic<uint32_t> Out_Link_State{0};
    // Output ticks before the TCP side acts again; stored whole from the main thread or from the
    // client socket's error event (which may run on Monitoring_Thread).
    std::atomic<uint32_t> Out_Retry_Countdown{0};
    // The answer byte the link took last, and its event.
    std::atomic<uint8_t> Out_Answer{0};
    std::unique_ptr<platform::TEvent> Out_Answer_Event;
    // The gate Monitoring_Thread runs its cycles through.
    std::unique_ptr<platform::TEvent> Monitoring_Run_Event;
    std::unique_ptr<TCommPort> Serial_Port;
    std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance{nullptr};
    std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance{nullptr};
    bool threads_stuck_ = false;

    // The notification sound, made at its first play.
    QSoundEffect *notify_effect_ = nullptr;
    // The serial output's failure episode: said, and the ticks left before the next open.
    bool serial_failing_ = false;
    uint32_t serial_retry_ticks_ = 0;
    bool message_waiting_ = false;
};

// Made by the program's start-up and freed at its close (program/program.h), unless a worker
// thread did not end.
extern TOutput_Port *Output_Port;

