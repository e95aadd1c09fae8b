// Where the system log shows its lines beside the month's file. The main window implements it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Colours of log lines, as the class library gives them (0x00BBGGRR).
using TColor = uint32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0x0000FF;

class TReport {
public:
    // Main thread.

    // A finished log line (time stamp in front) for the log pane, newest on top.
    virtual void Log_Pane_Line(const std::string &line, TColor color) = 0;
    // The month's log file has taken a line: a System Log window that shows it follows.
    virtual void System_Log_Changed() = 0;

protected:
    ~TReport() = default;
};

// Set by the start-up before anything is logged, cleared after the last line.
extern TReport *Report;
