// What the program's parts share: the objects made at the start and freed at the close, the
// system log writer, and the program's names. The windows live in windows/, the receiver in
// receiver/, the automation output in automation/; app/program.h puts them together.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "app/report.h"
#include "platform/owned_ptr.h"
#include "platform/sync.h"

class Monitoring_Thread;
class AT_Rec_Thread;
class TCommPort;

// ---- objects made on the main thread and read by the output thread ----
// The output thread, already running while some of them are made, reads them only through Window.
template <class T>
T *Window(T *const &global) {
    return std::atomic_ref<T *>(const_cast<T *&>(global)).load(std::memory_order_acquire);
}
template <class T>
void Set_Window(T *&global, std::type_identity_t<T> *window) {
    std::atomic_ref<T *>(global).store(window, std::memory_order_release);
}

// ---- system log ----
// What a line tells: an event (repeated ones are bounded), or a state that holds until another
// line says otherwise (store full / takes messages, port open / closed, file cannot be / is
// written again). Its caller says a state once when it changes, so state lines are never folded
// into a later summary: the log's last word about a state is the true one.
enum class TLog_Line { Event, State };
// One line to the log pane (through Report) and the month's file, past the flood bound.
void Write_System_Log(const std::string &text, TColor color, TLog_Line line = TLog_Line::Event);
// The summaries of folded lines still waiting, written now, in the order their lines came:
// before the log's last line at the close.
void Write_Pending_Log_Summaries();
// A new start: no flood window open, no file failure said, no summary pending.
void Reset_System_Log();

// ---- shared objects ----
// Created at the start and freed at the close, once both worker threads have ended.
extern platform::TOwned_Ptr<platform::TEvent> Out_Answer_Event;
extern platform::TOwned_Ptr<platform::TEvent> Objects_Changed_Event;
extern platform::TOwned_Ptr<platform::TEvent> Monitoring_Run_Event;
extern std::atomic<uint8_t> Out_Answer;
extern TCommPort *Serial_Port;
extern std::atomic<AT_Rec_Thread *> AT_Rec_Thread_Instance;
extern std::atomic<Monitoring_Thread *> Monitoring_Thread_Instance;
extern uint8_t Exit_Requested;
extern std::string Log_File_Name;

extern const char *const Version_Text;
extern const char *const Baud_Rates[8];

// The application's name, the main window's caption.
extern const char *const Application_Title;
