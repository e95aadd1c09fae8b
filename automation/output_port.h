// The automation-software port: the output link's sockets, the supervision tick that opens,
// watches and closes the port of the chosen link mode, the sockets' events, and the output
// threads' start and end. It reports only through Report.
#pragma once
#include <QObject>
#include <string>

#include "platform/sockets.h"
#include "platform/timer.h"

class QSoundEffect;

class TOutput_Port : public QObject {
    Q_OBJECT
public:
    explicit TOutput_Port(QObject *parent = nullptr);

    platform::TTimer Timer_Out;
    platform::TServerSocket *ServerSocket_Out;
    platform::TClientSocket *ClientSocket_Out;

    // Starts the supervision tick; its first tick comes once the message loop runs.
    void Start_Timer();
    // The two worker threads, once every shared object exists.
    void Start_Threads();
    // Ends both worker threads, processing window messages meanwhile; false when one of them did
    // not end in time (it keeps what it uses).
    bool End_Threads();
    // The next tick 500 ms from now, once: an "Open" click acts at once.
    void Early_Tick();

    void Timer_OutTimer();
    // The tick's work in each link mode.
    void Out_Tick_Closed(const std::string &port);
    void Out_Tick_TCP_Server(const std::string &port);
    void Out_Tick_TCP_Client(const std::string &port);
    void Out_Tick_Serial();

    void ClientSocket_OutRead(platform::TCustomWinSocket *Socket);
    void ServerSocket_OutClientRead(platform::TCustomWinSocket *Socket);
    void ClientSocket_OutError(platform::TCustomWinSocket *Socket, platform::TError_Event Error_Event, int &Error_Code);
    void ServerSocket_OutClientError(platform::TCustomWinSocket *Socket, platform::TError_Event Error_Event,
                                     int &Error_Code);
    void ClientSocket_OutConnect(platform::TCustomWinSocket *Socket);
    // Plays "notify.wav" from the current folder without waiting, when the file is there.
    void Play_Notify_Sound();

private:
    // The serial port could not be opened or failed: said once, tried again every few ticks.
    void Serial_Port_Failed(const std::string &line, const std::string &box);
    // The message window after the tick, so that the ticks (and the retries) go on while it
    // waits for the operator; one at a time.
    void Show_Message_Later(const std::string &text);

    // The notification sound, made at its first play.
    QSoundEffect *notify_effect_ = nullptr;
    // The serial output's failure episode: said, and the ticks left before the next open.
    bool serial_failing_ = false;
    uint32_t serial_retry_ticks_ = 0;
    bool message_waiting_ = false;
};

// Made and freed by the program's start-up and close (app/program.h); the output thread reads
// it through Window().
extern TOutput_Port *Output_Port;
