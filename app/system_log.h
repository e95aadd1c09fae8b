// File side of the system log: the month's file name and the append of one line.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
