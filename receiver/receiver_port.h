// The receiver port: the listening socket, the connection supervision on a one-second tick, the
// read handler that checks, stores and answers each frame, and the error handlers. It keeps its
// connection table and tells the operator only through its listener.
#pragma once
#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/port_listener.h"
#include "platform/result.h"
#include "platform/sockets.h"
#include "platform/timer.h"

struct TDC9_Event;
struct TConn_Table;

class TReceiver_Port : public QObject {
    Q_OBJECT
public:
    // The listener outlives the port. Every slot of the connection table is free; nothing runs
    // before Start.
    explicit TReceiver_Port(TPort_Listener &listener, QObject *parent = nullptr);
    ~TReceiver_Port() override;

    // The port's parts, open for tests to look at; windows and the program use the methods.
    platform::TTimer Timer_DC9;
    platform::TServerSocket *ServerSocket_DC9;

    // Starts the supervision tick; its first tick comes once the message loop runs.
    void Start();
    // The tick stops and the port closes with its connections.
    void Stop();
    // The port as the receiver page shows it; the closing line names it so.
    void Set_Shown_Port(const std::string &latin1);
    // The next tick one second from now: a click on "Enable" acts within a second.
    void Enable_Clicked();
    // The connection table, for a look.
    const TConn_Table &Connections() const { return *Conn_Table; }
    // What the store loads said at start-up (Load_All_Stores): logged after the start banner, a
    // failure in red, a note in black.
    void Set_Start_Notes(std::vector<platform::TStatus> notes) { Start_Notes_ = std::move(notes); }
    const std::vector<platform::TStatus> &Start_Notes() const { return Start_Notes_; }

    // The listening socket's error event: logged (a connection aborted before its accept is not
    // worth a line) and handled here; the socket layer closes the connection and raises nothing.
    platform::TStatus ServerSocket_DC9ClientError(platform::TCustomWinSocket *Socket, platform::TError_Event ErrorEvent,
                                                  int ErrorCode);

private:
    void Timer_DC9Timer();
    void ServerSocket_DC9ClientConnect(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientRead(platform::TCustomWinSocket *Socket);
    void ServerSocket_DC9ClientDisconnect(platform::TCustomWinSocket *Socket);
    void Set_Conn_Countdown(platform::TCustomWinSocket *Socket, uint32_t Seconds, bool Accepted_Frame = false);
    // The same for the connection's address as the caller took it.
    void Set_Conn_Countdown(platform::TCustomWinSocket *Socket, const std::string &Address, uint32_t Seconds,
                            bool Accepted_Frame);
    // Closes the live connection that the slot stands for; false when there is none.
    bool Close_Slot_Holder(uint32_t slot);
    // A connection with accepted frames closed for a new one (full table): said once per episode.
    void Say_Silent_Closed(uint32_t slot);
    // Writes an accepted event to korvel.dat and the store; false when it could not be stored.
    bool Store_Accepted_Event(const TDC9_Event &rec);
    // Says the store full (red, with an alert) at the first frame it refuses for want of a free
    // slot, and taking messages again (black) once none has been refused for a while and it has
    // room (Store_Room_Quiet_Ms, Store_Has_Room).
    void Say_Store_Room();
    // After the start notes: how many events wait (black) and a store found full (red, as above),
    // so that the log's last word on the store is not the one said before the stop.
    void Say_Start_Store_State();
    // Says, once per change, whether korvel.dat takes records (error 0) or why not.
    void Say_Store_Writes(int error);
    // A store state said once when it starts (red, with an alert) and once when it ends (black),
    // not for every frame; the texts are made only then.
    template <typename Red_Text, typename Black_Text>
    void Say_Store_State(bool &said, bool now, Red_Text red_text, Black_Text black_text);

    TPort_Listener &listener_;
    std::unique_ptr<TConn_Table> Conn_Table;
    std::string Shown_Port;
    // Whether this start has logged its banner (the port may be opened again and again).
    uint32_t Startup_Logged = 0;
    std::vector<platform::TStatus> Start_Notes_;
    uint32_t Ring_Full_Refused_At = 0; // platform::Clock_Ms() of the last frame refused so
    bool Event_Store_Failing = false;
    bool Event_Ring_Full = false;
    bool Table_Full_Said = false;
    uint32_t Silent_Closed_At = 0; // platform::Clock_Ms() of the last connection closed so

private:
    std::vector<char> Read_Buffer;
};

// Made and freed by the program's start-up and close (program/program.h).
extern TReceiver_Port *Receiver;
