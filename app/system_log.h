// The system log: the writer of its lines (log pane and month's file, built with Qt), and its
// file side (the month's file name, the append of one line, the flood bound).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/report.h"

// ---- the writer (main thread) ----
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
// The month's file the last line went to.
extern std::string Log_File_Name;

// ---- the file side ----

// <dir>korvel_YYYY_MM.log
std::string Log_File_Name_For(const std::string &settings_dir, int year, int month);

// Appends bytes to the file, creating it when missing; failures are silent.
void Append_Log_File(const std::string &path, const std::string &bytes);

// Appends bytes to the file, creating it when missing: empty, or why they could not be written
// (a system error text, or "not a regular file"), so that the writer can say once that its lines
// no longer reach the file. Only a regular file is written, and nothing blocks.
std::string Append_Log_File_Checked(const std::string &path, const std::string &bytes);

// The kind of a log line: its text with every run of digits made one '#', so that the same line
// from the same cause (another peer's address or port, another error number) is one kind.
std::string Log_Line_Kind(const std::string &text);

// Bounds repeated lines of one kind, so that a flood (a peer sending garbage) cannot fill the
// disk the stores need: within one window at most Lines_Per_Window lines of a kind are written;
// the rest are counted and, once the window ends, summed up in one line. Summaries come in the
// order their last lines came, so the log never ends on a line older than one it folded.
class TLog_Flood_Gate {
public:
    static constexpr int64_t Window_Ms = 1000;
    static constexpr unsigned Lines_Per_Window = 3;

    struct TSummary {
        std::string text; // the last line left out, with the count of those left out
        uint32_t color;
    };

    // Whether the line may be written now (now_ms: any steady clock in milliseconds).
    bool Admit(const std::string &text, uint32_t color, int64_t now_ms);
    // The summaries of the windows that have ended by now_ms, each once.
    std::vector<TSummary> Take_Due(int64_t now_ms);
    // Every summary still waiting, due or not (the log is about to end).
    std::vector<TSummary> Take_All(int64_t now_ms);
    // When the next summary falls due; -1 when none waits.
    int64_t Next_Due() const;

private:
    struct TKind {
        int64_t window_start = 0;
        unsigned written = 0;
        uint64_t left_out = 0;
        std::string last_text;
        uint32_t last_color = 0;
        uint64_t last_order = 0; // where the last line left out came among all lines offered
    };
    std::vector<TSummary> Take(int64_t now_ms, bool all);
    std::map<std::string, TKind> kinds_;
    uint64_t offered_ = 0;
};
