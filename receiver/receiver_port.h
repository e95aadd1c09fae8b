// The receiver port: the listening socket, the connection supervision on a one-second tick, the
// read handler that checks, stores and answers each frame, and the error handlers. It reports
// only through Report.
#pragma once
#include <QObject>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/timer.h"

struct TDC9_Event;

class TReceiver_Port : public QObject {
    Q_OBJECT
public:
    explicit TReceiver_Port(QObject *parent = nullptr);

    platform::TTimer Timer_DC9;
    platform::TServerSocket *ServerSocket_DC9;
    // The port as the receiver page shows it; the closing line names it so.
    std::string Shown_Port;

    // Starts the supervision tick; its first tick comes once the message loop runs.
    void Start();

    void Timer_DC9Timer();
    void ServerSocket_DC9ClientConnect(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientRead(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientDisconnect(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientError(platform::TCustomWinSocket *Socket, platform::TError_Event ErrorEvent,
                                     int &ErrorCode);
    void Set_Conn_Countdown(platform::TCustomWinSocket *Socket, uint32_t Seconds, bool Accepted_Frame = false);
    // The same for the connection's address as the caller took it.
    void Set_Conn_Countdown(platform::TCustomWinSocket *Socket, const std::string &Address, uint32_t Seconds,
                            bool Accepted_Frame);
    // Closes the live connection that the slot stands for; false when there is none.
    bool Close_Slot_Holder(uint32_t slot);
    // Writes an accepted event to korvel.dat and the store; false when it could not be stored.
    bool Store_Accepted_Event(const TDC9_Event &rec);
    // Says the store full (red, with a beep) at the first frame it refuses for want of a free
    // slot, and taking messages again (black) once none has been refused for a while and it has
    // room (Store_Room_Quiet_Ms, Store_Has_Room).
    void Say_Store_Room();
    uint32_t Ring_Full_Refused_At = 0; // platform::Clock_Ms() of the last frame refused so
    bool Event_Store_Failing = false;
    bool Event_Ring_Full = false;

private:
    std::vector<char> Read_Buffer;
};

// Made and freed by the program's start-up and close (program/program.h).
extern TReceiver_Port *Receiver;

// Whether this start has logged its banner (the port may be opened again and again); cleared at
// each start.
extern uint32_t Startup_Logged;
