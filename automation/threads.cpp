#include "automation/threads.h"

#include <QTime>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/event_store.h"
#include "app/system_log.h"
#include "app/stores.h"
#include "automation/comm_port.h"
#include "automation/mlr2_format.h"
#include "platform/sys.h"
#include "platform/system.h"
#include "automation/output_port.h"

namespace {

constexpr int Answer_Wait_Ms = 2000;
// A fast automation peer answers within tens of microseconds: looking for the answer this long
// before going to sleep spares the thread a wake-up per line. Bounded, so a slow or silent peer
// costs no more than this of CPU per line.
constexpr auto Answer_Spin = std::chrono::microseconds(200);
constexpr int Error_Pause_Ms = 2000;
// Refusals in a row after which an event is given up: a line the automation software cannot
// take would otherwise come again every 2 s for ever and hold its slot, and with it the ring.
constexpr uint32_t Refusal_Limit = 20;

// Whether Monitoring_Thread stands at its gate. Changed together with the gate under one lock,
// so that once the gate is reset and the flag seen set, the thread cannot be past it.
std::mutex Gate_Lock;
bool At_Gate = false;

bool Answer_Within_Spin(const platform::TEvent &answer) {
    const auto until = std::chrono::steady_clock::now() + Answer_Spin;
    do {
        if (answer.IsSet()) return true;
        // Keeps the core without a system call: a yield on a busy machine can hand the core to
        // another program for a whole time slice, far longer than the answer takes.
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

} // namespace

void TOutput_Port::Pause_Monitoring() {
    {
        std::lock_guard<std::mutex> g(Gate_Lock);
        Monitoring_Run_Event->ResetEvent();
    }
    Event_Store.Wake_Output(); // an idle thread comes to its gate at once
    const uint32_t start = platform::Clock_Ms();
    for (;;) {
        bool at_gate;
        {
            std::lock_guard<std::mutex> g(Gate_Lock);
            at_gate = At_Gate;
        }
        bool stopped = Monitoring_Thread_Instance.load(std::memory_order_acquire) == nullptr;
        if ((at_gate || stopped) && platform::Clock_Ms() - start >= 50) return;
        // What the thread may need of the main thread on its way to the gate, and nothing else.
        Take_Output_Answers();
        platform::TThread::Run_Synchronized_Calls(1);
    }
}

void TOutput_Port::Resume_Monitoring() { Monitoring_Run_Event->SetEvent(); }

// ---------------------------------------------------------------------------------------------
// Monitoring_Thread

Monitoring_Thread::Monitoring_Thread(TOutput_Port &port) : port_(port) {
    OnTerminate = [&port] { port.Monitoring_Thread_Instance.store(nullptr, std::memory_order_release); };
}

void Monitoring_Thread::Execute() {
    if (Terminated()) return;
    heartbeat_.Reset();
    for (;;) {
        if (!Wait_At_Gate()) return;
        Heartbeat_Step();
        const bool persisted = Persist_Pass();
        if (port_.Out_Link_State.load() == (Link_Open | Link_Confirmed)) Report_Pass();
        if (port_.Out_Link_State.load() == (Link_Open | Link_Confirmed)) Forward_Pass();
        // With no link and a pass that found nothing new there is nothing to do until a record
        // comes, a link opens, a pause or the end: sleep until then instead of looking 20 times a
        // second. While records keep coming the thread keeps its 50-ms cycle.
        if (port_.Out_Link_State.load() == 0 && !persisted && persist_complete_) {
            Event_Store.Wait_For_Work(persist_appends_, 1000);
        } else {
            Sleep(50);
        }
        if (Terminated()) return;
    }
}

bool Monitoring_Thread::Wait_At_Gate() {
    {
        std::lock_guard<std::mutex> g(Gate_Lock);
        At_Gate = true;
    }
    for (;;) {
        // In slices, so that a termination request while the gate is shut ends the thread.
        if (port_.Monitoring_Run_Event->WaitFor(50) == platform::TWait_Result::Signaled) {
            std::lock_guard<std::mutex> g(Gate_Lock);
            if (port_.Monitoring_Run_Event->IsSet()) {
                At_Gate = false;
                return true;
            }
        }
        if (Terminated()) return false;
    }
}

bool Monitoring_Thread::Gate_Open() const { return port_.Monitoring_Run_Event->IsSet(); }

bool Monitoring_Thread::Send(const char *line) {
    port_.Out_Answer.store(0, std::memory_order_release);
    port_.Out_Answer_Event->ResetEvent();
    const uint8_t mode = Shared_Load(Settings.Mon_Port_Mode);
    if (mode == Mon_Port_Serial) {
        std::snprintf(Out_Tx_Line, sizeof Out_Tx_Line, "%s", line);
        if (port_.Serial_Port->Is_Open) {
            // A port that has failed is closed, said and reopened by the output tick: until then
            // there is no peer, and the line waits for the reopened port.
            if (port_.Serial_Port->Io_Failure() != 0) {
                port_.Out_Link_State.store(0);
                return false;
            }
            try {
                port_.Serial_Port->Write_String(Out_Tx_Line);
            } catch (const ECommError &) {
                // A write failure is noted by the port; or the tick closed it meanwhile.
                port_.Out_Link_State.store(0);
                return false;
            }
        }
    } else if (mode == Mon_Port_TCP) {
        if (!port_.Send_TCP(line)) {
            port_.Out_Link_State.store(0);
            return false;
        }
    }
    return true;
}

Monitoring_Thread::TOutcome Monitoring_Thread::Await_Answer() {
    platform::TEvent &answer = *port_.Out_Answer_Event;
    if (!Answer_Within_Spin(answer) && answer.WaitFor(Answer_Wait_Ms) != platform::TWait_Result::Signaled)
        return TOutcome::No_Answer;
    Out_Rx_Byte = port_.Out_Answer.load(std::memory_order_acquire);
    if (port_.listener_.Answers_Watched()) Synchronize([this] { Log_Rx(); });
    if (Out_Rx_Byte == Answer_ACK) return TOutcome::ACK;
    if (Out_Rx_Byte == Answer_NAK) return TOutcome::NAK;
    return TOutcome::Other;
}

void Monitoring_Thread::Link_Error(const std::string &text, TLog_Line line) {
    Link_Message = text;
    Link_Line = line;
    Synchronize([this] { Log_Link_Error(); });
}

bool Monitoring_Thread::Marks_Writable() const {
    return !marks_failing_ || static_cast<int32_t>(platform::Clock_Ms() - marks_retry_at_) >= 0;
}

void Monitoring_Thread::Note_Marks_Write(int error) {
    if (error == 0) {
        if (!marks_failing_) return;
        marks_failing_ = false;
        Link_Message = "Event store " + Event_Store.File_Name() + " can be written again: delivery marks are written.";
        Synchronize([this] { Log_Link_Info(); });
        return;
    }
    // What is not on disk yet is written by a later pass; forwarding does not wait for it.
    persist_complete_ = false;
    marks_retry_at_ = platform::Clock_Ms() + Error_Pause_Ms;
    if (marks_failing_) return;
    marks_failing_ = true;
    Link_Error("Event store " + Event_Store.File_Name() + " cannot be written (" + platform::Error_Text(error) +
               "): events are forwarded from memory, and their delivery marks are written when it can be "
               "written again.",
               TLog_Line::State);
}

bool Monitoring_Thread::Write_Mark(uint32_t i, bool check_path) {
    if (!Marks_Writable()) {
        persist_complete_ = false;
        return false;
    }
    const int error = Event_Store.Persist_Slot(i, check_path).Error;
    Note_Marks_Write(error);
    return error == 0;
}

uint32_t Monitoring_Thread::Count_Refusal(uint32_t i, const TDC9_Event &record) {
    // The same event whatever its status byte says meanwhile (its record may reach the disk).
    if (refusals_ == 0 || refused_slot_ != i ||
        std::memcmp(reinterpret_cast<const char *>(&refused_record_) + 1, reinterpret_cast<const char *>(&record) + 1,
                    sizeof record - 1) != 0) {
        refused_slot_ = i;
        std::memcpy(&refused_record_, &record, sizeof record);
        refusals_ = 0;
    }
    return ++refusals_;
}

namespace {
// Whether the record at index i, with masked bytes masked in its line, is to be said now.
template <size_t N>
bool Say_Damage_Once(std::bitset<N> &said, uint32_t i, size_t masked) {
    if (masked == 0) {
        said.reset(i);
        return false;
    }
    if (said.test(i)) return false;
    said.set(i);
    return true;
}

std::string Damage_Text(size_t masked) {
    return "damaged (" + std::to_string(masked) + (masked == 1 ? " byte" : " bytes") +
           " that no transmitter sends): forwarded with each such byte as \"" + MLR2_Placeholder + "\".";
}
} // namespace

void Monitoring_Thread::Heartbeat_Step() {
    if (port_.Out_Link_State.load() == 0) {
        heartbeat_.Reset();
        return;
    }
    const uint32_t period = Shared_Load_U32(&Settings.Test_Heartbeat_Period);
    if (period == 0) {
        port_.Out_Link_State.fetch_or(Link_Confirmed);
        return;
    }
    const uint32_t now = platform::Clock_Ms();
    if (!heartbeat_.Is_Due(now)) return;
    heartbeat_.Sent_At(now, 0);
    char line[MLR2_Line_Size];
    Build_Heartbeat_Line(line, Shared_Load(Settings.Test_Rec_Nr));
    if (!Send(line)) return;
    heartbeat_.Sent_At(now, period);
    switch (Await_Answer()) {
    case TOutcome::No_Answer:
        Link_Error("Link error (heartbeat): no ACK from automation software.", TLog_Line::State);
        port_.Out_Link_State.fetch_and(~Link_Confirmed);
        break;
    case TOutcome::ACK:
        if ((port_.Out_Link_State.load() & Link_Confirmed) == 0) {
            Link_Message = "Connection with automation software established.";
            Synchronize([this] { Log_Link_Info(); });
            Synchronize([this] { Play_Notify(); });
        }
        port_.Out_Link_State.fetch_or(Link_Confirmed);
        break;
    case TOutcome::NAK:
        Link_Error("Link error (heartbeat): negative ACK from automation software.");
        break;
    default:
        break;
    }
}

bool Monitoring_Thread::Persist_Pass() {
    // An idle store is not walked 20 times a second: only a new record, a mark not yet written or
    // an unfinished last pass gives this one something to do.
    const uint64_t appends = Event_Store.Appended();
    if (persist_complete_ && appends == persist_appends_) return false;
    // While korvel.dat cannot be written it is tried again every 2 s; forwarding goes on.
    if (!Marks_Writable()) return false;
    persist_complete_ = false;
    persist_appends_ = appends;
    bool written = false;
    bool complete = true;
    const uint32_t oldest = Event_Store.Write_Index();
    for (uint32_t k = 0; k < Event_Slot_Count; ++k) {
        if (!Gate_Open()) {
            complete = false;
            break;
        }
        const uint32_t i = Ring_Slot(oldest, k);
        const uint8_t status = Event_Store.Slot_Status(i);
        if ((status & Evt_Stored) == 0 || (status & Evt_On_Disk) != 0) continue;
        // The path is looked at by the pass's first write, as an open of the file would.
        const int error = Event_Store.Persist_Slot(i, !written).Error;
        Note_Marks_Write(error);
        if (error != 0) {
            complete = false;
            break;
        }
        written = true;
    }
    if (complete) persist_complete_ = true;
    if (!written) return true;
    Event_Store.Persist_Write_Index();
    if (port_.listener_.Events_Watched()) Synchronize([this] { Refresh_Event_List(); });
    return true;
}

void Monitoring_Thread::Report_Pass() {
    for (uint32_t i = 0; i < Object_Count; ++i) {
        if (!Gate_Open()) return;
        if (!Object_Store.Report_Pending(i)) continue;
        const TDC9_Object object = Object_Store.Copy(i);
        if ((object.Flags & Obj_Report_Pending) == 0) continue;
        TDC9_Event report = Build_Supervision_Report(object);
        char line[MLR2_Line_Size];
        const size_t masked = Format_MLR2_Line(line, report);
        if (Say_Damage_Once(object_damage_said_, i, masked)) {
            MLR2_Mask_Damaged(report);
            Link_Error("Supervision report of account " + Field_Text(report.Account) + " from " + Objects_File_Name +
                       " is " + Damage_Text(masked));
        }
        if (!Send(line)) return;
        switch (Await_Answer()) {
        case TOutcome::ACK: {
            // Failures of the file write are said by its watch and the next writes.
            Object_Store.Report_Acknowledged(i, object);
            break;
        }
        case TOutcome::No_Answer:
            Link_Error("Link error (ping): no ACK from automation software.");
            port_.Out_Link_State.fetch_and(~Link_Confirmed);
            return;
        case TOutcome::NAK:
            Link_Error("Link error (ping): negative ACK from automation software.");
            Sleep(Error_Pause_Ms);
            return;
        default:
            return;
        }
    }
}

void Monitoring_Thread::Forward_Pass() {
    bool written = false, marked = false;
    // Oldest first: the slot the next frame needs is freed by the first answer, and the
    // automation software gets the events in the order they were acknowledged.
    const uint32_t oldest = Event_Store.Write_Index();
    for (uint32_t k = 0; k < Event_Slot_Count; ++k) {
        if (!Gate_Open()) break;
        const uint32_t i = Ring_Slot(oldest, k);
        const uint8_t status = Event_Store.Slot_Status(i);
        if ((status & Evt_Stored) == 0 || (status & (Evt_Reported | Evt_Refused)) != 0) continue;
        // One consistent copy: the receiver refills slots under the store's lock, the oldest
        // first, and the oldest may be the one forwarded here.
        const TDC9_Event record = Event_Store.Slot_Copy(i);
        // Sent from memory, whether or not korvel.dat could be written.
        if (!Evt_Waiting(record.Status, record.Event_Code)) continue;
        char line[MLR2_Line_Size];
        const size_t masked = Format_MLR2_Line(line, record);
        // What the log names of it, without the bytes the line does not carry either.
        TDC9_Event shown = record;
        if (masked != 0) MLR2_Mask_Damaged(shown);
        if (Say_Damage_Once(event_damage_said_, i, masked))
            Link_Error("Event " + Field_Text(shown.Event_Code) + " of account " + Field_Text(shown.Account) + " in " +
                       Event_Store.File_Name() + " is " + Damage_Text(masked));
        if (!Send(line)) break;
        const TOutcome outcome = Await_Answer();
        if (outcome == TOutcome::No_Answer) {
            Link_Error("Link error (data): no ACK from automation software.");
            port_.Out_Link_State.fetch_and(~Link_Confirmed);
            break;
        }
        if (outcome == TOutcome::NAK) {
            const uint32_t refusals = Count_Refusal(i, record);
            if (refusals < Refusal_Limit) {
                Link_Error("Link error (data): negative ACK from automation software.");
                Sleep(Error_Pause_Ms);
                break;
            }
            // Given up, said once; the next event goes at once.
            refusals_ = 0;
            if (!Event_Store.Mark_Final(i, record, Evt_Refused)) continue;
            marked = true;
            Link_Error("Event " + Field_Text(shown.Event_Code) + " of account " + Field_Text(shown.Account) +
                       " refused by the automation software " + std::to_string(refusals) +
                       " times in a row: marked Refused, not delivered; forwarding goes on with the next event.");
            written = Write_Mark(i, !written) || written;
            continue;
        }
        if (outcome != TOutcome::ACK) break;
        refusals_ = 0;
        if (!Event_Store.Mark_Final(i, record, Evt_Reported)) continue;
        marked = true;
        written = Write_Mark(i, !written) || written;
    }
    // The refresh does nothing while nobody watches the events, and the next look rebuilds them:
    // the hand-over to the main thread is skipped then.
    if (marked && port_.listener_.Events_Watched()) Synchronize([this] { Refresh_Event_List(); });
}

void Monitoring_Thread::Log_Link_Error() {
    port_.listener_.Log_Line(Link_Message, clRed, Link_Line);
    port_.listener_.Alert();
}

// The black lines say a state that a red line said before: never folded out of order.
void Monitoring_Thread::Log_Link_Info() { port_.listener_.Log_Line(Link_Message, clBlack, TLog_Line::State); }

void Monitoring_Thread::Log_Rx() {
    port_.listener_.Answer_Received(Out_Rx_Byte);
}

void Monitoring_Thread::Play_Notify() { port_.Play_Notify_Sound(); }

void Monitoring_Thread::Refresh_Event_List() {
    port_.listener_.Events_Changed();
}

// ---------------------------------------------------------------------------------------------
// AT_Rec_Thread

AT_Rec_Thread::AT_Rec_Thread(TOutput_Port &port) : port_(port) {
    OnTerminate = [&port] { port.AT_Rec_Thread_Instance.store(nullptr, std::memory_order_release); };
}

void AT_Rec_Thread::Execute() {
    while (!Terminated()) {
        // Replies come only through an open port: while it is closed the reader sleeps until it
        // opens, so an idle program does not wake 200 times a second.
        if (!port_.Serial_Port->Is_Open) {
            port_.Serial_Port->Wait_While_Closed(1000);
            continue;
        }
        // A failed port is left to the output tick, which closes it within a second.
        if (port_.Serial_Port->Io_Failure() != 0) {
            Sleep(50);
            continue;
        }
        Poll_Port();
        Sleep(5);
    }
}

void AT_Rec_Thread::Poll_Port() {
    if (port_.Out_Link_State.load() == 0 || !port_.Serial_Port->Is_Open) return;
    try {
        while (port_.Serial_Port->Bytes_Available() != 0) {
            uint8_t byte = port_.Serial_Port->Read_Byte();
            if (byte == Answer_ACK || byte == Answer_NAK) {
                port_.Out_Answer.store(byte, std::memory_order_release);
                port_.Out_Answer_Event->SetEvent();
            }
        }
    } catch (const ECommError &) {
        // A read failure is noted by the port and said by the output tick, once, when it closes
        // the port; a port closed between two calls is no failure.
    }
}
