// The two worker threads of the automation output.
#pragma once
#include <bitset>
#include <cstdint>
#include <string>

#include "app/port_listener.h"
#include "app/records.h"
#include "automation/output_link.h"
#include "platform/thread.h"

class TOutput_Port;

// Forwards stored events to the automation software; runs in cycles while its port's run gate
// is open. It sends and takes answers through its port, which outlives it.
class Monitoring_Thread : public platform::TThread {
public:
    explicit Monitoring_Thread(TOutput_Port &port);

protected:
    void Execute() override;

private:
    enum class TOutcome { No_Peer, No_Answer, ACK, NAK, Other };

    bool Wait_At_Gate();       // false when the thread is to end
    bool Gate_Open() const;    // without waiting
    bool Send(const char *line);  // false: no peer
    TOutcome Await_Answer();
    void Heartbeat_Step();
    bool Persist_Pass();       // false: nothing came since the last complete pass
    void Report_Pass();
    void Forward_Pass();
    void Link_Error(const std::string &text, TLog_Line line = TLog_Line::Event);

    // korvel.dat is the copy of the marks in memory (written by Event_Store.Persist_Slot):
    // forwarding never waits for it. Note_Marks_Write says a failure once (red) and the first
    // write that works after it (black); while failing, a write is tried every 2 s (Marks_Writable).
    bool Marks_Writable() const;
    void Note_Marks_Write(int error);
    bool Write_Mark(uint32_t i, bool check_path); // true when written now
    // The refusals in a row of record in slot i, this one included.
    uint32_t Count_Refusal(uint32_t i, const TDC9_Event &record);

    // The methods run on the main thread.
    void Log_Link_Error();
    void Log_Link_Info();
    void Log_Rx();
    void Play_Notify();
    void Refresh_Event_List();

    TOutput_Port &port_;
    THeartbeat_Schedule heartbeat_;
    // Whether the last persist pass wrote every record it found, and the count of appends it
    // started from: with no append since, a new pass would find nothing to write.
    bool persist_complete_ = false;
    uint64_t persist_appends_ = 0;
    bool marks_failing_ = false;
    uint32_t marks_retry_at_ = 0;
    // The event the automation software refused last, and how often in a row; an ACK or another
    // event's refusal starts the count again, and so does a restart.
    uint32_t refused_slot_ = 0;
    TDC9_Event refused_record_{};
    uint32_t refusals_ = 0;
    // Which event slots and objects hold a damaged record that was said: once per record, not at
    // every try of its line.
    std::bitset<Event_Slot_Count> event_damage_said_;
    std::bitset<Object_Count> object_damage_said_;

    // Handed from the thread to its synchronized methods (which run while the thread waits).
    std::string Link_Message;
    TLog_Line Link_Line = TLog_Line::Event;
    char Out_Tx_Line[256] = {};
    uint8_t Out_Rx_Byte = 0;
};

// Reads the automation software's answers from the serial port.
class AT_Rec_Thread : public platform::TThread {
public:
    explicit AT_Rec_Thread(TOutput_Port &port);

protected:
    void Execute() override;

private:
    void Poll_Port();

    TOutput_Port &port_;
};

// The run gate of the output port whose threads run, for the windows that wipe the stores (see
// TOutput_Port::Pause_Monitoring); nothing while no port runs its threads.
void Pause_Monitoring();
void Resume_Monitoring();
