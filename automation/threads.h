// The two worker threads of the automation output.
#pragma once
#include <cstdint>
#include <string>

#include "app/system_log.h"
#include "automation/output_state.h"
#include "app/records.h"
#include "automation/output_link.h"
#include "platform/thread.h"

// Forwards stored events to the automation software; runs in cycles while its gate
// (Monitoring_Run_Event) is set.
class Monitoring_Thread : public platform::TThread {
public:
    Monitoring_Thread();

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

    // Handed from the thread to its synchronized methods (which run while the thread waits).
    std::string Link_Message;
    TLog_Line Link_Line = TLog_Line::Event;
    char Out_Tx_Line[256] = {};
    uint8_t Out_Rx_Byte = 0;
};

// Reads the automation software's answers from the serial port.
class AT_Rec_Thread : public platform::TThread {
public:
    AT_Rec_Thread();

protected:
    void Execute() override;

private:
    void Poll_Port();
};

// The run gate around wiping the stores (Clear Events, Delete all objects), main thread only:
// Pause_Monitoring resets Monitoring_Run_Event and returns once Monitoring_Thread stands at its
// gate at the top of a cycle (and at least 50 ms have passed), running meanwhile the thread's
// synchronized calls and the output link's answers only: a frame, a timer, a signal or the
// operator acting during the wait would meet the stores half wiped, or be acknowledged and then
// wiped. It also returns when the thread is not running.
// Resume_Monitoring sets the gate again.
void Pause_Monitoring();
void Resume_Monitoring();

// Main thread: the read events of the output link's connections that have bytes waiting, so
// that a send under way gets its answer while the rest of the event loop waits.
void Take_Output_Answers();
