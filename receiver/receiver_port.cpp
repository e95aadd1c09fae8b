#include "receiver/receiver_port.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <ctime>
#include <vector>

#include "app/event_store.h"
#include "app/system_log.h"
#include "app/stores.h"
#include "platform/exception.h"
#include "platform/system.h"
#include "receiver/conn_table.h"
#include "receiver/dc09.h"
#include "app/object_table.h"

TReceiver_Port *Receiver = nullptr;

namespace {

constexpr uint32_t Unaccepted_Countdown = 5;
// A full table that closes transmitters' connections for new ones is said once; the episode ends
// once none has been closed so for this long.
constexpr uint32_t Table_Full_Quiet_Ms = 30000;

TDC9_Reply Reply_For(TDC9_Parse_Result result, const TReceiver_Settings &s) {
    int code = result;
    if (result == Parse_Encrypted_OK && s.Time_Synch != 0) code = Reply_NAK;
    if (code == Reply_ACK && s.DC9_AES_Mode != AES_Off) code = Reply_DUH;
    return static_cast<TDC9_Reply>(code);
}

// The record as korvel.dat keeps it: its receive time and status, and the signal level and
// address its extended data give, as the account's object gets them (Update_Object).
void Fill_Stored_Record(TDC9_Event &rec, std::string_view extended_data, int64_t rx_time) {
    rec.Rx_Time = rx_time;
    rec.Status = Evt_Stored;
    std::optional<uint8_t> level;
    if (auto q = Extended_Tag_Value(extended_data, "[Q")) level = Signal_Level_Of(*q);
    rec.Signal_Level = level ? *level : static_cast<uint8_t>(Signal_None);
    auto b = Extended_Tag_Value(extended_data, "[B");
    if (b && !b->empty()) {
        char field[16] = {};
        std::memcpy(field, b->data(), b->size());
        std::memcpy(rec.Ip_Text, field, 16);
    }
}

} // namespace

TReceiver_Port::TReceiver_Port(TPort_Listener &listener, QObject *parent)
    : QObject(parent), Timer_DC9(this), listener_(listener), Conn_Table(std::make_unique<TConn_Table>()) {
    Clear_Conn_Table(*Conn_Table);
    ServerSocket_DC9 = new platform::TServerSocket(this);
    // Every accepted frame writes the stores before its answer.
    ServerSocket_DC9->Take_Kept_File_Reports_First();
    ServerSocket_DC9->OnClientConnect = [this](platform::TCustomWinSocket *s) { ServerSocket_DC9ClientConnect(s); };
    ServerSocket_DC9->OnClientRead = [this](platform::TCustomWinSocket *s) { ServerSocket_DC9ClientRead(s); };
    ServerSocket_DC9->OnClientDisconnect = [this](platform::TCustomWinSocket *s) { ServerSocket_DC9ClientDisconnect(s); };
    ServerSocket_DC9->OnClientError = [this](platform::TCustomWinSocket *s, platform::TError_Event e, int code) {
        return ServerSocket_DC9ClientError(s, e, code);
    };
}

TReceiver_Port::~TReceiver_Port() = default;

void TReceiver_Port::Stop() {
    Timer_DC9.Set_Enabled(false);
    ServerSocket_DC9->Set_Active(false);
}

void TReceiver_Port::Set_Shown_Port(const std::string &latin1) { Shown_Port = latin1; }

void TReceiver_Port::Enable_Clicked() { Timer_DC9.Set_Interval(1000); }

void TReceiver_Port::Start() {
    Timer_DC9.OnTimer = [this] { Timer_DC9Timer(); };
    Timer_DC9.Set_Interval(1000);
    Timer_DC9.Set_Enabled(true);
}

void TReceiver_Port::Timer_DC9Timer() {
    Timer_DC9.Set_Enabled(false);
    Timer_DC9.Set_Interval(1000);

    // Once the log takes lines (the main window's pane, shown or not): a start in the background
    // logs the banner too.
    if (Startup_Logged == 0 && listener_.Log_Ready()) {
        std::string host = platform::Host_Name();
        if (host.size() > 127) host.resize(127);
        listener_.Log_Line("Program started. Hostname of this computer: \"" + host + "\"  IP:" +
                               platform::Host_IPv4(host),
                           clBlack);
        for (const platform::TStatus &note : Start_Notes_) listener_.Log_Line(note.Message, note.Ok() ? clBlack : clRed);
        Say_Start_Store_State();
        Startup_Logged = 1;
    }
    // The room comes back as the automation software takes events, with or without frames.
    if (Event_Ring_Full) Say_Store_Room();
    // A korvel.dat that could not be written is tried again without waiting for a frame: the
    // store is written whole, made again where it is gone, and the log says when it works.
    if (Event_Store_Failing) Say_Store_Writes(Event_Store.Write_Store_File().Error);
    if (Table_Full_Said && platform::Clock_Ms() - Silent_Closed_At >= Table_Full_Quiet_Ms) Table_Full_Said = false;

    if (Settings.DC9_Port_Enable == 0) {
        if (ServerSocket_DC9->Active()) {
            ServerSocket_DC9->Set_Active(false);
            listener_.Log_Line("Port " + Shown_Port + " closed.", clBlack, TLog_Line::State);
        }
        listener_.Port_State("Receiver port closed.");
    } else if (ServerSocket_DC9->Active()) {
        listener_.Port_State("Receiver port is open.  Connections: " +
                                   std::to_string(ServerSocket_DC9->Socket().ActiveConnections()));
    } else {
        const uint32_t port = Settings.DC9_Port;
        listener_.Log_Line("Opening receiver port " + std::to_string(port), clBlack);
        try {
            // A port number outside the TCP range is refused by the socket layer like a port in use;
            // so is 0, which would listen on a random port that no transmitter can find.
            ServerSocket_DC9->Set_Port(port == 0 || port > 65535 ? -1 : static_cast<int>(port));
            ServerSocket_DC9->Open();
            listener_.Log_Line("Port " + std::to_string(port) + " is open.", clBlack, TLog_Line::State);
        } catch (const std::exception &e) {
            Timer_DC9.Set_Interval(10000);
            listener_.Log_Line(e.what(), clRed);
            listener_.Alert();
        }
    }

    Conn_Countdown_Pass(*Conn_Table, [this](uint32_t slot) { return Close_Slot_Holder(slot); });

    Timer_DC9.Set_Enabled(true);
}

bool TReceiver_Port::Close_Slot_Holder(uint32_t slot) {
    platform::TServerWinSocket &server = ServerSocket_DC9->Socket();
    for (int j = 0; j < server.ActiveConnections(); ++j) {
        platform::TCustomWinSocket *c = server.Connections(j);
        if (!c || !Conn_Matches(*Conn_Table, slot, c->RemoteAddress(), static_cast<uint32_t>(c->RemotePort())))
            continue;
        if (c->Connected()) c->Close();
        return true;
    }
    return false;
}

void TReceiver_Port::Set_Conn_Countdown(platform::TCustomWinSocket *Socket, uint32_t Seconds, bool Accepted_Frame) {
    Set_Conn_Countdown(Socket, Socket->RemoteAddress(), Seconds, Accepted_Frame);
}

void TReceiver_Port::Set_Conn_Countdown(platform::TCustomWinSocket *Socket, const std::string &Address, uint32_t Seconds,
                                        bool Accepted_Frame) {
    // Closed during its read (a failed reply): its slot went with it, and it needs none.
    if (!Socket->Connected()) return;
    // A full table closes the oldest connection that has had its chance to send an accepted
    // frame and has not, else the connection silent longest (see Set_Conn_Countdown).
    ::Set_Conn_Countdown(*Conn_Table, Address, static_cast<uint32_t>(Socket->RemotePort()), Seconds, Accepted_Frame,
                         [this](uint32_t slot) {
                             if (Conn_Table->Conn_Accepted[slot]) Say_Silent_Closed(slot);
                             Close_Slot_Holder(slot);
                         });
}

void TReceiver_Port::Say_Silent_Closed(uint32_t slot) {
    Silent_Closed_At = platform::Clock_Ms();
    if (Table_Full_Said) return;
    Table_Full_Said = true;
    const TConn_Table &t = *Conn_Table;
    listener_.Log_Line("Receiver port: all " + std::to_string(Conn_Slot_Count) +
                           " connections in use; each new connection closes the one silent longest (first " +
                           std::string(t.Conn_IP[slot], strnlen(t.Conn_IP[slot], 16)) + ", port " +
                           std::to_string(t.Conn_Port[slot]) + ").",
                       clRed);
}

void TReceiver_Port::ServerSocket_DC9ClientConnect(platform::TCustomWinSocket *Socket) {
    Set_Conn_Countdown(Socket, Unaccepted_Countdown);
}

void TReceiver_Port::ServerSocket_DC9ClientDisconnect(platform::TCustomWinSocket *Socket) {
    Free_Conn_Slots(*Conn_Table, Socket->Peer_Address(), static_cast<uint32_t>(Socket->Peer_Port()));
}

platform::TStatus TReceiver_Port::ServerSocket_DC9ClientError(platform::TCustomWinSocket *, platform::TError_Event,
                                                              int ErrorCode) {
    if (ErrorCode != ECONNABORTED)
        listener_.Log_Line("Receiver port error. " + platform::Error_Code_Text(ErrorCode), clRed);
    return platform::Status_Ok();
}

void TReceiver_Port::ServerSocket_DC9ClientRead(platform::TCustomWinSocket *Socket) {
    // One read is one chunk: nothing is carried over to the next read. The buffer is kept from
    // one read to the next: a frame costs no allocation.
    int waiting = Socket->ReceiveLength();
    if (waiting < 0) waiting = 0;
    if (Read_Buffer.size() < static_cast<size_t>(waiting) + 1) Read_Buffer.resize(static_cast<size_t>(waiting) + 1);
    char *const chunk = Read_Buffer.data();
    int got = waiting > 0 ? Socket->ReceiveBuf(chunk, waiting) : 0;
    if (got < 0) got = 0;
    chunk[static_cast<size_t>(got)] = 0;
    const size_t text_length = strnlen(chunk, static_cast<size_t>(got));

    listener_.Chunk_Received(chunk, text_length);

    TDC9_Event rec;
    std::memset(&rec, 0, sizeof rec);
    uint32_t sequence_nr = 0;
    TDC9_Extended_Data extended;
    const std::string address = Socket->RemoteAddress();
    TDC9_Parse_Result result = DC9_Parse_Message(chunk, text_length, rec, sequence_nr, extended, Settings);

    uint32_t countdown = Unaccepted_Countdown;
    bool accepted = false;
    if (result == Parse_Not_Frame) {
        listener_.Log_Line("Unrecognised data received from IP: " + address +
                               ", port: " + std::to_string(Socket->RemotePort()),
                           clBlack);
    } else {
        if (address.size() <= 15) std::memcpy(rec.Ip_Text, address.c_str(), address.size() + 1);
        const int64_t rx_time = static_cast<int64_t>(time(nullptr));
        const TDC9_Reply code = Reply_For(result, Settings);
        char reply[DC9_Reply_Buffer_Size];
        size_t reply_length = DC9_Build_Reply(code, rec, sequence_nr, reply, Settings, static_cast<time_t>(rx_time));

        bool answer = true;
        if (code == Reply_ACK || code == Reply_ACK_Encrypted) {
            const TStore_Paths_Look one_look;
            const std::string_view extended_data(extended.Text, extended.Length);
            Fill_Stored_Record(rec, extended_data, rx_time);
            // The acknowledgement promises that the event is kept: it leaves only once korvel.dat
            // holds the record. Without it the transmitter repeats the event or takes its backup
            // path, and the frame leaves no trace: the account's object (its last event, its
            // silence supervision, a restore report) changes only with a stored event.
            answer = Store_Accepted_Event(rec);
            if (answer) {
                Object_Store.Update_Object(rec, extended_data, rx_time);
                countdown = Settings.DC9_Conn_Timeout;
            }
            accepted = answer;
        }
        if (answer) Socket->SendBuf(reply, static_cast<int>(reply_length));
    }
    Set_Conn_Countdown(Socket, address, countdown, accepted);
}

template <typename Red_Text, typename Black_Text>
void TReceiver_Port::Say_Store_State(bool &said, bool now, Red_Text red_text, Black_Text black_text) {
    if (now == said) return;
    said = now;
    if (now) {
        listener_.Log_Line(red_text(), clRed, TLog_Line::State);
        listener_.Alert();
    } else {
        listener_.Log_Line(black_text(), clBlack, TLog_Line::State);
    }
}

void TReceiver_Port::Say_Store_Room() {
    if (!Event_Store.Event_Block) return;
    // Full from the first refused frame until it has room for a while: a slow automation software
    // frees one slot at a time, and each would otherwise give a black and a red line.
    const bool full =
        Event_Ring_Full ? !Event_Store.Store_Has_Room(Settings.Mon_Port_Mode) ||
                              platform::Clock_Ms() - Ring_Full_Refused_At < Store_Room_Quiet_Ms
                        : Event_Store.Append_Would_Overwrite_Waiting(Settings.Mon_Port_Mode);
    Say_Store_State(
        Event_Ring_Full, full,
        [] {
            return "Event store " + Event_Store.File_Name() +
                   " is full of events waiting for the automation software: messages are not acknowledged.";
        },
        [] { return "Event store " + Event_Store.File_Name() + " takes messages again: messages are acknowledged."; });
}

void TReceiver_Port::Say_Start_Store_State() {
    if (!Event_Store.Event_Block) return;
    if (const uint32_t waiting = Event_Store.Count_Waiting_Events(); waiting != 0)
        listener_.Log_Line("Event store " + Event_Store.File_Name() + " holds " +
                               (waiting == 1 ? "1 event" : std::to_string(waiting) + " events") +
                               " waiting to be forwarded to the automation software" +
                               (Settings.Mon_Port_Mode == Mon_Port_Closed
                                    ? "; no automation output is configured: new events overwrite them."
                                    : "."),
                           clBlack);
    // The transmitters refused before the stop send again now: the quiet time starts here.
    if (!Event_Ring_Full && Event_Store.Append_Would_Overwrite_Waiting(Settings.Mon_Port_Mode))
        Ring_Full_Refused_At = platform::Clock_Ms();
    Say_Store_Room();
}

bool TReceiver_Port::Store_Accepted_Event(const TDC9_Event &rec) {
    // An acknowledged event that waits for the automation software is never overwritten: the new
    // one is refused instead, and its transmitter repeats it or takes its backup path.
    const bool full = Event_Store.Append_Would_Overwrite_Waiting(Settings.Mon_Port_Mode);
    if (full) Ring_Full_Refused_At = platform::Clock_Ms();
    Say_Store_Room();
    if (full) return false;
    const int error = Event_Store.Store_Event(rec).Error;
    Say_Store_Writes(error);
    return error == 0;
}

void TReceiver_Port::Say_Store_Writes(int error) {
    Say_Store_State(
        Event_Store_Failing, error != 0,
        [error] {
            return "Event store " + Event_Store.File_Name() + " cannot be written (" + platform::Error_Text(error) +
                   "): messages are not acknowledged.";
        },
        [] { return "Event store " + Event_Store.File_Name() + " written again: messages are acknowledged."; });
}
